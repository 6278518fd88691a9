#pragma once

// What a failure report must say, for the tests that make a check fail.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace expected {

inline const std::string program_left = "[1, 2, 1, 4, 5]";
inline const std::string failing_check_right = "[-2147483648, -1, 0, 4, 2147483647]";
inline const std::string trace_hint = "note: set ARRAY_EXERCISE_BACKTRACE=1 for a stack trace, =full for every frame\n";

// The location a report gives, taken from its first line.
std::string reported_location(const std::string& report);

// Whether a location names the one check in a source file as file:line:column.
testing::AssertionResult names_check_in(const std::string& location, const std::string& relative_path);

// The first line in a source file that holds text, and the column it starts
// at (from 0), or 0 and 0.
std::pair<int, std::size_t> find_in_source(const std::string& relative_path, const std::string& text);

// The line of the one check in a source file, 0 if it has none.
int check_line(const std::string& relative_path);

// The report, up to and without its last line, for a check at location with
// right as its right side.
std::string report(const std::string& location, const std::string& right);

// The report failing-check gives, with the location it names checked.
std::string failing_check_report(const std::string& actual);

// What follows a report on stderr, whichever check made it: the lines after
// its right side, or nothing if there is no report.
std::string after_report(const std::string& err);

std::vector<std::string> lines_of(const std::string& text);

// The lines, each with its line end.
std::string joined(const std::vector<std::string>& lines);

// The width of the classic Windows console, and Wine's: a longer line
// breaks in two there.
inline constexpr std::size_t console_width = 80;

// Whether text is a frame's address as the full trace gives it: "+0x1f",
// "MODULE+0x1f" or "0x1f".
bool is_frame_address(std::string_view text);

// The address in a full trace's frame line "  #N ADDRESS NAME", if line is
// one for frame number, or an empty view.
std::string_view frame_address(std::string_view line, std::size_t number);

// Whether every line fits in the console's width, but for a frame's name,
// which may be as long as the name is.
testing::AssertionResult fits_console(const std::string& text);

// A stack trace as the program writes it: either one line saying why there
// is none, or notes on what it lacks, a heading, and its frames.
struct trace_frame {
  std::string number;               // the full form's "#N", empty in the short form
  std::string address;              // "+0x1f", "MODULE+0x1f", "0x1f"; empty if the short form gives a name
  std::string name;                 // empty if the frame is unnamed
  std::vector<std::string> places;  // "FILE:LINE", with " (inlined)" where it is
};

struct parsed_trace {
  std::string unavailable;  // the whole line, if there is no trace
  std::vector<std::string> notes;
  std::string heading;
  bool check_frame_missing = false;  // the short form's heading says the failed check's frame was not found
  std::vector<trace_frame> frames;
  // The lines that stand for frames not written out: "(the frame above, N
  // more times)", "(the 2 frames above, N more times)", "(N frames left
  // out)"; and how many frames they stand for.
  std::vector<std::string> folded;
  std::size_t repeated_frames = 0;
  std::size_t left_out_frames = 0;
  std::string problem;  // the first line that is none of these, if any
};

parsed_trace parse_trace(const std::string& trace);

}  // namespace expected

// Every line of a trace's that some failure test requires it to print: its
// notes, and the one lines that say why there is no trace.
std::vector<std::string> lines_the_tests_require();

namespace expected {

// The names of the frames, in order.
std::vector<std::string> frame_names(const parsed_trace& trace);

}  // namespace expected
