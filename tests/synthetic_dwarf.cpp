#include "synthetic_dwarf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executable_file.hpp"
#include "harness.hpp"

namespace synthetic_dwarf {
namespace {

// Bytes in a file's byte order, with its addresses' width.
class bytes
{
public:
  explicit bytes(const executable_file::file& file)
      : big_endian_(file.is_big_endian()), address_(file.is_elf() && !file.is_64_bit() ? 4 : 8)
  {}

  [[nodiscard]] std::size_t address_size() const { return address_; }

  void put(std::string& into, std::uint64_t value, std::size_t width) const
  {
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (big_endian_ ? width - 1 - i : i);
      into.push_back(static_cast<char>((value >> shift) & 0xffU));
    }
  }

  // A unit of its section: its contents after a 4-byte length.
  [[nodiscard]] std::string with_length(const std::string& contents, std::uint64_t length) const
  {
    std::string unit;
    put(unit, length, 4);
    return unit + contents;
  }

private:
  bool big_endian_;
  std::size_t address_;
};

using section = std::pair<std::string, std::string>;

void write(const std::filesystem::path& path, const std::string& contents)
{
  std::ofstream{path, std::ios::binary}.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

void run(const std::string& command)
{
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Puts sections in the file in place of its own of those names, adding
// those it lacks, and takes out the removed ones. ELF's are compressed, so
// that the file stays as small as it was; a PE section keeps the room it
// has, so there the file's own go, and the new come back past the image's
// last section, each at an address of its own.
void replace_sections(const std::filesystem::path& program, const std::vector<section>& sections,
                      const std::vector<std::string>& removed = {})
{
  const executable_file::file contents{program};
  const auto folder = program.parent_path();
  const std::string objcopy = "\"" + harness::current_settings().objcopy + "\" ";
  const std::string file = " \"" + program.string() + "\"";
  std::string remove;
  for (const auto& name : removed) {
    remove += " --remove-section " + name;
  }
  if (contents.is_elf()) {
    std::string update;
    for (const auto& [name, data] : sections) {
      write(folder / (name + ".bin"), data);
      update += (contents.region_of(name) ? " --update-section " : " --add-section ") + name + "=\"" +
                (folder / (name + ".bin")).string() + "\"";
    }
    run(objcopy + remove + update + file);
    // Compressed apart: objcopy compresses none of what it updates in the same run.
    run(objcopy + "--compress-debug-sections=zlib" + file);
    return;
  }
  const std::size_t optional = contents.pe_header() + 24;
  const std::uint64_t base = contents.read(optional + 24, 8);
  const std::size_t table = optional + contents.read(contents.pe_header() + 20, 2);
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < contents.read(contents.pe_header() + 6, 2); ++i) {
    end = std::max(end, contents.read(table + 40 * i + 12, 4) + contents.read(table + 40 * i + 8, 4));
  }
  std::string added;
  for (const auto& [name, data] : sections) {
    write(folder / (name + ".bin"), data);
    end = (end + 0xfff) & ~std::uint64_t{0xfff};
    if (contents.region_of(name)) {
      remove += " --remove-section " + name;
    }
    added.append(" --add-section ").append(name).append("=\"").append((folder / (name + ".bin")).string());
    added.append("\" --set-section-flags ").append(name).append("=readonly,debug --change-section-address ");
    added.append(name).append("=").append(std::to_string(base + end));
    end += data.size();
  }
  // A section's name past eight bytes is kept in the string table, which
  // objcopy leaves out of a file with no such names unless told.
  run(objcopy + "--long-section-names enable" + remove + file);
  run(objcopy + "--long-section-names enable" + added + file);
}

// A compilation unit's header and its first entry, a unit with a name, a
// line program and its code's place, as abbreviation 1 of abbreviations
// has it, with the abbreviations at abbreviations_at; children, if any,
// follow. By default its code is every address.
std::string unit_start(const bytes& in, std::uint64_t line_program, std::uint64_t abbreviations_at = 0,
                       std::uint64_t low = 0, std::uint64_t length = 0)
{
  std::string unit;
  in.put(unit, 5, 2);      // version
  unit.push_back('\x01');  // DW_UT_compile
  unit.push_back(static_cast<char>(in.address_size()));
  in.put(unit, abbreviations_at, 4);
  unit.append("\x01u", 3);
  in.put(unit, line_program, 4);
  in.put(unit, low, in.address_size());
  if (length == 0) {
    length = in.address_size() == 4 ? 0xffffffffU : 0x7fffffffffffffffU;
  }
  in.put(unit, length, 8);
  return unit;
}

// The address of a function of the file, as the file places it: from the
// ELF symbol table, or from the COFF symbols, past the image's base and
// the function's section's address. A Thumb function's address has its low
// bit set, which is not part of where its code starts.
std::uint64_t address_of(const executable_file::file& program, std::string_view name)
{
  if (program.is_elf()) {
    for (const auto& each : executable_file::symbols_in(program, ".symtab", ".strtab")) {
      if (each.name == name && each.section != 0) {
        return each.value & ~std::uint64_t{1};
      }
    }
  } else if (const auto symbols = program.region_of("(symbols)"); symbols && name.size() <= 8) {
    const std::size_t optional = program.pe_header() + 24;
    const std::size_t sections = optional + program.read(program.pe_header() + 20, 2);
    constexpr std::size_t entry = 18;
    for (std::size_t at = symbols->offset; at + entry <= symbols->offset + symbols->size;
         at += entry * (1 + program.read(at + 17, 1))) {
      const std::string_view short_name = program.bytes().substr(at, 8);
      const auto number = program.read(at + 12, 2);  // of its section, from 1
      if (short_name.substr(0, short_name.find('\0')) == name && number > 0 && number < 0xff00) {
        return program.read(optional + 24, 8) + program.read(sections + 40 * (number - 1) + 12, 4) +
               program.read(at + 8, 4);
      }
    }
  }
  throw std::runtime_error{"the executable has no function " + std::string{name}};
}

// Abbreviation 1, a unit with children: a name, its line program, its low
// address and its code's length; 2, a function: a name and its range list.
// Each attribute is a (name, form) pair.
const std::string abbreviations{"\x01\x11\x01\x03\x08\x10\x17\x11\x01\x12\x07\x00\x00"
                                "\x02\x2e\x00\x03\x08\x55\x17\x00\x00\x00",
                                23};

}  // namespace

void range_lists_without_end(const std::filesystem::path& program)
{
  const executable_file::file contents{program};
  const bytes in{contents};
  constexpr std::size_t functions = 60'000;
  constexpr std::size_t entries = 60'000;
  std::size_t program_at = 0;
  std::size_t longest = 0;
  for (const auto at : executable_file::line_units(contents)) {
    if (const auto length = contents.read_in_section(".debug_line", at, 4); length > longest) {
      longest = static_cast<std::size_t>(length);
      program_at = at;
    }
  }
  std::string unit = unit_start(in, program_at);
  constexpr std::size_t list_at = 12;
  for (std::size_t i = 0; i < functions; ++i) {
    unit.append("\x02"
                "f",
                3);
    in.put(unit, list_at, 4);
  }
  unit.push_back('\x00');
  std::string lists;
  in.put(lists, 5, 2);
  lists.push_back(static_cast<char>(in.address_size()));
  lists.push_back('\x00');  // no segment selector
  in.put(lists, 0, 4);      // no offset table
  for (std::size_t i = 0; i < entries; ++i) {
    lists.push_back('\x05');  // DW_RLE_base_address
    in.put(lists, 0x1000 + i, in.address_size());
  }
  lists.push_back('\x00');  // DW_RLE_end_of_list
  replace_sections(program, {{".debug_abbrev", abbreviations},
                             {".debug_info", in.with_length(unit, unit.size())},
                             {".debug_rnglists", in.with_length(lists, lists.size())}});
}

void unit_inside_main(const std::filesystem::path& program)
{
  const executable_file::file contents{program};
  const bytes in{contents};
  const auto own = [&contents](std::string_view name) {
    const auto part = contents.section(name);
    return std::string{contents.bytes().substr(part.offset, part.size)};
  };
  const std::string own_abbreviations = own(".debug_abbrev");
  std::string unit = unit_start(in, 0, own_abbreviations.size(), address_of(contents, "main") + 2, 2);
  unit.push_back('\x00');  // the end of its children: it has none
  replace_sections(program, {{".debug_abbrev", own_abbreviations + abbreviations},
                             {".debug_info", own(".debug_info") + in.with_length(unit, unit.size())}});
}

void line_unit_past_its_section(const std::filesystem::path& program)
{
  const executable_file::file contents{program};
  const bytes in{contents};
  std::string unit = unit_start(in, 0);
  unit.push_back('\x00');  // no children
  // A DWARF 5 line header whose names are strings of its own, with none in
  // .debug_line_str: minimum instruction length 1, one operation an
  // instruction, is_stmt, line base -5, line range 14, opcode base 13 and
  // the standard opcodes' lengths; a directory "/" and a file "f.c" in it.
  std::string header{"\x01\x01\x01\xfb\x0e\x0d"
                     "\x00\x01\x01\x01\x01\x00\x00\x00\x01\x00\x00\x01"
                     "\x01\x01\x08"
                     "\x01/\x00"
                     "\x02\x01\x08\x02\x0f"
                     "\x01"
                     "f.c\x00\x00",
                     35};
  std::string line;
  in.put(line, 5, 2);
  line.push_back(static_cast<char>(in.address_size()));
  line.push_back('\x00');
  in.put(line, header.size(), 4);
  line += header;
  line.append("\x00", 1);  // DW_LNE_set_address, to 0
  line.push_back(static_cast<char>(1 + in.address_size()));
  line.push_back('\x02');
  in.put(line, 0, in.address_size());
  line.append(4096, '\x20');  // a special opcode each: a row, and on
  // Past the section, as far again as it holds.
  replace_sections(program,
                   {{".debug_abbrev", abbreviations},
                    {".debug_info", in.with_length(unit, unit.size())},
                    {".debug_line", in.with_length(line, 2 * line.size())}},
                   {".debug_str", ".debug_line_str", ".debug_rnglists", ".debug_aranges", ".debug_loclists",
                    ".debug_str_offsets", ".debug_addr", ".debug_ranges"});
}

}  // namespace synthetic_dwarf
