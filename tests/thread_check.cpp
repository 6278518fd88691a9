// thread-check: a failed check on a thread of the program's own, which
// ARRAY_EXERCISE_TEST_THREAD_NAME names if it is set; the report names the
// thread, and the trace runs from the function that holds the check out to
// the thread's first frame. With ARRAY_EXERCISE_TEST_THREAD_LOCAL set, the
// check is in the destructor of the thread's thread_local object, which
// runs as the thread ends.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "check.hpp"
#include "checked_as_the_thread_ends.hpp"
#include "standard_output.hpp"

[[gnu::noinline]] void check_on_a_thread()
{
  constexpr auto expected = std::array{1, 2, 1, 4, 5};
  constexpr auto composed = std::array{1, 2, 1, 4, 6};
  check_equal(expected, composed);
}

namespace {

void name_this_thread(const char* name)
{
#if defined(_WIN32)
  // Windows 10's, which mingw-w64's headers do not declare: found by name.
  std::wstring wide;
  for (const char* each = name; *each != '\0'; ++each) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*each)));
  }
  const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  HRESULT(WINAPI * describe)(HANDLE, const wchar_t*) = nullptr;
  static_assert(sizeof describe == sizeof found);
  std::memcpy(&describe, &found, sizeof describe);
  if (describe != nullptr) {
    describe(GetCurrentThread(), wide.c_str());
  }
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  std::thread worker{[] {
    if (const char* name = std::getenv("ARRAY_EXERCISE_TEST_THREAD_NAME"); name != nullptr) {
      name_this_thread(name);
    }
    if (std::getenv("ARRAY_EXERCISE_TEST_THREAD_LOCAL") != nullptr) {
      checked_as_the_thread_ends<check_on_a_thread>::make_checked();
      return;
    }
    check_on_a_thread();
  }};
  worker.join();
}
