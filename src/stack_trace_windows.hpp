#pragma once

// Windows: RtlCaptureStackBackTrace walks the stack by the executable's
// unwind tables, and each frame inside the executable is named from the COFF
// symbol table that the mingw-w64 linker leaves in the .exe, read from the
// file at failure time into fixed buffers. DbgHelp would read the same names
// under Wine from DWARF, which it cannot do on Windows, so a test under Wine
// would prove nothing about Windows. Frames in a system library are given as
// that library's name and an offset into it. Included by stack_trace.hpp.
//
// The file is found by its path, and a running executable's file can be
// renamed and another put in its place: names are read only once the file's
// headers match the ones loaded in memory.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace stack_trace_detail {

inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// The executable file, open for reading at any offset.
class executable_file
{
public:
  explicit executable_file(std::array<wchar_t, 32768>& path)
  {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length == path.size()) {
      error_ = ERROR_FILENAME_EXCED_RANGE;
      return;
    }
    handle_ = CreateFileW(path.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
    }
    LARGE_INTEGER size{};
    if (handle_ != INVALID_HANDLE_VALUE && GetFileSizeEx(handle_, &size) != 0) {
      size_ = static_cast<std::uint64_t>(size.QuadPart);
    }
  }
  executable_file(const executable_file&) = delete;
  executable_file& operator=(const executable_file&) = delete;
  executable_file(executable_file&&) = delete;
  executable_file& operator=(executable_file&&) = delete;
  ~executable_file()
  {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }

  [[nodiscard]] bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] DWORD error() const { return error_; }  // why it is not open
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Reads up to count bytes at offset; returns how many it read.
  std::size_t read(std::uint64_t offset, char* into, std::size_t count) const
  {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    DWORD got = 0;
    if (ReadFile(handle_, into, static_cast<DWORD>(count), &got, &at) == 0) {
      return 0;
    }
    return got;
  }

private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD error_ = 0;
  std::uint64_t size_ = 0;
};

// A few Windows errors in words of the trace's own: FormatMessage would
// allocate, and speaks the user's language, not the report's.
inline const char* open_failure(DWORD error)
{
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return "the executable's file is gone from where it was started";
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    return "the executable's file cannot be read: access is denied";
  case ERROR_TOO_MANY_OPEN_FILES:
    return "the executable's file cannot be opened: too many open files";
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return "the executable's file cannot be opened: not enough memory";
  default:
    return "the executable's file cannot be opened";
  }
}

// Whether the file holds the image that runs: its file header, the optional
// header's fields that place the image, and its section table all match the
// loaded copies. The loader rewrites only ImageBase, which is not compared.
inline bool holds_running_image(const executable_file& file, const IMAGE_NT_HEADERS64& loaded,
                                std::array<char, 4096>& on_disk)
{
  const std::size_t got = file.read(0, on_disk.data(), on_disk.size());
  if (got < sizeof(IMAGE_DOS_HEADER)) {
    return false;
  }
  IMAGE_DOS_HEADER dos{};
  std::memcpy(&dos, on_disk.data(), sizeof dos);
  const std::size_t sections_at = offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + loaded.FileHeader.SizeOfOptionalHeader;
  const std::size_t sections_size = std::size_t{loaded.FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER);
  if (dos.e_lfanew < 0 || static_cast<std::size_t>(dos.e_lfanew) + sections_at + sections_size > got) {
    return false;
  }
  const char* disk = on_disk.data() + dos.e_lfanew;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the loaded headers are read as bytes
  const char* memory = reinterpret_cast<const char*>(&loaded);
  IMAGE_NT_HEADERS64 headers{};
  std::memcpy(&headers, disk, sizeof headers);
  const IMAGE_OPTIONAL_HEADER64& mine = loaded.OptionalHeader;
  const IMAGE_OPTIONAL_HEADER64& theirs = headers.OptionalHeader;
  return headers.Signature == loaded.Signature &&
         std::memcmp(&headers.FileHeader, &loaded.FileHeader, sizeof headers.FileHeader) == 0 &&
         theirs.SizeOfCode == mine.SizeOfCode && theirs.AddressOfEntryPoint == mine.AddressOfEntryPoint &&
         theirs.SizeOfImage == mine.SizeOfImage && theirs.CheckSum == mine.CheckSum &&
         std::memcmp(disk + sections_at, memory + sections_at, sections_size) == 0;
}

