#pragma once

// Text for stderr, gathered in storage that its owner gives it, so that a
// failing run needs no heap, and written to the descriptor in as few writes
// as it fits in, at flush(). It bypasses stdio: some C runtimes flush stdout
// whenever stdio writes to stderr, which would put the buffered output in the
// middle of the report.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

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
    if constexpr (std::is_signed_v<T>) {
      signed_number(value, base);
    } else {
      unsigned_number(value, base);
    }
  }

  void hex(std::uintptr_t value)
  {
    text("0x");
    unsigned_number(value, 16);
  }

  // Drops what the buffer holds and has not yet written.
  void discard() { size_ = 0; }

  // What the buffer holds and has not yet written.
  [[nodiscard]] std::string_view held() const { return {bytes_.data(), size_}; }

  // Writes out what the buffer holds: in one write unless the descriptor
  // takes less, waiting for room where it has none for a moment. Once any
  // of what was to go is lost (stderr gone, full, or without room past the
  // wait), nothing later goes either: a trace never arrives without the
  // report before it, nor a report's end without its start. Out of line,
  // in the stack trace's library (src/stack_trace/stderr_buffer.cpp): a
  // program that carries the check keeps none of it in its own units.
  void flush();

private:
  // Out of line, as flush() is: std::to_chars's code and debug information
  // stay out of the units of a program that carries the check.
  void signed_number(std::int64_t value, int base);
  void unsigned_number(std::uint64_t value, int base);

  std::span<char> bytes_;
  std::size_t size_ = 0;
};
