// Any target that is neither Linux nor Windows: the compiler's unwinder
// walks the stack, and the frames are given by address alone, since nothing
// here reads this platform's executables, under no fault guard.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"
#include "standard_output.hpp"

namespace stack_trace_detail {

trace_storage* storage_for_trace()
{
  // Zeroed static storage: nothing here knows how to ask the system for
  // memory without the heap.
  static trace_storage storage;
  return &storage;
}

// Nothing to guard against, and no clock to end work by: the work runs as
// it is.
void prepare_guarding() {}

guarded run_guarded(guarded_work work, bool /*timed*/)
{
  work.run(work.context);
  return {};
}

void end_guarding() {}

void walk(captured_trace& trace)
{
  walk_with_unwinder(trace);
}

std::uintptr_t entry_point()
{
  return 0;
}

}  // namespace stack_trace_detail

void end_at_once(int status)
{
  finish_stdout();
  std::_Exit(status);
}
