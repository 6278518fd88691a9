#pragma once

// The stack trace that may follow a failure report. ARRAY_EXERCISE_BACKTRACE
// chooses its form, blanks around the value aside: unset, empty or "0" shows
// none, "full" every frame with its offset or address, and anything else the
// short form, which runs from the function that holds the failed check out
// to main.
//
// A trace is made in three steps, and each may fall short without costing
// what the ones before it found:
// 1. the walk finds each frame's address, and where its function starts,
//    from the unwind tables;
// 2. libbacktrace names the frames from the running image's symbols and
//    line tables, through file and memory access of the program's own
//    (backtrace_port.cpp);
// 3. the trace is written in the form asked for, with names demangled.
// What each platform supplies is declared once, below, and defined in
// stack_trace_linux.hpp, stack_trace_windows.hpp, or stack_trace_other.hpp
// for any other target.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backtrace_port.hpp"
#include "stderr_buffer.hpp"

#if defined(ARRAY_EXERCISE_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif
#if !defined(_WIN32)
#include <unwind.h>
#endif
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

// Whether text begins with start. Not string_view's starts_with, which goes
// through substr: where nothing inlines it, as in an unoptimised build, its
// throw links libstdc++'s exception support, whose pool takes memory from
// the heap at every start.
template <typename Char>
constexpr bool begins_with(std::basic_string_view<Char> text, std::basic_string_view<Char> start)
{
  return text.size() >= start.size() && std::equal(start.begin(), start.end(), text.begin());
}

enum class stack_trace_form { none, short_form, full };

// The variable's value without the blanks around it: cmd's "set NAME=full &
// program" keeps the space before the "&".
inline stack_trace_form stack_trace_form_of(const char* setting)
{
  std::string_view value = setting == nullptr ? "" : setting;
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  value.remove_suffix(value.size() - (value.find_last_not_of(" \t") + 1));
  if (value.empty() || value == "0") {
    return stack_trace_form::none;
  }
  return value == "full" ? stack_trace_form::full : stack_trace_form::short_form;
}

inline stack_trace_form requested_stack_trace()
{
  return stack_trace_form_of(std::getenv(stack_trace_variable));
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
  std::uintptr_t pc = 0;              // the return address less one: inside the call, so inside its caller
  std::uintptr_t function_start = 0;  // where the function that holds pc starts, from the unwind tables
  std::uintptr_t offset = 0;          // pc from the start of the image, or of module
  bool in_image = false;              // in the program's own image, not a system library
  const char* module = nullptr;       // outside the image, the library it is in, if known
  const char* function = nullptr;     // as the symbols spell it, mangled or not; nullptr if unknown
  const char* file = nullptr;         // the source, relative to the tree; nullptr if unknown
  int line = 0;
  bool inlined = false;  // inlined into the next frame, which shares its pc
};

// What the walk found and the naming made of it, or why there is no trace.
struct captured_trace {
  static constexpr std::size_t max_frames = 64;
  std::array<frame, max_frames> walked{};  // the walk's frames, unnamed
  std::size_t walked_count = 0;
  bool walk_complete = false;
  std::array<frame, 2 * max_frames> frames{};  // the same, named, with the functions inlined into them
  std::size_t count = 0;
  const char* unavailable = nullptr;  // why there is no trace
  const char* unnamed = nullptr;      // or why its frames have no names, if they have none
  const char* incomplete = nullptr;   // or what names or source lines some lack, and why
  int error_number = 0;               // with any of these, the errno value that says more, if above 0
  std::array<char, 8192> names{};     // storage for names the platform had to copy
  std::size_t names_used = 0;

  // The walk's frames, without names, for the reason given. (In place: a
  // fresh array would be a temporary as large on a stack that may be spent.)
  void leave_unnamed(const char* reason, int error)
  {
    std::copy_n(walked.begin(), walked_count, frames.begin());
    count = walked_count;
    unnamed = reason;
    incomplete = nullptr;
    error_number = error;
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
    std::copy_n(name.begin(), name.size(), copy);  // not string_view::copy, which can throw: see begins_with
    copy[name.size()] = '\0';
    names_used += name.size() + 1;
    return copy;
  }
};

