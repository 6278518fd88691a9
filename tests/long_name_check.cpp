// long-name-check: a failed check under a frame whose mangled name runs to
// thousands of characters. The demangler's stack use grows with a name, so
// here it needs far more than the walk and the lookups do: under a stack
// limit between the two, only demangling can run out, and the tests can see
// the trace write the names as the symbols spell them instead.

#include <array>
#include <cstdio>
#include <utility>

#include "check.hpp"
#include "standard_output.hpp"

template <typename Sequence>
[[gnu::noinline]] void check_under(Sequence /*unused*/)
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  constexpr auto composed = std::array{1, 2, 1, 4, 6};
  check_equal(expected, composed);
}

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  check_under(std::make_integer_sequence<int, 160>{});
}
