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
  // A Windows compiler may spell the path with '\\', as clang does.
  std::string path = location;
  if (harness::current_settings().windows) {
    std::ranges::replace(path, '\\', '/');
  }
  if (path == at + std::to_string(column + 1) || path == at + std::to_string(column + check_call.size())) {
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

std::string after_report(const std::string& err)
{
  const auto start = err.find('\n', err.find(" right: "));
  return start == std::string::npos ? "" : err.substr(start + 1);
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

std::string joined(const std::vector<std::string>& lines)
{
  std::string text;
  for (const auto& line : lines) {
    text.append(line).append("\n");
  }
  return text;
}

bool is_frame_address(std::string_view text)
{
  // "+" or "MODULE+", if any, where a module's name may hold a '+' of its
  // own ("libstdc++.so.6").
  text.remove_prefix(std::min(text.size(), text.rfind('+') + 1));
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

parsed_trace parse_trace(const std::string& trace)
{
  parsed_trace parsed;
  const auto lines = lines_of(trace);
  std::size_t at = 0;
  // The system's words on an indented line of their own, where they would
  // take a reason past the console's edge, belong to the line before.
  const auto continued = [&](std::string line) {
    if (at + 1 < lines.size() && line.ends_with(":") && lines[at + 1].starts_with("    ") &&
        lines[at + 1].find_first_not_of(' ') == 4) {
      line.append(" ").append(lines[++at].substr(4));
    }
    ++at;
    return line;
  };
  if (!lines.empty() && lines[0].starts_with("stack trace unavailable: ")) {
    parsed.unavailable = continued(lines[0]);
    if (at != lines.size()) {
      parsed.problem = "more after the line that says why there is no trace";
    }
    return parsed;
  }
  while (at < lines.size() && lines[at].starts_with("note: ")) {
    parsed.notes.push_back(continued(lines[at]));
  }
  if (at == lines.size() || !lines[at].starts_with("stack trace")) {
    parsed.problem = at == lines.size() ? "no heading" : "not a heading: " + lines[at];
    return parsed;
  }
  parsed.heading = lines[at++];
  if (parsed.heading == "stack trace: the failed check's frame was not found") {
    parsed.check_frame_missing = true;
    if (at + 1 != lines.size() || lines[at] != "note: set ARRAY_EXERCISE_BACKTRACE=full for every frame") {
      parsed.problem = "not the full form's hint after the missing frame";
    }
    return parsed;
  }
  for (; at < lines.size(); ++at) {
    std::string_view line = lines[at];
    if (line.starts_with("      at ") && !parsed.frames.empty()) {
      parsed.frames.back().places.emplace_back(line.substr(9));
      continue;
    }
    // "(the frame above, N more time[s])", "(the 2 frames above, ...)",
    // "(N frame[s] left out)"; a name such as "(anonymous namespace)::run"
    // is a frame's.
    if (line.starts_with("  (") && line.ends_with(")") &&
        (line.starts_with("  (the ") || (line.size() > 3 && line[3] >= '0' && line[3] <= '9'))) {
      std::string_view inside = line.substr(3, line.size() - 4);
      std::size_t block = 0;
      if (inside.starts_with("the frame above, ")) {
        block = 1;
        inside.remove_prefix(17);
      } else if (inside.starts_with("the 2 frames above, ")) {
        block = 2;
        inside.remove_prefix(20);
      }
      const auto digits = inside.find_first_not_of("0123456789");
      const std::string_view rest = digits == std::string_view::npos ? std::string_view{} : inside.substr(digits);
      const std::size_t count = digits == 0 ? 0 : std::stoul(std::string{inside.substr(0, digits)});
      if (count > 0 && block > 0 && (rest == (count == 1 ? " more time" : " more times"))) {
        parsed.repeated_frames += block * count;
      } else if (count > 0 && block == 0 && rest == (count == 1 ? " frame left out" : " frames left out")) {
        parsed.left_out_frames += count;
      } else {
        parsed.problem = "not a line that stands for frames: " + lines[at];
        return parsed;
      }
      parsed.folded.emplace_back(line);
      continue;
    }
    if (!line.starts_with("  ") || line.starts_with("   ")) {
      parsed.problem = "not a frame: " + lines[at];
      return parsed;
    }
    line.remove_prefix(2);
    trace_frame each;
    if (line.starts_with('#')) {
      each.number = line.substr(0, line.find(' '));
      line.remove_prefix(std::min(line.size(), each.number.size() + 1));
      each.address = line.substr(0, line.find(' '));
      line.remove_prefix(std::min(line.size(), each.address.size() + 1));
      each.name = line;
    } else if (is_frame_address(line)) {
      each.address = line;
    } else {
      each.name = line;
    }
    if ((!each.number.empty() && !is_frame_address(each.address)) || (each.name.empty() && each.address.empty())) {
      parsed.problem = "not a frame: " + lines[at];
      return parsed;
    }
    parsed.frames.push_back(std::move(each));
  }
  return parsed;
}

std::vector<std::string> frame_names(const parsed_trace& trace)
{
  std::vector<std::string> names;
  names.reserve(trace.frames.size());
  for (const auto& each : trace.frames) {
    names.push_back(each.name);
  }
  return names;
}

}  // namespace expected
