// recursion-check: a failed check at the bottom of a recursion, as deep as
// ARRAY_EXERCISE_TEST_DEPTH asks (5 if unset): a function that calls itself
// or, where ARRAY_EXERCISE_TEST_MUTUAL is set, two functions that call each
// other. Every call keeps a frame of its own.

#include <array>
#include <cstdio>
#include <cstdlib>

#include "check.hpp"
#include "standard_output.hpp"

[[gnu::noinline]] void check_at_the_bottom()
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  constexpr auto composed = std::array{1, 2, 1, 4, 6};
  check_equal(expected, composed);
}

void recurse_by_turns(int depth);

[[gnu::noinline]] void recurse(int depth)
{
  if (depth == 0) {
    check_at_the_bottom();
  } else {
    recurse(depth - 1);
  }
  // Not a tail call: each level keeps a frame of its own. (Each function
  // flushes another stream, so that no optimisation folds them into one.)
  std::fflush(nullptr);
}

[[gnu::noinline]] void recurse_in_turn(int depth)
{
  if (depth == 0) {
    check_at_the_bottom();
  } else {
    recurse_by_turns(depth - 1);
  }
  std::fflush(stdout);
}

[[gnu::noinline]] void recurse_by_turns(int depth)
{
  if (depth == 0) {
    check_at_the_bottom();
  } else {
    recurse_in_turn(depth - 1);
  }
  std::fflush(stderr);
}

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  const char* asked = std::getenv("ARRAY_EXERCISE_TEST_DEPTH");
  const int depth = asked != nullptr ? std::atoi(asked) : 5;
  if (std::getenv("ARRAY_EXERCISE_TEST_MUTUAL") != nullptr) {
    recurse_in_turn(depth);
  } else {
    recurse(depth);
  }
  std::fflush(nullptr);
}
