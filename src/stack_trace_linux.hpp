#pragma once

// Linux: frames from GCC's libbacktrace, which walks the stack and names each
// frame from the executable's DWARF line tables and symbol table, or from a
// separate debug file found by its build id. It reads them from
// /proc/self/exe, the image that runs, even if its file has since been
// replaced or removed. Built without it, glibc's backtrace() gives the
// frames' offsets alone. Included by stack_trace.hpp.

#include <cstdint>

#include <csetjmp>
#include <csignal>

#if defined(ARRAY_EXERCISE_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#else
#include <execinfo.h>
#endif

namespace stack_trace_detail {

// Zeroed static storage costs the file nothing: it is .bss.
inline trace_storage* storage_for_trace()
{
  static trace_storage storage;
  return &storage;
}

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

// Faults while tracing. libbacktrace maps the executable's sections where
// its headers say they are, and a damaged file can put them past its end:
// reading there raises SIGBUS or SIGSEGV. The walk, the lookups and the
// demangler also take stack, which a parent's limit may leave too little of:
// running out raises SIGSEGV. Either is caught on a stack of the handler's
// own, and the run ends as it should.
inline sigjmp_buf fault_exit{};
inline const void* fault_address = nullptr;
inline std::array<char, std::size_t{64} << 10U> fault_stack{};

inline void on_fault(int signal, siginfo_t* info, void* /*context*/)
{
  fault_address = info->si_addr;
  siglongjmp(fault_exit, signal);  // NOLINT(bugprone-signal-handler,cert-msc32-c): only C frames lie between
}

class fault_guard
{
public:
  fault_guard()
  {
    stack_t own{};
    own.ss_sp = fault_stack.data();
    own.ss_size = fault_stack.size();
    sigaltstack(&own, &stack_);
    struct sigaction leave {
    };
    leave.sa_sigaction = on_fault;
    leave.sa_flags = SA_SIGINFO | SA_ONSTACK;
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
    sigaltstack(&stack_, nullptr);
  }

private:
  stack_t stack_{};
  struct sigaction bus_ {
  };
  struct sigaction segv_ {
  };
};

// What a fault at address means, seen from a frame whose locals start at
// stack_top: the stack grows down from there, so a fault below it, within a
// stack's reach, is the stack running out. Any other is otherwise.
inline const char* fault_reason(int signal, const void* address, const void* stack_top, const char* otherwise)
{
  constexpr std::uintptr_t stack_reach = std::uintptr_t{1} << 30U;
  const std::uintptr_t top = address_of(stack_top);
  const std::uintptr_t at = address_of(address);
  if (signal == SIGSEGV && at < top && top - at < stack_reach) {
    return "the stack ran out while tracing";
  }
  return otherwise;
}

inline constexpr const char* damaged_file = "the executable's file is damaged: reading it faulted";

// Runs work so that no fault in it can end the process. Returns nullptr, or
// why it stopped: otherwise, unless the stack ran out. What work leaves
// half done it must not rely on; only C frames and frames without
// destructors may lie between here and the fault.
template <typename Work>
const char* run_guarded(Work work, const char* otherwise)
{
  const fault_guard guard;
  const char stack_top = 0;
  if (const int signal = sigsetjmp(fault_exit, 1); signal != 0) {
    return fault_reason(signal, fault_address, &stack_top, otherwise);
  }
  work();
  return nullptr;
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
  bool complete = false;  // the walk reached its end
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

// The frames the walk found, each with its offset alone.
inline void place_unnamed(captured_trace& trace, const pc_list& walk)
{
  trace.count = 0;
  for (std::size_t i = 0; i < walk.count; ++i) {
    place(*trace.add(), walk.pcs[i]);
  }
}

// The walk, kept where a fault can still find it.
inline pc_list walk{};

inline void walk_and_name(captured_trace& trace)
{
  problem setup;
  backtrace_state* state = backtrace_create_state(nullptr, 0, on_error, &setup);
  // libbacktrace's own messages name files, at any length: the trace says
  // what failed in words of its own, and the errno says why.
  if (state == nullptr) {
    trace.unavailable = "it could not be set up";
    trace.error_number = setup.number;
    return;
  }
  backtrace_simple(state, 0, on_pc, on_error, &walk);
  walk.complete = true;
  bool any_named = false;  // a frame of the executable's own
  for (std::size_t i = 0; i < walk.count; ++i) {
    naming name{{}, &trace, trace.count};
    backtrace_pcinfo(state, walk.pcs[i], on_line, on_error, &name);
    if (name.error.message != nullptr && name.error.number != -1) {
      // The executable's file could not be read: the walk still stands.
      place_unnamed(trace, walk);
      trace.unnamed = "the symbols cannot be read";
      trace.error_number = name.error.number;
      return;
    }
    if (trace.count == name.first) {
      // No line tables for this pc: the frame keeps its offset, and may
      // still find its name in the symbol table.
      frame* each = trace.add();
      if (each == nullptr) {
        break;
      }
      place(*each, walk.pcs[i]);
    }
    // Code without line tables, such as the C library's, still has symbols.
    if (symbol_naming outer{{}, &trace.frames[trace.count - 1]}; outer.each->function == nullptr) {
      backtrace_syminfo(state, outer.each->pc, on_symbol, on_error, &outer);
    }
    const frame& last = trace.frames[trace.count - 1];
    any_named = any_named || (last.in_executable && last.function != nullptr);
  }
  // Libraries loaded beside it, as a sanitizer's, may still name theirs.
  if (!any_named) {
    trace.unnamed = "the executable has no symbols, nor a debug file for them";
  }
}

inline void capture(captured_trace& trace)
{
  if (const char* reason = run_guarded([&] { walk_and_name(trace); }, damaged_file); reason != nullptr) {
    if (walk.complete) {
      place_unnamed(trace, walk);
      trace.unnamed = reason;
    } else {
      trace.count = 0;
      trace.unavailable = reason;
    }
  }
}

#else

inline void capture(captured_trace& trace)
{
  static std::array<void*, captured_trace::max_frames> addresses{};
  const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
  // Past the thread's first frame some unwinders report null.
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) && addresses[i] != nullptr; ++i) {
    place(*trace.add(), address_of(addresses[i]) - 1);
  }
  trace.unnamed = "built without libbacktrace";
}

#endif

}  // namespace stack_trace_detail
