// Writing a trace: its notes, its heading and its frames.

#include "writer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "demangle.hpp"
#include "findings.hpp"
#include "shown.hpp"

namespace stack_trace_detail {
namespace {

// The system's words for an errno value, without the locale's, which the
// report does not speak, and without taking a lock.
const char* error_words(int error)
{
#if defined(__GLIBC__)
  const char* words = strerrordesc_np(error);
  return words != nullptr ? words : "unknown error";
#else
  return std::strerror(error);
#endif
}

// The kernel's return from a signal handler, as debuggers show it.
constexpr std::string_view signal_frame_name = "<signal handler called>";

struct trace_writer {
  stderr_buffer& out;
  const captured_trace& trace;
  const writing& how;

  void text(std::string_view name)
  {
    bool cut = false;
    out.text(bounded(name, cut));
    if (cut) {
      out.text(" [cut]");
    }
  }

  void function(const char* name)
  {
    if (name == nullptr) {
      out.text("??");
      return;
    }
    if (how.demangle) {
      name_buffer readable;
      if (demangle(name, readable) == demangling::done) {
        text(readable.text());
        return;
      }
    }
    text(name);
  }

  // The frame's source line, on a line of its own under its name, so that a
  // long name never pushes it past an 80-column console's edge.
  void source_line(const frame& each)
  {
    if (each.file == nullptr) {
      return;
    }
    out.text("      at ");
    text(source_of(each));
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

  // The frames the form asked for shows.
  [[nodiscard]] std::pair<std::size_t, std::size_t> shown() const
  {
    if (how.form == stack_trace_form::full) {
      return {0, trace.count};
    }
    if (trace.check_frame == no_frame) {
      return {0, 0};
    }
    return {trace.check_frame, std::min(trace.main_frame, trace.count - 1) + 1};
  }

  // Whether a name shown is mangled in a form the demangler does not read,
  // such as a constrained template's from a newer compiler.
  [[nodiscard]] bool any_unreadable() const
  {
    if (!how.demangle) {
      return false;
    }
    const auto [first, end] = shown();
    for (std::size_t i = first; i < end; ++i) {
      name_buffer readable;
      if (trace.frames[i].function != nullptr &&
          demangle(trace.frames[i].function, readable) == demangling::unreadable) {
        return true;
      }
    }
    return false;
  }

  // Whether a frame shown is an inlined function's that the debug
  // information names none for, as MinGW GCC's link-time optimisation
  // leaves them, where no note already says that names were lost.
  [[nodiscard]] bool any_inlined_unnamed() const
  {
    if (has_note(trace, note_kind::unnamed) || has_note(trace, note_kind::lost)) {
      return false;
    }
    const auto [first, end] = shown();
    for (std::size_t i = first; i < end; ++i) {
      const frame& each = trace.frames[i];
      if (each.inlined && named_from_file(each) && each.function == nullptr) {
        return true;
      }
    }
    return false;
  }

  void notes()
  {
    std::array<finding, std::tuple_size_v<decltype(captured_trace::notes)> + 3> all{};
    std::copy_n(trace.notes.begin(), trace.note_count, all.begin());
    std::size_t count = trace.note_count;
    if (how.left_mangled) {
      all[count++] = how.left_mangled;
    }
    if (any_unreadable()) {
      all[count++] = {reason::demangler_unreadable};
    }
    if (any_inlined_unnamed()) {
      all[count++] = {reason::inlined_without_names};
    }
    // In the order of their kinds, and of their finding within one: an
    // insertion sort, where std::stable_sort would ask the heap for room.
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = i; j > 0 && words_of(all[j].why).kind < words_of(all[j - 1].why).kind; --j) {
        std::swap(all[j], all[j - 1]);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      write_reason(out, all[i]);
    }
  }

  void short_form()
  {
    if (trace.check_frame == no_frame) {
      out.text("stack trace: the failed check's frame was not found\nnote: set ");
      out.text(setting_variable);
      out.text("=full for every frame\n");
      return;
    }
    out.text("stack trace:\n");
    const auto [first, end] = shown();
    frames(first, end);
  }

  void full_form()
  {
    out.text("stack trace, every frame (+offset: from the executable's start):\n");
    frames(0, trace.count);
  }

