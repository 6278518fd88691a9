// Linux: the compiler's unwinder walks the stack by the executable's unwind
// tables, and libbacktrace names the frames from the image that runs, read
// through /proc/self/exe even if its file has since been replaced or
// removed, or from the debug file its build id names. The fault guard is in
// stack_trace_guard_linux.cpp.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "backtrace_port.hpp"
#include "stack_trace_internal.hpp"

// Linker-defined bounds of this executable's own image.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the linker chooses these names
extern "C" [[gnu::visibility("hidden")]] const char __ehdr_start[];
extern "C" [[gnu::visibility("hidden")]] const char _end[];
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace stack_trace_detail {
namespace {

// The executable is loaded at a new address on every run: its frames carry
// their offset from its start, which stays put and can be looked up in the
// file. Linked dynamically, a frame in a library is given by the library's
// name and the offset into it, as the dynamic loader knows them.
void locate(frame& each, captured_trace& trace)
{
  const std::uintptr_t start = address_of(&__ehdr_start[0]);
  each.in_image = each.pc >= start && each.pc < address_of(&_end[0]);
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
  return memory == MAP_FAILED ? nullptr : ::new (memory) trace_storage{};
}

void walk(captured_trace& trace)
{
  if (const char* damaged = check_unwind_tables(); damaged != nullptr) {
    trace.unavailable = damaged;
    return;
  }
  walk_with_unwinder(trace);
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    locate(trace.walked[i], trace);
  }
}

const char* no_symbols()
{
  return "the executable has no symbols, nor a debug file for them";
}

namespace {

// Reads count bytes at offset, or says why not: an errno value, or -1 for
// a file too short.
int read_exactly(int file, void* into, std::size_t count, off_t offset)
{
  const ssize_t got = ::pread(file, into, count, offset);
  return got == static_cast<ssize_t>(count) ? 0 : got < 0 ? errno : -1;
}

// Whether file holds the image that runs (0), does not (-1), or cannot be
// read (an errno value): its ELF header and program headers are the ones
// loaded at the image's start. /proc/self/exe is the dynamic loader's
// file, say, when the program was started through it.
int holds_running_image(int file)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the image's own headers, as loaded
  const auto* loaded = reinterpret_cast<const ElfW(Ehdr)*>(&__ehdr_start[0]);
  ElfW(Ehdr) header{};
  if (const int read = read_exactly(file, &header, sizeof header, 0); read != 0) {
    return read;
  }
  std::array<char, 4096> program_headers{};
  const std::size_t size = std::size_t{header.e_phnum} * header.e_phentsize;
  if (std::memcmp(&header, loaded, sizeof header) != 0 || size > program_headers.size()) {
    return -1;
  }
  if (const int read = read_exactly(file, program_headers.data(), size, static_cast<off_t>(header.e_phoff));
      read != 0) {
    return read;
  }
  return std::memcmp(program_headers.data(), &__ehdr_start[header.e_phoff], size) == 0 ? 0 : -1;
}

// Opens path, if it holds the running image.
int open_if_running(const char* path)
{
  const int file = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file >= 0 && holds_running_image(file) != 0) {
    ::close(file);
    return -1;
  }
  return file;
}

// The running image's file by the mapping that holds its start, from
// /proc/self/maps: the mapped file itself where /proc/self/map_files lets
// this process open it, else the path the mapping was made from.
int open_by_mapping()
{
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return -1;
  }
  const std::uintptr_t start = address_of(&__ehdr_start[0]);
  std::array<char, 4096> text{};
  std::size_t held = 0;
  int found = -1;
  for (bool more = true; more && found < 0;) {
    const ssize_t got = ::read(maps, text.data() + held, text.size() - held);
    more = got > 0;
    held += more ? static_cast<std::size_t>(got) : 0;
    // Each whole line: "START-END PERMS OFFSET DEVICE INODE   PATH".
    std::string_view lines{text.data(), held};
    std::size_t line_end = 0;
    while (found < 0 && (line_end = lines.find('\n')) != std::string_view::npos) {
      const std::string_view line{lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(line_end)};
      lines.remove_prefix(line_end + 1);
      std::uintptr_t low = 0;
      std::uintptr_t high = 0;
      const char* const first = line.data();
      const char* const last = line.data() + line.size();
      const auto [dash, low_error] = std::from_chars(first, last, low, 16);
      if (low_error != std::errc{} || dash == last || *dash != '-' ||
          std::from_chars(dash + 1, last, high, 16).ec != std::errc{} || start < low || start >= high) {
        continue;
      }
      const std::size_t range_end = std::min(line.find(' '), line.size());
      std::array<char, 64> by_range{};
      constexpr std::string_view map_files = "/proc/self/map_files/";
      if (map_files.size() + range_end < by_range.size()) {
        *plain_text::copy({first, range_end}, plain_text::copy(map_files, by_range.data())) = '\0';
        found = open_if_running(by_range.data());
      }
      std::array<char, 512> named{};
      if (const auto path = line.find('/');
          found < 0 && path != std::string_view::npos && line.size() - path < named.size()) {
        *plain_text::copy({first + path, line.size() - path}, named.data()) = '\0';
        found = open_if_running(named.data());
      }
      more = false;  // only one mapping holds the start
    }
    // What is left is the start of a line: keep it for the next read.
    std::memmove(text.data(), lines.data(), lines.size());
    held = lines.size();
    if (held == text.size()) {
      break;  // a line longer than the buffer: no path here
    }
  }
  ::close(maps);
  return found;
}

}  // namespace

image_file open_image()
{
  image_file image;
  int file = ::open(backtrace_port::image_name, O_RDONLY | O_CLOEXEC);
  struct stat status {
  };
  if (file < 0) {
    image.unreadable = "the executable cannot be opened";
    image.error_number = errno;
    return image;
  }
  const int held = hooked("not-the-image") ? -1 : holds_running_image(file);
  if (held > 0) {
    ::close(file);
    image.unreadable = "the executable cannot be read";
    image.error_number = held;
    return image;
  }
  if (held < 0) {
    ::close(file);
    file = hooked("not-the-image") ? -1 : open_by_mapping();
    if (file < 0) {
      image.unreadable = "the executable's file is not /proc/self/exe, and not found";
      return image;
    }
  }
  if (::fstat(file, &status) != 0) {
    image.unreadable = "the executable cannot be opened";
    image.error_number = errno;
    ::close(file);
    return image;
  }
  image.open = true;
  image.file = file;
  image.size = static_cast<std::uint64_t>(status.st_size);
  return image;  // libbacktrace places the image's addresses itself
}

}  // namespace stack_trace_detail

void end_at_once(int status)
{
  std::fflush(stdout);
  ::_exit(status);
}
