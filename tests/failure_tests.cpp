// The failure path: a failed check reports on stderr, in full, before the
// buffered stdout is flushed, and the process exits with 101; a stack trace
// follows on request.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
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

using expected::lines_of;

// A limit a parent can set, and how to search it.
struct shortage {
  const char* name;
  int resource;
  long step;     // the limits tried above the lowest the untraced run needs
  long highest;  // where the search for that lowest starts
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

  static bool on_windows() { return harness::current_settings().windows; }

  static harness::outcome run_failing_check(const harness::arrangement& how)
  {
    return harness::run(harness::current_settings().failing_check, how);
  }

  // The line under a frame's name that gives its source line on Linux;
  // Windows gives none.
  static std::vector<std::string> place(const std::string& relative_path, int line)
  {
    if (on_windows()) {
      return {};
    }
    return {"      at " + relative_path + ":" + std::to_string(line)};
  }

  // The stack trace that follows failing-check's report.
  static std::string trace_after_report(const harness::outcome& result)
  {
    const auto head = expected::failing_check_report(result.err);
    EXPECT_TRUE(result.err.starts_with(head)) << result.err;
    EXPECT_TRUE(expected::fits_console(result.err));
    return result.err.substr(std::min(head.size(), result.err.size()));
  }

  // failing-check, copied to a folder of its own, where a test may change it.
  class copied_program
  {
  public:
    copied_program()
        : folder_(std::filesystem::temp_directory_path() /
                  ("failure-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
      const std::filesystem::path original = harness::current_settings().failing_check;
      std::filesystem::create_directories(folder_);
      path_ = folder_ / original.filename();
      std::filesystem::copy_file(original, path_, std::filesystem::copy_options::overwrite_existing);
    }
    copied_program(const copied_program&) = delete;
    copied_program& operator=(const copied_program&) = delete;
    copied_program(copied_program&&) = delete;
    copied_program& operator=(copied_program&&) = delete;
    ~copied_program() { std::filesystem::remove_all(folder_); }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
  };

  // A traced failed run whose trace may fall short: exit status 101, the
  // report whole, "1  4", and a trace that either says why it is missing
  // or is whole. Returns the trace.
  static std::string expect_whole_failure(const std::string& program, const harness::arrangement& how)
  {
    const auto result = harness::run(program, how);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "1  4");
    const auto trace = trace_after_report(result);
    EXPECT_TRUE(expected::whole_or_explained(trace)) << trace;
    return trace;
  }

  // A trace setting, padded so that every setting takes the same room on
  // the new process's stack, where its environment is, in a layout that
  // repeats from run to run.
  static harness::arrangement with_padded_trace(const std::string& setting)
  {
    auto how = with_trace(setting.c_str());
    how.environment.push_back("ARRAY_EXERCISE_PADDING=" + std::string(8 - setting.size(), 'x'));
    how.fixed_layout = true;
    return how;
  }

  static bool untraced_run_whole(long limit, int resource)
  {
    auto how = with_padded_trace("0");
    how.limits = {{resource, limit}};
    const auto result = run_failing_check(how);
    return result.exit_status == 101 && result.out == "1  4" &&
           result.err.ends_with(expected::failing_check_right + "\n" + expected::trace_hint);
  }

  // Finds the lowest limit at which the untraced run is whole, then runs
  // traced at it and at a few limits above.
  static void check_shortage(const shortage& each)
  {
    if (on_windows()) {
      GTEST_SKIP() << "a Windows parent sets no such limit on its child: a program's stack size is in its own header";
    }
    if (!untraced_run_whole(each.highest, each.resource)) {
      GTEST_SKIP() << "the program does not run within " << each.highest << " of " << each.name
                   << " (a sanitizer build reserves far more)";
    }
    long low = -1;  // the run falls short at low, and is whole at high
    long high = each.highest;
    while (high - low > 1) {
      const long middle = low + (high - low) / 2;
      (untraced_run_whole(middle, each.resource) ? high : low) = middle;
    }
    for (long limit = high; limit <= high + 8 * each.step; limit += each.step) {
      for (const char* form : {"1", "full"}) {
        SCOPED_TRACE(std::string{each.name} + " limited to " + std::to_string(limit) + ", trace " + form);
        auto how = with_padded_trace(form);
        how.limits = {{each.resource, limit}};
        expect_whole_failure(harness::current_settings().failing_check, how);
      }
    }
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
  std::vector<std::string> rest = place(source, expected::check_line(source));
  rest.emplace_back("  main");
  for (auto& each : place(source, expected::find_in_source(source, "  check_extremes();").first)) {
    rest.push_back(each);
  }
  ASSERT_EQ(lines.size(), 2 + rest.size()) << trace_after_report(result);
  EXPECT_EQ(lines[0], "stack trace:");
  // clang's line tables name a function without its parameters.
  EXPECT_TRUE(lines[1].starts_with("  check_extremes")) << lines[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), rest);
}

