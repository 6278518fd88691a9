#pragma once

// Linux: the process's own mappings, as /proc/self/maps lists them.

#include <cstdint>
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
// be read. Reads into a buffer of its own, on the stack: no heap.
bool read_maps(bool (*each)(const mapping& found, void* context), void* context);

}  // namespace stack_trace_detail
