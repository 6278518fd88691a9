// What the tables of failing runs share.

#include "failure_support.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "executable_file.hpp"

namespace failure_tests {
namespace {

using expected::parsed_trace;

const std::string check_source = "tests/failing_check.cpp";

// failing-check's two frames in the short form, from the check out to main.
std::vector<std::string> program_frame_places()
{
  return {check_source + ":" + std::to_string(expected::check_line(check_source)),
          check_source + ":" + std::to_string(expected::find_in_source(check_source, "  check_extremes();").first)};
}

// clang's line tables name a function without its parameters; the symbol
// table spells it mangled.
bool is_check_extremes(const std::string& name)
{
  return name == "check_extremes()" || name == "check_extremes" || name == "_Z14check_extremesv";
}

}  // namespace

bool on_windows()
{
  return harness::current_settings().windows;
}

harness::arrangement with_trace(const char* setting)
{
  harness::arrangement how{.clear_environment = true};
  if (setting != nullptr) {
    how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + setting);
  }
  return how;
}

// A trace without the notes its build gives every trace, once the frames
// are held to what each says: that inlined frames are unnamed, in a MinGW
// GCC build optimised at the link, whose debug information names no
// inlined function.
expected::parsed_trace without_build_notes(expected::parsed_trace trace)
{
  const std::string unnamed = "note: some names or lines lost: inlined frames unnamed in the debug information";
  if (harness::mingw_gcc_lto() && std::ranges::find(trace.notes, unnamed) != trace.notes.end()) {
    EXPECT_TRUE(std::ranges::any_of(trace.frames, [](const auto& each) {
      return (each.name.empty() || each.name == "??") && !each.places.empty() &&
             each.places.front().ends_with(" (inlined)");
    })) << "a note of inlined frames unnamed, and none is";
    std::erase(trace.notes, unnamed);
  }
  return trace;
}

// The stack trace that follows failing-check's report, once the rest of the
// run is checked: 101, "1  4", the report whole, every line but a frame's
// name within an 80-column console.
std::string trace_after_report(const harness::outcome& result)
{
  EXPECT_FALSE(result.timed_out) << "the program ran past its time limit";
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "1  4");
  const std::string err = result.err.value_or("");
  const auto head = expected::failing_check_report(err);
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_TRUE(expected::fits_console(err));
  return err.substr(std::min(head.size(), err.size()));
}

// The frames the trace gives for failing-check's own check_extremes and main.
testing::AssertionResult program_frames_as(const parsed_trace& trace, naming names, bool short_form)
{
  if (names == naming::no_main) {
    const bool any_main = std::ranges::any_of(trace.frames, [](const auto& each) { return each.name == "main"; });
    if (trace.frames.empty() || any_main) {
      return testing::AssertionFailure() << (any_main ? "main is among the frames" : "no frames");
    }
    return testing::AssertionSuccess();
  }
  std::vector<const expected::trace_frame*> program;
  for (const auto& each : trace.frames) {
    if (is_check_extremes(each.name) || each.name == "main") {
      program.push_back(&each);
    }
  }
  if (names == naming::exported_main) {
    // Named as far as the dynamic symbols go, which is main at least (and
    // on MIPS every global function), and nowhere a line.
    const bool placed = std::ranges::any_of(program, [](const auto* each) { return !each->places.empty(); });
    if (program.empty() || program.back()->name != "main" || placed) {
      return testing::AssertionFailure() << "main is not named, or a frame has a line";
    }
    if (short_form && trace.frames.size() != 2) {
      return testing::AssertionFailure() << trace.frames.size() << " frames, not check_extremes' and main's";
    }
    return testing::AssertionSuccess();
  }
  if (names == naming::unnamed) {
    // Nothing named, but every frame keeps its place, and the short form
    // still ends where main's frame stands.
    for (const auto& each : trace.frames) {
      if (each.address.empty() || (!short_form && each.name != "??" && each.address.starts_with('+'))) {
        return testing::AssertionFailure() << "a frame with a name or without its place: #" << each.number << " "
                                           << each.address << " " << each.name;
      }
    }
    if (short_form && trace.frames.size() != 2) {
      return testing::AssertionFailure() << trace.frames.size() << " frames, not check_extremes' and main's";
    }
    return trace.frames.size() >= 2 ? testing::AssertionSuccess() : testing::AssertionFailure() << "too few frames";
  }
  if (program.size() != 2 || !is_check_extremes(program[0]->name) || program[1]->name != "main") {
    return testing::AssertionFailure() << "check_extremes and main, in that order, are not among the frames";
  }
  // clang's line tables name check_extremes as it is written, as MinGW
  // GCC's do once optimised at the link: only the other g++ builds' show
  // whether the names were demangled.
  if (harness::linkage_names_in_line_tables() &&
      (names == naming::mangled) != (program[0]->name == "_Z14check_extremesv")) {
    return testing::AssertionFailure() << program[0]->name << " is " << (names == naming::mangled ? "not " : "")
                                       << "as the symbols spell it";
  }
  if (short_form && (trace.frames.size() != 2 || &trace.frames[0] != program[0])) {
    return testing::AssertionFailure() << "the short form runs from check_extremes to main, and no further";
  }
  const auto places = program_frame_places();
  for (std::size_t i = 0; i < 2 && names != naming::named; ++i) {
    const bool none = names == naming::names_only || (names == naming::check_unplaced && i == 0);
    const auto wanted = none ? std::vector<std::string>{} : std::vector<std::string>{places[i]};
    if (program[i]->places != wanted) {
      return testing::AssertionFailure() << program[i]->name << " has "
                                         << (program[i]->places.empty() ? "no place" : program[i]->places[0])
                                         << ", not " << (wanted.empty() ? "none" : wanted[0]);
    }
  }
  return testing::AssertionSuccess();
}

