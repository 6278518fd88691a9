// The trace's checks of itself: the walk for circles and for main's frame,
// the frames for the check's, and names and lines for what may be shown.

#include "checks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plain_text.hpp"

namespace stack_trace_detail {

std::uintptr_t code_at(std::uintptr_t address)
{
#if defined(__arm__)
  return address & ~std::uintptr_t{1};
#else
  return address;
#endif
}

bool starts_as_main(const frame& each, std::uintptr_t main_start)
{
  return !each.inlined && each.function_start != 0 && code_at(each.function_start) == code_at(main_start);
}

void check_walk(captured_trace& trace, std::uintptr_t main_start)
{
  // The program has no recursion: a return address seen a fourth time is
  // the unwind tables leading back on themselves.
  constexpr std::size_t most_repeats = 3;
  trace.walked_main = no_frame;
  if (trace.walked_count == 0) {
    trace.unavailable = {reason::no_frames};
    return;
  }
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    const auto seen = std::count_if(trace.walked.begin(), trace.walked.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const frame& each) { return each.pc == trace.walked[i].pc; });
    if (static_cast<std::size_t>(seen) == most_repeats) {
      trace.walked_count = i;
      trace.note(reason::walk_circles);
      return;
    }
    if (starts_as_main(trace.walked[i], main_start)) {
      trace.walked_main = i;
      return;
    }
  }
  if (trace.walked_count > 0) {
    trace.note(trace.walked_count == trace.walked.size() ? reason::walk_too_deep : reason::walk_damaged);
  }
}

namespace {

// The frame of the function that holds the check, or no_frame. Functions
// inlined there are the check itself, and are passed over.
std::size_t find_check_frame(const captured_trace& trace, std::uintptr_t check_pc)
{
  std::size_t at = 0;
  while (at < trace.count && trace.frames[at].pc != check_pc) {
    ++at;
  }
  while (at < trace.count && trace.frames[at].inlined) {
    ++at;
  }
  return at < trace.count ? at : no_frame;
}

// The report's place for the check comes from the compiler, the trace's from
// the debug information: where the failed check's own frame disagrees,
// damaged or unread line tables are placing it.
void check_placement(captured_trace& trace, check_place check)
{
  if (trace.check_frame == no_frame || trace.has_note(note_kind::unnamed) || check.file == nullptr) {
    return;
  }
  const frame& holder = trace.frames[trace.check_frame];
  const bool any_lines =
      std::any_of(trace.frames.begin(), trace.frames.begin() + static_cast<std::ptrdiff_t>(trace.count),
                  [](const frame& each) { return each.file != nullptr; });
  if (holder.file == nullptr) {
    if (any_lines && !trace.has_note(note_kind::lost) && !trace.has_note(note_kind::lines_missing)) {
      trace.note(reason::check_frame_unplaced);
    }
    return;
  }
  if (source_of(holder) != check.file || holder.line < 0 || static_cast<unsigned>(holder.line) != check.line) {
    trace.note(reason::check_misplaced);
  }
}

}  // namespace

void check_frames(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t check_pc, check_place check)
{
  trace.check_frame = find_check_frame(trace, check_pc);
  trace.main_frame = no_frame;
  for (std::size_t i = 0; i < trace.count && trace.main_frame == no_frame; ++i) {
    if (starts_as_main(trace.frames[i], main_start)) {
      trace.main_frame = i;
    }
  }
  check_placement(trace, check);
}

bool is_text(const char* name)
{
  if (name == nullptr) {
    return false;
  }
  // Damaged debug information can hand over bytes that would reach the
  // terminal as they are: C0 and C1 controls (U+009B starts an escape
  // sequence, as ESC does), and forms a decoder may read as such (overlong
  // ones, surrogates, past U+10FFFF).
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

const char* shown_name(const char* name)
{
  return is_text(name) && *name != '\0' ? name : nullptr;
}

int shown_line(const char* file, int line)
{
  return shown_name(file) != nullptr && line > 0 ? line : 0;
}

std::string_view source_of(const frame& each)
{
  std::string_view file{each.file};
  if (plain_text::begins_with(file, std::string_view{"./"})) {
    file.remove_prefix(2);
  }
  return file;
}

}  // namespace stack_trace_detail
