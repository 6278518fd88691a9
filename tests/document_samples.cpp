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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "executable_file.hpp"
#include "expected_report.hpp"
#include "harness.hpp"
#include "reasons.hpp"

std::vector<stack_trace_detail::reason> reasons_the_check_cases_give();
std::vector<stack_trace_detail::reason> reasons_the_writer_cases_give();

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
// parameters, as MinGW GCC does when it optimises at the link; what is inlined, and so the trace's own frames, depends
// on the optimisation; linked dynamically, as with the sanitizers, the C library's frames are in a library of their
// own.)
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
      if ((output->second.gcc_only && !harness::linkage_names_in_line_tables()) ||
          (output->second.linux_release_only &&
           (given.windows || given.sanitized || given.lto || given.build_type != "Release"))) {
        continue;
      }
      std::vector<std::string> wanted;
      std::ranges::transform(each.body, std::back_inserter(wanted), shape_of);
      std::vector<std::string> printed;
      std::ranges::transform(expected::lines_of(output->second.printed()), std::back_inserter(printed), shape_of);
      // clang for Windows spells the report's path with '\\', which the
      // documents, showing g++'s, do not.
      if (given.windows && given.compiler == "Clang") {
        for (auto& line : printed) {
          if (line.starts_with("thread 'main' stopped at a failed check at ")) {
            std::ranges::replace(line, '\\', '/');
          }
        }
      }
      // A 32-bit build's std::size_t is unsigned int: g++ names the
      // array's size "5u" where the documents, from a 64-bit build, say
      // "5ul".
      if (!given.windows && given.compiler == "GNU" && !executable_file::file{given.failing_check}.is_64_bit()) {
        for (auto& line : printed) {
          for (auto at = line.find(", 5u>"); at != std::string::npos; at = line.find(", 5u>", at)) {
            line.replace(at, 5, ", 5ul>");
          }
        }
      }
      EXPECT_TRUE(shows(wanted, printed)) << each.name << ": the sample\n"
                                          << expected::joined(wanted) << "\nis not what the build prints:\n"
                                          << expected::joined(printed);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0U) << "no samples found under " << given.source_dir;
}

// Every line a reason of the trace's is written as: its note's lead, then
// its words.
std::vector<std::string> reason_lines()
{
  std::vector<std::string> lines;
  for (const auto& each : stack_trace_detail::reasons) {
    if (each.what != stack_trace_detail::reason::none) {
      lines.push_back(std::string{stack_trace_detail::lead_of(each.kind)}.append(each.words()));
    }
  }
  return lines;
}

// The notes and reasons a document quotes, as `note: ...` or `stack trace
// unavailable: ...`, each one the trace's own words. ERROR stands for the
// system's own words, "..." for the rest of a longer note.
TEST_F(docs, quoted_reasons)
{
  const auto lines = reason_lines();
  std::size_t checked = 0;
  for (const auto& document : documents()) {
    std::ifstream in{document};
    const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    for (const std::string lead : {"`note: ", "`stack trace unavailable: "}) {
      for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        std::string quoted = text.substr(at + 1, text.find('`', at + 1) - at - 1);
        const auto error = quoted.find(": ERROR");
        const auto more = quoted.find("...");
        quoted = quoted.substr(0, std::min(error, more));
        SCOPED_TRACE(document.string() + ": " + quoted);
        if (quoted.starts_with("note: set ")) {
          continue;  // the hint, which the report tests print
        }
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
          return more == std::string::npos ? line == quoted : line.starts_with(quoted);
        })) << "not a reason the trace gives";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0U);
}

// Every reason the trace can give is printed by a test: a black-box row
// that makes it happen, or a row of the tables its checks and its writer
// are run on, which fabricate what makes it.
TEST_F(docs, every_reason_printed)
{
  std::vector<stack_trace_detail::reason> fabricated = reasons_the_check_cases_give();
  const auto written = reasons_the_writer_cases_give();
  fabricated.insert(fabricated.end(), written.begin(), written.end());
  const auto required = lines_the_tests_require();
  for (const auto& each : stack_trace_detail::reasons) {
    if (each.what == stack_trace_detail::reason::none) {
      continue;
    }
    const std::string line = std::string{stack_trace_detail::lead_of(each.kind)}.append(each.words());
    SCOPED_TRACE(line);
    const bool run = std::ranges::any_of(
        required, [&](const std::string& wanted) { return wanted == line || wanted.starts_with(line + ":"); });
    EXPECT_TRUE(run || std::ranges::find(fabricated, each.what) != fabricated.end()) << "no test prints this reason";
  }
}

// The gates .ci/run runs, in its order: the name each "gate NAME ..." line
// gives, in quotes or as a word.
std::vector<std::string> gates_in(const std::filesystem::path& script)
{
  std::vector<std::string> gates;
  std::ifstream in{script};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("gate ")) {
      continue;
    }
    const std::string rest = line.substr(5);
    gates.push_back(rest.starts_with('"') ? rest.substr(1, rest.find('"', 1) - 1) : rest.substr(0, rest.find(' ')));
  }
  return gates;
}

// The gates HACKING.md lists: "- `NAME`" lines after its marker, to the
// first line that is not one.
std::vector<std::string> gates_listed_in(const std::filesystem::path& document)
{
  std::vector<std::string> gates;
  std::ifstream in{document};
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- gates of: .ci/run -->") {
      listing = true;
    } else if (listing && line.starts_with("- `")) {
      gates.push_back(line.substr(3, line.find('`', 3) - 3));
    } else if (listing) {
      break;
    }
  }
  return gates;
}

TEST_F(docs, ci_gates)
{
  const std::filesystem::path top = harness::current_settings().source_dir;
  const auto run = gates_in(top / ".ci" / "run");
  EXPECT_FALSE(run.empty());
  EXPECT_EQ(gates_listed_in(top / "HACKING.md"), run) << "HACKING.md's list of CI's gates is not .ci/run's";
}

}  // namespace
