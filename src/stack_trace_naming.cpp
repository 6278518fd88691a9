// The walked frames named by libbacktrace, from the running image's symbols
// and line tables, which it reads through the program's own file and memory
// access (backtrace_port.cpp).

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "backtrace_port.hpp"
#include "stack_trace_internal.hpp"

extern "C" {
#include <backtrace.h>
}

namespace stack_trace_detail {
namespace {

// The first problem of each kind that libbacktrace reported.
struct problems {
  int failure = 0;       // an errno value: the file could not be read, or memory ran out
  bool damaged = false;  // what the file holds is not what its headers say
};

void on_error(void* data, const char* /*message*/, int number)
{
  auto& seen = *static_cast<problems*>(data);
  // libbacktrace's own messages name files at any length: the trace says
  // what failed in words of its own, from the kind of error.
  // Below 0, it found no debug information where it looked: the frames
  // that lack source lines show that.
  if (number > 0 && seen.failure == 0) {
    seen.failure = number;
  } else if (number == 0) {
    seen.damaged = true;
  }
}

// Whether a name or a file name read from the image can be shown: text,
// well-formed UTF-8 without control characters. Damaged debug information
// can hand over bytes that are neither, which would reach the terminal as
// they are: C0 and C1 controls (U+009B starts an escape sequence, as ESC
// does), and forms a decoder may read as such (overlong ones, surrogates,
// past U+10FFFF).
bool is_text(const char* name)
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
    if (follow < 0) {
      return false;
    }
    char32_t code = follow == 0 ? lead : lead & (0x3fU >> static_cast<unsigned>(follow));
    for (int i = 0; i < follow; ++i) {
      if ((*at & 0xc0U) != 0x80) {
        return false;
      }
      code = (code << 6U) | (*at++ & 0x3fU);
    }
    constexpr std::array<char32_t, 4> least = {0, 0x80, 0x800, 0x10000};
    const bool overlong = code < least[static_cast<std::size_t>(follow)];
    const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
    const bool surrogate = code >= 0xd800 && code < 0xe000;
    if (overlong || control || surrogate || code > 0x10ffff) {
      return false;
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
  // An empty name is no name; a line of 0 is DWARF's "none", and one below
  // it is damage.
  each->function = is_text(function) && *function != '\0' ? function : nullptr;
  each->file = is_text(file) && *file != '\0' && line > 0 ? file : nullptr;
  each->line = each->file != nullptr ? line : 0;
  name.seen.damaged = name.seen.damaged || (function != nullptr && each->function == nullptr) ||
                      (file != nullptr && line != 0 && each->file == nullptr);
  return 0;
}

struct symbol_naming {
  problems seen;
  frame* each;
};

void on_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/, std::uintptr_t /*size*/)
{
  auto& name = *static_cast<symbol_naming*>(data);
  name.each->function = is_text(symbol) && *symbol != '\0' ? symbol : nullptr;
  name.seen.damaged = name.seen.damaged || (symbol != nullptr && name.each->function == nullptr);
}

// Why no frame could be named, from what libbacktrace reported, and the
// errno value that says more.
const char* reason_for(const problems& seen, int& error_number)
{
  error_number = seen.failure == ENOMEM ? 0 : seen.failure;
  if (seen.failure != 0) {
    return seen.failure == ENOMEM ? "no memory was left to read the symbols" : "the symbols cannot be read";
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

}  // namespace

void name_frames(captured_trace& trace)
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
    fault_if_hooked("naming");
    if (const long error = hooked_number("lookup-fails"); error > 0 && i > 0) {
      name.seen.failure = static_cast<int>(error);
    }
    // A lookup that could not read all it needed costs its own frame's
    // lines, not the names the symbol table still gives the rest.
    all.damaged = all.damaged || name.seen.damaged;
    all.failure = all.failure != 0 ? all.failure : name.seen.failure;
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
  } else if (all.failure != 0) {
    trace.incomplete = all.failure == ENOMEM ? "some names or lines lost: no memory was left to read them"
                                             : "some names or lines lost: the executable could not be read whole";
  } else if (all.damaged) {
    trace.incomplete = backtrace_port::debug_file_opened()
                           ? "some names or lines lost: the executable's debug file is damaged"
                           : "some names or lines lost: the executable's debug information is damaged";
  } else if (!any_lines) {
    // No line tables it reads, or none at all, as after strip --strip-debug.
    trace.incomplete = "source lines missing: the executable's line tables cannot be read";
  }
}

}  // namespace stack_trace_detail
