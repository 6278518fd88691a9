// Linux: the compiler's unwinder walks the stack by the executable's unwind
// tables, checked first (unwind_tables_linux.cpp), and libbacktrace names
// the frames from the image that runs, read through /proc/self/exe even if
// its file has since been replaced or removed, or from the debug file its
// build id names; and a library's frames from the library's own file, where
// that is the library as loaded. The fault guard is in guard_linux.cpp.
//
// The image is the executable's: the trace's own where it is linked into
// the executable, as the program's is; a library that links the trace finds
// the executable as the loader's first module.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "maps_linux.hpp"
#include "platform.hpp"
#include "standard_output.hpp"
#include "unwind_tables.hpp"

// Linker-defined bounds of this executable's own image.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the linker chooses these names
extern "C" [[gnu::visibility("hidden")]] const char __ehdr_start[];
extern "C" [[gnu::visibility("hidden")]] const char _end[];
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace stack_trace_detail {
namespace {

// The executable's image as loaded: its ELF header, and where it ends.
struct loaded_executable {
  const char* start = nullptr;
  std::uintptr_t end = 0;
};

int on_first_module(dl_phdr_info* info, std::size_t /*size*/, void* data)
{
  auto& found = *static_cast<loaded_executable*>(data);
  for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& each = info->dlpi_phdr[i];
    if (each.p_type != PT_LOAD) {
      continue;
    }
    if (each.p_offset == 0) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): the loader's address
      found.start = reinterpret_cast<const char*>(info->dlpi_addr + each.p_vaddr);
    }
    found.end = std::max<std::uintptr_t>(found.end, info->dlpi_addr + each.p_vaddr + each.p_memsz);
  }
  return 1;  // the first module is the executable
}

loaded_executable executable_image()
{
  const std::uintptr_t headers = ::getauxval(AT_PHDR);
  if (headers >= address_of(&__ehdr_start[0]) && headers < address_of(&_end[0])) {
    return {&__ehdr_start[0], address_of(&_end[0])};
  }
  loaded_executable found;
  ::dl_iterate_phdr(on_first_module, &found);
  return found.start != nullptr ? found : loaded_executable{&__ehdr_start[0], address_of(&_end[0])};
}

// The executable is loaded at a new address on every run: its frames carry
// their offset from its start, which stays put and can be looked up in the
// file. Linked dynamically, a frame in a library is given by the library's
// name and the offset into it, as the dynamic loader knows them.
void locate(frame& each, captured_trace& trace, const loaded_executable& executable)
{
  const std::uintptr_t start = address_of(executable.start);
  each.in_image = each.pc >= start && each.pc < executable.end;
  each.offset = each.in_image ? each.pc - start : 0;
  Dl_info library{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): dladdr takes a pointer
  if (!each.in_image && dladdr(reinterpret_cast<void*>(each.pc), &library) != 0 && library.dli_fname != nullptr) {
    std::string_view name{library.dli_fname};
    name.remove_prefix(name.rfind('/') + 1);  // npos + 1 is 0: a name without a folder stays whole
    each.module = trace.keep(name);
    each.offset = each.pc - address_of(library.dli_fbase);
  }
}

}  // namespace

// Asked of the system when a trace is asked for: a normal run never pays
// for it, and a refusal costs the trace alone.
trace_storage* storage_for_trace()
{
  void* memory = ::mmap(nullptr, sizeof(trace_storage), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : ::new (memory) trace_storage;
}

void walk(captured_trace& trace)
{
  if (const reason damaged = check_unwind_tables(); damaged != reason::none) {
    trace.unavailable = {damaged};
    return;
  }
  walk_with_unwinder(trace);
  const loaded_executable executable = executable_image();
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    locate(trace.walked[i], trace, executable);
  }
}

std::uintptr_t entry_point()
{
  return ::getauxval(AT_ENTRY);
}

