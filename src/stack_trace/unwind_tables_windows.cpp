// Windows: the image's own exception table checked before the system walks
// it. An entry may point to another instead of to its unwind information
// (an indirect entry, whose UnwindData has its low bit set), and unwind
// information may go on in another entry's (a chained one): a table whose
// indirect entries lead in a circle sends the system's lookup round it for
// ever, without a fault for the guard to catch, as Wine's does. Each entry's
// indirections and chain are followed here, a bounded number of steps at
// most, before the walk: a few reads an entry, a few thousand entries, well
// under a millisecond. Other damage the walk meets under the guard.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "trace.hpp"
#include "unwind_tables.hpp"

namespace stack_trace_detail {
namespace {

// Past these, an entry's indirections or its chain are taken to go round:
// the linkers write one indirection at most, and short chains.
constexpr int most_indirections = 8;
constexpr int most_chained = 32;
// UNWIND_INFO's flag for unwind information that goes on in another entry.
constexpr unsigned chained_information = 0x4;

// The image, as loaded, and where its exception table is.
struct loaded_image {
  const unsigned char* base = nullptr;
  std::uint32_t size = 0;
  std::uint32_t table = 0;  // the exception table's address, from the image's start
  std::uint32_t table_size = 0;

  // Whether size bytes from rva on are inside the image.
  [[nodiscard]] bool holds(std::uint32_t rva, std::uint32_t bytes) const { return rva <= size && size - rva >= bytes; }

  [[nodiscard]] bool in_table(std::uint32_t rva) const
  {
    return rva >= table && rva - table < table_size && (rva - table) % sizeof(RUNTIME_FUNCTION) == 0;
  }

  [[nodiscard]] RUNTIME_FUNCTION entry_at(std::uint32_t rva) const
  {
    RUNTIME_FUNCTION entry{};
    std::memcpy(&entry, base + rva, sizeof entry);
    return entry;
  }
};

loaded_image this_image()
{
  HMODULE module = nullptr;
  const auto flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the call takes an address as a name
  if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&this_image), &module) == 0 || module == nullptr) {
    return {};
  }
  loaded_image image;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): a module handle is its image's address
  image.base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.base + dos->e_lfanew);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  const IMAGE_OPTIONAL_HEADER64& optional = headers->OptionalHeader;
  image.size = optional.SizeOfImage;
  if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
    const IMAGE_DATA_DIRECTORY& exceptions = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (image.holds(exceptions.VirtualAddress, exceptions.Size)) {
      image.table = exceptions.VirtualAddress;
      image.table_size = exceptions.Size;
    }
  }
  return image;
}

// The entry an entry's indirections lead to, or false if they go round.
bool resolve(const loaded_image& image, RUNTIME_FUNCTION& entry)
{
  for (int step = 0; (entry.UnwindData & 1U) != 0; ++step) {
    const std::uint32_t next = entry.UnwindData & ~std::uint32_t{1};
    if (step == most_indirections) {
      return false;
    }
    if (!image.in_table(next)) {
      return true;  // pointing outside the table: the walk meets that, under the guard
    }
    entry = image.entry_at(next);
  }
  return true;
}

// Whether an entry's indirections and chain come to an end.
bool comes_to_an_end(const loaded_image& image, RUNTIME_FUNCTION entry)
{
  for (int link = 0; link <= most_chained; ++link) {
    if (!resolve(image, entry)) {
      return false;
    }
    // UNWIND_INFO: version and flags, the prologue's size, the count of
    // unwind codes, the frame register; then the codes, two bytes each,
    // padded to an even count, then a chained entry if the flags say so.
    const std::uint32_t information = entry.UnwindData;
    if (!image.holds(information, 4)) {
      return true;
    }
    const unsigned flags = image.base[information] >> 3U;
    const unsigned codes = image.base[information + 2];
    if ((flags & chained_information) == 0) {
      return true;
    }
    const std::uint32_t chained = information + 4 + 2 * ((codes + 1U) & ~1U);
    if (!image.holds(chained, sizeof(RUNTIME_FUNCTION))) {
      return true;
    }
    entry = image.entry_at(chained);
  }
  return false;
}

}  // namespace

reason check_unwind_tables()
{
  const loaded_image image = this_image();
  for (std::uint32_t at = image.table; image.base != nullptr && at < image.table + image.table_size;
       at += sizeof(RUNTIME_FUNCTION)) {
    if (!comes_to_an_end(image, image.entry_at(at))) {
      return reason::unwind_tables_in_circles;
    }
  }
  return reason::none;
}

}  // namespace stack_trace_detail