// In the program itself main holds the check, and its frame gives the
// check's own line.
TEST_F(failure, program_short_stack_trace)
{
  const auto result = harness::run(harness::current_settings().forced_failure_program, with_trace("1"));
  EXPECT_EQ(result.exit_status, 101);
  const auto location = expected::reported_location(result.err);
  std::string trace = "stack trace:\n  main\n";
  for (const auto& each : place("src/main.cpp", expected::check_line("src/main.cpp"))) {
    trace += each + "\n";
  }
  EXPECT_EQ(result.err, expected::report(location, expected::program_left) + trace);
}

// The full form numbers every frame, the trace's own and the C runtime's
// included, each with an offset into the executable or a library, or an
// address, and each source line under its frame.
TEST_F(failure, full_stack_trace)
{
  const auto result = run_failing_check(with_trace("full"));
  const auto trace = trace_after_report(result);
  const auto lines = lines_of(trace);
  ASSERT_GT(lines.size(), 5U) << trace;
  EXPECT_TRUE(lines[0].starts_with("stack trace, every frame")) << lines[0];
  std::string functions;
  std::size_t number = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("      at ")) {
      EXPECT_FALSE(on_windows()) << lines[i];
      continue;
    }
    EXPECT_FALSE(expected::frame_address(lines[i], number++).empty()) << lines[i];
    functions += lines[i] + "\n";
  }
  for (const auto* function : {"write_stack_trace", "fail_equal", "check_extremes", " main"}) {
    EXPECT_NE(functions.find(function), std::string::npos) << function << " in\n" << functions;
  }
  if (on_windows()) {
    // Frames in the system's libraries are given by library.
    std::string lower = functions;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char each) { return static_cast<char>(std::tolower(each)); });
    EXPECT_NE(lower.find(" kernel32.dll+0x"), std::string::npos) << functions;
  }
}

// A stripped executable runs as before: its frames keep their offsets,
// and one line says why they have no names.
TEST_F(failure, stripped_executable)
{
  const copied_program copy;
  const auto status =
      std::system(("\"" + harness::current_settings().strip + "\" \"" + copy.path().string() + "\"").c_str());
  ASSERT_EQ(status, 0);
  const auto trace = expect_whole_failure(copy.path().string(), with_trace("full"));
  const auto lines = lines_of(trace);
  ASSERT_GT(lines.size(), 3U) << trace;
  EXPECT_TRUE(lines[0].starts_with("note: frames unnamed: the executable has no symbol")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("stack trace, every frame")) << lines[1];
  EXPECT_TRUE(expected::frame_address(lines[2], 0).starts_with("+0x") && lines[2].ends_with(" ??")) << lines[2];
}

// A damaged executable still runs, but its symbols cannot be read: the
// report comes out whole, then the trace says why it is missing or unnamed.
TEST_F(failure, damaged_executable)
{
  const copied_program copy;
  {
    // ELF: the section header table's offset. PE: the COFF symbol table's.
    std::fstream file{copy.path(), std::ios::in | std::ios::out | std::ios::binary};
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
  const auto trace = expect_whole_failure(copy.path().string(), with_trace("1"));
  EXPECT_NE(trace.find("damaged"), std::string::npos) << trace;
}

// Once the program runs, its file can be renamed, removed or put back as
// another program. Names may come only from the image that runs: Linux
// reads that image itself, and Windows, which finds it by path, says so.
TEST_F(failure, executable_file_replaced_or_gone)
{
  struct change {
    const char* name;
    bool put_another_back;
    const char* windows_note;
  };
  for (const auto [name, put_another_back, windows_note] :
       {change{"replaced", true, "note: frames unnamed: the executable's file has been replaced since it started"},
        change{"gone", false, "note: frames unnamed: the executable's file is gone from where it was started"}}) {
    SCOPED_TRACE(name);
    const copied_program copy;
    auto how = with_trace("full");
    how.while_stderr_waits = [&copy, another = put_another_back] {
      std::filesystem::rename(copy.path(), copy.path().string() + ".old");
      if (another) {
        std::filesystem::copy_file(harness::current_settings().program, copy.path());
      }
    };
    const auto trace = expect_whole_failure(copy.path().string(), how);
    if (on_windows()) {
      EXPECT_TRUE(trace.starts_with(std::string{windows_note} + "\n")) << trace;
      EXPECT_EQ(trace.find("check_extremes"), std::string::npos) << trace;
    } else {
      EXPECT_NE(trace.find("check_extremes"), std::string::npos) << trace;
    }
  }
}

// What a parent can hold back: stack, memory, address space, descriptors.
// Wherever the run without a trace still reports and exits 101, a traced
// run must too, whatever the trace then manages.
TEST_F(failure, stack_shortage)
{
  check_shortage({"stack", RLIMIT_STACK, 4096, 8L << 20});
}

TEST_F(failure, address_space_shortage)
{
  check_shortage({"address space", RLIMIT_AS, 64L << 10, 1L << 30});
}

TEST_F(failure, data_shortage)
{
  check_shortage({"data", RLIMIT_DATA, 16L << 10, 1L << 30});
}

TEST_F(failure, descriptor_shortage)
{
  check_shortage({"descriptors", RLIMIT_NOFILE, 1, 64});
}

}  // namespace
