// The walked frames named by libbacktrace, from the running image's symbols
// and line tables, and a library's frames from the library's, which it
// reads through the program's own file and memory access
// (backtrace_port.cpp).

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backtrace_port.hpp"
#include "findings.hpp"
#include "plain_text.hpp"
#include "platform.hpp"
#include "shown.hpp"
#include "trace.hpp"

extern "C" {
#include <backtrace.h>
}

namespace stack_trace_detail {
namespace {

// The first problem of each kind that libbacktrace reported.
struct problems {
  int failure = 0;              // an errno value: the file could not be read, or memory ran out
  bool damaged = false;         // what the file holds is not what its headers say
  bool no_line_tables = false;  // the file has none
  bool unknown_tables = false;  // it has them, in a form libbacktrace does not read
  bool link_mismatch = false;   // the file a debug link names is not the one it was made for
};

// What libbacktrace says, with an errnum of -1, where it finds no debug
// information and no symbols, or, on Windows, no debug information.
constexpr std::string_view no_debug_information = "no debug info in ";

void on_error(void* data, const char* message, int number)
{
  auto& seen = *static_cast<problems*>(data);
  // libbacktrace's own messages name files at any length: the trace says
  // what failed in words of its own, from the kind of error. Below 0, it
  // found no debug information where it looked, or none it reads.
  if (number > 0 && seen.failure == 0) {
    seen.failure = number;
  } else if (number == 0) {
    seen.damaged = true;
  } else if (message != nullptr) {
    const std::string_view said{message};
    const bool none = plain_text::begins_with(said, no_debug_information);
    seen.no_line_tables = seen.no_line_tables || none;
    seen.unknown_tables = seen.unknown_tables || !none;
  }
}

void add_problems(problems& all, const problems& seen)
{
  all.damaged = all.damaged || seen.damaged;
  all.failure = all.failure != 0 ? all.failure : seen.failure;
  all.no_line_tables = all.no_line_tables || seen.no_line_tables;
  all.link_mismatch = all.link_mismatch || seen.link_mismatch;
  all.unknown_tables = all.unknown_tables || seen.unknown_tables;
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
int on_line(void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function)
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
  // An inlined function whose debug information names no function comes
  // back as "": a frame without a name, which is no damage.
  const bool nameless = function != nullptr && *function == '\0';
  each->function = nameless ? nullptr : shown_name(function);
  each->line = shown_line(file, line);
  each->file = each->line > 0 ? file : nullptr;
  // A name or a place that came back but cannot be shown is damage; a line
  // of 0 is DWARF's "none".
  name.seen.damaged = name.seen.damaged || (!nameless && function != nullptr && each->function == nullptr) ||
                      (file != nullptr && line != 0 && each->file == nullptr);
  return 0;
}

struct symbol_naming {
  problems seen;
  frame* each;
  std::uintptr_t lookup_bias;
};

void on_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t value, std::uintptr_t /*size*/)
{
  auto& name = *static_cast<symbol_naming*>(data);
  name.each->symbol = shown_name(symbol);
  name.each->symbol_start = name.each->symbol != nullptr && value != 0 ? value - name.lookup_bias : 0;
  if (name.each->function == nullptr) {
    name.each->function = name.each->symbol;
  }
  name.seen.damaged = name.seen.damaged || (symbol != nullptr && name.each->symbol == nullptr);
}

// The source of the function that holds a pc, as the line tables give it
// at the function's start: that of the outermost frame there, the last
// libbacktrace calls back for.
struct function_source {
  problems seen;
  const char* file;
};

int on_function_line(void* data, std::uintptr_t /*pc*/, const char* file, int /*line*/, const char* /*function*/)
{
  static_cast<function_source*>(data)->file = file;
  return 0;
}

// Why no frame could be named, from what libbacktrace reported.
finding reason_for(const problems& seen)
{
  if (seen.failure != 0) {
    return seen.failure == ENOMEM ? finding{reason::no_memory_for_symbols}
                                  : finding{reason::symbols_unread, seen.failure};
  }
  if (seen.damaged) {
    return {backtrace_port::debug_file_opened() ? reason::debug_file_damaged : reason::file_damaged};
  }
  if (seen.link_mismatch || backtrace_port::debug_file_foreign()) {
    return {reason::debug_file_foreign};
  }
  // A debug file that could not be opened costs nothing the image itself
  // names, but it may be why nothing was named.
  if (const int error = backtrace_port::debug_file_error(); error != 0) {
    return {reason::debug_file_unopened, error};
  }
  return {no_symbols()};
}

// The libraries that hold frames, each by where it is loaded (a frame's pc
// less its offset), and whether its file was given to libbacktrace: a few
// at most, as the port takes.
struct libraries {
  static constexpr std::size_t most = 4;
  std::array<std::uintptr_t, most> starts{};
  std::array<bool, most> given{};
  std::size_t count = 0;

