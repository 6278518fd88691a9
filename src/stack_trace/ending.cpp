// How a failed run ends when nothing cut the trace short: through exit(),
// so that exit handlers run and stdout is flushed, unless the process is
// already ending, since calling exit() again, from an exit handler or a
// static object's destructor, is undefined. Then the run ends at once.
//
// Whether it is ending is known from exit() itself: every program that
// links the trace has its calls to exit() sent through __wrap_exit first
// (the link's --wrap=exit). That takes in the C runtime's own call once
// main has returned where the C library is linked in statically, as this
// program's is, and on Windows, whose start code is always linked in; in
// a program linked to a shared C library, only the program's own calls.

#include <atomic>
#include <cstdlib>

#include "stack_trace.hpp"

namespace {

std::atomic<bool> exit_called{false};

}  // namespace

// The names --wrap gives: calls to exit() come to __wrap_exit, and
// __real_exit is exit() itself.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the linker's names, not ours
extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status);
}

void __wrap_exit(int status)
{
  exit_called.store(true);
  __real_exit(status);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

void end_run(int status)
{
  if (exit_called.load()) {
    end_at_once(status);
  }
  std::exit(status);
}
