// inline-check: a failed check inside an inline function of a header,
// which main calls (inline_check.hpp).

#include <array>
#include <cstdio>

#include "inline_check.hpp"
#include "standard_output.hpp"

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  check_composed(std::array{1, 2, 1, 4, 6});
}
