// outside-main-check: a failed check before main starts or after it
// returns, where ARRAY_EXERCISE_TEST_WHEN asks: in a static object's
// constructor ("constructor"), in an exit handler ("exit-handler"), in an
// exit handler once main has called exit ("exit-call"), in a static
// object's destructor ("destructor"), or in the destructor of main's
// thread's thread_local object, which the process's end runs
// ("thread-local-destructor"). The trace runs from the function that
// holds the check out to the program's entry point. With
// ARRAY_EXERCISE_TEST_EXIT_MARK set, the last object to be destroyed says
// "exit handlers ran" on stderr, so that the tests see whether exit ran on.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "check.hpp"
#include "checked_as_the_thread_ends.hpp"
#include "standard_output.hpp"

[[gnu::noinline]] void check_outside_main()
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  constexpr auto composed = std::array{1, 2, 1, 4, 6};
  check_equal(expected, composed);
}

namespace {

bool asked(std::string_view when)
{
  const char* value = std::getenv("ARRAY_EXERCISE_TEST_WHEN");
  return value != nullptr && value == when;
}

// First constructed, so last destroyed: after each exit handler and object
// that holds a check.
struct said_at_last {
  said_at_last() = default;
  said_at_last(const said_at_last&) = delete;
  said_at_last& operator=(const said_at_last&) = delete;
  said_at_last(said_at_last&&) = delete;
  said_at_last& operator=(said_at_last&&) = delete;
  ~said_at_last()
  {
    if (std::getenv("ARRAY_EXERCISE_TEST_EXIT_MARK") != nullptr) {
      std::fputs("exit handlers ran\n", stderr);
    }
  }
};

const said_at_last last;

struct checked_at_start {
  checked_at_start()
  {
    if (asked("constructor")) {
      check_outside_main();
    }
  }
};

struct checked_at_end {
  checked_at_end() = default;
  checked_at_end(const checked_at_end&) = delete;
  checked_at_end& operator=(const checked_at_end&) = delete;
  checked_at_end(checked_at_end&&) = delete;
  checked_at_end& operator=(checked_at_end&&) = delete;
  ~checked_at_end()
  {
    if (asked("destructor")) {
      check_outside_main();
    }
  }
};

const checked_at_start at_start;
const checked_at_end at_end;

// Made by main, destroyed as its thread ends with the process.
void make_thread_local()
{
  checked_as_the_thread_ends<check_outside_main>::make_checked();
}

void exit_handler()
{
  check_outside_main();
}

}  // namespace

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  if (asked("exit-handler") || asked("exit-call")) {
    std::atexit(exit_handler);
  }
  if (asked("exit-call")) {
    std::exit(0);
  }
  if (asked("thread-local-destructor")) {
    make_thread_local();
  }
}
