#pragma once

// What the naming and libbacktrace's file and memory access
// (backtrace_port.cpp) say to each other. libbacktrace opens no file of its
// own choosing: the naming hands it the running image's file, already
// open, and libbacktrace asks for it by image_name; and the files of the
// libraries that hold frames, where they are the libraries as loaded.

#include <cstdint>

#include "native_file.hpp"

struct backtrace_state;

namespace backtrace_port {

#if defined(_WIN32)
inline constexpr const char* image_name = "<the running image>";
#else
// Also where libbacktrace looks for a debug link, which it does by this path.
inline constexpr const char* image_name = "/proc/self/exe";
#endif

// Hands over the running image's file, open for reading and size bytes
// long. libbacktrace closes it when it is done with it.
void give_image(stack_trace_detail::native_file file, std::uint64_t size);

// Hands over a library's file, as give_image does the image's, under the
// name the loader knows the library by, which libbacktrace asks for it by.
// A few at most; past them, a library is not given. Its debug file, if it
// names one, is not read: the library names its frames from its own file.
void give_library(const char* name, stack_trace_detail::native_file file, std::uint64_t size);

// Closes what was given and libbacktrace never asked for.
void drop_unasked();

// Whether libbacktrace has opened a debug file besides the image: the
// Linux debug file that the image's build id or debug link names.
bool debug_file_opened();

// Whether a debug file was found where the image names one, and refused
// as another program's.
bool debug_file_foreign();

// Why such a debug file is there but could not be opened, as an errno
// value, or 0. libbacktrace goes on without it, from the image alone.
int debug_file_error();

// What libbacktrace found and keeps in its state without a word to the
// callbacks: that no file it read has line tables, though the symbols
// may name every function; and that the file a debug link names was
// there, made for another program. Each is known once a lookup is done.
struct unsaid {
  bool no_line_tables;
  bool link_mismatch;
};
unsaid unsaid_findings(backtrace_state* state);

// Test builds only (ARRAY_EXERCISE_TRACE_HOOKS): whether the port refuses
// a read of count bytes at offset, or memory, as ARRAY_EXERCISE_TRACE_HOOK
// asks: every read, or those of some of the file's bytes, and all memory,
// or what is asked once a lookup is done (hooks.cpp).
#if defined(ARRAY_EXERCISE_TRACE_HOOKS)
bool read_refused(std::uint64_t offset, std::uint64_t count);
bool memory_refused();
void lookup_done();
#else
constexpr bool read_refused(std::uint64_t /*offset*/, std::uint64_t /*count*/)
{
  return false;
}
constexpr bool memory_refused()
{
  return false;
}
inline void lookup_done() {}
#endif

}  // namespace backtrace_port
