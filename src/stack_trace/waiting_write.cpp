// The waiting write (waiting_write.hpp), POSIX alone. Assumes poll() and
// CLOCK_MONOTONIC, and that a descriptor a parent left non-blocking stays
// so: each wait is for room, not for the descriptor's mode to change.

#include "waiting_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace {

constexpr std::int64_t patience_ms = 2000;

std::int64_t now_ms()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Whether the descriptor has room before the deadline.
bool room_by(int descriptor, std::int64_t deadline)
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

}  // namespace

bool write_waiting(int descriptor, std::string_view bytes)
{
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
