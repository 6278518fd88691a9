// shapes-check: a failed check in a function of a shape
// ARRAY_EXERCISE_TEST_SHAPE names: a lambda ("lambda"), a function called
// through a pointer ("pointer"), through std::function ("function"), a
// function template ("template"), or a virtual function ("virtual"). Each
// is called from main. Where the system has signals and contexts, a check
// in a signal handler, which the kernel calls: for a signal main raises
// ("raised"), for a timer's while main waits ("timer"), for a fault of
// main's ("fault"), on an alternate stack ("alternate-stack"), or on a
// worker thread that main signals ("worker"); and a check on a context of
// its own that main switches to ("context"), or on one whose stack leaves
// the check ARRAY_EXERCISE_TEST_STACK_LEFT bytes, with no more below them
// ("small-stack").

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#endif

#include "check.hpp"
#include "standard_output.hpp"

namespace {

constexpr auto expected = std::array{1, 2, 1, 4, 5};
constexpr auto composed = std::array{1, 2, 1, 4, 6};

[[gnu::noinline]] void check_through_a_pointer()
{
  check_equal(expected, composed);  // checked: pointer
}

// Each check's values are its own, so that no optimisation folds two
// functions into one.
[[gnu::noinline]] void check_through_a_function()
{
  check_equal(expected, std::array{1, 2, 1, 4, 7});  // checked: function
}

template <typename T>
[[gnu::noinline]] void check_in_a_template(T offset)
{
  check_equal(expected, std::array{1, 2, 1, 4, static_cast<int>(5 + offset)});  // checked: template
}

struct checker {
  checker() = default;
  checker(const checker&) = delete;
  checker& operator=(const checker&) = delete;
  checker(checker&&) = delete;
  checker& operator=(checker&&) = delete;
  virtual ~checker() = default;
  virtual void check() const = 0;
};

struct virtual_checker final : checker {
  [[gnu::noinline]] void check() const override
  {
    check_equal(expected, std::array{1, 2, 1, 4, 8});  // checked: virtual
  }
};

// Read at run time, so that no call is made known to the compiler.
void (*volatile through_a_pointer)() = check_through_a_pointer;

#if !defined(_WIN32)
void check_in_a_handler(int /*signal*/)
{
  check_equal(expected, std::array{1, 2, 1, 4, 9});  // checked: handler
}

void handle(int signal, bool on_alternate_stack = false)
{
  struct sigaction action {
  };
  action.sa_handler = check_in_a_handler;
  action.sa_flags = on_alternate_stack ? SA_ONSTACK : 0;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Waits for the signal that ends the wait in a handler.
void wait_for(int signal)
{
  sigset_t blocked{};
  sigemptyset(&blocked);
  sigaddset(&blocked, signal);
  sigset_t waiting{};
  pthread_sigmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, signal);
  sigsuspend(&waiting);
}

void raised()
{
  handle(SIGUSR1);
  raise(SIGUSR1);
}

void timer()
{
  handle(SIGALRM);
  sigset_t blocked{};
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGALRM);
  sigset_t waiting{};
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  itimerval soon{};
  soon.it_value.tv_usec = 1000;
  setitimer(ITIMER_REAL, &soon, nullptr);
  sigdelset(&waiting, SIGALRM);
  sigsuspend(&waiting);
}

// A fault the compiler cannot see coming: the address is read at run time.
int* volatile nowhere = nullptr;

void fault()
{
  handle(SIGSEGV);
  *nowhere = 1;
}

void on_an_alternate_stack()
{
  static std::array<char, std::size_t{64} << 10U> room{};
  stack_t alternate{};
  alternate.ss_sp = room.data();
  alternate.ss_size = room.size();
  sigaltstack(&alternate, nullptr);
  // Its own signal, so that no compiler merges this raise with raised()'s
  // into one call of no single line.
  handle(SIGUSR2, true);
  raise(SIGUSR2);
}

void* wait_on_a_worker(void* /*unused*/)
{
  wait_for(SIGUSR1);
  return nullptr;
}

void on_a_worker()
{
  handle(SIGUSR1);
  // The worker blocks the signal before main's, which it inherits, is
  // unblocked: main holds it blocked until the worker is started.
  sigset_t blocked{};
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  pthread_t worker{};
  pthread_create(&worker, nullptr, wait_on_a_worker, nullptr);
  pthread_kill(worker, SIGUSR1);
  pthread_join(worker, nullptr);
}

ucontext_t main_context{};
ucontext_t own_context{};

void check_on_a_context()
{
  check_equal(expected, std::array{1, 2, 1, 4, 10});  // checked: context
}

void on_a_context()
{
  static std::array<char, std::size_t{64} << 10U> room{};
  getcontext(&own_context);
  own_context.uc_stack.ss_sp = room.data();
  own_context.uc_stack.ss_size = room.size();
  own_context.uc_link = &main_context;
  makecontext(&own_context, check_on_a_context, 0);
  swapcontext(&main_context, &own_context);
}

void check_on_a_small_stack()
{
  check_equal(expected, std::array{1, 2, 1, 4, 11});  // checked: small-stack
}

// A context whose stack is the bytes asked for, above a page that faults.
void on_a_small_stack(const char* left)
{
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto size = static_cast<std::size_t>(std::strtoul(left, nullptr, 10));
  const std::size_t room = (size + page - 1) / page * page;
  auto* mapped =
      static_cast<char*>(mmap(nullptr, page + room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapped == MAP_FAILED || mprotect(mapped, page, PROT_NONE) != 0) {
    std::abort();
  }
  getcontext(&own_context);
  own_context.uc_stack.ss_sp = mapped + page;
  own_context.uc_stack.ss_size = size;
  own_context.uc_link = &main_context;
  makecontext(&own_context, check_on_a_small_stack, 0);
  swapcontext(&main_context, &own_context);
}
#endif

}  // namespace

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  const char* asked = std::getenv("ARRAY_EXERCISE_TEST_SHAPE");
  const std::string_view shape = asked != nullptr ? asked : "";
  if (shape == "lambda") {
    const auto in_a_lambda = [](int offset) __attribute__((noinline))
    {
      check_equal(expected, std::array{1, 2, 1, 4, 5 + offset});  // checked: lambda
    };
    in_a_lambda(asked == nullptr ? 0 : 1);
  } else if (shape == "pointer") {
    through_a_pointer();
  } else if (shape == "function") {
    const std::function<void()> through_a_function = check_through_a_function;
    through_a_function();
  } else if (shape == "template") {
    check_in_a_template(asked == nullptr ? 0L : 1L);
  } else if (shape == "virtual") {
    const virtual_checker made;
    const checker& used = made;
    used.check();
  }
#if !defined(_WIN32)
  else if (shape == "raised") {
    raised();
  } else if (shape == "timer") {
    timer();
  } else if (shape == "fault") {
    fault();
  } else if (shape == "alternate-stack") {
    on_an_alternate_stack();
  } else if (shape == "worker") {
    on_a_worker();
  } else if (shape == "context") {
    on_a_context();
  } else if (const char* left = std::getenv("ARRAY_EXERCISE_TEST_STACK_LEFT");
             shape == "small-stack" && left != nullptr) {
    on_a_small_stack(left);
  }
#endif
  std::fflush(nullptr);
}
