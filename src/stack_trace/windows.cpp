// Windows: the walk unwinds the stack by the images' unwind tables, as
// RtlCaptureStackBackTrace does, and keeps each frame's place on the stack
// too, and libbacktrace names the frames inside the program's own image
// from the DWARF line tables and the COFF symbol table that the .exe (or a
// DLL built from the same code) carries. Frames in a system library are
// given as that library's name and an offset into it.
//
// The image's file is found by its path, and a running image's file can be
// renamed and another put in its place: libbacktrace is handed the file
// only once its headers match the ones loaded in memory.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform.hpp"
#include "unwind_tables.hpp"

namespace stack_trace_detail {
namespace {

// What reading the image takes, beyond the trace's own storage.
struct scratch {
  std::array<wchar_t, 32768> path{};           // the longest path Windows has
  std::array<wchar_t, 32768 + 8> long_path{};  // the same, in the form that has no MAX_PATH limit
  std::array<char, 4096> headers{};
  std::array<wchar_t, MAX_PATH> module_path{};
  std::array<char, MAX_PATH> module_name{};
};

// Asked of the system when a trace is asked for, so that a normal run
// neither commits it nor carries it: everything a trace keeps, and the
// buffers that read the image.
struct windows_storage {
  trace_storage shared;
  scratch own;
};

// Set once the storage is taken; the walk and the reads run after that.
windows_storage* space = nullptr;

// The module that holds this code: the .exe, or a DLL built from the same
// code.
HMODULE image_module()
{
  HMODULE image = nullptr;
  const auto flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the call takes an address as a name
  GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&image_module), &image);
  return image;
}

// Whether a module's image holds an address. Wine hands back the .exe for
// an address in none, such as 0, where damaged unwind tables lead a walk.
bool holds(HMODULE module, std::uintptr_t address)
{
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): a module handle is its image's address
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::uintptr_t start = address_of(module);
  return address >= start && address - start < headers->OptionalHeader.SizeOfImage;
}

// The file name of a loaded library, without its folder, as ASCII.
const char* module_name(captured_trace& trace, HMODULE module, scratch& buffers)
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

}  // namespace

trace_storage* storage_for_trace()
{
  void* memory = VirtualAlloc(nullptr, sizeof(windows_storage), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  space = memory == nullptr ? nullptr : ::new (memory) windows_storage;
  return space == nullptr ? nullptr : &space->shared;
}

void walk(captured_trace& trace)
{
  if (const reason damaged = check_unwind_tables(); damaged != reason::none) {
    trace.unavailable = {damaged};
    return;
  }
  scratch& buffers = space->own;  // there, or there would be no trace
  const HMODULE image = image_module();
  trace.begin_walk();
  CONTEXT context{};
  RtlCaptureContext(&context);
  // Where the callers' frames can be: from here up to the end of the
  // stack's committed pages, which this frame is in.
  MEMORY_BASIC_INFORMATION here{};
  if (VirtualQuery(&context, &here, sizeof here) == 0) {
    return;
  }
  const auto stack_low = static_cast<std::uintptr_t>(context.Rsp);
  const auto stack_high = address_of(here.BaseAddress) + here.RegionSize;
  while (context.Rip != 0 && context.Rsp >= stack_low && context.Rsp < stack_high) {
    frame each;
    // Each is a return address, but the first, which is where this walk
    // called to capture its own registers: the same.
    each.pc = static_cast<std::uintptr_t>(context.Rip) - 1;
    each.stack = static_cast<std::uintptr_t>(context.Rsp);
    // Unwound from inside the call, as the frame is named: a call that
    // ends its function returns to the next one's first instruction.
    DWORD64 base = 0;
    const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(each.pc, &base, nullptr);
    if (function != nullptr) {
      each.function_start = static_cast<std::uintptr_t>(base) + function->BeginAddress;
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the call leaves the entry as it is
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, each.pc, const_cast<RUNTIME_FUNCTION*>(function), &context,
                       &handler_data, &establisher, nullptr);
    } else {
      // A function with no entry changes no register but the stack
      // pointer, and keeps its return address where that points.
      if (context.Rsp + sizeof(DWORD64) > stack_high) {
        context.Rip = 0;
      } else {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): a place on the stack
        std::memcpy(&context.Rip, reinterpret_cast<const void*>(context.Rsp), sizeof context.Rip);
        context.Rsp += sizeof(DWORD64);
      }
    }
    HMODULE owner = nullptr;
    const auto flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): the call takes an address
    // as a name
    if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(each.pc), &owner) != 0 && owner != nullptr &&
        holds(owner, each.pc)) {
      each.in_image = owner == image;
      each.offset = each.pc - address_of(owner);
      if (!each.in_image) {
        each.module = module_name(trace, owner, buffers);
      }
    }
    if (!trace.keep_walked(each)) {
      break;
    }
  }
  trace.end_walk();
}