// Everything a trace keeps: its frames and names, and the text it writes. A
// run makes at most one, so none of it lives on a stack that may be nearly
// spent.
struct trace_storage {
  captured_trace trace;
  std::array<char, std::size_t{64} << 10U> text{};  // the whole trace, so that a fault can take it back
};

// How a piece of work that ran under run_guarded ended.
enum class fault { none, stack_ran_out, other, no_guard };

struct guarded {
  fault what = fault::none;
  int error_number = 0;  // with no_guard, why it could not be set up
};

// The running image's file, open for libbacktrace, or why it is not.
struct image_file {
  bool open = false;
  backtrace_port::native_file file{};
  std::uint64_t size = 0;
  // What turns a pc of the loaded image into the address its file gives it.
  std::uintptr_t lookup_bias = 0;
  const char* unreadable = nullptr;
  int error_number = 0;
};

// ---- What each platform supplies ----

// The storage for the run's one trace, or nullptr if there is none.
trace_storage* storage_for_trace();

// Runs work so that no fault in it can end the process. What work leaves
// half done it must not rely on; only C frames and frames without
// destructors may lie between here and a fault. A platform with nothing to
// guard against has the one below, which runs work as it is.
template <typename Work>
guarded run_guarded(Work work);

// Fills trace.walked from the caller outward: each frame's pc, its
// function's start, and its place in the image or another module.
void walk(captured_trace& trace);

// The running image's file, for libbacktrace to read.
image_file open_image();

// Why the image gives no names when it opened and read without an error.
const char* no_symbols();

// ---- The program's own main ----

inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// main's first instruction, known without names: the short form stops at
// the frame whose function starts there. (C++ may not name main itself.)
#if defined(__GNUC__)
extern "C" const char program_main[] __asm__("main");
inline std::uintptr_t main_start()
{
  return address_of(&program_main[0]);
}
#else
inline std::uintptr_t main_start()
{
  return 0;
}
#endif

inline bool is_main(const frame& each)
{
  return !each.inlined && each.function_start != 0 && each.function_start == main_start();
}

#if !defined(_WIN32)

// The walk by the compiler's unwinder, from the caller of this function out.
inline _Unwind_Reason_Code on_unwound(_Unwind_Context* context, void* data)
{
  auto& trace = *static_cast<captured_trace*>(data);
  int before_call = 0;
  const std::uintptr_t address = _Unwind_GetIPInfo(context, &before_call);
  // The walk ends past the thread's first frame with an address of zero.
  if (address == 0 || address == UINTPTR_MAX) {
    return _URC_END_OF_STACK;
  }
  trace.walked[trace.walked_count++].pc = before_call != 0 ? address : address - 1;
  return trace.walked_count == trace.walked.size() ? _URC_END_OF_STACK : _URC_NO_REASON;
}

[[gnu::noinline]] inline void walk_with_unwinder(captured_trace& trace)
{
  trace.walked_count = 0;
  _Unwind_Backtrace(on_unwound, &trace);
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    frame& each = trace.walked[i];
    // The unwinder takes the address as a pointer.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
    each.function_start = address_of(_Unwind_FindEnclosingFunction(reinterpret_cast<void*>(each.pc)));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
  }
}

#endif

}  // namespace stack_trace_detail

#if defined(__linux__)
#include "stack_trace_linux.hpp"
#elif defined(_WIN32)
#include "stack_trace_windows.hpp"
#else
#include "stack_trace_other.hpp"
#endif

