// outside-main-check: a failed check before main starts or after it
// returns, where ARRAY_EXERCISE_TEST_WHEN asks: in a static object's
// constructor ("constructor"), in an exit handler ("exit-handler"), or in
// a static object's destructor ("destructor"). The trace runs from the
// function that holds the check out to the program's entry point.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "check.hpp"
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

void exit_handler()
{
  check_outside_main();
}

}  // namespace

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  if (asked("exit-handler")) {
    std::atexit(exit_handler);
  }
}
