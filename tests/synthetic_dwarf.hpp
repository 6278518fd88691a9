#pragma once

// Debug information made from nothing, written into a copy of an
// executable in place of its own: what no compiler writes, but a damaged
// file can hold, in a form a test controls to the byte.

#include <filesystem>

namespace synthetic_dwarf {

// One unit of many functions, each placed by the same range list of many
// entries that each only set a base address: libbacktrace reads each
// function's places again, one entry at a time, allocating nothing and
// faulting nowhere, for far longer than any deadline. The unit keeps the
// file's longest line program, without which its functions would not be
// read.
void range_lists_without_end(const std::filesystem::path& program);

// The file's own debug information, and one unit more, whose code is a
// few bytes inside main's, short of its first call, as the range a unit
// keeps for its copy of a function that the linker dropped names the copy
// it kept in another unit: main's unit's range goes on past it.
void unit_inside_main(const std::filesystem::path& program);

// One unit whose line program, all special opcodes to its section's end,
// claims to run on past that end, with .debug_line the last of the debug
// sections: read as its length says, it is read past what the file holds.
void line_unit_past_its_section(const std::filesystem::path& program);

// Each of these replaces the file's debug information with units whose
// code starts at main's start and whose line programs place main's start
// at line 10 of fabricated/f.c, then as follows.

// Two sequences, each in order: main + 0x1000 at line 20 ends the first,
// and main + 2 at line 30 is the second, so that the rows are in order but
// for the last two. main's frame is at line 30.
void lines_out_of_order_at_the_end(const std::filesystem::path& program);

// main + 2 at line 30, and the sequence never ended: damage.
void sequence_without_end(const std::filesystem::path& program);

// main + 1 at line 30, an address no instruction starts at outside x86:
// damage there; main + 0x1000 at line 40.
void line_row_at_an_odd_address(const std::filesystem::path& program);

// Then an advance whose number, a LEB128, is cut off by the section's end
// after its first byte: damage, read to the end and no further.
void number_cut_at_the_end(const std::filesystem::path& program);

// main, its code as the symbols size it, and inlined into it at its start
// a function "inner" of inner.h line 5 for 2 bytes, called from f.c's line
// 30, which the rest of main is at: main's function starts in f.c, as the
// outermost frame at its start has it, not in inner.h.
void inlined_at_main_start(const std::filesystem::path& program);

// Two units that both start at main's start, each a line program of its
// own: the shorter first, short.c's line 40, then the longer, long.c's
// line 50. Of ranges that start alike the one that ends first is found,
// as libbacktrace's order has them.
void units_that_start_alike(const std::filesystem::path& program);

}  // namespace synthetic_dwarf