// The function symbol that begins nearest below a frame.
struct nearest_symbol {
  std::uint32_t start = 0;
  bool found = false;
  std::array<char, 8> short_name{};  // a name of up to eight bytes, held in the record
  std::uint32_t long_name = 0;       // or its offset in the string table
};

inline constexpr std::size_t record_size = 18;        // a COFF symbol record, also an auxiliary one
inline constexpr std::uint32_t records_a_read = 227;  // as many as fill a few pages

// What reading the executable takes, beyond the trace's own storage.
struct scratch {
  std::array<wchar_t, 32768> path{};  // the longest path Windows has
  std::array<char, 4096> headers{};
  std::array<nearest_symbol, captured_trace::max_frames> nearest{};
  std::array<char, record_size * records_a_read> records{};
  std::array<char, 512> name{};
  std::array<wchar_t, MAX_PATH> module_path{};
  std::array<char, MAX_PATH> module_name{};
  std::array<void*, captured_trace::max_frames> addresses{};
};

// Zeroed static storage in an inline function would sit in the .exe as that
// many zeros, as PE has no .bss for it: the storage is asked of the system
// once, when a trace is asked for.
struct windows_storage {
  trace_storage shared;
  scratch own;
};

inline windows_storage* windows_space()
{
  static windows_storage* const space = [] {
    void* memory = VirtualAlloc(nullptr, sizeof(windows_storage), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return memory == nullptr ? nullptr : new (memory) windows_storage{};
  }();
  return space;
}

inline trace_storage* storage_for_trace()
{
  windows_storage* space = windows_space();
  return space == nullptr ? nullptr : &space->shared;
}

inline std::uint32_t little_endian(const char* bytes, std::size_t size)
{
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8U) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Names every frame inside the executable from its symbol table, in one pass
// over the table and one read of the string table per frame.
inline void name_frames(captured_trace& trace, const IMAGE_NT_HEADERS64& headers, scratch& buffers)
{
  const IMAGE_FILE_HEADER& file_header = headers.FileHeader;
  if (file_header.PointerToSymbolTable == 0 || file_header.NumberOfSymbols == 0) {
    trace.unnamed = "the executable has no symbol table";
    return;
  }
  const executable_file file{buffers.path};
  if (!file.is_open()) {
    trace.unnamed = open_failure(file.error());
    return;
  }
  if (!holds_running_image(file, headers, buffers.headers)) {
    trace.unnamed = "the executable's file has been replaced since it started";
    return;
  }
  const std::uint64_t table = file_header.PointerToSymbolTable;
  const std::uint64_t strings = table + std::uint64_t{file_header.NumberOfSymbols} * record_size;
  std::array<char, 4> string_table_size{};
  if (strings + string_table_size.size() > file.size() ||
      file.read(strings, string_table_size.data(), string_table_size.size()) != string_table_size.size() ||
      strings + little_endian(string_table_size.data(), 4) > file.size()) {
    trace.unnamed = "the executable's symbol table is damaged";
    return;
  }
  const std::uint32_t strings_size = little_endian(string_table_size.data(), 4);

  // IMAGE_FIRST_SECTION, without the macro's casts.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the loaded headers are laid out so
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      reinterpret_cast<const char*>(&headers.OptionalHeader) + file_header.SizeOfOptionalHeader);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)

  auto& nearest = buffers.nearest;
  auto& chunk = buffers.records;
  std::uint32_t skip = 0;  // auxiliary records still to pass over
  for (std::uint32_t index = 0; index < file_header.NumberOfSymbols;) {
    const std::uint32_t wanted = std::min<std::uint32_t>(file_header.NumberOfSymbols - index, records_a_read);
    if (file.read(table + std::uint64_t{index} * record_size, chunk.data(), wanted * record_size) !=
        wanted * record_size) {
      trace.unnamed = "the executable's symbol table cannot be read";
      return;
    }
    for (std::uint32_t i = 0; i < wanted; ++i) {
      const char* record = chunk.data() + std::size_t{i} * record_size;
      if (skip > 0) {
        --skip;
        continue;
      }
      skip = static_cast<unsigned char>(record[17]);
      const auto section = static_cast<std::int16_t>(little_endian(record + 12, 2));
      const auto type = little_endian(record + 14, 2);
      const auto storage = static_cast<unsigned char>(record[16]);
      const bool function = (type >> 4U) == IMAGE_SYM_DTYPE_FUNCTION &&
                            (storage == IMAGE_SYM_CLASS_EXTERNAL || storage == IMAGE_SYM_CLASS_STATIC);
      if (!function || section < 1 || section > file_header.NumberOfSections) {
        continue;
      }
      const std::uint32_t start = sections[section - 1].VirtualAddress + little_endian(record + 8, 4);
      for (std::size_t f = 0; f < trace.count; ++f) {
        const frame& each = trace.frames[f];
        nearest_symbol& best = nearest[f];
        if (each.in_executable && start <= each.offset && (!best.found || start > best.start)) {
          best.start = start;
          best.found = true;
          best.long_name = little_endian(record, 4) == 0 ? little_endian(record + 4, 4) : 0;
          std::copy_n(record, best.short_name.size(), best.short_name.begin());
        }
      }
    }
    index += wanted;
  }

  for (std::size_t f = 0; f < trace.count; ++f) {
    const nearest_symbol& best = nearest[f];
    if (!best.found) {
      continue;
    }
    if (best.long_name == 0) {
      const std::string_view held{best.short_name.data(), best.short_name.size()};
      trace.frames[f].function = trace.keep(held.substr(0, held.find('\0')));
      continue;
    }
    auto& name = buffers.name;
    const std::size_t got =
        best.long_name < strings_size ? file.read(strings + best.long_name, name.data(), name.size()) : 0;
    const std::string_view read{name.data(), got};
    if (read.find('\0') == std::string_view::npos) {
      trace.leave_unnamed("the executable's symbol table is damaged");
      return;
    }
    trace.frames[f].function = trace.keep(read.substr(0, read.find('\0')));
  }
}

