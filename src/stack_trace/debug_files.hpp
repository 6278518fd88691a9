#pragma once

// Where libbacktrace may find the image's debug information in a file of
// its own, and whether a file found there is the image's (Linux only:
// debug_files_linux.cpp). No outside input steers these: the places come
// from the kernel's name for the running image and from the image itself,
// and a file found there is checked against the image before it is read.

#include <cstdint>
#include <string_view>

#include "native_file.hpp"

namespace stack_trace_detail {

// Whether path is a place a debug file may be looked for: the one its
// build id names (/usr/lib/debug/.build-id/xx/yyyy.debug), or one its
// .gnu_debuglink names as debuggers look for it, a file name without a
// folder, beside the executable, in its .debug/ folder, or under
// /usr/lib/debug followed by the executable's folder.
bool is_debug_file_place(std::string_view path);

// Whether debug, found at path, describes image: the same sections loaded
// at the same addresses, at the same sizes, and the same notes, the build
// id among them. A debug file kept from a build of the image keeps its
// section headers and its notes; another program's has its own, and its
// names and lines would be taken for the image's. Returns 0 if it does, or
// if its section headers lie past its end (size bytes), which libbacktrace
// then finds and says of it; -1 if it does not; or the errno value that
// kept either unread.
int describes_image(native_file image, native_file debug, std::uint64_t size, std::string_view path);

}  // namespace stack_trace_detail
