// libbacktrace's own rules, each where a recorded change of it made one,
// seen through the trace of failing-check with debug information made for
// the row (synthetic_dwarf.hpp): main's frame placed, or its unit's lines
// taken for damage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "executable_file.hpp"
#include "expected_report.hpp"
#include "failure_support.hpp"
#include "harness.hpp"
#include "synthetic_dwarf.hpp"

namespace failure_tests {
namespace {

constexpr const char* damaged_note = "note: some names or lines lost: the executable's debug information is damaged";
constexpr const char* outside_note = "note: source lines may be wrong: a frame's line is not in its function's file";

// Where main's frame is placed, or empty for nowhere.
struct fabricated_case {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
  std::function<std::string(const executable_file::file&)> main_at;  // main's place, or empty
  bool symbols_alone = false;  // no debug information is left to name main, nor to be damaged
  bool elf_only = false;       // what it makes needs an ELF symbol table
};

// Whether every instruction the file's machine runs starts where a line
// row may: x86's start anywhere.
bool starts_anywhere(const executable_file::file& program)
{
  constexpr std::uint32_t i386 = 3;
  constexpr std::uint32_t x86_64 = 62;
  return !program.is_elf() || program.machine() == i386 || program.machine() == x86_64;
}

// Its debug information gone, so that the symbols alone name the frames,
// and a function of its own that no trace holds, the exit mark's, moved to
// main's start and 2 bytes on, and a byte long: a symbol nested in main,
// starting nearer below main's pc than main does, and not holding it.
void symbol_nested_below_main(const std::filesystem::path& program)
{
  const auto command = "\"" + harness::current_settings().strip + "\" --strip-debug \"" + program.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  executable_file::file contents{program};
  const auto table = contents.section(".symtab");
  const auto names = contents.section(".strtab");
  const bool wide = contents.is_64_bit();
  const std::size_t entry = wide ? 24 : 16;
  // Where each field is in an entry: st_value, st_size, st_shndx.
  const std::size_t value_at = wide ? 8 : 4;
  const std::size_t size_at = wide ? 16 : 8;
  const std::size_t section_at = wide ? 6 : 14;
  const std::size_t width = wide ? 8 : 4;
  std::size_t main_entry = 0;
  std::size_t moved_entry = 0;
  for (std::size_t at = table.offset; at + entry <= table.offset + table.size; at += entry) {
    const auto name = contents.string_at(names.offset + contents.read(at, 4));
    if (name == "main") {
      main_entry = at;
    } else if (name.find("say_exit_handlers_ran") != std::string_view::npos) {
      moved_entry = at;
    }
  }
  ASSERT_TRUE(main_entry != 0 && moved_entry != 0) << "no main, or no exit mark, in the symbol table";
  const std::uint64_t main_value = contents.read(main_entry + value_at, width);
  contents.write(moved_entry + value_at, width, main_value + 2);
  contents.write(moved_entry + size_at, width, 1);
  contents.write(moved_entry + section_at, 2, contents.read(main_entry + section_at, 2));
  contents.save();
}

std::vector<fabricated_case> fabricated_cases()
{
  const auto at = [](const char* place) {
    return [place](const executable_file::file&) { return std::string{place}; };
  };
  return {
      // Line rows in order but for their last two, which are put in order.
      {"lines_out_of_order_at_the_end", synthetic_dwarf::lines_out_of_order_at_the_end, at("fabricated/f.c:30")},
      // A line program that runs out inside a sequence is damaged.
      {"sequence_without_end", synthetic_dwarf::sequence_without_end, at("")},
      // A row at an odd address is damage where no instruction starts there.
      {"line_row_at_an_odd_address", synthetic_dwarf::line_row_at_an_odd_address,
       [](const executable_file::file& program) {
         return std::string{starts_anywhere(program) ? "fabricated/f.c:30" : ""};
       }},
      // A function's file is the outermost frame's at its start.
      {"inlined_at_a_function_start", synthetic_dwarf::inlined_at_main_start, at("fabricated/f.c:30"), false, true},
      // A number cut off by its section's end is damage, read no further.
      {"number_cut_at_the_end", synthetic_dwarf::number_cut_at_the_end, at("")},
      // Of two units that start alike, the one that ends first.
      {"units_that_start_alike", synthetic_dwarf::units_that_start_alike, at("fabricated/short.c:40")},
      // Of the symbols below a pc, the one that holds it, not the nearest.
      {"symbol_nested_below_the_pc", symbol_nested_below_main, at(""), true},
  };
}

void check_fabricated(const fabricated_case& each)
{
  if ((each.symbols_alone || each.elf_only) &&
      !executable_file::file{harness::current_settings().failing_check}.is_elf()) {
    GTEST_SKIP() << "an ELF symbol table's rule";
  }
  const scratch_folder scratch;
  const auto program = scratch.copy_of(harness::current_settings().failing_check);
  each.change(program);
  const auto result = harness::run(program.string(), with_trace("full"));
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "1  4");
  const std::string trace = trace_after_report(result);
  const auto parsed = expected::parse_trace(trace);
  ASSERT_EQ(parsed.problem, "") << trace;
  const auto main_frame =
      std::ranges::find_if(parsed.frames, [](const expected::trace_frame& frame) { return frame.name == "main"; });
  ASSERT_NE(main_frame, parsed.frames.end()) << trace;
  const std::string wanted = each.main_at(executable_file::file{program});
  EXPECT_EQ(main_frame->places.empty() ? std::string{} : main_frame->places.back(), wanted) << trace;
  EXPECT_EQ(std::ranges::count(parsed.notes, std::string{damaged_note}), wanted.empty() && !each.symbols_alone ? 1 : 0)
      << trace;
  EXPECT_EQ(std::ranges::count(parsed.notes, std::string{outside_note}), 0) << trace;
}

}  // namespace
}  // namespace failure_tests

void register_fabricated_cases()
{
  using failure_tests::failure;
  for (const auto& each : failure_tests::fabricated_cases()) {
    testing::RegisterTest("libbacktrace", each.name, nullptr, nullptr, __FILE__, __LINE__, [each]() -> failure* {
      return new failure_tests::failure_case([each] { failure_tests::check_fabricated(each); });
    });
  }
}
