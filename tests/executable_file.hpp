#pragma once

// Damage done on purpose to a copy of an executable, ELF64 or PE32+, one
// field or section at a time, so that a test can show what the stack trace
// makes of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace executable_file {

// Points the table that lists the sections (ELF) or the symbols (PE) past
// the end of the file.
void point_tables_past_end(const std::filesystem::path& file);

// Claims far more symbols than the file holds: the symbol table's size
// (ELF) or count (PE).
void claim_absurd_symbol_count(const std::filesystem::path& file);

// Overwrites every byte of the named section.
void overwrite_section(const std::filesystem::path& file, std::string_view name, unsigned char with);

// ELF: the build id its .note.gnu.build-id holds, in lower-case hex.
std::string build_id(const std::filesystem::path& file);

}  // namespace executable_file
