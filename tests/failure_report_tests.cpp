// A failed check's report and the stack trace after it: the report whole,
// before the buffered stdout; the switch that asks for the trace; the trace
// as each build of the program gives it; and a trace that what a parent
// holds back (stack, timers, signals) leaves as it would be.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "executable_file.hpp"
#include "expected_report.hpp"
#include "failure_support.hpp"
#include "harness.hpp"
#include "trace.hpp"

namespace failure_tests {
namespace {

using stack_trace_detail::hooked_deadline_seconds;

// ---- The report ----

// The program's own check, made to fail: the report places it in the
// program's source and shows expected on the left, composed on the right.
TEST_F(failure, program_check_location)
{
  const auto result = harness::run(harness::current_settings().forced_failure_program, with_trace(nullptr));
  EXPECT_EQ(result.exit_status, 101);
  const std::string err = result.err.value_or("");
  const auto location = expected::reported_location(err);
  EXPECT_TRUE(expected::names_check_in(location, "src/main.cpp"));
  EXPECT_EQ(err, expected::report(location, expected::program_left) + expected::trace_hint);
  EXPECT_EQ(result.out, "1  4");
}

// On a pipe or terminal shared by both streams, the whole report comes
// first and the buffered text after it.
TEST_F(failure, report_before_output)
{
  for (const auto shared : {harness::output_target::pipe, harness::output_target::terminal}) {
    SCOPED_TRACE(shared == harness::output_target::pipe ? "pipe" : "terminal");
    auto how = with_trace(nullptr);
    how.out = shared;
    how.err = harness::output_target::same_as_stdout;
    const auto result = harness::run(harness::current_settings().failing_check, how);
    EXPECT_EQ(result.exit_status, 101);
    const std::string both = result.err.value_or("");
    const auto seen = shared == harness::output_target::terminal ? harness::as_seen(both) : both;
    EXPECT_EQ(seen, expected::failing_check_report(seen) + expected::trace_hint + "1  4");
  }
}

// Blanks around the value do not count: cmd's "set NAME=full & program"
// keeps the space before the "&".
TEST_F(failure, stack_trace_switch)
{
  struct setting {
    const char* value;  // nullptr leaves the variable unset
    const char* heading;
  };
  for (const auto [value, heading] :
       {setting{nullptr, nullptr}, setting{"", nullptr}, setting{"0", nullptr}, setting{"0 ", nullptr},
        setting{" \t0", nullptr}, setting{"  ", nullptr}, setting{"1", "stack trace:"}, setting{"yes", "stack trace:"},
        setting{"00", "stack trace:"}, setting{"full", "stack trace, every frame"},
        setting{"full ", "stack trace, every frame"}, setting{"\tfull", "stack trace, every frame"},
        setting{"Full", "stack trace:"}}) {
    SCOPED_TRACE(value == nullptr ? std::string{"unset"} : std::string{"\""}.append(value).append("\""));
    const auto trace = trace_after_report(harness::run(harness::current_settings().failing_check, with_trace(value)));
    if (heading == nullptr) {
      EXPECT_EQ(trace, expected::trace_hint);
    } else {
      const auto parsed = without_build_notes(expected::parse_trace(trace));
      EXPECT_EQ(parsed.notes, std::vector<std::string>{}) << trace;
      EXPECT_TRUE(parsed.heading.starts_with(heading)) << trace;
    }
  }
}

// ---- The trace as built ----

// "FILE:LINE", and " (inlined)" after it for a function inlined into the next frame.
bool is_place(std::string_view place)
{
  if (place.ends_with(" (inlined)")) {
    place.remove_suffix(10);
  }
  const auto colon = place.rfind(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < place.size() &&
         place.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

// The full form numbers every frame from the innermost out, the trace's own
// and the C runtime's too, each with an offset into the executable or a
// library, or an address, and the program's frames with their source lines.
TEST_F(failure, full_stack_trace)
{
  const auto trace = trace_after_report(harness::run(harness::current_settings().failing_check, with_trace("full")));
  expect_trace(trace, named, false);
  const auto parsed = expected::parse_trace(trace);
  for (const auto& each : parsed.frames) {
    EXPECT_TRUE(expected::is_frame_address(each.address)) << each.address;
    for (const auto& place : each.places) {
      EXPECT_TRUE(is_place(place)) << place;
    }
  }
  // Frames beyond the program's own: main's caller in the C runtime and,
  // on Windows, the system's libraries, given by library.
  const auto names = expected::frame_names(parsed);
  const auto main_frame = std::ranges::find(names, "main");
  EXPECT_TRUE(main_frame != names.end() && main_frame + 1 != names.end()) << trace;
  if (on_windows()) {
    std::string lower = trace;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char each) { return static_cast<char>(std::tolower(each)); });
    EXPECT_NE(lower.find(" kernel32.dll+0x"), std::string::npos) << trace;
  }
}

// In the program itself main holds the check, and its frame gives the
// check's own line.
TEST_F(failure, program_short_stack_trace)
{
  const auto result = harness::run(harness::current_settings().forced_failure_program, with_trace("1"));
  EXPECT_EQ(result.exit_status, 101);
  const std::string err = result.err.value_or("");
  const auto location = expected::reported_location(err);
  EXPECT_EQ(err, expected::report(location, expected::program_left) + "stack trace:\n  main\n      at src/main.cpp:" +
                     std::to_string(expected::check_line("src/main.cpp")) + "\n");
}

// Builds that place a check otherwise than failing-check's: inside an
// inline function of a header that main calls, which an optimising build
// inlines there, and unoptimised, as a Debug build makes them, with the
// templates and inline functions in COMDAT groups whose dropped copies
// leave their units' ranges behind. Each trace runs from the function that
// holds the check, at the report's line, to main at its call, with no note.
struct check_build {
  const char* name;
  const char* program;  // the test program's file name, without .exe
  const char* holder;   // how the name of the function that holds the check starts
  const char* holder_source;
  const char* main_source;
  const char* main_call;  // the text of main's line that calls the holder
};

std::vector<check_build> check_builds()
{
  return {
      {"inside_an_inline_function", "inline-check", "check_composed", "tests/inline_check.hpp",
       "tests/inline_check.cpp", "check_composed(std::array"},
      {"inside_an_inline_function_unoptimised", "inline-check-unoptimised", "check_composed", "tests/inline_check.hpp",
       "tests/inline_check.cpp", "check_composed(std::array"},
      {"unoptimised", "failing-check-unoptimised", "check_extremes", "tests/failing_check.cpp",
       "tests/failing_check.cpp", "  check_extremes();"},
  };
}

// A frame's place as the trace gives it, without " (inlined)".
std::string place_of(const expected::trace_frame& each)
{
  if (each.places.size() != 1) {
    return "";
  }
  const std::string& place = each.places[0];
  return place.substr(0, place.find(" (inlined)"));
}

void check_build_traces(const check_build& build)
{
  const auto& given = harness::current_settings().check_builds;
  const auto program = std::ranges::find_if(
      given, [&](const std::string& each) { return std::filesystem::path{each}.stem() == build.program; });
  ASSERT_NE(program, given.end()) << "no --check-build for " << build.program;
  for (const char* form : {"1", "full"}) {
    SCOPED_TRACE(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
    const auto result = harness::run(*program, with_trace(form));
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "1  4");
    const std::string trace = expected::after_report(result.err.value_or(""));
    const auto parsed = without_build_notes(expected::parse_trace(trace));
    ASSERT_EQ(parsed.problem, "") << trace;
    EXPECT_EQ(parsed.notes, std::vector<std::string>{}) << trace;
    // An inlined holder is unnamed where the debug information names no
    // inlined function, and found by its place.
    const std::string holder_place =
        std::string{build.holder_source} + ":" + std::to_string(expected::check_line(build.holder_source));
    const auto holder = std::ranges::find_if(parsed.frames, [&](const expected::trace_frame& each) {
      return each.name.starts_with(build.holder) ||
             (harness::mingw_gcc_lto() && (each.name.empty() || each.name == "??") && place_of(each) == holder_place);
    });
    ASSERT_NE(holder, parsed.frames.end()) << trace;
    ASSERT_NE(holder + 1, parsed.frames.end()) << trace;
    EXPECT_EQ(place_of(*holder), holder_place) << trace;
    EXPECT_EQ(holder[1].name, "main") << trace;
    EXPECT_EQ(place_of(holder[1]),
              std::string{build.main_source} + ":" +
                  std::to_string(expected::find_in_source(build.main_source, build.main_call).first))
        << trace;
    if (form[0] == '1') {
      EXPECT_EQ(parsed.frames.size(), 2U) << trace;
    }
  }
}

// A check that fails where main is not on the stack: the report names the
// thread and the check, and the trace runs from the function that holds the
// check, at the report's line, to where the walk ends as it should, with no
// note, as nothing is damaged.
//
// Notes that are true may remain: clang's line tables do not describe the function that runs a unit's
// initialisers, so the initialiser inlined into it stands for it there,
// under another name than its symbol's, which the unwind tables confirm
// (and so is shown, the line tables' set aside); and on s390x, where the C
// library is linked in (Debian 13's cross one makes a static-pie), a
// thread's first frame is in its clone's thread_start, a label that the
// symbol table gives no function, and so the one frame it cannot name.
bool thread_start_is_a_label(const expected::parsed_trace& parsed)
{
  constexpr std::uint32_t s390 = 22;
  const auto& given = harness::current_settings();
  const auto unnamed = [](const expected::trace_frame& each) { return each.name.empty() || each.name == "??"; };
  return executable_file::file{given.thread_check}.machine() == s390 && !given.dynamic && !parsed.frames.empty() &&
         unnamed(parsed.frames.back()) && std::ranges::none_of(parsed.frames.begin(), parsed.frames.end() - 1, unnamed);
}

void expect_trace_outside_main(const std::string& err, const std::string& thread, const char* holder,
                               const char* source, bool short_form)
{
  const std::string lead = "thread '" + thread + "' stopped at a failed check at ";
  ASSERT_TRUE(err.starts_with(lead) && err.find(":\n") != std::string::npos) << err;
  EXPECT_TRUE(expected::names_check_in(err.substr(lead.size(), err.find(":\n") - lead.size()), source));
  const std::string trace = expected::after_report(err);
  const auto parsed = without_build_notes(expected::parse_trace(trace));
  ASSERT_EQ(parsed.problem, "") << trace;
  auto notes = parsed.notes;
  const bool clang = harness::current_settings().compiler == "Clang";
  const bool label_first = thread != "main" && thread_start_is_a_label(parsed);
  std::erase_if(notes, [clang, label_first](const std::string& note) {
    return ((on_windows() || clang) &&
            (note == "note: names may be wrong: the line tables and the symbols disagree" ||
             note == "note: names may be wrong: the line tables' names set aside for the symbols'")) ||
           (label_first && note == "note: some names or lines lost: the symbols name no function at some frames");
  });
  EXPECT_EQ(notes, std::vector<std::string>{}) << trace;
  const auto found = std::ranges::find_if(
      parsed.frames, [&](const expected::trace_frame& each) { return each.name.starts_with(holder); });
  ASSERT_NE(found, parsed.frames.end()) << trace;
  if (short_form) {
    EXPECT_EQ(found, parsed.frames.begin()) << trace;
  }
  EXPECT_EQ(place_of(*found), std::string{source} + ":" + std::to_string(expected::check_line(source))) << trace;
}

// On a thread of the program's own, the report names the thread by the
// name it was given, or says that it was given none; the walk ends at the
// thread's first frame. So it does in the destructor of one of the thread's
// thread_local objects, as the thread ends, which on Windows runs under the
// thread library's lock that exit() would wait for.
TEST_F(failure, check_on_a_thread)
{
  struct thread_name {
    const char* name;
    const char* given;
    const char* shown;
    bool as_it_ends = false;
  };
  for (const thread_name& each :
       {thread_name{"unnamed", nullptr, "<unnamed>"}, thread_name{"named", "worker", "worker"},
        thread_name{"named with a control", "\x1b[2Jw", "?[2Jw"},
        thread_name{"in a thread_local destructor", nullptr, "<unnamed>", true}}) {
    for (const char* form : {"1", "full"}) {
      SCOPED_TRACE(std::string{each.name} + ", ARRAY_EXERCISE_BACKTRACE=" + form);
      auto how = with_trace(form);
      if (each.given != nullptr) {
        how.environment.push_back(std::string{"ARRAY_EXERCISE_TEST_THREAD_NAME="} + each.given);
      }
      if (each.as_it_ends) {
        how.environment.emplace_back("ARRAY_EXERCISE_TEST_THREAD_LOCAL=1");
      }
      const auto result = harness::run(harness::current_settings().thread_check, how);
      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.out, "1  4");
      expect_trace_outside_main(result.err.value_or(""), each.shown, "check_on_a_thread", "tests/thread_check.cpp",
                                form[0] == '1');
    }
  }
}

// Before main starts, in a static object's constructor, and after it
// returns or calls exit, in an exit handler and in a static object's
// destructor: the walk ends at the program's entry point, and "1  4" is
// written once, after the report, if it was written at all.
TEST_F(failure, check_outside_main)
{
  // In a dynamically linked program, the walk goes on into the C runtime's
  // start in libc.so; on ARM and MIPS it ends there without a frame that
  // says the walk is over, as one cut short by missing tables does.
  constexpr std::uint32_t arm = 40;
  constexpr std::uint32_t mips = 8;
  const auto& program = harness::current_settings().outside_main_check;
  if (const auto machine = executable_file::file{program}.machine(); machine == arm || machine == mips) {
    GTEST_SKIP() << "on ARM and MIPS a walk out of the C runtime's start cannot be told from one cut short";
  }
  // Once the process is ending, the run ends at once: exit is not called
  // again, and what exit had still to run, the mark last of all, does not.
  struct moment {
    const char* when;
    const char* out;
    bool ending;
  };
  for (const moment& each :
       {moment{"constructor", "", false}, moment{"exit-handler", "1  4", true}, moment{"exit-call", "1  4", true},
        moment{"destructor", "1  4", true}, moment{"thread-local-destructor", "1  4", true}}) {
    // (The sanitizers' builds link libstdc++ as a shared library, whose
    // registration of thread_local objects the link cannot follow.)
    if (harness::current_settings().sanitized && std::string_view{each.when} == "thread-local-destructor") {
      std::printf("left out, %s: libstdc++ is a shared library under the sanitizers\n", each.when);
      continue;
    }
    for (const char* form : {"1", "full"}) {
      SCOPED_TRACE(std::string{each.when} + ", ARRAY_EXERCISE_BACKTRACE=" + form);
      auto how = with_trace(form);
      how.environment.push_back(std::string{"ARRAY_EXERCISE_TEST_WHEN="} + each.when);
      how.environment.emplace_back("ARRAY_EXERCISE_TEST_EXIT_MARK=1");
      const auto result = harness::run(program, how);
      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.out, each.out);
      const std::string err = result.err.value_or("");
      const bool marked = err.find("exit handlers ran") != std::string::npos;
      EXPECT_EQ(marked, !each.ending) << err;
      const std::string trace = marked ? err.substr(0, err.find("exit handlers ran")) : err;
      expect_trace_outside_main(trace, "main", "check_outside_main", "tests/outside_main_check.cpp", form[0] == '1');
    }
    // On one pipe for both streams, "1  4" follows the report, as it does
    // after a check in main.
    if (each.ending) {
      SCOPED_TRACE(std::string{each.when} + ", stderr on stdout's pipe");
      auto how = with_trace("0");
      how.environment.push_back(std::string{"ARRAY_EXERCISE_TEST_WHEN="} + each.when);
      how.err = harness::output_target::same_as_stdout;
      const std::string both = harness::run(program, how).err.value_or("");
      EXPECT_TRUE(both.starts_with("thread 'main' stopped at a failed check at ")) << both;
      EXPECT_TRUE(both.ends_with(expected::trace_hint + "1  4")) << both;
    }
  }
}

