// The trace in every state a run can meet: a stripped, damaged, moved or
// replaced executable, debug files found or not, a hostile working
// directory, what a parent hands down. Whatever the state, the run still
// ends with the report whole, "1  4" and 101, and the trace is either
// whole or one line that says why not.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executable_file.hpp"
#include "expected_report.hpp"
#include "failure_support.hpp"
#include "harness.hpp"
#include "synthetic_dwarf.hpp"
#include "trace.hpp"

namespace failure_tests {

void register_check_builds();

namespace {

using expected::lines_of;
using stack_trace_detail::hooked_deadline_seconds;

// What a row sets up: the program that runs, and how.
struct run_setup {
  std::filesystem::path program;
  harness::arrangement how;
  const char* emulator_limit = nullptr;  // why an emulator cannot show what this sets up, if it cannot
  const char* untestable = nullptr;      // why the program, as built, cannot show it at all, if it cannot
};

// Whether the processor the program is for traps an integer division by
// zero: x86, s390x and MIPS (whose compilers add a trap), and not ARM,
// POWER or RISC-V, which give a value.
bool division_by_zero_traps(const std::filesystem::path& program)
{
  constexpr std::uint32_t i386 = 3;
  constexpr std::uint32_t mips = 8;
  constexpr std::uint32_t s390 = 22;
  constexpr std::uint32_t x86_64 = 62;
  constexpr std::uint32_t pe_x86_64 = 0x8664;
  const auto machine = executable_file::file{program}.machine();
  return machine == i386 || machine == mips || machine == s390 || machine == x86_64 || machine == pe_x86_64;
}

// Why an emulator such as qemu-user cannot show what a parent hands down,
// or nullptr: what a parent sets reaches the emulator, not the program.
const char* emulator_limit(const run_setup& setup)
{
  if (!setup.how.refused_calls.empty()) {
    return "a seccomp filter sees the emulator's own calls";
  }
  if (!setup.how.limits.empty()) {
    return "a parent's limits bound the emulator, not the program";
  }
  if (!setup.how.pending_signals.empty() || !setup.how.blocked_signals.empty()) {
    return "a fault signal blocked or pending at exec reaches the emulator, not the program";
  }
  return setup.emulator_limit;
}

// Every member has an initializer of its own, so that a row names only what
// it sets (GCC warns of members a designated initializer leaves out).
struct trace_state {
  const char* name = nullptr;
  std::function<void(const scratch_folder&, run_setup&)> prepare{};
  expectation on_linux{};
  expectation on_windows{};
  // Where MinGW GCC's link-time optimisation, whose debug information
  // names no inlined function and keeps one unit, gives another true trace.
  expectation on_windows_lto{};
  // Where Wine 10, whose own unwinder the walk goes by, gives another
  // true trace than Wine 8.
  expectation on_wine_10{};
  const char* windows_skip = nullptr;    // why a Windows parent cannot set this up
  const char* sanitizer_skip = nullptr;  // why a sanitizer's runtime cannot run so
  const char* linux_skip = nullptr;      // why it is a Windows case alone
  const char* dynamic_skip = nullptr;    // why a program linked dynamically cannot run so
  // Where stripping leaves only the dynamic symbols, and they name main,
  // as the MIPS, RISC-V and s390x linkers export it: what a row of
  // unnamed frames shows then.
  expectation on_linux_exported{};
  // Where qemu-user runs the program and, opening its file again by its
  // path for /proc/self/exe, gives another true trace.
  expectation under_emulator{};
};

constexpr const char* windows_by_path =
    "Windows finds the image's file by its path, and sees another there as executable_replaced does";

// Whether the file's dynamic symbols define main.
bool exports_main(const std::filesystem::path& program)
{
  const auto symbols = executable_file::symbols_in(executable_file::file{program}, ".dynsym", ".dynstr");
  return std::ranges::any_of(symbols, [](const auto& each) { return each.name == "main" && each.section != 0; });
}

class trace_state_test : public failure
{
public:
  explicit trace_state_test(trace_state state) : state_(std::move(state)) {}

