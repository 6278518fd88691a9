#pragma once

// Linux: the process's own mappings, as /proc/self/maps lists them.

#include <cstdint>
#include <span>
#include <string_view>

namespace stack_trace_detail {

struct mapping {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool accessible = false;  // readable, writable or executable: not a guard's PROT_NONE
  std::string_view range;   // "LOW-HIGH", as /proc/self/map_files names it
  std::string_view path;    // the file it maps, if any
};

// Calls each with every mapping in turn, lowest first, until it returns
// false; the views last as long as the call. Returns whether the list could
// be read. Reads into the caller's buffer, a line at a time: no heap, and
// no more stack than a few calls take.
bool read_maps(bool (*each)(const mapping& found, void* context), void* context, std::span<char> text);

}  // namespace stack_trace_detail
