// The trace's checks of itself (checks.*), run on fabricated walks and
// frames: each case is the trace as a walk and the naming could leave it,
// and what the checks must make of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "findings.hpp"
#include "reasons.hpp"
#include "shown.hpp"
#include "trace.hpp"
#include "trace_tables.hpp"

namespace {

using stack_trace_detail::captured_trace;
using stack_trace_detail::frame;
using stack_trace_detail::no_frame;
using stack_trace_detail::reason;

constexpr std::uintptr_t main_start = 0x1700;
constexpr std::uintptr_t check_pc = 0x189c;
constexpr std::uintptr_t entry_point = 0x1040;

// A frame of the image at pc, in a function that starts at start.
frame at(std::uintptr_t pc, std::uintptr_t start, const char* function = nullptr, const char* file = nullptr,
         int line = 0, bool inlined = false)
{
  frame made;
  made.pc = pc;
  made.function_start = start;
  made.offset = pc;
  made.in_image = true;
  made.function = function;
  made.file = file;
  made.line = line;
  made.inlined = inlined;
  return made;
}

// A frame outside the image: in a library, or in no module at all.
frame outside(std::uintptr_t pc, const char* module = nullptr)
{
  frame made;
  made.pc = pc;
  made.module = module;
  return made;
}

std::vector<reason> notes_of(const captured_trace& trace)
{
  std::vector<reason> notes;
  notes.reserve(trace.note_count);
  for (std::size_t i = 0; i < trace.note_count; ++i) {
    notes.push_back(trace.notes[i].why);
  }
  return notes;
}

// ---- The walk ----

struct walk_case {
  const char* name;
  std::vector<frame> walked;
  std::size_t kept;         // how many frames the walk keeps
  std::size_t main;         // where main's frame is, or no_frame
  reason note;              // the note it gives, if any
  reason unavailable = {};  // or why there is no trace
  reason second_note = {};  // and a second one
  bool main_thread = true;  // whether the walk is of the main thread
  bool stopped = false;     // the walk went no further than it may
  bool circled = false;     // it came back to one of its last frames
  bool ended = false;       // the tables said its last frame has no caller
};

// The check's frame's pc, as the walks below find it.
constexpr std::uintptr_t walked_check_pc = 0x1890;

std::vector<walk_case> walk_cases()
{
  const frame check = at(walked_check_pc, 0x1880);
  const frame main = at(0x1740, main_start);
  const frame runtime = at(0x22120, 0x22100);
  const frame entry = at(0x1060, entry_point);
  std::vector<frame> circling = {at(0x9000, 0x8f00), at(0x9100, 0x9080)};
  for (int i = 0; i < 8; ++i) {
    circling.push_back(at(0x9200, 0x9180));
    circling.push_back(at(0x9300, 0x9280));
  }
  frame context_start = at(0x2d240, 0x2d240);
  context_start.context_start = true;
  frame signal_return = outside(0x40028e9000);
  signal_return.signal_return = true;
  std::vector<frame> circling_past_main = {check, main, runtime};
  for (int i = 0; i < 4; ++i) {
    circling_past_main.push_back(at(0x1090, 0x1080));
  }
  // A function that calls itself: one return address, at a new place on
  // the stack each time; and tables that lead back to a frame, at the same
  // place.
  const auto on_the_stack = [](frame made, std::uintptr_t stack) {
    made.stack = stack;
    return made;
  };
  std::vector<frame> recursion = {on_the_stack(check, 0x7ffc0100)};
  for (std::uintptr_t i = 1; i <= 8; ++i) {
    recursion.push_back(on_the_stack(at(0x18a0, 0x1880), 0x7ffc0100 + 0x20 * i));
  }
  recursion.push_back(on_the_stack(main, 0x7ffc0300));
  const std::vector<frame> circle_on_the_stack = {on_the_stack(check, 0x7ffc0100), on_the_stack(runtime, 0x7ffc0200),
                                                  on_the_stack(at(0x9200, 0x9180), 0x7ffc0300),
                                                  on_the_stack(runtime, 0x7ffc0200)};
  std::vector<frame> too_deep(captured_trace::max_frames, check);
  for (std::size_t i = 0; i < too_deep.size(); ++i) {
    too_deep[i].pc += 16 * i;  // no return address twice
  }
  return {
      {"reaches_main", {check, main, runtime}, 3, 1, reason::none},
      // The C runtime's frames after main's are kept.
      {"main_found_by_its_start", {at(0x1900, 0x1880), check, at(0x1750, main_start)}, 3, 2, reason::none},
      // An inlined frame shares its pc with the one it is inlined into.
      {"inlined_frame_is_not_main",
       {check, at(0x1740, main_start, nullptr, nullptr, 0, true)},
       2,
       no_frame,
       reason::walk_damaged},
      {"ends_before_main", {check, runtime}, 2, no_frame, reason::walk_damaged},
      // Where main is not on the stack: before it starts or after it
      // returns, the walk runs out to the entry point, or ends in the C
      // runtime's start in a library; on another thread, at the thread's
      // first frame, which the tables say has no caller, or in a library.
      {"out_to_the_entry_point_without_main", {check, runtime, entry}, 3, no_frame, reason::none},
      {"into_a_library_without_main", {check, outside(0x7f1e010dbfff, "libc.so.6")}, 2, no_frame, reason::none},
      // Past a frame in no module, a walk through damaged tables read its
      // return addresses from whatever the stack held: a library's frame it
      // came to then is no end to go by.
      // A walk that never passed the check's frame came out some other
      // way: into a library, on return addresses damaged tables led it
      // to read from what the stack held.
      {"into_a_library_past_the_check",
       {at(0x1900, 0x1880), outside(0x7ffe1ee2f, "msvcrt.dll")},
       2,
       no_frame,
       reason::walk_damaged},
      {"into_a_library_past_no_module",
       {check, outside(0x33ffff), outside(0x7ffe29d87, "ntdll.dll")},
       3,
       no_frame,
       reason::frames_in_no_module,
       {},
       reason::walk_damaged},
      {"in_no_module_without_main",
       {check, outside(0x7f1e010dbfff)},
       2,
       no_frame,
       reason::frames_in_no_module,
       {},
       reason::walk_damaged},
      {"to_a_thread_first_frame", {check, runtime}, 2, no_frame, reason::none, {}, {}, false},
      {"thread_walk_cut_short", {check, at(0x22120, 0)}, 2, no_frame, reason::walk_damaged, {}, {}, false},
      // On a context that makecontext made: its first frame, which the
      // tables say has no caller, or which no call entered.
      {"to_a_context_first_frame", {check, runtime}, 2, no_frame, reason::none, {}, {}, true, false, false, true},
      {"context_entered_by_no_call", {check, context_start}, 2, no_frame, reason::none},
      {"context_walk_cut_short",
       {check, at(0x22120, 0)},
       2,
       no_frame,
       reason::walk_damaged,
       {},
       {},
       true,
       false,
       false,
       true},
      // The kernel's return from a signal handler, which qemu-user keeps
      // on a page no module holds.
      {"signal_return_in_no_module", {check, signal_return, main, runtime}, 4, 2, reason::none},
      // Past main, the C runtime's frames out to the program's entry point,
      // and past that the system's, each in a library: what else damaged
      // unwind tables invent is noted.
      {"out_to_the_entry_point", {check, main, runtime, entry}, 4, 1, reason::none},
      {"system_frames_past_the_entry_point",
       {check, main, entry, outside(0x7ff8a000, "kernel32.dll"), outside(0x7ff9b000, "ntdll.dll")},
       5,
       1,
       reason::none},
      {"past_the_entry_point", {check, main, runtime, entry, at(0x1890, 0x1880)}, 5, 1, reason::walk_past_entry},
      {"image_frame_past_the_entry_point", {check, main, entry, runtime}, 4, 1, reason::walk_past_entry},
      {"no_module_past_the_entry_point",
       {check, main, entry, outside(0x7f1e010dbfff)},
       4,
       1,
       reason::frames_in_no_module,
       {},
       reason::walk_past_entry},
      {"past_main_in_no_module", {check, main, outside(0x7f1e010dbfff), runtime}, 4, 1, reason::frames_in_no_module},
      // Under Wine, a walk of damaged unwind tables can find frames at
      // addresses nothing maps, on its way to main.
      {"before_main_in_no_module",
       {check, outside(0x200000000), outside(0x4), main},
       4,
       3,
       reason::frames_in_no_module},
      {"circles_past_main", circling_past_main, 6, 1, reason::circles_past_main},
      {"recursion", recursion, 10, 9, reason::none},
      {"back_to_a_place_on_the_stack", circle_on_the_stack, 3, no_frame, reason::walk_circles},
      // Damaged unwind tables can make the walk repeat two frames.
      {"goes_in_circles", circling, 8, no_frame, reason::walk_circles},
      {"deeper_than_the_trace_goes",
       too_deep,
       captured_trace::max_frames,
       no_frame,
       reason::walk_too_deep,
       {},
       {},
       true,
       true},
      // Past its storage the walk keeps its last frames, and says where
      // it came back to one of them.
      {"deeper_than_the_trace_keeps", too_deep, captured_trace::max_frames, no_frame, reason::walk_damaged},
      {"back_to_a_last_frame",
       too_deep,
       captured_trace::max_frames,
       no_frame,
       reason::walk_circles,
       {},
       {},
       true,
       false,
       true},
      {"no_frames", {}, 0, no_frame, reason::none, reason::no_frames},
  };
}

void check_walk_case(const walk_case& each)
{
  captured_trace trace;
  std::ranges::copy(each.walked, trace.walked.begin());
  trace.walked_count = each.walked.size();
  trace.on_main_thread = each.main_thread;
  trace.walk_stopped = each.stopped;
  trace.walk_circled = each.circled;
  trace.walk_ended = each.ended;
  stack_trace_detail::check_walk(trace, main_start, entry_point, walked_check_pc);
  EXPECT_EQ(trace.walked_count, each.kept);
  EXPECT_EQ(trace.walked_main, each.main);
  std::vector<reason> notes;
  for (const reason given : {each.note, each.second_note}) {
    if (given != reason::none) {
      notes.push_back(given);
    }
  }
  EXPECT_EQ(notes_of(trace), notes);
  EXPECT_EQ(trace.unavailable.why, each.unavailable);
}

// ---- The walk's own bookkeeping, fed frame by frame ----

// A walk deeper than the trace's storage keeps its first frames and its
// last ones and counts those between; it stops back at a frame among its
// last ones, or past the deepest walk it takes.
struct keeping_case {
  const char* name;
  std::size_t found;                      // how many frames the walk finds
  std::function<frame(std::size_t)> nth;  // the walk's frame at each depth
  std::vector<std::size_t> kept;          // the depths of the frames kept, in order
  std::size_t left_out;                   // how many it counts between them
  bool circled = false;                   // it stopped back at one of its last frames
  bool stopped = false;                   // it stopped past the deepest walk
};

// A frame at each depth of its own, at its own place on the stack.
frame deeper(std::size_t depth)
{
  frame made = at(0x100000 + 16 * depth, 0x100000);
  made.stack = 0x7ffc0000 + 64 * depth;
  return made;
}

std::vector<std::size_t> depths(std::size_t from, std::size_t to)
{
  std::vector<std::size_t> made;
  for (std::size_t i = from; i < to; ++i) {
    made.push_back(i);
  }
  return made;
}

std::vector<std::size_t> joined(std::vector<std::size_t> first, const std::vector<std::size_t>& then)
{
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

std::vector<keeping_case> keeping_cases()
{
  // As the documents say: 64 frames, the first 40 and the last 24 of a
  // deeper walk, and no walk past 1,048,576 frames.
  constexpr std::size_t room = 64;
  constexpr std::size_t head = 40;
  constexpr std::size_t deepest = 1'048'576;
  // Past 80 frames, the ten before come round again, where they were.
  const auto circling = [](std::size_t depth) { return deeper(depth < 80 ? depth : 70 + (depth - 80) % 10); };
  return {
      {"as_deep_as_its_room", room, deeper, depths(0, room), 0},
      {"deeper_than_its_room", 100, deeper, joined(depths(0, head), depths(100 - (room - head), 100)), 100 - room},
      {"back_at_one_of_its_last_frames", 120, circling, joined(depths(0, head), depths(80 - (room - head), 80)),
       80 - room, true},
      {"past_the_deepest_walk", deepest + 10, deeper, joined(depths(0, head), depths(deepest - (room - head), deepest)),
       deepest - room, false, true},
  };
}

void check_keeping_case(const keeping_case& each)
{
  captured_trace trace;
  trace.begin_walk();
  for (std::size_t depth = 0; depth < each.found && trace.keep_walked(each.nth(depth)); ++depth) {
  }
  trace.end_walk();
  ASSERT_EQ(trace.walked_count, each.kept.size());
  for (std::size_t i = 0; i < each.kept.size(); ++i) {
    EXPECT_EQ(trace.walked[i].pc, each.nth(each.kept[i]).pc) << "kept frame " << i;
    EXPECT_EQ(trace.walked[i].after_gap, each.left_out > 0 && i == 40) << "kept frame " << i;
  }
  EXPECT_EQ(trace.walked_left_out, each.left_out);
  EXPECT_EQ(trace.walk_circled, each.circled);
  EXPECT_EQ(trace.walk_stopped, each.stopped);
}

// ---- The frames, once named ----

struct frames_case {
  const char* name;
  std::vector<frame> frames;
  std::vector<reason> given;            // the notes the naming gave
  std::size_t check;                    // where the check's frame is, or no_frame
  std::size_t main;                     // where main's frame is, or no_frame
  std::vector<reason> notes;            // the notes after the checks
  bool main_thread = true;              // whether the frames are of the main thread
  std::size_t set_aside = no_frame;     // a frame whose name the checks set aside
  std::uintptr_t main_at = main_start;  // main's start, 0 where it is not known
};

const check_place reported{"tests/failing_check.cpp", 18};

std::vector<frames_case> frames_cases()
{
  const frame trace_frame = at(0x7e08, 0x7d00, "write_stack_trace", "src/stack_trace/trace.cpp", 90);
  const frame report = at(0x1256, 0x1200, "fail_equal", "src/check.hpp", 69);
  const frame check = at(check_pc, 0x1880, "check_equal", "src/check.hpp", 85, true);
  const frame holder = at(check_pc, 0x1880, "check_extremes", "tests/failing_check.cpp", 18);
  const frame main = at(0x1739, main_start, "main", "tests/failing_check.cpp", 25);
  frame unplaced_main = main;
  unplaced_main.file = nullptr;
  unplaced_main.line = 0;
  frame unplaced = holder;
  unplaced.file = nullptr;
  unplaced.line = 0;
  frame elsewhere = holder;
  elsewhere.line = 19;
  frame dotted = holder;
  dotted.file = "./tests/failing_check.cpp";
  frame other_file = holder;
  other_file.file = "tests/other.cpp";
  const frame unnamed_main = at(0x1739, main_start);
  // The check inside an inline function that main calls: all three at the
  // check's pc, the first at the report's place the holder.
  frame inline_holder = holder;
  inline_holder.inlined = true;
  frame main_at_check = main;
  main_at_check.pc = check_pc;
  // Damaged unwind tables give the holder main's start.
  frame holder_as_main = holder;
  holder_as_main.function_start = main_start;
  frame report_as_main = report;
  report_as_main.function_start = main_start;
  report_as_main.function = nullptr;
  frame main_elsewhere = main;
  main_elsewhere.function_start = 0x1600;
  frame misnamed = holder;
  misnamed.function = "copy_nIPN18stack_trace_detail5frameEmS2_ET1_T_T0_S3_";
  misnamed.symbol = "_Z14check_extremesv";
  frame misnamed_confirmed = misnamed;
  misnamed_confirmed.symbol_start = misnamed_confirmed.function_start;
  frame symbol_named = holder;
  symbol_named.symbol = "_Z14check_extremesv";
  symbol_named.symbol_start = symbol_named.function_start;
  frame thread_first = at(0x5060, 0x5040, nullptr);
  thread_first.symbol = "clone3";
  thread_first.function = thread_first.symbol;
  thread_first.symbol_start = 0x5000;
  frame symbol_elsewhere = symbol_named;
  symbol_elsewhere.symbol = "_Z20__mingw_invalidParameterHandlerv";
  symbol_elsewhere.function = symbol_elsewhere.symbol;
  symbol_elsewhere.symbol_start = 0x1600;
  // The same name from the line tables, in a string of their own.
  // (Writable, so that no compiler merges it with the literal.)
  static std::array<char, 17> named_by_lines{"report_elsewhere"};
  frame lines_and_symbol_elsewhere = symbol_elsewhere;
  lines_and_symbol_elsewhere.symbol = "report_elsewhere";
  lines_and_symbol_elsewhere.function = named_by_lines.data();
  frame garbled_check = check;
  garbled_check.function = "heck_equal<int, 5ul>(std";
  // main's line as its function's start places it, and as a damaged line
  // table can move it: into another source.
  frame main_in_its_file = main;
  main_in_its_file.function_file = "./tests/failing_check.cpp";
  frame main_moved = main;
  main_moved.file = "src/check.hpp";
  main_moved.function_file = "tests/failing_check.cpp";
  frame main_lost = main_moved;
  main_lost.file = nullptr;
  main_lost.line = 0;
  frame runtime_unnamed = at(0x22120, 0x22100);
  frame runtime_named = runtime_unnamed;
  runtime_named.function = "__libc_start_call_main";
  runtime_named.symbol = runtime_named.function;
  // The kernel's return from a signal handler, named by nothing, between
  // the handler and the frame the signal stopped.
  frame signal_return = at(0x2af30, 0x2af2f);
  signal_return.signal_return = true;
  return {
      {"check_and_main_found", {trace_frame, report, check, holder, main}, {}, 3, 4, {}},
      // The functions inlined at the check's pc are the check itself.
      {"check_frame_past_what_is_inlined", {report, check, holder, main}, {}, 2, 3, {}},
      {"check_frame_missing", {trace_frame, report, main}, {}, no_frame, 2, {}},
      {"check_inside_an_inline_function", {report, check, inline_holder, main_at_check}, {}, 2, 3, {}},
      // No frame at the check's pc at the report's place: the one the call
      // is in stands for it, under a note.
      {"inline_frames_elsewhere", {report, check, elsewhere, main}, {}, 2, 3, {reason::check_misplaced}},
      // main by the unwind tables alone, and by the names alone.
      {"holder_starts_as_main", {report, check, holder_as_main, main}, {}, 2, 3, {reason::main_unconfirmed}},
      {"main_starts_elsewhere", {report, check, holder, main_elsewhere}, {}, 2, 3, {reason::main_unconfirmed}},
      {"report_unnamed_starts_as_main",
       {report_as_main, check, unplaced, unnamed_main},
       {reason::no_symbols_nor_debug_file},
       2,
       no_frame,
       {reason::no_symbols_nor_debug_file, reason::main_inside_the_check}},
      {"signal_return_unnamed", {report, check, holder, signal_return, main, runtime_named}, {}, 2, 4, {}},
      // The line tables' name for a frame against the symbol table's.
      {"names_agree_with_the_symbols", {report, check, symbol_named, main, runtime_named}, {}, 2, 3, {}},
      {"name_the_symbols_contradict", {report, check, misnamed, main}, {}, 2, 3, {reason::names_disagree}},
      // Where that symbol starts where the unwind tables start the function,
      // its name is shown, and the line tables' set aside.
      {"name_the_symbols_and_unwind_tables_contradict",
       {report, check, misnamed_confirmed, main},
       {},
       2,
       3,
       {reason::line_names_set_aside}},
      // A frame's source against that of its function's start.
      {"line_in_its_function_file", {report, check, holder, main_in_its_file}, {}, 2, 3, {}},
      {"line_outside_its_function_file",
       {report, check, holder, main_moved},
       {},
       2,
       3,
       {reason::lines_outside_function}},
      {"line_lost_where_its_function_has_them", {report, check, holder, main_lost}, {}, 2, 3, {reason::frame_unplaced}},
      // main without a line, and no second source for one: the check's
      // frame has its line, so the program's functions have them.
      {"main_without_a_line", {report, check, holder, unplaced_main}, {}, 2, 3, {reason::main_unplaced}},
      {"main_without_a_line_under_a_note",
       {report, check, holder, unplaced_main},
       {reason::debug_information_damaged},
       2,
       3,
       {reason::debug_information_damaged}},
      {"line_lost_under_a_note",
       {report, check, holder, main_lost},
       {reason::debug_information_damaged},
       2,
       3,
       {reason::debug_information_damaged}},
      // A symbol is the one source of a name without line tables: its
      // address, against the function's start in the unwind tables, which
      // set its name aside. With the line tables' name for it too, two
      // sources stand against the unwind tables.
      {"symbol_of_another_function",
       {report, check, symbol_elsewhere, main},
       {},
       2,
       3,
       {reason::symbols_misplaced},
       true,
       2},
      {"symbol_and_lines_of_another_function",
       {report, check, lines_and_symbol_elsewhere, main},
       {},
       2,
       3,
       {reason::symbols_misplaced, reason::unwind_tables_contradicted}},
      {"inlined_name_not_a_name", {report, garbled_check, holder, main}, {}, 2, 3, {reason::names_implausible}},
      // A thread's first frame, as glibc's clone3 has it, is described by
      // a table entry of its own that starts inside the function.
      {"thread_first_frame_starts_inside_its_function",
       {report, check, holder, thread_first},
       {},
       2,
       no_frame,
       {},
       false},
      {"main_thread_frame_starts_inside_its_function",
       {report, check, holder, main, thread_first},
       {},
       2,
       3,
       {reason::symbols_misplaced},
       true,
       4},
      {"frame_the_symbols_do_not_name",
       {report, check, holder, main, runtime_unnamed},
       {},
       2,
       3,
       {reason::frames_without_symbols}},
      {"unnamed_frame_under_a_note",
       {report, check, holder, main, runtime_unnamed},
       {reason::lookups_short_of_memory},
       2,
       3,
       {reason::lookups_short_of_memory}},
      {"main_missing", {report, check, holder}, {}, 2, no_frame, {}},
      // In a library that links the check, loaded by a program that does
      // not export main: main by its name alone, and where nothing names
      // it, a note.
      {"main_unknown_found_by_name", {report, check, holder, main}, {}, 2, 3, {}, true, no_frame, 0},
      {"main_unknown_and_unnamed",
       {report, check, holder, unnamed_main},
       {},
       2,
       no_frame,
       {reason::main_unknown},
       true,
       no_frame,
       0},
      {"check_placed_elsewhere", {report, check, elsewhere, main}, {}, 2, 3, {reason::check_misplaced}},
      {"check_in_another_file", {report, check, other_file, main}, {}, 2, 3, {reason::check_misplaced}},
      // A compiler that records the build directory as "." names sources "./src/...".
      {"check_placed_by_dotted_path", {report, check, dotted, main}, {}, 2, 3, {}},
      {"check_frame_unplaced", {report, check, unplaced, main}, {}, 2, 3, {reason::check_frame_unplaced}},
      // What the naming already said covers a line it lost.
      {"check_frame_unplaced_under_a_note",
       {report, check, unplaced, main},
       {reason::debug_information_damaged},
       2,
       3,
       {reason::debug_information_damaged}},
      // Without names, there is no place to hold against the report's.
      {"unnamed_frames_unchecked",
       {at(0x1256, 0x1200), at(check_pc, 0x1880), unnamed_main},
       {reason::no_symbols_nor_debug_file},
       1,
       2,
       {reason::no_symbols_nor_debug_file}},
  };
}

void check_frames_case(const frames_case& each)
{
  captured_trace trace;
  std::ranges::copy(each.frames, trace.frames.begin());
  trace.count = each.frames.size();
  trace.on_main_thread = each.main_thread;
  for (const reason given : each.given) {
    note(trace, given);
  }
  stack_trace_detail::check_frames(trace, each.main_at, check_pc, reported);
  EXPECT_EQ(trace.check_frame, each.check);
  EXPECT_EQ(trace.main_frame, each.main);
  EXPECT_EQ(notes_of(trace), each.notes);
  for (std::size_t i = 0; i < each.frames.size(); ++i) {
    EXPECT_EQ(trace.frames[i].function == nullptr, i == each.set_aside || each.frames[i].function == nullptr)
        << "frame " << i;
  }
}

// ---- What a name or a line may be ----

struct name_case {
  const char* name;
  const char* given;
  bool shown;
};

// Bytes a terminal would act on, or a decoder could read as such, are not
// text; well-formed UTF-8 of any length is.
std::vector<name_case> name_cases()
{
  return {
      {"plain", "check_extremes()", true},
      {"utf8",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x98\x83 \xf0\x9f\x98\x80",
       true},
      {"empty", "", false},
      {"none", nullptr, false},
      {"c0_control", "check\x01", false},
      {"escape", "\x1b[31mred", false},
      {"delete", "check\x7f", false},
      {"c1_control", "check\xc2\x85", false},
      {"c1_escape_sequence",
       "\xc2\x9b"
       "31m",
       false},
      {"overlong_slash", "\xc0\xaf", false},
      {"overlong_three_bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past_the_last_code_point", "\xf4\x90\x80\x80", false},
      {"cut_short", "\xe2\x98", false},
      {"lone_continuation", "\x80", false},
  };
}

struct names_case {
  const char* name;
  const char* from_lines;
  const char* from_symbols;
  bool agree;
};

// A name from the line tables against the symbol of the function that
// holds the frame.
std::vector<names_case> names_cases()
{
  return {
      {"alike", "main", "main", true},
      {"linkage_name", "_Z14check_extremesv", "_Z14check_extremesv", true},
      {"linkage_names_differ", "_Z14check_extremesv", "_Z13check_composedv", false},
      // One body serves a complete object's destructor and a base's.
      {"destructor_for_a_base", "_ZN4lateD2Ev", "_ZN4lateD1Ev", true},
      {"overloads_differ", "_Z4stepi", "_Z4stepl", false},
      {"source_name_mangled", "check_extremes", "_Z14check_extremesv", true},
      {"source_name_in_a_namespace", "walk", "_ZN18stack_trace_detail4walkERNS_14captured_traceE", true},
      {"source_name_in_an_anonymous_namespace", "run_caught",
       "_ZN18stack_trace_detail12_GLOBAL__N_110run_caughtENS_12guarded_workEb", true},
      {"source_name_a_part_of_a_longer_one", "walk", "_ZN18stack_trace_detail9walkaboutEv", false},
      {"source_name_not_in_the_symbol", "copy_nIPN18stack_trace_detail5frameEmS2_ET1_T_T0_S3_", "_Z14check_extremesv",
       false},
      {"source_name_a_part_of_an_identifier", "extremes", "_Z14check_extremesv", false},
      {"template", "run_work<int>", "_ZN18stack_trace_detail8run_workIiEEvPv", true},
      {"part_split_off", "_Z14check_extremesv", "_Z14check_extremesv.cold", true},
      {"copy_specialised", "check_extremes", "_Z14check_extremesv.constprop.0", true},
      // Link-time optimisation names the copy in the line tables too.
      {"copy_named_in_both", "_Z14check_extremesv.constprop.0", "_Z14check_extremesv.constprop.0", true},
      {"copies_of_different_functions", "_Z4mainv.constprop.0", "_Z14check_extremesv.constprop.0", false},
      {"lambda_named_by_its_place", "run_work<(lambda at src/stack_trace/trace.cpp:27:15)>",
       "_ZN18stack_trace_detail8run_workIZNS_12_GLOBAL__N_17captureERNS_14captured_traceEy11check_placeE3$_0EEvPv",
       true},
      {"operator", "operator()", "_ZZ4mainENKUlvE_clEv", true},
      {"name_cut_short", "perator()", "_ZZ4mainENKUlvE_clEv", false},
      {"operator_of_another_function", "operator()", "_Z14check_extremesv", false},
      {"lambda_of_another_function", "{lambda()#1}", "_Z14check_extremesv", false},
      {"source_name_an_enclosing_scope", "walk", "_ZN4walk3runEv", false},
      {"source_name_a_template_argument", "walk", "_ZN3run4stepI4walkEEvv", false},
      {"operator_with_brackets", "operator<", "_ZltRK1AS1_", true},
      {"conversion_operator", "operator bool", "_ZNK1AcvbEv", true},
      {"template_with_return_type", "step<walk>", "_Z4stepI4walkEvv", true},
      {"abi_tag", "name", "_Z4nameB5cxx11v", true},
      {"qualified_member", "run", "_ZNKR4walk3runEv", true},
      {"numbered_by_the_compiler", "__cxx_global_var_init.2", "__cxx_global_var_init.2", true},
      // A symbol the demangler cannot read, as clang mangles a template
      // whose requires-clause is in its arguments: the names it is made of
      // still tell.
      {"unreadable_symbol_holds_the_name", "fail_equal<int, 5UL>",
       "_ZN12check_detail10fail_equalIiLm5EQsr3stdE8integralIT_EEEvRKSt5arrayIS1_XT0_EES5_RKSt15source_location", true},
      {"unreadable_symbol_holds_another_name", "faxl_equal<int, 5UL>",
       "_ZN12check_detail10fail_equalIiLm5EQsr3stdE8integralIT_EEEvRKSt5arrayIS1_XT0_EES5_RKSt15source_location",
       false},
      {"unreadable_symbol_holds_a_longer_name", "fail_equal", "_ZN12check_detail110fail_equalITkSt8integraliEEvv",
       false},
      {"unreadable_symbol_and_an_operator", "operator()", "_ZN1aTkSt8integraliEclEv", true},
      {"c_names_differ", "main", "__libc_start_main", false},
      {"no_symbol", "main", nullptr, true},
      {"no_name", nullptr, "main", true},
  };
}

struct plausible_case {
  const char* name;
  const char* given;
  bool plausible;
};

std::vector<plausible_case> plausible_cases()
{
  return {
      {"identifier", "check_extremes", true},
      {"template", "run_work<int>", true},
      {"clang_lambda_argument", "run_work<(lambda at src/stack_trace/trace.cpp:27:15)>", true},
      {"operator", "operator()", true},
      {"operator_template", "operator<< <char>", true},
      {"destructor", "~scratch", true},
      {"numbered_by_the_compiler", "__cxx_global_var_init.2", true},
      {"a_file_name", "check.hpp", false},
      {"mangled", "_ZN18stack_trace_detail4walkERNS_14captured_traceE", true},
      {"none", nullptr, true},
      // What a string read a byte or a few off its start gives.
      {"operator_cut_short", "perator()", false},
      {"a_path", "gw32/bits", false},
      {"a_folder_path", "re/mingw-w64/include", false},
      {"starts_with_a_digit", "4walk", false},
      {"empty", "", false},
  };
}

struct source_case {
  const char* name;
  const char* left;
  const char* right;
  bool backslash;  // whether '\\' separates, as on Windows
  bool same;
};

std::vector<source_case> source_cases()
{
  return {
      {"alike", "src/main.cpp", "src/main.cpp", false, true},
      {"backslashes_on_windows", "src\\main.cpp", "src/main.cpp", true, true},
      {"backslashes_elsewhere", "src\\main.cpp", "src/main.cpp", false, false},
      {"another_file", "src/main.cpp", "src/check.hpp", true, false},
      {"a_longer_path", "src/main.cpp", "src/main.cpp.in", true, false},
  };
}

struct line_case {
  const char* name;
  const char* file;
  int line;
  int shown;
};

std::vector<line_case> line_cases()
{
  return {
      {"a_line", "src/main.cpp", 28, 28},
      // DWARF's line 0 is "no line"; below 0 is damage.
      {"line_zero", "src/main.cpp", 0, 0},
      {"line_below_zero", "src/main.cpp", -4, 0},
      {"no_file", nullptr, 28, 0},
      {"empty_file", "", 28, 0},
      {"file_not_text", "src/\xc2\x9bmain.cpp", 28, 0},
  };
}

}  // namespace

std::vector<reason> reasons_the_check_cases_give()
{
  std::vector<reason> given;
  for (const auto& each : walk_cases()) {
    given.push_back(each.note);
    given.push_back(each.unavailable);
    given.push_back(each.second_note);
  }
  for (const auto& each : frames_cases()) {
    given.insert(given.end(), each.notes.begin(), each.notes.end());
  }
  return given;
}

void register_check_cases()
{
  for (const auto& each : walk_cases()) {
    register_case("checks.walk", each.name, [each] { check_walk_case(each); });
  }
  for (const auto& each : keeping_cases()) {
    register_case("checks.keeping", each.name, [each] { check_keeping_case(each); });
  }
  for (const auto& each : frames_cases()) {
    register_case("checks.frames", each.name, [each] { check_frames_case(each); });
  }
  for (const auto& each : name_cases()) {
    register_case("checks.name", each.name, [each] {
      const char* shown = stack_trace_detail::shown_name(each.given);
      EXPECT_EQ(shown != nullptr, each.shown);
    });
  }
  for (const auto& each : names_cases()) {
    register_case("checks.names", each.name, [each] {
      EXPECT_EQ(stack_trace_detail::names_agree(each.from_lines, each.from_symbols), each.agree);
    });
  }
  for (const auto& each : plausible_cases()) {
    register_case("checks.plausible", each.name,
                  [each] { EXPECT_EQ(stack_trace_detail::is_plausible_name(each.given), each.plausible); });
  }
  for (const auto& each : source_cases()) {
    register_case("checks.source", each.name, [each] {
      EXPECT_EQ(stack_trace_detail::same_source(each.left, each.right, each.backslash), each.same);
    });
  }
  for (const auto& each : line_cases()) {
    register_case("checks.line", each.name,
                  [each] { EXPECT_EQ(stack_trace_detail::shown_line(each.file, each.line), each.shown); });
  }
}
