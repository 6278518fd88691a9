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

// Whether a frame's function starts at start, which is not 0.
bool starts_at(const frame& each, std::uintptr_t start);

// Ends a walk that goes in circles, finds main's frame in it, and notes why
// a walk ends before that frame, and frames past it that are not the C
// runtime's out to the program's entry point (0 where it is not known),
// and the system's beyond; a walk with no frames is no trace. check_pc is
// the check's frame's pc, which every walk that goes the way it should
// passes.
void check_walk(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t entry_point, std::uintptr_t check_pc);

// Whether a frame's name from the line tables and its function's in the
// symbol table can be one function's: alike, or the one the last part of
// the other demangled, without a template's arguments ("run" for
// "_ZN4walk3runEv", not "walk"). Either missing, or a symbol too long or
// too strange to demangle, is no disagreement.
bool names_agree(const char* from_lines, const char* from_symbols);

// Whether a name from the line tables is one a compiler writes there: an
// identifier, an operator's or a destructor's name, perhaps with a
// template's arguments, or a mangled name. Strings read from the wrong
// place in damaged debug information seldom are.
bool is_plausible_name(const char* name);

// Once the frames are named: finds the frame of the function that holds the
// check, whose call into the report returns to check_pc + 1, and main's,
// confirmed by its name; notes names the symbol table contradicts, frames
// of the image it does not name, and where the debug information places
// the check elsewhere than the compiler did.
void check_frames(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t check_pc, check_place check);

// Whether two names of a source are one path: on Windows, where a
// compiler may spell the report's with '\\' and the line tables' with
// '/', either separates.
#if defined(_WIN32)
inline constexpr bool backslash_separates = true;
#else
inline constexpr bool backslash_separates = false;
#endif
bool same_source(std::string_view left, std::string_view right, bool backslash = backslash_separates);

// Whether a frame is at the report's place for the check.
bool at_place(const frame& each, check_place check);

}  // namespace stack_trace_detail
