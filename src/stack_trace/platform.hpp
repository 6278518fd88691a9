#pragma once

// What each platform supplies to the trace, defined in files of its own:
// linux.cpp with guard_linux.cpp and unwind_tables_linux.cpp, windows.cpp
// with guard_windows.cpp, or other.cpp for any other target.

#include <cstdint>

#include "native_file.hpp"
#include "reasons.hpp"
#include "trace.hpp"

namespace stack_trace_detail {

// The storage for the run's one trace, or nullptr if the system has none
// to give.
trace_storage* storage_for_trace();

// How a piece of work that ran under run_guarded ended.
enum class fault { none, stack_ran_out, other, timed_out, no_guard, no_deadline };

struct guarded {
  fault what = fault::none;
  int error_number = 0;  // with no_guard or no_deadline, why it could not be set up

  // Whether the work was jumped out of, wherever it was.
  [[nodiscard]] bool cut_short() const
  {
    return what == fault::stack_ran_out || what == fault::other || what == fault::timed_out;
  }
};

// A piece of work for run_guarded: a function and what it works on.
struct guarded_work {
  void (*run)(void* context);
  void* context;
};

// Readies what the guards work with, while the trace is no deeper than its
// first frame: a check may have left little stack, and nothing can catch
// it running out until a guard is in place. Where it cannot, run_guarded
// says why.
void prepare_guarding();

// Runs work so that no fault in it can end the process, nor, if timed, the
// trace's deadline pass while it runs; timed work that would start after
// the deadline does not. The work may be left anywhere: it must keep
// nothing it relies on where a jump out would leave it half done, and the
// frames between here and a fault must have no destructor to run. A
// platform with nothing to guard against runs the work as it is.
guarded run_guarded(guarded_work work, bool timed);

// Ends what the guards took for the trace as a whole: its deadline.
void end_guarding();

// Fills trace.walked from the caller outward: each frame's pc, its
// function's start, and its place in the image or another module. Where
// the image's own unwind tables are not to be walked, it says why in
// trace.unavailable instead.
void walk(captured_trace& trace);

// The running image's file, open for libbacktrace, or why it is not.
struct image_file {
  bool open = false;
  native_file file{};
  std::uint64_t size = 0;
  // What turns a pc of the loaded image into the address its file gives it.
  std::uintptr_t lookup_bias = 0;
  finding unreadable;
};

image_file open_image();

// The file of the library that holds pc, open for libbacktrace once it is
// held to the library as loaded and has a symbol table of its own (a
// system library's exported symbols alone would name a static function
// for the one before it), with the name the loader knows the library by,
// which libbacktrace asks for it by; or not open. Linux only: on Windows a
// system DLL's frames stay given by their offset.
struct library_file {
  image_file image;
  const char* name = nullptr;
};

library_file open_library(std::uintptr_t pc);

// Why the image gives no names when it opened and read without an error.
reason no_symbols();

// main's first instruction (main_start.c): C++ may not name main.
extern "C" std::uintptr_t stack_trace_main_start();

// Where the program's first instruction is, as the loader was told: the C
// runtime's entry, whose frame is the last of the program's own. 0 where
// the platform does not say.
std::uintptr_t entry_point();

// ---- Shared by the parts ----

template <typename Work>
void run_work(void* context)
{
  (*static_cast<Work*>(context))();
}

// run_guarded for any callable: a lambda's frame has no destructor.
template <typename Work>
guarded run_guarded_call(Work& work, bool timed)
{
  return run_guarded({run_work<Work>, &work}, timed);
}

// The walk by the compiler's unwinder, from its caller out: Linux and any
// platform but Windows (unwinder.cpp).
void walk_with_unwinder(captured_trace& trace);

// Names the walked frames, each function inlined into a frame as a frame
// of its own: through libbacktrace (naming.cpp), or not at all in a build
// without it (unnamed.cpp).
void name_frames(captured_trace& trace);

// ---- Test builds only ----

// A test build of the trace (ARRAY_EXERCISE_TRACE_HOOKS) makes a real
// fault happen in one step on request, as ARRAY_EXERCISE_TRACE_HOOK names
// it: "fault-STEP" reads an address nothing maps, "divide-STEP" divides by
// zero, "stack-STEP" takes stack until there is none, "spin-STEP" works
// without end, "stall-STEP" holds the thread still past the wall-clock
// deadline, "pause-STEP" holds it a moment, short of every deadline, and
// "no-memory" refuses the trace its storage. The program itself has no hooks
// (hooks.cpp).
#if defined(ARRAY_EXERCISE_TRACE_HOOKS)
bool hooked(const char* step);
void fault_if_hooked(const char* step);
#else
constexpr bool hooked(const char* /*step*/)
{
  return false;
}
inline void fault_if_hooked(const char* /*step*/) {}
#endif

}  // namespace stack_trace_detail
