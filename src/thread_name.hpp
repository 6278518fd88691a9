#pragma once

// The name a failure report gives the thread it stopped on: "main" for the
// program's main thread; another thread's own name, as it was given one
// (pthread_setname_np, SetThreadDescription); or "<unnamed>" for a thread
// that was given none. Read only when a report is written, into storage of
// the caller's, without the heap.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#elif defined(__linux__)
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "plain_text.hpp"

namespace thread_name_detail {

#if defined(_WIN32)
// Windows keeps no note of a process's first thread: it is the one that
// runs the program's constructors, this among them. (Until this has run, no
// other thread can have called a check either.) A constructor function,
// not a variable's dynamic initialiser, which an inline variable would
// guard with libstdc++'s guard functions and their exception support.
inline DWORD main_thread = 0;

[[gnu::constructor]] inline void note_main_thread()
{
  if (main_thread == 0) {
    main_thread = GetCurrentThreadId();
  }
}
#endif

// A name as a report can show it: as it is where it is text, which a name
// need not be (it may hold anything but a NUL); otherwise with each byte
// that is not printable ASCII made '?'.
inline std::string_view shown(char* name, std::size_t size)
{
  if (!plain_text::is_text({name, size})) {
    std::replace_if(
        name, name + size, [](char c) { return c < 0x20 || c > 0x7e; }, '?');
  }
  return {name, size};
}

}  // namespace thread_name_detail

// Whether the calling thread is the program's main thread.
inline bool on_main_thread()
{
#if defined(_WIN32)
  return thread_name_detail::main_thread == 0 || GetCurrentThreadId() == thread_name_detail::main_thread;
#elif defined(__linux__)
  return ::gettid() == ::getpid();
#else
  return true;
#endif
}

// The calling thread's name, in storage.
inline std::string_view current_thread_name(std::array<char, 256>& storage)
{
  constexpr std::string_view unnamed = "<unnamed>";
  if (on_main_thread()) {
    return "main";
  }
#if defined(_WIN32)
  // NtQueryInformationThread's ThreadNameInformation, which
  // GetThreadDescription reads too, into storage of the caller's instead of
  // the heap's: a UNICODE_STRING, then its characters.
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
#elif defined(__linux__)
  // A thread's name starts as that of the thread that made it: one that
  // still has the main thread's was given none.
  std::array<char, 17> own{};
  if (::prctl(PR_GET_NAME, own.data()) != 0) {
    return unnamed;
  }
  const std::string_view name{own.data()};
  std::array<char, 17> first{};
  std::size_t first_size = 0;
  if (const int file = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); file >= 0) {
    ssize_t read = 0;
    do {
      read = ::read(file, first.data(), first.size() - 1);
    } while (read < 0 && errno == EINTR);
    first_size = read > 0 ? static_cast<std::size_t>(read) : 0;
    ::close(file);
  }
  // Without /proc, the kernel's name for the program is the start of its
  // file's name, which the program was most likely run by.
  std::string_view main_name{first.data(),
                             first_size > 0 && first[first_size - 1] == '\n' ? first_size - 1 : first_size};
  if (main_name.empty()) {
    main_name = program_invocation_short_name;
    main_name.remove_suffix(main_name.size() - std::min<std::size_t>(main_name.size(), 15));  // the kernel keeps 15
  }
  if (name.empty() || name == main_name) {
    return unnamed;
  }
  const std::size_t size = std::min(name.size(), storage.size());
  std::copy_n(name.begin(), size, storage.begin());
  return thread_name_detail::shown(storage.data(), size);
#else
  (void)storage;
  return unnamed;
#endif
}
