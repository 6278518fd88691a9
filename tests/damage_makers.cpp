#include "damage_makers.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace damage_makers {

std::uint64_t chooser::odd_value(std::uint64_t current, std::size_t width)
{
  const std::uint64_t most = width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
  std::uint64_t value = 0;
  switch (below(10)) {
  case 0:
    value = 0;
    break;
  case 1:
    value = 1;
    break;
  case 2:
    value = most;
    break;
  case 3:
    value = most >> 1U;  // the largest a signed field holds
    break;
  case 4:
    value = current + 1;
    break;
  case 5:
    value = current - 1;
    break;
  case 6:
    value = current ^ (std::uint64_t{1} << below(8 * width));
    break;
  case 7:
    value = current * 2;
    break;
  case 8:
    value = current + below(4096);
    break;
  default:
    value = any();
    break;
  }
  return value & most;
}

namespace {

using executable_file::file;

std::string hex(std::uint64_t value)
{
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// ---- ELF ----

// One section header: where it is, and what it says.
struct elf_section {
  std::size_t index = 0;
  std::size_t at = 0;  // the header
  std::string name;
  std::uint64_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A field of an ELF structure: where it is, and how wide, in each class.
struct field {
  const char* name;
  std::size_t at64;
  std::size_t width64;
  std::size_t at32;
  std::size_t width32;
};

// A section header's fields, each four bytes wide in a 32-bit file.
constexpr std::array<field, 10> section_fields = {{
    {"sh_name", 0, 4, 0, 4},
    {"sh_type", 4, 4, 4, 4},
    {"sh_flags", 8, 8, 8, 4},
    {"sh_addr", 16, 8, 12, 4},
    {"sh_offset", 24, 8, 16, 4},
    {"sh_size", 32, 8, 20, 4},
    {"sh_link", 40, 4, 24, 4},
    {"sh_info", 44, 4, 28, 4},
    {"sh_addralign", 48, 8, 32, 4},
    {"sh_entsize", 56, 8, 36, 4},
}};

std::size_t at_of(const file& elf, const field& each)
{
  return elf.is_64_bit() ? each.at64 : each.at32;
}

std::size_t width_of(const file& elf, const field& each)
{
  return elf.is_64_bit() ? each.width64 : each.width32;
}

std::vector<elf_section> sections_of(const file& elf)
{
  std::vector<elf_section> found;
  const auto [table, count, entry] = elf.sections();
  const auto names_index = static_cast<std::size_t>(elf.read(elf.is_64_bit() ? 0x3e : 0x32, 2));
  if (table == 0 || count == 0 || names_index >= count) {
    return found;
  }
  const auto offset_field = section_fields[4];
  const auto size_field = section_fields[5];
  const auto names = static_cast<std::size_t>(
      elf.read(table + names_index * entry + at_of(elf, offset_field), width_of(elf, offset_field)));
  for (std::size_t i = 1; i < count; ++i) {
    elf_section each;
    each.index = i;
    each.at = table + i * entry;
    each.name = std::string{elf.string_at(names + static_cast<std::size_t>(elf.read(each.at, 4)))};
    each.type = elf.read(each.at + 4, 4);
    each.offset = elf.read(each.at + at_of(elf, offset_field), width_of(elf, offset_field));
    each.size = elf.read(each.at + at_of(elf, size_field), width_of(elf, size_field));
    found.push_back(each);
  }
  return found;
}

// A field of one section header, given an odd value.
damage section_header_field(chooser& choose, file& elf)
{
  const auto sections = sections_of(elf);
  const elf_section& section = sections[choose.below(sections.size())];
  const field& each = section_fields[choose.below(section_fields.size())];
  const std::size_t at = section.at + at_of(elf, each);
  const std::size_t width = width_of(elf, each);
  const std::uint64_t value = choose.odd_value(elf.read(at, width), width);
  elf.write(at, width, value);
  return {"the " + std::string{each.name} + " of " + section.name + " made " + hex(value)};
}

// A debug section marked compressed, its first bytes a compression header
// that may or may not be plausible.
damage section_compressed(chooser& choose, file& elf)
{
  auto sections = sections_of(elf);
  std::erase_if(sections, [](const elf_section& each) { return !each.name.starts_with(".debug_"); });
  if (sections.empty()) {
    return {"nothing: no debug section"};
  }
  const elf_section& section = sections[choose.below(sections.size())];
  const std::size_t width = elf.is_64_bit() ? 8 : 4;
  constexpr std::uint64_t compressed = 0x800;
  elf.write(section.at + 8, width, elf.read(section.at + 8, width) | compressed);
  const bool plausible = choose.one_in(2);
  if (plausible && section.size >= 3 * width) {
    // ELFCOMPRESS_ZLIB, and a size and an alignment as odd as the case makes them.
    elf.write(section.offset, 4, 1);
    elf.write(section.offset + (width == 8 ? 8 : 4), width, choose.odd_value(section.size * 4, width));
    elf.write(section.offset + (width == 8 ? 16 : 8), width, 1);
  }
  return {section.name + " marked compressed, " + (plausible ? "with a plausible header" : "as it was")};
}

// A field of the ELF header that places the section headers.
damage elf_header_field(chooser& choose, file& elf)
{
  constexpr std::array<field, 4> fields = {{
      {"e_shoff", 0x28, 8, 0x20, 4},
      {"e_shentsize", 0x3a, 2, 0x2e, 2},
      {"e_shnum", 0x3c, 2, 0x30, 2},
      {"e_shstrndx", 0x3e, 2, 0x32, 2},
  }};
  const field& each = fields[choose.below(fields.size())];
  const std::size_t at = at_of(elf, each);
  const std::size_t width = width_of(elf, each);
  const std::uint64_t value = choose.odd_value(elf.read(at, width), width);
  elf.write(at, width, value);
  return {"the ELF header's " + std::string{each.name} + " made " + hex(value)};
}

// Two sections' places swapped, or one made to alias the other.
damage sections_swapped(chooser& choose, file& elf)
{
  const auto sections = sections_of(elf);
  const elf_section& one = sections[choose.below(sections.size())];
  const elf_section& other = sections[choose.below(sections.size())];
  const std::size_t width = elf.is_64_bit() ? 8 : 4;
  const std::size_t offset_at = at_of(elf, section_fields[4]);
  const std::size_t size_at = at_of(elf, section_fields[5]);
  const bool alias = choose.one_in(2);
  elf.write(one.at + offset_at, width, other.offset);
  elf.write(one.at + size_at, width, other.size);
  if (!alias) {
    elf.write(other.at + offset_at, width, one.offset);
    elf.write(other.at + size_at, width, one.size);
  }
  return {one.name + (alias ? " made to alias " : " swapped with ") + other.name};
}

// The file cut short, past the last loaded segment, which the system's
// loader still maps whole.
damage truncated(chooser& choose, file& elf)
{
  const auto phoff = static_cast<std::size_t>(elf.is_64_bit() ? elf.read(0x20, 8) : elf.read(0x1c, 4));
  const auto entry = static_cast<std::size_t>(elf.read(elf.is_64_bit() ? 0x36 : 0x2a, 2));
  const auto count = static_cast<std::size_t>(elf.read(elf.is_64_bit() ? 0x38 : 0x2c, 2));
  std::size_t loaded_end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = phoff + i * entry;
    constexpr std::uint64_t load = 1;
    if (elf.read(at, 4) == load) {
      const std::uint64_t offset = elf.is_64_bit() ? elf.read(at + 8, 8) : elf.read(at + 4, 4);
      const std::uint64_t size = elf.is_64_bit() ? elf.read(at + 32, 8) : elf.read(at + 16, 4);
      loaded_end = std::max(loaded_end, static_cast<std::size_t>(offset + size));
    }
  }
  if (loaded_end >= elf.size()) {
    return {"nothing: the loaded segments end the file"};
  }
  const std::size_t length = loaded_end + choose.below(elf.size() - loaded_end);
  damage made{"the file cut to " + std::to_string(length) + " bytes of " + std::to_string(elf.size())};
  made.truncated_to = length;
  return made;
}

// The start of each unit of a DWARF section whose units begin with a
// 32-bit length, as .debug_info's, .debug_line's and .debug_rnglists' do.
std::vector<std::size_t> units_of(const file& elf, const executable_file::region& section)
{
  std::vector<std::size_t> units;
  for (std::size_t at = 0; at + 4 <= section.size;) {
    const auto length = static_cast<std::size_t>(elf.read(section.offset + at, 4));
    if (length == 0 || length >= 0xfffffff0U) {
      break;
    }
    units.push_back(section.offset + at);
    at += 4 + length;
  }
  return units;
}

// Some bytes within the first span bytes of one unit of a section: its
// header's fields, as the generator picks them.
damage unit_header_field(chooser& choose, file& elf, std::string_view section_name, std::size_t span)
{
  const auto section = elf.region_of(section_name);
  if (!section) {
    return {"nothing: no " + std::string{section_name}};
  }
  const auto units = units_of(elf, *section);
  if (units.empty()) {
    return {"nothing: no unit in " + std::string{section_name}};
  }
  const std::size_t unit = units[choose.below(units.size())];
  const std::size_t room = std::min<std::size_t>(span, section->offset + section->size - unit);
  constexpr std::array<std::size_t, 4> widths = {1, 1, 2, 4};
  const std::size_t width = std::min(room, widths[choose.below(widths.size())]);
  const std::size_t at = unit + choose.below(room - width + 1);
  const std::uint64_t value = choose.odd_value(elf.read(at, width), width);
  elf.write(at, width, value);
  return {std::to_string(width) + " bytes at " + std::to_string(at - section->offset) + " in a unit of " +
          std::string{section_name} + " made " + hex(value)};
}

damage info_unit_header(chooser& choose, file& elf)
{
  return unit_header_field(choose, elf, ".debug_info", 12);
}

damage line_header(chooser& choose, file& elf)
{
  // The header's fixed fields, the opcodes' lengths, and the directory and
  // file formats and counts that follow them.
  return unit_header_field(choose, elf, ".debug_line", 48);
}

damage range_list(chooser& choose, file& elf)
{
  const auto lists = elf.region_of(".debug_rnglists");
  if (!lists || lists->size < 13) {
    return unit_header_field(choose, elf, ".debug_ranges", 16);
  }
  if (choose.one_in(3)) {
    return unit_header_field(choose, elf, ".debug_rnglists", 12);
  }
  // An entry's kind and operands somewhere after the header: a DW_RLE_*
  // byte, of the eight there are or another, then bytes of any kind.
  const std::size_t at = lists->offset + 12 + choose.below(lists->size - 12);
  const std::uint64_t kind = choose.one_in(4) ? choose.below(256) : choose.below(8);
  elf.write(at, 1, kind);
  const std::size_t operands = std::min<std::size_t>(lists->offset + lists->size - at - 1, choose.below(9));
  for (std::size_t i = 0; i < operands; ++i) {
    elf.write(at + 1 + i, 1, choose.below(256));
  }
  return {"a range list entry at " + std::to_string(at - lists->offset) + " of kind " + hex(kind)};
}

// One attribute's form in the abbreviations made another, or nothing a
// reader knows.
damage abbreviation_form(chooser& choose, file& elf)
{
  const auto table = elf.region_of(".debug_abbrev");
  if (!table) {
    return {"nothing: no .debug_abbrev"};
  }
  // Each entry: its code, tag and children byte, then (name, form) pairs
  // to (0, 0), each a ULEB128, an implicit constant with a value after it.
  std::vector<std::size_t> forms;
  std::size_t at = table->offset;
  const std::size_t end = table->offset + table->size;
  const auto uleb = [&] {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < end; shift += 7) {
      const auto byte = elf.read(at++, 1);
      value |= (byte & 0x7fU) << std::min(shift, 63U);
      if ((byte & 0x80U) == 0) {
        break;
      }
    }
    return value;
  };
  constexpr std::uint64_t implicit_const = 0x21;
  while (at < end && forms.size() < 100'000) {
    if (uleb() == 0) {
      continue;
    }
    uleb();
    ++at;
    for (;;) {
      const std::uint64_t name = uleb();
      const std::size_t form_at = at;
      const std::uint64_t form = uleb();
      if ((name == 0 && form == 0) || at >= end) {
        break;
      }
      if (at == form_at + 1) {
        forms.push_back(form_at);
      }
      if (form == implicit_const) {
        uleb();
      }
    }
  }
  if (forms.empty()) {
    return {"nothing: no form in .debug_abbrev"};
  }
  const std::size_t form_at = forms[choose.below(forms.size())];
  const std::uint64_t form = choose.one_in(4) ? choose.below(128) : 1 + choose.below(0x2c);
  elf.write(form_at, 1, form);
  return {"a form in .debug_abbrev made " + hex(form)};
}

// A field of one symbol of the symbol table.
damage symbol_entry(chooser& choose, file& elf)
{
  const auto table = elf.region_of(".symtab");
  const std::size_t entry = elf.is_64_bit() ? 24 : 16;
  if (!table || table->size < 2 * entry) {
    return {"nothing: no symbol table"};
  }
  constexpr std::array<field, 5> fields = {{
      {"st_name", 0, 4, 0, 4},
      {"st_info", 4, 1, 12, 1},
      {"st_shndx", 6, 2, 14, 2},
      {"st_value", 8, 8, 4, 4},
      {"st_size", 16, 8, 8, 4},
  }};
  const std::size_t symbol = 1 + choose.below(table->size / entry - 1);
  const field& each = fields[choose.below(fields.size())];
  const std::size_t at = table->offset + symbol * entry + at_of(elf, each);
  const std::size_t width = width_of(elf, each);
  const std::uint64_t value = choose.odd_value(elf.read(at, width), width);
  elf.write(at, width, value);
  return {"the " + std::string{each.name} + " of symbol " + std::to_string(symbol) + " made " + hex(value)};
}

// A field of a program header the system's loader passes over: a note's,
// or the one that places the unwind tables' index.
damage program_header_field(chooser& choose, file& elf)
{
  const auto phoff = static_cast<std::size_t>(elf.is_64_bit() ? elf.read(0x20, 8) : elf.read(0x1c, 4));
  const auto entry = static_cast<std::size_t>(elf.read(elf.is_64_bit() ? 0x36 : 0x2a, 2));
  const auto count = static_cast<std::size_t>(elf.read(elf.is_64_bit() ? 0x38 : 0x2c, 2));
  constexpr std::uint64_t note = 4;
  constexpr std::uint64_t eh_frame = 0x6474e550;
  std::vector<std::size_t> headers;
  for (std::size_t i = 0; i < count; ++i) {
    const auto type = elf.read(phoff + i * entry, 4);
    if (type == note || type == eh_frame) {
      headers.push_back(phoff + i * entry);
    }
  }
  if (headers.empty()) {
    return {"nothing: no PT_NOTE or PT_GNU_EH_FRAME"};
  }
  const std::size_t header = headers[choose.below(headers.size())];
  // p_offset, p_vaddr, p_filesz and p_memsz, where each class has them.
  constexpr std::array<const char*, 4> names = {"p_offset", "p_vaddr", "p_filesz", "p_memsz"};
  constexpr std::array<std::size_t, 4> at64 = {8, 16, 32, 40};
  constexpr std::array<std::size_t, 4> at32 = {4, 8, 16, 20};
  const std::size_t which = choose.below(names.size());
  const std::size_t at = header + (elf.is_64_bit() ? at64[which] : at32[which]);
  const std::size_t width = elf.is_64_bit() ? 8 : 4;
  const std::uint64_t value = choose.odd_value(elf.read(at, width), width);
  elf.write(at, width, value);
  const bool is_note = elf.read(header, 4) == note;
  damage made{"the " + std::string{names[which]} + " of " + (is_note ? "PT_NOTE" : "PT_GNU_EH_FRAME") + " made " +
              hex(value)};
  // The dynamic loader reads the notes for the program's properties.
  made.loader_reads_it = is_note;
  return made;
}

// A field of one CIE or FDE of the unwind tables: its length, its CIE
// pointer, or a byte of what follows.
damage unwind_record(chooser& choose, file& elf)
{
  const auto tables = elf.region_of(".eh_frame");
  if (!tables) {
    return {"nothing: no .eh_frame"};
  }
  std::vector<std::size_t> records;
  for (std::size_t at = tables->offset; at + 8 <= tables->offset + tables->size;) {
    const auto length = static_cast<std::size_t>(elf.read(at, 4));
    if (length == 0 || length >= 0xfffffff0U) {
      break;
    }
    records.push_back(at);
    at += 4 + length;
  }
  if (records.empty()) {
    return {"nothing: no record in .eh_frame"};
  }
  const std::size_t record = records[choose.below(records.size())];
  const bool is_cie = elf.read(record + 4, 4) == 0;
  const auto length = static_cast<std::size_t>(elf.read(record, 4));
  const auto part = choose.below(3);
  std::size_t at = record;
  std::size_t width = 4;
  if (part == 1) {
    at = record + 4;  // the CIE id, or the FDE's pointer to its CIE
  } else if (part == 2) {
    at = record + 8 +
         choose.below(length > 4 ? length - 4 : 1);  // version, augmentation, encodings, addresses, instructions
    width = 1;
  }
  const std::uint64_t value = choose.odd_value(elf.read(at, width), width);
  elf.write(at, width, value);
  return {std::string{part == 0   ? "the length"
                      : part == 1 ? "the CIE pointer"
                                  : "a byte"} +
          " of " + (is_cie ? "a CIE" : "an FDE") + " in .eh_frame made " + hex(value)};
}

// ARM's unwind tables: a word of an index entry, or a byte of an entry's
// unwind instructions.
damage arm_unwind_entry(chooser& choose, file& elf)
{
  const auto index = elf.region_of(".ARM.exidx");
  const auto table = elf.region_of(".ARM.extab");
  if (table && table->size > 0 && choose.one_in(3)) {
    const std::size_t at = table->offset + choose.below(table->size);
    const std::uint64_t value = choose.below(256);
    elf.write(at, 1, value);
    return {"a byte of .ARM.extab made " + hex(value)};
  }
  if (!index || index->size < 8) {
    return {"nothing: no .ARM.exidx"};
  }
  const std::size_t at = index->offset + 4 * choose.below(index->size / 4);
  // The function's offset, or what says how to unwind it: EXIDX_CANTUNWIND,
  // an entry of its own, or an offset into .ARM.extab, as odd as can be.
  constexpr std::array<std::uint64_t, 3> words = {1, 0x80000000, 0x7fffffff};
  const std::uint64_t value =
      choose.one_in(2) ? words[choose.below(words.size())] : choose.odd_value(elf.read(at, 4), 4);
  elf.write(at, 4, value);
  return {"a word of .ARM.exidx made " + hex(value)};
}

// ---- PE ----

// A PE section header's fields, most often a debug section's: the loader
// checks every section's, and may refuse the file.
damage pe_section_header(chooser& choose, file& pe)
{
  const std::size_t header = pe.pe_header() + 4;
  const auto count = static_cast<std::size_t>(pe.read(header + 2, 2));
  const std::size_t table = header + 20 + static_cast<std::size_t>(pe.read(header + 16, 2));
  std::vector<std::size_t> debug;
  const auto strings = static_cast<std::size_t>(pe.read(header + 8, 4) + pe.read(header + 12, 4) * 18);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = table + 40 * i;
    std::string name{pe.bytes().substr(at, 8)};
    name = name.substr(0, name.find('\0'));
    if (name.starts_with('/')) {
      name = std::string{pe.string_at(strings + std::stoul(name.substr(1)))};
    }
    if (name.starts_with(".debug_")) {
      debug.push_back(at);
    }
  }
  const bool any_section = debug.empty() || choose.one_in(4);
  const std::size_t at = any_section ? table + 40 * choose.below(count) : debug[choose.below(debug.size())];
  constexpr std::array<const char*, 5> names = {"VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData",
                                                "Characteristics"};
  constexpr std::array<std::size_t, 5> offsets = {8, 12, 16, 20, 36};
  const std::size_t which = choose.below(names.size());
  const std::uint64_t value = choose.odd_value(pe.read(at + offsets[which], 4), 4);
  pe.write(at + offsets[which], 4, value);
  damage made{"the " + std::string{names[which]} + " of section " + std::to_string((at - table) / 40) + " made " +
              hex(value)};
  // Wine's loader checks every section's place, a debug section's too.
  made.loader_reads_it = true;
  return made;
}

