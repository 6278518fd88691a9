#include "synthetic_dwarf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// The size an ELF symbol table gives a function, or 0 where it gives none
// or the file is no ELF file.
std::uint64_t size_of(const executable_file::file& program, std::string_view name)
{
  if (!program.is_elf()) {
    return 0;
  }
  const auto table = program.section(".symtab");
  const auto names = program.section(".strtab");
  const std::size_t entry = program.is_64_bit() ? 24 : 16;
  for (std::size_t at = table.offset; at + entry <= table.offset + table.size; at += entry) {
    if (program.string_at(names.offset + program.read(at, 4)) == name) {
      return program.is_64_bit() ? program.read(at + 16, 8) : program.read(at + 8, 4);
    }
  }
  return 0;
}

// Abbreviation 1, a unit with children: a name, its line program, its low
// address and its code's length; 2, a function: a name and its range list.
// Each attribute is a (name, form) pair.
const std::string abbreviations{"\x01\x11\x01\x03\x08\x10\x17\x11\x01\x12\x07\x00\x00"
                                "\x02\x2e\x00\x03\x08\x55\x17\x00\x00\x00",
                                23};

// A row of a line program: its address, its line, the file it is in (an
// index into the program's files), and whether its sequence ends after it.
struct row {
  std::uint64_t address;
  int line;
  int file = 1;
  bool ends_sequence = false;
};

// A DWARF 5 line program's start: its version, address size, no segment
// selector, and the header's length before the header itself.
std::string line_program_start(const bytes& in, const std::string& header)
{
  std::string line;
  in.put(line, 5, 2);
  line.push_back(static_cast<char>(in.address_size()));
  line.push_back('\x00');
  in.put(line, header.size(), 4);
  return line + header;
}

void set_address(const bytes& in, std::string& line, std::uint64_t address)
{
  line.append("\x00", 1);  // DW_LNE_set_address
  line.push_back(static_cast<char>(1 + in.address_size()));
  line.push_back('\x02');
  in.put(line, address, in.address_size());
}

// A line program of one unit, DWARF 5, whose file is name in "fabricated"
// (entries 0 and 1 both, as producers number them either way), and a third
// if given: a row for each address, line and file, each address set as it
// is, in the order given; if ended, the end of the sequence after them;
// and then the bytes after.
std::string line_program(const bytes& in, const std::vector<row>& rows, bool ended, const std::string& name = "f.c",
                         const std::string& after = "", const std::string& third_file = "")
{
  // Minimum instruction length 1, one operation an instruction, is_stmt,
  // line base -5, line range 14, opcode base 13 and the standard opcodes'
  // lengths; a directory and the files in it.
  std::string header{"\x01\x01\x01\xfb\x0e\x0d"
                     "\x00\x01\x01\x01\x01\x00\x00\x00\x01\x00\x00\x01"
                     "\x01\x01\x08"
                     "\x01",
                     22};
  header.append("fabricated").push_back('\x00');
  header.append("\x02\x01\x08\x02\x0f", 5);
  header.push_back(third_file.empty() ? '\x02' : '\x03');
  for (const std::string& each : {name, name, third_file}) {
    if (!each.empty()) {
      header.append(each).push_back('\x00');
      header.push_back('\x00');  // in directory 0
    }
  }
  std::string line = line_program_start(in, header);
  int at_line = 1;
  int at_file = 1;
  for (const auto& [address, number, file, ends_sequence] : rows) {
    if (file != at_file) {
      line.push_back('\x04');  // DW_LNS_set_file
      line.push_back(static_cast<char>(file));
      at_file = file;
    }
    set_address(in, line, address);
    line.push_back('\x03');  // DW_LNS_advance_line, by a signed number of one byte
    line.push_back(static_cast<char>((number - at_line) & 0x7f));
    at_line = number;
    line.push_back('\x01');  // DW_LNS_copy: the row
    if (ends_sequence) {
      line.append("\x00\x01\x01", 3);  // DW_LNE_end_sequence, which starts the next at line 1 and file 1
      at_line = 1;
      at_file = 1;
    }
  }
  if (ended) {
    line.append("\x00\x01\x01", 3);  // DW_LNE_end_sequence
  }
  line += after;
  return in.with_length(line, line.size());
}

// The file's debug information, replaced by units of the given line
// programs, each holding length bytes of code from main's start on, and
// with the entries given as its children, in abbreviations' terms.
struct made_unit {
  std::string line_program;
  std::uint64_t length;
  std::string children{};
};

