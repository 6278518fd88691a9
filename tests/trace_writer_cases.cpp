// The trace's writer (writer.*), run on fabricated traces: each case is a
// trace as the walk, the naming and the checks could leave it, and the
// text it must come out as, whole.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "findings.hpp"
#include "reasons.hpp"
#include "stderr_buffer.hpp"
#include "trace.hpp"
#include "trace_tables.hpp"
#include "writer.hpp"

namespace {

using stack_trace_detail::captured_trace;
using stack_trace_detail::finding;
using stack_trace_detail::frame;
using stack_trace_detail::no_frame;
using stack_trace_detail::reason;

struct named_frame {
  std::uintptr_t offset;
  const char* function = nullptr;
  const char* file = nullptr;
  int line = 0;
  bool inlined = false;
  const char* module = nullptr;  // a library's, for a frame outside the image
  bool placed = true;            // inside the image or a library: false for a bare address
  bool after_gap = false;        // the first past the frames the walk left out
  bool signal_return = false;    // the kernel's return from a signal handler
};

struct writer_case {
  const char* name;
  std::vector<named_frame> frames;
  std::size_t check = no_frame;
  std::size_t main = no_frame;
  std::vector<finding> notes{};
  finding unavailable{};
  stack_trace_detail::writing how{};
  const char* written = "";
  std::size_t left_out = 0;  // frames the walk left out
};

// failing-check's frames as a release build walks and names them.
std::vector<named_frame> failing_check_frames()
{
  return {
      {0x7e09, "_Z17write_stack_trace16stack_trace_formPKv11check_place", "./src/stack_trace/trace.cpp", 91},
      {0x1257, "_ZN12check_detail10fail_equalIiLm5EEEvRKSt5arrayIT_XT0_EES5_RKSt15source_location", "src/check.hpp",
       69},
      {0x189d, "_Z11check_equalIiLm5EEvRKSt5arrayIT_XT0_EES4_St15source_location", "src/check.hpp", 85, true},
      {0x189d, "_Z14check_extremesv", "tests/failing_check.cpp", 18},
      {0x173a, "main", "tests/failing_check.cpp", 25},
      {0x22123, "__libc_start_call_main"},
      {0x1770, "_start"},
  };
}

const std::string short_failing_check = "stack trace:\n"
                                        "  check_extremes()\n"
                                        "      at tests/failing_check.cpp:18\n"
                                        "  main\n"
                                        "      at tests/failing_check.cpp:25\n";

std::vector<writer_case> writer_cases()
{
  using stack_trace_form::full;
  const auto frames = failing_check_frames();
  std::vector<named_frame> unnamed;
  for (const auto& each : frames) {
    if (!each.inlined) {
      unnamed.push_back({each.offset});
    }
  }
  // As MinGW GCC's link-time optimisation leaves an inlined check.
  const std::vector<named_frame> nameless_inlined = {{0x1257, "fail_equal", "src/check.hpp", 74},
                                                     {0x189d, nullptr, "src/check.hpp", 90, true},
                                                     {0x189d, "check_extremes", "tests/failing_check.cpp", 18},
                                                     {0x173a, "main", "tests/failing_check.cpp", 25}};
  // Its full form, under the note for it, or under another that covers it.
  const std::string nameless_inlined_full = "stack trace, every frame (+offset: from the executable's start):\n"
                                            "  #0 +0x1257 fail_equal\n"
                                            "      at src/check.hpp:74\n"
                                            "  #1 +0x189d ??\n"
                                            "      at src/check.hpp:90 (inlined)\n"
                                            "  #2 +0x189d check_extremes\n"
                                            "      at tests/failing_check.cpp:18\n"
                                            "  #3 +0x173a main\n"
                                            "      at tests/failing_check.cpp:25\n";
  static const std::string nameless_inlined_unnamed =
      "note: some names or lines lost: inlined frames unnamed in the debug information\n" + nameless_inlined_full;
  static const std::string nameless_inlined_short_of_memory =
      "note: some names or lines lost: no memory was left to read them\n" + nameless_inlined_full;
  const std::string long_name(1500, 'n');
  std::string multibyte(1023, 'm');
  multibyte += "\xe2\x98\x83 and after";  // a snowman that the cut at 1,024 bytes would split
  static const std::string long_name_text = long_name;
  static const std::string multibyte_text = multibyte;
  return {
      {"short_form_from_the_check_to_main", frames, 3, 4, {}, {}, {}, short_failing_check.c_str()},
      {"full_form_numbers_every_frame",
       frames,
       3,
       4,
       {},
       {},
       {full, true, {}},
       "stack trace, every frame (+offset: from the executable's start):\n"
       "  #0 +0x7e09 write_stack_trace(stack_trace_form, void const*, check_place)\n"
       "      at src/stack_trace/trace.cpp:91\n"
       "  #1 +0x1257 void check_detail::fail_equal<int, 5ul>(std::array<int, 5ul> const&, std::array<int, 5ul> "
       "const&, std::source_location const&)\n"
       "      at src/check.hpp:69\n"
       "  #2 +0x189d void check_equal<int, 5ul>(std::array<int, 5ul> const&, std::array<int, 5ul> const&, "
       "std::source_location)\n"
       "      at src/check.hpp:85 (inlined)\n"
       "  #3 +0x189d check_extremes()\n"
       "      at tests/failing_check.cpp:18\n"
       "  #4 +0x173a main\n"
       "      at tests/failing_check.cpp:25\n"
       "  #5 +0x22123 __libc_start_call_main\n"
       "  #6 +0x1770 _start\n"},
      // As the symbols spell them, where the demangler fell short.
      {"names_left_mangled",
       frames,
       3,
       4,
       {},
       {},
       {stack_trace_form::short_form, false, {reason::demangling_stack_ran_out}},
       "note: names left mangled: the stack ran out while demangling them\n"
       "stack trace:\n"
       "  _Z14check_extremesv\n"
       "      at tests/failing_check.cpp:18\n"
       "  main\n"
       "      at tests/failing_check.cpp:25\n"},
      // An inlined function's frame that the debug information names none
      // for: said where it is shown, as "??" in the full form.
      {"inlined_frame_without_a_name",
       nameless_inlined,
       2,
       3,
       {},
       {},
       {full, true, {}},
       nameless_inlined_unnamed.c_str()},
      {"inlined_frame_without_a_name_not_shown",
       nameless_inlined,
       2,
       3,
       {},
       {},
       {},
       "stack trace:\n"
       "  check_extremes\n"
       "      at tests/failing_check.cpp:18\n"
       "  main\n"
       "      at tests/failing_check.cpp:25\n"},
      {"inlined_frame_without_a_name_under_a_note",
       nameless_inlined,
       2,
       3,
       {{reason::lookups_short_of_memory}},
       {},
       {full, true, {}},
       nameless_inlined_short_of_memory.c_str()},
      {"unreadable_name_as_it_is",
       {{0x189d, "_Z14check_extremesv"}, {0x173a, "_Zbroken"}},
       0,
       1,
       {},
       {},
       {},
       "note: names left mangled: the demangler cannot read some\n"
       "stack trace:\n  check_extremes()\n  _Zbroken\n"},
      // A constrained template's names as G++ 14 and clang mangle them,
      // each parameter's declaration before its argument, are read; one
      // whose requires-clause is in its template arguments, as clang
      // mangles fail_equal's when it is written with one, is not.
      {"constrained_template_demangled",
       {{0x1257, "_ZN12check_detail10fail_equalITkSt8integraliLm5EEEvRKSt5arrayIT_XT0_EES5_RKSt15source_location",
         "src/check.hpp", 69},
        {0x173a, "_Z11check_equalITkSt8integraliLm5EEvRKSt5arrayIT_XT0_EES4_St15source_location", "src/check.hpp", 90,
         true},
        {0x173a, "main", "tests/failing_check.cpp", 25}},
       0,
       2,
       {},
       {},
       {full, true, {}},
       "stack trace, every frame (+offset: from the executable's start):\n"
       "  #0 +0x1257 void check_detail::fail_equal<int, 5ul>(std::array<int, 5ul> const&, std::array<int, 5ul> "
       "const&, std::source_location const&)\n"
       "      at src/check.hpp:69\n"
       "  #1 +0x173a void check_equal<int, 5ul>(std::array<int, 5ul> const&, std::array<int, 5ul> const&, "
       "std::source_location)\n"
       "      at src/check.hpp:90 (inlined)\n"
       "  #2 +0x173a main\n"
       "      at tests/failing_check.cpp:25\n"},
      {"constrained_template_as_it_is",
       {{0x1257,
         "_ZN12check_detail10fail_equalIiLm5EQsr3stdE8integralIT_EEEvRKSt5arrayIS1_XT0_EES5_RKSt15source_location",
         "src/check.hpp", 69},
        {0x173a, "main", "tests/failing_check.cpp", 25}},
       0,
       1,
       {},
       {},
       {},
       "note: names left mangled: the demangler cannot read some\n"
       "stack trace:\n"
       "  _ZN12check_detail10fail_equalIiLm5EQsr3stdE8integralIT_EEEvRKSt5arrayIS1_XT0_EES5_RKSt15source_location\n"
       "      at src/check.hpp:69\n"
       "  main\n"
       "      at tests/failing_check.cpp:25\n"},
      // Names as the symbols spell them, asked for: nothing to say of them.
      {"unreadable_name_left_as_asked",
       {{0x189d, "_Z14check_extremesv"}, {0x173a, "_Zbroken"}},
       0,
       1,
       {},
       {},
       {stack_trace_form::short_form, false, {}},
       "stack trace:\n  _Z14check_extremesv\n  _Zbroken\n"},
      // Without names the frames keep their offsets, and the note says why.
      {"unnamed_frames_keep_their_offsets",
       unnamed,
       2,
       3,
       {{reason::no_symbols_nor_debug_file}},
       {},
       {},
       "note: frames unnamed: the executable has no symbols, nor a debug file for them\n"
       "stack trace:\n"
       "  +0x189d\n"
       "  +0x173a\n"},
      {"libraries_and_bare_addresses",
       {{0x189d, "_Z14check_extremesv"},
        {0x173a, "main"},
        {0x27e48, nullptr, nullptr, 0, false, "libc.so.6"},
        {0x7f00dead, nullptr, nullptr, 0, false, nullptr, false}},
       0,
       1,
       {},
       {},
       {full, true, {}},
       "stack trace, every frame (+offset: from the executable's start):\n"
       "  #0 +0x189d check_extremes()\n"
       "  #1 +0x173a main\n"
       "  #2 libc.so.6+0x27e48\n"
       "  #3 0x7f00dead ??\n"},
      // A check in a signal handler: the handler's return into the kernel
      // is shown as what it is, in the image, in a library or in no module.
      {"signal_frame_in_either_form",
       {{0x1f9a, "check_in_a_handler", "tests/shapes_check.cpp", 76},
        {0x2b0e0, nullptr, nullptr, 0, false, nullptr, true, false, true},
        {0x1a19, "main", "tests/shapes_check.cpp", 215}},
       0,
       2,
       {},
       {},
       {},
       "stack trace:\n"
       "  check_in_a_handler\n"
       "      at tests/shapes_check.cpp:76\n"
       "  <signal handler called>\n"
       "  main\n"
       "      at tests/shapes_check.cpp:215\n"},
      {"signal_frames_numbered",
       {{0x1f9a, "check_in_a_handler", "tests/shapes_check.cpp", 76},
        {0x2b0e0, nullptr, nullptr, 0, false, nullptr, true, false, true},
        {0x4ec, nullptr, nullptr, 0, false, "linux-vdso.so.1", true, false, true},
        {0x40028e9000, nullptr, nullptr, 0, false, nullptr, false, false, true},
        {0x1a19, "main", "tests/shapes_check.cpp", 215}},
       0,
       4,
       {},
       {},
       {full, true, {}},
       "stack trace, every frame (+offset: from the executable's start):\n"
       "  #0 +0x1f9a check_in_a_handler\n"
       "      at tests/shapes_check.cpp:76\n"
       "  #1 +0x2b0e0 <signal handler called>\n"
       "  #2 linux-vdso.so.1+0x4ec <signal handler called>\n"
       "  #3 0x40028e9000 <signal handler called>\n"
       "  #4 +0x1a19 main\n"
       "      at tests/shapes_check.cpp:215\n"},
      {"short_form_without_main",
       {{0x1257, "fail_equal"}, {0x189d, "check_extremes"}, {0x22123, "other"}},
       1,
       no_frame,
       {{reason::walk_damaged}},
       {},
       {},
       "note: the walk stopped before main: the unwind tables are damaged or missing\n"
       "stack trace:\n"
       "  check_extremes\n"
       "  other\n"},
      {"check_frame_not_found",
       frames,
       no_frame,
       4,
       {},
       {},
       {},
       "stack trace: the failed check's frame was not found\n"
       "note: set ARRAY_EXERCISE_BACKTRACE=full for every frame\n"},
      // Whatever order they were found in, notes come in the order of their kinds.
      {"notes_in_order",
       frames,
       3,
       4,
       {{reason::check_misplaced}, {reason::walk_too_deep}, {reason::debug_information_damaged}},
       {},
       {stack_trace_form::short_form, false, {reason::demangling_faulted}},
       "note: some names or lines lost: the executable's debug information is damaged\n"
       "note: source lines may be wrong: the check's frame is not at the report's line\n"
       "note: names left mangled: demangling them faulted\n"
       "note: the walk stopped before main: the stack is deeper than the trace goes\n"
       "stack trace:\n"
       "  _Z14check_extremesv\n"
       "      at tests/failing_check.cpp:18\n"
       "  main\n"
       "      at tests/failing_check.cpp:25\n"},
      {"one_line_without_a_trace",
       frames,
       3,
       4,
       {},
       {reason::walk_faulted},
       {},
       "stack trace unavailable: walking the stack faulted\n"},
      {"system_words_after_a_reason",
       {},
       no_frame,
       no_frame,
       {},
       {reason::no_guard, EPERM},
       {},
       "stack trace unavailable: faults cannot be caught: Operation not permitted\n"},
      // Past an 80-column console's edge, the system's words go on a line of their own.
      {"long_system_words_on_their_own_line",
       unnamed,
       2,
       3,
       {{reason::no_symbols_nor_debug_file, ENAMETOOLONG}},
       {},
       {},
       "note: frames unnamed: the executable has no symbols, nor a debug file for them:\n"
       "    File name too long\n"
       "stack trace:\n"
       "  +0x189d\n"
       "  +0x173a\n"},
      // A recursion: a frame met again at once, or two in turn, is one line
      // that says how many more times; frames the walk left out, one line
      // where they were, which no repeat runs across.
      {"frame_met_again",
       {{0x1900, "check", "r.cpp", 17},
        {0x18a0, "recurse", "r.cpp", 25},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x1700, "main", "r.cpp", 62}},
       0,
       6,
       {},
       {},
       {},
       "stack trace:\n"
       "  check\n      at r.cpp:17\n"
       "  recurse\n      at r.cpp:25\n"
       "  recurse\n      at r.cpp:27\n"
       "  (the frame above, 3 more times)\n"
       "  main\n      at r.cpp:62\n"},
      {"two_frames_met_again_in_turn",
       {{0x1900, "check", "r.cpp", 17},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1a20, "by_turns", "r.cpp", 48},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1a20, "by_turns", "r.cpp", 48},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1a20, "by_turns", "r.cpp", 48},
        {0x1700, "main", "r.cpp", 62}},
       0,
       7,
       {},
       {},
       {full, true, {}},
       "stack trace, every frame (+offset: from the executable's start):\n"
       "  #0 +0x1900 check\n      at r.cpp:17\n"
       "  #1 +0x1a10 in_turn\n      at r.cpp:38\n"
       "  #2 +0x1a20 by_turns\n      at r.cpp:48\n"
       "  (the 2 frames above, 2 more times)\n"
       "  #7 +0x1700 main\n      at r.cpp:62\n"},
      {"frames_left_out",
       {{0x1900, "check", "r.cpp", 17},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x18b0, "recurse", "r.cpp", 27, false, nullptr, true, true},
        {0x18b0, "recurse", "r.cpp", 27},
        {0x1700, "main", "r.cpp", 62}},
       0,
       5,
       {},
       {},
       {},
       "stack trace:\n"
       "  check\n      at r.cpp:17\n"
       "  recurse\n      at r.cpp:27\n"
       "  (the frame above, 1 more time)\n"
       "  (9936 frames left out)\n"
       "  recurse\n      at r.cpp:27\n"
       "  (the frame above, 1 more time)\n"
       "  main\n      at r.cpp:62\n",
       9936},
      // Two calls in turn, whose pair the gap falls inside: the line that
      // counts the frames left out comes where they were, before the
      // frame past them, and no pair is folded across it.
      {"frames_left_out_inside_a_pair",
       {{0x1900, "check", "r.cpp", 17},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1a20, "by_turns", "r.cpp", 48},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1a20, "by_turns", "r.cpp", 48, false, nullptr, true, true},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1a20, "by_turns", "r.cpp", 48},
        {0x1a10, "in_turn", "r.cpp", 38},
        {0x1700, "main", "r.cpp", 62}},
       0,
       8,
       {},
       {},
       {},
       "stack trace:\n"
       "  check\n      at r.cpp:17\n"
       "  in_turn\n      at r.cpp:38\n"
       "  by_turns\n      at r.cpp:48\n"
       "  in_turn\n      at r.cpp:38\n"
       "  (4950 frames left out)\n"
       "  by_turns\n      at r.cpp:48\n"
       "  in_turn\n      at r.cpp:38\n"
       "  (the 2 frames above, 1 more time)\n"
       "  main\n      at r.cpp:62\n",
       4950},
      {"long_name_cut", {{0x189d, long_name_text.c_str()}, {0x173a, "main"}}, 0, 1, {}, {}, {}, nullptr},
      {"cut_where_a_character_starts", {{0x189d, multibyte_text.c_str()}, {0x173a, "main"}}, 0, 1, {}, {}, {}, nullptr},
  };
}

