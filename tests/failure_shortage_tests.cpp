// Under a limit a parent sets (stack, address space, data, descriptors),
// searched for the lowest at which the untraced run is whole: the traced
// run, from that limit up, ends whole too, its trace whole or short for a
// reason the shortage allows.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "expected_report.hpp"
#include "failure_support.hpp"
#include "harness.hpp"

namespace failure_tests {
namespace {

// A limit a parent can set, how to search it, and the reasons a trace may
// give for falling short under it.
struct shortage {
  const char* name;
  int resource;
  long step;     // the limits tried above the lowest the untraced run needs
  long highest;  // where the search for that lowest starts
  std::vector<std::string> reasons;
};

// A parent as it hands a child down: its signals and its sandbox.
struct parent {
  const char* name;
  std::function<void(harness::arrangement&)> hand_down;
  const char* only_line = nullptr;  // the one line every traced run must give instead of a trace
};

const std::vector<std::string> stack_reasons = {
    "note: frames unnamed: the stack ran out while tracing",
    "note: names left mangled: the stack ran out while demangling them",
    "stack trace unavailable: the stack ran out while tracing",
};

std::vector<std::string> and_then(std::vector<std::string> first, const std::vector<std::string>& more)
{
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// A trace setting, padded so that every setting takes the same room on the
// new process's stack, where its environment is, in a layout that repeats
// from run to run.
harness::arrangement with_padded_trace(const std::string& setting, const parent& from)
{
  auto how = with_trace(setting.c_str());
  how.environment.push_back("ARRAY_EXERCISE_PADDING=" + std::string(8 - setting.size(), 'x'));
  how.fixed_layout = true;
  if (from.hand_down) {
    from.hand_down(how);
  }
  return how;
}

bool untraced_run_whole(long limit, int resource, const parent& from)
{
  auto how = with_padded_trace("0", from);
  how.limits = {{resource, limit}};
  const auto result = harness::run(harness::current_settings().failing_check, how);
  return result.exit_status == 101 && result.out == "1  4" &&
         result.err.value_or("").ends_with(expected::failing_check_right + "\n" + expected::trace_hint);
}

// Under the limit and the parent: whole, or short for one of the reasons the
// shortage allows, and a trace without names still keeps the frames' places
// and ends at main.
void expect_traced_run(const std::string& trace, const shortage& each, const parent& from, bool short_form)
{
  if (from.only_line != nullptr) {
    EXPECT_EQ(trace, std::string{from.only_line} + "\n");
    return;
  }
  const auto parsed = expected::parse_trace(trace);
  ASSERT_EQ(parsed.problem, "") << trace;
  for (const auto& line : parsed.unavailable.empty() ? parsed.notes : std::vector{parsed.unavailable}) {
    EXPECT_TRUE(std::ranges::find(each.reasons, line) != each.reasons.end())
        << "not a reason " << each.name << " may give: " << line;
  }
  if (parsed.unavailable.empty()) {
    const bool unnamed = !parsed.notes.empty() && parsed.notes[0].starts_with("note: frames unnamed: ");
    const bool mangled =
        std::ranges::any_of(parsed.notes, [](const auto& note) { return note.find("mangled") != std::string::npos; });
    if (!mangled) {
      EXPECT_TRUE(program_frames_as(parsed, unnamed ? naming::unnamed : naming::with_lines, short_form)) << trace;
    }
  }
}

// Address-space randomisation moves the stack's start by up to two pages
// from run to run, and with it what a limit leaves the check: a page above
// the lowest limit at which a dozen untraced runs in turn are whole at
// random layouts, where no untraced run falls short, no traced one does,
// however the stack falls.
void traced_runs_at_random_layouts(long lowest, const parent& from)
{
  constexpr int runs = 12;
  const auto at_random = [&](long limit, const char* form) {
    auto how = with_padded_trace(form, from);
    how.fixed_layout = false;
    how.limits = {{RLIMIT_STACK, limit}};
    return harness::run(harness::current_settings().failing_check, how);
  };
  long start = lowest;
  for (int whole = 0; whole < runs && start < (1L << 20);) {
    const auto result = at_random(start, "0");
    if (result.signal == 0 && result.exit_status == 101) {
      ++whole;
    } else {
      whole = 0;
      start += 4096;
    }
  }
  for (long limit = start + 4096; limit <= start + (12L << 10); limit += 2048) {
    for (int run = 0; run < runs; ++run) {
      for (const char* form : {"1", "full"}) {
        SCOPED_TRACE("stack limited to " + std::to_string(limit) + " at a random layout, trace " + form);
        const auto result = at_random(limit, form);
        ASSERT_EQ(result.signal, 0) << result.err.value_or("");
        expect_traced_run(trace_after_report(result), {"stack", RLIMIT_STACK, 0, 0, stack_reasons}, from,
                          form[0] == '1');
      }
    }
  }
}

// Finds the lowest limit at which the untraced run is whole, then runs both
// forms traced at it and at a few limits above, from every parent.
void check_shortage(const shortage& each, const std::vector<parent>& parents)
{
  if (on_windows()) {
    GTEST_SKIP() << no_limits << ": a program's stack size is in its own header";
  }
  if (!harness::current_settings().emulator.empty()) {
    GTEST_SKIP() << "under " << harness::current_settings().emulator
                 << ": a parent's limits bound the emulator, not the program";
  }
  for (const auto& from : parents) {
    SCOPED_TRACE(std::string{"from a parent that "} + from.name);
    harness::arrangement handed;
    if (from.hand_down) {
      from.hand_down(handed);
    }
    if (harness::current_settings().sanitized && !handed.refused_calls.empty()) {
      std::printf("not from a parent that %s: %s\n", from.name, sanitizer_needs_calls);
      continue;
    }
    if (!untraced_run_whole(each.highest, each.resource, from)) {
      if (harness::current_settings().sanitized) {
        GTEST_SKIP() << "the program does not run within " << each.highest << " of " << each.name
                     << ": a sanitizer build reserves far more";
      }
      FAIL() << "the program does not run within " << each.highest << " of " << each.name;
    }
    long low = -1;  // the run falls short at low, and is whole at high
    long high = each.highest;
    while (high - low > 1) {
      const long middle = low + (high - low) / 2;
      (untraced_run_whole(middle, each.resource, from) ? high : low) = middle;
    }
    for (long limit = high; limit <= high + 8 * each.step; limit += each.step) {
      for (const char* form : {"1", "full"}) {
        SCOPED_TRACE(std::string{each.name} + " limited to " + std::to_string(limit) + ", trace " + form);
        auto how = with_padded_trace(form, from);
        how.limits = {{each.resource, limit}};
        expect_traced_run(trace_after_report(harness::run(harness::current_settings().failing_check, how)), each, from,
                          form[0] == '1');
      }
    }
    // (From the plain parent only: the others' guards behave alike, and
    // each search takes a hundred runs.)
    if (each.resource == RLIMIT_STACK && !from.hand_down) {
      traced_runs_at_random_layouts(high, from);
    }
  }
}

const std::vector<parent> plain_parent = {{"sets only the limit", nullptr}};

// The fault guard is what a stack shortage tests, so every parent that can
// turn it against the run is tried here.
TEST_F(failure, stack_shortage)
{
  check_shortage({"stack", RLIMIT_STACK, 4096, 8L << 20, stack_reasons},
                 {{"sets only the limit", nullptr},
                  {"blocks SIGSEGV", [](auto& how) { how.blocked_signals = {SIGSEGV}; }},
                  {"blocks SIGSEGV and SIGBUS",
                   [](auto& how) {
                     how.blocked_signals = {SIGSEGV, SIGBUS};
                   }},
                  {"ignores SIGSEGV", [](auto& how) { how.ignored_signals = {SIGSEGV}; }},
                  {"leaves a SIGSEGV pending", [](auto& how) { how.pending_signals = {SIGSEGV}; }},
                  {"refuses sigaltstack",
                   [](auto& how) {
                     how.refused_calls = {{SYS_sigaltstack, EPERM}};
                   },
                   "stack trace unavailable: faults cannot be caught: Operation not permitted"},
                  {"refuses rt_sigaction",
                   [](auto& how) {
                     how.refused_calls = {{SYS_rt_sigaction, ENOSYS}};
                   },
                   "stack trace unavailable: faults cannot be caught: Function not implemented"}});
}

// A check that fails with little stack left, on a context whose stack is
// that little above a page that faults: wherever the untraced run is
// whole, writing its report with what is left, so is the traced one, its
// trace whole or one line, or short for the stack running out, never the
// run ended by the fault. Nothing the trace does before its guard can catch
// the stack running out takes more stack than the report.
TEST_F(failure, little_stack_left)
{
  if (on_windows()) {
    GTEST_SKIP() << "a Windows program has no contexts of makecontext's";
  }
  if (harness::current_settings().sanitized) {
    GTEST_SKIP() << "the sanitizers' runtime reports a stack overflow as its own, and needs more stack";
  }
  const auto run = [](long left, const char* form) {
    auto how = with_trace(form);
    how.environment.emplace_back("ARRAY_EXERCISE_TEST_SHAPE=small-stack");
    how.environment.push_back("ARRAY_EXERCISE_TEST_STACK_LEFT=" + std::to_string(left));
    return harness::run(harness::current_settings().shapes_check, how);
  };
  const auto whole = [](const harness::outcome& result) {
    return result.signal == 0 && result.exit_status == 101 && result.out == "1  4" &&
           result.err.value_or("").starts_with("thread 'main' stopped at a failed check at tests/shapes_check.cpp:");
  };
  constexpr long step = 64;
  long least = step;
  while (least < (32L << 10) && !whole(run(least, "0"))) {
    least += step;
  }
  ASSERT_LT(least, 32L << 10) << "the untraced run is not whole even with 32 KiB of stack left";
  std::printf("the untraced run is whole from %ld bytes of stack left\n", least);
  // On a context whose first frame the unwinder cannot tell, the walk
  // says it stopped short there, as failure.check_in_other_shapes shows.
  std::vector<std::string> reasons = stack_reasons;
  if (limits_of(harness::current_settings().shapes_check).contexts != nullptr) {
    reasons.emplace_back("note: the walk stopped before main: the unwind tables are damaged or missing");
  }
  for (long left = least; left <= least + (4L << 10); left += left < least + 1024 ? step : 512) {
    for (const char* form : {"0", "1", "full"}) {
      SCOPED_TRACE(std::to_string(left) + " bytes of stack left, trace " + form);
      const auto result = run(left, form);
      ASSERT_TRUE(whole(result)) << "signal " << result.signal << ", status " << result.exit_status << "\n"
                                 << result.err.value_or("");
      const std::string after = expected::after_report(result.err.value_or(""));
      if (form[0] == '0') {
        EXPECT_EQ(after, expected::trace_hint);
        continue;
      }
      const auto parsed = expected::parse_trace(after);
      ASSERT_EQ(parsed.problem, "") << after;
      for (const auto& line : parsed.unavailable.empty() ? parsed.notes : std::vector{parsed.unavailable}) {
        EXPECT_TRUE(std::ranges::find(reasons, line) != reasons.end()) << "not a reason the stack may give: " << line;
      }
    }
  }
}

const std::vector<std::string> memory_reasons = {
    "stack trace unavailable: faults cannot be caught: Cannot allocate memory",
    "note: names left mangled: no memory was left to demangle them",
    "note: frames unnamed: no memory was left to read the symbols",
    "stack trace unavailable: no memory for it",
};

TEST_F(failure, address_space_shortage)
{
  check_shortage({"address space", RLIMIT_AS, 64L << 10, 1L << 30, and_then(stack_reasons, memory_reasons)},
                 plain_parent);
}

TEST_F(failure, data_shortage)
{
  check_shortage({"data", RLIMIT_DATA, 16L << 10, 1L << 30, and_then(stack_reasons, memory_reasons)}, plain_parent);
}

TEST_F(failure, descriptor_shortage)
{
  check_shortage({"descriptors",
                  RLIMIT_NOFILE,
                  1,
                  64,
                  {"note: frames unnamed: the executable cannot be opened: Too many open files"}},
                 plain_parent);
}

}  // namespace
}  // namespace failure_tests
