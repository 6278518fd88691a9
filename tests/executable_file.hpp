#pragma once

// Damage done on purpose to a copy of an executable, ELF (32 or 64 bits,
// either byte order) or PE32+, one field or section at a time, so that a
// test can show what the stack trace makes of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace executable_file {

// Where a part of the file is, and how many bytes it takes.
struct region {
  std::size_t offset;
  std::size_t size;
};

// Where a section's header is, and its fields that place the section.
struct section_header {
  std::size_t at;
  std::size_t offset_field;
  std::size_t size_field;
  std::size_t field_width;
};

// An executable read into memory once, however many times a test reads it,
// and written back when asked.
class file
{
public:
  explicit file(std::filesystem::path path);

  [[nodiscard]] bool is_elf() const;
  [[nodiscard]] bool is_64_bit() const;
  [[nodiscard]] bool is_big_endian() const;
  // The processor it is for: ELF's e_machine, or PE's Machine.
  [[nodiscard]] std::uint32_t machine() const;
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

  // A value width bytes wide at offset, in the file's own byte order.
  [[nodiscard]] std::uint64_t read(std::size_t at, std::size_t width) const;
  void write(std::size_t at, std::size_t width, std::uint64_t value);
  void overwrite(std::size_t at, std::string_view with);
  void fill(std::size_t at, std::size_t size, unsigned char with);
  [[nodiscard]] std::string_view string_at(std::size_t at) const;
  [[nodiscard]] std::string_view bytes() const { return bytes_; }

  // A section by its name or, in a PE file, "(symbols)" and "(strings)"
  // for the COFF symbol and string tables; none if the file has no such
  // part.
  [[nodiscard]] std::optional<region> region_of(std::string_view name) const;
  // The named section's header, and where its bytes are; each throws if
  // there is none.
  [[nodiscard]] section_header find(std::string_view name) const;
  [[nodiscard]] region section(std::string_view name) const;
  // A value width bytes wide at offset inside the named section; throws if
  // that is not inside it.
  [[nodiscard]] std::uint64_t read_in_section(std::string_view name, std::size_t offset, std::size_t width) const;
  void write_in_section(std::string_view name, std::size_t offset, std::size_t width, std::uint64_t value);

  // ELF: where the section header table is, how many entries it has, and
  // each entry's size; the fields of the ELF header that say so.
  struct section_table {
    std::size_t offset;
    std::size_t count;
    std::size_t entry;
  };
  [[nodiscard]] section_table sections() const;
  // PE: where the "PE\0\0" signature is, and the file header after it.
  [[nodiscard]] std::size_t pe_header() const;

  void save() const;

private:
  [[nodiscard]] region span_of(const section_header& header) const;

  std::filesystem::path path_;
  std::string bytes_;
};

// Points the table that lists the sections (ELF) or the symbols (PE) past
// the end of the file.
void point_tables_past_end(const std::filesystem::path& path);

// Claims far more symbols than the file holds: the symbol table's size
// (ELF) or count (PE).
void claim_absurd_symbol_count(const std::filesystem::path& path);

// Overwrites every byte of the named section.
void overwrite_section(const std::filesystem::path& path, std::string_view name, unsigned char with);

// PE: the length field of the COFF string table, which follows the symbols.
void set_string_table_length(const std::filesystem::path& path, std::uint32_t length);

// Overwrites bytes of the file from offset on.
void write_at(const std::filesystem::path& path, std::size_t offset, std::string_view bytes);

// The same for many places at once: each an offset and the bytes there.
void write_all(const std::filesystem::path& path, const std::vector<std::pair<std::size_t, std::string>>& changes);

// The start of each unit in a file's .debug_line, in DWARF's 32-bit form,
// which the compilers here write.
std::vector<std::size_t> line_units(const file& program);

// ELF: the dynamic loader it names (.interp).
std::string interpreter(const std::filesystem::path& path);

// ELF: the build id its .note.gnu.build-id holds, in lower-case hex.
std::string build_id(const std::filesystem::path& path);

// An ELF symbol table's entries that have a name: .symtab with .strtab,
// or .dynsym with .dynstr; none if the file has no such sections.
struct symbol {
  std::string name;
  std::uint64_t value;
  std::uint64_t section;  // st_shndx: 0 for a symbol the file only uses
};
std::vector<symbol> symbols_in(const file& program, std::string_view table, std::string_view names);

}  // namespace executable_file
