#pragma once

// The stack trace that may follow a failure report. ARRAY_EXERCISE_BACKTRACE
// chooses its form: unset, empty or "0" shows none, "full" every frame with
// its offset or address, and anything else the short form, which runs from
// the function that holds the failed check out to main. Each platform
// captures the frames and names them in a header of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "stderr_buffer.hpp"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ARRAY_EXERCISE_HAS_DEMANGLER 1
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define ARRAY_EXERCISE_RETURN_ADDRESS() _ReturnAddress()
#else
#define ARRAY_EXERCISE_RETURN_ADDRESS() __builtin_return_address(0)
#endif

inline constexpr const char* stack_trace_variable = "ARRAY_EXERCISE_BACKTRACE";

enum class stack_trace_form { none, short_form, full };

inline stack_trace_form requested_stack_trace()
{
  const char* setting = std::getenv(stack_trace_variable);
  if (setting == nullptr || *setting == '\0' || std::string_view{setting} == "0") {
    return stack_trace_form::none;
  }
  return std::string_view{setting} == "full" ? stack_trace_form::full : stack_trace_form::short_form;
}

inline void add_stack_trace_hint(stderr_buffer& out)
{
  // Short enough for an 80-column console, which would break it in two.
  out.text("note: set ");
  out.text(stack_trace_variable);
  out.text("=1 for a stack trace, =full for every frame\n");
}

namespace stack_trace_detail {

// One frame, or one function inlined into it, innermost first.
struct frame {
  std::uintptr_t pc = 0;           // the return address less one: inside the call, so inside its caller
  std::uintptr_t offset = 0;       // pc from the executable's start, if in_executable
  bool in_executable = false;      // in the program's own image, not a system library
  const char* function = nullptr;  // as the symbols spell it, mangled or not; nullptr if unknown
  const char* file = nullptr;      // the source, relative to the tree; nullptr if unknown
  int line = 0;
  bool inlined = false;  // inlined into the next frame, which shares its pc
};

// What a platform captured: the frames and the names they point into, or the
// reason there is no trace at all.
struct captured_trace {
  static constexpr std::size_t max_frames = 64;
  std::array<frame, max_frames> frames{};
  std::size_t count = 0;
  const char* unavailable = nullptr;  // why no trace could be built
  int error_number = 0;               // with it, the errno value that says more, if above 0
  const char* unnamed = nullptr;      // why the frames have no names, if they have none
  std::array<char, 8192> names{};     // storage for names the platform had to copy
  std::size_t names_used = 0;

  frame* add()
  {
    if (count == frames.size()) {
      return nullptr;
    }
    frames[count] = frame{};
    return &frames[count++];
  }

  // A copy of a name that lives as long as the trace, or nullptr if full.
  const char* keep(std::string_view name)
  {
    if (names_used + name.size() + 1 > names.size()) {
      return nullptr;
    }
    char* copy = names.data() + names_used;
    name.copy(copy, name.size());
    copy[name.size()] = '\0';
    names_used += name.size() + 1;
    return copy;
  }
};

}  // namespace stack_trace_detail

#if defined(_WIN32)
#include "stack_trace_windows.hpp"
#else
#include "stack_trace_linux.hpp"
#endif

namespace stack_trace_detail {

inline void add_function(stderr_buffer& out, const char* name)
{
  if (name == nullptr) {
    out.text("??");
    return;
  }
#if defined(ARRAY_EXERCISE_HAS_DEMANGLER)
  int status = 0;
  // The demangler allocates; without memory the mangled name still says it.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  out.text(status == 0 && readable != nullptr ? readable : name);
  std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's result is malloc'd
#else
  out.text(name);
#endif
}

inline void add_place(stderr_buffer& out, const frame& each)
{
  if (each.file == nullptr) {
    return;
  }
  // A compiler that records the build directory as "." names sources "./src/...".
  std::string_view file{each.file};
  if (file.starts_with("./")) {
    file.remove_prefix(2);
  }
  out.text(" at ");
  out.text(file);
  out.text(":");
  out.number(each.line);
}

// "+0xOFFSET" inside the executable, "0xADDRESS" outside it.
inline void add_address(stderr_buffer& out, const frame& each)
{
  if (each.in_executable) {
    out.text("+");
    out.hex(each.offset);
  } else {
    out.hex(each.pc);
  }
}

inline bool is_main(const frame& each)
{
  return each.function != nullptr && std::strcmp(each.function, "main") == 0;
}

// The short form: from the function that holds the check, whose call into the
// report returns to check_pc + 1, out to main. Functions inlined into the
// first frame are the check itself, so that frame shows only its own function.
inline void add_short_form(stderr_buffer& out, const captured_trace& trace, std::uintptr_t check_pc)
{
  std::size_t first = 0;
  while (first < trace.count && trace.frames[first].pc != check_pc) {
    ++first;
  }
  while (first < trace.count && trace.frames[first].inlined) {
    ++first;
  }
  if (first == trace.count) {
    out.text("stack trace: the failed check's frame was not found; set ");
    out.text(stack_trace_variable);
    out.text("=full to show every frame\n");
    return;
  }
  out.text("stack trace:\n");
  for (std::size_t i = first; i < trace.count; ++i) {
    const frame& each = trace.frames[i];
    out.text("  ");
    if (each.function == nullptr) {
      add_address(out, each);
    } else {
      add_function(out, each.function);
    }
    add_place(out, each);
    out.text("\n");
    if (is_main(each)) {
      break;
    }
  }
}

inline void add_full_form(stderr_buffer& out, const captured_trace& trace)
{
  out.text("stack trace, every frame (+offset: from the executable's start; 0x: an address outside it):\n");
  for (std::size_t i = 0; i < trace.count; ++i) {
    const frame& each = trace.frames[i];
    out.text("  #");
    out.number(i);
    out.text(" ");
    add_address(out, each);
    out.text(" ");
    add_function(out, each.function);
    add_place(out, each);
    out.text(each.inlined ? " (inlined)\n" : "\n");
  }
}

}  // namespace stack_trace_detail

// Writes the trace of a failed check whose call into the report returns to
// check_call. Whatever goes wrong here, the report is already out.
[[gnu::noinline]] inline void write_stack_trace(stack_trace_form form, const void* check_call)
{
  using namespace stack_trace_detail;
  captured_trace trace;
  capture(trace);
  stderr_buffer out;
  if (trace.unavailable != nullptr || trace.count == 0) {
    out.text("stack trace unavailable: ");
    out.text(trace.unavailable != nullptr ? trace.unavailable : "the stack could not be walked");
    if (trace.error_number > 0) {
      out.text(": ");
      out.text(std::strerror(trace.error_number));
    }
    out.text("\n");
    return;
  }
  if (trace.unnamed != nullptr) {
    out.text("note: frames are unnamed: ");
    out.text(trace.unnamed);
    out.text("\n");
  }
  if (form == stack_trace_form::full) {
    add_full_form(out, trace);
  } else {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are matched by address
    add_short_form(out, trace, reinterpret_cast<std::uintptr_t>(check_call) - 1);
  }
}
