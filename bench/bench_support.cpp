/*
 * Starts programs, measures them, and checks the figures against targets and a document's table.
 * The callgrind count goes through the same spawn-and-wait path as a timed run, then reads its
 * number from a temporary log. Failed checks do not stop the benchmark: they gather in one list
 * for the whole process, which report_misses turns into the exit status, so it has to be called
 * last. Failures to measure at all are thrown instead, and run_main turns them into status 1.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

std::vector<std::string> missed;

std::string file_text(const std::string& path)
{
  std::ifstream in{path};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

}  // namespace

finished run(const std::vector<std::string>& command, int error_output, char** environment)
{
  posix_spawn_file_actions_t actions{};
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (error_output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
  }
  // These pointers borrow the strings in command, which must stay alive and unchanged until the
  // spawn returns.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& word : command) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): posix_spawn takes char* but writes nothing
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  // The clock starts before the spawn, so the wall time includes creating the process as well as
  // running it.
  const auto started = std::chrono::steady_clock::now();
  pid_t child = 0;
  // PATH is not searched, so the first word must be a path to the program. The error comes back as
  // the return value.
  const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + command[0]);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  finished result;
  result.wall = std::chrono::steady_clock::now() - started;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

long long callgrind_instructions(const std::string& valgrind, const std::vector<std::string>& command,
                                 char** environment, int error_output)
{
  std::string log_path = "/tmp/bench-callgrind-XXXXXX";
  // mkstemp replaces the X's inside log_path itself, so from here on the string names the real
  // file.
  const int log = ::mkstemp(log_path.data());
  if (log < 0) {
    throw std::runtime_error("no file for callgrind's log");
  }
  ::close(log);
  std::vector<std::string> under{valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                 "--log-file=" + log_path};
  under.insert(under.end(), command.begin(), command.end());
  // The exit status is not looked at, since a program that is meant to fail still has a count; a
  // missing count is caught below.
  run(under, error_output, environment);
  const std::string text = file_text(log_path);
  // Removed before the search, so that a log without a count does not leave the file behind.
  std::remove(log_path.c_str());
  const std::string label = "Collected : ";
  const auto found = text.find(label);
  if (found == std::string::npos) {
    throw std::runtime_error("no instruction count from callgrind for " + command[0]);
  }
  // stoll stops at the first character after the number, so the rest of the log does no harm.
  return std::stoll(text.substr(found + label.size()));
}

std::string grouped(unsigned long long n)
{
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6 left
    // and one with 3 left, giving 1,234,567. The test on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      text.push_back(',');
    }
    text.push_back(digits[i]);
  }
  return text;
}

const char* verdict(const std::string& what, bool meets)
{
  if (!meets) {
    missed.push_back(what + " misses its target");
  }
  return meets ? "meets" : "misses";
}

std::optional<std::vector<std::string>> table_row(const std::string& document, const std::string& label)
{
  std::ifstream in{document};
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    // The bar that closes one cell opens the next, and text after the last bar is dropped.
    for (std::size_t at = line.find('|'); at != std::string::npos;) {
      const auto next = line.find('|', at + 1);
      if (next == std::string::npos) {
        break;
      }
      auto cell = line.substr(at + 1, next - at - 1);
      cell.erase(0, cell.find_first_not_of(' '));
      // For a blank cell the search gives npos, and adding 1 wraps to 0, so the cell ends up
      // empty.
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = next;
    }
    if (!cells.empty() && cells.front() == label) {
      return cells;
    }
  }
  return std::nullopt;
}

void hold_to_document(const std::string& document, const std::string& label, const std::string& what,
                      const std::string& figure)
{
  if (document.empty()) {
    return;
  }
  const auto cells = table_row(document, label);
  // A document that cannot be opened yields no row either, so it counts as a miss.
  if (!cells || cells->size() < 2) {
    missed.push_back(document + " has no row for " + what);
  } else if ((*cells)[1] != figure) {
    missed.push_back(document + " says " + what + " is \"" + (*cells)[1] + "\"; this build measures \"" + figure +
                     "\"");
  }
}

void count_miss(const std::string& what)
{
  missed.push_back(what);
}

int report_misses()
{
  if (missed.empty()) {
    std::printf("\nevery judged target met\n");
    return 0;
  }
  std::printf("\n");
  for (const auto& each : missed) {
    std::printf("FAILED: %s\n", each.c_str());
  }
  return 1;
}

int run_main(const char* name, int (*body)(int, char**), int argc, char** argv)
{
  // Misses gathered before a throw are not printed, as body never reaches its report.
  try {
    return body(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return 1;
  }
}

}  // namespace bench
