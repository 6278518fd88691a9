// Linux: the fault guard and the trace's deadline.
//
// The walk, the lookups and the demangler take stack, which a parent's
// limit may leave too little of, and running out raises SIGSEGV; a damaged
// file can make them read astray (SIGSEGV, SIGBUS), divide by zero
// (SIGFPE), or trip the unwinder's own checks, which call abort (SIGABRT).
// Any of these is caught on a stack of the handler's own, and the run ends
// as it should. The guard checks that each part of it is in place, since a
// parent may block the fault signals (the kernel then ends a process that
// faults) or a sandbox refuse the calls that set it up.
//
// Damaged debug information can also make libbacktrace work without end
// while nothing faults: timers of the trace's own end timed work when the
// deadline passes, one on the traced thread's processor time and one, far
// later, on the clock a user waits by. Their signal is a real-time one,
// sent to the traced thread alone and blocked outside the guard, so that
// each timer fires once: a signal that comes between guarded steps waits,
// and takes the work as soon as the next is unblocked; one that comes in
// work without a deadline marks it passed, so that no timed work starts
// after. A parent's own timers (an alarm it set before exec, which SIGALRM
// ends) work as they would without the trace.
//
// No signal reaches the handler before the guard's jump point is set. A
// signal another process sent, or one a parent left pending, is no fault of
// the trace's: the handler passes it on as it would have been without the
// guard (to the action before it, or left pending where the parent blocked
// it), and so do the guards' end for the timers' signal number.

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <span>

#include "maps_linux.hpp"
#include "platform.hpp"
#include "sanitizers.hpp"

