#include "executable_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace executable_file {
namespace {

std::string contents_of(const std::filesystem::path& path)
{
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Far past the end of any file here, and a valid offset otherwise.
constexpr std::uint64_t far_past_end = 0x7fffff00;

}  // namespace

file::file(std::filesystem::path path) : path_(std::move(path)), bytes_(contents_of(path_))
{
  if (bytes_.size() < 0x40) {
    throw std::runtime_error(path_.string() + " is too short to be an executable");
  }
}

bool file::is_elf() const
{
  return bytes_.starts_with(std::string_view{"\x7f"
                                             "ELF",
                                             4});
}

bool file::is_64_bit() const
{
  return !is_elf() || bytes_[4] == 2;
}

bool file::is_big_endian() const
{
  return is_elf() && bytes_[5] == 2;
}

std::uint32_t file::machine() const
{
  return static_cast<std::uint32_t>(is_elf() ? read(0x12, 2) : read(pe_header() + 4, 2));
}

std::uint64_t file::read(std::size_t at, std::size_t width) const
{
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t byte = is_big_endian() ? i : width - 1 - i;
    value = (value << 8U) | static_cast<unsigned char>(bytes_.at(at + byte));
  }
  return value;
}

void file::write(std::size_t at, std::size_t width, std::uint64_t value)
{
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t byte = is_big_endian() ? width - 1 - i : i;
    bytes_.at(at + byte) = static_cast<char>((value >> (8 * i)) & 0xffU);
  }
}

void file::overwrite(std::size_t at, std::string_view with)
{
  for (std::size_t i = 0; i < with.size(); ++i) {
    bytes_.at(at + i) = with[i];
  }
}

void file::fill(std::size_t at, std::size_t size, unsigned char with)
{
  for (std::size_t i = 0; i < size; ++i) {
    bytes_.at(at + i) = static_cast<char>(with);
  }
}

std::string_view file::string_at(std::size_t at) const
{
  const std::string_view all{bytes_};
  return all.substr(at, all.find('\0', at) - at);
}

std::size_t file::pe_header() const
{
  return static_cast<std::size_t>(read(0x3c, 4));
}

file::section_table file::sections() const
{
  // The ELF header's e_shoff, e_shentsize and e_shnum, where each class has them.
  return is_64_bit() ? section_table{static_cast<std::size_t>(read(0x28, 8)), static_cast<std::size_t>(read(0x3c, 2)),
                                     static_cast<std::size_t>(read(0x3a, 2))}
                     : section_table{static_cast<std::size_t>(read(0x20, 4)), static_cast<std::size_t>(read(0x30, 2)),
                                     static_cast<std::size_t>(read(0x2e, 2))};
}

section_header file::find(std::string_view name) const
{
  if (is_elf()) {
    const auto [table, count, entry] = sections();
    const auto names_index = static_cast<std::size_t>(read(is_64_bit() ? 0x3e : 0x32, 2));
    // sh_offset and sh_size, in a 64-bit and a 32-bit section header.
    const std::size_t offset_field = is_64_bit() ? 0x18 : 0x10;
    const std::size_t size_field = is_64_bit() ? 0x20 : 0x14;
    const std::size_t width = is_64_bit() ? 8 : 4;
    const std::size_t names_header = table + entry * names_index;
    const auto names_offset = static_cast<std::size_t>(read(names_header + offset_field, width));
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = table + i * entry;
      if (string_at(names_offset + static_cast<std::size_t>(read(at, 4))) == name) {
        return {at, at + offset_field, at + size_field, width};
      }
    }
  } else {
    const std::size_t file_header = pe_header() + 4;
    const auto count = static_cast<std::size_t>(read(file_header + 2, 2));
    const std::size_t table = file_header + 20 + static_cast<std::size_t>(read(file_header + 16, 2));
    const auto strings = static_cast<std::size_t>(read(file_header + 8, 4) + read(file_header + 12, 4) * 18);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = table + i * 40;
      std::string_view short_name = std::string_view{bytes_}.substr(at, 8);
      short_name = short_name.substr(0, short_name.find('\0'));
      // A name longer than eight bytes is "/N", N its offset in the string table.
      const bool long_name = short_name.starts_with('/');
      if ((long_name ? string_at(strings + std::stoul(std::string{short_name.substr(1)})) : short_name) == name) {
        return {at, at + 20, at + 16, 4};
      }
    }
  }
  throw std::runtime_error(path_.string() + " has no section " + std::string{name});
}

region file::span_of(const section_header& header) const
{
  const auto offset = static_cast<std::size_t>(read(header.offset_field, header.field_width));
  auto size = static_cast<std::size_t>(read(header.size_field, header.field_width));
  if (!is_elf()) {
    // A PE section's raw data is padded to the file's alignment: what it
    // holds is its virtual size.
    size = std::min(size, static_cast<std::size_t>(read(header.at + 8, 4)));
  }
  return {offset, size};
}

