// The places a debug file may be, and the check that one found there is
// the running image's own.

#include "debug_files.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "plain_text.hpp"

namespace stack_trace_detail {
namespace {

using plain_text::begins_with;
using plain_text::ends_with;
using plain_text::holds_at;

bool is_build_id_place(std::string_view path)
{
  constexpr std::string_view folder = "/usr/lib/debug/.build-id/";
  constexpr std::string_view suffix = ".debug";
  constexpr std::string_view hex = "0123456789abcdef";
  if (!begins_with(path, folder) || path.size() < folder.size() + suffix.size() || !ends_with(path, suffix)) {
    return false;
  }
  path.remove_prefix(folder.size());
  path.remove_suffix(suffix.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i == 2 ? path[i] != '/' : hex.find(path[i]) == std::string_view::npos) {
      return false;
    }
  }
  return path.size() > 3;
}

// The folder of the running image's file, with its closing '/', as the
// kernel names it and libbacktrace reads it; empty if it cannot say.
std::string_view image_folder()
{
  static std::array<char, 4096> path{};
  static std::size_t folder_size = 0;
  static bool read = false;
  if (!read) {
    read = true;
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    if (size > 0 && static_cast<std::size_t>(size) < path.size() && path[0] == '/') {
      folder_size = std::string_view{path.data(), static_cast<std::size_t>(size)}.rfind('/') + 1;
    }
  }
  return {path.data(), folder_size};
}

// Whether path is folder followed by a file name alone.
bool is_file_in(std::string_view path, std::string_view first, std::string_view second)
{
  if (!holds_at(path, 0, first) || !holds_at(path, first.size(), second)) {
    return false;
  }
  path.remove_prefix(first.size() + second.size());
  return !path.empty() && path != "." && path != ".." && path.find('/') == std::string_view::npos;
}

bool is_debug_link_place(std::string_view path)
{
  const std::string_view folder = image_folder();
  if (folder.empty()) {
    return false;
  }
  constexpr std::string_view global = "/usr/lib/debug";
  if (is_file_in(path, folder, "") || is_file_in(path, folder, ".debug/")) {
    return true;
  }
  if (!begins_with(path, global)) {
    return false;
  }
  path.remove_prefix(global.size());
  return is_file_in(path, folder, "");
}

// An ELF file's section headers, of this platform's class and byte order.
struct section_table {
  native_file file;
  std::uint64_t size = UINT64_MAX;
  ElfW(Ehdr) header{};
  std::uint64_t count = 0;
  std::uint64_t next = 0;
};

// Past this many sections, a file is not one a linker wrote for this program.
constexpr std::uint64_t most_sections = 1U << 16U;

int open_table(section_table& table)
{
  if (const int error = read_exactly(table.file, 0, &table.header, sizeof table.header); error != 0) {
    return error;
  }
  const auto& ident = table.header.e_ident;
  constexpr unsigned char native_class = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != native_class ||
      table.header.e_shentsize != sizeof(ElfW(Shdr)) || table.header.e_shoff == 0) {
    return -1;
  }
  table.count = table.header.e_shnum;
  if (table.count == 0) {
    // Past 0xff00 sections, the first section header holds the count.
    ElfW(Shdr) first{};
    if (const int error = read_exactly(table.file, table.header.e_shoff, &first, sizeof first); error != 0) {
      return error;
    }
    table.count = first.sh_size;
  }
  if (table.count > most_sections) {
    return -1;
  }
  const std::uint64_t headers = table.count * sizeof(ElfW(Shdr));
  return table.header.e_shoff <= table.size && headers <= table.size - table.header.e_shoff ? 0 : -1;
}

// The next section that is loaded and takes room, into found; 0 with found
// empty past the last, or the errno value that kept it unread.
int next_loaded(section_table& table, ElfW(Shdr) & found)
{
  found = {};
  for (; table.next < table.count; ++table.next) {
    const std::uint64_t at = table.header.e_shoff + table.next * sizeof found;
    if (const int error = read_exactly(table.file, at, &found, sizeof found); error != 0) {
      return error;
    }
    if ((found.sh_flags & SHF_ALLOC) != 0 && found.sh_size != 0) {
      ++table.next;
      return 0;
    }
  }
  found = {};
  return 0;
}

// Whether a loaded note section of the image has the same bytes in the
// debug file: 1 if so, 0 if not, or the negated errno value that kept
// either unread.
int same_notes(const section_table& ours, const ElfW(Shdr) & mine, const section_table& theirs,
               const ElfW(Shdr) & other)
{
  std::array<unsigned char, 64> own{};
  std::array<unsigned char, 64> found{};
  for (std::uint64_t done = 0; done < mine.sh_size; done += own.size()) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(own.size(), mine.sh_size - done));
    if (const int error = read_exactly(ours.file, mine.sh_offset + done, own.data(), count); error != 0) {
      return -error;
    }
    if (const int error = read_exactly(theirs.file, other.sh_offset + done, found.data(), count); error != 0) {
      return -error;
    }
    if (std::memcmp(own.data(), found.data(), count) != 0) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

bool is_debug_file_place(std::string_view path)
{
  return is_build_id_place(path) || is_debug_link_place(path);
}

int describes_image(native_file image, native_file debug, std::uint64_t size, std::string_view path)
{
  section_table ours{image};
  section_table theirs{debug, size};
  // An image whose own table is not whole cannot be held against anything.
  if (const int error = open_table(ours); error != 0) {
    return error < 0 ? 0 : error;
  }
  // What is not an ELF file's section table of this platform's, whole, is
  // damage, which libbacktrace reads and says of.
  if (size < sizeof theirs.header) {
    return 0;
  }
  if (const int error = open_table(theirs); error != 0) {
    return error < 0 ? 0 : error;
  }
  if (std::memcmp(ours.header.e_ident, theirs.header.e_ident, EI_NIDENT) != 0 ||
      ours.header.e_machine != theirs.header.e_machine) {
    return -1;
  }
  for (;;) {
    ElfW(Shdr) mine{};
    ElfW(Shdr) other{};
    if (const int error = next_loaded(ours, mine); error != 0) {
      return error;
    }
    if (const int error = next_loaded(theirs, other); error != 0) {
      return error;
    }
    if (mine.sh_addr != other.sh_addr || mine.sh_size != other.sh_size) {
      return -1;
    }
    if (mine.sh_size == 0) {
      return 0;
    }
    // The notes, the build id among them, are the image's own, as a debug
    // file kept from its build keeps them: another build of the same
    // program can load the same sections at the same sizes. A debug file
    // the build id names must carry it; one a debug link names is held to
    // the link's CRC as well, and may leave its notes out.
    if (mine.sh_type == SHT_NOTE) {
      if (other.sh_type != SHT_NOTE) {
        if (is_build_id_place(path)) {
          return -1;
        }
        continue;
      }
      if (const int same = same_notes(ours, mine, theirs, other); same <= 0) {
        return same == 0 ? -1 : -same;
      }
    }
  }
}

}  // namespace stack_trace_detail
