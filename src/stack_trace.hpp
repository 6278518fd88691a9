#pragma once

// The stack trace that may follow a failure report, as the program sees it.
// ARRAY_EXERCISE_BACKTRACE chooses its form, blanks around the value aside:
// unset, empty or "0" shows none, "full" every frame with its offset or
// address, and anything else the short form, which runs from the function
// that holds the failed check out to main.
//
// The trace is a component of its own, the stack-trace library, whose
// files are in src/stack_trace/. Nothing of it runs, and none of its memory
// is taken, before a check has failed and its report is out.
//
// A check may fail on any thread, and before main starts or after it
// returns: the walk then ends at the thread's first frame, or at the
// program's entry point, and the short form runs out to there. In a
// recursion, a frame met again at once, or two in turn, is written once
// with a line that says how many more times; a walk deeper than the trace
// keeps frames gives those at the check's end and at main's, and a line
// that says how many it left out between them.

#include <string_view>

enum class stack_trace_form { none, short_form, full };

// The form the environment asks for.
stack_trace_form requested_stack_trace();

// The line that follows a report without a trace: how to ask for one.
std::string_view stack_trace_hint();

// Where the report places the failed check, as the compiler recorded it.
struct check_place {
  const char* file;
  unsigned line;
};

// How a failed run may end once its trace is out: through exit(), or at
// once, when the trace cut work short that may have left a lock of the C
// library's or the loader's held, which exit()'s handlers could wait on.
enum class trace_ending { exit, at_once };

// Writes the trace of a failed check whose call into the report returns to
// check_call, and which the report places at check. Whatever goes wrong
// here, the report is already out.
[[nodiscard]] trace_ending write_stack_trace(stack_trace_form form, const void* check_call, check_place check);

// Ends the run with status at once: stdout's buffered text is written,
// and nothing else runs, neither exit handlers nor the system's own.
[[noreturn]] void end_at_once(int status);

// Ends a failed run with status through exit(), which runs the exit
// handlers and writes stdout's buffered text; or, where the process is
// already ending (exit() was called, or main returned, and an exit handler
// or a static object's destructor is running), at once, since a second
// exit() is undefined.
[[noreturn]] void end_run(int status);
