// The trace's checks of itself (checks.*), run on fabricated walks and
// frames: each case is the trace as a walk and the naming could leave it,
// and what the checks must make of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "reasons.hpp"
#include "trace.hpp"
#include "trace_tables.hpp"

namespace {

using stack_trace_detail::captured_trace;
using stack_trace_detail::frame;
using stack_trace_detail::no_frame;
using stack_trace_detail::reason;

constexpr std::uintptr_t main_start = 0x1700;
constexpr std::uintptr_t check_pc = 0x189c;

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
};

std::vector<walk_case> walk_cases()
{
  const frame check = at(0x1890, 0x1880);
  const frame main = at(0x1740, main_start);
  const frame runtime = at(0x22120, 0x22100);
  std::vector<frame> circling = {at(0x9000, 0x8f00), at(0x9100, 0x9080)};
  for (int i = 0; i < 8; ++i) {
    circling.push_back(at(0x9200, 0x9180));
    circling.push_back(at(0x9300, 0x9280));
  }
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
      // Damaged unwind tables can make the walk repeat two frames.
      {"goes_in_circles", circling, 8, no_frame, reason::walk_circles},
      {"deeper_than_the_trace", too_deep, captured_trace::max_frames, no_frame, reason::walk_too_deep},
      {"no_frames", {}, 0, no_frame, reason::none, reason::no_frames},
  };
}

void check_walk_case(const walk_case& each)
{
  captured_trace trace;
  std::ranges::copy(each.walked, trace.walked.begin());
  trace.walked_count = each.walked.size();
  stack_trace_detail::check_walk(trace, main_start);
  EXPECT_EQ(trace.walked_count, each.kept);
  EXPECT_EQ(trace.walked_main, each.main);
  EXPECT_EQ(notes_of(trace), each.note == reason::none ? std::vector<reason>{} : std::vector{each.note});
  EXPECT_EQ(trace.unavailable.why, each.unavailable);
}

// ---- The frames, once named ----

struct frames_case {
  const char* name;
  std::vector<frame> frames;
  std::vector<reason> given;  // the notes the naming gave
  std::size_t check;          // where the check's frame is, or no_frame
  std::size_t main;           // where main's frame is, or no_frame
  std::vector<reason> notes;  // the notes after the checks
};

const check_place reported{"tests/failing_check.cpp", 18};

std::vector<frames_case> frames_cases()
{
  const frame trace_frame = at(0x7e08, 0x7d00, "write_stack_trace", "src/stack_trace/trace.cpp", 90);
  const frame report = at(0x1256, 0x1200, "fail_equal", "src/check.hpp", 69);
  const frame check = at(check_pc, 0x1880, "check_equal", "src/check.hpp", 85, true);
  const frame holder = at(check_pc, 0x1880, "check_extremes", "tests/failing_check.cpp", 18);
  const frame main = at(0x1739, main_start, "main", "tests/failing_check.cpp", 25);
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
  return {
      {"check_and_main_found", {trace_frame, report, check, holder, main}, {}, 3, 4, {}},
      // The functions inlined at the check's pc are the check itself.
      {"check_frame_past_what_is_inlined", {report, check, holder, main}, {}, 2, 3, {}},
      {"check_frame_missing", {trace_frame, report, main}, {}, no_frame, 2, {}},
      {"main_missing", {report, check, holder}, {}, 2, no_frame, {}},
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
  for (const reason given : each.given) {
    trace.note(given);
  }
  stack_trace_detail::check_frames(trace, main_start, check_pc, reported);
  EXPECT_EQ(trace.check_frame, each.check);
  EXPECT_EQ(trace.main_frame, each.main);
  EXPECT_EQ(notes_of(trace), each.notes);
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
  for (const auto& each : frames_cases()) {
    register_case("checks.frames", each.name, [each] { check_frames_case(each); });
  }
  for (const auto& each : name_cases()) {
    register_case("checks.name", each.name, [each] {
      const char* shown = stack_trace_detail::shown_name(each.given);
      EXPECT_EQ(shown != nullptr, each.shown);
    });
  }
  for (const auto& each : line_cases()) {
    register_case("checks.line", each.name,
                  [each] { EXPECT_EQ(stack_trace_detail::shown_line(each.file, each.line), each.shown); });
  }
}
