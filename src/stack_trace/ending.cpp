// How a failed run ends when nothing cut the trace short: through exit(),
// so that exit handlers run and stdout is flushed, unless the process is
// already ending, since calling exit() again, from an exit handler or a
// static object's destructor, is undefined. Then the run ends at once.
//
// Whether it is ending is known from exit() itself: every program that
// links the trace has its calls to exit() sent through __wrap_exit first
// (the link's --wrap=exit). That takes in the C runtime's own call once
// main has returned where the C library is linked in statically, as this
// program's is, and on Windows, whose start code is always linked in. A
// shared C library's own call the link cannot reach; there, what exit()
// runs before anything else does, as it destroys the calling thread's
// thread_local objects first: a function registered so on the main thread
// at start notes that exit has begun.

#include <atomic>
#include <cstdlib>

#if defined(__GLIBC__)
#include <sys/auxv.h>
#endif

#include "stack_trace.hpp"
#include "standard_output.hpp"

#if defined(__GLIBC__)
// glibc's registration of what a thread runs as it ends, or as it calls
// exit(), before anything else exit() runs; and this program's handle.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): glibc's names, not ours
extern "C" int __cxa_thread_atexit_impl(void (*run)(void*), void* argument, void* owner);
extern "C" void* __dso_handle;
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
#endif

namespace {

std::atomic<bool> exit_called{false};

#if defined(__GLIBC__)
void mark_exit_called(void* /*unused*/)
{
  exit_called.store(true);
}

// Only where the system started the program through its dynamic loader:
// the registration takes the heap, which a statically linked run, which
// needs none, never touches. It is glibc's own, which a thread_local
// object's destructor would reach through libstdc++'s, and with that its
// exception support. (Should the main thread end by itself while others
// run on, the mark is made then, and a check that fails on one of them
// ends the run at once, stdout written, as one in exit would.)
[[gnu::constructor]] void mark_exit_on_the_main_thread()
{
  if (::getauxval(AT_BASE) != 0) {
    __cxa_thread_atexit_impl(mark_exit_called, nullptr, static_cast<void*>(&__dso_handle));
  }
}
#endif

#if defined(__GLIBC__)
// stdout's text waits for room at exit (finish_stdout), after whatever
// else exit runs, exit handlers and static objects' destructors alike, a
// check in which reports before the text: registered before any of them,
// first of the constructors, it runs after all of them. (One call at
// start, which takes no heap: the C library keeps its first exit handlers
// in place.)
[[gnu::constructor(101)]] void finish_stdout_at_exit()
{
  std::atexit(finish_stdout);
}
#endif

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
