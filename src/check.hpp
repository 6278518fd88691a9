#pragma once

// Checks stop the run at once. A failed check writes its report to stderr and
// exits with check_failure_status; exit() then flushes whatever stdout still
// holds, so on a shared console or pipe the report always comes first.

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define ARRAY_EXERCISE_HAS_STACK_TRACE 1
#else
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <execinfo.h>
#define ARRAY_EXERCISE_HAS_STACK_TRACE 1
#endif

inline constexpr int check_failure_status = 101;

// Set to anything but "" or "0" to follow a failure report with a stack trace.
inline constexpr const char* stack_trace_variable = "ARRAY_EXERCISE_BACKTRACE";

namespace check_detail {

// The report is assembled in a fixed buffer, so a failing run needs no heap,
// and it leaves in one write to the descriptor, bypassing stdio: some C
// runtimes flush stdout whenever stdio writes to stderr, which would put the
// buffered output in the middle of the report.
class report
{
public:
  void text(std::string_view piece)
  {
    const std::size_t room = bytes_.size() - size_;
    const std::size_t count = piece.size() < room ? piece.size() : room;
    piece.copy(bytes_.data() + size_, count);
    size_ += count;
  }

  template <std::integral T>
  void number(T value, int base = 10)
  {
    // Room for the longest 64-bit value in any base down to 2.
    std::array<char, 66> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
    text({digits.data(), error == std::errc{} ? static_cast<std::size_t>(end - digits.data()) : 0});
  }

  template <std::integral T, std::size_t N>
  void list(const std::array<T, N>& values)
  {
    text("[");
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) {
        text(", ");
      }
      number(values[i]);
    }
    text("]");
  }

  void write_to_stderr() const
  {
#if defined(_WIN32)
    // Text mode would turn each line end into CR LF; the report is the same
    // bytes on every platform.
    _setmode(2, _O_BINARY);
#endif
    const char* next = bytes_.data();
    std::size_t left = size_;
    while (left > 0) {
#if defined(_WIN32)
      const auto written = _write(2, next, static_cast<unsigned>(left));
#else
      const auto written = write(STDERR_FILENO, next, left);
#endif
      if (written <= 0) {
        return;  // stderr is gone: there is nowhere left to report to
      }
      next += written;
      left -= static_cast<std::size_t>(written);
    }
  }

private:
  std::array<char, 4096> bytes_{};
  std::size_t size_ = 0;
};

inline bool stack_trace_requested()
{
  const char* setting = std::getenv(stack_trace_variable);
  return setting != nullptr && *setting != '\0' && std::string_view{setting} != "0";
}

#if defined(ARRAY_EXERCISE_HAS_STACK_TRACE)
inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

#if defined(_WIN32)
inline std::size_t capture_frames(std::array<void*, 64>& frames)
{
  return RtlCaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
}

// The executable is its own module, at the handle for no name.
inline bool in_executable(const void* frame, std::uintptr_t& offset)
{
  HMODULE owner = nullptr;
  const auto flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  const HMODULE executable = GetModuleHandleW(nullptr);
  if (GetModuleHandleExW(flags, static_cast<LPCWSTR>(frame), &owner) == 0 || owner != executable) {
    return false;
  }
  offset = address_of(frame) - address_of(executable);
  return true;
}
#else
inline std::size_t capture_frames(std::array<void*, 64>& frames)
{
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Linker-defined bounds of this executable's own image.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the linker chooses these names
extern "C" [[gnu::visibility("hidden")]] const char __ehdr_start[];
extern "C" [[gnu::visibility("hidden")]] const char _end[];
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

inline bool in_executable(const void* frame, std::uintptr_t& offset)
{
  const std::uintptr_t address = address_of(frame);
  if (address < address_of(__ehdr_start) || address >= address_of(_end)) {
    return false;
  }
  offset = address - address_of(__ehdr_start);
  return true;
}
#endif

// The executable is loaded at a different address on every run, so its frames
// are shown as offsets from its start, which stay put and can be looked up in
// the file. Frames elsewhere (shared libraries, the system) show as addresses.
inline void add_stack_trace(report& out)
{
  std::array<void*, 64> frames{};
  const std::size_t count = capture_frames(frames);
  out.text("stack trace, with frames in the executable as offsets from its start:\n");
  // Past the thread's first frame some unwinders report null or garbage.
  for (std::size_t i = 0; i < count && frames[i] != nullptr; ++i) {
    out.text("  #");
    out.number(i);
    if (std::uintptr_t offset = 0; in_executable(frames[i], offset)) {
      out.text(" +0x");
      out.number(offset, 16);
    } else {
      out.text(" 0x");
      out.number(address_of(frames[i]), 16);
    }
    out.text("\n");
  }
}
#endif

template <std::integral T, std::size_t N>
[[noreturn, gnu::noinline, gnu::cold]] void fail_equal(const std::array<T, N>& left, const std::array<T, N>& right,
                                                       const std::source_location& where)
{
  report out;
  out.text("thread 'main' stopped at a failed check at ");
  out.text(where.file_name());
  out.text(":");
  out.number(where.line());
  out.text(":");
  out.number(where.column());
  out.text(":\ncheck `left == right` failed\n  left: ");
  out.list(left);
  out.text("\n right: ");
  out.list(right);
  out.text("\n");
#if defined(ARRAY_EXERCISE_HAS_STACK_TRACE)
  if (stack_trace_requested()) {
    add_stack_trace(out);
  } else {
    out.text("note: set ");
    out.text(stack_trace_variable);
    out.text("=1 to show a stack trace\n");
  }
#else
  out.text("note: stack traces are not available on this platform\n");
#endif
  out.write_to_stderr();
  std::exit(check_failure_status);
}

}  // namespace check_detail

// Stops the run with a report unless left and right hold the same values,
// position by position.
template <std::integral T, std::size_t N>
void check_equal(const std::array<T, N>& left, const std::array<T, N>& right,
                 const std::source_location where = std::source_location::current())
{
  if (left != right) [[unlikely]] {
    check_detail::fail_equal(left, right, where);
  }
}