// The program's entry, as its loaded headers give it: the .exe's, even
// where the trace runs in a DLL, whose frames the .exe's then call.
std::uintptr_t entry_point()
{
  const HMODULE program = GetModuleHandleW(nullptr);
  if (program == nullptr) {
    return 0;
  }
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): a module handle is its image's address
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(program);
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(program) + dos->e_lfanew);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  return address_of(program) + headers->OptionalHeader.AddressOfEntryPoint;
}

reason no_symbols()
{
  return reason::no_symbols;
}

namespace {

// Why the image's file did not open, with the errno value that the C
// runtime's words name: FormatMessage would allocate, and speaks the user's
// language, not the report's.
finding open_failure(DWORD error)
{
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return {reason::gone};
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    return {reason::cannot_open, EACCES};
  case ERROR_TOO_MANY_OPEN_FILES:
    return {reason::cannot_open, EMFILE};
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return {reason::cannot_open, ENOMEM};
  case ERROR_FILENAME_EXCED_RANGE:
    return {reason::cannot_open, ENAMETOOLONG};
  default:
    return {reason::cannot_open};
  }
}

// The image's path in the form that opens whatever its length: the .exe
// has no manifest that lifts MAX_PATH, and "\\?\" paths take no such limit.
// Returns nullptr if the loader's path does not fit.
const wchar_t* long_form(HMODULE image, scratch& buffers)
{
  auto& path = buffers.path;
  const DWORD length = GetModuleFileNameW(image, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length == path.size()) {
    return nullptr;
  }
  const std::wstring_view given{path.data(), length};
  std::wstring_view prefix = L"\\\\?\\";
  std::wstring_view rest = given;
  if (plain_text::begins_with(given, std::wstring_view{L"\\\\?\\"}) ||
      plain_text::begins_with(given, std::wstring_view{L"\\\\.\\"})) {
    prefix = L"";
  } else if (plain_text::begins_with(given, std::wstring_view{L"\\\\"})) {
    prefix = L"\\\\?\\UNC\\";  // \\server\share\... as \\?\UNC\server\share\...
    rest.remove_prefix(2);
  }
  auto& into = buffers.long_path;
  if (prefix.size() + rest.size() >= into.size()) {
    return nullptr;
  }
  std::copy(prefix.begin(), prefix.end(), into.begin());
  std::copy(rest.begin(), rest.end(), into.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  into[prefix.size() + rest.size()] = L'\0';
  return into.data();
}

// Whether the file holds the image that runs: its file header, the optional
// header's fields that place the image, and its section table all match the
// loaded copies. The loader rewrites only ImageBase, which is not compared:
// the file's own is the base its addresses assume, returned in linked_base.
bool holds_running_image(HANDLE file, const IMAGE_NT_HEADERS64& loaded, std::array<char, 4096>& on_disk,
                         std::uintptr_t& linked_base)
{
  // The headers take the file's first page, whatever its size.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) == 0 || size.QuadPart < static_cast<LONGLONG>(sizeof(IMAGE_DOS_HEADER))) {
    return false;
  }
  const std::size_t got = std::min(on_disk.size(), static_cast<std::size_t>(size.QuadPart));
  if (read_exactly(file, 0, on_disk.data(), got) != 0) {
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
  linked_base = static_cast<std::uintptr_t>(theirs.ImageBase);
  return headers.Signature == loaded.Signature &&
         std::memcmp(&headers.FileHeader, &loaded.FileHeader, sizeof headers.FileHeader) == 0 &&
         theirs.SizeOfCode == mine.SizeOfCode && theirs.AddressOfEntryPoint == mine.AddressOfEntryPoint &&
         theirs.SizeOfImage == mine.SizeOfImage && theirs.CheckSum == mine.CheckSum &&
         std::memcmp(disk + sections_at, memory + sections_at, sections_size) == 0;
}

}  // namespace

image_file open_image()
{
  image_file image;
  scratch& buffers = space->own;
  const HMODULE module = image_module();
  const wchar_t* path = long_form(module, buffers);
  if (path == nullptr) {
    image.unreadable = open_failure(ERROR_FILENAME_EXCED_RANGE);
    return image;
  }
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    image.unreadable = open_failure(GetLastError());
    return image;
  }
  // The loaded image's own headers, at the module's address.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): a module handle is its image's address
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* loaded =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  LARGE_INTEGER size{};
  std::uintptr_t linked_base = 0;
  if (GetFileSizeEx(file, &size) == 0 || !holds_running_image(file, *loaded, buffers.headers, linked_base)) {
    CloseHandle(file);
    image.unreadable = {reason::replaced};
    return image;
  }
  image.open = true;
  image.file = file;
  image.size = static_cast<std::uint64_t>(size.QuadPart);
  // libbacktrace takes the image to be where it was linked to load; the
  // loader may have put it elsewhere.
  image.lookup_bias = linked_base - address_of(module);
  return image;
}

// A system DLL's frames stay given by their offset: its exported names
// alone would name a static function for the one before it.
library_file open_library(std::uintptr_t /*pc*/)
{
  return {};
}

}  // namespace stack_trace_detail

// TerminateProcess, not ExitProcess, which would tell each DLL the process
// is ending under the loader's lock: the system's walk may hold it.
void end_at_once(int status)
{
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}
