// Windows: the fault guard and the trace's deadline.
//
// A damaged file can make the lookups read astray or divide by zero, and
// damaged unwind tables can send the system's own walk astray; a deep name
// can take the last of the stack. A vectored handler, added first, sees
// each fault before the system looks for a handler through those same
// unwind tables, and jumps back to where the guard began. The thread keeps
// stack in reserve for the handler, so that it runs even when the stack
// has run out.
//
// Work without end, where nothing faults, is ended by a watchdog: a thread
// of the trace's own, started with the first timed work, that watches the
// traced thread's processor time, and the tick count for work that blocks,
// and once either deadline has passed moves the traced thread, whenever it
// finds it in timed work, to a function that jumps back as a fault would,
// until the trace is over: a thread held still when the deadline passed is
// still ended at its next timed step.
//
// The jumps are __builtin_longjmp's, which unwind nothing and restore the
// stack pointer: shadow stacks would refuse them, so the executable is not
// marked CET-compatible (binary.windows_hardening holds to that).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform.hpp"

namespace stack_trace_detail {
namespace {

// What the stack keeps for the handler once it has run out.
constexpr ULONG handler_stack = 64U << 10U;
// What the watchdog's jump says it was, among the exception codes: an
// application's own, which no fault raises.
constexpr DWORD deadline_code = 0xe0de0001;

// __builtin_setjmp's buffer: it jumps without the system's unwinding,
// which would walk the very tables that may be damaged.
void* exit_point[5] = {};  // NOLINT(modernize-avoid-c-arrays): the builtin's own form
// Written by the handler, which runs on the faulting thread, or by the
// watchdog while the traced thread is suspended, and read after the jump
// back: atomic, so that the reads are not taken from before the fault.
std::atomic<bool> armed{false};
std::atomic<bool> timed_work{false};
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
  __builtin_longjmp(exit_point, 1);
}

// Where the watchdog sends the traced thread: on the stack it was on.
[[noreturn, gnu::noinline]] void leave_at_deadline()
{
  armed = false;
  fault_code = deadline_code;
  __builtin_longjmp(exit_point, 1);
}

// ---- The deadline ----

struct watchdog {
  bool started = false;
  HANDLE thread = nullptr;
  HANDLE wake = nullptr;       // set when the trace ends
  HANDLE traced = nullptr;     // the traced thread, as the watchdog may suspend it
  ULONGLONG started_at = 0;    // the tick count, in milliseconds, when the trace's deadline began
  ULONGLONG cpu_at_start = 0;  // the traced thread's processor time then, in 100 ns
};
watchdog dog;
std::atomic<bool> deadline_passed{false};
// How often the watchdog looks.
constexpr DWORD watch_milliseconds = 20;

// The thread's processor time, user and kernel, in 100 ns; 0 if the system
// will not say, when the tick count alone bounds the trace.
ULONGLONG processor_time(HANDLE thread)
{
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetThreadTimes(thread, &created, &exited, &kernel, &user) == 0) {
    return 0;
  }
  const auto ticks = [](const FILETIME& time) {
    return (ULONGLONG{time.dwHighDateTime} << 32U) | ULONGLONG{time.dwLowDateTime};
  };
  return ticks(kernel) + ticks(user);
}

bool past_deadline()
{
  constexpr ULONGLONG per_second = 10'000'000;
  return GetTickCount64() - dog.started_at >= ULONGLONG{wall_deadline_seconds} * 1000U ||
         processor_time(dog.traced) - dog.cpu_at_start >= ULONGLONG{deadline_seconds} * per_second;
}

// Moves the suspended traced thread to the jump back, if it is in timed
// work.
void move_if_timed()
{
  if (!armed || !timed_work) {
    return;
  }
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(dog.traced, &context) != 0) {
    // As a call would leave it: below what the thread was using, aligned
    // to 16 bytes less a return address.
    context.Rsp = ((context.Rsp - 512) & ~DWORD64{15}) - 8;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a thread resumes at an address
    context.Rip = reinterpret_cast<DWORD64>(&leave_at_deadline);
    SetThreadContext(dog.traced, &context);
  }
}

