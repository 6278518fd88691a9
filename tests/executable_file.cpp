#include "executable_file.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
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

class patched_file
{
public:
  explicit patched_file(const std::filesystem::path& path) : path_(path), bytes_(contents_of(path))
  {
    if (bytes_.size() < 0x40) {
      throw std::runtime_error(path.string() + " is too short to be an executable");
    }
  }
  patched_file(const patched_file&) = delete;
  patched_file& operator=(const patched_file&) = delete;
  patched_file(patched_file&&) = delete;
  patched_file& operator=(patched_file&&) = delete;
  ~patched_file() = default;

  void save() const
  {
    std::ofstream{path_, std::ios::binary | std::ios::trunc}.write(bytes_.data(),
                                                                   static_cast<std::streamsize>(bytes_.size()));
  }

  [[nodiscard]] bool is_elf() const
  {
    constexpr std::string_view magic{"\x7f"
                                     "ELF",
                                     4};
    return bytes_.starts_with(magic);
  }

  [[nodiscard]] std::uint64_t read(std::size_t at, std::size_t width) const
  {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
      value = (value << 8U) | static_cast<unsigned char>(bytes_.at(at + i));
    }
    return value;
  }

  void write(std::size_t at, std::size_t width, std::uint64_t value)
  {
    for (std::size_t i = 0; i < width; ++i) {
      bytes_.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xffU);
    }
  }

  void fill(std::size_t at, std::size_t size, unsigned char with)
  {
    for (std::size_t i = 0; i < size; ++i) {
      bytes_.at(at + i) = static_cast<char>(with);
    }
  }

  [[nodiscard]] std::string_view string_at(std::size_t at) const
  {
    const std::string_view all{bytes_};
    return all.substr(at, all.find('\0', at) - at);
  }

  // PE: where the "PE\0\0" signature is, and the file header after it.
  [[nodiscard]] std::size_t pe_header() const { return static_cast<std::size_t>(read(0x3c, 4)); }

  // The section header of the named section: where it is, and where the
  // section's offset and size fields are within it.
  struct section_header {
    std::size_t at;
    std::size_t offset_field;
    std::size_t size_field;
    std::size_t field_width;
  };

  [[nodiscard]] bool has(std::string_view name) const
  {
    try {
      static_cast<void>(find(name));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

  void overwrite(std::size_t at, std::string_view with)
  {
    for (std::size_t i = 0; i < with.size(); ++i) {
      bytes_.at(at + i) = with[i];
    }
  }

  [[nodiscard]] section_header find(std::string_view name) const
  {
    if (is_elf()) {
      const auto table = static_cast<std::size_t>(read(0x28, 8));
      const auto entry = static_cast<std::size_t>(read(0x3a, 2));
      const auto count = static_cast<std::size_t>(read(0x3c, 2));
      const std::size_t names = table + entry * static_cast<std::size_t>(read(0x3e, 2));
      const auto names_offset = static_cast<std::size_t>(read(names + 0x18, 8));
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = table + i * entry;
        if (string_at(names_offset + static_cast<std::size_t>(read(at, 4))) == name) {
          return {at, at + 0x18, at + 0x20, 8};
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

private:
  std::filesystem::path path_;
  std::string bytes_;
};

// Far past the end of any file here, and a valid offset otherwise.
constexpr std::uint64_t far_past_end = 0x7fffff00;

}  // namespace

void point_tables_past_end(const std::filesystem::path& file)
{
  patched_file patched{file};
  if (patched.is_elf()) {
    patched.write(0x28, 8, far_past_end);
  } else {
    patched.write(patched.pe_header() + 4 + 8, 4, far_past_end);
  }
  patched.save();
}

void claim_absurd_symbol_count(const std::filesystem::path& file)
{
  patched_file patched{file};
  if (patched.is_elf()) {
    const auto symbols = patched.find(".symtab");
    patched.write(symbols.size_field, symbols.field_width, std::uint64_t{1} << 40U);
  } else {
    patched.write(patched.pe_header() + 4 + 12, 4, 0x7fffffff);
  }
  patched.save();
}

void overwrite_section(const std::filesystem::path& file, std::string_view name, unsigned char with)
{
  patched_file patched{file};
  const auto section = patched.find(name);
  const auto offset = static_cast<std::size_t>(patched.read(section.offset_field, section.field_width));
  const auto size = static_cast<std::size_t>(patched.read(section.size_field, section.field_width));
  patched.fill(offset, size, with);
  patched.save();
}

namespace {

// Where the named section's bytes are in the file, and how many there are.
std::pair<std::size_t, std::size_t> section_span(const patched_file& patched, std::string_view name)
{
  const auto section = patched.find(name);
  const auto offset = static_cast<std::size_t>(patched.read(section.offset_field, section.field_width));
  auto size = static_cast<std::size_t>(patched.read(section.size_field, section.field_width));
  if (!patched.is_elf()) {
    // A PE section's raw data is padded to the file's alignment: what it
    // holds is its virtual size.
    size = std::min(size, static_cast<std::size_t>(patched.read(section.at + 8, 4)));
  }
  return {offset, size};
}

std::size_t inside(const std::pair<std::size_t, std::size_t>& span, std::size_t offset, std::size_t width,
                   std::string_view name)
{
  if (offset > span.second || span.second - offset < width) {
    throw std::runtime_error("offset " + std::to_string(offset) + " is outside " + std::string{name});
  }
  return span.first + offset;
}

}  // namespace

std::size_t section_size(const std::filesystem::path& file, std::string_view name)
{
  const patched_file patched{file};
  return section_span(patched, name).second;
}

std::uint64_t read_in_section(const std::filesystem::path& file, std::string_view name, std::size_t offset,
                              std::size_t width)
{
  const patched_file patched{file};
  return patched.read(inside(section_span(patched, name), offset, width, name), width);
}

void write_in_section(const std::filesystem::path& file, std::string_view name, std::size_t offset, std::size_t width,
                      std::uint64_t value)
{
  patched_file patched{file};
  patched.write(inside(section_span(patched, name), offset, width, name), width, value);
  patched.save();
}

void set_string_table_length(const std::filesystem::path& file, std::uint32_t length)
{
  patched_file patched{file};
  const std::size_t file_header = patched.pe_header() + 4;
  const auto symbols = static_cast<std::size_t>(patched.read(file_header + 8, 4));
  const auto count = static_cast<std::size_t>(patched.read(file_header + 12, 4));
  patched.write(symbols + count * 18, 4, length);
  patched.save();
}

std::optional<region> region_of(const std::filesystem::path& file, std::string_view name)
{
  const patched_file patched{file};
  if (!patched.is_elf() && (name == "(symbols)" || name == "(strings)")) {
    const std::size_t file_header = patched.pe_header() + 4;
    const auto symbols = static_cast<std::size_t>(patched.read(file_header + 8, 4));
    const auto symbols_size = static_cast<std::size_t>(patched.read(file_header + 12, 4)) * 18;
    if (symbols == 0) {
      return std::nullopt;
    }
    if (name == "(symbols)") {
      return region{symbols, symbols_size};
    }
    return region{symbols + symbols_size, static_cast<std::size_t>(patched.read(symbols + symbols_size, 4))};
  }
  if (!patched.has(name)) {
    return std::nullopt;
  }
  const auto [offset, size] = section_span(patched, name);
  return region{offset, size};
}

void write_at(const std::filesystem::path& file, std::size_t offset, std::string_view bytes)
{
  patched_file patched{file};
  patched.overwrite(offset, bytes);
  patched.save();
}

void write_all(const std::filesystem::path& file, const std::vector<std::pair<std::size_t, std::string>>& changes)
{
  patched_file patched{file};
  for (const auto& [offset, bytes] : changes) {
    patched.overwrite(offset, bytes);
  }
  patched.save();
}

std::string interpreter(const std::filesystem::path& file)
{
  const patched_file elf{file};
  const auto [offset, size] = section_span(elf, ".interp");
  return std::string{elf.string_at(offset)};
}

std::string build_id(const std::filesystem::path& file)
{
  const patched_file elf{file};
  const auto note = elf.find(".note.gnu.build-id");
  const auto at = static_cast<std::size_t>(elf.read(note.offset_field, note.field_width));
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

}  // namespace executable_file
