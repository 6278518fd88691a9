#pragma once

// What the stack trace and libbacktrace's file and memory access
// (backtrace_port.cpp) say to each other. libbacktrace opens no file of its
// own choosing: the trace hands it the running image's file, already open,
// and libbacktrace asks for it by image_name.

#include <cstdint>

namespace backtrace_port {

#if defined(_WIN32)
using native_file = void*;  // a HANDLE
inline constexpr const char* image_name = "<the running image>";
#else
using native_file = int;
// Also where libbacktrace looks for a debug link, which it does by this path.
inline constexpr const char* image_name = "/proc/self/exe";
#endif

// Hands over the running image's file, open for reading and size bytes
// long. libbacktrace closes it when it is done with it.
void give_image(native_file file, std::uint64_t size);

// Whether libbacktrace has opened a debug file besides the image: the
// Linux debug file that the image's build id names.
bool debug_file_opened();

// Why such a debug file is there but could not be opened, as an errno
// value, or 0. libbacktrace goes on without it, from the image alone.
int debug_file_error();

}  // namespace backtrace_port
