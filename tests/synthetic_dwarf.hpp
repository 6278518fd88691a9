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

}  // namespace synthetic_dwarf
