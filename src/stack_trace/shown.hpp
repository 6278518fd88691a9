#pragma once

// What of the names and places read from the image the trace may show:
// the rules that the naming holds what libbacktrace hands back to, that
// the checks compare by, and that the writer writes by. Pure functions.

#include <string_view>

#include "trace.hpp"

namespace stack_trace_detail {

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
std::string_view source_of(const char* file);

}  // namespace stack_trace_detail
