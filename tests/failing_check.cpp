// failing-check: a program whose check fails, so that the tests can follow the whole
// failure path: the report, its order against buffered output, the exit status and the
// stack trace. The right side holds the extremes of a 32-bit int, and the check sits in
// a function of its own, so that a stack trace has a frame between the check and main.

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "check.hpp"
#include "standard_output.hpp"

[[gnu::noinline]] void check_extremes()
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  constexpr auto composed = std::array{INT_MIN, -1, 0, 4, INT_MAX};
  check_equal(expected, composed);
}

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  check_extremes();
}

// Asked by ARRAY_EXERCISE_TEST_EXIT_MARK, an exit handler that says it ran,
// so that the tests see which ways of ending run exit handlers. (Set up
// before main, down here, so that the lines above stay where the tests and
// the documents quote them.)
namespace {

void say_exit_handlers_ran()
{
  std::fputs("exit handlers ran\n", stderr);
}

[[maybe_unused]] const bool exit_mark =
    std::getenv("ARRAY_EXERCISE_TEST_EXIT_MARK") != nullptr && std::atexit(say_exit_handlers_ran) == 0;

}  // namespace
