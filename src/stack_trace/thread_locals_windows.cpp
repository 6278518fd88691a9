// Windows: each registration of a thread_local object's destructor, which
// the compiler's code makes through libstdc++'s __cxa_thread_atexit, comes
// here first (the link's --wrap=__cxa_thread_atexit) and is followed by a
// mark that the thread is ending, which so runs before every destructor
// registered so far, the last registered first.
//
// A file of its own, so that a program without thread_local objects, which
// never calls the registration, links neither this nor libstdc++'s
// registration and the exception support it takes.

#include "ending_windows.hpp"

// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the ABI's and the linker's names
extern "C" int __real___cxa_thread_atexit(void (*run)(void*), void* object, void* owner);
extern "C" int __wrap___cxa_thread_atexit(void (*run)(void*), void* object, void* owner);

int __wrap___cxa_thread_atexit(void (*run)(void*), void* object, void* owner)
{
  const int made = __real___cxa_thread_atexit(run, object, owner);
  if (made == 0 && stack_trace_detail::take_ending_slot()) {
    __real___cxa_thread_atexit(stack_trace_detail::mark_thread_ending, nullptr, owner);
  }
  return made;
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
