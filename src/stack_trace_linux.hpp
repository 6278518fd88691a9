#pragma once

// Linux: frames from GCC's libbacktrace, which walks the stack and names each
// frame from the executable's DWARF line tables and symbol table, or from a
// separate debug file found by its build id. Built without it, glibc's
// backtrace() gives the frames' offsets alone. Included by stack_trace.hpp.

#include <cstdint>

#if defined(ARRAY_EXERCISE_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#include <csetjmp>
#include <csignal>
#else
#include <execinfo.h>
#endif

namespace stack_trace_detail {

// Linker-defined bounds of this executable's own image.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the linker chooses these names
extern "C" [[gnu::visibility("hidden")]] const char __ehdr_start[];
extern "C" [[gnu::visibility("hidden")]] const char _end[];
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// The executable is loaded at a new address on every run: its frames carry
// their offset from its start, which stays put and can be looked up in the file.
inline void place(frame& each, std::uintptr_t pc)
{
  each.pc = pc;
  each.in_executable = pc >= address_of(__ehdr_start) && pc < address_of(_end);
  each.offset = each.in_executable ? pc - address_of(__ehdr_start) : 0;
}

#if defined(ARRAY_EXERCISE_HAVE_LIBBACKTRACE)

struct problem {
  const char* message = nullptr;  // the first libbacktrace reported
  int number = 0;                 // an errno value, 0, or -1 for missing debug information
};

// Each lookup hands libbacktrace one pointer for both of its callbacks, so
// every lookup's state begins with the problem that on_error records.
inline void on_error(void* data, const char* message, int number)
{
  auto& first = *static_cast<problem*>(data);
  if (first.message == nullptr) {
    first = {message, number};
  }
}

struct pc_list {
  problem error;
  std::array<std::uintptr_t, captured_trace::max_frames> pcs{};
  std::size_t count = 0;
};

inline int on_pc(void* data, std::uintptr_t pc)
{
  auto& list = *static_cast<pc_list*>(data);
  // The walk ends past the thread's first frame with an address of zero.
  if (pc == 0 || pc == UINTPTR_MAX) {
    return 1;
  }
  list.pcs[list.count++] = pc;
  return list.count == list.pcs.size() ? 1 : 0;
}

struct naming {
  problem error;
  captured_trace* trace;
  std::size_t first;  // the pc's first frame in the trace
};

// Called once for each function inlined at the pc, innermost first, then for
// the function that holds them.
inline int on_line(void* data, std::uintptr_t pc, const char* file, int line, const char* function)
{
  auto& name = *static_cast<naming*>(data);
  frame* each = name.trace->add();
  if (each == nullptr) {
    return 1;
  }
  if (name.trace->count > name.first + 1) {
    name.trace->frames[name.trace->count - 2].inlined = true;
  }
  place(*each, pc);
  each->function = function;
  each->file = file;
  each->line = line;
  return 0;
}

struct symbol_naming {
  problem error;
  frame* each;
};

inline void on_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                      std::uintptr_t /*size*/)
{
  static_cast<symbol_naming*>(data)->each->function = symbol;
}

// libbacktrace maps the executable's sections where its headers say they are.
// A damaged file can put them past its end, and reading there raises SIGBUS
// (or SIGSEGV): caught, the walk is abandoned and the run ends as it should.
inline sigjmp_buf fault_exit{};

inline void on_fault(int signal)
{
  siglongjmp(fault_exit, signal);  // NOLINT(bugprone-signal-handler,cert-msc32-c): only C frames lie between
}

class fault_guard
{
public:
  fault_guard()
  {
    struct sigaction leave {
    };
    leave.sa_handler = on_fault;
    sigaction(SIGBUS, &leave, &bus_);
    sigaction(SIGSEGV, &leave, &segv_);
  }
  fault_guard(const fault_guard&) = delete;
  fault_guard& operator=(const fault_guard&) = delete;
  fault_guard(fault_guard&&) = delete;
  fault_guard& operator=(fault_guard&&) = delete;
  ~fault_guard()
  {
    sigaction(SIGBUS, &bus_, nullptr);
    sigaction(SIGSEGV, &segv_, nullptr);
  }

private:
  struct sigaction bus_ {
  };
  struct sigaction segv_ {
  };
};

inline void walk_and_name(captured_trace& trace)
{
  problem setup;
  backtrace_state* state = backtrace_create_state(nullptr, 0, on_error, &setup);
  if (state == nullptr) {
    trace.unavailable = setup.message;
    trace.error_number = setup.number;
    return;
  }
  pc_list walk;
  backtrace_simple(state, 0, on_pc, on_error, &walk);
  for (std::size_t i = 0; i < walk.count; ++i) {
    naming name{{}, &trace, trace.count};
    backtrace_pcinfo(state, walk.pcs[i], on_line, on_error, &name);
    if (name.error.message != nullptr && name.error.number != -1) {
      trace.unavailable = name.error.message;
      trace.error_number = name.error.number;
      return;
    }
    if (trace.count == name.first) {
      // No debug information at all, as in a stripped executable: the frame
      // keeps its offset alone.
      frame* each = trace.add();
      if (each == nullptr) {
        break;
      }
      place(*each, walk.pcs[i]);
      trace.unnamed = name.error.message;
    }
    // Code without line tables, such as the C library's, still has symbols.
    if (symbol_naming outer{{}, &trace.frames[trace.count - 1]}; outer.each->function == nullptr) {
      backtrace_syminfo(state, outer.each->pc, on_symbol, on_error, &outer);
    }
  }
}

inline void capture(captured_trace& trace)
{
  const fault_guard guard;
  if (sigsetjmp(fault_exit, 1) != 0) {
    trace.unavailable = "reading the executable's symbols faulted: the file is damaged";
    trace.count = 0;
    return;
  }
  walk_and_name(trace);
}

#else

inline void capture(captured_trace& trace)
{
  std::array<void*, captured_trace::max_frames> addresses{};
  const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
  // Past the thread's first frame some unwinders report null.
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) && addresses[i] != nullptr; ++i) {
    place(*trace.add(), address_of(addresses[i]) - 1);
  }
  trace.unnamed = "built without libbacktrace";
}

#endif

}  // namespace stack_trace_detail
