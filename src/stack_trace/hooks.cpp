// Test builds only (ARRAY_EXERCISE_TRACE_HOOKS): a real fault made to happen
// in one step of the trace, as ARRAY_EXERCISE_TRACE_HOOK names it, where a
// damaged file, a spent stack or a refusing system would make it happen, so
// that the guard and the reasons are what the tests see.

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "backtrace_port.hpp"
#include "platform.hpp"

namespace {

std::string_view hook()
{
  const char* value = std::getenv("ARRAY_EXERCISE_TRACE_HOOK");
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

}  // namespace

namespace stack_trace_detail {
namespace {

// Takes stack until there is none: each call keeps a page of its own live
// across the next call, so that nothing can fold the calls into a loop.
[[gnu::noinline]] int use_up_stack(long depth)
{
  std::array<char, 4096> page{};
  volatile char* const bytes = page.data();
  bytes[0] = static_cast<char>(depth);
  bytes[page.size() - 1] = bytes[0];
  return (depth < LONG_MAX ? use_up_stack(depth + 1) : 0) + bytes[page.size() - 1];
}

// Whether the hook is prefix followed by step.
bool names(std::string_view prefix, const char* step)
{
  const std::string_view value = hook();
  return value.size() == prefix.size() + std::strlen(step) && plain_text::begins_with(value, prefix) &&
         plain_text::ends_with(value, std::string_view{step});
}

// The processor time the whole process has taken, in seconds.
double process_seconds()
{
#if defined(_WIN32)
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  const auto ticks = [](const FILETIME& time) {
    return static_cast<double>((std::uint64_t{time.dwHighDateTime} << 32U) | time.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
#else
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
#endif
}

// Read at run time, so that the compiler cannot see the fault coming.
volatile std::uintptr_t nowhere = 8;
volatile int dividend = 101;
volatile int zero = 0;
volatile int quotient = 0;

}  // namespace

bool hooked(const char* step)
{
  return hook() == step;
}

void fault_if_hooked(const char* step)
{
  if (names("fault-", step)) {
    // A read of an address nothing maps, as a pointer from a damaged file
    // would make.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): an address nothing maps
    static_cast<void>(*reinterpret_cast<volatile const char*>(nowhere));
  }
  if (names("stack-", step)) {
    static_cast<void>(use_up_stack(0));
  }
  if (names("divide-", step)) {
    // An integer division by zero, as a damaged count can make: a fault
    // where the processor traps it (x86, s390x, MIPS), nothing elsewhere.
    // (Both read at run time: 1 / x the compiler works out without dividing.)
    quotient = dividend / zero;
  }
  if (names("stall-", step)) {
    // The thread held still past the deadline on the clock a user waits
    // by, as a stopped job, a paused machine or a starved emulator holds
    // it: it takes no processor time meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds{wall_deadline_seconds + 1});
  }
  if (names("pause-", step)) {
    // A wait between steps, short of every deadline, in which a parent's
    // signal can arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds{1500});
  }
  if (names("busy-", step)) {
    // A wait, while the process's other threads keep the processor busy
    // past the deadline's processor time: the deadline is the traced
    // thread's own, which does not pass meanwhile. Short of the deadline
    // on the clock a user waits by.
    for (int i = 0; i < 2; ++i) {
      std::thread{[] {
        volatile unsigned long turns = 0;
        for (;;) {
          turns = turns + 1;
        }
      }}.detach();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds{1500};
    while (process_seconds() < deadline_seconds + 0.25 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
  }
  if (names("spin-", step)) {
    // Work without end that never faults, as damaged debug information
    // can make libbacktrace's.
    volatile unsigned long turns = 0;
    for (;;) {
      turns = turns + 1;
    }
  }
}

}  // namespace stack_trace_detail

namespace backtrace_port {
namespace {

int lookups = 0;

}  // namespace

// "reads-refused-in:START-END" refuses what reaches into those bytes of
// the file, as a damaged part of the disk would; "memory-refused-later"
// refuses from the second lookup on, once the first has named its frame.
bool read_refused(std::uint64_t offset, std::uint64_t count)
{
  constexpr std::string_view within = "reads-refused-in:";
  const std::string_view value = hook();
  if (plain_text::begins_with(value, within)) {
    char* dash = nullptr;
    const std::uint64_t start = std::strtoull(value.data() + within.size(), &dash, 0);
    const std::uint64_t end = std::strtoull(dash + 1, nullptr, 0);
    return offset < end && offset + count > start;
  }
  return value == "reads-refused";
}

bool memory_refused()
{
  return stack_trace_detail::hooked("memory-refused") ||
         (stack_trace_detail::hooked("memory-refused-later") && lookups > 0);
}

void lookup_done()
{
  ++lookups;
}

}  // namespace backtrace_port
