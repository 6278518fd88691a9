// Start-up is the program's whole cost, so this times whole runs: it spawns
// each program with stdout on /dev/null and waits for it, side by side with
// coreutils' true and a minimal static C program that only writes the four
// bytes, then reports the ratios between them. Where valgrind is at hand it
// also counts each program's instructions under callgrind, which, unlike
// time, repeats exactly from run to run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only for _GNU_SOURCE

namespace {

struct subject {
  std::string name;
  std::string path;
};

// Runs a command with stdout on /dev/null and stderr on the given descriptor,
// and returns its exit status.
int run(const std::vector<std::string>& command, int error_output)
{
  posix_spawn_file_actions_t actions{};
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (error_output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& word : command) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): posix_spawn takes char* but writes nothing
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + command[0]);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void time_runs(benchmark::State& state, const std::string& path)
{
  const std::vector<std::string> command{path};
  for (auto _ : state) {
    if (run(command, -1) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

// Keeps each benchmark's median time per run as the console shows it.
class median_reporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> medians;  // nanoseconds per run, by program

  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const auto& each : runs) {
      if (each.aggregate_name == "median") {
        medians[each.run_name.function_name] = each.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

long long callgrind_instructions(const std::string& valgrind, const std::string& path)
{
  std::FILE* log = std::tmpfile();
  if (log == nullptr || run({valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", path}, fileno(log)) != 0) {
    throw std::runtime_error("callgrind failed on " + path);
  }
  std::fseek(log, 0, SEEK_SET);
  std::string text;
  for (int c = 0; (c = std::fgetc(log)) != EOF;) {
    text.push_back(static_cast<char>(c));
  }
  std::fclose(log);
  const std::string label = "Collected : ";
  const auto found = text.find(label);
  if (found == std::string::npos) {
    throw std::runtime_error("no instruction count from callgrind for " + path);
  }
  return std::stoll(text.substr(found + label.size()));
}

}  // namespace

// Usage: startup-benchmark PROGRAM MINIMAL TRUE [VALGRIND] [benchmark flags]
namespace {

int benchmark_main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PROGRAM MINIMAL TRUE [VALGRIND]\n", argv[0]);
    return 2;
  }
  const std::vector<subject> subjects = {
      {"array-exercise", argv[1]},
      {"minimal-static-c", argv[2]},
      {"true", argv[3]},
  };
  const std::string valgrind = argc > 4 ? argv[4] : "";
  for (const auto& each : subjects) {
    benchmark::RegisterBenchmark(each.name.c_str(), time_runs, each.path)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  }
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& median = reporter.medians;
  const double program = median.at("array-exercise");
  std::printf("\nmedian time per run, as a ratio (target: at most 1.10 and at most 1.00)\n");
  std::printf("  array-exercise / minimal-static-c  %.3f\n", program / median.at("minimal-static-c"));
  std::printf("  array-exercise / true              %.3f\n", program / median.at("true"));

  if (!valgrind.empty()) {
    std::printf("\ninstructions under callgrind (target: array-exercise at most true)\n");
    std::map<std::string, long long> counts;
    for (const auto& each : subjects) {
      counts[each.name] = callgrind_instructions(valgrind, each.path);
      std::printf("  %-18s %10lld\n", each.name.c_str(), counts[each.name]);
    }
    std::printf("  array-exercise / minimal-static-c  %.3f\n",
                static_cast<double>(counts["array-exercise"]) / static_cast<double>(counts["minimal-static-c"]));
    std::printf("  array-exercise / true              %.3f\n",
                static_cast<double>(counts["array-exercise"]) / static_cast<double>(counts["true"]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  try {
    return benchmark_main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "startup-benchmark: %s\n", error.what());
    return 1;
  }
}
