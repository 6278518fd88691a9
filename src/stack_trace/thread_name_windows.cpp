// The thread's name on Windows (thread_name.hpp). Assumes ntdll's
// NtQueryInformationThread and its ThreadNameInformation class (38), which
// GetThreadDescription reads too, where Windows 10 1607 and later have it;
// elsewhere every thread but the main one is "<unnamed>".

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "thread_name.hpp"

namespace {

// Windows keeps no note of a process's first thread: it is the one that
// runs the program's constructors, this among them. (Until this has run, no
// other thread can have called a check either.) A constructor function,
// not a variable's dynamic initialiser, which would be guarded with
// libstdc++'s guard functions and their exception support.
DWORD main_thread = 0;

[[gnu::constructor]] void note_main_thread()
{
  if (main_thread == 0) {
    main_thread = GetCurrentThreadId();
  }
}

}  // namespace

bool on_main_thread()
{
  return main_thread == 0 || GetCurrentThreadId() == main_thread;
}

std::string_view current_thread_name(std::array<char, 256>& storage)
{
  using thread_name_detail::unnamed;
  if (on_main_thread()) {
    return "main";
  }
  // NtQueryInformationThread's ThreadNameInformation, into storage of the
  // caller's instead of the heap's: a UNICODE_STRING, then its characters.
  using query_information = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  constexpr int thread_name_information = 38;
  struct counted_name {
    USHORT length;
    USHORT room;
    wchar_t* text;
  };
  const HMODULE system = GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = system == nullptr ? nullptr : GetProcAddress(system, "NtQueryInformationThread");
  if (found == nullptr) {
    return unnamed;
  }
  query_information query = nullptr;
  static_assert(sizeof query == sizeof found);
  std::memcpy(&query, &found, sizeof query);
  alignas(counted_name) std::array<unsigned char, sizeof(counted_name) + 128 * sizeof(wchar_t)> asked{};
  ULONG given = 0;
  if (query(GetCurrentThread(), thread_name_information, asked.data(), static_cast<ULONG>(asked.size()), &given) < 0) {
    return unnamed;
  }
  counted_name name{};
  std::memcpy(&name, asked.data(), sizeof name);
  const int size = name.text == nullptr || name.length == 0
                       ? 0
                       : WideCharToMultiByte(CP_UTF8, 0, name.text, name.length / 2, storage.data(),
                                             static_cast<int>(storage.size()), nullptr, nullptr);
  if (size <= 0) {
    return unnamed;
  }
  return thread_name_detail::shown(storage.data(), static_cast<std::size_t>(size));
}