  void TestBody() override
  {
    if (on_windows() && state_.windows_skip != nullptr) {
      GTEST_SKIP() << state_.windows_skip;
    }
    if (harness::current_settings().sanitized && state_.sanitizer_skip != nullptr) {
      GTEST_SKIP() << state_.sanitizer_skip;
    }
    if (!on_windows() && state_.linux_skip != nullptr) {
      GTEST_SKIP() << state_.linux_skip;
    }
    if (harness::current_settings().dynamic && state_.dynamic_skip != nullptr) {
      GTEST_SKIP() << state_.dynamic_skip;
    }
    const expectation* wanted = on_windows() ? &state_.on_windows : &state_.on_linux;
    if (harness::mingw_gcc_lto() && state_.on_windows_lto.names != naming::none) {
      wanted = &state_.on_windows_lto;
    }
    if (harness::wine_major() >= 10 && state_.on_wine_10.names != naming::none) {
      wanted = &state_.on_wine_10;
    }
    if (!harness::current_settings().emulator.empty() && state_.under_emulator.names != naming::none) {
      wanted = &state_.under_emulator;
    }
    for (const char* form : {"1", "full"}) {
      SCOPED_TRACE(std::string{"ARRAY_EXERCISE_BACKTRACE="} + form);
      const scratch_folder scratch;
      run_setup setup{harness::current_settings().failing_check, with_trace(form)};
      if (state_.prepare) {
        state_.prepare(scratch, setup);
      }
      if (const char* limit = emulator_limit(setup);
          limit != nullptr && !harness::current_settings().emulator.empty()) {
        GTEST_SKIP() << "under " << harness::current_settings().emulator << ": " << limit;
      }
      if (setup.untestable != nullptr) {
        GTEST_SKIP() << setup.untestable;
      }
      if (!setup.how.debug_folder.empty() && !std::filesystem::is_directory("/usr/lib/debug")) {
        GTEST_SKIP() << "needs /usr/lib/debug, to mount a folder of the test's own over";
      }
      const auto result = harness::run(setup.program.string(), setup.how);
      if (result.unavailable) {
        GTEST_SKIP() << *result.unavailable;
      }
      const bool exported =
          state_.on_linux_exported.names != naming::none && !on_windows() && exports_main(setup.program);
      expect_trace(trace_after_report(result), exported ? state_.on_linux_exported : *wanted, form[0] == '1');
    }
  }

private:
  trace_state state_;
};

void strip_with(const std::filesystem::path& program, const std::string& how)
{
  const auto command = "\"" + harness::current_settings().strip + "\" " + how + " \"" + program.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void strip(const std::filesystem::path& program)
{
  strip_with(program, "--strip-all");
}

// Its debug information gone, its symbols kept.
void strip_debug(const std::filesystem::path& program)
{
  strip_with(program, "--strip-debug");
}

// A copy of failing-check, changed by change.
std::function<void(const scratch_folder&, run_setup&)>
changed_copy(std::function<void(const std::filesystem::path&)> change, std::string folder = "copy")
{
  return [change = std::move(change), folder = std::move(folder)](const scratch_folder& scratch, run_setup& setup) {
    setup.program = scratch.copy_of(setup.program.string(), folder);
    if (change) {
      change(setup.program);
    }
  };
}

// Work that only the trace's deadline ends.
std::function<void(const scratch_folder&, run_setup&)>
until_the_deadline(std::function<void(const scratch_folder&, run_setup&)> prepare)
{
  return [prepare = std::move(prepare)](const scratch_folder& scratch, run_setup& setup) {
    prepare(scratch, setup);
    if (!deadline_seen(setup.program)) {
      setup.emulator_limit = mips_deadline_limit;
    }
  };
}

// A copy that, once the report is out, is renamed, and another program put
// in its place or none.
// What is put where the program's file was: another program, or another
// build of it that loads as it does, its build id all that tells them apart.
using put_in_place = std::function<void(const std::filesystem::path& program, const std::filesystem::path& was)>;

put_in_place the_program()
{
  return [](const std::filesystem::path& program, const std::filesystem::path& /*was*/) {
    std::filesystem::copy_file(harness::current_settings().program, program);
  };
}

put_in_place another_build()
{
  return [](const std::filesystem::path& program, const std::filesystem::path& was) {
    std::filesystem::copy_file(was, program);
    executable_file::file rebuilt{program};
    const auto note = rebuilt.region_of(".note.gnu.build-id");
    ASSERT_TRUE(note.has_value()) << "no build id in " << program;
    const std::size_t last = note->offset + note->size - 1;
    rebuilt.write(last, 1, rebuilt.read(last, 1) ^ 0xffU);
    rebuilt.save();
  };
}

// A copy of failing-check, moved aside once its report is out (or removed,
// where hide is set, and /proc/self/map_files hidden), and in its place
// what put makes, if anything.
std::function<void(const scratch_folder&, run_setup&)> moved_while_running(put_in_place put = {}, bool hide = false)
{
  return [put = std::move(put), hide](const scratch_folder& scratch, run_setup& setup) {
    setup.program = scratch.copy_of(setup.program.string());
    if (!put) {
      setup.emulator_limit = "the emulator opens the program again by its path, which is gone";
    }
    setup.how.hide_mapped_files = hide;
    const std::filesystem::path kept = setup.program.string() + ".kept";
    if (put) {
      std::filesystem::copy_file(setup.program, kept);
    }
    setup.how.while_stderr_waits = [program = setup.program, put, hide, kept](pid_t /*child*/) {
      if (hide) {
        std::filesystem::remove(program);
      } else {
        std::filesystem::rename(program, program.string() + ".old");
      }
      if (put) {
        put(program, kept);
      }
    };
  };
}

// A working directory that holds, in place of a module's name that the
// program's link map lists (the vDSO's), what make puts there.
std::function<void(const scratch_folder&, run_setup&)>
in_folder_with_vdso(std::function<void(const std::filesystem::path&)> make)
{
  return [make = std::move(make)](const scratch_folder& scratch, run_setup& setup) {
    make(scratch.path() / "linux-vdso.so.1");
    setup.how.working_directory = scratch.path().string();
  };
}

// What a parent hands down, set by change on the arrangement.
std::function<void(const scratch_folder&, run_setup&)> handed_down(std::function<void(harness::arrangement&)> change)
{
  return [change = std::move(change)](const scratch_folder& /*scratch*/, run_setup& setup) { change(setup.how); };
}

// failing-check built with the trace's hooks, one step of which falls short
// as hook asks.
std::function<void(const scratch_folder&, run_setup&)> hooked_step(std::string hook)
{
  return [hook = std::move(hook)](const scratch_folder& /*scratch*/, run_setup& setup) {
    setup.program = harness::current_settings().hooked_program;
    setup.how.environment.push_back("ARRAY_EXERCISE_TRACE_HOOK=" + hook);
  };
}

// A stripped copy of failing-check whose debug information is where the
// build id names it, in a folder that stands in for /usr/lib/debug, as a
// -dbgsym package puts it; change, if given, then changes that file.
std::function<void(const scratch_folder&, run_setup&)>
debug_file_by_build_id(std::function<void(const std::filesystem::path&)> change, const char* strip_how = "--strip-all",
                       std::string harness::settings::*kept_from = nullptr)
{
  return [change = std::move(change), strip_how, kept_from](const scratch_folder& scratch, run_setup& setup) {
    setup.program = scratch.copy_of(setup.program.string());
    const std::string id = executable_file::build_id(setup.program);
    const auto debug_file = scratch.path() / "debug" / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
    std::filesystem::create_directories(debug_file.parent_path());
    const auto& given = harness::current_settings();
    // Another program's, as a build id that names an installed debug file
    // of another package finds it, or another build's of the same program.
    const std::string kept = kept_from != nullptr ? given.*kept_from : setup.program.string();
    const auto split = "\"" + given.objcopy + "\" --only-keep-debug \"" + kept + "\" \"" + debug_file.string() +
                       "\" && \"" + given.strip + "\" " + strip_how + " \"" + setup.program.string() + "\"";
    ASSERT_EQ(std::system(split.c_str()), 0) << split;
    if (change) {
      change(debug_file);
    }
    setup.how.debug_folder = (scratch.path() / "debug").string();
  };
}

// A copy of failing-check stripped of its symbols and debug information,
// which a debug file beside it holds, named by its .gnu_debuglink: in its
// folder, or in .debug/ there; made by binutils, or by elfutils' eu-strip.
// change, if given, then changes the debug file.
enum class debug_link { beside, in_dot_debug, by_eu_strip };

std::function<void(const scratch_folder&, run_setup&)>
debug_file_by_link(debug_link how, std::function<void(const std::filesystem::path&)> change = nullptr)
{
  return [how, change = std::move(change)](const scratch_folder& scratch, run_setup& setup) {
    setup.program = scratch.copy_of(setup.program.string());
    const auto folder = setup.program.parent_path() / (how == debug_link::in_dot_debug ? ".debug" : "");
    std::filesystem::create_directories(folder);
    const auto debug_file = folder / (setup.program.filename().string() + ".debug");
    const auto& given = harness::current_settings();
    const auto quoted = [](const std::filesystem::path& path) {
      std::string text{"\""};
      text.append(path.string()).push_back('"');
      return text;
    };
    std::string split;
    if (how == debug_link::by_eu_strip) {
      if (given.eu_strip.empty()) {
        setup.untestable = "needs eu-strip (Debian's elfutils)";
        return;
      }
      split = quoted(given.eu_strip) + " -f " + quoted(debug_file) + " " + quoted(setup.program);
    } else {
      // The link names the file alone; objcopy computes its CRC from it.
      split = "cd " + quoted(folder) + " && \"" + given.objcopy + "\" --only-keep-debug " + quoted(setup.program) +
              " " + quoted(debug_file.filename()) + " && \"" + given.strip + "\" --strip-all " + quoted(setup.program) +
              " && \"" + given.objcopy + "\" --add-gnu-debuglink=" + quoted(debug_file.filename()) + " " +
              quoted(setup.program);
    }
    ASSERT_EQ(std::system(split.c_str()), 0) << split;
    if (change) {
      change(debug_file);
    }
  };
}

// Gives every unit of .debug_info a DWARF version past those there are, as
// a compiler later than the trace's reader would write one.
void later_dwarf_version(const std::filesystem::path& path)
{
  executable_file::file program{path};
  const auto info = program.section(".debug_info");
  for (std::size_t unit = 0; unit + 6 <= info.size;) {
    const auto length = program.read_in_section(".debug_info", unit, 4);
    program.write_in_section(".debug_info", unit + 4, 2, 9);
    unit += 4 + length;
  }
  program.save();
}

enum class line_header_field { maximum_operations_per_instruction, line_range };

// Where a field of a unit's line header is: after the unit's length, its
// version, (from version 5) the address and segment selector sizes, the
// header's length, the shortest instruction, (from version 4) the
// operations per instruction, default_is_stmt and line_base.
std::size_t field_of(const executable_file::file& program, std::size_t unit, line_header_field field)
{
  const auto version = program.read_in_section(".debug_line", unit + 4, 2);
  const std::size_t minimum_instruction = unit + 4 + 2 + (version >= 5 ? 2 : 0) + 4;
  return field == line_header_field::line_range ? minimum_instruction + (version >= 4 ? 4 : 3)
                                                : minimum_instruction + 1;
}

// Sets a field of every line header to 0.
std::function<void(const std::filesystem::path&)> zero_in_line_headers(line_header_field field)
{
  return [field](const std::filesystem::path& path) {
    executable_file::file program{path};
    for (const auto unit : executable_file::line_units(program)) {
      program.write_in_section(".debug_line", field_of(program, unit, field), 1, 0);
    }
    program.save();
  };
}

// Every DWARF 5 line header's directory count made one whose size in
// pointers wraps around (2^61 + 1, whose eight bytes each make 8), written
// over the start of the directories themselves.
void directory_count_wraps(const std::filesystem::path& path)
{
  executable_file::file program{path};
  const auto found = program.region_of(".debug_line");
  if (!found) {
    ADD_FAILURE() << path << " has no .debug_line";
    return;
  }
  const auto section = *found;
  const auto byte = [&](std::size_t at) { return program.read_in_section(".debug_line", at, 1); };
  bool changed = false;
  for (const auto unit : executable_file::line_units(program)) {
    if (program.read_in_section(".debug_line", unit + 4, 2) != 5) {
      continue;
    }
    // After the fields up to line_range: the opcode base, the standard
    // opcodes' lengths, then the directory format, then the count.
    const std::size_t opcode_base = unit + 17;
    std::size_t at = opcode_base + 1 + (byte(opcode_base) - 1);
    const auto formats = byte(at++);
    for (std::uint64_t i = 0; i < 2 * formats; ++i) {
      while ((byte(at++) & 0x80U) != 0) {
      }
    }
    program.overwrite(section.offset + at, std::string{"\x81\x80\x80\x80\x80\x80\x80\x80\x20", 9});
    changed = true;
  }
  ASSERT_TRUE(changed) << "no DWARF 5 line header in " << path;
  program.save();
}

// Whether any unit of a program's line tables is of version or later:
// DWARF 4 added the operations per instruction; DWARF 5 counts its
// directories, where earlier versions end their list with an empty name.
bool has_line_units_from(const std::filesystem::path& path, std::uint64_t version)
{
  const executable_file::file program{path};
  return std::ranges::any_of(executable_file::line_units(program), [&](std::size_t unit) {
    return program.read_in_section(".debug_line", unit + 4, 2) >= version;
  });
}

// Every line unit's length runs past the end of its section.
void line_units_past_section(const std::filesystem::path& path)
{
  executable_file::file program{path};
  for (const auto unit : executable_file::line_units(program)) {
    program.write_in_section(".debug_line", unit, 4, 0x7ffffff0);
  }
  program.save();
}

// Every reference to an abstract origin (DW_AT_abstract_origin, 0x31) made,
// in the abbreviations, a reference to a declaration (0x47), which a name
// lookup follows on, and each pointed at the entry it is in: a lookup that
// follows them all goes round in a circle. objdump lists where each
// attribute is; the references are 4-byte offsets from their unit's start.
void references_lead_to_themselves(const std::filesystem::path& program)
{
  const std::string& objdump = harness::current_settings().objdump;
  if (objdump.empty()) {
    ADD_FAILURE() << "needs binutils' objdump, whose listing places the references: install binutils";
    return;
  }
  const auto listing = program.string() + ".info";
  const auto command =
      "\"" + objdump + "\" --dwarf=info \"" + program.string() + "\" > \"" + listing + "\" 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  executable_file::file contents{program};
  const auto found_info = contents.region_of(".debug_info");
  const auto found_abbreviations = contents.region_of(".debug_abbrev");
  if (!found_info || !found_abbreviations) {
    ADD_FAILURE() << program << " lacks .debug_info or .debug_abbrev";
    return;
  }
  const auto info = *found_info;
  const auto abbreviations = *found_abbreviations;
  std::size_t references = 0;
  std::ifstream in{listing};
  std::size_t entry = 0;
  for (std::string line; std::getline(in, line);) {
    // " <2><19c>: Abbrev Number: 3 (...)" opens an entry; "    <19d>
    // DW_AT_abstract_origin: <0x18f7>" is one of its attributes.
    if (const auto number = line.find(">: Abbrev Number:"); number != std::string::npos) {
      entry = std::stoul(line.substr(line.rfind('<', number) + 1), nullptr, 16);
    } else if (const auto at = line.find("DW_AT_abstract_origin: <0x"); at != std::string::npos) {
      const auto attribute = std::stoul(line.substr(line.find('<') + 1), nullptr, 16);
      const auto target = std::stoul(line.substr(at + 24), nullptr, 16);
      const auto stored = contents.read_in_section(".debug_info", attribute, 4);
      const auto unit = target - stored;
      contents.write(info.offset + attribute, 4, entry - unit);
      ++references;
    }
  }
  ASSERT_GT(references, 0U) << "no DW_AT_abstract_origin in " << program;
  // The abbreviations: per entry its code, tag and children byte, then
  // (name, form) pairs to (0, 0), each a ULEB128, an implicit constant
  // with a value after it; a code of 0 ends a unit's table.
  const std::string table{contents.bytes().substr(abbreviations.offset, abbreviations.size)};
  std::size_t at = 0;
  const auto uleb = [&] {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < table.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(table[at++]);
      value |= std::uint64_t{byte & 0x7fU} << shift;
      if ((byte & 0x80U) == 0) {
        break;
      }
    }
    return value;
  };
  constexpr std::uint64_t abstract_origin = 0x31;
  constexpr std::uint64_t declaration_reference = 0x47;
  constexpr std::uint64_t reference_4 = 0x13;
  constexpr std::uint64_t implicit_const = 0x21;
  while (at < table.size()) {
    if (uleb() == 0) {
      continue;
    }
    uleb();  // the tag
    ++at;    // the children byte
    for (;;) {
      const std::size_t name_at = at;
      const auto name = uleb();
      const auto form = uleb();
      if (name == 0 && form == 0) {
        break;
      }
      if (form == implicit_const) {
        uleb();
      }
      if (name == abstract_origin && form == reference_4) {
        contents.write(abbreviations.offset + name_at, 1, declaration_reference);
      }
    }
  }
  contents.save();
}

// The encoding of the pointer to .eh_frame, in .eh_frame_hdr's second
// byte, made one the unwinder does not know: it calls abort().
void damage_eh_frame_hdr(const std::filesystem::path& program)
{
  executable_file::file contents{program};
  contents.write_in_section(".eh_frame_hdr", 1, 1, 0x0f);
  contents.save();
}

// The bytes of the file that its debug sections take, as "START-END".
std::string debug_sections(const std::filesystem::path& program)
{
  const executable_file::file contents{program};
  std::size_t first = SIZE_MAX;
  std::size_t last = 0;
  for (const char* name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str", ".debug_line_str",
                           ".debug_aranges", ".debug_rnglists", ".debug_ranges"}) {
    if (const auto found = contents.region_of(name); found) {
      first = std::min(first, found->offset);
      last = std::max(last, found->offset + found->size);
    }
  }
  EXPECT_NE(first, SIZE_MAX) << program << " has no debug sections";
  return std::to_string(first) + "-" + std::to_string(last);
}

// ELF: a field of the ELF header that places the section headers, made
// what no linker writes: the section names' index past the last section,
// 0, or SHN_XINDEX, which sends a reader to the first section header for
// it; or a table of one section.
enum class section_headers_field { names_past_the_count, names_at_zero, names_extended, one_section };

std::function<void(const std::filesystem::path&)> damage_section_headers(section_headers_field field)
{
  return [field](const std::filesystem::path& path) {
    executable_file::file elf{path};
    // e_shnum and e_shstrndx, where each class has them.
    const std::size_t count_at = elf.is_64_bit() ? 0x3c : 0x30;
    const std::size_t names_at = count_at + 2;
    switch (field) {
    case section_headers_field::names_past_the_count:
      elf.write(names_at, 2, elf.read(count_at, 2));
      break;
    case section_headers_field::names_at_zero:
      elf.write(names_at, 2, 0);
      break;
    case section_headers_field::names_extended:
      elf.write(names_at, 2, 0xffff);
      break;
    case section_headers_field::one_section:
      elf.write(count_at, 2, 1);
      break;
    }
    elf.save();
  };
}

// ELF: the build id's note claims a description far longer than its
// section holds.
void build_id_longer_than_its_note(const std::filesystem::path& path)
{
  executable_file::file elf{path};
  elf.write(elf.section(".note.gnu.build-id").offset + 4, 4, 0x7fffffff);
  elf.save();
}

// ELF: .debug_line marked compressed (SHF_COMPRESSED), one byte on from
// where it was, so that its compression header, a plausible one for zlib,
// stands at an odd offset.
void compressed_section_misaligned(const std::filesystem::path& path)
{
  executable_file::file elf{path};
  const auto header = elf.find(".debug_line");
  const std::size_t width = header.field_width;
  const auto [offset, size] = elf.section(".debug_line");
  constexpr std::uint64_t compressed = 0x800;
  elf.write(header.at + 8, width, elf.read(header.at + 8, width) | compressed);
  elf.write(header.offset_field, width, offset + 1);
  elf.write(header.size_field, width, size - 1);
  // Elf64_Chdr: type, a reserved word, size, alignment; Elf32_Chdr: type,
  // size, alignment.
  elf.write(offset + 1, 4, 1);  // ELFCOMPRESS_ZLIB
  elf.write(offset + 1 + (width == 8 ? 8 : 4), width, 4 * size);
  elf.write(offset + 1 + (width == 8 ? 16 : 8), width, 1);
  elf.save();
}

// ELF: .debug_line's offset made one that an off_t barely holds, so that
// it and its size together overflow one.
void debug_section_offset_overflows(const std::filesystem::path& path)
{
  executable_file::file elf{path};
  const auto header = elf.find(".debug_line");
  elf.write(header.offset_field, header.field_width,
            header.field_width == 8 ? std::uint64_t{0x7ffffffffffffff0} : std::uint64_t{0x7ffffff0});
  elf.save();
}

// The symbols' names read from what is not their string table: its header
// moved a byte on, as a damaged header leaves it, so that it starts inside
// the first name, or the symbol table's link naming the symbol table
// itself.
void string_table_moved(const std::filesystem::path& path)
{
  executable_file::file elf{path};
  const auto header = elf.find(".strtab");
  elf.write(header.offset_field, header.field_width, elf.read(header.offset_field, header.field_width) + 1);
  elf.save();
}

void symbols_linked_to(const std::filesystem::path& path, std::string_view section)
{
  executable_file::file elf{path};
  const auto header = elf.find(".symtab");
  const auto table = elf.sections();
  const std::size_t link_field = elf.is_64_bit() ? 0x28 : 0x18;  // sh_link
  elf.write(header.at + link_field, 4, (elf.find(section).at - table.offset) / table.entry);
  elf.save();
}

// Windows: every entry of the exception table made indirect to itself, or
// each pair of entries indirect to each other, as damage can leave them:
// the system's lookup of any function would follow them for ever.
void function_table_in_circles(const std::filesystem::path& program, bool pairs)
{
  executable_file::file contents{program};
  const auto header = contents.find(".pdata");
  const auto table = contents.section(".pdata");
  const auto rva = static_cast<std::uint32_t>(contents.read(header.at + 12, 4));
  constexpr std::size_t entry = 12;
  for (std::size_t at = 0; at + 2 * entry <= table.size; at += pairs ? 2 * entry : entry) {
    const auto own = static_cast<std::uint32_t>(rva + at);
    contents.write(table.offset + at + 8, 4, (pairs ? own + entry : own) | 1U);
    if (pairs) {
      contents.write(table.offset + at + entry + 8, 4, own | 1U);
    }
  }
  contents.save();
}

// Windows: one entry's unwind information chained to that entry itself, as
// damage can leave a chain: the system's walk of that function would go
// round it for ever. The chained entry takes the twelve bytes after the
// entry's unwind codes, which may hold the next entry's information.
void unwind_chain_in_a_circle(const std::filesystem::path& program)
{
  executable_file::file contents{program};
  const auto table = contents.section(".pdata");
  const auto information = contents.section(".xdata");
  const auto information_rva = contents.read(contents.find(".xdata").at + 12, 4);
  constexpr std::size_t entry = 12;
  for (std::size_t at = table.offset; at + entry <= table.offset + table.size; at += entry) {
    const auto unwind_rva = contents.read(at + 8, 4);
    if ((unwind_rva & 1U) != 0 || unwind_rva < information_rva || unwind_rva - information_rva + 4 > information.size) {
      continue;
    }
    const std::size_t unwind_at = information.offset + (unwind_rva - information_rva);
    const auto codes = contents.read(unwind_at + 2, 1);
    const std::size_t chain_at = unwind_at + 4 + 2 * ((codes + 1) & ~std::uint64_t{1});
    if (chain_at + entry > information.offset + information.size) {
      continue;
    }
    constexpr std::uint64_t chained = 0x4U << 3U;  // UNW_FLAG_CHAININFO, above the version's three bits
    contents.write(unwind_at, 1, (contents.read(unwind_at, 1) & 0x7U) | chained);
    for (std::size_t field = 0; field < entry; field += 4) {
      contents.write(chain_at + field, 4, contents.read(at + field, 4));
    }
    contents.save();
    return;
  }
  throw std::runtime_error{"no entry of " + program.string() + " has room for a chained entry"};
}

// Windows: an empty COFF string table, which the symbols' long names and
// the debug sections' names are in.
void empty_string_table(const std::filesystem::path& program)
{
  executable_file::set_string_table_length(program, 4);
}

constexpr const char* no_signals = "a Windows parent hands down no signals and no seccomp filter";
constexpr const char* coff_only = "an ELF executable has no COFF string table, .pdata or .xdata";
constexpr const char* elf_only = "a PE executable has no ELF headers, notes or compressed sections";
constexpr const char* no_eh_frame_hdr = "a Windows executable's unwind tables are .pdata and .xdata";
constexpr const char* own_debug_information = "a Windows executable carries its own debug information";

std::vector<trace_state> trace_states()
{
  using executable_file::claim_absurd_symbol_count;
  using executable_file::overwrite_section;
  using executable_file::point_tables_past_end;
  const expectation damaged{naming::unnamed, "note: frames unnamed: the executable's file is damaged"};
  const expectation damaged_debug_information{
      naming::names_only, "note: some names or lines lost: the executable's debug information is damaged"};
  const expectation damaged_named{naming::named,
                                  "note: some names or lines lost: the executable's debug information is damaged",
                                  "note: source lines may be wrong: the check's frame is not at the report's line"};
  const expectation damaged_named_elsewhere{
      naming::named, damaged_named.line,
      "note: source lines may be wrong: a frame's line is not in its function's file", damaged_named.second};
  const auto damaged_section = [](std::string section) {
    return changed_copy([section = std::move(section)](const std::filesystem::path& program) {
      overwrite_section(program, section, 0xff);
    });
  };
  // A sandbox that refuses one call with one error.
  const auto refusing = [](long call, int error) {
    return handed_down([call, error](harness::arrangement& how) { how.refused_calls = {{call, error}}; });
  };
  const expectation unguarded_by_permission{
      naming::none, "stack trace unavailable: faults cannot be caught: Operation not permitted"};

  return {
      {.name = "as_built", .on_linux = named, .on_windows = named},
      // The executable, changed before it runs.
      {.name = "stripped_executable",
       .prepare = changed_copy(strip),
       .on_linux = {naming::unnamed, "note: frames unnamed: the executable has no symbols, nor a debug file for them"},
       .on_windows = {naming::unnamed, "note: frames unnamed: the executable has no symbols"},
       .on_linux_exported = {naming::exported_main,
                             "note: some names or lines lost: the symbols name no function at some frames",
                             "note: source lines missing: the executable has no line tables"}},
      {.name = "debug_information_stripped",
       .prepare = changed_copy(strip_debug),
       .on_linux = {naming::names_only, "note: source lines missing: the executable has no line tables"},
       .on_windows = {naming::names_only, "note: source lines missing: the executable has no line tables"}},
      {.name = "damaged_executable",
       .prepare = changed_copy(point_tables_past_end),
       .on_linux = damaged,
       .on_windows = damaged},
      {.name = "absurd_symbol_count",
       .prepare = changed_copy(claim_absurd_symbol_count),
       .on_linux = damaged,
       .on_windows = damaged},
      // Section headers no linker writes: damage, not a file without symbols.
      {.name = "section_names_past_the_count",
       .prepare = changed_copy(damage_section_headers(section_headers_field::names_past_the_count)),
       .on_linux = damaged,
       .windows_skip = elf_only},
      {.name = "section_names_at_zero",
       .prepare = changed_copy(damage_section_headers(section_headers_field::names_at_zero)),
       .on_linux = damaged,
       .windows_skip = elf_only},
      {.name = "section_names_extended",
       .prepare = changed_copy(damage_section_headers(section_headers_field::names_extended)),
       .on_linux = damaged,
       .windows_skip = elf_only},
      {.name = "one_section_header",
       .prepare = changed_copy(damage_section_headers(section_headers_field::one_section)),
       .on_linux = damaged,
       .windows_skip = elf_only},
      // A build id too long for its note is not read past it: the image's
      // own symbols and lines name the frames.
      {.name = "build_id_longer_than_its_note",
       .prepare = changed_copy(build_id_longer_than_its_note),
       .on_linux = named,
       .windows_skip = elf_only},
      // What the sanitizers see where the patch is taken out: a compression
      // header read in place, misaligned, and an offset past what off_t holds.
      {.name = "compressed_section_misaligned",
       .prepare = changed_copy(compressed_section_misaligned),
       .on_linux = damaged_debug_information,
       .windows_skip = elf_only},
      {.name = "debug_section_offset_overflows",
       .prepare = changed_copy(debug_section_offset_overflows),
       .on_linux = damaged_debug_information,
       .windows_skip = elf_only},
      // A damaged debug section costs the names and lines it held, never
      // the names the symbol table still gives.
      // Line tables of a version the trace's reader does not know.
      {.name = "debug_information_of_a_later_version",
       .prepare = changed_copy(later_dwarf_version),
       .on_linux = {naming::names_only, "note: source lines missing: the executable's line tables cannot be read"},
       .on_windows = {naming::names_only, "note: source lines missing: the executable's line tables cannot be read"}},
      {.name = "damaged_line_tables",
       .prepare = damaged_section(".debug_line"),
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      // Line headers whose divisors are 0, and a line unit longer than its
      // section: refused, where they ended the run or read past the end.
      {.name = "line_range_zero",
       .prepare = changed_copy(zero_in_line_headers(line_header_field::line_range)),
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      {.name = "operations_per_instruction_zero",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             changed_copy(nullptr)(scratch, setup);
             if (!has_line_units_from(setup.program, 4)) {
               setup.untestable = "its compiler writes line tables older than DWARF 4, which have no such field";
               return;
             }
             zero_in_line_headers(line_header_field::maximum_operations_per_instruction)(setup.program);
           },
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      {.name = "directory_count_wraps",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             changed_copy(nullptr)(scratch, setup);
             if (!has_line_units_from(setup.program, 5)) {
               setup.untestable = "its compiler writes line tables older than DWARF 5, which count no directories";
               return;
             }
             directory_count_wraps(setup.program);
           },
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      {.name = "line_units_past_section",
       .prepare = changed_copy(line_units_past_section),
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      // A unit's range inside another's, ending before a frame's pc: the
      // frame is still in the outer unit, and its lines are found there.
      {.name = "unit_inside_another",
       .prepare = changed_copy(synthetic_dwarf::unit_inside_main),
       .on_linux = named,
       .on_windows = named},
      // The same, where nothing follows the line program: what reads on as
      // the length says reads past what the file holds, as the sanitizers
      // see where the patch that refuses it is taken out.
      {.name = "line_unit_past_its_section",
       .prepare = changed_copy(synthetic_dwarf::line_unit_past_its_section),
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      // A damaged index of the unwind tables is seen before the unwinder
      // reads it; without one, as -Wl,--no-eh-frame-hdr links, the
      // unwinder gives up by calling abort().
      {.name = "eh_frame_hdr_damaged",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             changed_copy(nullptr)(scratch, setup);
             if (!executable_file::file{setup.program}.region_of(".eh_frame_hdr")) {
               setup.untestable = "its unwinder reads ARM's own tables, .ARM.exidx, which the campaign damages";
               return;
             }
             damage_eh_frame_hdr(setup.program);
           },
       .on_linux = {naming::none, "stack trace unavailable: the unwind tables are damaged"},
       .windows_skip = no_eh_frame_hdr},
      {.name = "linked_without_eh_frame_hdr",
       .prepare = [](const scratch_folder& /*scratch*/,
                     run_setup& setup) { setup.program = harness::current_settings().no_eh_frame_hdr_program; },
       .on_linux = {naming::none, "stack trace unavailable: walking the stack faulted"},
       .windows_skip = no_eh_frame_hdr,
       .sanitizer_skip = "linked dynamically, as a sanitizer's runtime needs, the unwinder finds its own tables",
       .dynamic_skip = "linked dynamically, the unwinder finds its own tables"},
      // Windows: what the COFF symbols and the unwind tables are made of.
      {.name = "string_table_empty",
       .prepare = changed_copy(empty_string_table),
       .on_windows = damaged,
       .linux_skip = coff_only},
      {.name = "function_table_damaged",
       .prepare = damaged_section(".pdata"),
       .on_windows = {naming::no_main, "note: the walk stopped before main: the unwind tables are damaged or missing"},
       .linux_skip = coff_only},
      {.name = "unwind_information_damaged",
       .prepare = damaged_section(".xdata"),
       .on_windows = {naming::no_main, "note: the walk stopped before main: the unwind tables lead in circles"},
       // Wine 10's unwinder stops at the first frame whose unwind
       // information it cannot read, where Wine 8's went round.
       .on_wine_10 = {naming::no_main, "note: the walk stopped before main: the unwind tables are damaged or missing"},
       .linux_skip = coff_only},
      // References that lead back to where they start: the lookups stop
      // following them, where they ran the stack out. The check's own
      // function, inlined, is lost with them, and its line left to the
      // frame of the function it was inlined into, in another source;
      // where no inlined function is named by a reference, it is not.
      {.name = "references_in_a_circle",
       .prepare = changed_copy(references_lead_to_themselves),
       .on_linux = damaged_named_elsewhere,
       .on_windows = damaged_named_elsewhere,
       .on_windows_lto = {naming::with_lines,
                          "note: some names or lines lost: the executable's debug information is damaged"}},
      {.name = "damaged_debug_info",
       .prepare = damaged_section(".debug_info"),
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      {.name = "damaged_debug_abbreviations",
       .prepare = damaged_section(".debug_abbrev"),
       .on_linux = damaged_debug_information,
       .on_windows = damaged_debug_information},
      // Names that come back as bytes that are not text are not shown, and
      // the functions' own names, kept beside the entries that use them,
      // still are.
      {.name = "damaged_debug_strings",
       .prepare = damaged_section(".debug_str"),
       .on_linux = {naming::with_lines,
                    "note: some names or lines lost: the executable's debug information is damaged"},
       .on_windows = {naming::with_lines,
                      "note: some names or lines lost: the executable's debug information is damaged"}},
      {.name = "non_ascii_path",
       .prepare = changed_copy(nullptr, "Gr\xc3\xbc\xc3\x9f"
                                        "e \xe2\x98\x83"),
       .on_linux = named,
       .on_windows = named},
      // Past MAX_PATH, which a Windows program without a manifest that
      // lifts it can open only as a "\\?\" path.
      {.name = "long_path",
       .prepare = changed_copy(nullptr, std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(60, 'c') +
                                            "/" + std::string(60, 'd') + "/" + std::string(60, 'e')),
       .on_linux = named,
       .on_windows = named},
      // The executable, changed while it runs: Linux reads the image that
      // runs, Windows finds its file by path and sees that it is not that.
      {.name = "executable_replaced",
       .prepare = moved_while_running(the_program()),
       .on_linux = named,
       .on_windows = {naming::unnamed,
                      "note: frames unnamed: the executable's file has been replaced since it started"}},
      // Another build of failing-check, which loads as it does, put in its
      // place: natively /proc/self/exe is still the image that runs; under
      // qemu-user it is the file at the path now, which the build id tells
      // from the image that runs, whose mapping leads to its own file where
      // it was moved to, or where it was removed, through
      // /proc/self/map_files; and hidden that, to nothing but the new one.
      {.name = "executable_rebuilt_in_place",
       .prepare = moved_while_running(another_build()),
       .on_linux = named,
       .windows_skip = windows_by_path},
      {.name = "executable_rebuilt_over_it_mapped_files_hidden",
       .prepare = moved_while_running(another_build(), true),
       .on_linux = named,
       .windows_skip = windows_by_path,
       .under_emulator = {naming::unnamed,
                          "note: frames unnamed: the executable's file has been replaced since it started"}},
      // No /proc at all: the file the program was started by, held to the
      // image that runs.
      {.name = "proc_hidden",
       .prepare = handed_down([](harness::arrangement& how) { how.hide_proc = true; }),
       .on_linux = named,
       .windows_skip = "a Windows program has no /proc",
       .sanitizer_skip = "the sanitizers' runtime reads /proc/self/maps before the program starts"},
      {.name = "executable_gone",
       .prepare = moved_while_running(),
       .on_linux = named,
       .on_windows = {naming::unnamed,
                      "note: frames unnamed: the executable's file is gone from where it was started"}},
      // A working directory where a module's bare name leads somewhere.
      {.name = "vdso_name_is_fifo",
       .prepare = in_folder_with_vdso([](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }),
       .on_linux = named,
       .on_windows = named},
      {.name = "vdso_name_is_junk",
       .prepare = in_folder_with_vdso([](const auto& path) { std::ofstream{path} << "not an ELF file\n"; }),
       .on_linux = named,
       .on_windows = named},
      {.name = "vdso_name_is_folder",
       .prepare = in_folder_with_vdso([](const auto& path) { std::filesystem::create_directory(path); }),
       .on_linux = named,
       .on_windows = named},
      {.name = "vdso_name_is_link_loop",
       .prepare = in_folder_with_vdso([](const auto& path) { std::filesystem::create_symlink(path.filename(), path); }),
       .on_linux = named,
       .on_windows = named},
      {.name = "vdso_name_is_damaged_executable",
       .prepare = in_folder_with_vdso([](const auto& path) {
         std::filesystem::copy_file(harness::current_settings().failing_check, path);
         point_tables_past_end(path);
       }),
       .on_linux = named,
       .on_windows = named},
      // What a parent hands down.
      {.name = "descriptor_shortage",
       .prepare = handed_down([](harness::arrangement& how) {
         how.limits = {{RLIMIT_NOFILE, 3}};
       }),
       .on_linux = {naming::unnamed, "note: frames unnamed: the executable cannot be opened: Too many open files"},
       .windows_skip = no_limits,
       .sanitizer_skip = "the sanitizers' runtime needs descriptors of its own",
       .dynamic_skip = "the dynamic loader cannot open the C++ library with three descriptors"},
      // Left pending, or sent once the report is out, a SIGSEGV is no fault
      // of the trace's once its guard unblocks the signal.
      {.name = "segv_pending",
       .prepare = handed_down([](harness::arrangement& how) { how.pending_signals = {SIGSEGV}; }),
       .on_linux = named,
       .windows_skip = no_signals},
      {.name = "segv_sent_after_report",
       .prepare = handed_down([](harness::arrangement& how) {
         how.blocked_signals = {SIGSEGV};
         how.while_stderr_waits = [](pid_t child) { ::kill(child, SIGSEGV); };
       }),
       .on_linux = named,
       .windows_skip = no_signals},
      // A SIGABRT a parent left blocked and pending is the parent's, not an
      // abort of the trace's own, and stays pending.
      {.name = "abort_pending",
       .prepare = handed_down([](harness::arrangement& how) { how.pending_signals = {SIGABRT}; }),
       .on_linux = named,
       .windows_skip = no_signals},
      // A damaged file cannot make a read fault, blocked signal or not.
      {.name = "bus_blocked_damaged_executable",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             changed_copy(point_tables_past_end)(scratch, setup);
             setup.how.blocked_signals = {SIGBUS, SIGSEGV};
           },
       .on_linux = damaged,
       .windows_skip = no_signals},
      // A sandbox that refuses what the trace's guard is made of.
      {.name = "sigaltstack_refused",
       .prepare = refusing(SYS_sigaltstack, EPERM),
       .on_linux = unguarded_by_permission,
       .windows_skip = no_signals,
       .sanitizer_skip = sanitizer_needs_calls},
      {.name = "sigaction_refused",
       .prepare = refusing(SYS_rt_sigaction, ENOSYS),
       .on_linux = {naming::none, "stack trace unavailable: faults cannot be caught: Function not implemented"},
       .windows_skip = no_signals,
       .sanitizer_skip = sanitizer_needs_calls},
      {.name = "sigprocmask_refused",
       .prepare = refusing(SYS_rt_sigprocmask, EPERM),
       .on_linux = unguarded_by_permission,
       .windows_skip = no_signals,
       .sanitizer_skip = sanitizer_needs_calls},
      // Or the reads the names come from: the walk's offsets stay.
      {.name = "executable_unread",
       .prepare = refusing(SYS_pread64, EIO),
       .on_linux = {naming::unnamed, "note: frames unnamed: the executable cannot be read: Input/output error"},
       .windows_skip = no_signals,
       .sanitizer_skip = sanitizer_needs_calls,
       .dynamic_skip = "the dynamic loader reads the libraries it loads with the refused call"},
      // The debug file a build id names, as a -dbgsym package installs it.
      {.name = "debug_file_by_build_id",
       .prepare = debug_file_by_build_id(nullptr),
       .on_linux = named,
       .windows_skip = own_debug_information},
      {.name = "debug_file_damaged",
       .prepare = debug_file_by_build_id(point_tables_past_end),
       .on_linux = {naming::unnamed, "note: frames unnamed: the executable's debug file is damaged"},
       .windows_skip = own_debug_information,
       .on_linux_exported = {naming::exported_main,
                             "note: some names or lines lost: the executable's debug file is damaged"}},
      {.name = "debug_file_link_loop",
       .prepare = debug_file_by_build_id([](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         std::filesystem::create_symlink(file.filename(), file);
       }),
       .on_linux = {naming::unnamed,
                    "note: frames unnamed: the debug file cannot be opened: Too many levels of symbolic links"},
       .windows_skip = own_debug_information,
       .on_linux_exported =
           {naming::exported_main, "note: some names or lines lost: the symbols name no function at some frames",
            "note: source lines missing: the debug file cannot be opened: Too many levels of symbolic links"}},
      {.name = "debug_file_link_loop_symbols_kept",
       .prepare = debug_file_by_build_id(
           [](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             std::filesystem::create_symlink(file.filename(), file);
           },
           "--strip-debug"),
       .on_linux = {naming::names_only,
                    "note: source lines missing: the debug file cannot be opened: Too many levels of symbolic links"},
       .windows_skip = own_debug_information},
      // Another program's debug file where the build id names the
      // program's: refused, so that none of its names or lines are taken.
      {.name = "debug_file_of_another_program",
       .prepare = debug_file_by_build_id(nullptr, "--strip-all", &harness::settings::deep_check),
       .on_linux = {naming::unnamed, "note: frames unnamed: the debug file found is another program's"},
       .windows_skip = own_debug_information,
       .on_linux_exported = {naming::exported_main,
                             "note: some names or lines lost: the symbols name no function at some frames",
                             "note: source lines missing: the debug file found is another program's"}},
      {.name = "debug_file_of_another_program_symbols_kept",
       .prepare = debug_file_by_build_id(nullptr, "--strip-debug", &harness::settings::deep_check),
       .on_linux = {naming::names_only, "note: source lines missing: the debug file found is another program's"},
       .windows_skip = own_debug_information},
      // Names cut from what is not a string table are not given: the
      // symbols go unread, and the frames only they would name, the C
      // runtime's, go unnamed.
      {.name = "string_table_moved",
       .prepare = changed_copy(string_table_moved),
       .on_linux = {naming::with_lines,
                    "note: some names or lines lost: the executable's debug information is damaged"},
       .windows_skip = elf_only},
      {.name = "symbols_linked_to_themselves",
       .prepare = changed_copy([](const std::filesystem::path& path) { symbols_linked_to(path, ".symtab"); }),
       .on_linux = {naming::with_lines,
                    "note: some names or lines lost: the executable's debug information is damaged"},
       .windows_skip = elf_only},
      // Linked to the constants, text among them, larger than any offset of
      // a name.
      {.name = "symbols_linked_to_the_constants",
       .prepare = changed_copy([](const std::filesystem::path& path) { symbols_linked_to(path, ".rodata"); }),
       .on_linux = {naming::with_lines,
                    "note: some names or lines lost: the executable's debug information is damaged"},
       .windows_skip = elf_only},
      // Another build's, of the same program: its sections load where the
      // program's do, at the same sizes, but its build id is its own.
      {.name = "debug_file_of_another_build",
       .prepare = debug_file_by_build_id(nullptr, "--strip-all", &harness::settings::rebuilt_program),
       .on_linux = {naming::unnamed, "note: frames unnamed: the debug file found is another program's"},
       .windows_skip = own_debug_information,
       .on_linux_exported = {naming::exported_main,
                             "note: some names or lines lost: the symbols name no function at some frames",
                             "note: source lines missing: the debug file found is another program's"}},
      // One whose notes hold no build id, where the build id names it: it
      // cannot be told from another program's.
      {.name = "debug_file_without_its_build_id",
       .prepare = debug_file_by_build_id([](const std::filesystem::path& file) {
         executable_file::file debug{file};
         constexpr std::uint64_t no_bits = 8;  // SHT_NOBITS: the section holds nothing in the file
         debug.write(debug.find(".note.gnu.build-id").at + 4, 4, no_bits);
         debug.save();
       }),
       .on_linux = {naming::unnamed, "note: frames unnamed: the debug file found is another program's"},
       .windows_skip = own_debug_information,
       .on_linux_exported = {naming::exported_main,
                             "note: some names or lines lost: the symbols name no function at some frames",
                             "note: source lines missing: the debug file found is another program's"}},
      // Where its .gnu_debuglink names it, as debuggers look for it.
      {.name = "debug_file_by_debug_link",
       .prepare = debug_file_by_link(debug_link::beside),
       .on_linux = named,
       .windows_skip = own_debug_information},
      {.name = "debug_file_by_debug_link_in_dot_debug",
       .prepare = debug_file_by_link(debug_link::in_dot_debug),
       .on_linux = named,
       .windows_skip = own_debug_information},
      {.name = "debug_file_by_eu_strip",
       .prepare = debug_file_by_link(debug_link::by_eu_strip),
       .on_linux = named,
       .windows_skip = own_debug_information},
      // Changed since the link was made: its CRC is not the link's.
      {.name = "debug_link_to_a_changed_file",
       .prepare = debug_file_by_link(debug_link::beside,
                                     [](const std::filesystem::path& file) {
                                       std::ofstream{file, std::ios::app | std::ios::binary} << '\0';
                                     }),
       .on_linux = {naming::unnamed, "note: frames unnamed: the debug file found is another program's"},
       .windows_skip = own_debug_information,
       .on_linux_exported = {naming::exported_main,
                             "note: some names or lines lost: the symbols name no function at some frames",
                             "note: source lines missing: the debug file found is another program's"}},
      // Kept its symbols, and its debug file damaged: the note blames that.
      {.name = "debug_file_damaged_symbols_kept",
       .prepare = debug_file_by_build_id(
           [](const std::filesystem::path& file) { overwrite_section(file, ".debug_info", 0xff); }, "--strip-debug"),
       .on_linux = {naming::names_only, "note: some names or lines lost: the executable's debug file is damaged"},
       .windows_skip = own_debug_information},
      // Each way a step of the trace can fall short, made to happen for real
      // in the test build of the trace. What was found before it stays.
      {.name = "no_memory",
       .prepare = hooked_step("no-memory"),
       .on_linux = {naming::none, "stack trace unavailable: no memory for it"},
       .on_windows = {naming::none, "stack trace unavailable: no memory for it"}},
      {.name = "walk_faults",
       .prepare = hooked_step("fault-walking"),
       .on_linux = {naming::none, "stack trace unavailable: walking the stack faulted"},
       .on_windows = {naming::none, "stack trace unavailable: walking the stack faulted"}},
      {.name = "walk_runs_out_of_stack",
       .prepare = hooked_step("stack-walking"),
       .on_linux = {naming::none, "stack trace unavailable: the stack ran out while tracing"},
       .on_windows = {naming::none, "stack trace unavailable: the stack ran out while tracing"}},
      {.name = "naming_faults",
       .prepare = hooked_step("fault-naming"),
       .on_linux = {naming::unnamed, "note: frames unnamed: naming the frames faulted"},
       .on_windows = {naming::unnamed, "note: frames unnamed: naming the frames faulted"}},
      // An integer divided by zero, where the processor traps it: the guard
      // catches SIGFPE, or EXCEPTION_INT_DIVIDE_BY_ZERO.
      {.name = "naming_divides_by_zero",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             hooked_step("divide-naming")(scratch, setup);
             if (!division_by_zero_traps(setup.program)) {
               setup.emulator_limit = nullptr;
               setup.untestable = "this processor's integer division by zero gives a value, not a fault";
             }
           },
       .on_linux = {naming::unnamed, "note: frames unnamed: naming the frames faulted"},
       .on_windows = {naming::unnamed, "note: frames unnamed: naming the frames faulted"},
       .sanitizer_skip = "UndefinedBehaviorSanitizer reports the division before it can fault"},
      {.name = "naming_runs_out_of_stack",
       .prepare = hooked_step("stack-naming"),
       .on_linux = {naming::unnamed, "note: frames unnamed: the stack ran out while tracing"},
       .on_windows = {naming::unnamed, "note: frames unnamed: the stack ran out while tracing"}},
      {.name = "symbols_unread",
       .prepare = hooked_step("reads-refused"),
       .on_linux = {naming::unnamed, "note: frames unnamed: the symbols cannot be read: Input/output error"},
       .on_windows = {naming::unnamed, "note: frames unnamed: the symbols cannot be read: Input/output error"}},
      // Started through the dynamic loader, as on a noexec mount:
      // /proc/self/exe is the loader's file, and the trace finds the
      // program's own by its mapping.
      {.name = "run_through_the_loader",
       .prepare =
           [](const scratch_folder& /*scratch*/, run_setup& setup) {
             const auto& program = harness::current_settings().dynamic_program;
             setup.program = executable_file::interpreter(program);
             setup.how.arguments = {program};
             setup.emulator_limit = "the emulator takes the loader's path as the host's, not the target's";
           },
       .on_linux = named,
       .windows_skip = "a Windows program is not started through a loader of its own"},
      // The same, where /proc/self/map_files is not to be had and the
      // program's file is gone once the report is out: nothing names it.
      {.name = "run_through_the_loader_file_gone",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             const auto program = scratch.copy_of(harness::current_settings().dynamic_program);
             setup.program = executable_file::interpreter(program);
             setup.how.arguments = {program.string()};
             setup.how.hide_mapped_files = true;
             setup.how.while_stderr_waits = [program](pid_t /*child*/) { std::filesystem::remove(program); };
             setup.emulator_limit = "the emulator takes the loader's path as the host's, not the target's";
           },
       .on_linux = {naming::unnamed,
                    "note: frames unnamed: the executable's file is not /proc/self/exe, and not found"},
       .windows_skip = "a Windows program is not started through a loader of its own"},
      // Memory refused, and reads refused past the symbols, once the first
      // lookup has named its frame: what the lookups found stays, and a
      // note says what failed. Which frames keep their lines depends on the
      // units the first lookup read, which link-time optimisation cuts
      // otherwise.
      {.name = "lookups_short_of_memory",
       .prepare = hooked_step("memory-refused-later"),
       .on_linux = {naming::named, "note: some names or lines lost: no memory was left to read them"},
       .on_windows = {naming::named, "note: some names or lines lost: no memory was left to read them"},
       // One unit, read whole by the first lookup: the rest need no memory.
       .on_windows_lto = named},
      {.name = "debug_sections_unread",
       .prepare =
           [](const scratch_folder& scratch, run_setup& setup) {
             hooked_step("reads-refused-in:" + debug_sections(harness::current_settings().hooked_program))(scratch,
                                                                                                           setup);
           },
       .on_linux = {naming::names_only, "note: some names or lines lost: the executable could not be read whole"},
       .on_windows = {naming::names_only, "note: some names or lines lost: the executable could not be read whole"}},
      {.name = "no_memory_for_symbols",
       .prepare = hooked_step("memory-refused"),
       .on_linux = {naming::unnamed, "note: frames unnamed: no memory was left to read the symbols"},
       .on_windows = {naming::unnamed, "note: frames unnamed: no memory was left to read the symbols"}},
      {.name = "demangling_faults",
       .prepare = hooked_step("fault-demangling"),
       .on_linux = {naming::mangled, "note: names left mangled: demangling them faulted"},
       .on_windows = {naming::mangled, "note: names left mangled: demangling them faulted"}},
      {.name = "demangling_runs_out_of_stack",
       .prepare = hooked_step("stack-demangling"),
       .on_linux = {naming::mangled, "note: names left mangled: the stack ran out while demangling them"},
       .on_windows = {naming::mangled, "note: names left mangled: the stack ran out while demangling them"}},
      {.name = "writing_faults",
       .prepare = hooked_step("fault-writing"),
       .on_linux = {naming::none, "stack trace unavailable: writing it faulted"},
       .on_windows = {naming::none, "stack trace unavailable: writing it faulted"}},
      // Work without end, where nothing faults: the trace's deadline ends
      // it, and what was found before it stays.
      {.name = "range_lists_without_end",
       .prepare = until_the_deadline(changed_copy(synthetic_dwarf::range_lists_without_end)),
       .on_linux = {naming::unnamed, "note: frames unnamed: time ran out while naming them"},
       .on_windows = {naming::unnamed, "note: frames unnamed: time ran out while naming them"}},
      {.name = "walk_without_end",
       .prepare = until_the_deadline(hooked_step("spin-walking")),
       .on_linux = {naming::none, "stack trace unavailable: time ran out while walking the stack"},
       .on_windows = {naming::none, "stack trace unavailable: time ran out while walking the stack"}},
      {.name = "naming_without_end",
       .prepare = until_the_deadline(hooked_step("spin-naming")),
       .on_linux = {naming::unnamed, "note: frames unnamed: time ran out while naming them"},
       .on_windows = {naming::unnamed, "note: frames unnamed: time ran out while naming them"}},
      {.name = "demangling_without_end",
       .prepare = until_the_deadline(hooked_step("spin-demangling")),
       .on_linux = {naming::mangled, "note: names left mangled: time ran out before they were demangled"},
       .on_windows = {naming::mangled, "note: names left mangled: time ran out before they were demangled"}},
      // Held still past the deadline between arming it and the work, as a
      // stopped job or a paused machine holds it: the work ends at its first
      // step, not never.
      {.name = "stalled_past_the_deadline",
       .prepare = until_the_deadline(hooked_step("stall-arming")),
       .on_linux = {naming::none, "stack trace unavailable: time ran out while walking the stack"},
       .on_windows = {naming::none, "stack trace unavailable: time ran out while walking the stack"}},
      // The process's other threads busy past the deadline's processor
      // time while the trace waits: the deadline is the traced thread's.
      {.name = "other_threads_busy_past_the_deadline",
       .prepare = hooked_step("busy-naming"),
       .on_linux = {naming::named},
       .on_windows = {naming::named}},
      {.name = "deadline_refused",
       .prepare = refusing(SYS_timer_create, EPERM),
       .on_linux = {naming::unnamed,
                    "note: frames unnamed: no deadline can be set for naming them: Operation not permitted"},
       .windows_skip = no_signals,
       .sanitizer_skip = sanitizer_needs_calls},
      // Windows: indirect entries of the exception table that lead in a
      // circle, seen before the system's lookup follows them for ever.
      {.name = "function_table_in_circles",
       .prepare = changed_copy([](const std::filesystem::path& program) { function_table_in_circles(program, false); }),
       .on_windows = {naming::none, "stack trace unavailable: the unwind tables lead in circles"},
       .linux_skip = coff_only},
      {.name = "function_table_in_pairs",
       .prepare = changed_copy([](const std::filesystem::path& program) { function_table_in_circles(program, true); }),
       .on_windows = {naming::none, "stack trace unavailable: the unwind tables lead in circles"},
       .linux_skip = coff_only},
      {.name = "unwind_chain_in_a_circle",
       .prepare = changed_copy(unwind_chain_in_a_circle),
       .on_windows = {naming::none, "stack trace unavailable: the unwind tables lead in circles"},
       .linux_skip = coff_only},
  };
}

}  // namespace
}  // namespace failure_tests

std::vector<std::string> lines_the_tests_require()
{
  std::vector<std::string> lines = {failure_tests::elsewhere_note, failure_tests::demangler_out_of_stack_note,
                                    failure_tests::too_deep_note};
  for (const auto& each : failure_tests::trace_states()) {
    for (const auto* wanted :
         {&each.on_linux, &each.on_windows, &each.on_windows_lto, &each.on_wine_10, &each.under_emulator}) {
      for (const char* line : {wanted->line, wanted->second, wanted->third}) {
        if (line != nullptr) {
          lines.emplace_back(line);
        }
      }
    }
  }
  return lines;
}

void register_trace_states()
{
  using failure_tests::failure;
  failure_tests::register_check_builds();
  for (auto& each : failure_tests::trace_states()) {
    testing::RegisterTest("failure.trace", each.name, nullptr, nullptr, __FILE__, __LINE__,
                          [each]() -> failure* { return new failure_tests::trace_state_test(each); });
  }
}