namespace stack_trace_detail {

#if !defined(ARRAY_EXERCISE_HAS_FAULT_GUARD)
template <typename Work>
guarded run_guarded(Work work)
{
  work();
  return {};
}
#endif

// ---- Naming ----

#if defined(ARRAY_EXERCISE_HAVE_LIBBACKTRACE)

// The first problem of each kind that libbacktrace reported.
struct problems {
  int failure = 0;                // an errno value: the file could not be read, or memory ran out
  bool damaged = false;           // what the file holds is not what its headers say
  bool lines_unreadable = false;  // line tables it does not read, or none where it looked
};

inline void on_error(void* data, const char* /*message*/, int number)
{
  auto& seen = *static_cast<problems*>(data);
  // libbacktrace's own messages name files at any length: the trace says
  // what failed in words of its own, from the kind of error.
  if (number > 0 && seen.failure == 0) {
    seen.failure = number;
  } else if (number == 0) {
    seen.damaged = true;
  } else {
    seen.lines_unreadable = true;
  }
}

// Whether a name or a file name read from the image can be shown: text,
// printable ASCII or well-formed UTF-8. Damaged debug information can hand
// over bytes that are neither, which would reach the terminal as they are.
inline bool is_text(const char* name)
{
  if (name == nullptr) {
    return false;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): read as bytes
  for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0;) {
    const unsigned char lead = *at++;
    const int follow = lead < 0x80              ? 0
                       : (lead & 0xe0U) == 0xc0 ? 1
                       : (lead & 0xf0U) == 0xe0 ? 2
                       : (lead & 0xf8U) == 0xf0 ? 3
                                                : -1;
    if (follow < 0 || lead < 0x20 || lead == 0x7f) {
      return false;
    }
    for (int i = 0; i < follow; ++i) {
      if ((*at++ & 0xc0U) != 0x80) {
        return false;
      }
    }
  }
  return true;
}

// Each lookup hands libbacktrace one pointer for both of its callbacks, so
// every lookup's state begins with the problems that on_error records.
struct naming {
  problems seen;
  captured_trace* trace;
  const frame* walked;
  std::size_t first;  // where the walked frame's named frames start
};

// Called once for each function inlined at the pc, innermost first, then for
// the function that holds them.
inline int on_line(void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function)
{
  auto& name = *static_cast<naming*>(data);
  frame* each = name.trace->add();
  if (each == nullptr) {
    return 1;
  }
  if (name.trace->count > name.first + 1) {
    name.trace->frames[name.trace->count - 2].inlined = true;
  }
  *each = *name.walked;
  each->function = is_text(function) ? function : nullptr;
  each->file = is_text(file) ? file : nullptr;
  each->line = line;
  name.seen.damaged = name.seen.damaged || (function != nullptr && each->function == nullptr) ||
                      (file != nullptr && each->file == nullptr);
  return 0;
}

struct symbol_naming {
  problems seen;
  frame* each;
};

inline void on_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                      std::uintptr_t /*size*/)
{
  auto& name = *static_cast<symbol_naming*>(data);
  name.each->function = is_text(symbol) ? symbol : nullptr;
  name.seen.damaged = name.seen.damaged || (symbol != nullptr && name.each->function == nullptr);
}

// Why no frame could be named, from what libbacktrace reported, and the
// errno value that says more.
inline const char* reason_for(const problems& seen, int& error_number)
{
  error_number = seen.failure == ENOMEM ? 0 : seen.failure;
  if (seen.failure != 0) {
    return seen.failure == ENOMEM ? "the symbols take more memory than the trace keeps" : "the symbols cannot be read";
  }
  if (seen.damaged) {
    return backtrace_port::debug_file_opened() ? "the executable's debug file is damaged"
                                               : "the executable's file is damaged";
  }
  // A debug file that could not be opened costs nothing the image itself
  // names, but it may be why nothing was named.
  if (const int error = backtrace_port::debug_file_error(); error != 0) {
    error_number = error;
    return "the debug file cannot be opened";
  }
  return no_symbols();
}