// The short trace a test program gives with environment, into trace, once
// the rest of the run is checked: 101, and "1  4".
expected::parsed_trace short_trace_of(const std::string& program, const std::vector<std::string>& environment,
                                      std::string& trace)
{
  auto how = with_trace("1");
  how.environment.insert(how.environment.end(), environment.begin(), environment.end());
  const auto result = harness::run(program, how);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "1  4");
  trace = expected::after_report(result.err.value_or(""));
  return without_build_notes(expected::parse_trace(trace));
}

// A check in a function of another shape than failing-check's, called from
// main: the short form runs from the function that holds the check, at the
// check's line, to main, with no note. So too in a signal handler, which
// the kernel calls: its return into the kernel is a frame of its own, and
// the frame the signal stopped is placed where it stopped; on a worker
// thread the walk ends at the thread's start, and on a context that
// makecontext made, at the context's.
TEST_F(failure, check_in_other_shapes)
{
  enum class called { from_main, by_a_signal, by_a_signal_on_a_worker, on_a_context };
  struct shape {
    const char* name;
    const char* holder;            // what the name of the function that holds the check holds
    const char* marker = nullptr;  // the check's comment, if not the shape's name
    called how = called::from_main;
  };
  const std::vector<shape> shapes = {
      {"lambda", "operator()"},
      {"pointer", "check_through_a_pointer"},
      {"function", "check_through_a_function"},
      {"template", "check_in_a_template"},
      {"virtual", "check"},
      {"raised", "check_in_a_handler", "handler", called::by_a_signal},
      {"timer", "check_in_a_handler", "handler", called::by_a_signal},
      {"fault", "check_in_a_handler", "handler", called::by_a_signal},
      {"alternate-stack", "check_in_a_handler", "handler", called::by_a_signal},
      {"worker", "check_in_a_handler", "handler", called::by_a_signal_on_a_worker},
      {"context", "check_on_a_context", nullptr, called::on_a_context},
  };
  const auto& program = harness::current_settings().shapes_check;
  const unwinder_limits limits = limits_of(program);
  for (const shape& each : shapes) {
    SCOPED_TRACE(each.name);
    const bool by_a_signal = each.how == called::by_a_signal || each.how == called::by_a_signal_on_a_worker;
    if (on_windows() && each.how != called::from_main) {
      continue;  // a Windows program has no signal handlers of this kind, nor contexts
    }
    if (harness::current_settings().sanitized && std::string_view{each.name} == "fault") {
      std::printf("left out, %s: the sanitizers' runtime reports a fault as its own\n", each.name);
      continue;
    }
    if (by_a_signal && limits.skip_signals) {
      std::printf("left out, %s: %s\n", each.name, limits.signals);
      continue;
    }
    std::string trace;
    const auto parsed = short_trace_of(program, {std::string{"ARRAY_EXERCISE_TEST_SHAPE="} + each.name}, trace);
    ASSERT_EQ(parsed.problem, "") << trace;
    if (harness::mingw_gcc_lto() && std::string_view{each.name} == "lambda") {
      // The lambda's clone has no entry of its own in this build's debug
      // information: its frame has the inlined check's line, and the notes
      // say that it may be wrong.
      EXPECT_EQ(parsed.notes, (std::vector<std::string>{
                                  "note: source lines may be wrong: a frame's line is not in its function's file",
                                  "note: source lines may be wrong: the check's frame is not at the report's line"}))
          << trace;
      EXPECT_EQ(parsed.frames.back().name, "main") << trace;
      continue;
    }
    const std::vector<std::string> circled{"note: the walk stopped before main: the unwind tables lead in circles"};
    if (by_a_signal && limits.signals_may_circle != nullptr && parsed.notes == circled) {
      std::printf("%s, met: %s\n", each.name, limits.signals_may_circle);
      EXPECT_NE(parsed.frames.front().name.find(each.holder), std::string::npos) << trace;
      continue;
    }
    const bool context_cut = each.how == called::on_a_context && limits.contexts != nullptr;
    if (context_cut) {
      std::printf("%s: %s\n", each.name, limits.contexts);
    }
    EXPECT_EQ(
        parsed.notes,
        context_cut
            ? std::vector<std::string>{"note: the walk stopped before main: the unwind tables are damaged or missing"}
            : std::vector<std::string>{})
        << trace;
    ASSERT_GE(parsed.frames.size(), context_cut ? 1U : 2U) << trace;
    const auto& holder = parsed.frames.front();
    // As the line tables name it ("operator()"), or as the symbols do
    // ("main::{lambda(int)#1}::operator()(int) const", a virtual
    // function's with its class's name).
    EXPECT_NE(holder.name.find(each.holder), std::string::npos) << trace;
    const std::string source = "tests/shapes_check.cpp";
    const std::string marker = std::string{"// checked: "} + (each.marker != nullptr ? each.marker : each.name);
    EXPECT_EQ(place_of(holder), source + ":" + std::to_string(expected::find_in_source(source, marker).first)) << trace;
    const bool signal_named = by_a_signal && limits.signals == nullptr;
    EXPECT_EQ(parsed.frames.size() > 1 && parsed.frames[1].name == "<signal handler called>", signal_named) << trace;
    const auto& last = parsed.frames.back();
    const bool reaches_main =
        std::ranges::any_of(parsed.frames, [](const auto& frame) { return frame.name == "main"; });
    switch (each.how) {
    case called::from_main:
    case called::by_a_signal:
      EXPECT_EQ(last.name, "main") << trace;
      break;
    case called::by_a_signal_on_a_worker:
      EXPECT_FALSE(reaches_main) << trace;
      break;
    case called::on_a_context:
      // At glibc's function that a context's function returns to
      // (__start_context, __startcontext), or in the C library that holds it.
      EXPECT_FALSE(reaches_main) << trace;
      if (!context_cut) {
        EXPECT_TRUE(last.name.find("context") != std::string::npos || last.address.find(".so") != std::string::npos)
            << trace;
      }
      break;
    }
  }
}