// Reading the symbols goes through ReadFile into bounded buffers, and the
// stack a Windows program has is its own header's to set, not a parent's:
// nothing is left to fault.
template <typename Work>
const char* run_guarded(Work work, const char* /*otherwise*/)
{
  work();
  return nullptr;
}

// The file name of a loaded library, without its folder, as ASCII.
inline const char* module_name(captured_trace& trace, HMODULE module, scratch& buffers)
{
  auto& path = buffers.module_path;
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length == path.size()) {
    return nullptr;
  }
  std::size_t start = length;
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') {
    --start;
  }
  auto& narrow = buffers.module_name;
  std::size_t size = 0;
  for (std::size_t i = start; i < length; ++i) {
    narrow[size++] = path[i] < 0x80 ? static_cast<char>(path[i]) : '?';
  }
  return trace.keep({narrow.data(), size});
}

inline void capture(captured_trace& trace)
{
  scratch& buffers = windows_space()->own;  // there, or there would be no trace
  auto& addresses = buffers.addresses;
  const USHORT count = RtlCaptureStackBackTrace(0, static_cast<DWORD>(addresses.size()), addresses.data(), nullptr);
  const HMODULE executable = GetModuleHandleW(nullptr);
  // Under Wine the walk can go on past the thread's first frame into null.
  for (std::size_t i = 0; i < count && addresses[i] != nullptr; ++i) {
    frame& each = *trace.add();
    each.pc = address_of(addresses[i]) - 1;
    HMODULE owner = nullptr;
    const auto flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the call takes an address as a name
    if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(each.pc), &owner) == 0 || owner == nullptr) {
      continue;
    }
    each.in_executable = owner == executable;
    each.offset = each.pc - address_of(owner);
    if (!each.in_executable) {
      each.module = module_name(trace, owner, buffers);
    }
  }
  // The loaded image's own headers say where its sections are and where the
  // file keeps its symbol table.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): a module handle is its image's address
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(executable);
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(executable) + dos->e_lfanew);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  name_frames(trace, *headers, buffers);
}

}  // namespace stack_trace_detail