std::optional<region> file::region_of(std::string_view name) const
{
  if (!is_elf() && (name == "(symbols)" || name == "(strings)")) {
    const std::size_t file_header = pe_header() + 4;
    const auto symbols = static_cast<std::size_t>(read(file_header + 8, 4));
    const auto symbols_size = static_cast<std::size_t>(read(file_header + 12, 4)) * 18;
    if (symbols == 0) {
      return std::nullopt;
    }
    if (name == "(symbols)") {
      return region{symbols, symbols_size};
    }
    return region{symbols + symbols_size, static_cast<std::size_t>(read(symbols + symbols_size, 4))};
  }
  try {
    return span_of(find(name));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

region file::section(std::string_view name) const
{
  return span_of(find(name));
}

std::uint64_t file::read_in_section(std::string_view name, std::size_t offset, std::size_t width) const
{
  const region span = span_of(find(name));
  if (offset > span.size || span.size - offset < width) {
    throw std::runtime_error("offset " + std::to_string(offset) + " is outside " + std::string{name});
  }
  return read(span.offset + offset, width);
}

void file::write_in_section(std::string_view name, std::size_t offset, std::size_t width, std::uint64_t value)
{
  const region span = span_of(find(name));
  if (offset > span.size || span.size - offset < width) {
    throw std::runtime_error("offset " + std::to_string(offset) + " is outside " + std::string{name});
  }
  write(span.offset + offset, width, value);
}

void file::save() const
{
  std::ofstream{path_, std::ios::binary | std::ios::trunc}.write(bytes_.data(),
                                                                 static_cast<std::streamsize>(bytes_.size()));
}

void point_tables_past_end(const std::filesystem::path& path)
{
  file patched{path};
  if (patched.is_elf()) {
    patched.write(patched.is_64_bit() ? 0x28 : 0x20, patched.is_64_bit() ? 8 : 4, far_past_end);
  } else {
    patched.write(patched.pe_header() + 4 + 8, 4, far_past_end);
  }
  patched.save();
}

void claim_absurd_symbol_count(const std::filesystem::path& path)
{
  file patched{path};
  if (patched.is_elf()) {
    const auto symbols = patched.find(".symtab");
    patched.write(symbols.size_field, symbols.field_width, patched.is_64_bit() ? std::uint64_t{1} << 40U : 0xfffffff0U);
  } else {
    patched.write(patched.pe_header() + 4 + 12, 4, 0x7fffffff);
  }
  patched.save();
}

void overwrite_section(const std::filesystem::path& path, std::string_view name, unsigned char with)
{
  file patched{path};
  const auto span = patched.section(name);
  patched.fill(span.offset, span.size, with);
  patched.save();
}

void set_string_table_length(const std::filesystem::path& path, std::uint32_t length)
{
  file patched{path};
  const std::size_t file_header = patched.pe_header() + 4;
  const auto symbols = static_cast<std::size_t>(patched.read(file_header + 8, 4));
  const auto count = static_cast<std::size_t>(patched.read(file_header + 12, 4));
  patched.write(symbols + count * 18, 4, length);
  patched.save();
}

void write_at(const std::filesystem::path& path, std::size_t offset, std::string_view bytes)
{
  file patched{path};
  patched.overwrite(offset, bytes);
  patched.save();
}

void write_all(const std::filesystem::path& path, const std::vector<std::pair<std::size_t, std::string>>& changes)
{
  file patched{path};
  for (const auto& [offset, bytes] : changes) {
    patched.overwrite(offset, bytes);
  }
  patched.save();
}

std::vector<std::size_t> line_units(const file& program)
{
  std::vector<std::size_t> units;
  const auto size = program.section(".debug_line").size;
  for (std::size_t at = 0; at + 4 <= size;) {
    const auto length = static_cast<std::size_t>(program.read_in_section(".debug_line", at, 4));
    if (length == 0) {
      break;
    }
    units.push_back(at);
    at += 4 + length;
  }
  return units;
}

std::string interpreter(const std::filesystem::path& path)
{
  const file elf{path};
  return std::string{elf.string_at(elf.section(".interp").offset)};
}

std::string build_id(const std::filesystem::path& path)
{
  const file elf{path};
  const auto at = elf.section(".note.gnu.build-id").offset;
  // A note is its name's size, its description's, its type, then the name
  // padded to four bytes, then the description: the build id.
  const auto name_size = static_cast<std::size_t>(elf.read(at, 4));
  const auto id_size = static_cast<std::size_t>(elf.read(at + 4, 4));
  const std::size_t id_at = at + 12 + ((name_size + 3) & ~std::size_t{3});
  constexpr std::string_view hex = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < id_size; ++i) {
    const auto byte = static_cast<std::size_t>(elf.read(id_at + i, 1));
    id.push_back(hex[byte >> 4U]);
    id.push_back(hex[byte & 0xfU]);
  }
  return id;
}

std::vector<symbol> symbols_in(const file& program, std::string_view table, std::string_view names)
{
  std::vector<symbol> symbols;
  const auto found_table = program.region_of(table);
  const auto found_names = program.region_of(names);
  if (!program.is_elf() || !found_table || !found_names) {
    return symbols;
  }
  // Elf64_Sym: name, info, other, shndx, value; Elf32_Sym: name, value,
  // size, info, other, shndx.
  const bool wide = program.is_64_bit();
  const std::size_t entry = wide ? 24 : 16;
  for (std::size_t at = found_table->offset; at + entry <= found_table->offset + found_table->size; at += entry) {
    const auto name = static_cast<std::size_t>(program.read(at, 4));
    if (name != 0 && name < found_names->size) {
      symbols.push_back({std::string{program.string_at(found_names->offset + name)},
                         program.read(at + (wide ? 8 : 4), wide ? 8 : 4), program.read(at + (wide ? 6 : 14), 2)});
    }
  }
  return symbols;
}

}  // namespace executable_file