// The COFF header's place and count of the symbols, which the loader
// passes over.
damage coff_header(chooser& choose, file& pe)
{
  const std::size_t header = pe.pe_header() + 4;
  const bool place = choose.one_in(2);
  const std::size_t at = header + (place ? 8 : 12);
  const std::uint64_t value = choose.odd_value(pe.read(at, 4), 4);
  pe.write(at, 4, value);
  return {std::string{place ? "PointerToSymbolTable" : "NumberOfSymbols"} + " made " + hex(value)};
}

// A field of one COFF symbol.
damage coff_symbol(chooser& choose, file& pe)
{
  const auto symbols = pe.region_of("(symbols)");
  if (!symbols || symbols->size < 18) {
    return {"nothing: no COFF symbols"};
  }
  const std::size_t symbol = symbols->offset + 18 * choose.below(symbols->size / 18);
  constexpr std::array<const char*, 5> names = {"Name", "Value", "SectionNumber", "Type", "NumberOfAuxSymbols"};
  constexpr std::array<std::size_t, 5> offsets = {4, 8, 12, 14, 17};
  constexpr std::array<std::size_t, 5> widths = {4, 4, 2, 2, 1};
  const std::size_t which = choose.below(names.size());
  const std::uint64_t value = choose.odd_value(pe.read(symbol + offsets[which], widths[which]), widths[which]);
  pe.write(symbol + offsets[which], widths[which], value);
  return {"the " + std::string{names[which]} + " of a COFF symbol made " + hex(value)};
}