// A check at the bottom of a recursion: a function that calls itself, or
// two that call each other, give one return address many times, each at a
// place of its own on the stack, which is no circle. The short form runs
// from the check, through every level, to main: the levels met again at
// once folded into a line that says how many more times, and past the
// trace's storage the levels between its first and its last frames left
// out, on a line that says how many.
TEST_F(failure, check_in_a_recursion)
{
  struct recursion {
    const char* name;
    int depth;
    bool mutual;
  };
  for (const recursion& each : {recursion{"a few calls deep", 5, false}, recursion{"many calls deep", 40, false},
                                recursion{"by turns", 5, true}, recursion{"by turns, many calls deep", 40, true},
                                recursion{"deeper than the trace keeps", 200, false},
                                recursion{"by turns, thousands of calls deep", 5000, true}}) {
    SCOPED_TRACE(each.name);
    std::vector<std::string> environment{"ARRAY_EXERCISE_TEST_DEPTH=" + std::to_string(each.depth)};
    if (each.mutual) {
      environment.emplace_back("ARRAY_EXERCISE_TEST_MUTUAL=1");
    }
    std::string trace;
    const auto parsed = short_trace_of(harness::current_settings().recursion_check, environment, trace);
    ASSERT_EQ(parsed.problem, "") << trace;
    ASSERT_FALSE(parsed.frames.empty()) << trace;
    EXPECT_TRUE(parsed.frames.front().name.starts_with("check_at_the_bottom")) << trace;
    const auto shown = std::ranges::count_if(
        parsed.frames, [](const expected::trace_frame& frame) { return frame.name.starts_with("recurse"); });
    EXPECT_EQ(parsed.notes, std::vector<std::string>{}) << trace;
    EXPECT_EQ(static_cast<std::size_t>(shown) + parsed.repeated_frames + parsed.left_out_frames,
              static_cast<std::size_t>(each.depth) + 1)
        << trace;
    EXPECT_EQ(parsed.frames.back().name, "main") << trace;
    EXPECT_LT(parsed.frames.size(), 12U) << trace;
    EXPECT_EQ(parsed.left_out_frames > 0, each.depth > 60) << trace;
  }
}

