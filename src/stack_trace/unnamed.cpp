// A build without libbacktrace: the trace gives its frames by offset or
// address alone, and says why.

#include "findings.hpp"
#include "platform.hpp"

namespace stack_trace_detail {

void name_frames(captured_trace& trace)
{
  leave_unnamed(trace, {reason::no_libbacktrace});
}

}  // namespace stack_trace_detail
