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
};

std::vector<std::string> numbered(const std::string& stem, int count, std::size_t width)
{
  std::vector<std::string> result;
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
      {"long_argument", {.arguments = {std::string(100'000, 'x')}}},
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
  explicit cli_test(harness::arrangement how) : how_(std::move(how)) {}

  void TestBody() override
  {
    const auto& given = harness::current_settings();
    if (!given.skip_reason.empty()) {
      GTEST_SKIP() << given.skip_reason;
    }
    const auto result = harness::run(given.program, how_);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, readable(how_.out) ? "1  4" : "");
    EXPECT_EQ(result.err, "");
  }

private:
  harness::arrangement how_;
};

}  // namespace

void register_cli_cases()
{
  for (auto& each : cases()) {
    testing::RegisterTest("cli", each.name, nullptr, nullptr, __FILE__, __LINE__,
                          [how = each.how]() -> testing::Test* { return new cli_test(how); });
  }
}
