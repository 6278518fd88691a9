// What a Windows console shows (console.*): the Windows programs run in a
// console of their own, and its screen buffer is read back row by row with
// the cursor's place. On a normal run "1  4" stands on the first row with
// the cursor after it; after a failed check the report's rows, then any
// trace's, come first, and "1  4" is last. No row breaks a line in two.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_report.hpp"
#include "harness.hpp"

namespace {

struct console_view {
  int exit_status = -1;
  std::size_t width = 0;
  std::size_t cursor_column = 0;
  std::size_t cursor_row = 0;
  std::vector<std::string> rows;
};

class console : public testing::Test
{
protected:
  void SetUp() override
  {
    const auto& given = harness::current_settings();
    if (!given.skip_reason.empty()) {
      GTEST_SKIP() << given.skip_reason;
    }
    if (!given.windows) {
      GTEST_SKIP() << "a Windows console's screen: tested as wine.console.* against the Windows build";
    }
    if (!given.console_skip_reason.empty()) {
      GTEST_SKIP() << given.console_skip_reason;
    }
  }

  static harness::arrangement arrangement(const char* trace)
  {
    harness::arrangement how{.clear_environment = true};
    how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + (trace == nullptr ? "0" : trace));
    return how;
  }

  // What the console shows once program has run in it.
  static console_view shown(const std::string& program, const char* trace)
  {
    const auto& given = harness::current_settings();
    std::ifstream display_file{given.display_file};
    std::string display;
    display_file >> display;
    auto how = arrangement(trace);
    how.environment.push_back("DISPLAY=:" + display);
    how.arguments = {program};
    // On a loaded machine Wine's console now and then loses the console
    // the host made, which then reads as an invalid handle: the host's own
    // failure (status 2), not the program's, is tried again.
    auto result = harness::run(given.console_host, how);
    for (int again = 0; again < 2 && result.exit_status == 2; ++again) {
      std::this_thread::sleep_for(std::chrono::seconds{1});
      result = harness::run(given.console_host, how);
    }
    EXPECT_EQ(result.exit_status, 0) << result.out.value_or("") << result.err.value_or("");
    console_view view;
    std::istringstream lines{result.out.value_or("")};
    std::string word;
    lines >> word >> view.exit_status >> word >> view.width >> word >> view.cursor_column >> view.cursor_row;
    lines.ignore(1);
    for (std::string line; std::getline(lines, line);) {
      view.rows.push_back(line.substr(std::min<std::size_t>(4, line.size())));
    }
    return view;
  }

  // The rows that text takes in a console width columns wide: each line
  // of it breaks where the console's edge is.
  static std::vector<std::string> rows_for(const std::string& text, std::size_t width)
  {
    std::vector<std::string> rows;
    for (const auto& line : expected::lines_of(text)) {
      for (std::size_t at = 0; at == 0 || at < line.size(); at += width) {
        rows.push_back(line.substr(at, width));
      }
    }
    return rows;
  }

  // A failed check in the console: the rows hold what the program writes
  // to a pipe, report and trace first and "1  4" last, with the cursor
  // after it; and every line but a frame's name fits the console.
  static void expect_failed_check_shown(const char* trace)
  {
    const auto& program = harness::current_settings().failing_check;
    const auto piped = harness::run(program, arrangement(trace));
    ASSERT_EQ(piped.exit_status, 101);
    const std::string err = piped.err.value_or("");
    EXPECT_TRUE(expected::fits_console(err));
    const auto view = shown(program, trace);
    EXPECT_EQ(view.exit_status, 101);
    ASSERT_EQ(view.width, expected::console_width);
    const auto rows = rows_for(err + "1  4", view.width);
    EXPECT_EQ(view.rows, rows);
    EXPECT_EQ(view.cursor_row, rows.size() - 1);
    EXPECT_EQ(view.cursor_column, 4U);
  }
};

TEST_F(console, normal_run)
{
  const auto view = shown(harness::current_settings().program, nullptr);
  EXPECT_EQ(view.exit_status, 0);
  EXPECT_EQ(view.rows, std::vector<std::string>{"1  4"});
  EXPECT_EQ(view.cursor_row, 0U);
  EXPECT_EQ(view.cursor_column, 4U);
}

TEST_F(console, failed_check)
{
  expect_failed_check_shown(nullptr);
}

TEST_F(console, failed_check_short_trace)
{
  expect_failed_check_shown("1");
}

TEST_F(console, failed_check_full_trace)
{
  expect_failed_check_shown("full");
}

}  // namespace
