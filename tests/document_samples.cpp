// What the documents show of the program's output is what the build prints
// (docs.*). A sample is the fenced block (or the man page's .EX block) after
// a marker that names what it shows, <!-- output of: NAME --> in Markdown
// and .\" output of: NAME in the man page; a "$ " line in it is the command,
// not output, and a line "  ..." stands for the lines that follow, left out
// as they are, wherever it stands. Offsets, addresses, the column of a
// check and the full form's frame numbers, which differ from build to
// build, are matched by their shape; everything else exactly. A block that
// looks like the program's output but has no marker fails too, and so does
// a note or a reason quoted in a document that the program does not give.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "expected_report.hpp"
#include "harness.hpp"

namespace {

struct sample {
  std::filesystem::path document;
  int line = 0;                   // where the block starts
  std::string name;               // from its marker; empty if it has none
  std::vector<std::string> body;  // its lines, commands left out
};

bool looks_like_output(const std::vector<std::string>& lines)
{
  return std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("1  4") || line.starts_with("thread 'main' stopped") || line.starts_with("stack trace") ||
           line.starts_with("note: frames") || line.starts_with("  #0 ");
  });
}

// The samples in one document: Markdown's fenced blocks, or the man page's
// .EX ... .EE blocks (with roff's escapes for a backslash and a minus).
std::vector<sample> samples_in(const std::filesystem::path& document)
{
  const bool man_page = document.extension() == ".in";
  const std::string marker = man_page ? ".\\\" output of: " : "<!-- output of: ";
  std::ifstream in{document};
  std::vector<sample> found;
  std::string pending;
  std::string line;
  bool inside = false;
  for (int number = 1; std::getline(in, line); ++number) {
    const bool opens = man_page ? line == ".EX" : line.starts_with("```") && !inside;
    const bool closes = man_page ? line == ".EE" : line == "```" && inside;
    if (!inside && line.starts_with(marker)) {
      pending = line.substr(marker.size());
      pending = pending.substr(0, pending.find(" -->"));
    } else if (opens) {
      inside = true;
      found.push_back({document, number, pending, {}});
      pending.clear();
    } else if (closes) {
      inside = false;
    } else if (inside && !line.starts_with("$ ")) {
      if (man_page) {
        // roff's "\-" is a minus, and "\e" a backslash.
        std::string text;
        for (std::size_t at = 0; at < line.size(); ++at) {
          const bool escape = line[at] == '\\' && at + 1 < line.size() && (line[at + 1] == '-' || line[at + 1] == 'e');
          text.push_back(escape ? (line[++at] == '-' ? '-' : '\\') : line[at]);
        }
        line = text;
      }
      found.back().body.push_back(line);
    }
  }
  return found;
}

std::vector<std::filesystem::path> documents()
{
  const std::filesystem::path top = harness::current_settings().source_dir;
  std::vector<std::filesystem::path> found;
  for (auto each = std::filesystem::recursive_directory_iterator{top};
       each != std::filesystem::recursive_directory_iterator{}; ++each) {
    const auto name = each->path().filename().string();
    if (each->is_directory() && (name == "build" || name.starts_with("."))) {
      each.disable_recursion_pending();
    } else if (each->path().extension() == ".md" || name.ends_with(".1.in")) {
      found.push_back(each->path());
    }
  }
  std::ranges::sort(found);
  return found;
}

// Hex offsets and addresses as "0x?", the column of a check's location,
// and a full form's frame number, which the trace's own frames before the
// program's shift.
std::string shape_of(const std::string& given)
{
  std::string line = given;
  if (line.starts_with("  #")) {
    const auto number_end = line.find_first_not_of("0123456789", 3);
    line = "  #?" + line.substr(std::min(number_end, line.size()));
  }
  std::string shape;
  for (std::size_t at = 0; at < line.size();) {
    if (line.compare(at, 2, "0x") == 0) {
      shape.append("0x?");
      at = std::min(line.find_first_not_of("0123456789abcdef", at + 2), line.size());
    } else {
      shape.push_back(line[at++]);
    }
  }
  if (shape.starts_with("thread 'main' stopped at a failed check at ") && shape.ends_with(":")) {
    shape = shape.substr(0, shape.rfind(':', shape.size() - 2) + 1).append("?:");
  }
  return shape;
}

// Whether a sample shows what was printed, where each "  ..." line of the
// sample stands for any number of printed lines, none included.
bool shows(const std::vector<std::string>& sample, const std::vector<std::string>& printed)
{
  std::vector<std::vector<std::string>> pieces(1);
  for (const auto& line : sample) {
    if (line == "  ...") {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(line);
    }
  }
  const auto at = [&](std::size_t from, const std::vector<std::string>& piece) {
    return from + piece.size() <= printed.size() &&
           std::equal(piece.begin(), piece.end(), printed.begin() + static_cast<std::ptrdiff_t>(from));
  };
  // The first piece starts the output and the last ends it; those between
  // are found in order, each as early as it can be.
  if (!at(0, pieces.front())) {
    return false;
  }
  if (pieces.size() == 1) {
    return pieces.front().size() == printed.size();
  }
  std::size_t next = pieces.front().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    while (next <= printed.size() && !at(next, pieces[i])) {
      ++next;
    }
    if (next > printed.size()) {
      return false;
    }
    next += pieces[i].size();
  }
  const auto& last = pieces.back();
  return printed.size() >= next + last.size() && at(printed.size() - last.size(), last);
}

harness::arrangement traced(const char* setting, bool shared)
{
  harness::arrangement how{.clear_environment = true};
  how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + setting);
  if (shared) {
    how.err = harness::output_target::same_as_stdout;  // as a terminal shows them: the report, then "1  4"
  }
  return how;
}