  // Gives the file of each library a frame is in, before the first lookup,
  // which reads all that libbacktrace is given.
  void give(const captured_trace& trace)
  {
    for (std::size_t i = 0; i < trace.walked_count; ++i) {
      const frame& each = trace.walked[i];
      if (each.in_image || each.module == nullptr || each.signal_return || find(start_of(each)) != most ||
          count == most) {
        continue;
      }
      const library_file library = open_library(each.pc);
      starts[count] = start_of(each);
      given[count] = library.image.open;
      ++count;
      if (library.image.open) {
        backtrace_port::give_library(library.name, library.image.file, library.image.size);
      }
    }
  }

  [[nodiscard]] bool named(const frame& each) const
  {
    const std::size_t at = each.module != nullptr && !each.in_image ? find(start_of(each)) : most;
    return at != most && given[at];
  }

private:
  static std::uintptr_t start_of(const frame& each) { return each.pc - each.offset; }

  [[nodiscard]] std::size_t find(std::uintptr_t start) const
  {
    for (std::size_t i = 0; i < count; ++i) {
      if (starts[i] == start) {
        return i;
      }
    }
    return most;
  }
};

}  // namespace

void name_frames(captured_trace& trace)
{
  const image_file image = open_image();
  if (!image.open) {
    leave_unnamed(trace, image.unreadable);
    return;
  }
  backtrace_port::give_image(image.file, image.size);
  problems setup;
  backtrace_state* state = backtrace_create_state(backtrace_port::image_name, 0, on_error, &setup);
  if (state == nullptr) {
    leave_unnamed(trace, reason_for(setup));
    return;
  }
  libraries held;
  held.give(trace);
  problems all;
  bool any_named = false;  // a frame of the image's own
  bool any_lines = false;
  trace.count = 0;
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    const frame& walked = trace.walked[i];
    naming name{{}, &trace, &walked, trace.count};
    // The kernel's return from a signal handler is no function of the
    // program's: it is shown as what it is. A library's addresses are
    // libbacktrace's as they are.
    const bool looked_up = (walked.in_image || held.named(walked)) && !walked.signal_return;
    const std::uintptr_t bias = walked.in_image ? image.lookup_bias : 0;
    if (looked_up) {
      backtrace_pcinfo(state, walked.pc + bias, on_line, on_error, &name);
      backtrace_port::lookup_done();
    }
    // A lookup that could not read all it needed costs its own frame's
    // lines, not the names the symbol table still gives the rest.
    add_problems(all, name.seen);
    if (trace.count == name.first) {
      frame* each = trace.add();
      if (each == nullptr) {
        break;
      }
      *each = walked;
    }
    // Code without line tables, such as the C runtime's, still has
    // symbols; and the symbol of the function that holds the frame is a
    // second source for the line tables' name of it.
    frame& last = trace.frames[trace.count - 1];
    if (symbol_naming outer{{}, &last, bias}; looked_up) {
      backtrace_syminfo(state, walked.pc + bias, on_symbol, on_error, &outer);
      all.damaged = all.damaged || outer.seen.damaged;
    }
    // A second source for the frame's file: the line tables at the start
    // of the function the symbols say holds it, which one damaged entry
    // of theirs does not move, nor lose, with the frame's. What this
    // lookup cannot read only leaves the file unchecked: the frame's own
    // lookup said it.
    if (function_source start{{}, nullptr}; looked_up && last.symbol_start != 0) {
      backtrace_pcinfo(state, last.symbol_start + bias, on_function_line, on_error, &start);
      backtrace_port::lookup_done();
      last.function_file = shown_name(start.file);
    }
    for (std::size_t named = name.first; named < trace.count; ++named) {
      trace.frames[named].library_named = looked_up && !walked.in_image;
    }
    any_named = any_named || (last.in_image && last.function != nullptr);
    any_lines = any_lines || (last.in_image && last.file != nullptr);
  }
  backtrace_port::drop_unasked();
  const backtrace_port::unsaid unsaid = backtrace_port::unsaid_findings(state);
  all.no_line_tables = all.no_line_tables || unsaid.no_line_tables;
  all.link_mismatch = all.link_mismatch || unsaid.link_mismatch;
  if (!any_named) {
    leave_unnamed(trace, reason_for(all));
  } else if (all.failure != 0) {
    note(trace, all.failure == ENOMEM ? reason::lookups_short_of_memory : reason::lookups_unread);
  } else if (all.damaged) {
    note(trace, backtrace_port::debug_file_opened() ? reason::debug_file_information_damaged
                                                    : reason::debug_information_damaged);
  } else if (!any_lines) {
    // None at all, as after strip --strip-debug; or another program's,
    // refused; or in a debug file that could not be opened, where the
    // symbols named some frames (a stripped build's exported main); or
    // none it reads.
    if (all.link_mismatch || backtrace_port::debug_file_foreign()) {
      note(trace, reason::debug_file_foreign_lines);
    } else if (const int error = backtrace_port::debug_file_error(); error != 0) {
      note(trace, reason::debug_file_unopened_lines, error);
    } else {
      note(trace, all.no_line_tables && !all.unknown_tables ? reason::no_line_tables : reason::line_tables_unread);
    }
  }
}

}  // namespace stack_trace_detail