namespace stack_trace_detail {
namespace {

// Every signal a fault of the running thread's own raises. The kernel ends
// a process whose fault it cannot hand to a handler, so the guard unblocks
// them, but for SIGABRT, which abort() unblocks itself: one a parent left
// blocked and pending stays so.
constexpr std::array<int, 6> fault_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
// The guard's own memory (guard_memory): the stack its handler runs on,
// and below it the stack its making and unmaking run on (off_the_stack),
// whose far end holds the mappings as they are read. The two are apart, as
// the system refuses to change the handler's stack from on it.
constexpr std::size_t handler_stack_size = std::size_t{64} << 10U;
constexpr std::size_t making_stack_size = std::size_t{16} << 10U;
constexpr std::size_t room_text_size = std::size_t{4} << 10U;
// The guarded signals: the faults', then the deadline's.
constexpr std::size_t guarded_signals = fault_signals.size() + 1;

sigjmp_buf exit_point{};

// The room the stack can grow into, below the mapping that holds it at the
// guard's start: to the nearest mapping below it that is not a guard of
// PROT_NONE pages, and no further than the stack's limit allows.
struct stack_room {
  std::uintptr_t low = 0;    // below here, and
  std::uintptr_t floor = 0;  // at or above here, a SIGSEGV is the stack running out
};

// Read once the handler is in place, and only read by the handler, which
// holds a fault's address against it and hands back what it found in the
// one form the language lets a handler write, read after the jump back.
stack_room guarded_room{};
volatile sig_atomic_t room_unread = 0;  // while it is read, under the guard
volatile sig_atomic_t stack_ran_out = 0;
volatile sig_atomic_t caught_signal = 0;  // the same, for the signal that jumped

// Asked of the system the first time a guard is set up: a normal run
// never takes it.
char* guard_memory = nullptr;
// What each signal the guard takes did before it, the deadline's last, and
// how many it has taken: where the guard leaves a fault to another, the
// handler puts them back.
std::array<struct sigaction, guarded_signals> before_guard{};
volatile sig_atomic_t signals_taken = 0;
// Whether the mask outside the guard blocks each, as the parent's does for
// the deadline's: a signal sent then would have waited.
std::array<volatile sig_atomic_t, guarded_signals> blocked_outside{};
// Signals sent from outside that would have waited, held until the guard
// is gone and then sent again to the process itself, as they came.
std::array<siginfo_t, 4> held{};
volatile sig_atomic_t held_count = 0;

// ---- The deadline ----

// The deadlines' timers: on the traced thread's processor time, and on the
// clock a user waits by. Each fires once.
struct deadline_timer {
  int timer = 0;  // the kernel's id
  clockid_t clock;
  int seconds;
};

struct deadline_state {
  bool started = false;
  std::array<deadline_timer, 2> timers{
      {{{}, CLOCK_THREAD_CPUTIME_ID, deadline_seconds}, {{}, CLOCK_MONOTONIC, wall_deadline_seconds}}};
  std::size_t made = 0;  // how many of the timers exist
  int signal = 0;
  bool was_blocked = false;  // whether the parent handed the signal down blocked
};
deadline_state deadline;

volatile sig_atomic_t deadline_passed = 0;
volatile sig_atomic_t timed_work = 0;  // the work under way ends at the deadline

// The timers are the kernel's own, made by its calls: the C library's
// timer_create also serves timers that start a thread, and so links thread
// creation and all it needs into every run's image, which a signal sent to
// a thread does not need.
int make_timer(clockid_t clock, sigevent& event, int& timer)
{
  return static_cast<int>(syscall(SYS_timer_create, clock, &event, &timer));
}

// timer_settime takes a long's seconds. A 32-bit C library whose time_t
// is 64 bits wide (Debian 13's, but for i386) has the call that takes
// those, timer_settime64; a kernel older than 5.1 has not, and takes the
// deadline's few seconds as a long's.
int set_timer(int timer, const itimerspec& when)
{
  if constexpr (sizeof(when.it_value.tv_sec) == sizeof(long)) {
    return static_cast<int>(syscall(SYS_timer_settime, timer, 0, &when, nullptr));
  } else {
#ifdef SYS_timer_settime64
    if (const long said = syscall(SYS_timer_settime64, timer, 0, &when, nullptr); said == 0 || errno != ENOSYS) {
      return static_cast<int>(said);
    }
#endif
    struct narrow_time {
      long seconds;
      long nanoseconds;
    };
    const std::array<narrow_time, 2> narrow{{{static_cast<long>(when.it_interval.tv_sec), when.it_interval.tv_nsec},
                                             {static_cast<long>(when.it_value.tv_sec), when.it_value.tv_nsec}}};
    return static_cast<int>(syscall(SYS_timer_settime, timer, 0, narrow.data(), nullptr));
  }
}

void delete_timer(int timer)
{
  syscall(SYS_timer_delete, timer);
}

sigset_t deadline_set()
{
  sigset_t own{};
  sigemptyset(&own);
  sigaddset(&own, deadline.signal);
  return own;
}

// Whether a signal is one of the deadline's timers', as the kernel marks
// a timer's: another process can send the same number, but not that code.
bool from_deadline(int signal, const siginfo_t& info)
{
  if (!deadline.started || signal != deadline.signal || info.si_code != SI_TIMER) {
    return false;
  }
  return std::any_of(deadline.timers.begin(), deadline.timers.begin() + static_cast<std::ptrdiff_t>(deadline.made),
                     [&](const deadline_timer& each) { return info.si_value.sival_ptr == &each; });
}

void delete_timers()
{
  for (std::size_t i = 0; i < deadline.made; ++i) {
    delete_timer(deadline.timers[i].timer);
  }
  deadline.made = 0;
}

// Starts the trace's deadlines, the first time timed work is guarded; says
// what stopped them, if anything: a refused mask, as the fault guard needs
// one too, or a refused timer.
[[gnu::noinline]] guarded start_deadline()
{
  if (deadline.started) {
    return {};
  }
  deadline.signal = SIGRTMIN;
  // What the system is handed is kept off the stack, as all the guard's
  // making is (one guard at a time: the trace's steps run in turn): a
  // check may fail with its stack all but spent, and nothing can catch
  // the stack running out before the guard is made.
  static sigset_t own{};
  static sigset_t before{};
  own = deadline_set();
  if (sigprocmask(SIG_BLOCK, &own, &before) != 0) {
    return {fault::no_guard, errno};
  }
  deadline.was_blocked = sigismember(&before, deadline.signal) == 1;
  for (auto& each : deadline.timers) {
    static sigevent event{};
    event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    // glibc 2.36 names no member for the thread's id; the kernel's header
    // calls this one sigev_notify_thread_id.
    event._sigev_un._tid = gettid();
    event.sigev_signo = deadline.signal;
    event.sigev_value.sival_ptr = &each;
    static itimerspec when{};
    when = {};
    when.it_value.tv_sec = std::time_t{each.seconds};
    if (make_timer(each.clock, event, each.timer) != 0) {
      const int error = errno;
      delete_timers();
      if (!deadline.was_blocked) {
        sigprocmask(SIG_UNBLOCK, &own, nullptr);
      }
      return {fault::no_deadline, error};
    }
    ++deadline.made;
    if (set_timer(each.timer, when) != 0) {
      const int error = errno;
      delete_timers();
      if (!deadline.was_blocked) {
        sigprocmask(SIG_UNBLOCK, &own, nullptr);
      }
      return {fault::no_deadline, error};
    }
  }
  deadline.started = true;
  return {};
}

// Sends a signal that is no fault of the trace's again, to this thread, as
// it came. A sandbox may refuse the call that keeps what it came with (its
// sender, its value); then it is sent without, which takes the same
// effect, by the thread's call or, refused that too, the process's, which
// this thread takes where it alone does not block it. errno is kept, as
// the handler that calls this returns to code that may be reading it.
void send_again(const siginfo_t& info)
{
  const int error = errno;
  siginfo_t again = info;
  if (syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), info.si_signo, &again) != 0 &&
      syscall(SYS_tgkill, getpid(), gettid(), info.si_signo) != 0) {
    kill(getpid(), info.si_signo);
  }
  errno = error;
}

