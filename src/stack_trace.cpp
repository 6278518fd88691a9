// The trace's setting, the capture that runs its walk and its naming under
// the platform's guard, and the writing of its two forms.

#include "stack_trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "stack_trace_internal.hpp"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ARRAY_EXERCISE_HAS_DEMANGLER 1
#endif

// The variable's value without the blanks around it: cmd's "set NAME=full &
// program" keeps the space before the "&".
stack_trace_form stack_trace_form_of(const char* setting)
{
  std::string_view value = setting == nullptr ? "" : setting;
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  value.remove_suffix(value.size() - (value.find_last_not_of(" \t") + 1));
  if (value.empty() || value == "0") {
    return stack_trace_form::none;
  }
  return value == "full" ? stack_trace_form::full : stack_trace_form::short_form;
}

stack_trace_form requested_stack_trace()
{
  return stack_trace_form_of(std::getenv(stack_trace_variable));
}

void add_stack_trace_hint(stderr_buffer& out)
{
  // Short enough for an 80-column console, which would break it in two.
  out.text("note: set ");
  out.text(stack_trace_variable);
  out.text("=1 for a stack trace, =full for every frame\n");
}

// main's first instruction, from a C file: C++ may not name main.
extern "C" std::uintptr_t stack_trace_main_start();

namespace stack_trace_detail {
namespace {

// Where code is, from an address that points at it: an ARM function's
// address and a return address into Thumb code carry the Thumb bit, which
// the unwinder's own addresses do not.
std::uintptr_t code_at(std::uintptr_t address)
{
#if defined(__arm__)
  return address & ~std::uintptr_t{1};
#else
  return address;
#endif
}

}  // namespace

bool is_main(const frame& each)
{
  return !each.inlined && each.function_start != 0 && code_at(each.function_start) == code_at(stack_trace_main_start());
}

namespace {

// ---- Capture ----

// Test builds: the walk made to go in circles from main's frame on, as
// damaged unwind tables can make the system's walk repeat the two frames
// before it, or to end before main.
void change_walk_if_hooked(captured_trace& trace)
{
  std::size_t main_at = 0;
  while (main_at < trace.walked_count && !is_main(trace.walked[main_at])) {
    ++main_at;
  }
  if (hooked("walk-loops") && main_at >= 2 && main_at < trace.walked_count) {
    for (std::size_t i = main_at; i < trace.walked.size(); ++i) {
      trace.walked[i] = trace.walked[i - 2];
    }
    trace.walked_count = trace.walked.size();
  }
  if (hooked("walk-ends-early")) {
    trace.walked_count = std::min(trace.walked_count, main_at);
  }
  if (hooked("no-frames")) {
    trace.walked_count = 0;
  }
}

// Ends a walk that goes in circles, and says why a walk ends before main's
// frame. The program itself has no recursion: a return address seen a
// fourth time is the unwind tables leading back on themselves.
void check_walk(captured_trace& trace)
{
  constexpr std::size_t most_repeats = 3;
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    const auto seen = std::count_if(trace.walked.begin(), trace.walked.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const frame& each) { return each.pc == trace.walked[i].pc; });
    if (static_cast<std::size_t>(seen) == most_repeats) {
      trace.walked_count = i;
      trace.stopped_short = "the unwind tables lead in circles";
      return;
    }
    if (is_main(trace.walked[i])) {
      return;
    }
  }
  if (trace.walked_count > 0) {
    trace.stopped_short = trace.walked_count == trace.walked.size() ? "the stack is deeper than the trace goes"
                                                                    : "the unwind tables are damaged or missing";
  }
}