void units_at_main(const std::filesystem::path& program,
                   const std::function<std::vector<made_unit>(const bytes&, std::uint64_t)>& made,
                   const std::string& abbreviated = abbreviations)
{
  const executable_file::file contents{program};
  const bytes in{contents};
  std::string info;
  std::string lines;
  for (const auto& [line, length, children] : made(in, address_of(contents, "main"))) {
    std::string unit = unit_start(in, lines.size(), 0, address_of(contents, "main"), length);
    unit += children;
    unit.push_back('\x00');  // the end of its children
    info += in.with_length(unit, unit.size());
    lines += line;
  }
  replace_sections(program, {{".debug_abbrev", abbreviated}, {".debug_info", info}, {".debug_line", lines}},
                   {".debug_str", ".debug_line_str", ".debug_rnglists", ".debug_aranges", ".debug_loclists",
                    ".debug_str_offsets", ".debug_addr", ".debug_ranges"});
}

}  // namespace

void lines_out_of_order_at_the_end(const std::filesystem::path& program)
{
  units_at_main(program, [](const bytes& in, std::uint64_t main) {
    // Two sequences, each in order, the second below the first's end.
    return std::vector<made_unit>{
        {line_program(in, {{main, 10}, {main + 0x1000, 20, 1, true}, {main + 2, 30}}, true), 0x2000}};
  });
}

void sequence_without_end(const std::filesystem::path& program)
{
  units_at_main(program, [](const bytes& in, std::uint64_t main) {
    return std::vector<made_unit>{{line_program(in, {{main, 10}, {main + 2, 30}}, false), 0x2000}};
  });
}

void line_row_at_an_odd_address(const std::filesystem::path& program)
{
  units_at_main(program, [](const bytes& in, std::uint64_t main) {
    return std::vector<made_unit>{{line_program(in, {{main, 10}, {main + 1, 30}, {main + 0x1000, 40}}, true), 0x2000}};
  });
}

void units_that_start_alike(const std::filesystem::path& program)
{
  // The shorter ends with main where the symbols say where main ends, so
  // that no function lies in both and past the shorter's end, where its
  // pc's file would not be its start's.
  const std::uint64_t main_size = size_of(executable_file::file{program}, "main");
  const std::uint64_t shorter = main_size > 0 ? main_size : 0x1000;
  units_at_main(program, [shorter](const bytes& in, std::uint64_t main) {
    return std::vector<made_unit>{{line_program(in, {{main, 40}}, true, "short.c"), shorter},
                                  {line_program(in, {{main, 50}}, true, "long.c"), 0x2000}};
  });
}

void number_cut_at_the_end(const std::filesystem::path& program)
{
  units_at_main(program, [](const bytes& in, std::uint64_t main) {
    // DW_LNS_advance_pc, whose number's first byte says a second follows.
    return std::vector<made_unit>{{line_program(in, {{main, 10}}, false, "f.c", std::string{"\x02\x80", 2}), 0x2000}};
  });
}

void inlined_at_main_start(const std::filesystem::path& program)
{
  const executable_file::file contents{program};
  const std::uint64_t main_size = size_of(contents, "main");
  ASSERT_GT(main_size, 2U) << "main has no size in the symbol table";
  // Abbreviation 1, the unit; 3, a function with children: a name, its low
  // address and its code's length; 4, an inlined function: a name, its
  // low address, its code's length, and the file and line of its call.
  const std::string abbreviated{"\x01\x11\x01\x03\x08\x10\x17\x11\x01\x12\x07\x00\x00"
                                "\x03\x2e\x01\x03\x08\x11\x01\x12\x07\x00\x00"
                                "\x04\x1d\x00\x03\x08\x11\x01\x12\x07\x58\x0b\x59\x0b\x00\x00\x00",
                                40};
  units_at_main(
      program,
      [main_size](const bytes& in, std::uint64_t main) {
        std::string children{"\x03main\x00", 6};
        in.put(children, main, in.address_size());
        in.put(children, main_size, 8);
        children.append("\x04inner\x00", 7);
        in.put(children, main, in.address_size());
        in.put(children, 2, 8);
        children.push_back('\x01');  // called from file 1, f.c
        children.push_back('\x1e');  // at line 30
        children.push_back('\x00');  // the end of main's children
        return std::vector<made_unit>{
            {line_program(in, {{main, 5, 2}, {main + 2, 30, 1}}, true, "f.c", "", "inner.h"), 0x2000, children}};
      },
      abbreviated);
}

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
  std::string line = line_program_start(in, header);
  set_address(in, line, 0);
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