// What long_name_cut and cut_where_a_character_starts must print: the name's
// first 1,024 bytes, or fewer where the 1,024th is inside a character.
std::string cut_text(const std::string& name)
{
  std::size_t end = 1024;
  while ((static_cast<unsigned char>(name[end]) & 0xc0U) == 0x80) {
    --end;
  }
  return "stack trace:\n  " + name.substr(0, end) + " [cut]\n  main\n";
}

void write_case(const writer_case& each)
{
  auto trace = std::make_unique<captured_trace>();
  for (const auto& given : each.frames) {
    frame& made = *trace->add();
    made.offset = given.offset;
    made.pc = given.offset;
    made.in_image = given.module == nullptr && given.placed;
    made.module = given.module;
    made.function = given.function;
    made.file = given.file;
    made.line = given.line;
    made.inlined = given.inlined;
    made.after_gap = given.after_gap;
    made.signal_return = given.signal_return;
  }
  trace->walked_left_out = each.left_out;
  trace->check_frame = each.check;
  trace->main_frame = each.main;
  for (const auto& given : each.notes) {
    note(*trace, given.why, given.error);
  }
  trace->unavailable = each.unavailable;
  // Room for the whole trace, so that nothing is written out before it is read back.
  std::array<char, std::size_t{1} << 14U> storage{};
  stderr_buffer out{storage};
  write_trace(out, *trace, each.how);
  const std::string written{out.held()};
  const std::string wanted =
      each.written != nullptr ? std::string{each.written} : cut_text(each.frames.front().function);
  EXPECT_EQ(written, wanted);
}

}  // namespace

std::vector<reason> reasons_the_writer_cases_give()
{
  std::vector<reason> given;
  for (const auto& each : writer_cases()) {
    for (const auto& note : each.notes) {
      given.push_back(note.why);
    }
    given.push_back(each.unavailable.why);
    given.push_back(each.how.left_mangled.why);
    // And what the writer finds itself.
    for (const auto& row : stack_trace_detail::reasons) {
      const std::string line = std::string{stack_trace_detail::lead_of(row.kind)}.append(row.words()) + "\n";
      if (row.what != reason::none && each.written != nullptr &&
          std::string_view{each.written}.find(line) != std::string_view::npos) {
        given.push_back(row.what);
      }
    }
  }
  return given;
}

void register_writer_cases()
{
  for (const auto& each : writer_cases()) {
    register_case("writer", each.name, [each] { write_case(each); });
  }
}
