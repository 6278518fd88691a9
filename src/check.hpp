#pragma once

// Checks stop the run at once. A failed check writes its report to stderr and
// exits with check_failure_status; exit() then flushes whatever stdout still
// holds, so on a shared console or pipe the report always comes first. A
// check that fails while the process is already ending flushes stdout itself
// and ends the run, for exit() may not be called twice.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <source_location>

#include "stack_trace.hpp"
#include "stderr_buffer.hpp"
#include "thread_name.hpp"

inline constexpr int check_failure_status = 101;

namespace check_detail {

template <std::integral T, std::size_t N>
void add_list(stderr_buffer& out, const std::array<T, N>& values)
{
  out.text("[");
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) {
      out.text(", ");
    }
    out.number(values[i]);
  }
  out.text("]");
}

// Where a report is put together: its text, and the thread's name.
struct report_room {
  std::array<char, 4096> bytes;
  std::array<char, 256> name;
};

// A check may fail with its stack all but spent, so the report is put
// together here, not there; one that fails while another thread's report
// holds this room takes room of its own, on its stack.
inline report_room shared_report_room{};
inline std::atomic_flag shared_report_room_taken = ATOMIC_FLAG_INIT;

template <std::integral T, std::size_t N>
void compose_report(report_room& room, const std::array<T, N>& left, const std::array<T, N>& right,
                    const std::source_location& where, bool with_hint)
{
  stderr_buffer out{room.bytes};
  out.text("thread '");
  out.text(current_thread_name(room.name));
  out.text("' stopped at a failed check at ");
  out.text(where.file_name());
  out.text(":");
  out.number(where.line());
  out.text(":");
  out.number(where.column());
  out.text(":\ncheck `left == right` failed\n  left: ");
  add_list(out, left);
  out.text("\n right: ");
  add_list(out, right);
  out.text("\n");
  if (with_hint) {
    out.text(stack_trace_hint());
  }
  out.flush();
}

template <std::integral T, std::size_t N>
[[gnu::noinline]] void write_report_on_the_stack(const std::array<T, N>& left, const std::array<T, N>& right,
                                                 const std::source_location& where, bool with_hint)
{
  report_room room{};
  compose_report(room, left, right, where, with_hint);
}

// Builds the report and writes it in one piece. A function of its own that
// returns, so that its stack canary is checked.
template <std::integral T, std::size_t N>
[[gnu::noinline]] void write_report(const std::array<T, N>& left, const std::array<T, N>& right,
                                    const std::source_location& where, bool with_hint)
{
  if (shared_report_room_taken.test_and_set()) {
    write_report_on_the_stack(left, right, where, with_hint);
    return;
  }
  compose_report(shared_report_room, left, right, where, with_hint);
  shared_report_room_taken.clear();
}

// The report leaves before any stack trace is attempted, so nothing that
// goes wrong while tracing can cost it.
template <std::integral T, std::size_t N>
[[noreturn, gnu::noinline, gnu::cold]] void fail_equal(const std::array<T, N>& left, const std::array<T, N>& right,
                                                       const std::source_location& where)
{
  // Where the failed check called in from: the trace starts at this frame.
  const void* check_call = __builtin_return_address(0);
  const auto trace = requested_stack_trace();
  write_report(left, right, where, trace == stack_trace_form::none);
  if (trace != stack_trace_form::none &&
      write_stack_trace(trace, check_call, {where.file_name(), where.line()}) == trace_ending::at_once) {
    end_at_once(check_failure_status);
  }
  end_run(check_failure_status);
}

}  // namespace check_detail

// Stops the run with a report unless left and right hold the same values,
// position by position. Always inlined, so that the report function is called
// straight from the function that holds the check, whatever the optimisation.
template <std::integral T, std::size_t N>
[[gnu::always_inline]] inline void check_equal(const std::array<T, N>& left, const std::array<T, N>& right,
                                               const std::source_location where = std::source_location::current())
{
  if (left != right) [[unlikely]] {
    check_detail::fail_equal(left, right, where);
  }
}