// The trace that both forms give for a state.
void expect_trace(const std::string& trace, const expectation& wanted, bool short_form)
{
  const auto parsed = without_build_notes(expected::parse_trace(trace));
  if (wanted.names == naming::none) {
    EXPECT_EQ(trace, std::string{wanted.line} + "\n");
    return;
  }
  ASSERT_EQ(parsed.problem, "") << trace;
  ASSERT_EQ(parsed.unavailable, "") << trace;
  std::vector<std::string> notes;
  for (const char* each : {wanted.line, wanted.second, wanted.third}) {
    if (each != nullptr) {
      notes.emplace_back(each);
    }
  }
  // A walk through wholly damaged unwind tables reads return addresses
  // from whatever the stack holds, which moves with the code around it: a
  // word that lies in no module may become a frame, and the check of the
  // walk then says so, truly.
  auto seen = parsed.notes;
  if (wanted.names == naming::no_main) {
    std::erase(seen, std::string{"note: frames may be wrong: some frames are in no module"});
  }
  EXPECT_EQ(seen, notes) << trace;
  // A walk that stopped short may not reach the failed check's frame.
  if (parsed.check_frame_missing && wanted.names == naming::no_main && short_form) {
    return;
  }
  EXPECT_EQ(parsed.heading,
            short_form ? "stack trace:" : "stack trace, every frame (+offset: from the executable's start):");
  EXPECT_TRUE(program_frames_as(parsed, wanted.names, short_form)) << trace;
  if (!short_form) {
    for (std::size_t i = 0; i < parsed.frames.size(); ++i) {
      EXPECT_EQ(parsed.frames[i].number, std::string{"#"}.append(std::to_string(i))) << trace;
    }
  }
  // A frame of the executable's own goes unnamed only under a note that
  // says names were lost, the build's own among them.
  const bool names_lost = std::ranges::any_of(expected::parse_trace(trace).notes, [](const std::string& note) {
    return note.starts_with("note: frames unnamed: ") || note.starts_with("note: some names or lines lost: ");
  });
  for (const auto& each : parsed.frames) {
    EXPECT_TRUE(names_lost || !each.address.starts_with('+') || each.name != "??")
        << "#" << each.number << " is unnamed without a note\n"
        << trace;
  }
}

std::vector<std::string> without_line_notes(std::vector<std::string> notes)
{
  std::erase_if(notes, [](const std::string& note) { return note.starts_with("note: source lines "); });
  return notes;
}

unwinder_limits limits_of(const std::string& program)
{
  constexpr std::uint32_t i386 = 3;
  constexpr std::uint32_t mips = 8;
  constexpr std::uint32_t ppc64 = 21;
  constexpr std::uint32_t s390 = 22;
  constexpr std::uint32_t arm = 40;
  const auto machine = executable_file::file{program}.machine();
  unwinder_limits limits;
  if (machine == arm) {
    limits.signals = "ARM's unwinder says nothing of a frame a signal stopped";
    limits.contexts = "ARM's unwinder hands over no frame whose entry ends the stack, as a context's first has";
  } else if (machine == i386) {
    limits.contexts = "glibc's i386 makecontext returns into code no unwind table covers";
  } else if ((machine == mips || machine == ppc64) && !harness::current_settings().emulator.empty()) {
    limits.signals = "under qemu-user a MIPS or POWER program returns from a handler through qemu's own page";
    limits.skip_signals = true;
  } else if (machine == s390 && !harness::current_settings().emulator.empty()) {
    limits.signals_may_circle = "under qemu 10 an s390x program returns from a handler through qemu's vDSO, "
                                "whose unwind tables lead the walk in circles";
  }
  return limits;
}

bool deadline_seen(const std::filesystem::path& program)
{
  constexpr std::uint32_t mips = 8;
  return harness::current_settings().emulator.empty() || executable_file::file{program}.machine() != mips;
}

}  // namespace failure_tests
