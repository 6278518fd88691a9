#pragma once

// A write of the whole of some bytes to a descriptor that a parent may have
// left non-blocking (a pipe others write to as well, a terminal a tool set
// so), which may then have no room for a moment: where the write would
// block, it waits for room, a few seconds at most without any, and a
// signal that cuts a write or a wait short only makes it go on. Without
// the wait EAGAIN would lose the bytes; without the bound a reader that
// never reads would hold the run for ever.

// POSIX alone: a Windows write to a console, file or pipe waits as long
// as it must.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace waiting_write_detail {

inline constexpr std::int64_t patience_ms = 2000;

inline std::int64_t now_ms()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Whether the descriptor has room before the deadline.
inline bool room_by(int descriptor, std::int64_t deadline)
{
  for (;;) {
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) {
      return false;
    }
    pollfd room{descriptor, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(left));
    if (ready > 0) {
      return (room.revents & POLLOUT) != 0;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace waiting_write_detail

// Writes all of bytes, or says it could not: the descriptor is gone, full
// or broken, or had no room for the whole of its patience.
inline bool write_waiting(int descriptor, std::string_view bytes)
{
  using namespace waiting_write_detail;
  std::int64_t deadline = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      deadline = 0;  // progress: the patience starts again
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (deadline == 0) {
        deadline = now_ms() + patience_ms;
      }
      if (room_by(descriptor, deadline)) {
        continue;
      }
    }
    return false;
  }
  return true;
}