// Walks the stack and names its frames. The walk's frames are kept where a
// fault while naming cannot take them.
void capture(captured_trace& trace)
{
  auto work = [&] {
    walk(trace);
    if (trace.unavailable != nullptr) {
      return;
    }
    fault_if_hooked("walking");
    change_walk_if_hooked(trace);
    check_walk(trace);
    trace.walk_complete = true;
    name_frames(trace);
  };
  const guarded result = run_guarded_call(work);
  const bool stack = result.what == fault::stack_ran_out;
  trace.cut_short = result.what == fault::stack_ran_out || result.what == fault::other;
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

// The source file a frame names, as the report names sources: a compiler
// that records the build directory as "." names them "./src/...".
std::string_view source_of(const frame& each)
{
  std::string_view file{each.file};
  if (plain_text::begins_with(file, std::string_view{"./"})) {
    file.remove_prefix(2);
  }
  return file;
}

// The frame of the function that holds the check, whose call into the report
// returns to check_pc + 1, or trace.count if the walk has none. Functions
// inlined there are the check itself, and are passed over.
std::size_t check_frame(const captured_trace& trace, std::uintptr_t check_pc)
{
  std::size_t at = 0;
  while (at < trace.count && trace.frames[at].pc != check_pc) {
    ++at;
  }
  while (at < trace.count && trace.frames[at].inlined) {
    ++at;
  }
  return at;
}

// The report's place for the check comes from the compiler, the trace's from
// the debug information: where the failed check's own frame disagrees,
// damaged or unread line tables are placing it, and a note says so.
void check_placement(captured_trace& trace, std::uintptr_t check_pc, check_place check)
{
  if (trace.unnamed != nullptr || check.file == nullptr) {
    return;
  }
  const std::size_t at = check_frame(trace, check_pc);
  if (at == trace.count) {
    return;
  }
  frame& holder = trace.frames[at];
  if (hooked("check-frame-unplaced")) {
    holder.file = nullptr;
  }
  const bool any_lines =
      std::any_of(trace.frames.begin(), trace.frames.begin() + static_cast<std::ptrdiff_t>(trace.count),
                  [](const frame& each) { return each.file != nullptr; });
  if (holder.file == nullptr) {
    if (any_lines && trace.incomplete == nullptr) {
      trace.misplaced = "source lines missing: the check's frame has none";
    }
    return;
  }
  if (source_of(holder) != check.file || holder.line < 0 || static_cast<unsigned>(holder.line) != check.line) {
    trace.misplaced = "source lines may be wrong: the check's frame is not at the report's line";
  }
}

// ---- Writing ----

// Writes the trace, with the names demangled or as the symbols spell them.
struct trace_writer {
  stderr_buffer& out;
  const captured_trace& trace;
  bool demangle;
  bool short_of_memory = false;  // the demangler found too little memory for a name

  // Names and file names on bounded lines: one joined from damaged strings
  // can run to thousands of bytes. A longer one is cut where a character
  // starts, and the cut is marked.
  void bounded(std::string_view name)
  {
    constexpr std::size_t longest = 1024;
    if (name.size() <= longest) {
      out.text(name);
      return;
    }
    std::size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0U) == 0x80) {
      --cut;
    }
    out.text(std::string_view{name.begin(), name.begin() + static_cast<std::ptrdiff_t>(cut)});
    out.text(" [cut]");
  }

  void function(const char* name)
  {
    if (name == nullptr) {
      out.text("??");
      return;
    }
#if defined(ARRAY_EXERCISE_HAS_DEMANGLER)
    if (demangle) {
      fault_if_hooked("demangling");
      int status = 0;
      char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      if (status == 0 && readable != nullptr) {
        bounded(readable);
      }
      std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's result is malloc'd
      short_of_memory = short_of_memory || status == -1 || hooked("demangler-memory");
      if (status == 0) {
        return;
      }
    }
#endif
    bounded(name);
  }

  // The frame's source line, on a line of its own under its name, so that a
  // long name never pushes it past an 80-column console's edge.
  void source_line(const frame& each)
  {
    if (each.file == nullptr) {
      return;
    }
    out.text("      at ");
    bounded(source_of(each));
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

  // The short form: from the function that holds the check out to main.
  void short_form(std::uintptr_t check_pc)
  {
    const std::size_t first = check_frame(trace, check_pc);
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
      source_line(each);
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
      source_line(each);
    }
  }
};

