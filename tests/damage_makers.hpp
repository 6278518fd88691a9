#pragma once

// The damage a campaign case does to a copy of an executable, as a
// generator seeded with the case's number chooses it: bytes in one part of
// the file, or one field of its structure given a value no linker writes
// (the section and program headers, the symbols, the debug information's
// units, abbreviations, line headers and range lists, the unwind tables'
// records; on Windows the section table, the COFF header and symbols, and
// the exception table's entries and unwind information).

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "executable_file.hpp"

namespace damage_makers {

// Choices made by the case's number alone, the same on every run.
class chooser
{
public:
  explicit chooser(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t below(std::uint64_t count) { return count == 0 ? 0 : engine_() % count; }
  bool one_in(std::uint64_t count) { return below(count) == 0; }
  std::uint64_t any() { return engine_(); }
  // A value no linker would write in place of current, width bytes wide:
  // an extreme, one off, a bit flipped, or at random.
  std::uint64_t odd_value(std::uint64_t current, std::size_t width);

private:
  std::mt19937_64 engine_;
};

struct damage {
  damage() = default;
  damage(std::string said) : what(std::move(said)) {}  // NOLINT(google-explicit-constructor): a row says what it did

  std::string what;                         // which part, which field, what it became
  std::optional<std::size_t> truncated_to;  // the file cut to this length, if it was
  bool loader_reads_it = false;             // the system's loader reads what was damaged: it may refuse to start
  bool emulator_reads_it = false;           // qemu-user's loader, which reads the headers and symbols too, reads it
};

// Damages the file in memory, as case number chooses; the caller saves it.
damage damage_case(std::uint64_t number, executable_file::file& copy);

}  // namespace damage_makers
