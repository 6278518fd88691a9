// Linux: the image's own unwind tables checked before the compiler's
// unwinder reads them. The unwinder trusts the index of the tables
// (.eh_frame_hdr) and the records it points to (.eh_frame): a damaged index
// sends it to read wherever its entries point, and a record's strings are
// read with strlen, which a sanitizer's runtime intercepts and reports.
// What a linker writes is checked here, reading nothing outside the image's
// loaded segments: the index's header, each of its entries against the
// record it names, and every record up to the tables' end, each FDE once.

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "trace.hpp"
#include "unwind_tables.hpp"

// Linker-defined: the start of this executable's image, its ELF header.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the linker chooses the name
extern "C" [[gnu::visibility("hidden")]] const char __ehdr_start[];

namespace stack_trace_detail {
namespace {

// DWARF's pointer encodings, as the linker writes them into the index.
constexpr std::uint8_t encoding_omitted = 0xff;
constexpr std::uint8_t format_mask = 0x0f;
constexpr std::uint8_t application_mask = 0x70;
constexpr std::uint8_t absolute_pointer = 0x00;
constexpr std::uint8_t unsigned_4 = 0x03;
constexpr std::uint8_t unsigned_8 = 0x04;
constexpr std::uint8_t signed_4 = 0x0b;
constexpr std::uint8_t signed_8 = 0x0c;
constexpr std::uint8_t relative_to_field = 0x10;
constexpr std::uint8_t relative_to_data = 0x30;
// The only table the unwinder searches by halves: 4-byte offsets from the index.
constexpr std::uint8_t searchable_table = relative_to_data | signed_4;

// The image's loaded segments, where every read below must fall.
class image_memory
{
public:
  image_memory()
  {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the image's own headers, as loaded
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(&__ehdr_start[0]);
    headers_ = reinterpret_cast<const ElfW(Phdr)*>(&__ehdr_start[header->e_phoff]);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    count_ = header->e_phnum;
    for (std::size_t i = 0; i < count_; ++i) {
      if (headers_[i].p_type == PT_LOAD && headers_[i].p_offset == 0) {
        bias_ = address_of(&__ehdr_start[0]) - headers_[i].p_vaddr;
      }
    }
  }

  [[nodiscard]] const ElfW(Phdr) * segment(std::uint32_t type) const
  {
    for (std::size_t i = 0; i < count_; ++i) {
      if (headers_[i].p_type == type) {
        return &headers_[i];
      }
    }
    return nullptr;
  }

  [[nodiscard]] std::uintptr_t bias() const { return bias_; }

  // The end of the loaded segment that holds size bytes at address, or 0.
  [[nodiscard]] std::uintptr_t end_of_segment_holding(std::uintptr_t address, std::size_t size) const
  {
    for (std::size_t i = 0; i < count_; ++i) {
      const ElfW(Phdr)& each = headers_[i];
      const std::uintptr_t start = bias_ + each.p_vaddr;
      const std::uintptr_t end = start + each.p_filesz;
      if (each.p_type == PT_LOAD && address >= start && address < end && end - address >= size) {
        return end;
      }
    }
    return 0;
  }

private:
  const ElfW(Phdr) * headers_ = nullptr;
  std::size_t count_ = 0;
  std::uintptr_t bias_ = 0;
};

// A reader of bytes in [at, end), which fails rather than read past end.
struct bytes {
  std::uintptr_t at;
  std::uintptr_t end;
  bool failed = false;

  // Plain reads of the image's own tables: a sanitizer's shadow of them
  // says nothing of the program's objects.
  [[gnu::no_sanitize_address]] std::uint64_t take(std::size_t size)
  {
    if (failed || end - at < size) {
      failed = true;
      return 0;
    }
    // At any alignment, in the image's own byte order.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): an address in the image
    const auto* from = reinterpret_cast<const unsigned char*>(at);
    at += size;
    switch (size) {
    case 1:
      return *from;
    case 2:
      return copied<std::uint16_t>(from);
    case 4:
      return copied<std::uint32_t>(from);
    case 8:
      return copied<std::uint64_t>(from);
    default:
      failed = true;
      return 0;
    }
  }

  // A plain load at any alignment (not memcpy, which a sanitizer's runtime
  // intercepts and checks).
  template <typename T>
  [[gnu::no_sanitize_address]] static std::uint64_t copied(const unsigned char* from)
  {
    using unaligned [[gnu::aligned(1), gnu::may_alias]] = T;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the bytes of the image's tables, as loaded
    return *reinterpret_cast<const unaligned*>(from);
  }