// Names the walked frames from the image's symbols and line tables, each
// function inlined into a frame as a frame of its own.
inline void name_frames(captured_trace& trace)
{
  const image_file image = open_image();
  if (!image.open) {
    trace.leave_unnamed(image.unreadable, image.error_number);
    return;
  }
  backtrace_port::give_image(image.file, image.size);
  problems setup;
  backtrace_state* state = backtrace_create_state(backtrace_port::image_name, 0, on_error, &setup);
  int error_number = 0;
  if (state == nullptr) {
    const char* reason = reason_for(setup, error_number);
    trace.leave_unnamed(reason, error_number);
    return;
  }
  problems all;
  bool any_named = false;  // a frame of the image's own
  bool any_lines = false;
  trace.count = 0;
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    const frame& walked = trace.walked[i];
    naming name{{}, &trace, &walked, trace.count};
    if (walked.in_image) {
      backtrace_pcinfo(state, walked.pc + image.lookup_bias, on_line, on_error, &name);
    }
    if (name.seen.failure != 0) {
      const char* reason = reason_for(name.seen, error_number);
      trace.leave_unnamed(reason, error_number);
      return;
    }
    all.damaged = all.damaged || name.seen.damaged;
    all.lines_unreadable = all.lines_unreadable || name.seen.lines_unreadable;
    if (trace.count == name.first) {
      frame* each = trace.add();
      if (each == nullptr) {
        break;
      }
      *each = walked;
    }
    // Code without line tables, such as the C runtime's, still has symbols.
    frame& last = trace.frames[trace.count - 1];
    if (symbol_naming outer{{}, &last}; last.in_image && last.function == nullptr) {
      backtrace_syminfo(state, walked.pc + image.lookup_bias, on_symbol, on_error, &outer);
      all.damaged = all.damaged || outer.seen.damaged;
    }
    any_named = any_named || (last.in_image && last.function != nullptr);
    any_lines = any_lines || last.file != nullptr;
  }
  if (!any_named) {
    const char* reason = reason_for(all, error_number);
    trace.leave_unnamed(reason, error_number);
  } else if (all.damaged) {
    trace.incomplete = "some names or lines lost: the executable's debug information is damaged";
  } else if (all.lines_unreadable && !any_lines) {
    trace.incomplete = "source lines missing: the executable's line tables cannot be read";
  }
}

#else

inline void name_frames(captured_trace& trace)
{
  trace.leave_unnamed("built without libbacktrace", 0);
}

#endif

// Walks the stack and names its frames. The walk's frames are kept where a
// fault while naming cannot take them.
inline void capture(captured_trace& trace)
{
  const guarded result = run_guarded([&] {
    walk(trace);
    trace.walk_complete = true;
    name_frames(trace);
  });
  const bool stack = result.what == fault::stack_ran_out;
  switch (result.what) {
  case fault::none:
    break;
  case fault::no_guard:
    trace.unavailable = "faults cannot be caught";
    trace.error_number = result.error_number;
    break;
  case fault::stack_ran_out:
  case fault::other:
    if (trace.walk_complete) {
      trace.leave_unnamed(stack ? "the stack ran out while tracing" : "naming the frames faulted", 0);
    } else {
      trace.unavailable = stack ? "the stack ran out while tracing" : "walking the stack faulted";
    }
    break;
  }
}

// ---- Writing ----

// Writes the trace, with the names demangled or as the symbols spell them.
struct trace_writer {
  stderr_buffer& out;
  const captured_trace& trace;
  bool demangle;
  bool short_of_memory = false;  // the demangler found too little memory for a name

  void function(const char* name)
  {
    if (name == nullptr) {
      out.text("??");
      return;
    }
#if defined(ARRAY_EXERCISE_HAS_DEMANGLER)
    if (demangle) {
      int status = 0;
      char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      if (status == 0 && readable != nullptr) {
        out.text(readable);
      }
      std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's result is malloc'd
      short_of_memory = short_of_memory || status == -1;
      if (status == 0) {
        return;
      }
    }
#endif
    out.text(name);
  }

  // The frame's source line, on a line of its own under its name, so that a
  // long name never pushes it past an 80-column console's edge.
  void place(const frame& each)
  {
    if (each.file == nullptr) {
      return;
    }
    // A compiler that records the build directory as "." names sources "./src/...".
    std::string_view file{each.file};
    if (begins_with(file, std::string_view{"./"})) {
      file.remove_prefix(2);
    }
    out.text("      at ");
    out.text(file);
    out.text(":");
    out.number(each.line);
    out.text(each.inlined ? " (inlined)\n" : "\n");
  }

