// Linux: the compiler's unwinder walks the stack by the executable's unwind
// tables, and libbacktrace names the frames from the image that runs, read
// through /proc/self/exe even if its file has since been replaced or
// removed, or from the debug file its build id names. The fault guard is in
// stack_trace_guard_linux.cpp.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  walk_with_unwinder(trace);
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    locate(trace.walked[i], trace);
  }
}

const char* no_symbols()
{
  return "the executable has no symbols, nor a debug file for them";
}

image_file open_image()
{
  image_file image;
  const int file = ::open(backtrace_port::image_name, O_RDONLY | O_CLOEXEC);
  struct stat status {
  };
  if (file < 0 || ::fstat(file, &status) != 0) {
    image.unreadable = "the executable cannot be opened";
    image.error_number = errno;
    if (file >= 0) {
      ::close(file);
    }
    return image;
  }
  image.open = true;
  image.file = file;
  image.size = static_cast<std::uint64_t>(status.st_size);
  return image;  // libbacktrace places the image's addresses itself
}

}  // namespace stack_trace_detail
