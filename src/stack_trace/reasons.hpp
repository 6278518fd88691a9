#pragma once

// Every reason the trace gives for what it lacks, with its words: one
// table, which the writer prints from and the tests walk. A reason belongs
// to one kind of note, and the kind gives the note's lead and its place
// among the notes; a trace with no frames at all has one line instead, of
// the kind "unavailable".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stack_trace_detail {

// In the order the notes are written.
enum class note_kind : std::uint8_t {
  unavailable,
  unnamed,
  lost,
  lines_missing,
  lines_wrong,
  names_wrong,
  frames_wrong,
  mangled,
  walk_short,
};

// Never defined: a text too long for its row calls it, which a constant
// expression cannot, so that the table does not compile.
void text_longer_than_its_room();

// Text held in place, not pointed to: a table of pointers would be one more
// relocation each for every run to apply at its start, trace or none.
template <std::size_t Size>
struct fixed_text {
  std::array<char, Size> bytes{};
  std::size_t size = 0;

  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): rows read as their words
  constexpr fixed_text(const char* text)
  {
    for (; text[size] != '\0'; ++size) {
      if (size == Size) {
        text_longer_than_its_room();
      }
      bytes[size] = text[size];
    }
  }

  [[nodiscard]] constexpr std::string_view view() const { return {bytes.data(), size}; }
};

inline constexpr std::array<fixed_text<40>, 9> note_leads = {
    "stack trace unavailable: ",
    "note: frames unnamed: ",
    "note: some names or lines lost: ",
    "note: source lines missing: ",
    "note: source lines may be wrong: ",
    "note: names may be wrong: ",
    "note: frames may be wrong: ",
    "note: names left mangled: ",
    "note: the walk stopped before main: ",
};

enum class reason : std::uint8_t {
  none,
  // No trace at all.
  no_memory,
  unwind_tables_damaged,
  unwind_tables_in_circles,
  walk_faulted,
  walk_stack_ran_out,
  walk_timed_out,
  no_frames,
  no_guard,
  writing_faulted,
  // Frames given by offset or address alone.
  no_symbols_nor_debug_file,
  no_symbols,
  file_damaged,
  debug_file_damaged,
  debug_file_unopened,
  debug_file_foreign,
  cannot_open,
  cannot_read,
  not_found,
  replaced,
  gone,
  symbols_unread,
  no_memory_for_symbols,
  naming_stack_ran_out,
  naming_faulted,
  naming_timed_out,
  naming_without_deadline,
  no_libbacktrace,
  // Some names or lines missing.
  lookups_short_of_memory,
  lookups_unread,
  debug_information_damaged,
  debug_file_information_damaged,
  frames_without_symbols,
  inlined_without_names,
  main_unknown,
  // Lines missing, or not to be trusted.
  no_line_tables,
  line_tables_unread,
  debug_file_foreign_lines,
  debug_file_unopened_lines,
  check_frame_unplaced,
  frame_unplaced,
  main_unplaced,
  check_misplaced,
  lines_outside_function,
  // Names, and frames, that a second source contradicts.
  names_disagree,
  line_names_set_aside,
  symbols_misplaced,
  names_implausible,
  main_unconfirmed,
  unwind_tables_contradicted,
  main_inside_the_check,
  walk_past_entry,
  frames_in_no_module,
  circles_past_main,
  // Names as the symbols spell them.
  demangling_stack_ran_out,
  demangling_faulted,
  demangling_timed_out,
  demangler_unreadable,
  // The walk ended before main's frame.
  walk_circles,
  walk_damaged,
  walk_too_deep,
};

struct reason_words {
  reason what;
  note_kind kind;
  fixed_text<64> text;

  [[nodiscard]] constexpr std::string_view words() const { return text.view(); }
};