  // "+0xOFFSET" inside the image, "MODULE+0xOFFSET" inside a library it
  // knows, and "0xADDRESS" elsewhere.
  void address(const frame& each)
  {
    if (each.in_image) {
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

  // The short form: from the function that holds the check, whose call into
  // the report returns to check_pc + 1, out to main. Functions inlined into
  // the first frame are the check itself, so that frame shows only its own.
  void short_form(std::uintptr_t check_pc)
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
        address(each);
      } else {
        function(each.function);
      }
      out.text("\n");
      place(each);
      if (is_main(each)) {
        break;
      }
    }
  }

  void full_form()
  {
    out.text("stack trace, every frame (+offset: from the executable's start):\n");
    for (std::size_t i = 0; i < trace.count; ++i) {
      const frame& each = trace.frames[i];
      out.text("  #");
      out.number(i);
      out.text(" ");
      address(each);
      // A frame in a library it knows is named by that library.
      if (each.function != nullptr || each.module == nullptr) {
        out.text(" ");
        function(each.function);
      }
      out.text("\n");
      place(each);
    }
  }
};

// A line that says why, with what errno adds.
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

// The trace in the form asked for, after any notes on what it lacks.
inline void write_trace(trace_writer& writer, stack_trace_form form, const void* check_call, const char* left_mangled)
{
  const captured_trace& trace = writer.trace;
  if (trace.unnamed != nullptr) {
    add_reason(writer.out, "note: frames unnamed: ", trace.unnamed, trace.error_number);
  }
  if (trace.incomplete != nullptr) {
    add_reason(writer.out, "note: ", trace.incomplete, 0);
  }
  if (left_mangled != nullptr) {
    add_reason(writer.out, "note: names left mangled: ", left_mangled, 0);
  }
  if (form == stack_trace_form::full) {
    writer.full_form();
  } else {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are matched by address
    writer.short_form(reinterpret_cast<std::uintptr_t>(check_call) - 1);
  }
}

}  // namespace stack_trace_detail

// Writes the trace of a failed check whose call into the report returns to
// check_call. Whatever goes wrong here, the report is already out.
[[gnu::noinline]] inline void write_stack_trace(stack_trace_form form, const void* check_call)
{
  using namespace stack_trace_detail;
  trace_storage* storage = storage_for_trace();
  if (storage == nullptr) {
    std::array<char, 128> line{};
    stderr_buffer out{line};
    out.text("stack trace unavailable: no memory for it\n");
    out.flush();
    return;
  }
  auto& [trace, text] = *storage;
  stderr_buffer out{text};
  capture(trace);
  if (trace.unavailable != nullptr || trace.walked_count == 0) {
    add_reason(out, "stack trace unavailable: ",
               trace.unavailable != nullptr ? trace.unavailable : "the stack could not be walked", trace.error_number);
    out.flush();
    return;
  }
  // The demangler takes stack in proportion to a name, and memory from the
  // heap. Should it fault or find too little, what was written goes, and the
  // trace is written again with the names as the symbols spell them.
  trace_writer demangled{out, trace, true};
  const guarded demangled_run = run_guarded([&] { write_trace(demangled, form, check_call, nullptr); });
  if (demangled_run.what != fault::none || demangled.short_of_memory) {
    out.discard();
    const char* why = demangled_run.what == fault::stack_ran_out ? "the stack ran out while demangling them"
                      : demangled_run.what == fault::none        ? "no memory was left to demangle them"
                                                                 : "demangling them faulted";
    trace_writer raw{out, trace, false};
    if (const guarded raw_run = run_guarded([&] { write_trace(raw, form, check_call, why); });
        raw_run.what != fault::none) {
      out.discard();
      add_reason(out, "stack trace unavailable: ",
                 raw_run.what == fault::no_guard ? "faults cannot be caught" : "writing it faulted",
                 raw_run.error_number);
    }
  }
  out.flush();
}
