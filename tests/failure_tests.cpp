// The failure path: a failed check reports on stderr, in full, before the
// buffered stdout is flushed, and the process exits with 101.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace {

const std::string program_left = "[1, 2, 1, 4, 5]";
const std::string probe_right = "[-2147483648, -1, 0, 4, 2147483647]";
const std::string trace_hint = "note: set ARRAY_EXERCISE_BACKTRACE=1 to show a stack trace\n";

// The location a report gives, taken from its first line.
std::string reported_location(const std::string& report)
{
  const std::string lead = "thread 'main' stopped at a failed check at ";
  const auto end = report.find(":\n");
  if (!report.starts_with(lead) || end == std::string::npos) {
    return {};
  }
  return report.substr(lead.size(), end - lead.size());
}

// Whether a location names the one check in a source file as file:line:column.
// Compilers differ on which column a call records: clang gives the start of
// the callee's name, GCC the opening parenthesis. Either is the check.
testing::AssertionResult names_check_in(const std::string& location, const std::string& relative_path)
{
  std::ifstream source{harness::current_settings().source_dir + "/" + relative_path};
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    const std::string call = "check_equal(";
    if (const auto column = line.find(call); column != std::string::npos) {
      const auto at = relative_path + ":" + std::to_string(number) + ":";
      if (location == at + std::to_string(column + 1) || location == at + std::to_string(column + call.size())) {
        return testing::AssertionSuccess();
      }
      return testing::AssertionFailure() << location << " is not " << at << (column + 1);
    }
  }
  return testing::AssertionFailure() << "no check in " << relative_path;
}

std::string report(const std::string& location, const std::string& right)
{
  return "thread 'main' stopped at a failed check at " + location + ":\n" + "check `left == right` failed\n" +
         "  left: " + program_left + "\n" + " right: " + right + "\n";
}

// The report the test-only probe gives, with the location it names checked.
std::string probe_report(const std::string& actual)
{
  const auto location = reported_location(actual);
  EXPECT_TRUE(names_check_in(location, "tests/failing_check.cpp"));
  return report(location, probe_right);
}

// One line of a stack trace: "  #N 0xADDRESS", or "  #N +0xOFFSET" for a
// frame inside the executable.
bool is_frame(const std::string& line, int number)
{
  const std::string lead = "  #" + std::to_string(number) + " ";
  if (!line.starts_with(lead)) {
    return false;
  }
  std::string_view address = std::string_view{line}.substr(lead.size());
  if (address.starts_with('+')) {
    address.remove_prefix(1);
  }
  return address.starts_with("0x") && address.size() > 2 &&
         address.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

// A fixed environment, so that a stack-trace setting in the caller's own
// environment cannot change what the report says.
harness::arrangement quiet(harness::arrangement how = {})
{
  how.clear_environment = true;
  return how;
}

class failure : public testing::Test
{
protected:
  void SetUp() override
  {
    if (!harness::current_settings().skip_reason.empty()) {
      GTEST_SKIP() << harness::current_settings().skip_reason;
    }
  }

  static harness::outcome run_probe(const harness::arrangement& how)
  {
    return harness::run(harness::current_settings().failing_program, how);
  }
};

TEST_F(failure, report)
{
  const auto result = run_probe(quiet());
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.err, probe_report(result.err) + trace_hint);
  EXPECT_EQ(result.out, "1  4");
}

// The program's own check, made to fail: the report places it in the
// program's source and shows expected on the left, composed on the right.
TEST_F(failure, program_check_location)
{
  const auto result = harness::run(harness::current_settings().forced_failure_program, quiet());
  EXPECT_EQ(result.exit_status, 101);
  const auto location = reported_location(result.err);
  EXPECT_TRUE(names_check_in(location, "src/main.cpp"));
  EXPECT_EQ(result.err, report(location, program_left) + trace_hint);
  EXPECT_EQ(result.out, "1  4");
}

// On a pipe or terminal shared by both streams, the whole report comes
// first and the buffered text after it.
TEST_F(failure, report_before_output)
{
  for (const auto shared : {harness::output_target::pipe, harness::output_target::terminal}) {
    SCOPED_TRACE(shared == harness::output_target::pipe ? "pipe" : "terminal");
    const auto result = run_probe(quiet({.out = shared, .err = harness::output_target::same_as_stdout}));
    EXPECT_EQ(result.exit_status, 101);
    const auto both = shared == harness::output_target::terminal ? harness::as_seen(result.err) : result.err;
    EXPECT_EQ(both, probe_report(both) + trace_hint + "1  4");
  }
}

// With nowhere to report to, the run still ends as a failure.
TEST_F(failure, closed_streams)
{
  const auto no_stderr = run_probe(quiet({.err = harness::output_target::closed}));
  EXPECT_EQ(no_stderr.exit_status, 101);
  EXPECT_EQ(no_stderr.out, "1  4");

  const auto no_stdout = run_probe(quiet({.out = harness::output_target::closed}));
  EXPECT_EQ(no_stdout.exit_status, 101);
  EXPECT_EQ(no_stdout.err, probe_report(no_stdout.err) + trace_hint);

  const auto broken_stdout = run_probe(quiet({.out = harness::output_target::broken_pipe}));
  EXPECT_EQ(broken_stdout.signal, 0);
  EXPECT_EQ(broken_stdout.exit_status, 101);
}

TEST_F(failure, stack_trace_switch)
{
  struct setting {
    const char* value;  // nullptr leaves the variable unset
    bool traced;
  };
  for (const auto [value, traced] :
       {setting{nullptr, false}, setting{"", false}, setting{"0", false}, setting{"1", true}, setting{"full", true}}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    harness::arrangement how = quiet();
    if (value != nullptr) {
      how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + value);
    }
    const auto result = run_probe(how);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "1  4");

    const auto head = probe_report(result.err);
    ASSERT_EQ(result.err.substr(0, head.size()), head);
    const auto tail = result.err.substr(head.size());
    if (!traced) {
      EXPECT_EQ(tail, trace_hint);
      continue;
    }
    // A heading, then numbered frames: a few at least (the check, main, the
    // C runtime's start-up), the ones inside the executable as offsets.
    std::istringstream lines{tail};
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "stack trace, with frames in the executable as offsets from its start:");
    int frames = 0;
    for (; std::getline(lines, line); ++frames) {
      EXPECT_TRUE(is_frame(line, frames)) << line;
    }
    EXPECT_GE(frames, 3) << tail;
    EXPECT_NE(tail.find(" +0x"), std::string::npos) << tail;
    EXPECT_TRUE(tail.ends_with("\n"));
  }
}

}  // namespace
