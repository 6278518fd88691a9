#pragma once

// What the tables of failing runs share: the fixture, a run's fixed
// environment and scratch folder, and what the trace of failing-check must
// be for each state a run can be in.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expected_report.hpp"
#include "harness.hpp"

namespace failure_tests {

bool on_windows();

// A fixed environment, so that a stack-trace setting in the caller's own
// environment cannot change what the report says.
harness::arrangement with_trace(const char* setting);

// A folder of the test's own, gone when the test is.
class scratch_folder
{
public:
  scratch_folder()
      : path_(std::filesystem::temp_directory_path() / ("failure-" + std::to_string(::getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name()))
  {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  scratch_folder(scratch_folder&&) = delete;
  scratch_folder& operator=(scratch_folder&&) = delete;
  ~scratch_folder() { std::filesystem::remove_all(path_); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // A copy of a program in a folder of the given name inside this one.
  [[nodiscard]] std::filesystem::path copy_of(const std::string& program, const std::string& folder = "copy") const
  {
    const std::filesystem::path original = program;
    const auto into = path_ / folder;
    std::filesystem::create_directories(into);
    const auto copy = into / original.filename();
    std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  }

private:
  std::filesystem::path path_;
};

class failure : public testing::Test
{
protected:
  void SetUp() override
  {
    if (!harness::current_settings().skip_reason.empty()) {
      GTEST_SKIP() << harness::current_settings().skip_reason;
    }
  }
};

// A failure test whose body is one row of a table.
class failure_case : public failure
{
public:
  explicit failure_case(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

private:
  std::function<void()> body_;
};

// A trace without the notes its build gives every trace (a MinGW GCC
// build's inlined frames unnamed), once the frames are held to what each
// says.
expected::parsed_trace without_build_notes(expected::parsed_trace trace);

// The stack trace that follows failing-check's report, once the rest of the
// run is checked: 101, "1  4", the report whole, every line but a frame's
// name within an 80-column console.
std::string trace_after_report(const harness::outcome& result);

// How much of failing-check's frames the trace can name.
enum class naming {
  with_lines,      // names, and source lines under them
  mangled,         // the same, with the names as the symbols spell them
  check_unplaced,  // names and lines, but none for the check's own frame
  named,           // names, their lines as may be, under notes that say so
  names_only,      // names from the symbol table alone
  unnamed,         // offsets alone, under a note that says why
  exported_main,   // names the dynamic symbols give, main's among them, and no lines
  no_main,         // frames, but the walk ended before main's, as a note says
  none,            // no trace: one line says why
};

struct expectation {
  naming names = naming::none;
  const char* line = nullptr;    // the note before the heading, or the one line of no trace, if it must be there
  const char* second = nullptr;  // a second note, if one must follow
  const char* third = nullptr;   // and a third
};

// What a platform's unwinder tells of the frames no call made, where it
// falls short: nullptr where it tells all, else why the row expects less.
// - ARM's unwinder (its EHABI tables) says nothing of a frame a signal
//   stopped, so the kernel's return from a handler, the C library's
//   __default_rt_sa_restorer, is a frame like any other; and it hands over
//   no frame whose entry marks the end of the stack, as that of the
//   function a context starts in does, so the walk seems cut short there.
// - glibc's i386 makecontext returns into code of its own that no unwind
//   table covers, which the walk cannot tell from a table that is missing.
// - Under qemu-user, a MIPS or POWER program returns from a handler
//   through a page of qemu's own, which no module holds and which the
//   unwinder does not read as the kernel's return; and an s390x program,
//   under qemu 10, through qemu's own vDSO, whose unwind tables lead the
//   walk back to where it was (under qemu 7, as the kernel's, they do not).
struct unwinder_limits {
  const char* signals = nullptr;
  const char* contexts = nullptr;
  bool skip_signals = false;                 // what the signal shapes show is qemu's, not the program's
  const char* signals_may_circle = nullptr;  // where the walk may go round past a handler, and why
};

unwinder_limits limits_of(const std::string& program);

inline const expectation named{naming::with_lines};

// The frames the trace gives for failing-check's own check_extremes and main.
testing::AssertionResult program_frames_as(const expected::parsed_trace& trace, naming names, bool short_form);

// The trace that both forms give for a state.
void expect_trace(const std::string& trace, const expectation& wanted, bool short_form);

// The notes, but those on source lines: what a test of something else
// need not pin down, where a compiler or an unoptimised build leaves the
// check's frame without a line.
std::vector<std::string> without_line_notes(std::vector<std::string> notes);

inline const std::string elsewhere_note = "note: frames unnamed: built without libbacktrace";
inline const std::string demangler_out_of_stack_note =
    "note: names left mangled: the stack ran out while demangling them";
inline const std::string too_deep_note = "note: the walk stopped before main: the stack is deeper than the trace goes";

inline constexpr const char* no_limits = "a Windows parent sets no such limit on its child";
inline constexpr const char* sanitizer_needs_calls = "the sanitizers' runtime needs the calls this sandbox refuses";

// Whether the trace in program can see its deadline pass where it runs:
// qemu-user hands a MIPS program its timer's signal with the host's
// si_code, which on MIPS means SI_ASYNCIO, not SI_TIMER, so the trace takes
// it for another's signal.
inline constexpr const char* mips_deadline_limit =
    "the emulator gives a MIPS program its timer's signal with the host's si_code";

bool deadline_seen(const std::filesystem::path& program);

}  // namespace failure_tests
