// The program's contract on a normal run, under every arrangement of its
// streams, arguments and environment: stdout gets exactly "1  4" where it can
// be read back, stderr stays empty and the exit status is 0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using harness::input_source;
using harness::output_target;

struct cli_case {
  const char* name;
  harness::arrangement how;
  const char* windows_skip = nullptr;  // why Windows cannot be put in this arrangement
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

std::vector<cli_case> cases()
{
  return {
      {"pipe", {.out = output_target::pipe}},
      {"file", {.out = output_target::file}},
      {"terminal", {.out = output_target::terminal}},
      {"closed_stdout", {.out = output_target::closed}},
      {"full_stdout", {.out = output_target::full_device}},
      {"broken_pipe", {.out = output_target::broken_pipe}},
      {"broken_pipe_sigpipe_ignored", {.out = output_target::broken_pipe, .sigpipe_ignored = true}},
      {"closed_stderr", {.err = output_target::closed}},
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

// Where the bytes land somewhere the harness can read back, they are exactly
// these; elsewhere nothing may be seen at all.
bool readable(output_target target)
{
  return target == output_target::pipe || target == output_target::file || target == output_target::terminal;
}

class cli_test : public testing::Test
{
public:
  explicit cli_test(cli_case each) : case_(std::move(each)) {}

  void TestBody() override
  {
    const auto& given = harness::current_settings();
    if (!given.skip_reason.empty()) {
      GTEST_SKIP() << given.skip_reason;
    }
    if (given.windows && case_.windows_skip != nullptr) {
      GTEST_SKIP() << case_.windows_skip;
    }
    const auto result = harness::run(given.program, case_.how);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    const auto out = case_.how.out == output_target::terminal ? harness::as_seen(result.out) : result.out;
    EXPECT_EQ(out, readable(case_.how.out) ? "1  4" : "");
    EXPECT_EQ(result.err, "");
  }

private:
  cli_case case_;
};

}  // namespace

void register_cli_cases()
{
  for (auto& each : cases()) {
    testing::RegisterTest("cli", each.name, nullptr, nullptr, __FILE__, __LINE__,
                          [each]() -> testing::Test* { return new cli_test(each); });
  }
}
