// A shared library's failed check: built as libcheck-exported.so, which
// takes the trace from the program that loads it (library-host-exported,
// which exports its own), and as libcheck-own.so, which links a trace of its
// own and so loads into any program (library-host-loader, which exports
// nothing, not even main).

#include <array>

#include "check.hpp"

extern "C" [[gnu::visibility("default"), gnu::noinline]] void verify_in_library()
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  constexpr auto composed = std::array{1, 2, 1, 4, 6};
  check_equal(expected, composed);
}
