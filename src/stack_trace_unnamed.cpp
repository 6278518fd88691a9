// A build without libbacktrace: the trace gives its frames by offset or
// address alone, and says why.

#include "stack_trace_internal.hpp"

namespace stack_trace_detail {

void name_frames(captured_trace& trace)
{
  trace.leave_unnamed("built without libbacktrace", 0);
}

}  // namespace stack_trace_detail