reason no_symbols()
{
  return reason::no_symbols_nor_debug_file;
}

namespace {

constexpr int another_image = -1;
constexpr int another_build = -2;  // of the same layout: the program rebuilt, say

// Whether the notes the file holds where the image at image loaded its own
// (the build id among them) are those in memory: 0, another_build, or an
// errno value.
int holds_running_notes(int file, const ElfW(Ehdr) & header, const char* image)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the image's own headers, as loaded
  const auto* loaded = reinterpret_cast<const ElfW(Phdr)*>(&image[header.e_phoff]);
  std::uintptr_t first = 0;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    if (loaded[i].p_type == PT_LOAD && loaded[i].p_offset == 0) {
      first = loaded[i].p_vaddr;
    }
  }
  std::array<char, 1024> notes{};
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const ElfW(Phdr)& each = loaded[i];
    if (each.p_type != PT_NOTE || each.p_filesz > notes.size()) {
      continue;
    }
    if (const int error = read_exactly(file, each.p_offset, notes.data(), each.p_filesz); error != 0) {
      return error;
    }
    if (std::memcmp(notes.data(), &image[each.p_vaddr - first], each.p_filesz) != 0) {
      return another_build;
    }
  }
  return 0;
}

// Whether file holds the image loaded at image (0), another image
// (another_image) or another build of this one (another_build), or cannot
// be read (an errno value): its ELF header and program headers are the
// ones loaded at the image's start, and its notes the loaded ones.
// /proc/self/exe is the dynamic loader's file, say, when the program was
// started through it, and under qemu-user whatever is at the program's
// path now.
int holds_loaded_image(int file, const char* image)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the image's own headers, as loaded
  const auto* loaded = reinterpret_cast<const ElfW(Ehdr)*>(image);
  ElfW(Ehdr) header{};
  if (const int error = read_exactly(file, 0, &header, sizeof header); error != 0) {
    return error;
  }
  std::array<char, 4096> program_headers{};
  const std::size_t size = std::size_t{header.e_phnum} * header.e_phentsize;
  if (std::memcmp(&header, loaded, sizeof header) != 0 || size > program_headers.size()) {
    return another_image;
  }
  if (const int error = read_exactly(file, header.e_phoff, program_headers.data(), size); error != 0) {
    return error;
  }
  if (std::memcmp(program_headers.data(), &image[header.e_phoff], size) != 0) {
    return another_image;
  }
  return holds_running_notes(file, header, image);
}

int holds_running_image(int file)
{
  return holds_loaded_image(file, executable_image().start);
}

// Whether the file, whose ELF header is header, has a symbol table of its
// own: a section of type SHT_SYMTAB, read a few headers at a time.
bool has_symbol_table(int file, const ElfW(Ehdr) & header)
{
  if (header.e_shentsize != sizeof(ElfW(Shdr))) {
    return false;
  }
  std::array<ElfW(Shdr), 16> sections{};
  for (std::size_t first = 0; first < header.e_shnum; first += sections.size()) {
    const std::size_t count = std::min<std::size_t>(sections.size(), header.e_shnum - first);
    if (read_exactly(file, header.e_shoff + first * sizeof(ElfW(Shdr)), sections.data(), count * sizeof(ElfW(Shdr))) !=
        0) {
      return false;
    }
    if (std::any_of(sections.begin(), sections.begin() + static_cast<std::ptrdiff_t>(count),
                    [](const ElfW(Shdr) & each) { return each.sh_type == SHT_SYMTAB; })) {
      return true;
    }
  }
  return false;
}

// Opens path, if it holds the running image; held says what the file at
// path holds, where it does not.
int open_if_running(const char* path, int& held)
{
  const int file = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) {
    return -1;
  }
  held = holds_running_image(file);
  if (held != 0) {
    ::close(file);
    return -1;
  }
  return file;
}

