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
  std::uintptr_t offset = 0;       // pc from the start of the executable, or of module
  bool in_executable = false;      // in the program's own image, not a system library
  const char* module = nullptr;    // outside the executable, the library it is in, if known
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
  const char* unnamed = nullptr;      // or why its frames have no names, if they have none
  int error_number = 0;               // with either, the errno value that says more, if above 0
  std::array<char, 8192> names{};     // storage for names the platform had to copy
  std::size_t names_used = 0;

  // Keeps the frames' places but drops every name, for the reason given.
  void leave_unnamed(const char* reason)
  {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!frames[i].inlined) {
        frames[kept] = frames[i];
        frames[kept].function = nullptr;
        frames[kept].file = nullptr;
        ++kept;
      }
    }
    count = kept;
    unnamed = reason;
  }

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

// Everything a trace keeps: its frames and names, and the text it writes. A
// run builds at most one, so none of it lives on a stack that may be nearly
// spent; each platform says where it does live (storage_for_trace).
struct trace_storage {
  captured_trace trace;
  stderr_buffer out;
};

}  // namespace stack_trace_detail

#if defined(_WIN32)
#include "stack_trace_windows.hpp"
#else
#include "stack_trace_linux.hpp"
#endif

namespace stack_trace_detail {

inline void add_function(stderr_buffer& out, const char* name, bool demangle)
{
  if (name == nullptr) {
    out.text("??");
    return;
  }
#if defined(ARRAY_EXERCISE_HAS_DEMANGLER)
  if (!demangle) {
    out.text(name);
    return;
  }
  int status = 0;
  // The demangler allocates; without memory the mangled name still says it.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  out.text(status == 0 && readable != nullptr ? readable : name);
  std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's result is malloc'd
#else
  static_cast<void>(demangle);
  out.text(name);
#endif
}

// The frame's source line, on a line of its own under its name, so that a
// long name never pushes it past an 80-column console's edge.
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
  out.text("      at ");
  out.text(file);
  out.text(":");
  out.number(each.line);
  out.text(each.inlined ? " (inlined)\n" : "\n");
}

// "+0xOFFSET" inside the executable, "MODULE+0xOFFSET" inside a library it
// knows, and "0xADDRESS" elsewhere.
inline void add_address(stderr_buffer& out, const frame& each)
{
  if (each.in_executable) {
    out.text("+");
    out.hex(each.offset);
  } else if (each.module != nullptr) {
    out.text(each.module);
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
inline void add_short_form(stderr_buffer& out, const captured_trace& trace, std::uintptr_t check_pc, bool demangle)
{
  std::size_t first = 0;
  while (first < trace.count && trace.frames[first].pc != check_pc) {
    ++first;
  }
  while (first < trace.count && trace.frames[first].inlined) {
    ++first;
  }
  if (first == trace.count) {
    out.text("stack trace: the failed check's frame was not found\nnote: set ");
    out.text(stack_trace_variable);
    out.text("=full for every frame\n");
    return;
  }
  out.text("stack trace:\n");
  for (std::size_t i = first; i < trace.count; ++i) {
    const frame& each = trace.frames[i];
    out.text("  ");
    if (each.function == nullptr) {
      add_address(out, each);
    } else {
      add_function(out, each.function, demangle);
    }
    out.text("\n");
    add_place(out, each);
    if (is_main(each)) {
      break;
    }
  }
}

inline void add_full_form(stderr_buffer& out, const captured_trace& trace, bool demangle)
{
  out.text("stack trace, every frame (+offset: from the executable's start):\n");
  for (std::size_t i = 0; i < trace.count; ++i) {
    const frame& each = trace.frames[i];
    out.text("  #");
    out.number(i);
    out.text(" ");
    add_address(out, each);
    // A frame in a library it knows is named by that library.
    if (each.function != nullptr || each.module == nullptr) {
      out.text(" ");
      add_function(out, each.function, demangle);
    }
    out.text("\n");
    add_place(out, each);
  }
}

// The reason for a missing trace or missing names, with what errno adds.
inline void add_reason(stderr_buffer& out, const char* lead, const char* reason, int error_number)
{
  out.text(lead);
  out.text(reason);
  if (error_number > 0) {
    out.text(": ");
    out.text(std::strerror(error_number));
  }
  out.text("\n");
}

// The trace in the form asked for. The demangler takes stack in proportion
// to a name; without it the names are as the symbols spell them.
inline void write_trace(stderr_buffer& out, const captured_trace& trace, stack_trace_form form, const void* check_call,
                        bool demangle)
{
  if (trace.unavailable != nullptr || trace.count == 0) {
    add_reason(out, "stack trace unavailable: ",
               trace.unavailable != nullptr ? trace.unavailable : "the stack could not be walked", trace.error_number);
    return;
  }
  if (trace.unnamed != nullptr) {
    add_reason(out, "note: frames unnamed: ", trace.unnamed, trace.error_number);
  }
  if (form == stack_trace_form::full) {
    add_full_form(out, trace, demangle);
  } else {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are matched by address
    add_short_form(out, trace, reinterpret_cast<std::uintptr_t>(check_call) - 1, demangle);
  }
}

}  // namespace stack_trace_detail

// Writes the trace of a failed check whose call into the report returns to
// check_call. Whatever goes wrong here, the report is already out. The stack
// holds little more than the walk's own frames.
[[gnu::noinline]] inline void write_stack_trace(stack_trace_form form, const void* check_call)
{
  using namespace stack_trace_detail;
  trace_storage* storage = storage_for_trace();
  if (storage == nullptr) {
    stderr_buffer out;
    out.text("stack trace unavailable: no memory for it\n");
    out.flush();
    return;
  }
  auto& [trace, out] = *storage;
  capture(trace);
  // Should writing fault, most likely in the demangler, what it left in the
  // buffer goes, and the trace is written again without it.
  const char* why = nullptr;
  for (const bool demangle : {true, false}) {
    why = run_guarded([&] { write_trace(out, trace, form, check_call, demangle); }, "writing the trace faulted");
    if (why == nullptr) {
      break;
    }
    out.discard();
  }
  if (why != nullptr) {
    add_reason(out, "stack trace unavailable: ", why, 0);
  }
  out.flush();
}