// Holds a signal that would have waited; past the last place it is lost,
// as a standard signal sent twice is.
void hold(const siginfo_t& info)
{
  if (static_cast<std::size_t>(held_count) < held.size()) {
    held[static_cast<std::size_t>(held_count)] = info;
    held_count = static_cast<sig_atomic_t>(held_count + 1);
  }
}

// Sends the held signals again, to this thread, as they came.
void send_held()
{
  const auto count = static_cast<std::size_t>(held_count);
  held_count = 0;
  for (std::size_t i = 0; i < count && i < held.size(); ++i) {
    send_again(held[i]);
  }
}

// ---- The handler ----

// Whether a sanitizer's runtime is reporting an error of the program's:
// a fault then is its own, and it holds locks that a jump out would leave
// held for its exit handlers to wait on. It is left to handle its fault.
bool sanitizer_reporting()
{
#if defined(ARRAY_EXERCISE_ASAN)
  return __asan_report_present() != 0;
#else
  return false;
#endif
}

// Which of the guarded signals it is.
std::size_t index_of(int signal)
{
  const auto* found = std::ranges::find(fault_signals, signal);
  return found == fault_signals.end() ? fault_signals.size() : static_cast<std::size_t>(found - fault_signals.begin());
}

// Whether a fault signal is the trace's own. A fault's code is above zero;
// a signal sent by kill, sigqueue or tgkill has one of zero or below. The
// unwinder's abort() sends SIGABRT to its own thread, with SI_TKILL and
// this process's id, which no other process can give it.
bool own_fault(int signal, const siginfo_t& info)
{
  if (info.si_code > 0) {
    return true;
  }
  return signal == SIGABRT && info.si_code == SI_TKILL && info.si_pid == getpid();
}

// A signal that is no fault of the trace's, passed on as it would have gone
// without the guard: held, where the mask outside the guard blocks it, or
// else sent again to this thread under the action before the guard, which
// takes it once the handler returns.
void pass_on(std::size_t index, const siginfo_t& info)
{
  if (blocked_outside[index] != 0) {
    hold(info);
    return;
  }
  const int error = errno;
  sigaction(info.si_signo, &before_guard[index], nullptr);
  errno = error;
  send_again(info);
}

