// stderr_buffer's numbers and its flush: the writes themselves, on POSIX
// through the waiting write, on Windows through the C runtime's _write in
// binary mode.

#include "stderr_buffer.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>

#include "waiting_write.hpp"
#endif

namespace {

// Whether stderr has lost anything this run has written to it so.
std::atomic<bool> lost{false};

template <typename T>
void add_number(stderr_buffer& out, T value, int base)
{
  // Room for the longest 64-bit value in any base down to 2.
  std::array<char, 66> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  out.text({digits.data(), error == std::errc{} ? static_cast<std::size_t>(end - digits.data()) : 0});
}

}  // namespace

void stderr_buffer::signed_number(std::int64_t value, int base)
{
  add_number(*this, value, base);
}

void stderr_buffer::unsigned_number(std::uint64_t value, int base)
{
  add_number(*this, value, base);
}

void stderr_buffer::flush()
{
  const char* next = bytes_.data();
  std::size_t left = size_;
  size_ = 0;
  if (left == 0 || lost.load()) {
    return;
  }
#if defined(_WIN32)
  // Text mode would turn each line end into CR LF; the bytes are the same
  // on every platform.
  _setmode(2, _O_BINARY);
  while (left > 0) {
    const auto written = _write(2, next, static_cast<unsigned>(left));
    if (written <= 0) {
      lost.store(true);
      return;  // stderr is gone: there is nowhere left to write to
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
#else
  if (!write_waiting(STDERR_FILENO, {next, left})) {
    lost.store(true);
  }
#endif
}
