#include "expected_report.hpp"

#include <fstream>

#include "harness.hpp"

namespace expected {

std::string reported_location(const std::string& report)
{
  const std::string lead = "thread 'main' stopped at a failed check at ";
  const auto end = report.find(":\n");
  if (!report.starts_with(lead) || end == std::string::npos) {
    return {};
  }
  return report.substr(lead.size(), end - lead.size());
}

std::pair<int, std::size_t> find_in_source(const std::string& relative_path, const std::string& text)
{
  std::ifstream source{harness::current_settings().source_dir + "/" + relative_path};
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (const auto column = line.find(text); column != std::string::npos) {
      return {number, column};
    }
  }
  return {0, 0};
}

namespace {

const std::string check_call = "check_equal(";

}  // namespace

int check_line(const std::string& relative_path)
{
  return find_in_source(relative_path, check_call).first;
}

// Compilers differ on which column a call records: clang gives the start of
// the callee's name, GCC the opening parenthesis. Either is the check.
testing::AssertionResult names_check_in(const std::string& location, const std::string& relative_path)
{
  const auto [number, column] = find_in_source(relative_path, check_call);
  if (number == 0) {
    return testing::AssertionFailure() << "no check in " << relative_path;
  }
  const auto at = relative_path + ":" + std::to_string(number) + ":";
  if (location == at + std::to_string(column + 1) || location == at + std::to_string(column + check_call.size())) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << location << " is not " << at << (column + 1);
}

std::string report(const std::string& location, const std::string& right)
{
  return "thread 'main' stopped at a failed check at " + location + ":\n" + "check `left == right` failed\n" +
         "  left: " + program_left + "\n" + " right: " + right + "\n";
}

std::string failing_check_report(const std::string& actual)
{
  const auto location = reported_location(actual);
  EXPECT_TRUE(names_check_in(location, "tests/failing_check.cpp"));
  return report(location, failing_check_right);
}

}  // namespace expected
