// A failed check's traced run is the failure path's cost: this runs
// failing-check's failure with ARRAY_EXERCISE_BACKTRACE=1 and =full in
// programs of three sizes (as it is, and with generated templates that
// bring about ten and a hundred times its debug information), and gives,
// for each, the run's wall time (the median of several) and its peak
// resident memory, and, where valgrind is at hand, the instructions
// callgrind counts in one run in an empty environment, where they repeat
// exactly.
//
// Each judged figure is printed beside its target with "meets" or
// "misses", and the benchmark fails if one misses. Given --document, it
// also fails where that document's table of the sizes and instruction
// counts states other figures than it measured.
//
// Usage: traced-failure-benchmark --launcher=LAUNCH [--document=README.md] [--valgrind=VALGRIND] NAME=PROGRAM...
// The first program is the one the others are measured against.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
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

// What an ELF64 executable carries for a trace to read: its debug sections'
// bytes, and its symbols.
struct carried {
  std::uint64_t debug_bytes = 0;
  std::uint64_t symbols = 0;
};

carried carried_by(const std::string& path)
{
  std::ifstream in{path, std::ios::binary};
  const auto read = [&](std::uint64_t at, std::size_t width) {
    std::array<unsigned char, 8> bytes{};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(bytes.data()),  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes
            static_cast<std::streamsize>(width));
    if (!in) {
      throw std::runtime_error(path + " ends inside its own headers");
    }
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
      value = (value << 8U) | bytes.at(i);
    }
    return value;
  };
  const auto name_at = [&](std::uint64_t at) {
    std::string name;
    in.seekg(static_cast<std::streamoff>(at));
    for (char c = 0; in.get(c) && c != '\0';) {
      name.push_back(c);
    }
    return name;
  };
  constexpr std::uint64_t elf64_little = 0x0102'464c'457f;  // "\x7fELF", 64-bit, little-endian
  if (read(0, 6) != elf64_little) {
    throw std::runtime_error(path + " is not a 64-bit little-endian ELF file");
  }
  const std::uint64_t table = read(0x28, 8);
  const std::uint64_t entry_size = read(0x3a, 2);
  const std::uint64_t count = read(0x3c, 2);
  const std::uint64_t names = table + read(0x3e, 2) * entry_size;
  const std::uint64_t names_at = read(names + 0x18, 8);
  carried found;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t header = table + i * entry_size;
    const std::string name = name_at(names_at + read(header, 4));
    const std::uint64_t size = read(header + 0x20, 8);
    constexpr std::uint64_t symbol_table = 2;  // SHT_SYMTAB
    if (name.starts_with(".debug_")) {
      found.debug_bytes += size;
    } else if (read(header + 4, 4) == symbol_table) {
      found.symbols = size / read(header + 0x38, 8);
    }
  }
  return found;
}

// The environment of a traced run: nothing but the form asked for.
struct traced_environment {
  std::string setting;
  std::array<char*, 2> variables{};

  explicit traced_environment(const std::string& form) : setting{"ARRAY_EXERCISE_BACKTRACE=" + form}
  {
    variables[0] = setting.data();
  }
};

std::string text_of(int file)
{
  std::string text;
  ::lseek(file, 0, SEEK_SET);
  std::array<char, 4096> chunk{};
  for (ssize_t got = 0; (got = ::read(file, chunk.data(), chunk.size())) > 0;) {
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return text;
}

// A file for a run's stderr, emptied for each run.
class error_file
{
public:
  error_file()
  {
    std::string path = "/tmp/traced-failure-XXXXXX";
    file_ = ::mkstemp(path.data());
    if (file_ < 0) {
      throw std::runtime_error("no file for a run's stderr");
    }
    ::unlink(path.c_str());
  }
  error_file(const error_file&) = delete;
  error_file& operator=(const error_file&) = delete;
  error_file(error_file&&) = delete;
  error_file& operator=(error_file&&) = delete;
  ~error_file() { ::close(file_); }

  [[nodiscard]] int emptied() const
  {
    if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot empty a run's stderr");
    }
    return file_;
  }
  [[nodiscard]] std::string text() const { return text_of(file_); }

private:
  int file_ = -1;
};

