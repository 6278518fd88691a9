#include "expected_report.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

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

std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool is_frame_address(std::string_view text)
{
  text.remove_prefix(std::min(text.size(), text.find('+') + 1));  // "+" or "MODULE+", if any
  return text.size() > 2 && text.starts_with("0x") &&
         text.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

std::string_view frame_address(std::string_view line, std::size_t number)
{
  const auto lead = "  #" + std::to_string(number) + " ";
  if (!line.starts_with(lead)) {
    return {};
  }
  line.remove_prefix(lead.size());
  const auto address = line.substr(0, line.find(' '));
  return is_frame_address(address) ? address : std::string_view{};
}

namespace {

// "  NAME" in the short form, "  #N ADDRESS NAME" in the full one.
bool is_frame_name(std::string_view line)
{
  if (!line.starts_with("  ") || line.starts_with("   ")) {
    return false;
  }
  line.remove_prefix(2);
  if (line.starts_with('#')) {
    const auto number_end = line.find(' ');
    const auto address_end = line.find(' ', number_end + 1);
    if (number_end == std::string_view::npos || address_end == std::string_view::npos ||
        !is_frame_address(line.substr(number_end + 1, address_end - number_end - 1))) {
      return false;
    }
    line.remove_prefix(address_end + 1);
  }
  return !line.empty() && line.front() != ' ';
}

}  // namespace

testing::AssertionResult fits_console(const std::string& text)
{
  for (const auto& line : lines_of(text)) {
    if (line.size() > console_width && !is_frame_name(line)) {
      return testing::AssertionFailure() << "wider than " << console_width << " columns (" << line.size()
                                         << "): " << line;
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult whole_or_explained(const std::string& trace)
{
  const auto lines = lines_of(trace);
  if (lines.size() == 1 && lines[0].starts_with("stack trace unavailable: ")) {
    return testing::AssertionSuccess();
  }
  std::size_t at = !lines.empty() && lines[0].starts_with("note: frames unnamed: ") ? 1 : 0;
  if (at < lines.size() && lines[at] == "stack trace: the failed check's frame was not found") {
    return at + 2 == lines.size() && lines[at + 1].starts_with("note: set ")
               ? testing::AssertionSuccess()
               : testing::AssertionFailure() << "more than a note after a missing frame";
  }
  if (at == lines.size() || (lines[at] != "stack trace:" && !lines[at].starts_with("stack trace, every frame"))) {
    return testing::AssertionFailure() << "no heading";
  }
  if (++at == lines.size()) {
    return testing::AssertionFailure() << "no frames";
  }
  for (; at < lines.size(); ++at) {
    if (!lines[at].starts_with("  ")) {
      return testing::AssertionFailure() << "not a frame: " << lines[at];
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace expected
