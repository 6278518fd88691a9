#pragma once

// What the trace holds against a second source before it says it: pure
// functions of a captured trace, which the tests run on fabricated ones.
// Where one source contradicts another, or says nothing where it should,
// a note says so; nothing here reads memory but the trace's own.

#include <cstdint>
#include <string_view>

#include "stack_trace.hpp"
#include "trace.hpp"

namespace stack_trace_detail {

// Where code is, from an address that points at it: an ARM function's
// address and a return address into Thumb code carry the Thumb bit, which
// the unwinder's own addresses do not.
std::uintptr_t code_at(std::uintptr_t address);

// Whether a frame is main's own, known without names: its function starts
// where main does.
bool starts_as_main(const frame& each, std::uintptr_t main_start);

// Ends a walk that goes in circles, finds main's frame in it, and notes why
// a walk ends before that frame; a walk with no frames is no trace.
void check_walk(captured_trace& trace, std::uintptr_t main_start);

// Once the frames are named: finds the frame of the function that holds the
// check, whose call into the report returns to check_pc + 1, and main's,
// and notes where the debug information places the check elsewhere than
// the compiler did.
void check_frames(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t check_pc, check_place check);

// Whether a name or a file name read from the image can be shown: text,
// well-formed UTF-8 without control characters.
bool is_text(const char* name);

// A name as the trace may show it: text, and not empty; nullptr otherwise.
const char* shown_name(const char* name);

// A frame's source line as the trace may show it: a file that is text, at a
// line above 0, which DWARF uses for "none"; 0 otherwise.
int shown_line(const char* file, int line);

// The source file a frame names, as the report names sources: a compiler
// that records the build directory as "." names them "./src/...".
std::string_view source_of(const frame& each);

}  // namespace stack_trace_detail
