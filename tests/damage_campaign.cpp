// A campaign of damaged executables (campaign.*): each case damages a copy
// of failing-check as its seed chooses (damage_makers.cpp: bytes of one
// part, or one field of the file's structure), runs both forms of the
// trace, and judges the run: the report whole, then a trace or one line
// that says why there is none, status 101, "1  4", nothing but text, lines
// of bounded length, all within the trace's deadline and a start. The
// cases are the same on every run; a case that fails names its number, and
// --campaign-case=N runs it alone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "damage_makers.hpp"
#include "executable_file.hpp"
#include "expected_report.hpp"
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
      for (const char* form : {"1", "full"}) {
        harness::arrangement how{.clear_environment = true};
        // Past the trace's deadline, and a start under an emulator or Wine.
        how.time_limit = std::chrono::seconds{stack_trace_detail::deadline_seconds + 15};
        how.environment.push_back(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
        const auto result = harness::run(copy.string(), how);
        // Damage the system's loader reads may keep the copy from starting
        // at all: then no check failed, and there is no trace to judge.
        if (made.loader_reads_it && result.err.value_or("").find("thread 'main'") == std::string::npos) {
          ++refused;
          continue;
        }
        ++judged;
        if (const auto wrong = judge(result); !wrong.empty()) {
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
