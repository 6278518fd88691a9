// A campaign of damaged executables (campaign.*): each case damages a copy
// of failing-check as its seed chooses (damage_makers.cpp: bytes of one
// part, or one field of the file's structure), runs both forms of the
// trace, and judges the run: the report whole, then a trace or one line
// that says why there is none, status 101, "1  4", nothing but text, lines
// of bounded length, all within the trace's deadline and a start; and the
// trace against the undamaged copy's, for what it states as fact that
// that contradicts without a note. The
// cases are the same on every run; a case that fails names its number, and
// --campaign-case=N runs it alone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "damage_makers.hpp"
#include "executable_file.hpp"
#include "expected_report.hpp"
#include "failure_support.hpp"
#include "harness.hpp"
#include "trace.hpp"

namespace {

// Whether text is well-formed UTF-8 with no control character but the line
// end.
bool is_clean_text(std::string_view text)
{
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead == '\n') {
      continue;
    }
    const int follow = lead < 0x80              ? 0
                       : (lead & 0xe0U) == 0xc0 ? 1
                       : (lead & 0xf0U) == 0xe0 ? 2
                       : (lead & 0xf8U) == 0xf0 ? 3
                                                : -1;
    if (follow < 0 || i + static_cast<std::size_t>(follow) > text.size()) {
      return false;
    }
    char32_t code = follow == 0 ? lead : lead & (0x3fU >> static_cast<unsigned>(follow));
    for (int k = 0; k < follow; ++k) {
      const auto next = static_cast<unsigned char>(text[i++]);
      if ((next & 0xc0U) != 0x80) {
        return false;
      }
      code = (code << 6U) | (next & 0x3fU);
    }
    constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};  // NOLINT(modernize-avoid-c-arrays): a small table
    if (code < least[follow] || code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0xd800 && code < 0xe000) ||
        code > 0x10ffff) {
      return false;
    }
  }
  return true;
}

// What is wrong with a run of a damaged copy, or nothing.
std::string judge(const harness::outcome& result)
{
  std::ostringstream wrong;
  const std::string err = result.err.value_or("");
  if (result.timed_out) {
    wrong << "still running when its time ran out; ";
  } else if (result.signal != 0) {
    wrong << "killed by signal " << result.signal << "; ";
  } else if (result.exit_status != 101) {
    wrong << "exit status " << result.exit_status << "; ";
  }
  if (result.out != "1  4") {
    wrong << "stdout is not \"1  4\"; ";
  }
  if (!err.starts_with(expected::failing_check_report(err))) {
    wrong << "the report is not whole; ";
  }
  const std::string trace = expected::after_report(err);
  const auto parsed = expected::parse_trace(trace);
  if (!parsed.problem.empty()) {
    wrong << "the trace is not a trace (" << parsed.problem << "); ";
  }
  if (!is_clean_text(trace)) {
    wrong << "the trace is not clean text; ";
  }
  const auto lines = expected::lines_of(trace);
  if (lines.size() > 400 || std::ranges::any_of(lines, [](const auto& line) { return line.size() > 1100; })) {
    wrong << "the trace's lines are not bounded; ";
  }
  return wrong.str();
}

// The undamaged copy's traces, which a damaged copy's are held against,
// and the addresses its symbols give each name: two names of one address,
// as glibc's __libc_start_main and __libc_start_main_impl, are aliases,
// either of which a lookup may give.
struct reference_traces {
  expected::parsed_trace short_form;
  expected::parsed_trace full_form;
  std::map<std::string, std::uint64_t, std::less<>> symbols;

  [[nodiscard]] bool aliases(const std::string& one, const std::string& other) const
  {
    const auto first = symbols.find(one);
    const auto second = symbols.find(other);
    return first != symbols.end() && second != symbols.end() && first->second == second->second;
  }
};

// An ELF file's symbols by name, and the address each gives; none for PE.
std::map<std::string, std::uint64_t, std::less<>> symbols_of(const std::string& path)
{
  std::map<std::string, std::uint64_t, std::less<>> symbols;
  for (const auto& each : executable_file::symbols_in(executable_file::file{path}, ".symtab", ".strtab")) {
    if (each.value != 0) {
      symbols.emplace(each.name, each.value);
    }
  }
  return symbols;
}