  std::uint64_t leb128(bool is_signed)
  {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint64_t byte = 0x80;
    while (!failed && (byte & 0x80U) != 0) {
      byte = take(1);
      if (shift < 64) {
        value |= (byte & 0x7fU) << shift;
      }
      shift += 7;
    }
    if (is_signed && shift < 64 && (byte & 0x40U) != 0) {
      value |= ~std::uint64_t{0} << shift;
    }
    return value;
  }

  // A pointer in one of the encodings a linker writes, or nullopt for any
  // other; data is what DW_EH_PE_datarel values count from.
  std::optional<std::uintptr_t> pointer(std::uint8_t encoding, std::uintptr_t data)
  {
    const std::uintptr_t field = at;
    std::uint64_t value = 0;
    switch (encoding & format_mask) {
    case absolute_pointer:
      value = take(sizeof(void*));
      break;
    case unsigned_4:
      value = take(4);
      break;
    case signed_4:
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(take(4))));
      break;
    case unsigned_8:
    case signed_8:
      value = take(8);
      break;
    default:
      return std::nullopt;
    }
    switch (encoding & application_mask) {
    case 0:
      break;
    case relative_to_field:
      value += field;
      break;
    case relative_to_data:
      value += data;
      break;
    default:
      return std::nullopt;
    }
    if (failed) {
      return std::nullopt;
    }
    return static_cast<std::uintptr_t>(value);
  }
};

// One record of the tables: a CIE, which describes the FDEs that point to
// it, or an FDE, which covers one function.
struct record {
  std::uintptr_t start = 0;
  std::uintptr_t body = 0;  // after the length
  std::uintptr_t end = 0;
  bool is_cie = false;
  std::uintptr_t cie = 0;  // an FDE's
};

// The record at address, within the tables' bounds, or nullopt; a length
// of 0 ends the tables, and gives a record with no body.
std::optional<record> record_at(std::uintptr_t address, std::uintptr_t end)
{
  bytes in{address, end};
  record found;
  found.start = address;
  // A linker writes 32-bit lengths: 0xffffffff, which would start a 64-bit
  // one, is damage, as the unwinder reads it.
  const std::uint64_t length = in.take(4);
  found.body = in.at;
  if (in.failed || length == 0xffffffffU || length > end - in.at) {
    return std::nullopt;
  }
  found.end = in.at + static_cast<std::uintptr_t>(length);
  if (length == 0) {
    return found;
  }
  const std::uintptr_t id_field = in.at;
  const std::uint64_t id = in.take(4);
  if (in.failed) {
    return std::nullopt;
  }
  found.is_cie = id == 0;
  found.cie = id_field - static_cast<std::uintptr_t>(id);
  return found;
}

// The pointer encoding of the FDEs a CIE describes: what its augmentation
// 'R' says, or an absolute pointer. nullopt if the CIE does not parse.
std::optional<std::uint8_t> fde_encoding(const record& cie)
{
  bytes in{cie.body + 4, cie.end};
  const auto version = in.take(1);
  const std::uintptr_t augmentation = in.at;
  while (!in.failed && in.take(1) != 0) {
  }
  if (in.failed || (version != 1 && version != 3 && version != 4)) {
    return std::nullopt;
  }
  if (version == 4) {
    in.take(2);  // address and segment selector sizes
  }
  in.leb128(false);  // code alignment
  in.leb128(true);   // data alignment
  if (version == 1) {
    in.take(1);  // return address register
  } else {
    in.leb128(false);
  }
  bytes letters{augmentation, in.at};
  if (letters.take(1) != 'z') {
    return in.failed ? std::nullopt : std::optional<std::uint8_t>{absolute_pointer};
  }
  in.leb128(false);  // the augmentation data's length
  for (auto letter = letters.take(1); !letters.failed && letter != 0; letter = letters.take(1)) {
    switch (letter) {
    case 'R':
      return static_cast<std::uint8_t>(in.take(1));
    case 'P': {
      const auto encoding = static_cast<std::uint8_t>(in.take(1));
      if (!in.pointer(static_cast<std::uint8_t>(encoding & 0x7fU), 0)) {
        return std::nullopt;
      }
      break;
    }
    case 'L':
      in.take(1);
      break;
    case 'S':
    case 'B':
    case 'G':
      break;
    default:
      return std::nullopt;
    }
  }
  return in.failed ? std::nullopt : std::optional<std::uint8_t>{absolute_pointer};
}