void on_signal(int signal, siginfo_t* info, void* /*context*/)
{
  const std::size_t index = index_of(signal);
  if (index == fault_signals.size()) {
    if (!from_deadline(signal, *info)) {
      pass_on(index, *info);
      return;
    }
    deadline_passed = 1;
    if (timed_work == 0) {
      return;  // work without a deadline goes on; the next timed work will not start
    }
  } else {
    if (!own_fault(signal, *info)) {
      pass_on(index, *info);
      return;
    }
    if (sanitizer_reporting()) {
      // Returning runs the faulting instruction again, under the handler
      // the guard took over.
      for (sig_atomic_t i = 0; i < signals_taken; ++i) {
        const auto at = static_cast<std::size_t>(i);
        sigaction(at < fault_signals.size() ? fault_signals[at] : deadline.signal, &before_guard[at], nullptr);
      }
      return;
    }
    const std::uintptr_t at = address_of(info->si_addr);
    stack_ran_out =
        signal == SIGSEGV && (room_unread != 0 || (at < guarded_room.low && at >= guarded_room.floor)) ? 1 : 0;
  }
  caught_signal = signal;
  // NOLINTNEXTLINE(bugprone-signal-handler,cert-msc32-c): run_guarded's work keeps nothing a jump leaves half done
  siglongjmp(exit_point, 1);
}

// ---- The guard ----

class fault_guard
{
public:
  // Its stack, which run_guarded has asked for, and its actions, with
  // every guarded signal masked while the handler runs, so that the deadline cannot cut a fault's handling short
  // nor a fault the deadline's; nothing is unblocked yet.
  // on_its_own_stack: whether the thread is not on an alternate stack of
  // the program's, where the handler then runs.
  explicit fault_guard(bool on_its_own_stack) : own_stack_(on_its_own_stack)
  {
    // Kept off the stack, as the deadline's making is.
    static stack_t own{};
    own.ss_sp = guard_memory + making_stack_size;
    own.ss_size = handler_stack_size;
    static struct sigaction leave {};
    leave = {};
    leave.sa_sigaction = on_signal;
    leave.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&leave.sa_mask);
    const std::size_t count = fault_signals.size() + (deadline.started ? 1 : 0);
    for (std::size_t i = 0; i < count; ++i) {
      sigaddset(&leave.sa_mask, i < fault_signals.size() ? fault_signals[i] : deadline.signal);
    }
    static sigset_t outside{};
    bool ready = step(!own_stack_ || sigaltstack(&own, &stack_) == 0) && sigprocmask(SIG_BLOCK, nullptr, &outside) == 0;
    for (std::size_t i = 0; i < fault_signals.size(); ++i) {
      blocked_outside[i] = sigismember(&outside, fault_signals[i]) == 1 ? 1 : 0;
    }
    blocked_outside.back() = deadline.was_blocked ? 1 : 0;
    for (std::size_t i = 0; ready && i < count; ++i) {
      const int signal = i < fault_signals.size() ? fault_signals[i] : deadline.signal;
      ready = step(sigaction(signal, &leave, &before_guard[i]) == 0);
      signals_taken = static_cast<sig_atomic_t>(i + (ready ? 1 : 0));
    }
    actions_ = static_cast<std::size_t>(signals_taken);
    error_ = ready ? 0 : errno;
  }
  fault_guard(const fault_guard&) = delete;
  fault_guard& operator=(const fault_guard&) = delete;
  fault_guard(fault_guard&&) = delete;
  fault_guard& operator=(fault_guard&&) = delete;
  // Undoes, last first, the steps that were taken, then sends again what
  // would have waited.
  ~fault_guard()
  {
    if (steps_ > actions_ + 1) {
      sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    for (std::size_t i = actions_; i-- > 0;) {
      sigaction(i < fault_signals.size() ? fault_signals[i] : deadline.signal, &before_guard[i], nullptr);
    }
    signals_taken = 0;
    if (steps_ >= 1 && own_stack_) {
      sigaltstack(&stack_, nullptr);
    }
    send_held();
  }

  // Unblocks the signals the guard takes, once its jump point is set: the
  // faults' but SIGABRT, and the deadline's. Says whether it could.
  bool unblock()
  {
    static sigset_t taken{};
    sigemptyset(&taken);
    for (const int signal : fault_signals) {
      if (signal != SIGABRT) {
        sigaddset(&taken, signal);
      }
    }
    if (deadline.started) {
      sigaddset(&taken, deadline.signal);
    }
    const bool done = step(sigprocmask(SIG_UNBLOCK, &taken, &mask_) == 0);
    error_ = done ? 0 : errno;
    return done;
  }

  // Why it is not in place, as an errno value, or 0.
  [[nodiscard]] int error() const { return error_; }

  // Whether it runs its handler on a stack of its own, where the stack
  // running out can be caught.
  [[nodiscard]] bool own_stack() const { return own_stack_; }

private:
  bool step(bool taken)
  {
    steps_ += taken ? 1 : 0;
    return taken;
  }

  std::size_t steps_ = 0;
  std::size_t actions_ = 0;
  int error_ = 0;
  bool own_stack_ = true;
  stack_t stack_{};
  sigset_t mask_{};
};