// A function's name without what one source gives and another does not:
// its scope, its template's arguments, its parameters and qualifiers, as
// the line tables of clang name it ("walk") and the symbols, demangled,
// do ("stack_trace_detail::walk(stack_trace_detail::captured_trace&)").
std::string base_name(std::string_view name)
{
  std::string flat;
  int depth = 0;
  for (const char each : name) {
    if (each == '<' || each == '(') {
      ++depth;
    } else if (each == '>' || each == ')') {
      depth = std::max(depth - 1, 0);
    } else if (depth == 0) {
      flat.push_back(each);
    }
  }
  std::string last;
  std::istringstream words{flat};
  for (std::string word; words >> word;) {
    if (word != "const" && word != "volatile" && word != "&" && word != "&&" && word != "noexcept") {
      last = word;
    }
  }
  const auto scope = last.rfind("::");
  return scope == std::string::npos ? last : last.substr(scope + 2);
}

bool has_note(const expected::parsed_trace& trace, std::string_view lead)
{
  return std::ranges::any_of(trace.notes, [&](const std::string& note) { return note.starts_with(lead); });
}

// What a damaged copy's trace states as fact that the undamaged one
// contradicts, without a note that covers it: a frame of the executable's
// that was not there, a name that differs, a frame of its own left unnamed,
// a short form that does not end at main's line.
// What the damage changed that the trace has no second source for: the
// line tables, for the lines of frames other than the check's; the rest of
// the debug information, for the functions inlined at a pc, which have no
// symbols; the symbols' names, their strings changed where they stand or a
// symbol's name moved to another place in them, for the names of frames
// without line tables, which the symbols alone give (a NUL dropped into
// "__start" leaves "__star", and "_start" one byte on is "start": names
// like any other).
struct unverifiable {
  bool line_tables = false;
  bool debug_information = false;
  bool symbol_names = false;
};

std::string judge_against(const expected::parsed_trace& damaged, bool short_form, const reference_traces& undamaged,
                          unverifiable changed)
{
  std::ostringstream wrong;
  if (!damaged.unavailable.empty() || !damaged.problem.empty()) {
    return "";
  }
  const bool names_may_be_wrong = has_note(damaged, "note: names may be wrong: ");
  const bool names_as_spelled = has_note(damaged, "note: names left mangled: ");
  const bool frames_may_be_wrong =
      has_note(damaged, "note: frames may be wrong: ") || has_note(damaged, "note: the walk stopped before main: ");
  const bool names_lost =
      has_note(damaged, "note: frames unnamed: ") || has_note(damaged, "note: some names or lines lost: ");
  // A name the unwind tables contradict is left out, under its note.
  const bool names_set_aside =
      has_note(damaged, "note: names may be wrong: the symbols and the unwind tables disagree");
  const bool lines_lost = names_lost || has_note(damaged, "note: source lines missing: ");
  const bool lines_may_be_wrong = has_note(damaged, "note: source lines may be wrong: ");
  const auto named = [](const expected::trace_frame& each) { return !each.name.empty() && each.name != "??"; };
  if (!short_form) {
    for (const auto& each : damaged.frames) {
      if (!each.address.starts_with('+')) {
        continue;  // outside the executable
      }
      std::vector<std::string> names_there;
      bool alias = false;
      for (const auto& known : undamaged.full_form.frames) {
        if (known.address == each.address) {
          names_there.push_back(base_name(known.name));
          alias = alias || undamaged.aliases(known.name, each.name);
        }
      }
      const bool inlined = !each.places.empty() && each.places.front().ends_with(" (inlined)");
      if (inlined && changed.debug_information) {
        continue;
      }
      if (names_there.empty()) {
        if (!frames_may_be_wrong) {
          wrong << "frame " << each.number << " at " << each.address << " was not there; ";
        }
      } else if (!named(each)) {
        if (!names_lost && !names_set_aside) {
          wrong << "frame " << each.number << " is unnamed without a note; ";
        }
      } else if (std::ranges::find(names_there, base_name(each.name)) == names_there.end() && !alias &&
                 !names_may_be_wrong && !(names_as_spelled && each.name.starts_with("_Z")) &&
                 !(changed.symbol_names && each.places.empty())) {
        wrong << "frame " << each.number << " is named " << each.name << ", not " << names_there.front() << "; ";
      }
    }
    return wrong.str();
  }
  if (damaged.check_frame_missing || damaged.frames.empty()) {
    if (!frames_may_be_wrong && !names_lost) {
      wrong << "the check's frame was not found, without a note; ";
    }
    return wrong.str();
  }
  const auto& last = damaged.frames.back();
  const auto& main = undamaged.short_form.frames.back();
  const auto main_full = std::ranges::find_if(undamaged.full_form.frames,
                                              [](const expected::trace_frame& each) { return each.name == "main"; });
  if (!named(last)) {
    if (!frames_may_be_wrong && (main_full == undamaged.full_form.frames.end() || last.address != main_full->address)) {
      wrong << "the short form ends at " << last.address << ", not main's frame; ";
    }
  } else if (last.name != "main") {
    if (!frames_may_be_wrong && !names_may_be_wrong) {
      wrong << "the short form ends at " << last.name << ", not main; ";
    }
  } else if (last.places != main.places) {
    // A line of a frame other than the check's has no second source: where
    // the line tables themselves were changed, main's may be wrong unseen.
    const bool unverifiable = changed.line_tables && !last.places.empty() && !main.places.empty() &&
                              last.places.front().substr(0, last.places.front().rfind(':')) ==
                                  main.places.front().substr(0, main.places.front().rfind(':'));
    if (!unverifiable && (last.places.empty() ? !lines_lost : !lines_may_be_wrong)) {
      wrong << "the short form ends at main's " << (last.places.empty() ? "no line" : last.places.front()) << ", not "
            << main.places.front() << "; ";
    }
  }
  return wrong.str();
}