// What each sample shows, as the build prints it, and where it applies:
// the documents show what g++ builds, and the full form as a Linux release
// build, linked statically, prints it. (clang names a function without its
// parameters; what is inlined, and so the trace's own frames, depends on the
// optimisation; linked dynamically, as with the sanitizers, the C library's
// frames are in a library of their own.)
struct sample_output {
  std::function<std::string()> printed;
  bool gcc_only = false;
  bool linux_release_only = false;
};

std::map<std::string, sample_output> sample_outputs()
{
  const auto& given = harness::current_settings();
  const auto trace = [&](const char* setting) {
    return expected::after_report(harness::run(given.failing_check, traced(setting, false)).err.value_or(""));
  };
  return {
      {"normal-run", {[&] {
         const auto result = harness::run(given.program, {});
         return result.out.value_or("") + " [exit " + std::to_string(result.exit_status) + "]\n";
       }}},
      {"edited-program-short-trace",
       {[&] { return harness::run(given.edited_program, traced("1", true)).err.value_or("") + "\n"; }}},
      {"failing-check-short-trace", {[trace] { return trace("1"); }, true}},
      {"failing-check-full-trace", {[trace] { return trace("full"); }, true, true}},
  };
}

class docs : public testing::Test
{
protected:
  void SetUp() override
  {
    if (!harness::current_settings().skip_reason.empty()) {
      GTEST_SKIP() << harness::current_settings().skip_reason;
    }
  }
};

TEST_F(docs, samples)
{
  const auto& given = harness::current_settings();
  const auto outputs = sample_outputs();
  std::size_t checked = 0;
  for (const auto& document : documents()) {
    for (const auto& each : samples_in(document)) {
      SCOPED_TRACE(each.document.string() + ":" + std::to_string(each.line));
      if (each.name.empty()) {
        EXPECT_FALSE(looks_like_output(each.body)) << "a sample of the program's output with no marker";
        continue;
      }
      const auto output = outputs.find(each.name);
      ASSERT_NE(output, outputs.end()) << "no such sample: " << each.name;
      if ((output->second.gcc_only && given.compiler != "GNU") ||
          (output->second.linux_release_only &&
           (given.windows || given.sanitized || given.lto || given.build_type != "Release"))) {
        continue;
      }
      std::vector<std::string> wanted;
      std::ranges::transform(each.body, std::back_inserter(wanted), shape_of);
      std::vector<std::string> printed;
      std::ranges::transform(expected::lines_of(output->second.printed()), std::back_inserter(printed), shape_of);
      EXPECT_TRUE(shows(wanted, printed)) << each.name << ": the sample\n"
                                          << expected::joined(wanted) << "\nis not what the build prints:\n"
                                          << expected::joined(printed);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0U) << "no samples found under " << given.source_dir;
}

// Whether some line a failure test requires the trace to print begins
// with text, or is it where whole.
bool a_test_requires(const std::string& text, bool whole)
{
  return std::ranges::any_of(lines_the_tests_require(),
                             [&](const std::string& line) { return whole ? line == text : line.starts_with(text); });
}

// The notes and reasons a document quotes, as `note: ...` or `stack trace
// unavailable: ...`, each one a test requires the trace to print. ERROR
// stands for the system's own words, "..." for the rest of a longer note.
TEST_F(docs, quoted_reasons)
{
  std::size_t checked = 0;
  for (const auto& document : documents()) {
    std::ifstream in{document};
    const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    for (const std::string lead : {"`note: ", "`stack trace unavailable: "}) {
      for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        std::string quoted = text.substr(at + 1, text.find('`', at + 1) - at - 1);
        const auto cut = std::min(quoted.find(": ERROR"), quoted.find("..."));
        quoted = quoted.substr(0, cut);
        SCOPED_TRACE(document.string() + ": " + quoted);
        if (quoted.starts_with("note: set ")) {
          continue;  // the hint, which the report tests print
        }
        EXPECT_TRUE(a_test_requires(quoted, cut == std::string::npos)) << "no test prints " << quoted;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0U);
}

// Every reason the trace's sources can give, a phrase in quotes there, is
// in a line some test requires the trace to print.
TEST_F(docs, every_reason_printed)
{
  std::size_t checked = 0;
  for (const auto& each : std::filesystem::directory_iterator{harness::current_settings().source_dir + "/src"}) {
    const auto name = each.path().filename().string();
    if (!name.starts_with("stack_trace") || each.path().extension() != ".cpp") {
      continue;
    }
    std::ifstream in{each.path()};
    const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    // A phrase: a literal that starts with a lower-case word and has more
    // than one, neither a lead that a reason follows nor a line's text.
    for (auto open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
      const auto close = text.find('"', open + 1);
      if (close == std::string::npos) {
        break;
      }
      const std::string literal = text.substr(open + 1, close - open - 1);
      const auto line_start = text.rfind('\n', open) + 1;
      const bool in_comment = text.compare(text.find_first_not_of(' ', line_start), 2, "//") == 0;
      open = close;
      if (in_comment || literal.empty() || std::islower(static_cast<unsigned char>(literal[0])) == 0 ||
          literal.find(' ') == std::string::npos || literal.ends_with(" ") || literal.find('\\') != std::string::npos) {
        continue;
      }
      SCOPED_TRACE(std::string{name}.append(": ").append(literal));
      EXPECT_TRUE(std::ranges::any_of(lines_the_tests_require(), [&](const std::string& line) {
        return line.find(literal) != std::string::npos;
      })) << "no test prints this reason";
      ++checked;
    }
  }
  EXPECT_GT(checked, 20U);
}

}  // namespace
