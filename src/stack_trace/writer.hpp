#pragma once

// The trace as text: a pure function of a captured trace and the form asked
// for, which the tests run on fabricated traces.

#include "reasons.hpp"
#include "stack_trace.hpp"
#include "stderr_buffer.hpp"
#include "trace.hpp"

namespace stack_trace_detail {

struct writing {
  stack_trace_form form = stack_trace_form::short_form;
  bool demangle = true;
  finding left_mangled;  // why the names are as the symbols spell them, if they are
};

// Writes the trace, or the one line that says why there is none: the notes
// on what it lacks, then its heading and frames. The short form runs from
// trace.check_frame to trace.main_frame; the full form gives every frame.
void write_trace(stderr_buffer& out, const captured_trace& trace, const writing& how);

// A line that says why, with the system's words for error after it, if
// above 0. Should they take it past an 80-column console's edge, which
// would break it where it falls, they go on an indented line of their own.
void write_reason(stderr_buffer& out, finding why);

}  // namespace stack_trace_detail