// Opens the running image's file by the mapping that holds its start: the
// mapped file itself, where /proc/self/map_files lets this process open it,
// else the path the mapping was made from.
// Where the search for the image's file has got to: the file, once found,
// and whether a file it met was another build of the program.
struct image_search {
  int found = -1;
  bool rebuilt = false;

  void try_path(const char* path)
  {
    int held = 0;
    found = open_if_running(path, held);
    rebuilt = rebuilt || held == another_build;
  }
};

bool open_if_start(const mapping& each, void* context)
{
  auto& search = *static_cast<image_search*>(context);
  const std::uintptr_t start = address_of(executable_image().start);
  if (start < each.low || start >= each.high) {
    return true;
  }
  constexpr std::string_view map_files = "/proc/self/map_files/";
  if (std::array<char, 64> by_range{}; map_files.size() + each.range.size() < by_range.size()) {
    *plain_text::copy(each.range, plain_text::copy(map_files, by_range.data())) = '\0';
    search.try_path(by_range.data());
  }
  if (std::array<char, 512> named{}; search.found < 0 && !each.path.empty() && each.path.size() < named.size()) {
    *plain_text::copy(each.path, named.data()) = '\0';
    search.try_path(named.data());
  }
  return false;  // only one mapping holds the start
}

void open_by_mapping(image_search& search)
{
  std::array<char, 4096> text{};
  read_maps(open_if_start, &search, text);
}

}  // namespace

image_file open_image()
{
  image_file image;
  image_search search;
  // The image that runs, whatever has become of the path it started from:
  // natively; under qemu-user, whatever is at that path now.
  int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int unopened = file < 0 ? errno : 0;
  if (file >= 0) {
    const int held = holds_running_image(file);
    if (held > 0) {
      ::close(file);
      image.unreadable = {reason::cannot_read, held};
      return image;
    }
    if (held < 0) {
      ::close(file);
      file = -1;
      search.rebuilt = held == another_build;
    }
  }
  // Else the file that the mapping of the image's start was made from;
  // and where /proc is not there at all (a minimal container, a sandbox),
  // the path the program was started by, each held to the image as well.
  if (file < 0) {
    open_by_mapping(search);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): auxv's pointer
    if (const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        search.found < 0 && started != nullptr) {
      search.try_path(started);
    }
    file = search.found;
  }
  if (file < 0) {
    image.unreadable = search.rebuilt  ? finding{reason::replaced}
                       : unopened != 0 ? finding{reason::cannot_open, unopened}
                                       : finding{reason::not_found};
    return image;
  }
  struct stat status {
  };
  if (::fstat(file, &status) != 0) {
    image.unreadable = {reason::cannot_open, errno};
    ::close(file);
    return image;
  }
  image.open = true;
  image.file = file;
  image.size = static_cast<std::uint64_t>(status.st_size);
  return image;  // libbacktrace places the image's addresses itself
}

library_file open_library(std::uintptr_t pc)
{
  library_file library;
  Dl_info found{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): dladdr takes a pointer
  if (dladdr(reinterpret_cast<void*>(pc), &found) == 0 || found.dli_fname == nullptr || found.dli_fname[0] == '\0' ||
      found.dli_fbase == nullptr) {
    return library;
  }
  const int file = ::open(found.dli_fname, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) {
    return library;
  }
  ElfW(Ehdr) header{};
  struct stat status {
  };
  if (holds_loaded_image(file, static_cast<const char*>(found.dli_fbase)) != 0 ||
      read_exactly(file, 0, &header, sizeof header) != 0 || !has_symbol_table(file, header) ||
      ::fstat(file, &status) != 0) {
    ::close(file);
    return library;
  }
  library.image.open = true;
  library.image.file = file;
  library.image.size = static_cast<std::uint64_t>(status.st_size);
  library.name = found.dli_fname;
  return library;
}

}  // namespace stack_trace_detail

void end_at_once(int status)
{
  finish_stdout();
  ::_exit(status);
}