// Every source the full form places a frame in is there: in the tree, or
// a system's header where the system keeps it. (With link-time
// optimisation, a library's sources were once named from the folder of the
// program's link: "../src/stack_trace/src/stack_trace/trace.cpp".)
TEST_F(failure, full_form_places_exist)
{
  const auto result = harness::run(harness::current_settings().failing_check, with_trace("full"));
  const std::string trace = expected::after_report(result.err.value_or(""));
  const auto parsed = expected::parse_trace(trace);
  ASSERT_EQ(parsed.problem, "") << trace;
  std::size_t placed = 0;
  for (const auto& each : parsed.frames) {
    for (std::string place : each.places) {
      place = place.substr(0, place.find(" (inlined)"));
      std::string file = place.substr(0, place.rfind(':'));
      std::ranges::replace(file, '\\', '/');
      const std::filesystem::path path = file.starts_with('/')
                                             ? std::filesystem::path{file}
                                             : std::filesystem::path{harness::current_settings().source_dir} / file;
      EXPECT_TRUE(std::filesystem::is_regular_file(path)) << place << " is not a file: " << path << "\n" << trace;
      ++placed;
    }
  }
  EXPECT_GT(placed, 2U) << trace;
}

// Windows loads an image wherever it likes, and the trace's lookups undo
// that: a DLL built from failing-check's code, moved by the loader because
// it asks for the .exe's own base, names its frames as the .exe does.
TEST_F(failure, relocated_image)
{
  for (const char* form : {"1", "full"}) {
    SCOPED_TRACE(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
    const auto result = harness::run(harness::current_settings().dll_host, with_trace(form));
    ASSERT_NE(result.exit_status, 3) << "the loader did not move the DLL";
    expect_trace(trace_after_report(result), named, form[0] == '1');
  }
}

// On a platform that is neither Linux nor Windows the trace reads no
// executable: the frames are given by address, and the short form still
// stops at main, which holds the check here.
TEST_F(failure, trace_elsewhere)
{
  if (on_windows()) {
    GTEST_SKIP() << "a build for another platform is made on Linux";
  }
  const auto result = harness::run(harness::current_settings().elsewhere_program, with_trace("1"));
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "1  4");
  const auto parsed = expected::parse_trace(expected::after_report(result.err.value_or("")));
  ASSERT_EQ(parsed.problem, "");
  EXPECT_EQ(parsed.notes, std::vector<std::string>{elsewhere_note});
  ASSERT_EQ(parsed.frames.size(), 1U);
  EXPECT_TRUE(parsed.frames[0].address.starts_with("0x")) << parsed.frames[0].address;
}

