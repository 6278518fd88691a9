#pragma once

// A check inside an inline function of a header, as a program's own helper
// would hold one: optimised, it is inlined into its caller, and the frame
// that holds the check is an inlined one; unoptimised, it is a function of
// its own, in a COMDAT group of every unit that uses it.

#include <array>

#include "check.hpp"

inline void check_composed(const std::array<int, 5>& composed)
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  check_equal(expected, composed);
}