struct measured {
  double wall_ms = 0;
  long peak_rss_kib = 0;
  long long instructions = 0;  // 0 where not counted
  bool deadline_passed = false;
};

// Why a traced run is not what it must be: a failed run with a trace after
// its report; or nothing.
std::string wrong_with(const bench::finished& run, const std::string& err)
{
  if (run.status != 101) {
    return "exit status " + std::to_string(run.status) + ", not 101";
  }
  if (err.find("\nstack trace") == std::string::npos) {
    return "no stack trace after the report";
  }
  return "";
}

measured measure(const subject& each, const std::string& form, const std::string& launcher, const std::string& valgrind,
                 int repetitions)
{
  traced_environment environment{form};
  const error_file err;
  std::vector<double> walls;
  measured result;
  for (int i = 0; i < repetitions; ++i) {
    const auto run = bench::run({each.path}, err.emptied(), environment.variables.data());
    if (const auto wrong = wrong_with(run, err.text()); !wrong.empty()) {
      std::string what = each.name;
      what.append(", ARRAY_EXERCISE_BACKTRACE=").append(form).append(": ").append(wrong);
      throw std::runtime_error(what);
    }
    walls.push_back(std::chrono::duration<double, std::milli>(run.wall).count());
  }
  std::ranges::sort(walls);
  result.wall_ms = walls[walls.size() / 2];
  // A child shares the benchmark's pages until it starts the program, and
  // the system counts them in its peak: the launcher, which holds next to
  // none, starts it instead, and says the program's.
  bench::run({launcher, each.path}, err.emptied(), environment.variables.data());
  const std::string said = err.text();
  const std::string label = "\npeak memory: ";
  const auto found = said.rfind(label);
  if (found == std::string::npos) {
    throw std::runtime_error("the launcher gave no peak memory for " + each.path);
  }
  result.peak_rss_kib = std::stol(said.substr(found + label.size()));
  if (!valgrind.empty()) {
    result.instructions =
        bench::callgrind_instructions(valgrind, {each.path}, environment.variables.data(), err.emptied());
    result.deadline_passed = err.text().find("time ran out") != std::string::npos;
  }
  return result;
}

// n instructions in millions, as the document's table gives them.
std::string millions(long long n)
{
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f M", static_cast<double>(n) / 1e6);
  return text.data();
}

