// A platform with no fault guard runs the trace's work as it is.

#include "stack_trace_internal.hpp"

namespace stack_trace_detail {

guarded run_guarded(guarded_work work)
{
  work.run(work.context);
  return {};
}

}  // namespace stack_trace_detail
