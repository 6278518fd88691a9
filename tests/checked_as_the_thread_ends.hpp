#pragma once

// For the test programs: a thread_local object whose destructor runs a
// check as its thread ends, made by the thread that calls make_checked.

template <void (*Check)()>
struct checked_as_the_thread_ends {
  checked_as_the_thread_ends() = default;
  checked_as_the_thread_ends(const checked_as_the_thread_ends&) = delete;
  checked_as_the_thread_ends& operator=(const checked_as_the_thread_ends&) = delete;
  checked_as_the_thread_ends(checked_as_the_thread_ends&&) = delete;
  checked_as_the_thread_ends& operator=(checked_as_the_thread_ends&&) = delete;
  ~checked_as_the_thread_ends()
  {
    // Through a variable of its own: GCC 14 for 32-bit ARM places a call
    // through the template argument itself at the line that names the
    // argument, in another file than this function's.
    const auto check = Check;
    check();
  }

  static void make_checked()
  {
    thread_local const checked_as_the_thread_ends made;
    (void)made;
  }
};