// How the damage changed a section: not at all (the same bytes, wherever
// they now are), its bytes where they stand (the same offset and size in
// both files' headers), or otherwise: moved and changed, resized, gone, or
// past the file's end.
enum class section_change { none, in_place, elsewhere };

section_change change_of(const executable_file::file& before, const executable_file::file& after,
                         const std::string& name)
{
  const auto was = before.region_of(name);
  const auto is = after.region_of(name);
  if (!was && !is) {
    return section_change::none;
  }
  if (!was || !is || was->size != is->size || is->offset + is->size > after.size()) {
    return section_change::elsewhere;
  }
  if (before.bytes().substr(was->offset, was->size) == after.bytes().substr(is->offset, is->size)) {
    return section_change::none;
  }
  return was->offset == is->offset ? section_change::in_place : section_change::elsewhere;
}

// Whether the damage changed the bytes of any of the named sections; a
// file whose sections cannot be found any more counts as changed.
bool sections_differ(const std::filesystem::path& original, const std::filesystem::path& damaged,
                     const std::vector<std::string>& names)
{
  try {
    const executable_file::file before{original};
    const executable_file::file after{damaged};
    return std::ranges::any_of(
        names, [&](const std::string& name) { return change_of(before, after, name) != section_change::none; });
  } catch (const std::exception&) {
    return true;
  }
}