  void one_frame(std::size_t i)
  {
    const frame& each = trace.frames[i];
    out.text("  ");
    if (how.form == stack_trace_form::full) {
      out.text("#");
      out.number(i);
      out.text(" ");
      address(each);
      if (each.signal_return) {
        out.text(" ");
        out.text(signal_frame_name);
      } else if (each.function != nullptr || each.module == nullptr) {
        // A frame in a library it knows is named by that library.
        out.text(" ");
        function(each.function);
      }
    } else if (each.signal_return) {
      out.text(signal_frame_name);
    } else if (each.function == nullptr) {
      address(each);
    } else {
      function(each.function);
    }
    out.text("\n");
    source_line(each);
  }

  // Past the call that starts at first: the frames of one call, those
  // inlined into it and its own, which share its pc.
  [[nodiscard]] std::size_t call_after(std::size_t first, std::size_t end) const
  {
    std::size_t at = first;
    while (at + 1 < end && trace.frames[at].inlined) {
      ++at;
    }
    return at + 1;
  }

  // Whether the calls that start at b, a later one, are those at a: the
  // same calls at the same pcs. (Both lie on one side of the frames left
  // out, as frames() seeks them.)
  [[nodiscard]] bool same_calls(std::size_t a, std::size_t b, std::size_t length) const
  {
    for (std::size_t i = 0; i < length; ++i) {
      const frame& one = trace.frames[a + i];
      const frame& other = trace.frames[b + i];
      if (one.pc != other.pc || one.inlined != other.inlined) {
        return false;
      }
    }
    return true;
  }

  // Whether the frame at at is the first past the frames the walk left out.
  [[nodiscard]] bool starts_after_gap(std::size_t at) const
  {
    return trace.walked_left_out > 0 && trace.frames[at].after_gap && (at == 0 || !trace.frames[at - 1].after_gap);
  }

  // The frames [first, end). The frames the walk left out are one line
  // where they were; a call, or two in turn, met again at once are written
  // once, then one line that says how many more times they were met, so
  // that a recursion thousands of calls deep takes a few lines.
  void frames(std::size_t first, std::size_t end)
  {
    for (std::size_t i = first; i < end;) {
      if (starts_after_gap(i)) {
        out.text("  (");
        out.number(trace.walked_left_out);
        out.text(trace.walked_left_out == 1 ? " frame" : " frames");
        out.text(" left out)\n");
      }
      // No block runs across the frames left out: its line would stand
      // for calls on both sides of the line that counts them.
      std::size_t before_gap = i + 1;
      while (before_gap < end && !starts_after_gap(before_gap)) {
        ++before_gap;
      }
      // The block of one call, or of two, that repeats the most.
      const std::size_t one = call_after(i, before_gap);
      const std::size_t two = one < before_gap ? call_after(one, before_gap) : one;
      std::size_t block = one - i;
      std::size_t calls = 1;
      std::size_t repeats = 0;
      for (const auto& [length, count] : {std::pair{one - i, std::size_t{1}}, std::pair{two - i, std::size_t{2}}}) {
        std::size_t times = 0;
        while (i + length * (times + 2) <= before_gap && same_calls(i, i + length * (times + 1), length)) {
          ++times;
        }
        if (times > 0 && (repeats == 0 || times * length > repeats * block)) {
          block = length;
          calls = count;
          repeats = times;
        }
        if (two == one) {
          break;
        }
      }
      for (std::size_t at = i; at < i + block; ++at) {
        one_frame(at);
      }
      if (repeats > 0) {
        out.text(calls == 1 ? "  (the frame above, " : "  (the 2 frames above, ");
        out.number(repeats);
        out.text(repeats == 1 ? " more time)\n" : " more times)\n");
      }
      i += block * (repeats + 1);
    }
  }
};

}  // namespace

void write_reason(stderr_buffer& out, finding why)
{
  constexpr std::size_t console_width = 80;
  const reason_words& words = words_of(why.why);
  const std::string_view lead = lead_of(words.kind);
  out.text(lead);
  out.text(words.words());
  if (why.error > 0) {
    const char* error = error_words(why.error);
    const bool fits = lead.size() + words.words().size() + 2 + std::strlen(error) <= console_width;
    out.text(fits ? ": " : ":\n    ");
    out.text(error);
  }
  out.text("\n");
}

void write_trace(stderr_buffer& out, const captured_trace& trace, const writing& how)
{
  if (trace.unavailable) {
    write_reason(out, trace.unavailable);
    return;
  }
  trace_writer writer{out, trace, how};
  writer.notes();
  if (how.form == stack_trace_form::full) {
    writer.full_form();
  } else {
    writer.short_form();
  }
}

}  // namespace stack_trace_detail
