// The trace of a failed check, step by step: its storage, the walk and the
// naming under the platform's guard, the checks, and the writing, again
// with the names as the symbols spell them should demangling fall short.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "checks.hpp"
#include "findings.hpp"
#include "platform.hpp"
#include "stack_trace.hpp"
#include "stderr_buffer.hpp"
#include "thread_name.hpp"
#include "trace.hpp"
#include "writer.hpp"

namespace stack_trace_detail {
namespace {

// The checks again, once the frames are left without names: under a guard
// of their own, as the stack that has just run out may not hold them
// either, and in a frame of their own, which the walk's need not make
// room for. Should they fall short too, no frame is taken for the check's.
[[gnu::noinline]] void check_unnamed(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t check_pc,
                                     check_place check)
{
  auto checks = [&] { check_frames(trace, main_start, check_pc, check); };
  const guarded checked = run_guarded_call(checks, false);
  trace.cut_short = trace.cut_short || checked.cut_short();
  if (checked.what != fault::none) {
    trace.check_frame = no_frame;
    trace.main_frame = no_frame;
  }
}

// Walks the stack and names its frames, then checks them. The walk's frames
// are kept where a fault while naming cannot take them.
void capture(captured_trace& trace, std::uintptr_t check_pc, check_place check)
{
  const std::uintptr_t main_start = stack_trace_main_start();
  const std::uintptr_t entry = entry_point();
  trace.on_main_thread = ::on_main_thread();
  bool walked = false;
  auto walk_and_check = [&] {
    walk(trace);
    if (trace.unavailable) {
      return;
    }
    fault_if_hooked("walking");
    check_walk(trace, main_start, entry, check_pc);
    walked = !trace.unavailable;
  };
  auto work = [&] {
    walk_and_check();
    if (!walked) {
      return;
    }
    name_frames(trace);
    fault_if_hooked("naming");
    check_frames(trace, main_start, check_pc, check);
  };
  guarded result = run_guarded_call(work, true);
  finding unnamed{};
  if (result.what == fault::no_deadline) {
    // The walk alone ends by itself (its frames are bounded, its circles
    // found); naming, which damaged debug information can keep busy for
    // ever, is left out.
    unnamed = {reason::naming_without_deadline, result.error_number};
    result = run_guarded_call(walk_and_check, false);
  }
  trace.cut_short = result.cut_short();
  switch (result.what) {
  case fault::none:
    if (unnamed && walked) {
      leave_unnamed(trace, unnamed);
      check_unnamed(trace, main_start, check_pc, check);
    }
    break;
  case fault::no_guard:
  case fault::no_deadline:  // not from the untimed walk, the only work left then
    trace.unavailable = {reason::no_guard, result.error_number};
    break;
  case fault::stack_ran_out:
  case fault::other:
  case fault::timed_out:
    if (walked) {
      leave_unnamed(trace, {result.what == fault::stack_ran_out ? reason::naming_stack_ran_out
                            : result.what == fault::other       ? reason::naming_faulted
                                                                : reason::naming_timed_out});
      check_unnamed(trace, main_start, check_pc, check);
    } else {
      trace.unavailable = {result.what == fault::stack_ran_out ? reason::walk_stack_ran_out
                           : result.what == fault::other       ? reason::walk_faulted
                                                               : reason::walk_timed_out};
    }
    break;
  }
}

// Writes the trace with its names demangled. The demangler takes stack in
// proportion to a name: should it fault, run out or run past the deadline,
// what was written goes, and the trace is written again with the names as
// the symbols spell them, which takes no time worth a deadline.
void write_under_guard(stderr_buffer& out, captured_trace& trace, stack_trace_form form)
{
  auto demangled = [&] {
    fault_if_hooked("demangling");
    fault_if_hooked("writing");
    write_trace(out, trace, {form, true, {}});
  };
  const guarded first = run_guarded_call(demangled, true);
  trace.cut_short = trace.cut_short || first.cut_short();
  if (first.what == fault::none) {
    return;
  }
  out.discard();
  // Where the deadline passed before the names were demangled, a trace
  // without names has nothing left mangled to say so of.
  const bool any_names =
      std::any_of(trace.frames.begin(), trace.frames.begin() + static_cast<std::ptrdiff_t>(trace.count),
                  [](const frame& each) { return each.function != nullptr; });
  const finding why = first.what == fault::stack_ran_out            ? finding{reason::demangling_stack_ran_out}
                      : first.what == fault::other                  ? finding{reason::demangling_faulted}
                      : first.what == fault::timed_out && any_names ? finding{reason::demangling_timed_out}
                                                                    : finding{};
  auto raw = [&] {
    fault_if_hooked("writing");
    write_trace(out, trace, {form, false, why});
  };
  const guarded second = run_guarded_call(raw, false);
  trace.cut_short = trace.cut_short || second.cut_short();
  if (second.what != fault::none) {
    out.discard();
    write_reason(out, second.what == fault::no_guard        ? finding{reason::no_guard, second.error_number}
                      : second.what == fault::stack_ran_out ? finding{reason::walk_stack_ran_out}
                                                            : finding{reason::writing_faulted});
  }
}

}  // namespace
}  // namespace stack_trace_detail

namespace stack_trace_detail {
namespace {

// The one line of a trace that got no memory, in a frame of its own: the
// trace's frame is all that a check with its stack nearly spent must still
// have room for before the guard is in place.
[[gnu::noinline]] void write_no_memory()
{
  std::array<char, 128> line{};
  stderr_buffer out{line};
  write_reason(out, {reason::no_memory});
  out.flush();
}

}  // namespace
}  // namespace stack_trace_detail

[[gnu::noinline]] trace_ending write_stack_trace(stack_trace_form form, const void* check_call, check_place check)
{
  using namespace stack_trace_detail;
  trace_storage* storage = hooked("no-memory") ? nullptr : storage_for_trace();
  if (storage == nullptr) {
    write_no_memory();
    return trace_ending::exit;
  }
  prepare_guarding();
  auto& [trace, text] = *storage;
  capture(trace, code_at(address_of(check_call)) - 1, check);
  fault_if_hooked("between-guards");
  // Made only now, so that the walk's frame need not hold it: a check may
  // call in with its stack nearly spent.
  stderr_buffer out{text};
  if (trace.unavailable) {
    write_reason(out, trace.unavailable);
  } else {
    write_under_guard(out, trace, form);
  }
  end_guarding();
  out.flush();
  return trace.cut_short ? trace_ending::at_once : trace_ending::exit;
}