// One entry of the exception table: a field of it given an odd value, or
// made indirect to another entry.
damage exception_entry(chooser& choose, file& pe)
{
  const auto table = pe.region_of(".pdata");
  if (!table || table->size < 24) {
    return {"nothing: no .pdata"};
  }
  const auto header = pe.find(".pdata");
  const auto table_rva = static_cast<std::uint32_t>(pe.read(header.at + 12, 4));
  const std::size_t entries = table->size / 12;
  const std::size_t entry = choose.below(entries);
  const std::size_t other = choose.below(entries);
  const std::size_t at = table->offset + 12 * entry;
  if (choose.one_in(2)) {
    const std::size_t field_at = at + 4 * choose.below(3);
    const std::uint64_t value = choose.odd_value(pe.read(field_at, 4), 4);
    pe.write(field_at, 4, value);
    return {"a field of .pdata entry " + std::to_string(entry) + " made " + hex(value)};
  }
  pe.write(at + 8, 4, (table_rva + 12 * other) | 1U);
  return {".pdata entry " + std::to_string(entry) + " made indirect to entry " + std::to_string(other)};
}

// A field of one entry's unwind information (UNWIND_INFO): its version and
// flags, its prologue's size, its count of codes, its frame register, a
// code; or its flags made to chain it to another entry.
damage unwind_information(chooser& choose, file& pe)
{
  const auto table = pe.region_of(".pdata");
  const auto information = pe.region_of(".xdata");
  if (!table || table->size < 12 || !information) {
    return {"nothing: no .pdata or .xdata"};
  }
  const auto data_header = pe.find(".xdata");
  const auto data_rva = pe.read(data_header.at + 12, 4);
  const auto table_rva = pe.read(pe.find(".pdata").at + 12, 4);
  const std::size_t entry = table->offset + 12 * choose.below(table->size / 12);
  const auto rva = pe.read(entry + 8, 4);
  if (rva < data_rva || rva - data_rva + 4 > information->size) {
    return {"nothing: the entry's unwind information is not in .xdata"};
  }
  const std::size_t at = information->offset + static_cast<std::size_t>(rva - data_rva);
  if (choose.one_in(3)) {
    // Chained to another entry: the codes, padded to an even count, then
    // the entry it goes on in, which may be its own.
    constexpr std::uint64_t chained = 0x4U << 3U;
    const auto codes = pe.read(at + 2, 1);
    const std::size_t chain_at = at + 4 + 2 * ((codes + 1) & ~std::uint64_t{1});
    if (chain_at + 12 > information->offset + information->size) {
      return {"nothing: no room for a chained entry"};
    }
    pe.write(at, 1, (pe.read(at, 1) & 0x7U) | chained);
    const auto target = table_rva + 12 * choose.below(table->size / 12);
    pe.write(chain_at, 4, pe.read(table->offset + (target - table_rva), 4));
    pe.write(chain_at + 4, 4, pe.read(table->offset + (target - table_rva) + 4, 4));
    pe.write(chain_at + 8, 4, choose.one_in(2) ? rva : pe.read(table->offset + (target - table_rva) + 8, 4));
    return {"unwind information chained to another entry's"};
  }
  const std::size_t field = choose.below(6);
  const std::size_t field_at = at + std::min<std::size_t>(field, 4) + (field == 5 ? 2 * choose.below(4) : 0);
  const std::uint64_t value = choose.odd_value(pe.read(field_at, 1), 1);
  pe.write(field_at, 1, value);
  return {"a byte of unwind information made " + hex(value)};
}

