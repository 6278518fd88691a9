// The failure path: a failed check reports on stderr, in full, before the
// buffered stdout is flushed, and the process exits with 101; a stack trace
// follows on request.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expected_report.hpp"
#include "harness.hpp"

namespace {

// A fixed environment, so that a stack-trace setting in the caller's own
// environment cannot change what the report says.
harness::arrangement with_trace(const char* setting)
{
  harness::arrangement how{.clear_environment = true};
  if (setting != nullptr) {
    how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + setting);
  }
  return how;
}

std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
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

  static bool on_windows() { return harness::current_settings().windows; }

  static harness::outcome run_failing_check(const harness::arrangement& how)
  {
    return harness::run(harness::current_settings().failing_check, how);
  }

  // What a trace's frame line says after its function on this platform: the
  // source line on Linux, nothing on Windows.
  static std::string place(const std::string& relative_path, int line)
  {
    return on_windows() ? "" : " at " + relative_path + ":" + std::to_string(line);
  }

  // The stack trace that follows failing-check's report.
  static std::string trace_after_report(const harness::outcome& result)
  {
    const auto head = expected::failing_check_report(result.err);
    EXPECT_TRUE(result.err.starts_with(head)) << result.err;
    return result.err.substr(std::min(head.size(), result.err.size()));
  }
};

TEST_F(failure, report)
{
  const auto result = run_failing_check(with_trace(nullptr));
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.err, expected::failing_check_report(result.err) + expected::trace_hint);
  EXPECT_EQ(result.out, "1  4");
}

// The program's own check, made to fail: the report places it in the
// program's source and shows expected on the left, composed on the right.
TEST_F(failure, program_check_location)
{
  const auto result = harness::run(harness::current_settings().forced_failure_program, with_trace(nullptr));
  EXPECT_EQ(result.exit_status, 101);
  const auto location = expected::reported_location(result.err);
  EXPECT_TRUE(expected::names_check_in(location, "src/main.cpp"));
  EXPECT_EQ(result.err, expected::report(location, expected::program_left) + expected::trace_hint);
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
    const auto result = run_failing_check(how);
    EXPECT_EQ(result.exit_status, 101);
    const auto both = shared == harness::output_target::terminal ? harness::as_seen(result.err) : result.err;
    EXPECT_EQ(both, expected::failing_check_report(both) + expected::trace_hint + "1  4");
  }
}

TEST_F(failure, stack_trace_switch)
{
  struct setting {
    const char* value;  // nullptr leaves the variable unset
    const char* heading;
  };
  for (const auto [value, heading] :
       {setting{nullptr, nullptr}, setting{"", nullptr}, setting{"0", nullptr}, setting{"1", "stack trace:"},
        setting{"yes", "stack trace:"}, setting{"full", "stack trace, every frame"}}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    const auto result = run_failing_check(with_trace(value));
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "1  4");
    const auto trace = trace_after_report(result);
    if (heading == nullptr) {
      EXPECT_EQ(trace, expected::trace_hint);
    } else {
      EXPECT_TRUE(trace.starts_with(heading)) << trace;
    }
  }
}

// The short form runs from the function that holds the check out to main,
// each frame named, and none of the report's or the trace's own.
TEST_F(failure, short_stack_trace)
{
  const auto result = run_failing_check(with_trace("1"));
  const auto lines = lines_of(trace_after_report(result));
  const std::string source = "tests/failing_check.cpp";
  ASSERT_EQ(lines.size(), 3U) << trace_after_report(result);
  EXPECT_EQ(lines[0], "stack trace:");
  // clang's line tables name a function without its parameters.
  EXPECT_TRUE(lines[1].starts_with("  check_extremes")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(place(source, expected::check_line(source)))) << lines[1];
  EXPECT_EQ(lines[2], "  main" + place(source, expected::find_in_source(source, "  check_extremes();").first));
}

// In the program itself main holds the check, and its frame gives the
// check's own line.
TEST_F(failure, program_short_stack_trace)
{
  const auto result = harness::run(harness::current_settings().forced_failure_program, with_trace("1"));
  EXPECT_EQ(result.exit_status, 101);
  const auto location = expected::reported_location(result.err);
  const auto head = expected::report(location, expected::program_left);
  EXPECT_EQ(result.err,
            head + "stack trace:\n  main" + place("src/main.cpp", expected::check_line("src/main.cpp")) + "\n");
}

// The full form numbers every frame, the trace's own and the C runtime's
// included, each with an offset into the executable or an address.
TEST_F(failure, full_stack_trace)
{
  const auto result = run_failing_check(with_trace("full"));
  const auto lines = lines_of(trace_after_report(result));
  ASSERT_GT(lines.size(), 5U) << trace_after_report(result);
  EXPECT_TRUE(lines[0].starts_with("stack trace, every frame")) << lines[0];
  std::string functions;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto lead = "  #" + std::to_string(i - 1) + " ";
    EXPECT_TRUE(lines[i].starts_with(lead + "+0x") || lines[i].starts_with(lead + "0x")) << lines[i];
    functions += lines[i] + "\n";
  }
  for (const auto* function : {"write_stack_trace", "fail_equal", "check_extremes", " main"}) {
    EXPECT_NE(functions.find(function), std::string::npos) << function << " in\n" << functions;
  }
}

// A damaged executable still runs, but its symbols cannot be read: the
// report comes out whole, then one line says why there is no trace.
TEST_F(failure, damaged_executable)
{
  const std::filesystem::path original = harness::current_settings().failing_check;
  const auto folder = std::filesystem::temp_directory_path() / ("damaged-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto damaged = folder / original.filename();
  std::filesystem::copy_file(original, damaged, std::filesystem::copy_options::overwrite_existing);
  {
    // ELF: the section header table's offset. PE: the COFF symbol table's.
    std::fstream file{damaged, std::ios::in | std::ios::out | std::ios::binary};
    std::streamoff at = 0x28;
    if (on_windows()) {
      std::array<unsigned char, 4> pe_header{};
      file.seekg(0x3c);
      for (auto& byte : pe_header) {
        byte = static_cast<unsigned char>(file.get());
      }
      at = pe_header[0] + (pe_header[1] << 8) + (pe_header[2] << 16) + 4 + 8;
    }
    // Little-endian 0x7fffff00: far past the end of the file.
    file.seekp(at);
    file.write("\x00\xff\xff\x7f", 4);
  }
  const auto result = harness::run(damaged.string(), with_trace("1"));
  std::filesystem::remove_all(folder);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "1  4");
  const auto lines = lines_of(trace_after_report(result));
  ASSERT_EQ(lines.size(), 1U) << trace_after_report(result);
  EXPECT_TRUE(lines[0].starts_with("stack trace unavailable: ")) << lines[0];
}

}  // namespace
