// Windows: the fault guard. A damaged file can make the lookups read
// astray or divide by zero, and damaged unwind tables can send the
// system's own walk astray; a deep name can take the last of the stack. A
// vectored handler, added first, sees each fault before the system looks
// for a handler through those same unwind tables, and jumps back to where
// the guard began. The thread keeps stack in reserve for the handler, so
// that it runs even when the stack has run out.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform.hpp"

namespace stack_trace_detail {
namespace {

// What the stack keeps for the handler once it has run out.
constexpr ULONG handler_stack = 64U << 10U;

// __builtin_setjmp's buffer: it jumps without the system's unwinding,
// which would walk the very tables that may be damaged.
void* fault_exit[5] = {};  // NOLINT(modernize-avoid-c-arrays): the builtin's own form
// Written by the handler, which runs on the faulting thread, and read after
// the jump back: atomic, so that the reads are not taken from before the
// fault.
std::atomic<bool> armed{false};
std::atomic<DWORD> fault_code{0};
std::atomic<std::uintptr_t> fault_address{0};

bool is_fault(DWORD code)
{
  switch (code) {
  case EXCEPTION_ACCESS_VIOLATION:
  case EXCEPTION_IN_PAGE_ERROR:
  case EXCEPTION_INT_DIVIDE_BY_ZERO:
  case EXCEPTION_INT_OVERFLOW:
  case EXCEPTION_ILLEGAL_INSTRUCTION:
  case EXCEPTION_PRIV_INSTRUCTION:
  case EXCEPTION_DATATYPE_MISALIGNMENT:
  case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
  case EXCEPTION_STACK_OVERFLOW:
    return true;
  default:
    return false;
  }
}

LONG CALLBACK on_fault(EXCEPTION_POINTERS* info)
{
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (!armed || !is_fault(record.ExceptionCode)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  armed = false;
  fault_code = record.ExceptionCode;
  // An access violation's second parameter is the address it tried.
  fault_address = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2
                      ? static_cast<std::uintptr_t>(record.ExceptionInformation[1])
                      : 0;
  __builtin_longjmp(fault_exit, 1);
}

// Whether the fault is the stack running out: the system says so, or a
// read or write fell inside the thread's stack, below where the guard
// began.
bool stack_ran_out(const void* stack_top)
{
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return fault_code == EXCEPTION_STACK_OVERFLOW ||
         (fault_code == EXCEPTION_ACCESS_VIOLATION && fault_address >= low && fault_address < address_of(stack_top));
}

// The part of run_guarded that jumps: a function of its own, without
// destructors, so that nothing is left half undone by the jump.
[[gnu::noinline]] bool run_caught(guarded_work work)
{
  if (__builtin_setjmp(fault_exit) != 0) {
    return false;
  }
  armed = true;
  work.run(work.context);
  armed = false;
  return true;
}

}  // namespace

guarded run_guarded(guarded_work work)
{
  static bool reserved = false;  // NOLINT(misc-use-anonymous-namespace): set once, on the first trace
  if (!reserved) {
    ULONG size = handler_stack;
    reserved = SetThreadStackGuarantee(&size) != 0;
  }
  void* handler = AddVectoredExceptionHandler(1, on_fault);
  if (handler == nullptr) {
    return {fault::no_guard, 0};
  }
  const char stack_top = 0;
  const bool completed = run_caught(work);
  RemoveVectoredExceptionHandler(handler);
  if (completed) {
    return {};
  }
  return {stack_ran_out(&stack_top) ? fault::stack_ran_out : fault::other, 0};
}

}  // namespace stack_trace_detail
