#pragma once

// The name a failure report gives the thread it stopped on: "main" for the
// program's main thread; another thread's own name, as it was given one
// (pthread_setname_np, SetThreadDescription); or "<unnamed>" for a thread
// that was given none. Read only when a report is written, into storage of
// the caller's, without the heap. Out of line, in the stack trace's
// library (src/stack_trace/thread_name_linux.cpp, ..._windows.cpp,
// ..._other.cpp): a program that carries the check includes no system
// header for it, and keeps none of it in its own units.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "plain_text.hpp"

// Whether the calling thread is the program's main thread.
bool on_main_thread();

// The calling thread's name, in storage.
std::string_view current_thread_name(std::array<char, 256>& storage);

namespace thread_name_detail {

inline constexpr std::string_view unnamed = "<unnamed>";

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