// Runs step on a stack of the guard's own, and returns. A check may leave
// too little stack for the calls that make the guard, and until it is
// made nothing can catch the stack running out: it is made, and unmade,
// there. The stack's context is made once (prepare_guarding), and each
// step switched to and back, the signal mask carried across both ways by
// the kernel's own call, whose frame is the smallest. (Not under
// AddressSanitizer, whose runtime does not follow a switch of stacks and
// says so on stderr: there a step runs where it is.)
#if !defined(ARRAY_EXERCISE_ASAN)
ucontext_t off_from{};
ucontext_t off_there{};
void (*off_step)() = nullptr;
bool off_made = false;

void carry_mask(sigset_t& into)
{
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, nullptr, &into, _NSIG / 8);
}

[[noreturn]] void serve_off_the_stack()
{
  for (;;) {
    off_step();
    carry_mask(off_from.uc_sigmask);
    swapcontext(&off_there, &off_from);
  }
}

void make_off_the_stack()
{
  if (off_made || guard_memory == nullptr || getcontext(&off_there) != 0) {
    return;
  }
  off_there.uc_stack.ss_sp = guard_memory + room_text_size;
  off_there.uc_stack.ss_size = making_stack_size - room_text_size;
  off_there.uc_link = nullptr;
  makecontext(&off_there, serve_off_the_stack, 0);
  off_made = true;
}
#endif

void off_the_stack(void (*step)())
{
#if defined(ARRAY_EXERCISE_ASAN)
  step();
#else
  make_off_the_stack();
  if (!off_made) {
    step();
    return;
  }
  off_step = step;
  carry_mask(off_there.uc_sigmask);
  if (swapcontext(&off_from, &off_there) != 0) {
    step();
  }
#endif
}

// The guard's memory, asked of the system the first time.
bool have_guard_memory()
{
  if (guard_memory == nullptr) {
    void* memory = ::mmap(nullptr, making_stack_size + handler_stack_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      return false;
    }
    guard_memory = static_cast<char*>(memory);
  }
  return true;
}

// The guard of the work under way, kept off the stack as its making is:
// one at a time, as the trace's steps run in turn.
class guard_in_place
{
public:
  explicit guard_in_place(bool on_its_own_stack)
  {
    own_stack = on_its_own_stack;
    off_the_stack(make);
  }
  guard_in_place(const guard_in_place&) = delete;
  guard_in_place& operator=(const guard_in_place&) = delete;
  guard_in_place(guard_in_place&&) = delete;
  guard_in_place& operator=(guard_in_place&&) = delete;
  ~guard_in_place() { off_the_stack(unmake); }

  fault_guard* operator->() const { return guard; }

private:
  static void make() { guard = ::new (static_cast<void*>(room.data())) fault_guard(own_stack); }
  static void unmake() { guard->~fault_guard(); }

  alignas(fault_guard) static inline std::array<unsigned char, sizeof(fault_guard)> room{};
  static inline fault_guard* guard = nullptr;
  static inline bool own_stack = true;
};

// ---- Where the stack can run out ----

struct room_search {
  std::uintptr_t inside = 0;
  std::uintptr_t below_end = 0;  // where the nearest mapping below ends
  stack_room found{};
  bool done = false;
};