// ---- Bytes anywhere in one part ----

const std::vector<std::string> parts = {
    ".debug_info",     ".debug_abbrev", ".debug_line",   ".debug_str",         ".debug_line_str",
    ".debug_rnglists", ".debug_ranges", ".debug_addr",   ".debug_str_offsets", ".symtab",
    ".strtab",         ".eh_frame",     ".eh_frame_hdr", ".note.gnu.build-id", ".pdata",
    ".xdata",          ".ARM.exidx",    ".ARM.extab",    "(symbols)",          "(strings)",
};

// A few bytes, as a flipped bit or a bad write makes, or a run of them,
// filled with one value or with noise; offsets favour the start, where
// headers and counts are.
damage bytes_in_a_part(chooser& choose, file& copy)
{
  std::vector<std::pair<std::string, executable_file::region>> present;
  for (const auto& each : parts) {
    if (const auto found = copy.region_of(each); found && found->size > 0) {
      present.emplace_back(each, *found);
    }
  }
  const auto& [part, where] = present[choose.below(present.size())];
  const auto kind = choose.below(4);
  const std::size_t length = kind == 0 ? 1 : kind == 1 ? 1 + choose.below(8) : 1 + choose.below(256);
  const std::size_t span = std::min(where.size, choose.one_in(2) ? std::size_t{64} : where.size);
  const std::size_t at = choose.below(span);
  const std::size_t count = std::min(length, where.size - at);
  const auto fill = static_cast<unsigned char>(choose.one_in(3) ? 0xff : 0);
  for (std::size_t i = 0; i < count; ++i) {
    copy.write(where.offset + at + i, 1, kind == 3 ? fill : choose.below(256));
  }
  damage made{std::to_string(count) + " bytes of " + part + " at its offset " + std::to_string(at)};
  made.emulator_reads_it = copy.is_elf() && (part == ".symtab" || part == ".strtab");
  return made;
}

