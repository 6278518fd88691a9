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
  // The walk ends past the thread's first frame with an address of zero,
  // where the unwind tables say that frame has no caller.
  if (address == 0 || address == UINTPTR_MAX) {
    trace.walk_ended = address == 0 && trace.walked_count > 0;
    return _URC_END_OF_STACK;
  }
  frame each;
  each.pc = before_call != 0 ? address : address - 1;
  // A frame a signal interrupted gives the address it was stopped at, not
  // one it returns to. The frame before it is then the handler's return
  // into the kernel's trampoline (glibc's __restore_rt, the vDSO's or
  // qemu's sigreturn), an address the kernel put there, not a call: it is
  // looked up at that address.
  if (before_call != 0 && trace.walked_count > 0) {
    frame& trampoline = trace.last_kept();
    if (!trampoline.signal_return) {
      ++trampoline.pc;
      trampoline.signal_return = true;
      trace.last_walked = trampoline;
    }
  }
  // Where the unwind table entry that covers the frame starts: its
  // function's first instruction, as ARM's EHABI tables give it too.
  each.function_start = _Unwind_GetRegionStart(context);
  // Where the frame is on the stack, which tells a function that calls
  // itself, whose frames share a return address, from tables that lead in
  // circles, whose frames come back to the same place.
#if defined(__ARM_EABI_UNWINDER__)
  // (ARM's unwinder gives no CFA: the frame's stack pointer, r13, serves.)
  each.stack = _Unwind_GetGR(context, 13);
#else
  each.stack = _Unwind_GetCFA(context);
#endif
  // A frame the tables do not cover, as the entry point is on MIPS, ends
  // the walk, and the unwinder hands it over with the start it found for
  // the frame before: the same start twice in a row is either that stale
  // one or a function that calls itself, which the tables tell apart where
  // they can be asked (not ARM's EHABI tables).
  if (trace.walked_count > 0 && each.function_start == trace.last_walked.function_start) {
#if defined(__ARM_EABI_UNWINDER__)
    each.function_start = 0;
#else
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): the call takes an address
    const void* holder = _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(each.pc));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): compared as an address
    if (reinterpret_cast<std::uintptr_t>(holder) != each.function_start) {
      each.function_start = 0;
    }
#endif
  }
#if !defined(__ARM_EABI_UNWINDER__)
  // A frame whose return address is the first instruction of a function
  // was not called: makecontext put __start_context's address where the
  // context's function returns to, and the walk ends there, at the
  // context's start, as it does at a thread's.
  if (each.function_start == 0 && before_call == 0) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): the call takes an address
    const void* holder = _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(address + 1));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): compared as an address
    if (reinterpret_cast<std::uintptr_t>(holder) == address) {
      each.pc = address;
      each.function_start = address;
      each.context_start = true;
    }
  }
#endif
  return trace.keep_walked(each) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

[[gnu::noinline]] void walk_with_unwinder(captured_trace& trace)
{
  trace.begin_walk();
  _Unwind_Backtrace(on_unwound, &trace);
  trace.end_walk();
}

}  // namespace stack_trace_detail
