// deep-check: a failed check 80 calls below main, each in a function of
// its own, deeper than a trace's 64 frames go: the trace gives the frames
// it has and says that it stopped before main, and why.

#include <array>
#include <cstdio>

#include "check.hpp"
#include "standard_output.hpp"

template <int Depth>
[[gnu::noinline]] void descend()
{
  if constexpr (Depth == 0) {
    constexpr auto expected = std::array{1, 2, 1, 4, 5};
    constexpr auto composed = std::array{1, 2, 1, 4, 6};
    check_equal(expected, composed);
  } else {
    descend<Depth - 1>();
  }
  // Not a tail call: each level keeps a frame of its own.
  std::fflush(nullptr);
}

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  descend<80>();
}
