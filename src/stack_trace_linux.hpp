#pragma once

// Linux: the compiler's unwinder walks the stack by the executable's unwind
// tables, and libbacktrace names the frames from the image that runs, read
// through /proc/self/exe even if its file has since been replaced or
// removed, or from the debug file its build id names. A guard keeps any
// fault while tracing from ending the run. Included by stack_trace.hpp.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <string_view>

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

// The executable is loaded at a new address on every run: its frames carry
// their offset from its start, which stays put and can be looked up in the
// file. Linked dynamically, a frame in a library is given by the library's
// name and the offset into it, as the dynamic loader knows them.
inline void place(frame& each, captured_trace& trace)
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

inline void walk(captured_trace& trace)
{
  walk_with_unwinder(trace);
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    place(trace.walked[i], trace);
  }
}

inline const char* no_symbols()
{
  return "the executable has no symbols, nor a debug file for them";
}

inline image_file open_image()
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

// ---- The fault guard ----

// Faults while tracing: the walk, the lookups and the demangler take stack,
// which a parent's limit may leave too little of, and running out raises
// SIGSEGV; damaged symbols could send a lookup astray. Either is caught on a
// stack of the handler's own, and the run ends as it should. The guard
// checks that each part of it is in place, since a parent may block the
// fault signals (the kernel then ends a process that faults) or a sandbox
// refuse the calls that set it up.
inline sigjmp_buf fault_exit{};
inline const void* fault_address = nullptr;
inline std::array<char, std::size_t{64} << 10U> fault_stack{};

inline void on_fault(int signal, siginfo_t* info, void* /*context*/)
{
  // A signal another process sent, or one left pending when the program
  // started, arrives with a code of zero or below: it is no fault of the
  // trace's, which goes on.
  if (info->si_code <= 0) {
    return;
  }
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
    struct sigaction leave {
    };
    leave.sa_sigaction = on_fault;
    leave.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&leave.sa_mask);
    sigset_t faults{};
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    const bool ready = step(sigaltstack(&own, &stack_) == 0) && step(sigaction(SIGSEGV, &leave, &segv_) == 0) &&
                       step(sigaction(SIGBUS, &leave, &bus_) == 0) &&
                       step(sigprocmask(SIG_UNBLOCK, &faults, &mask_) == 0);
    error_ = ready ? 0 : errno;
  }
  fault_guard(const fault_guard&) = delete;
  fault_guard& operator=(const fault_guard&) = delete;
  fault_guard(fault_guard&&) = delete;
  fault_guard& operator=(fault_guard&&) = delete;
  // Undoes, last first, the steps that were taken.
  ~fault_guard()
  {
    if (steps_ >= 4) {
      sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    if (steps_ >= 3) {
      sigaction(SIGBUS, &bus_, nullptr);
    }
    if (steps_ >= 2) {
      sigaction(SIGSEGV, &segv_, nullptr);
    }
    if (steps_ >= 1) {
      sigaltstack(&stack_, nullptr);
    }
  }

  // Why it is not in place, as an errno value, or 0.
  [[nodiscard]] int error() const { return error_; }

private:
  bool step(bool taken)
  {
    steps_ += taken ? 1 : 0;
    return taken;
  }

  int steps_ = 0;
  int error_ = 0;
  stack_t stack_{};
  struct sigaction segv_ {
  };
  struct sigaction bus_ {
  };
  sigset_t mask_{};
};

// Whether a fault at address is the stack running out, seen from a frame
// whose locals start at stack_top: the stack grows down from there.
inline bool stack_ran_out(int signal, const void* address, const void* stack_top)
{
  constexpr std::uintptr_t stack_reach = std::uintptr_t{1} << 30U;
  const std::uintptr_t top = address_of(stack_top);
  const std::uintptr_t at = address_of(address);
  return signal == SIGSEGV && at < top && top - at < stack_reach;
}

#define ARRAY_EXERCISE_HAS_FAULT_GUARD 1

template <typename Work>
guarded run_guarded(Work work)
{
  const fault_guard guard;
  if (guard.error() != 0) {
    return {fault::no_guard, guard.error()};
  }
  const char stack_top = 0;
  if (const int signal = sigsetjmp(fault_exit, 1); signal != 0) {
    return {stack_ran_out(signal, fault_address, &stack_top) ? fault::stack_ran_out : fault::other, 0};
  }
  work();
  return {};
}

}  // namespace stack_trace_detail