// Indexed by reason: each row's own reason says so, which the
// static_assert below holds to.
inline constexpr std::array reasons = {
    reason_words{reason::none, note_kind::unavailable, ""},
    reason_words{reason::no_memory, note_kind::unavailable, "no memory for it"},
    reason_words{reason::unwind_tables_damaged, note_kind::unavailable, "the unwind tables are damaged"},
    reason_words{reason::unwind_tables_in_circles, note_kind::unavailable, "the unwind tables lead in circles"},
    reason_words{reason::walk_faulted, note_kind::unavailable, "walking the stack faulted"},
    reason_words{reason::walk_stack_ran_out, note_kind::unavailable, "the stack ran out while tracing"},
    reason_words{reason::walk_timed_out, note_kind::unavailable, "time ran out while walking the stack"},
    reason_words{reason::no_frames, note_kind::unavailable, "the stack could not be walked"},
    reason_words{reason::no_guard, note_kind::unavailable, "faults cannot be caught"},
    reason_words{reason::writing_faulted, note_kind::unavailable, "writing it faulted"},
    reason_words{reason::no_symbols_nor_debug_file, note_kind::unnamed,
                 "the executable has no symbols, nor a debug file for them"},
    reason_words{reason::no_symbols, note_kind::unnamed, "the executable has no symbols"},
    reason_words{reason::file_damaged, note_kind::unnamed, "the executable's file is damaged"},
    reason_words{reason::debug_file_damaged, note_kind::unnamed, "the executable's debug file is damaged"},
    reason_words{reason::debug_file_unopened, note_kind::unnamed, "the debug file cannot be opened"},
    reason_words{reason::debug_file_foreign, note_kind::unnamed, "the debug file found is another program's"},
    reason_words{reason::cannot_open, note_kind::unnamed, "the executable cannot be opened"},
    reason_words{reason::cannot_read, note_kind::unnamed, "the executable cannot be read"},
    reason_words{reason::not_found, note_kind::unnamed, "the executable's file is not /proc/self/exe, and not found"},
    reason_words{reason::replaced, note_kind::unnamed, "the executable's file has been replaced since it started"},
    reason_words{reason::gone, note_kind::unnamed, "the executable's file is gone from where it was started"},
    reason_words{reason::symbols_unread, note_kind::unnamed, "the symbols cannot be read"},
    reason_words{reason::no_memory_for_symbols, note_kind::unnamed, "no memory was left to read the symbols"},
    reason_words{reason::naming_stack_ran_out, note_kind::unnamed, "the stack ran out while tracing"},
    reason_words{reason::naming_faulted, note_kind::unnamed, "naming the frames faulted"},
    reason_words{reason::naming_timed_out, note_kind::unnamed, "time ran out while naming them"},
    reason_words{reason::naming_without_deadline, note_kind::unnamed, "no deadline can be set for naming them"},
    reason_words{reason::no_libbacktrace, note_kind::unnamed, "built without libbacktrace"},
    reason_words{reason::lookups_short_of_memory, note_kind::lost, "no memory was left to read them"},
    reason_words{reason::lookups_unread, note_kind::lost, "the executable could not be read whole"},
    reason_words{reason::debug_information_damaged, note_kind::lost, "the executable's debug information is damaged"},
    reason_words{reason::debug_file_information_damaged, note_kind::lost, "the executable's debug file is damaged"},
    reason_words{reason::frames_without_symbols, note_kind::lost, "the symbols name no function at some frames"},
    reason_words{reason::inlined_without_names, note_kind::lost, "inlined frames unnamed in the debug information"},
    reason_words{reason::main_unknown, note_kind::lost, "main's start is unknown where the check is in a library"},
    reason_words{reason::no_line_tables, note_kind::lines_missing, "the executable has no line tables"},
    reason_words{reason::line_tables_unread, note_kind::lines_missing, "the executable's line tables cannot be read"},
    reason_words{reason::debug_file_foreign_lines, note_kind::lines_missing,
                 "the debug file found is another program's"},
    reason_words{reason::debug_file_unopened_lines, note_kind::lines_missing, "the debug file cannot be opened"},
    reason_words{reason::check_frame_unplaced, note_kind::lines_missing, "the check's frame has none"},
    reason_words{reason::frame_unplaced, note_kind::lines_missing, "a frame has none where its function does"},
    reason_words{reason::main_unplaced, note_kind::lines_missing, "main's frame has none"},
    reason_words{reason::check_misplaced, note_kind::lines_wrong, "the check's frame is not at the report's line"},
    reason_words{reason::lines_outside_function, note_kind::lines_wrong,
                 "a frame's line is not in its function's file"},
    reason_words{reason::names_disagree, note_kind::names_wrong, "the line tables and the symbols disagree"},
    reason_words{reason::line_names_set_aside, note_kind::names_wrong,
                 "the line tables' names set aside for the symbols'"},
    reason_words{reason::symbols_misplaced, note_kind::names_wrong, "the symbols and the unwind tables disagree"},
    reason_words{reason::names_implausible, note_kind::names_wrong, "some are not names a compiler writes"},
    reason_words{reason::main_unconfirmed, note_kind::frames_wrong,
                 "the unwind tables and the names disagree on main's frame"},
    reason_words{reason::unwind_tables_contradicted, note_kind::frames_wrong,
                 "the unwind tables and the symbols disagree"},
    reason_words{reason::main_inside_the_check, note_kind::frames_wrong,
                 "the unwind tables place main inside the check"},
    reason_words{reason::walk_past_entry, note_kind::frames_wrong, "the walk goes on past the program's entry point"},
    reason_words{reason::frames_in_no_module, note_kind::frames_wrong, "some frames are in no module"},
    reason_words{reason::circles_past_main, note_kind::frames_wrong, "the unwind tables lead in circles past main"},
    reason_words{reason::demangling_stack_ran_out, note_kind::mangled, "the stack ran out while demangling them"},
    reason_words{reason::demangling_faulted, note_kind::mangled, "demangling them faulted"},
    reason_words{reason::demangling_timed_out, note_kind::mangled, "time ran out before they were demangled"},
    reason_words{reason::demangler_unreadable, note_kind::mangled, "the demangler cannot read some"},
    reason_words{reason::walk_circles, note_kind::walk_short, "the unwind tables lead in circles"},
    reason_words{reason::walk_damaged, note_kind::walk_short, "the unwind tables are damaged or missing"},
    reason_words{reason::walk_too_deep, note_kind::walk_short, "the stack is deeper than the trace goes"},
};

constexpr bool rows_in_order()
{
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (static_cast<std::size_t>(reasons[i].what) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rows_in_order(), "each reason's row stands at its own value");

constexpr const reason_words& words_of(reason what)
{
  return reasons[static_cast<std::size_t>(what)];
}

constexpr std::string_view lead_of(note_kind kind)
{
  return note_leads[static_cast<std::size_t>(kind)].view();
}

// A reason, and the errno value that says more, if above 0.
struct finding {
  reason why = reason::none;
  int error = 0;

  [[nodiscard]] explicit operator bool() const { return why != reason::none; }
};

}  // namespace stack_trace_detail
