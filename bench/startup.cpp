// Start-up is the program's whole cost, so this times whole runs: it spawns
// each program with stdout on /dev/null and waits for it, side by side with
// coreutils' true and two minimal C programs that only write the four bytes
// (one linked static-pie with packed relocations as the program is, the
// hardened floor; one static without PIE), then reports the ratios between
// them. The programs' repetitions are interleaved at random, so that a
// change in the machine's load falls on all of them alike. Where valgrind
// is at hand it also counts each program's instructions under callgrind,
// which, unlike time, repeats exactly from run to run: once in the
// benchmark's own environment and once in an empty one, where nothing else
// varies.
//
// It also shows what a normal run costs in memory beside the hardened
// floor: the smallest RLIMIT_DATA and RLIMIT_AS each starts and prints
// under, and, given the Windows executable and a C program that only
// WriteFile()s the four bytes, the size of their writable sections, which
// every run of a Windows program commits.
//
// Each judged figure is printed beside its target with "meets" or
// "misses", and the benchmark fails if one misses. Given --document, it
// also fails where that document's table of the memory figures, which
// repeat exactly for a build, states other figures than it measured.
//
// Usage: startup-benchmark [--windows=PROGRAM.exe,FLOOR.exe] [--document=README.md] PROGRAM HARDENED MINIMAL
//        TRUE [VALGRIND] [benchmark flags]
// A --benchmark_filter that leaves programs out leaves out their ratios too.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"