// A line that says why, with what errno adds. Should the system's words
// take it past an 80-column console's edge, which would break it where it
// falls, they go on an indented line of their own.
void add_reason(stderr_buffer& out, const char* lead, const char* reason, int error_number)
{
  constexpr std::size_t console_width = 80;
  out.text(lead);
  out.text(reason);
  if (error_number > 0) {
    const char* error = std::strerror(error_number);
    const bool fits = std::strlen(lead) + std::strlen(reason) + 2 + std::strlen(error) <= console_width;
    out.text(fits ? ": " : ":\n    ");
    out.text(error);
  }
  out.text("\n");
}

// The trace in the form asked for, after any notes on what it lacks.
void write_trace(trace_writer& writer, stack_trace_form form, std::uintptr_t check_pc, const char* left_mangled)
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
  if (trace.stopped_short != nullptr) {
    add_reason(writer.out, "note: the walk stopped before main: ", trace.stopped_short, 0);
  }
  if (trace.misplaced != nullptr) {
    add_reason(writer.out, "note: ", trace.misplaced, 0);
  }
  fault_if_hooked("writing");
  if (form == stack_trace_form::full) {
    writer.full_form();
  } else {
    writer.short_form(check_pc);
  }
}

}  // namespace
}  // namespace stack_trace_detail

[[gnu::noinline]] trace_ending write_stack_trace(stack_trace_form form, const void* check_call, check_place check)
{
  using namespace stack_trace_detail;
  trace_storage* storage = hooked("no-memory") ? nullptr : storage_for_trace();
  if (storage == nullptr) {
    std::array<char, 128> line{};
    stderr_buffer out{line};
    add_reason(out, "stack trace unavailable: ", "no memory for it", 0);
    out.flush();
    return trace_ending::exit;
  }
  auto& [trace, text] = *storage;
  stderr_buffer out{text};
  capture(trace);
  if (trace.unavailable != nullptr || trace.walked_count == 0) {
    add_reason(out, "stack trace unavailable: ",
               trace.unavailable != nullptr ? trace.unavailable : "the stack could not be walked", trace.error_number);
    out.flush();
    return trace.cut_short ? trace_ending::at_once : trace_ending::exit;
  }
  const std::uintptr_t check_pc = hooked("check-frame-missing") ? 0 : code_at(address_of(check_call)) - 1;
  if (hooked("check-placed-elsewhere")) {
    check.line += 1;
  }
  check_placement(trace, check_pc, check);
  // The demangler takes stack in proportion to a name, and memory from the
  // heap. Should it fault or find too little, what was written goes, and the
  // trace is written again with the names as the symbols spell them.
  trace_writer demangled{out, trace, true};
  auto demangled_work = [&] { write_trace(demangled, form, check_pc, nullptr); };
  const guarded demangled_run = run_guarded_call(demangled_work);
  trace.cut_short = trace.cut_short || demangled_run.what == fault::stack_ran_out || demangled_run.what == fault::other;
  if (demangled_run.what != fault::none || demangled.short_of_memory) {
    out.discard();
    const char* why = demangled_run.what == fault::stack_ran_out ? "the stack ran out while demangling them"
                      : demangled_run.what == fault::none        ? "no memory was left to demangle them"
                                                                 : "demangling them faulted";
    trace_writer raw{out, trace, false};
    auto raw_work = [&] { write_trace(raw, form, check_pc, why); };
    if (const guarded raw_run = run_guarded_call(raw_work); raw_run.what != fault::none) {
      trace.cut_short = trace.cut_short || raw_run.what != fault::no_guard;
      out.discard();
      add_reason(out, "stack trace unavailable: ",
                 raw_run.what == fault::no_guard ? "faults cannot be caught" : "writing it faulted",
                 raw_run.error_number);
    }
  }
  out.flush();
  return trace.cut_short ? trace_ending::at_once : trace_ending::exit;
}