// Linked dynamically, the C library is a library of its own: the frames
// after main's are given by its name and the offset into it.
TEST_F(failure, shared_library_frames)
{
  if (on_windows()) {
    GTEST_SKIP() << "a Windows build's system libraries are given by name in full_stack_trace";
  }
  const auto trace = trace_after_report(harness::run(harness::current_settings().dynamic_program, with_trace("full")));
  expect_trace(trace, named, false);
  const auto parsed = expected::parse_trace(trace);
  const auto main_frame =
      std::ranges::find_if(parsed.frames, [](const expected::trace_frame& each) { return each.name == "main"; });
  ASSERT_TRUE(main_frame != parsed.frames.end() && main_frame + 1 != parsed.frames.end()) << trace;
  EXPECT_TRUE((main_frame + 1)->address.starts_with("libc.so.6+0x")) << trace;
}

// A check in a shared library: one the program links, whose check takes
// the trace the program exports, and one the program dlopen()s, which links
// a trace of its own into a program that exports nothing, not even main.
// The library's frames are named and placed from its own file, and main's
// frame, in the program, from the program's.
TEST_F(failure, check_in_a_library)
{
  struct library_case {
    const char* name;
    const std::string& host;
    const char* library;
    const char* call;
  };
  const auto& given = harness::current_settings();
  for (const library_case& each :
       {library_case{"linked, the program's trace", given.library_host_exported, "libcheck-exported.so",
                     "  verify_in_library();"},
        library_case{"dlopen()ed, a trace of its own", given.library_host_loader, "libcheck-own.so", "  verify();"}}) {
    if (each.host.empty()) {
      GTEST_SKIP() << "a shared library's check is built on Linux";
    }
    for (const char* form : {"1", "full"}) {
      SCOPED_TRACE(std::string{each.name} + ", ARRAY_EXERCISE_BACKTRACE=" + form);
      const auto result = harness::run(each.host, with_trace(form));
      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.out, "1  4");
      const std::string err = result.err.value_or("");
      expect_trace_outside_main(err, "main", "verify_in_library", "tests/library_check.cpp", form[0] == '1');
      const auto parsed = without_build_notes(expected::parse_trace(expected::after_report(err)));
      const auto check = std::ranges::find_if(
          parsed.frames, [](const expected::trace_frame& frame) { return frame.name == "verify_in_library"; });
      ASSERT_NE(check, parsed.frames.end()) << err;
      ASSERT_NE(check + 1, parsed.frames.end()) << err;
      EXPECT_EQ((check + 1)->name, "main") << err;
      EXPECT_EQ(place_of(*(check + 1)),
                "tests/library_host.cpp:" +
                    std::to_string(expected::find_in_source("tests/library_host.cpp", each.call).first))
          << err;
      if (form[0] == '1') {
        EXPECT_EQ(parsed.frames.size(), 2U) << err;
      } else {
        EXPECT_TRUE(check->address.starts_with(std::string{each.library} + "+0x")) << err;
      }
    }
  }
}