struct kind {
  const char* name;
  bool elf;
  damage (*make)(chooser&, file&);
};

// Half the cases damage bytes, as before; the rest one field of the
// file's structure.
constexpr std::array<kind, 18> kinds = {{
    {"section header", true, section_header_field},
    {"compressed section", true, section_compressed},
    {"ELF header", true, elf_header_field},
    {"sections swapped", true, sections_swapped},
    {"truncated", true, truncated},
    {"unit header", true, info_unit_header},
    {"abbreviation form", true, abbreviation_form},
    {"line header", true, line_header},
    {"range list", true, range_list},
    {"symbol", true, symbol_entry},
    {"program header", true, program_header_field},
    {"unwind record", true, unwind_record},
    {"ARM unwind entry", true, arm_unwind_entry},
    {"PE section header", false, pe_section_header},
    {"COFF header", false, coff_header},
    {"COFF symbol", false, coff_symbol},
    {"exception table entry", false, exception_entry},
    {"unwind information", false, unwind_information},
}};

}  // namespace

damage damage_case(std::uint64_t number, file& copy)
{
  chooser choose{number};
  if (choose.one_in(2)) {
    return bytes_in_a_part(choose, copy);
  }
  std::vector<const kind*> fitting;
  for (const auto& each : kinds) {
    if (each.elf == copy.is_elf() &&
        (std::string_view{each.name} != "ARM unwind entry" || copy.region_of(".ARM.exidx").has_value())) {
      fitting.push_back(&each);
    }
  }
  const kind& chosen = *fitting[choose.below(fitting.size())];
  damage made = chosen.make(choose, copy);
  // qemu-user loads an ELF file's symbols for its own use, from the
  // section headers, and crashes on some it cannot read.
  const std::string_view name{chosen.name};
  made.emulator_reads_it = made.loader_reads_it || name == "section header" || name == "ELF header" ||
                           name == "sections swapped" || name == "truncated" || name == "symbol";
  made.what = std::string{chosen.name} + ": " + made.what;
  return made;
}

}  // namespace damage_makers
