// The program's contract under every arrangement of its streams, arguments
// and environment, on a normal run (cli.*) and after a failed check
// (failure.cli.*): stdout gets exactly "1  4" where it can be read back, and
// nothing about how a write fails changes the exit status.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected_report.hpp"
#include "harness.hpp"

namespace {

using harness::input_source;
using harness::output_target;

struct cli_case {
  const char* name;
  harness::arrangement how;
  const char* windows_skip = nullptr;  // why Windows cannot be put in this arrangement
  bool failing_only = false;           // an arrangement of stderr, which a normal run leaves empty
};

std::vector<std::string> numbered(const std::string& stem, int count, std::size_t width)
{
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    result.push_back(stem + std::to_string(i) + "=" + std::string(width, 'v'));
  }
  return result;
}

constexpr const char* no_file_size_limit = "Windows sets no limit on the size of a process's files";
constexpr const char* no_signals = "a Windows parent hands down no signals and no seccomp filter";
constexpr const char* no_nonblocking_pipe =
    "a parent hands Windows no non-blocking mode with a pipe (and Wine waits for a full one to drain)";

std::vector<cli_case> cases()
{
  return {
      {"pipe", {.out = output_target::pipe}},
      {"file", {.out = output_target::file}},
      {"terminal", {.out = output_target::terminal}},
      // Every way a write to stdout can fail.
      {"closed_stdout", {.out = output_target::closed}},
      {"read_only_stdout", {.out = output_target::read_only}},
      {"full_stdout", {.out = output_target::full_device}},
      {"broken_pipe", {.out = output_target::broken_pipe}},
      {"broken_pipe_sigpipe_ignored", {.out = output_target::broken_pipe, .ignored_signals = {SIGPIPE}}},
      // A sandbox that refuses the call that keeps SIGPIPE and SIGXFSZ from
      // ending the run, or the one it falls back to.
      {"broken_pipe_sigprocmask_refused",
       {.out = output_target::broken_pipe, .refused_calls = {{SYS_rt_sigprocmask, EPERM}}},
       no_signals},
      {"broken_pipe_sigaction_refused",
       {.out = output_target::broken_pipe, .refused_calls = {{SYS_rt_sigaction, ENOSYS}}},
       no_signals},
      {"file_size_limit_sigprocmask_refused",
       {.out = output_target::file, .refused_calls = {{SYS_rt_sigprocmask, EPERM}}, .limits = {{RLIMIT_FSIZE, 2}}},
       no_signals},
      {"hung_up_terminal", {.out = output_target::hung_up_terminal}},
      {"full_nonblocking_pipe", {.out = output_target::full_nonblocking_pipe}, no_nonblocking_pipe},
      // A pipe others write to, or a terminal a tool left non-blocking, with
      // no room for a moment: the text waits for room, and arrives whole.
      {"briefly_full_nonblocking_pipe", {.out = output_target::briefly_full_nonblocking_pipe}, no_nonblocking_pipe},
      {"briefly_full_nonblocking_stderr",
       {.err = output_target::briefly_full_nonblocking_pipe, .environment = {"ARRAY_EXERCISE_BACKTRACE=1"}},
       no_nonblocking_pipe},
      // With no room past the wait, the report is lost, and no trace goes
      // without it, though there is room again by the time it would.
      {"long_full_nonblocking_stderr",
       {.err = output_target::long_full_nonblocking_pipe, .environment = {"ARRAY_EXERCISE_BACKTRACE=1"}},
       no_nonblocking_pipe,
       true},
      {"file_size_limit", {.out = output_target::file, .limits = {{RLIMIT_FSIZE, 2}}}, no_file_size_limit},
      {"file_size_limit_zero", {.out = output_target::file, .limits = {{RLIMIT_FSIZE, 0}}}, no_file_size_limit},
      {"closed_stderr", {.err = output_target::closed}},
      // The trace opens files, and with stderr closed the first takes its
      // descriptor: nothing written for stderr may land anywhere.
      {"closed_stderr_stack_trace", {.err = output_target::closed, .environment = {"ARRAY_EXERCISE_BACKTRACE=full"}}},
      // Input, arguments and environment, which the program ignores.
      {"closed_stdin", {.in = input_source::closed}},
      {"stdin_data", {.in = input_source::pipe_with_data}},
      {"terminal_stdin", {.in = input_source::terminal}},
      {"flags", {.arguments = {"--help", "-v", "--version", "/?"}}},
      {"odd_arguments", {.arguments = {"", " ", "1  4", "\xff\xfe", "--", "-"}}},
      {"many_arguments", {.arguments = std::vector<std::string>(2000, "x")}},
      {"long_argument", {.arguments = {std::string(100'000, 'x')}}, "Windows caps a command line at 32,767 characters"},
      {"empty_environment", {.clear_environment = true}},
      {"large_environment", {.environment = numbered("ARRAY_EXERCISE_FILLER_", 500, 200)}},
      {"stack_trace_variable_set", {.environment = {"ARRAY_EXERCISE_BACKTRACE=1"}}},
  };
}

// What stdout holds afterwards where the harness can read it back: "1  4",
// as much of it as a file size limit lets through.
std::optional<std::string> expected_stdout(const harness::arrangement& how)
{
  const std::string text = "1  4";
  if (const long limit = harness::limit_of(how, RLIMIT_FSIZE); how.out == output_target::file && limit >= 0) {
    return text.substr(0, static_cast<std::size_t>(limit));
  }
  const bool readable = how.out == output_target::pipe || how.out == output_target::file ||
                        how.out == output_target::terminal || how.out == output_target::briefly_full_nonblocking_pipe;
  return readable ? std::optional{text} : std::nullopt;
}

std::optional<std::string> seen_stdout(const harness::arrangement& how, const harness::outcome& result)
{
  return how.out == output_target::terminal && result.out ? harness::as_seen(*result.out) : result.out;
}

bool sets_stack_trace(const harness::arrangement& how)
{
  return std::ranges::any_of(how.environment,
                             [](const std::string& each) { return each.starts_with("ARRAY_EXERCISE_BACKTRACE="); });
}

class table_test : public testing::Test
{
public:
  table_test(cli_case each, bool failing) : case_(std::move(each)), failing_(failing) {}

  void TestBody() override
  {
    const auto& given = harness::current_settings();
    if (!given.skip_reason.empty()) {
      GTEST_SKIP() << given.skip_reason;
    }
    if (given.windows && case_.windows_skip != nullptr) {
      GTEST_SKIP() << case_.windows_skip;
    }
    if (given.sanitized && !case_.how.refused_calls.empty()) {
      GTEST_SKIP() << "the sanitizers' runtime needs the calls this sandbox refuses";
    }
    // What the program then meets is the emulator's doing: under a filter
    // that refuses rt_sigprocmask, qemu 10 dies of the broken pipe's
    // SIGPIPE, where qemu 7 passed the refusal on to the program.
    if (!given.emulator.empty() && !case_.how.refused_calls.empty()) {
      GTEST_SKIP() << "under " << given.emulator << ": a seccomp filter sees the emulator's own calls";
    }
    failing_ ? failing_run() : normal_run();
  }

private:
  void normal_run() const
  {
    const auto result = harness::run(harness::current_settings().program, case_.how);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(seen_stdout(case_.how, result), expected_stdout(case_.how));
    if (result.err) {
      EXPECT_EQ(*result.err, "");
    }
  }

  // The same arrangement after a failed check: the report in full where
  // stderr can be read, exit status 101, and stdout as on a normal run.
  void failing_run() const
  {
    auto how = case_.how;
    const bool traced = sets_stack_trace(how);
    if (!traced) {
      how.environment.emplace_back("ARRAY_EXERCISE_BACKTRACE=0");  // whatever the caller's environment says
    }
    const auto result = harness::run(harness::current_settings().failing_check, how);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(seen_stdout(how, result), expected_stdout(how));
    if (!result.err) {
      return;  // stderr went nowhere readable: stdout above shows that nothing went astray
    }
    const auto& err = *result.err;
    if (how.err == output_target::long_full_nonblocking_pipe) {
      EXPECT_EQ(err, "");
      return;
    }
    if (traced) {
      EXPECT_TRUE(err.starts_with(expected::failing_check_report(err) + "stack trace")) << err;
    } else {
      EXPECT_EQ(err, expected::failing_check_report(err) + expected::trace_hint);
    }
  }

  cli_case case_;
  bool failing_;
};

}  // namespace

void register_cli_cases()
{
  for (const bool failing : {false, true}) {
    for (auto& each : cases()) {
      if (each.failing_only && !failing) {
        continue;
      }
      testing::RegisterTest(failing ? "failure.cli" : "cli", each.name, nullptr, nullptr, __FILE__, __LINE__,
                            [each, failing]() -> testing::Test* { return new table_test(each, failing); });
    }
  }
}
