// How a failed run ends when nothing cut the trace short: through exit(),
// so that exit handlers run and stdout is flushed, unless the process is
// already ending, since calling exit() again, from an exit handler or a
// static object's destructor, is undefined. Then the run ends at once, as
// it does on Windows where the calling thread is ending (ending_windows.hpp).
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
#include "thread_name.hpp"

#if defined(__GLIBC__)
#include <stdio_ext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "waiting_write.hpp"
#else
#include <cstdio>
#endif

#if defined(__GLIBC__)
// glibc's registration of what a thread runs as it ends, or as it calls
// exit(), before anything else exit() runs, the last registered first:
// libstdc++'s for each thread_local object comes here through its
// wrapper (the link's --wrap=__cxa_thread_atexit_impl), and the real one
// is __real_; and this program's handle.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): glibc's and the linker's names, not ours
extern "C" int __real___cxa_thread_atexit_impl(void (*run)(void*), void* argument, void* owner);
extern "C" int __wrap___cxa_thread_atexit_impl(void (*run)(void*), void* argument, void* owner);
extern "C" void* __dso_handle;
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
#endif

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "ending_windows.hpp"
#endif

namespace {

std::atomic<bool> exit_called{false};

#if defined(_WIN32)
// Which threads are ending is kept in a slot of the system's own thread
// storage, which outlives the thread's thread_local objects; taken when
// the first such object is made.
std::atomic<DWORD> ending_slot{TLS_OUT_OF_INDEXES};

bool thread_ending()
{
  const DWORD slot = ending_slot.load();
  return slot != TLS_OUT_OF_INDEXES && TlsGetValue(slot) != nullptr;
}
#else
bool thread_ending()
{
  return false;
}
#endif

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
bool marking = false;

void mark_exit_first()
{
  __real___cxa_thread_atexit_impl(mark_exit_called, nullptr, static_cast<void*>(&__dso_handle));
}

[[gnu::constructor]] void mark_exit_on_the_main_thread()
{
  marking = ::getauxval(AT_BASE) != 0;
  if (marking) {
    mark_exit_first();
  }
}
#endif

}  // namespace

#if defined(__GLIBC__)
// The main thread's thread_local objects are destroyed as exit begins, the
// last made first: a check in one of their destructors would otherwise
// find exit not yet marked. After each registration on the main thread,
// the mark is registered again, and so runs before every destructor made
// so far. (Where libstdc++ is a shared library of its own, as under the
// sanitizers, its registrations are out of the link's reach.)
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the linker's name
int __wrap___cxa_thread_atexit_impl(void (*run)(void*), void* argument, void* owner)
{
  const int made = __real___cxa_thread_atexit_impl(run, argument, owner);
  if (made == 0 && marking && on_main_thread()) {
    mark_exit_first();
  }
  return made;
}
#endif

#if defined(_WIN32)
namespace stack_trace_detail {

bool take_ending_slot()
{
  DWORD slot = ending_slot.load();
  if (slot != TLS_OUT_OF_INDEXES) {
    return true;
  }
  const DWORD made = TlsAlloc();
  if (made == TLS_OUT_OF_INDEXES) {
    return false;
  }
  if (!ending_slot.compare_exchange_strong(slot, made)) {
    TlsFree(made);
  }
  return true;
}

void mark_thread_ending(void* /*unused*/)
{
  TlsSetValue(ending_slot.load(), &ending_slot);
}

}  // namespace stack_trace_detail
#endif

namespace {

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

// A parent may hand stdout down non-blocking (a pipe others write to, a
// terminal a tool left so), and stdio's own flush at exit would lose all
// of it to EAGAIN where there is no room for a moment: this waits for room,
// as write_waiting does. glibc holds what a stream has not written between
// the fields of its FILE that its header declares, from _IO_write_base, the
// start of its buffer, to _IO_write_ptr. Elsewhere stdio flushes it.
void finish_stdout()
{
#if defined(__GLIBC__)
  // NOLINTBEGIN(bugprone-reserved-identifier): glibc's names for its FILE's fields
  const char* const held = stdout->_IO_write_base;
  const char* const end = stdout->_IO_write_ptr;
  // NOLINTEND(bugprone-reserved-identifier)
  if (held != nullptr && end > held) {
    write_waiting(STDOUT_FILENO, {held, static_cast<std::size_t>(end - held)});
    __fpurge(stdout);
  }
#else
  std::fflush(stdout);
#endif
}

void end_run(int status)
{
  if (exit_called.load() || thread_ending()) {
    end_at_once(status);
  }
  std::exit(status);
}
