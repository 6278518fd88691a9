#pragma once

// What a trace is found to lack, as each step adds it: a note, given once,
// and the fall-back to the walk's frames without names. The trace itself
// (trace.hpp) is data; this is what may be done to its notes.

#include <algorithm>
#include <cstddef>

#include "reasons.hpp"
#include "trace.hpp"

namespace stack_trace_detail {

// Adds a note, once.
inline void note(captured_trace& trace, reason why, int error = 0)
{
  const auto end = trace.notes.begin() + static_cast<std::ptrdiff_t>(trace.note_count);
  if (why == reason::none || trace.note_count == trace.notes.size() ||
      std::any_of(trace.notes.begin(), end, [&](const finding& each) { return each.why == why; })) {
    return;
  }
  trace.notes[trace.note_count++] = {why, error};
}

[[nodiscard]] inline bool has_note(const captured_trace& trace, note_kind kind)
{
  return std::any_of(trace.notes.begin(), trace.notes.begin() + static_cast<std::ptrdiff_t>(trace.note_count),
                     [&](const finding& each) { return words_of(each.why).kind == kind; });
}

// The walk's frames, without names, for the reason given, and what the
// walk itself was found to lack; what the names were found to lack goes
// with them. (In place: a fresh array would be a temporary as large on a
// stack that may be spent.)
inline void leave_unnamed(captured_trace& trace, finding why)
{
  std::copy_n(trace.walked.begin(), trace.walked_count, trace.frames.begin());
  trace.count = trace.walked_count;
  const auto end = trace.notes.begin() + static_cast<std::ptrdiff_t>(trace.note_count);
  trace.note_count = static_cast<std::size_t>(
      std::remove_if(trace.notes.begin(), end,
                     [](const finding& each) { return words_of(each.why).kind != note_kind::walk_short; }) -
      trace.notes.begin());
  note(trace, why.why, why.error);
}

}  // namespace stack_trace_detail
