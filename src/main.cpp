#include <array>
#include <cstdio>

#include "check.hpp"
#include "standard_output.hpp"

// The arrays hold plain ints, which are 32 bits wide on every target.
static_assert(sizeof(int) == 4);

int main()
{
  prepare_stdout();

  constexpr auto pair = std::array{1, 2};
  const auto [pair_first, pair_second] = pair;

  // Only the first and fourth elements are used; C++20 has no placeholder
  // binding, so the others carry names that say so.
  constexpr auto row = std::array{1, 2, 3, 4, 5};
  const auto [row_first, unused_second, unused_third, row_fourth, unused_fifth] = row;

  // No line end: the text stays in the buffer until the process ends.
  std::printf("%d  %d", row_first, row_fourth);

  const auto composed = std::array{pair_first, pair_second, row_first, row_fourth, 5};

  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  check_equal(expected, composed);
}