// A check deeper below main than the trace keeps frames: the frames at the
// check's end and at main's, and between them a line that says how many
// were left out.
TEST_F(failure, deeper_than_the_trace)
{
  for (const char* form : {"1", "full"}) {
    SCOPED_TRACE(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
    const auto result = harness::run(harness::current_settings().deep_check, with_trace(form));
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "1  4");
    const auto parsed = without_build_notes(expected::parse_trace(expected::after_report(result.err.value_or(""))));
    ASSERT_EQ(parsed.problem, "") << result.err.value_or("");
    EXPECT_EQ(without_line_notes(parsed.notes), std::vector<std::string>{});
    EXPECT_GT(parsed.left_out_frames, 0U) << result.err.value_or("");
    const auto names = expected::frame_names(parsed);
    EXPECT_EQ(std::ranges::count(names, "main"), 1) << result.err.value_or("");
    EXPECT_TRUE(std::ranges::any_of(names, [](const auto& name) { return name.starts_with("void descend<0>()"); }) ||
                !harness::linkage_names_in_line_tables())
        << result.err.value_or("");
  }
}

// ---- What a parent holds back ----

// The demangler takes stack in proportion to a name: where only it runs
// out, the frames keep their names as the symbols spell them, and say so.
// (clang's line tables name the long frame without its parameters, which
// only the demangler would add: there the demangler has only the short
// names to read, and may not run out.)
TEST_F(failure, demangler_out_of_stack)
{
  if (on_windows()) {
    GTEST_SKIP() << no_limits;
  }
  if (!harness::current_settings().emulator.empty()) {
    GTEST_SKIP() << "under " << harness::current_settings().emulator
                 << ": a parent's limits bound the emulator, not the program";
  }
  const std::string frame = "check_under<std::integer_sequence<int, 0, 1, 2, 3";
  const std::string demangled_parameters = ">(std::integer_sequence<int, 0, 1, 2, 3";
  struct limit {
    long stack;
    const char* note;
  };
  for (const auto [stack, note] : {limit{8L << 20, nullptr}, limit{48L << 10, demangler_out_of_stack_note.c_str()}}) {
    for (const char* form : {"1", "full"}) {
      SCOPED_TRACE(std::to_string(stack) + " bytes of stack, ARRAY_EXERCISE_BACKTRACE=" + form);
      auto how = with_trace(form);
      how.limits = {{RLIMIT_STACK, stack}};
      const auto result = harness::run(harness::current_settings().long_name_check, how);
      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.out, "1  4");
      const std::string err = result.err.value_or("");
      const auto parsed = expected::parse_trace(expected::after_report(err));
      ASSERT_EQ(parsed.problem, "") << err;
      const auto notes = without_line_notes(parsed.notes);
      const bool clang = harness::current_settings().compiler == "Clang";
      EXPECT_TRUE(notes == (note == nullptr ? std::vector<std::string>{} : std::vector<std::string>{note}) ||
                  (clang && notes.empty()))
          << err;
      const auto names = expected::frame_names(parsed);
      const auto has = [&](const std::string& text) {
        return std::ranges::any_of(names, [&](const auto& name) { return name.find(text) != std::string::npos; });
      };
      const bool mangled = std::ranges::any_of(names, [](const auto& name) { return name.starts_with("_Z"); });
      if (note == nullptr) {
        EXPECT_TRUE(has(frame)) << err;
        EXPECT_FALSE(mangled) << err;
      } else {
        EXPECT_FALSE(has(demangled_parameters)) << err;
        EXPECT_TRUE(has(frame) || mangled) << err;
      }
    }
  }
}

