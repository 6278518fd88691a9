#pragma once

// Damage done on purpose to a copy of an executable, ELF64 or PE32+, one
// field or section at a time, so that a test can show what the stack trace
// makes of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace executable_file {

// Points the table that lists the sections (ELF) or the symbols (PE) past
// the end of the file.
void point_tables_past_end(const std::filesystem::path& file);

// Claims far more symbols than the file holds: the symbol table's size
// (ELF) or count (PE).
void claim_absurd_symbol_count(const std::filesystem::path& file);

// Overwrites every byte of the named section.
void overwrite_section(const std::filesystem::path& file, std::string_view name, unsigned char with);

// The size of the named section.
std::size_t section_size(const std::filesystem::path& file, std::string_view name);

// Reads a little-endian value width bytes wide at offset inside the named
// section.
std::uint64_t read_in_section(const std::filesystem::path& file, std::string_view name, std::size_t offset,
                              std::size_t width);

// Writes a little-endian value width bytes wide at offset inside the named
// section; throws if that is not inside it.
void write_in_section(const std::filesystem::path& file, std::string_view name, std::size_t offset, std::size_t width,
                      std::uint64_t value);

// PE: the length field of the COFF string table, which follows the symbols.
void set_string_table_length(const std::filesystem::path& file, std::uint32_t length);

// Where a part of the file is, and how many bytes it takes: a section by
// its name or, in a PE file, "(symbols)" and "(strings)" for the COFF
// symbol and string tables. None if the file has no such part.
struct region {
  std::size_t offset;
  std::size_t size;
};
std::optional<region> region_of(const std::filesystem::path& file, std::string_view name);

// Overwrites bytes of the file from offset on.
void write_at(const std::filesystem::path& file, std::size_t offset, std::string_view bytes);

// The same for many places at once: each an offset and the bytes there.
void write_all(const std::filesystem::path& file, const std::vector<std::pair<std::size_t, std::string>>& changes);

// ELF: the dynamic loader it names (.interp).
std::string interpreter(const std::filesystem::path& file);

// ELF: the build id its .note.gnu.build-id holds, in lower-case hex.
std::string build_id(const std::filesystem::path& file);

}  // namespace executable_file
