// Test builds only (ARRAY_EXERCISE_TRACE_HOOKS): one step of the trace made
// to fall short on request, as ARRAY_EXERCISE_TRACE_HOOK names it. Each
// fault is a real one, raised where a damaged file or a spent stack would
// raise it, so that the guard and the reasons are what the tests see.

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stack_trace_internal.hpp"

namespace stack_trace_detail {
namespace {

std::string_view hook()
{
  const char* value = std::getenv("ARRAY_EXERCISE_TRACE_HOOK");
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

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

// Whether value is prefix followed by step.
bool names(std::string_view value, std::string_view prefix, std::string_view step)
{
  return value.size() == prefix.size() + step.size() && plain_text::begins_with(value, prefix) &&
         plain_text::ends_with(value, step);
}

// Read at run time, so that the compiler cannot see the fault coming.
volatile std::uintptr_t nowhere = 8;

}  // namespace

bool hooked(std::string_view step)
{
  return hook() == step;
}

long hooked_number(std::string_view step)
{
  const std::string_view value = hook();
  if (!plain_text::begins_with(value, step) || value.size() <= step.size() + 1 || value[step.size()] != ':') {
    return 0;
  }
  return std::strtol(value.data() + step.size() + 1, nullptr, 10);
}

void fault_if_hooked(std::string_view step)
{
  const std::string_view value = hook();
  if (names(value, "fault-", step)) {
    // A read of an address nothing maps, as a pointer from a damaged file
    // would make.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): an address nothing maps
    static_cast<void>(*reinterpret_cast<volatile const char*>(nowhere));
  }
  if (names(value, "stack-", step)) {
    static_cast<void>(use_up_stack(0));
  }
}

}  // namespace stack_trace_detail
