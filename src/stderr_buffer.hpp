#pragma once

// Text for stderr, gathered in storage that its owner gives it, so that a
// failing run needs no heap, and written to the descriptor in as few writes
// as it fits in, at flush(). It bypasses stdio: some C runtimes flush stdout
// whenever stdio writes to stderr, which would put the buffered output in the
// middle of the report.

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>

#include "waiting_write.hpp"
#endif

#include <atomic>

class stderr_buffer
{
public:
  explicit stderr_buffer(std::span<char> storage) : bytes_(storage) {}
  stderr_buffer(const stderr_buffer&) = delete;
  stderr_buffer& operator=(const stderr_buffer&) = delete;
  stderr_buffer(stderr_buffer&&) = delete;
  stderr_buffer& operator=(stderr_buffer&&) = delete;
  // No destructor that flushes: what is written leaves when the writer says.
  ~stderr_buffer() = default;

  void text(std::string_view piece)
  {
    while (!piece.empty()) {
      if (size_ == bytes_.size()) {
        flush();
      }
      const std::size_t count = std::min(piece.size(), bytes_.size() - size_);
      std::copy_n(piece.begin(), count, bytes_.subspan(size_).begin());
      size_ += count;
      piece.remove_prefix(count);
    }
  }

  template <std::integral T>
  void number(T value, int base = 10)
  {
    // Room for the longest 64-bit value in any base down to 2.
    std::array<char, 66> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
    text({digits.data(), error == std::errc{} ? static_cast<std::size_t>(end - digits.data()) : 0});
  }

  void hex(std::uintptr_t value)
  {
    text("0x");
    number(value, 16);
  }

  // Drops what the buffer holds and has not yet written.
  void discard() { size_ = 0; }

  // What the buffer holds and has not yet written.
  [[nodiscard]] std::string_view held() const { return {bytes_.data(), size_}; }

  // Writes out what the buffer holds: in one write unless the descriptor
  // takes less, waiting for room where it has none for a moment. Once any
  // of what was to go is lost (stderr gone, full, or without room past the
  // wait), nothing later goes either: a trace never arrives without the
  // report before it, nor a report's end without its start.
  void flush()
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

private:
  // Whether stderr has lost anything this run has written to it so.
  static inline std::atomic<bool> lost{false};

  std::span<char> bytes_;
  std::size_t size_ = 0;
};