// The last CIE that parsed, and the encoding it gives its FDEs: most of
// a program's FDEs point to one or two CIEs, which are then read once.
struct parsed_cie {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint8_t encoding = 0;
};

// The encoding of the FDEs the CIE at address describes, where the CIE
// ends before bound and parses; nullopt otherwise.
std::optional<std::uint8_t> encoding_of_cie(std::uintptr_t address, std::uintptr_t bound, parsed_cie& last)
{
  if (last.end != 0 && last.start == address && last.end <= bound) {
    return last.encoding;
  }
  const auto cie = record_at(address, bound);
  if (!cie || !cie->is_cie) {
    return std::nullopt;
  }
  const auto encoding = fde_encoding(*cie);
  if (encoding) {
    last = {cie->start, cie->end, *encoding};
  }
  return encoding;
}

// Where the function an FDE covers starts, read as its CIE says, or
// nullopt if the FDE or its CIE, which comes before it, does not parse.
std::optional<std::uintptr_t> function_of(const record& fde, std::uintptr_t tables, parsed_cie& last)
{
  if (fde.is_cie || fde.end == fde.body || fde.cie < tables || fde.cie >= fde.start) {
    return std::nullopt;
  }
  const auto encoding = encoding_of_cie(fde.cie, fde.start, last);
  if (!encoding) {
    return std::nullopt;
  }
  bytes in{fde.body + 4, fde.end};
  return in.pointer(*encoding, 0);
}

}  // namespace

reason check_unwind_tables()
{
  const image_memory image;
  const ElfW(Phdr)* index = image.segment(PT_GNU_EH_FRAME);
  if (index == nullptr) {
    return reason::none;  // no index: the unwinder finds the tables its own way
  }
  constexpr reason damaged = reason::unwind_tables_damaged;
  const std::uintptr_t header = image.bias() + index->p_vaddr;
  const std::uintptr_t header_end = image.end_of_segment_holding(header, index->p_memsz);
  if (header_end == 0) {
    return damaged;
  }
  bytes in{header, header + index->p_memsz};
  const auto version = in.take(1);
  const auto tables_encoding = static_cast<std::uint8_t>(in.take(1));
  const auto count_encoding = static_cast<std::uint8_t>(in.take(1));
  const auto table_encoding = static_cast<std::uint8_t>(in.take(1));
  const auto tables = in.pointer(tables_encoding, header);
  if (version != 1 || !tables) {
    return damaged;
  }
  const std::uintptr_t tables_end = image.end_of_segment_holding(*tables, 4);
  if (tables_end == 0) {
    return damaged;
  }
  // With a table to search, the unwinder reads only the FDEs it names,
  // which are checked against it below; without one, it reads the
  // records in turn, and every FDE is checked here.
  const bool searchable = count_encoding != encoding_omitted && table_encoding == searchable_table;
  parsed_cie last_cie;
  // Every record, from the first to the one of length 0 that ends them.
  for (std::uintptr_t at = *tables;;) {
    const auto each = record_at(at, tables_end);
    if (!each) {
      return damaged;
    }
    if (each->end == each->body) {
      break;
    }
    if (each->is_cie ? !fde_encoding(*each).has_value()
                     : !searchable && !function_of(*each, *tables, last_cie).has_value()) {
      return damaged;
    }
    at = each->end;
  }
  if (!searchable) {
    return reason::none;
  }
  const auto count = in.pointer(count_encoding, header);
  if (!count || *count > (index->p_memsz - (in.at - header)) / 8) {
    return damaged;
  }
  // Each entry: where a function starts, and its FDE, sorted by the first.
  std::uintptr_t last = 0;
  for (std::uintptr_t i = 0; i < *count; ++i) {
    const auto function = in.pointer(table_encoding, header);
    const auto fde = in.pointer(table_encoding, header);
    const auto named = fde && *fde >= *tables ? record_at(*fde, tables_end) : std::nullopt;
    if (!function || !named || *function < last || function_of(*named, *tables, last_cie) != function) {
      return damaged;
    }
    last = *function;
  }
  return reason::none;
}

}  // namespace stack_trace_detail
