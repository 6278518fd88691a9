// Linux: the fault guard. The walk, the lookups and the demangler take
// stack, which a parent's limit may leave too little of, and running out
// raises SIGSEGV; a damaged file can make them read astray (SIGSEGV,
// SIGBUS), divide by zero (SIGFPE), or trip the unwinder's own checks,
// which call abort (SIGABRT). Any of these is caught on a stack of the
// handler's own, and the run ends as it should. The guard checks that each
// part of it is in place, since a parent may block the fault signals (the
// kernel then ends a process that faults) or a sandbox refuse the calls
// that set it up.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "platform.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ARRAY_EXERCISE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARRAY_EXERCISE_ASAN 1
#endif
#endif
#if defined(ARRAY_EXERCISE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace stack_trace_detail {
namespace {

// Every signal a fault of the running thread's own raises.
constexpr std::array<int, 6> fault_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr std::size_t fault_stack_size = std::size_t{64} << 10U;

sigjmp_buf fault_exit{};
// Written by the handler and read after the jump back, in the forms the
// language lets a handler write: the reads are not taken from before the
// fault.
std::atomic<std::uintptr_t> fault_address{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "a handler may write only a lock-free atomic");
volatile sig_atomic_t fault_signal = 0;
// The handler's own stack, asked of the system the first time a guard is
// set up: a normal run never takes it.
void* fault_stack = nullptr;
// What each fault signal did before the guard, and how many of them the
// guard has taken over: where the guard leaves a fault to another, the
// handler puts them back.
std::array<struct sigaction, fault_signals.size()> before_guard{};
volatile sig_atomic_t signals_taken = 0;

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

void on_fault(int signal, siginfo_t* info, void* /*context*/)
{
  // A signal another process sent, or one left pending when the program
  // started, arrives with a code of zero or below: it is no fault of the
  // trace's, which goes on. abort() raises SIGABRT with such a code too,
  // but from this process: that one is the unwinder giving up.
  const bool raised_here = signal == SIGABRT && info->si_pid == ::getpid();
  if (info->si_code <= 0 && !raised_here) {
    return;
  }
  if (sanitizer_reporting()) {
    // Returning runs the faulting instruction again, under the handler the
    // guard took over.
    for (sig_atomic_t i = 0; i < signals_taken; ++i) {
      sigaction(fault_signals[static_cast<std::size_t>(i)], &before_guard[static_cast<std::size_t>(i)], nullptr);
    }
    return;
  }
  fault_address.store(address_of(info->si_addr), std::memory_order_relaxed);
  fault_signal = signal;
  // NOLINTNEXTLINE(bugprone-signal-handler,cert-msc32-c): run_guarded's work keeps nothing a jump leaves half done
  siglongjmp(fault_exit, 1);
}

class fault_guard
{
public:
  fault_guard()
  {
    if (fault_stack == nullptr) {
      void* memory = ::mmap(nullptr, fault_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        error_ = errno;
        return;
      }
      fault_stack = memory;
    }
    stack_t own{};
    own.ss_sp = fault_stack;
    own.ss_size = fault_stack_size;
    struct sigaction leave {
    };
    leave.sa_sigaction = on_fault;
    leave.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&leave.sa_mask);
    sigset_t faults{};
    sigemptyset(&faults);
    bool ready = step(sigaltstack(&own, &stack_) == 0);
    for (std::size_t i = 0; ready && i < fault_signals.size(); ++i) {
      sigaddset(&faults, fault_signals[i]);
      ready = step(sigaction(fault_signals[i], &leave, &before_guard[i]) == 0);
      signals_taken = static_cast<sig_atomic_t>(i + (ready ? 1 : 0));
    }
    ready = ready && step(sigprocmask(SIG_UNBLOCK, &faults, &mask_) == 0);
    error_ = ready ? 0 : errno;
  }
  fault_guard(const fault_guard&) = delete;
  fault_guard& operator=(const fault_guard&) = delete;
  fault_guard(fault_guard&&) = delete;
  fault_guard& operator=(fault_guard&&) = delete;
  // Undoes, last first, the steps that were taken.
  ~fault_guard()
  {
    const std::size_t actions = fault_signals.size();
    if (steps_ > actions + 1) {
      sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    for (std::size_t i = std::min(steps_ > 0 ? steps_ - 1 : 0, actions); i-- > 0;) {
      sigaction(fault_signals[i], &before_guard[i], nullptr);
    }
    signals_taken = 0;
    if (steps_ >= 1) {
      sigaltstack(&stack_, nullptr);
    }
  }

  // Why it is not in place, as an errno value, or 0.
  [[nodiscard]] int error() const { return error_; }

private:
  bool step(bool taken)
  {
    steps_ += taken ? 1 : 0;
    return taken;
  }

  std::size_t steps_ = 0;
  int error_ = 0;
  stack_t stack_{};
  sigset_t mask_{};
};

// Whether a fault at address is the stack running out, seen from a frame
// whose locals start at stack_top: the stack grows down from there.
bool stack_ran_out(int signal, std::uintptr_t at, const void* stack_top)
{
  constexpr std::uintptr_t stack_reach = std::uintptr_t{1} << 30U;
  const std::uintptr_t top = address_of(stack_top);
  return signal == SIGSEGV && at < top && top - at < stack_reach;
}

}  // namespace

guarded run_guarded(guarded_work work)
{
  const fault_guard guard;
  if (guard.error() != 0) {
    return {fault::no_guard, guard.error()};
  }
  const char stack_top = 0;
  if (sigsetjmp(fault_exit, 1) != 0) {
    return {stack_ran_out(fault_signal, fault_address.load(std::memory_order_relaxed), &stack_top)
                ? fault::stack_ran_out
                : fault::other,
            0};
  }
  work.run(work.context);
  return {};
}

}  // namespace stack_trace_detail
