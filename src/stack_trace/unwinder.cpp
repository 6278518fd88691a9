// The walk by the compiler's unwinder, which reads the executable's unwind
// tables: Linux, and any platform but Windows.

#include <unwind.h>

#include <cstdint>

#include "platform.hpp"

namespace stack_trace_detail {
namespace {

_Unwind_Reason_Code on_unwound(_Unwind_Context* context, void* data)
{
  auto& trace = *static_cast<captured_trace*>(data);
  int before_call = 0;
  const std::uintptr_t address = _Unwind_GetIPInfo(context, &before_call);
  // The walk ends past the thread's first frame with an address of zero.
  if (address == 0 || address == UINTPTR_MAX) {
    return _URC_END_OF_STACK;
  }
  frame& each = trace.walked[trace.walked_count++];
  each.pc = before_call != 0 ? address : address - 1;
  // Where the unwind table entry that covers the frame starts: its
  // function's first instruction, as ARM's EHABI tables give it too.
  each.function_start = _Unwind_GetRegionStart(context);
  // A frame the tables do not cover, as the entry point is on MIPS, ends
  // the walk, and the unwinder hands it over with the start it found for
  // the frame before. In code without recursion (a limit the component
  // states) the same start twice in a row is that stale one, and this
  // frame's start is unknown.
  if (trace.walked_count > 1 && each.function_start == trace.walked[trace.walked_count - 2].function_start) {
    each.function_start = 0;
  }
  return trace.walked_count == trace.walked.size() ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] void walk_with_unwinder(captured_trace& trace)
{
  trace.walked_count = 0;
  _Unwind_Backtrace(on_unwound, &trace);
}

}  // namespace stack_trace_detail