// The line tables' names read from the wrong place (.debug_str's offset
// moved on by 7 bytes) and the symbols whole: each frame's own function is
// named by its symbol, which starts where the unwind tables start it, not
// by the line tables' name, and the note says that source was set aside.
TEST_F(failure, line_tables_names_set_aside)
{
  const scratch_folder scratch;
  const auto copy = scratch.copy_of(harness::current_settings().failing_check);
  executable_file::file damaged{copy};
  const auto strings = damaged.find(".debug_str");
  damaged.write(strings.offset_field, strings.field_width, damaged.read(strings.offset_field, strings.field_width) + 7);
  damaged.save();
  const auto result = harness::run(copy.string(), with_trace("1"));
  const std::string trace = trace_after_report(result);
  const auto parsed = without_build_notes(expected::parse_trace(trace));
  ASSERT_EQ(parsed.problem, "") << trace;
  const std::string set_aside = "note: names may be wrong: the line tables' names set aside for the symbols'";
  EXPECT_TRUE(std::ranges::find(parsed.notes, set_aside) != parsed.notes.end()) << trace;
  EXPECT_TRUE(std::ranges::find(parsed.notes, "note: names may be wrong: the line tables and the symbols disagree") ==
              parsed.notes.end())
      << trace;
  EXPECT_TRUE(program_frames_as(parsed, naming::with_lines, true)) << trace;
}

// A parent's own timer works as it would without the trace's: an alarm it
// set before exec ends a trace that runs long with SIGALRM, when it rings.
TEST_F(failure, parent_alarm_rings)
{
  if (on_windows()) {
    GTEST_SKIP() << "a Windows parent hands down no alarm";
  }
  auto how = with_trace("1");
  how.environment.emplace_back("ARRAY_EXERCISE_TRACE_HOOK=spin-naming");
  how.alarm = std::chrono::milliseconds{500};
  const auto started = std::chrono::steady_clock::now();
  const auto result = harness::run(harness::current_settings().hooked_program, how);
  EXPECT_EQ(result.signal, SIGALRM);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{hooked_deadline_seconds})
      << "the alarm rang after the trace's own deadline";
}

// After a jump out of guarded work, the run ends at once: whatever the work
// was doing, exit handlers, which may need what it left locked, do not run.
// Where nothing jumped, the run ends through exit as usual. On Windows the
// code also runs from a DLL, whose exit handlers run only when the system
// tells it that the process is ending, which ending at once must not do:
// the system's walk may have left the loader's lock held.
TEST_F(failure, exit_handlers_after_a_jump)
{
  struct ending {
    const char* name;
    const char* hook;
    bool handlers_run;
  };
  std::vector<std::pair<const char*, std::string>> programs{{"a program", harness::current_settings().hooked_program}};
  if (on_windows()) {
    programs.emplace_back("a DLL", harness::current_settings().dll_host);
  }
  for (const auto& [where, program] : programs) {
    for (const ending& each :
         {ending{"a fault while naming", "fault-naming", false},
          ending{"time running out while naming", "spin-naming", false}, ending{"no fault", "none", true}}) {
      SCOPED_TRACE(std::string{each.name} + ", in " + where);
      if (each.hook == std::string_view{"spin-naming"} && !deadline_seen(harness::current_settings().hooked_program)) {
        std::printf("left out, %s: %s\n", each.name, mips_deadline_limit);
        continue;
      }
      auto how = with_trace("1");
      how.environment.push_back(std::string{"ARRAY_EXERCISE_TRACE_HOOK="} + each.hook);
      how.environment.emplace_back("ARRAY_EXERCISE_TEST_EXIT_MARK=1");
      const auto result = harness::run(program, how);
      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.out, "1  4");
      EXPECT_EQ(result.err.value_or("").find("exit handlers ran") != std::string::npos, each.handlers_run)
          << result.err.value_or("");
    }
  }
}

// The trace's deadlines end with it: a run whose exit then waits on a slow
// reader, past the wall deadline of the test build's trace (2 s), ends as
// it would have without the trace, not by the deadline's signal.
TEST_F(failure, deadlines_end_with_the_trace)
{
  auto how = with_trace("1");
  how.out = harness::output_target::full_pipe_read_late;
  const auto result = harness::run(harness::current_settings().hooked_program, how);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "1  4");
}

