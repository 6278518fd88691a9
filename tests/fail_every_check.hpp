#pragma once

// Force-included into a test build of the program, this makes its one check
// fail whatever it compares, so the tests see the report the program itself
// gives: its location in the program's source and the order of its operands.
// The macro renames the call but leaves it where it stands, and the default
// argument records the position of the call, so the location is the one the
// real check records.

#include "check.hpp"

template <std::integral T, std::size_t N>
[[gnu::always_inline]] inline void fail_every_check(const std::array<T, N>& left, const std::array<T, N>& right,
                                                    const std::source_location where = std::source_location::current())
{
  check_detail::fail_equal(left, right, where);
}

#define check_equal fail_every_check