namespace {

struct subject {
  std::string name;
  std::string path;
};

void time_runs(benchmark::State& state, const std::string& path)
{
  const std::vector<std::string> command{path};
  for (auto _ : state) {
    if (bench::run(command, -1).status != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

// Keeps each benchmark's median time per run as the console shows it, in
// colour only on a terminal.
class median_reporter : public benchmark::ConsoleReporter
{
public:
  median_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

  std::map<std::string, double> medians;     // nanoseconds per run, by program
  std::map<std::string, double> variations;  // the repetitions' coefficient of variation, by program

  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const auto& each : runs) {
      if (each.aggregate_name == "median") {
        medians[each.run_name.function_name] = each.GetAdjustedRealTime();
      } else if (each.aggregate_name == "cv") {
        variations[each.run_name.function_name] = each.real_accumulated_time;  // a fraction, not a time
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

long long callgrind_instructions(const std::string& valgrind, const std::string& path, bool empty_environment)
{
  std::array<char*, 1> nothing{nullptr};
  return bench::callgrind_instructions(valgrind, {path}, empty_environment ? nothing.data() : environ);
}

// One ratio of array-exercise to another program, beside its target if it
// has one (above 0), and the verdict unless the figures are not to be
// trusted.
void print_ratio(const char* what, std::optional<double> program, std::optional<double> other, const char* other_name,
                 double target, bool trusted = true)
{
  std::printf("  array-exercise / %-20s", other_name);
  if (!program || !other) {
    std::printf("  not measured in this run (filtered out)\n");
    return;
  }
  const double ratio = *program / *other;
  if (target <= 0) {
    std::printf("  %.3f\n", ratio);
    return;
  }
  std::printf("  %.3f  (%s target: at most %.2f, %s)\n", ratio, what, target,
              trusted ? bench::verdict(std::string{what} + " against " + other_name, ratio <= target) : "not judged");
}

std::optional<double> find(const std::map<std::string, double>& values, const std::string& name)
{
  const auto found = values.find(name);
  return found == values.end() ? std::nullopt : std::optional{found->second};
}

// Whether path, run with resource limited to limit bytes, prints "1  4"
// and exits 0.
bool starts_under(const std::string& path, int resource, rlim_t limit)
{
  std::array<int, 2> output{};
  if (::pipe(output.data()) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit set{limit, limit};
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    if (::setrlimit(resource, &set) == 0) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): execv takes char* but writes nothing
      std::array<char*, 2> argv{const_cast<char*>(path.c_str()), nullptr};
      ::execv(argv[0], argv.data());
    }
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  std::array<char, 64> chunk{};
  for (ssize_t got = 0; (got = ::read(output[0], chunk.data(), chunk.size())) > 0;) {
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && text == "1  4";
}

// The smallest limit of resource, to a page, under which path starts.
rlim_t smallest_limit(const std::string& path, int resource)
{
  constexpr rlim_t page = 4096;
  rlim_t low = 0;  // too little
  rlim_t high = rlim_t{1} << 30U;
  if (!starts_under(path, resource, high)) {
    throw std::runtime_error(path + " does not start within 1 GiB");
  }
  while (high - low > page) {
    const rlim_t middle = (low + (high - low) / 2) & ~(page - 1);
    (starts_under(path, resource, middle) ? high : low) = middle;
  }
  return high;
}

// The bytes a PE executable's writable sections take in memory.
std::uint64_t writable_sections(const std::string& path)
{
  std::ifstream in{path, std::ios::binary};
  const std::string bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
  const auto read = [&](std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
      value = (value << 8U) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
  };
  const auto file_header = static_cast<std::size_t>(read(0x3c, 4)) + 4;
  const auto count = static_cast<std::size_t>(read(file_header + 2, 2));
  const std::size_t table = file_header + 20 + static_cast<std::size_t>(read(file_header + 16, 2));
  constexpr std::uint64_t writable = 0x80000000;  // IMAGE_SCN_MEM_WRITE
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = table + i * 40;
    if ((read(at + 36, 4) & writable) != 0) {
      total += read(at + 8, 4);  // VirtualSize
    }
  }
  return total;
}

// One memory figure: printed beside its target, and held to the document's
// row for it, whose second cell must state it as measured.
void print_figure(const char* name, const std::string& figure, bool meets, const char* target,
                  const std::string& document, const std::string& row)
{
  std::printf("  %-26s %s  (target: %s, %s)\n", name, figure.c_str(), target, bench::verdict(name, meets));
  bench::hold_to_document(document, row, name, figure);
}

void print_memory(const std::string& program, const std::string& floor, const std::string& windows,
                  const std::string& document)
{
  std::printf("\nthe smallest limits a normal run starts under, against the hardened floor\n");
  const auto kib = [](rlim_t bytes) { return bench::grouped(static_cast<unsigned long long>(bytes >> 10U)) + " KiB"; };
  const auto data = smallest_limit(program, RLIMIT_DATA);
  const auto floor_data = smallest_limit(floor, RLIMIT_DATA);
  const auto extra = static_cast<double>(data) - static_cast<double>(floor_data);
  std::array<char, 32> number{};
  std::snprintf(number.data(), number.size(), "%+.0f KiB", extra / 1024);
  print_figure("RLIMIT_DATA", kib(data) + " against " + kib(floor_data) + ": " + number.data(), extra <= 64 * 1024,
               "at most +64 KiB", document, "smallest `RLIMIT_DATA`");
  const auto space = smallest_limit(program, RLIMIT_AS);
  const auto floor_space = smallest_limit(floor, RLIMIT_AS);
  const double ratio = static_cast<double>(space) / static_cast<double>(floor_space);
  std::snprintf(number.data(), number.size(), "%.3f", ratio);
  print_figure("RLIMIT_AS", kib(space) + " against " + kib(floor_space) + ": " + number.data(), ratio <= 1.15,
               "at most 1.15", document, "smallest `RLIMIT_AS`");
  if (windows.empty()) {
    std::printf("  Windows: not measured (give --windows=PROGRAM.exe,FLOOR.exe)\n");
    return;
  }
  const auto comma = windows.find(',');
  const std::string exe = windows.substr(0, comma);
  const std::string windows_floor = comma == std::string::npos ? "" : windows.substr(comma + 1);
  if (!std::ifstream{exe} || !std::ifstream{windows_floor}) {
    std::printf("  Windows: not measured (build %s with the windows preset)\n", exe.c_str());
    return;
  }
  const auto sections = writable_sections(exe);
  const auto floor_sections = writable_sections(windows_floor);
  const auto more = static_cast<double>(sections) - static_cast<double>(floor_sections);
  std::snprintf(number.data(), number.size(), "%+.1f KiB", more / 1024);
  print_figure("Windows writable sections",
               bench::grouped(sections) + " bytes against " + bench::grouped(floor_sections) + ": " + number.data(),
               more <= 64 * 1024, "at most +64 KiB", document, "Windows: writable sections");
  // The file itself, which a user copies: its code and the program's own
  // debug information, which names a trace's frames.
  constexpr std::uintmax_t most_bytes = 380'000;
  const auto bytes = std::filesystem::file_size(exe);
  print_figure("Windows executable", bench::grouped(bytes) + " bytes", bytes <= most_bytes, "at most 380,000 bytes",
               document, "Windows: the executable");
}

// Each program's instructions under callgrind, in the benchmark's
// environment and in an empty one, and their ratios.
void count_instructions(const std::string& valgrind, const std::vector<subject>& subjects)
{
  for (const bool empty_environment : {false, true}) {
    std::printf("\ninstructions under callgrind, %s\n",
                empty_environment ? "with an empty environment" : "with the benchmark's environment");
    std::map<std::string, double> counts;
    for (const auto& each : subjects) {
      counts[each.name] = static_cast<double>(callgrind_instructions(valgrind, each.path, empty_environment));
      std::printf("  %-20s %10.0f\n", each.name.c_str(), counts[each.name]);
    }
    // Only the empty environment repeats exactly, so only it has a target.
    print_ratio("count", counts["array-exercise"], counts["minimal-static-pie-c"], "minimal-static-pie-c",
                empty_environment ? 1.10 : 0);
    print_ratio("count", counts["array-exercise"], counts["minimal-static-c"], "minimal-static-c", 0);
    print_ratio("count", counts["array-exercise"], counts["true"], "true", 1.00);
  }
}

// The benchmark's flags, with random interleaving on unless they say
// otherwise.
std::vector<char*> interleaved(int argc, char** argv)
{
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> flags{argv, argv + argc};
  const bool chosen = std::ranges::any_of(flags, [](const char* each) {
    return std::string_view{each}.starts_with("--benchmark_enable_random_interleaving");
  });
  if (!chosen) {
    flags.insert(flags.begin() + 1, interleave.data());
  }
  flags.push_back(nullptr);
  return flags;
}

int benchmark_main(int given_argc, char** given_argv)
{
  std::string windows;
  std::string document;
  std::vector<char*> given{given_argv, given_argv + given_argc};
  for (const auto& [prefix, value] :
       {std::pair{std::string_view{"--windows="}, &windows}, std::pair{std::string_view{"--document="}, &document}}) {
    const auto found = std::ranges::find_if(
        given.begin() + 1, given.end(), [&](const char* each) { return std::string_view{each}.starts_with(prefix); });
    if (found != given.end()) {
      *value = std::string_view{*found}.substr(prefix.size());
      given.erase(found);
    }
  }
  auto flags = interleaved(static_cast<int>(given.size()), given.data());
  int argc = static_cast<int>(flags.size()) - 1;
  char** argv = flags.data();
  benchmark::Initialize(&argc, argv);
  if (argc < 5) {
    std::fprintf(
        stderr,
        "usage: %s [--windows=PROGRAM.exe,FLOOR.exe] [--document=README.md] PROGRAM HARDENED MINIMAL TRUE [VALGRIND]"
        " [benchmark flags]\n",
        argv[0]);
    return 2;
  }
  const std::vector<subject> subjects = {
      {"array-exercise", argv[1]},
      {"minimal-static-pie-c", argv[2]},
      {"minimal-static-c", argv[3]},
      {"true", argv[4]},
  };
  const std::string valgrind = argc > 5 ? argv[5] : "";
  for (const auto& each : subjects) {
    benchmark::RegisterBenchmark(each.name.c_str(), time_runs, each.path)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.1)
        ->Repetitions(30)
        ->ReportAggregatesOnly(true);
  }
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& median = reporter.medians;
  const auto program = find(median, "array-exercise");
  // On a machine that other work shares, run times vary from repetition
  // to repetition, and a ratio of medians by more than its target's margin:
  // past that spread the times are not judged, and the instruction counts,
  // which do not vary, are the figures to go by.
  constexpr double most_variation = 0.05;
  const auto widest = std::ranges::max_element(
      reporter.variations, [](const auto& one, const auto& other) { return one.second < other.second; });
  const bool trusted = widest == reporter.variations.end() || widest->second <= most_variation;
  std::printf("\nmedian time per run, as a ratio\n");
  if (!trusted) {
    std::printf("  not to be trusted: the runs of %s varied by %.1f%% (more than %.0f%%), as on a busy machine;\n"
                "  the instruction counts below do not vary\n",
                widest->first.c_str(), 100 * widest->second, 100 * most_variation);
  }
  print_ratio("time", program, find(median, "minimal-static-pie-c"), "minimal-static-pie-c", 1.05, trusted);
  print_ratio("time", program, find(median, "minimal-static-c"), "minimal-static-c", 0);
  print_ratio("time", program, find(median, "true"), "true", 1.00, trusted);

  print_memory(subjects[0].path, subjects[1].path, windows, document);

  if (!valgrind.empty()) {
    count_instructions(valgrind, subjects);
  }
  return bench::report_misses();
}

}  // namespace

int main(int argc, char** argv)
{
  return bench::run_main("startup-benchmark", benchmark_main, argc, argv);
}
