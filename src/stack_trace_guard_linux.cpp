// Linux: the fault guard. The walk, the lookups and the demangler take
// stack, which a parent's limit may leave too little of, and running out
// raises SIGSEGV; damaged symbols could send a lookup astray. Either is
// caught on a stack of the handler's own, and the run ends as it should.
// The guard checks that each part of it is in place, since a parent may
// block the fault signals (the kernel then ends a process that faults) or a
// sandbox refuse the calls that set it up.

#include <csetjmp>
#include <csignal>
#include <cstdint>

#include <array>
#include <cerrno>

#include "stack_trace_internal.hpp"

namespace stack_trace_detail {
namespace {

sigjmp_buf fault_exit{};
// Written by the handler and read after the jump back: volatile, so that
// the read is not taken from before the fault.
const void* volatile fault_address = nullptr;
std::array<char, std::size_t{64} << 10U> fault_stack{};

void on_fault(int signal, siginfo_t* info, void* /*context*/)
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
bool stack_ran_out(int signal, const void* address, const void* stack_top)
{
  constexpr std::uintptr_t stack_reach = std::uintptr_t{1} << 30U;
  const std::uintptr_t top = address_of(stack_top);
  const std::uintptr_t at = address_of(address);
  return signal == SIGSEGV && at < top && top - at < stack_reach;
}

}  // namespace

guarded run_guarded(guarded_work work)
{
  const fault_guard guard;
  if (guard.error() != 0) {
    return {fault::no_guard, guard.error()};
  }
  const char stack_top = 0;
  if (const int signal = sigsetjmp(fault_exit, 1); signal != 0) {
    return {stack_ran_out(signal, fault_address, &stack_top) ? fault::stack_ran_out : fault::other, 0};
  }
  work.run(work.context);
  return {};
}

}  // namespace stack_trace_detail
