// Reading the trace's files, by offset, as the system does it.

#include "native_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#endif

namespace stack_trace_detail {

int read_exactly(native_file file, std::uint64_t offset, void* into, std::size_t count)
{
  auto* next = static_cast<std::byte*>(into);
  while (count > 0) {
#if defined(_WIN32)
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(count, std::size_t{1} << 30U));
    if (ReadFile(file, next, wanted, &got, &at) == 0) {
      return EIO;
    }
#else
    const ssize_t got = ::pread(file, next, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno;
    }
#endif
    if (got == 0) {
      return EIO;
    }
    next += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return 0;
}

void close_file(native_file file)
{
#if defined(_WIN32)
  CloseHandle(file);
#else
  ::close(file);
#endif
}

}  // namespace stack_trace_detail