// A signal another process sends while the trace runs has the effect it
// would have without the trace, which for each of these is to end the run:
// SIGRTMIN, the number of the trace's own timers, sent while the trace
// works without end or waits between its guarded steps, a SIGABRT that
// claims to come from the program itself, and a SIGSEGV that is no fault.
// So too in a sandbox that refuses the call that sends a signal on as it
// came, or that one and the thread's own: it is sent without what it came
// with, to the same effect.
TEST_F(failure, parent_signal_during_trace)
{
  if (on_windows()) {
    GTEST_SKIP() << "a Windows program takes no signals";
  }
  if (!harness::current_settings().emulator.empty()) {
    GTEST_SKIP() << "under " << harness::current_settings().emulator
                 << ": the emulator keeps the host's real-time signals for itself";
  }
  struct sent {
    const char* name;
    const char* hook;  // what the trace is doing when it comes
    int signal;
    bool claims_own;  // its sender gives the program's own process id
  };
  struct sandbox {
    const char* name;
    std::vector<harness::refused_call> refused;
  };
  const std::vector<sandbox> sandboxes = {
      {"no sandbox", {}},
      {"rt_tgsigqueueinfo refused", {{SYS_rt_tgsigqueueinfo, EPERM}}},
      {"rt_tgsigqueueinfo and tgkill refused", {{SYS_rt_tgsigqueueinfo, EPERM}, {SYS_tgkill, EPERM}}},
  };
  for (const auto& [sandbox_name, refused] : sandboxes) {
    if (harness::current_settings().sanitized && !refused.empty()) {
      continue;  // the sanitizers' runtime needs the calls a sandbox refuses
    }
    for (const sent& each : {sent{"SIGRTMIN while timed work spins", "spin-naming", SIGRTMIN, false},
                             sent{"SIGRTMIN between the guarded steps", "pause-between-guards", SIGRTMIN, false},
                             sent{"SIGABRT in the program's own name", "spin-naming", SIGABRT, true},
                             sent{"SIGSEGV while timed work spins", "spin-naming", SIGSEGV, false}}) {
      SCOPED_TRACE(std::string{each.name} + ", " + sandbox_name);
      if (harness::current_settings().sanitized && each.signal == SIGSEGV) {
        continue;  // the sanitizers' runtime takes a SIGSEGV for a fault of its own to report
      }
      auto how = with_trace("1");
      how.environment.push_back(std::string{"ARRAY_EXERCISE_TRACE_HOOK="} + each.hook);
      how.refused_calls = refused;
      std::jthread sender;
      how.while_stderr_waits = [&sender, each](pid_t child) {
        sender = std::jthread{[child, each] {
          std::this_thread::sleep_for(std::chrono::milliseconds{300});
          siginfo_t info{};
          info.si_signo = each.signal;
          info.si_code = SI_QUEUE;
          info.si_pid = each.claims_own ? child : ::getpid();
          info.si_uid = ::getuid();
          ::syscall(SYS_rt_sigqueueinfo, child, each.signal, &info);
        }};
      };
      const auto result = harness::run(harness::current_settings().hooked_program, how);
      EXPECT_EQ(result.signal, each.signal) << result.err.value_or("");
    }
  }
}

// Signals a parent blocked, which another process sends while the trace
// runs, stay pending to its end, as they would without the trace, each as
// it came: two fault signals that are no faults, sent while the trace
// names the frames, which the guard holds and sends again at its end; and
// a SIGRTMIN, the number of the trace's own timers, sent between its
// guarded steps, which the end of its deadline takes from the pending
// ones with its own and sends again.
TEST_F(failure, parent_signals_stay_pending)
{
  if (on_windows()) {
    GTEST_SKIP() << "a Windows program takes no signals";
  }
  struct blocked_and_sent {
    const char* name;
    const char* hook;  // what the trace is doing when they come
    std::vector<int> signals;
  };
  for (const auto& each :
       {blocked_and_sent{"SIGSEGV and SIGBUS while the trace names", "pause-naming", {SIGSEGV, SIGBUS}},
        blocked_and_sent{"SIGRTMIN between the guarded steps", "pause-between-guards", {SIGRTMIN}}}) {
    SCOPED_TRACE(each.name);
    if (harness::current_settings().sanitized && each.signals.front() == SIGSEGV) {
      continue;  // the sanitizers' runtime takes a SIGSEGV for a fault of its own to report
    }
    if (!harness::current_settings().emulator.empty()) {
      std::printf("left out, %s: the emulator keeps blocked signals and real-time ones for itself\n", each.name);
      continue;
    }
    auto how = with_trace("1");
    how.environment.push_back(std::string{"ARRAY_EXERCISE_TRACE_HOOK="} + each.hook);
    how.environment.emplace_back("ARRAY_EXERCISE_TEST_PENDING_MARK=1");
    how.blocked_signals = each.signals;
    std::jthread sender;
    how.while_stderr_waits = [&sender, each](pid_t child) {
      sender = std::jthread{[child, each] {
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        for (const int signal : each.signals) {
          siginfo_t info{};
          info.si_signo = signal;
          info.si_code = SI_QUEUE;
          info.si_pid = ::getpid();
          info.si_uid = ::getuid();
          ::syscall(SYS_rt_sigqueueinfo, child, signal, &info);
        }
      }};
    };
    const auto result = harness::run(harness::current_settings().hooked_program, how);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "1  4");
    std::string pending = "pending:";
    auto sorted = each.signals;
    std::ranges::sort(sorted);
    for (const int signal : sorted) {
      pending.append(" ").append(std::to_string(signal));
    }
    EXPECT_NE(result.err.value_or("").find(pending + "\n"), std::string::npos) << result.err.value_or("");
  }
}

}  // namespace

void register_check_builds()
{
  for (const auto& each : check_builds()) {
    testing::RegisterTest("failure.check_build", each.name, nullptr, nullptr, __FILE__, __LINE__,
                          [each]() -> failure* { return new failure_case([each] { check_build_traces(each); }); });
  }
}

}  // namespace failure_tests