bool find_room(const mapping& each, void* context)
{
  auto& search = *static_cast<room_search*>(context);
  if (search.inside >= each.low && search.inside < each.high) {
    search.found = {each.low, search.below_end};
    search.done = true;
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_STACK, &limit);
    // The kernel grows the stack down to its limit from the mapping's top,
    // and keeps a gap of a megabyte below it.
    constexpr std::uintptr_t gap = std::uintptr_t{1} << 20U;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < each.high) {
      const std::uintptr_t lowest = each.high - static_cast<std::uintptr_t>(limit.rlim_cur);
      search.found.floor = std::max(search.found.floor, lowest > gap ? lowest - gap : 0);
    }
    return false;
  }
  if (each.accessible) {
    search.below_end = each.high;
  }
  return true;
}

// The room around this frame's stack, or none if the process's mappings
// cannot be read: then no fault is taken for the stack running out. It is
// read before the handler is in place, so into text, not onto a stack that
// may be all but spent.
[[gnu::noinline]] stack_room room_of(const void* frame, std::span<char> text)
{
  room_search search;
  search.inside = address_of(frame);
  if (!read_maps(find_room, &search, text) || !search.done) {
    return {};
  }
  return search.found;
}

}  // namespace

void prepare_guarding()
{
#if !defined(ARRAY_EXERCISE_ASAN)
  if (have_guard_memory()) {
    make_off_the_stack();
  }
#endif
}

guarded run_guarded(guarded_work work, bool timed)
{
  // Until the handler is in place, the deadline and the guard are made on
  // the guard's own stack for that (off_the_stack).
  if (!have_guard_memory()) {
    return {fault::no_guard, errno};
  }
  if (timed) {
    static guarded started{};
    off_the_stack([] { started = start_deadline(); });
    if (started.what != fault::none) {
      return started;
    }
    fault_if_hooked("arming");
  }
  stack_ran_out = 0;
  guarded_room = {};
  room_unread = 1;
  // A check in a handler that runs on the program's own alternate stack
  // is traced on it: the system refuses another while the thread is on
  // one. A fault then is handled there too, so that the stack running
  // out, of that stack, cannot be caught, and the kernel ends the run
  // (after the report, which has left already).
  stack_t current{};
  const bool on_alternate_stack = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
  const guard_in_place guard{!on_alternate_stack};
  if (guard->error() != 0) {
    return {fault::no_guard, guard->error()};
  }
  // The mask is not kept with the jump point, which would take the
  // stack's room for a call: a jump back leaves it as the handler had it,
  // every guarded signal blocked, and the guard's end sets it back.
  if (sigsetjmp(exit_point, 0) != 0) {
    timed_work = 0;
    room_unread = 0;
    if (deadline.started && caught_signal == deadline.signal) {
      return {fault::timed_out, 0};
    }
    return {stack_ran_out != 0 ? fault::stack_ran_out : fault::other, 0};
  }
  // Timed from here, so that a deadline's signal that waited takes the
  // work as soon as it is unblocked; and the deadline read after, for one
  // that another guard took while no timed work ran.
  timed_work = timed ? 1 : 0;
  if (!guard->unblock()) {
    timed_work = 0;
    return {fault::no_guard, guard->error()};
  }
  // The room the stack has left is read under the handler, into the
  // guard's memory: the check may have left too little to read it on, and
  // until it is read, a fault can only be that. On the program's alternate
  // stack, there is no running out to be caught.
  if (guard->own_stack()) {
    const char stack_top = 0;
    guarded_room = room_of(&stack_top, {guard_memory, room_text_size});
  }
  room_unread = 0;
  if (timed && deadline_passed != 0) {
    timed_work = 0;
    return {fault::timed_out, 0};
  }
  work.run(work.context);
  timed_work = 0;
  return {};
}

void end_guarding()
{
  if (!deadline.started) {
    return;
  }
  // Unguarded, and so off the stack, as the guard's making is.
  off_the_stack([] {
    delete_timers();
    deadline.started = false;
    // The timers' signals still pending go with them; another process's
    // of the same number are sent again once the parent's mask is back, to
    // take the effect they would have had without the trace.
    const sigset_t own = deadline_set();
    const timespec now{};
    siginfo_t info{};
    while (sigtimedwait(&own, &info, &now) == deadline.signal) {
      if (info.si_code != SI_TIMER) {
        hold(info);
      }
    }
    if (!deadline.was_blocked) {
      sigprocmask(SIG_UNBLOCK, &own, nullptr);
    }
    send_held();
  });
}

}  // namespace stack_trace_detail
