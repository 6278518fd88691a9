// The trace of a failed check, step by step: its storage, the walk and the
// naming under the platform's guard, the checks, and the writing, again
// with the names as the symbols spell them should demangling fall short.

#include <array>
#include <cstdint>

#include "checks.hpp"
#include "platform.hpp"
#include "stack_trace.hpp"
#include "stderr_buffer.hpp"
#include "trace.hpp"
#include "writer.hpp"

namespace stack_trace_detail {
namespace {

// Walks the stack and names its frames, then checks them. The walk's frames
// are kept where a fault while naming cannot take them.
void capture(captured_trace& trace, std::uintptr_t check_pc, check_place check)
{
  const std::uintptr_t main_start = stack_trace_main_start();
  bool walked = false;
  auto work = [&] {
    walk(trace);
    if (trace.unavailable) {
      return;
    }
    fault_if_hooked("walking");
    check_walk(trace, main_start);
    if (trace.unavailable) {
      return;
    }
    walked = true;
    name_frames(trace);
    fault_if_hooked("naming");
    check_frames(trace, main_start, check_pc, check);
  };
  const guarded result = run_guarded_call(work);
  trace.cut_short = result.cut_short();
  const bool stack = result.what == fault::stack_ran_out;
  switch (result.what) {
  case fault::none:
    break;
  case fault::no_guard:
    trace.unavailable = {reason::no_guard, result.error_number};
    break;
  case fault::stack_ran_out:
  case fault::other:
    if (walked) {
      trace.leave_unnamed({stack ? reason::naming_stack_ran_out : reason::naming_faulted});
      check_frames(trace, main_start, check_pc, check);
    } else {
      trace.unavailable = {stack ? reason::walk_stack_ran_out : reason::walk_faulted};
    }
    break;
  }
}

// Writes the trace with its names demangled. The demangler takes stack in
// proportion to a name: should it fault or run out, what was written goes,
// and the trace is written again with the names as the symbols spell them.
void write_under_guard(stderr_buffer& out, captured_trace& trace, stack_trace_form form)
{
  auto demangled = [&] {
    fault_if_hooked("demangling");
    fault_if_hooked("writing");
    write_trace(out, trace, {form, true, {}});
  };
  const guarded first = run_guarded_call(demangled);
  trace.cut_short = trace.cut_short || first.cut_short();
  if (first.what == fault::none) {
    return;
  }
  out.discard();
  const finding why = first.what == fault::stack_ran_out ? finding{reason::demangling_stack_ran_out}
                      : first.what == fault::other       ? finding{reason::demangling_faulted}
                                                         : finding{};
  auto raw = [&] {
    fault_if_hooked("writing");
    write_trace(out, trace, {form, false, why});
  };
  const guarded second = run_guarded_call(raw);
  trace.cut_short = trace.cut_short || second.cut_short();
  if (second.what != fault::none) {
    out.discard();
    write_reason(out, second.what == fault::no_guard ? finding{reason::no_guard, second.error_number}
                                                     : finding{reason::writing_faulted});
  }
}

}  // namespace
}  // namespace stack_trace_detail

[[gnu::noinline]] trace_ending write_stack_trace(stack_trace_form form, const void* check_call, check_place check)
{
  using namespace stack_trace_detail;
  trace_storage* storage = hooked("no-memory") ? nullptr : storage_for_trace();
  if (storage == nullptr) {
    std::array<char, 128> line{};
    stderr_buffer out{line};
    write_reason(out, {reason::no_memory});
    out.flush();
    return trace_ending::exit;
  }
  auto& [trace, text] = *storage;
  stderr_buffer out{text};
  capture(trace, code_at(address_of(check_call)) - 1, check);
  if (trace.unavailable) {
    write_reason(out, trace.unavailable);
  } else {
    write_under_guard(out, trace, form);
  }
  out.flush();
  return trace.cut_short ? trace_ending::at_once : trace_ending::exit;
}