int benchmark_main(int argc, char** argv)
{
  std::string document;
  std::string launcher;
  std::string valgrind;
  std::vector<subject> subjects;
  for (int i = 1; i < argc; ++i) {
    const std::string_view given = argv[i];
    if (given.starts_with("--document=")) {
      document = given.substr(11);
    } else if (given.starts_with("--launcher=")) {
      launcher = given.substr(11);
    } else if (given.starts_with("--valgrind=")) {
      valgrind = given.substr(11);
    } else if (const auto equals = given.find('='); equals != std::string_view::npos) {
      subjects.push_back({std::string{given.substr(0, equals)}, std::string{given.substr(equals + 1)}});
    } else {
      std::fprintf(stderr, "usage: %s --launcher=LAUNCH [--document=README.md] [--valgrind=VALGRIND] NAME=PROGRAM...\n",
                   argv[0]);
      return 2;
    }
  }
  if (subjects.empty() || launcher.empty()) {
    std::fprintf(stderr, "%s: no programs given, or no launcher\n", argv[0]);
    return 2;
  }

  std::printf("what each program carries for the trace to read\n");
  std::map<std::string, carried> sizes;
  for (const auto& each : subjects) {
    sizes[each.name] = carried_by(each.path);
    const auto& size = sizes[each.name];
    const double factor =
        static_cast<double>(size.debug_bytes) / static_cast<double>(sizes[subjects.front().name].debug_bytes);
    std::array<char, 32> times{};
    std::snprintf(times.data(), times.size(), "%.1f", factor);
    const std::string figure = bench::grouped(size.debug_bytes) + " bytes of debug information (" + times.data() +
                               "x), " + bench::grouped(size.symbols) + " symbols";
    std::printf("  %-6s %s\n", each.name.c_str(), figure.c_str());
    bench::hold_to_document(document, each.name + ": carried", each.name + " carried", figure);
  }
  if (valgrind.empty()) {
    std::printf("\nvalgrind not given: no instructions counted\n");
  }

  std::map<std::string, std::map<std::string, measured>> all;
  for (const std::string form : {"1", "full"}) {
    std::printf("\nARRAY_EXERCISE_BACKTRACE=%s: median wall time, peak memory, instructions under callgrind\n",
                form.c_str());
    for (const auto& each : subjects) {
      // The larger programs take longer, and vary less.
      const int repetitions = each.name == subjects.front().name ? 21 : 9;
      const auto found = measure(each, form, launcher, valgrind, repetitions);
      all[form][each.name] = found;
      std::printf("  %-6s %8.2f ms %8s KiB", each.name.c_str(), found.wall_ms,
                  bench::grouped(static_cast<unsigned long long>(found.peak_rss_kib)).c_str());
      if (found.instructions == 0) {
        std::printf("\n");
        continue;
      }
      std::printf("  %s%s\n", millions(found.instructions).c_str(),
                  found.deadline_passed ? " (cut short: the trace's deadline passed under callgrind)" : "");
      bench::hold_to_document(document, each.name + ": ARRAY_EXERCISE_BACKTRACE=" + form,
                              each.name + " =" + form + " instructions", millions(found.instructions));
    }
  }

  if (!valgrind.empty()) {
    std::printf("\ntargets\n");
    const auto& base = subjects.front();
    const auto& largest = subjects.back();
    for (const std::string form : {"1", "full"}) {
      const auto count = all[form][base.name].instructions;
      const std::string what = base.name + ", =" + form + ": at most 3.00 M instructions";
      std::printf("  %-46s %s  (%s)\n", what.c_str(), millions(count).c_str(),
                  bench::verdict(what, count <= 3'000'000));
    }
    for (const std::string form : {"1", "full"}) {
      const auto& largest_run = all[form][largest.name];
      const std::string what = largest.name + ", =" + form + ": ends inside the deadline under callgrind";
      std::printf("  %-46s %s  (%s)\n", what.c_str(), largest_run.deadline_passed ? "no" : "yes",
                  bench::verdict(what, !largest_run.deadline_passed));
    }
    // Linear in the program's size: the instructions each further byte of
    // debug information costs, from the second program to the largest,
    // against those from the first to the second.
    if (subjects.size() >= 3) {
      const auto& middle = subjects[1];
      for (const std::string form : {"1", "full"}) {
        const auto cost = [&](const subject& from, const subject& to) {
          return static_cast<double>(all[form][to.name].instructions - all[form][from.name].instructions) /
                 static_cast<double>(sizes[to.name].debug_bytes - sizes[from.name].debug_bytes);
        };
        const double growth = cost(middle, largest) / cost(base, middle);
        const std::string what = "=" + form + ": cost a byte, " + largest.name + " over " + middle.name;
        std::printf("  %-46s %.2f  (target: at most 1.05, %s)\n", what.c_str(), growth,
                    bench::verdict(what, growth <= 1.05));
      }
    }
    std::printf("  a peer's trace (Boost.Stacktrace's libbacktrace backend): not built here\n");
  }
  return bench::report_misses();
}

}  // namespace

int main(int argc, char** argv)
{
  return bench::run_main("traced-failure-benchmark", benchmark_main, argc, argv);
}