// Whether a section's bytes were changed where they stand.
bool changed_in_place(const std::filesystem::path& original, const std::filesystem::path& damaged,
                      const std::string& name)
{
  try {
    return change_of(executable_file::file{original}, executable_file::file{damaged}, name) == section_change::in_place;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether a symbol's name was made to start elsewhere in the strings: the
// st_name of an entry of the symbol table, which stands where it stood.
bool symbol_names_moved(const std::filesystem::path& original, const std::filesystem::path& damaged)
{
  try {
    const executable_file::file before{original};
    const executable_file::file after{damaged};
    const auto table = before.region_of(".symtab");
    const auto moved = after.region_of(".symtab");
    if (!table || !moved || moved->offset != table->offset || moved->size != table->size) {
      return false;
    }
    const std::size_t entry = before.is_64_bit() ? 24 : 16;
    for (std::size_t at = table->offset; at + entry <= table->offset + table->size; at += entry) {
      if (before.read(at, 4) != after.read(at, 4)) {
        return true;
      }
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// A case's folder, gone when the case is, however the case ends.
struct scratch {
  explicit scratch(std::filesystem::path where) : path(std::move(where))
  {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  scratch(scratch&&) = delete;
  scratch& operator=(scratch&&) = delete;
  ~scratch()
  {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  std::filesystem::path path;
};

class campaign : public testing::Test
{
public:
  campaign(std::uint64_t first, std::uint64_t count) : first_(first), count_(count) {}

  void TestBody() override
  {
    const auto& given = harness::current_settings();
    if (!given.skip_reason.empty()) {
      GTEST_SKIP() << given.skip_reason;
    }
    const scratch folder{std::filesystem::temp_directory_path() /
                         ("campaign-" + std::to_string(::getpid()) + "-" + std::to_string(first_))};
    const auto copy = folder.path / std::filesystem::path{given.failing_check}.filename();
    reference_traces undamaged;
    undamaged.symbols = symbols_of(given.failing_check);
    for (const char* form : {"1", "full"}) {
      harness::arrangement how{.clear_environment = true};
      how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
      const auto result = harness::run(given.failing_check, how);
      auto parsed =
          failure_tests::without_build_notes(expected::parse_trace(expected::after_report(result.err.value_or(""))));
      ASSERT_TRUE(parsed.notes.empty() && !parsed.frames.empty()) << result.err.value_or("");
      (form[0] == '1' ? undamaged.short_form : undamaged.full_form) = std::move(parsed);
    }
    std::size_t judged = 0;
    std::size_t refused = 0;
    for (std::uint64_t number = first_; number < first_ + count_; ++number) {
      std::filesystem::copy_file(given.failing_check, copy, std::filesystem::copy_options::overwrite_existing);
      damage_makers::damage made;
      {
        executable_file::file contents{copy};
        made = damage_makers::damage_case(number, contents);
        contents.save();
      }
      if (made.truncated_to) {
        std::filesystem::resize_file(copy, *made.truncated_to);
      }
      const unverifiable changed{
          .line_tables = sections_differ(given.failing_check, copy, {".debug_line", ".debug_line_str"}),
          .debug_information =
              sections_differ(given.failing_check, copy,
                              {".debug_info", ".debug_abbrev", ".debug_str", ".debug_ranges", ".debug_rnglists",
                               ".debug_str_offsets", ".debug_addr", ".debug_line", ".debug_line_str"}),
          .symbol_names =
              changed_in_place(given.failing_check, copy, ".strtab") || symbol_names_moved(given.failing_check, copy)};
      for (const char* form : {"1", "full"}) {
        harness::arrangement how{.clear_environment = true};
        // Past the trace's deadline, and a start under an emulator or Wine.
        how.time_limit = std::chrono::seconds{stack_trace_detail::program_wall_deadline_seconds + 15};
        how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
        const auto result = harness::run(copy.string(), how);
        // Damage the system's loader reads (or an emulator's, which reads
        // more) may keep the copy from starting at all: then no check
        // failed, and there is no trace to judge.
        const bool loader_reads_it = made.loader_reads_it || (!given.emulator.empty() && made.emulator_reads_it);
        if (loader_reads_it && result.err.value_or("").find("thread 'main'") == std::string::npos) {
          ++refused;
          continue;
        }
        ++judged;
        const bool short_form = form[0] == '1';
        if (const auto wrong =
                judge(result) + judge_against(expected::parse_trace(expected::after_report(result.err.value_or(""))),
                                              short_form, undamaged, changed);
            !wrong.empty()) {
          ADD_FAILURE() << "case " << number << " (--campaign-case=" << number << "): " << made.what
                        << ", ARRAY_EXERCISE_BACKTRACE=" << form << ": " << wrong << "\n"
                        << result.err.value_or("");
        }
      }
    }
    std::printf("cases %llu to %llu: %zu runs judged, %zu of copies the system's loader refused\n",
                static_cast<unsigned long long>(first_), static_cast<unsigned long long>(first_ + count_ - 1), judged,
                refused);
  }

private:
  std::uint64_t first_;
  std::uint64_t count_;
};

}  // namespace

void register_campaign()
{
  const auto& given = harness::current_settings();
  if (given.campaign_case >= 0) {
    const auto number = static_cast<std::uint64_t>(given.campaign_case);
    testing::RegisterTest("campaign", "one_case", nullptr, nullptr, __FILE__, __LINE__,
                          [number]() -> testing::Test* { return new campaign(number, 1); });
    return;
  }
  // In shards, so that CTest can run them side by side.
  constexpr std::uint64_t shards = 4;
  const auto per_shard = static_cast<std::uint64_t>(given.campaign_cases) / shards;
  for (std::uint64_t shard = 0; shard < shards; ++shard) {
    testing::RegisterTest(
        "campaign", ("damaged_sections_" + std::to_string(shard)).c_str(), nullptr, nullptr, __FILE__, __LINE__,
        [shard, per_shard]() -> testing::Test* { return new campaign(shard * per_shard, per_shard); });
  }
}