DWORD WINAPI watch(void* /*unused*/)
{
  while (WaitForSingleObject(dog.wake, watch_milliseconds) == WAIT_TIMEOUT) {
    if (!deadline_passed && !past_deadline()) {
      continue;
    }
    deadline_passed = true;
    if (SuspendThread(dog.traced) == static_cast<DWORD>(-1)) {
      return 0;
    }
    // Suspended, the thread cannot leave its work between this look and the move.
    move_if_timed();
    ResumeThread(dog.traced);
  }
  return 0;
}

// The C runtime's errno value for why the watchdog could not be had, whose
// words the trace gives: FormatMessage would allocate, and speaks the
// user's language, not the report's. 0 where none fits.
int errno_of(DWORD error)
{
  switch (error) {
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
  case ERROR_COMMITMENT_LIMIT:
    return ENOMEM;
  case ERROR_ACCESS_DENIED:
    return EACCES;
  case ERROR_MAX_THRDS_REACHED:
  case ERROR_TOO_MANY_TCBS:
    return EAGAIN;
  default:
    return 0;
  }
}

// Starts the watchdog, the first time timed work is guarded; says why it
// could not, if it could not.
guarded start_deadline()
{
  if (dog.started) {
    return {};
  }
  const HANDLE process = GetCurrentProcess();
  if (DuplicateHandle(process, GetCurrentThread(), process, &dog.traced,
                      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                          THREAD_QUERY_LIMITED_INFORMATION,
                      FALSE, 0) == 0) {
    return {fault::no_deadline, errno_of(GetLastError())};
  }
  dog.started_at = GetTickCount64();
  dog.cpu_at_start = processor_time(dog.traced);
  dog.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  dog.thread = dog.wake == nullptr
                   ? nullptr
                   : CreateThread(nullptr, handler_stack, watch, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (dog.thread == nullptr) {
    const int error = errno_of(GetLastError());
    if (dog.wake != nullptr) {
      CloseHandle(dog.wake);
    }
    CloseHandle(dog.traced);
    return {fault::no_deadline, error};
  }
  dog.started = true;
  return {};
}

// ---- The guard ----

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
[[gnu::noinline]] bool run_caught(guarded_work work, bool timed)
{
  if (__builtin_setjmp(exit_point) != 0) {
    timed_work = false;
    return false;
  }
  timed_work = timed;
  armed = true;
  // Read once armed: a deadline that passed before is this work's too.
  if (timed && deadline_passed) {
    armed = false;
    timed_work = false;
    fault_code = deadline_code;
    return false;
  }
  work.run(work.context);
  armed = false;
  timed_work = false;
  return true;
}

}  // namespace

void prepare_guarding() {}

guarded run_guarded(guarded_work work, bool timed)
{
  if (timed) {
    if (const guarded started = start_deadline(); started.what != fault::none) {
      return started;
    }
    fault_if_hooked("arming");
  }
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
  const bool completed = run_caught(work, timed);
  RemoveVectoredExceptionHandler(handler);
  if (completed) {
    return {};
  }
  if (fault_code == deadline_code) {
    return {fault::timed_out, 0};
  }
  if (fault_code == EXCEPTION_STACK_OVERFLOW) {
    // Once the system has raised a stack overflow, its guard page is gone,
    // and the next overflow would end the process with no exception to
    // catch: the C runtime puts it back, for the work the trace does next.
    // (Wine restores the page itself, so its tests cannot show this.)
    _resetstkoflw();
  }
  return {stack_ran_out(&stack_top) ? fault::stack_ran_out : fault::other, 0};
}

void end_guarding()
{
  if (!dog.started) {
    return;
  }
  SetEvent(dog.wake);
  WaitForSingleObject(dog.thread, INFINITE);
  CloseHandle(dog.thread);
  CloseHandle(dog.wake);
  CloseHandle(dog.traced);
  dog.started = false;
}

}  // namespace stack_trace_detail
