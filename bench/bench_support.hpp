#pragma once

// What the benchmarks share: running a program and timing it, counting its
// instructions under callgrind, and holding a figure to its target and to
// the table a document gives for it.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only for _GNU_SOURCE

namespace bench {

// A run's end: its exit status (-1 if a signal ended it), and how long it
// took from start to end.
struct finished {
  int status = -1;
  std::chrono::nanoseconds wall{};
};

// Runs a command with stdout on /dev/null and stderr on error_output (or
// the benchmark's own, given -1), in environment, and waits for it.
finished run(const std::vector<std::string>& command, int error_output, char** environment = environ);

// The instructions callgrind counts in a run of command in environment,
// the program's stderr on error_output.
long long callgrind_instructions(const std::string& valgrind, const std::vector<std::string>& command,
                                 char** environment, int error_output = -1);

// n with its thousands grouped by commas, as the documents write it.
std::string grouped(unsigned long long n);

// "meets" or "misses", the miss counted under what.
const char* verdict(const std::string& what, bool meets);

// The row of a Markdown table in document whose first cell is label, its
// cells' text trimmed, or none.
std::optional<std::vector<std::string>> table_row(const std::string& document, const std::string& label);

// Counts a miss where document's row for label does not give figure in
// its second cell; nothing without a document.
void hold_to_document(const std::string& document, const std::string& label, const std::string& what,
                      const std::string& figure);

// What this run missed: its targets, and its document's figures.
void count_miss(const std::string& what);

// Prints what was missed, and returns the benchmark's exit status.
int report_misses();

// A benchmark's main: body's status, or 1, said on stderr under name,
// where it threw.
int run_main(const char* name, int (*body)(int, char**), int argc, char** argv);

}  // namespace bench
