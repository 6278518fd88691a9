#pragma once

// The stack trace's parts, as its own files see them; nothing outside the
// stack-trace library includes this. A trace is made in three steps, and
// each may fall short without costing what the ones before it found:
// 1. the walk finds each frame's address, and where its function starts,
//    from the unwind tables (stack_trace_unwinder.cpp, or Windows' own);
// 2. libbacktrace names the frames from the running image's symbols and
//    line tables (stack_trace_naming.cpp), through file and memory access
//    of the program's own (backtrace_port.cpp);
// 3. the trace is written in the form asked for, with names demangled
//    (stack_trace.cpp).
// What each platform supplies is declared below, and defined in a file of
// its own: stack_trace_linux.cpp with stack_trace_guard_linux.cpp,
// stack_trace_windows.cpp, or stack_trace_other.cpp for any other target.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backtrace_port.hpp"
#include "plain_text.hpp"

namespace stack_trace_detail {

// One frame, or one function inlined into it, innermost first.
struct frame {
  std::uintptr_t pc = 0;              // the return address less one: inside the call, so inside its caller
  std::uintptr_t function_start = 0;  // where the function that holds pc starts, from the unwind tables
  std::uintptr_t offset = 0;          // pc from the start of the image, or of module
  bool in_image = false;              // in the program's own image, not a system library
  const char* module = nullptr;       // outside the image, the library it is in, if known
  const char* function = nullptr;     // as the symbols spell it, mangled or not; nullptr if unknown
  const char* file = nullptr;         // the source, relative to the tree; nullptr if unknown
  int line = 0;
  bool inlined = false;  // inlined into the next frame, which shares its pc
};

// What the walk found and the naming made of it, or why there is no trace.
struct captured_trace {
  static constexpr std::size_t max_frames = 64;
  std::array<frame, max_frames> walked{};  // the walk's frames, unnamed
  std::size_t walked_count = 0;
  bool walk_complete = false;
  const char* stopped_short = nullptr;         // why the walk ended before main's frame, if it did
  const char* misplaced = nullptr;             // why its source lines are not to be trusted, if they are not
  std::array<frame, 2 * max_frames> frames{};  // the same, named, with the functions inlined into them
  std::size_t count = 0;
  const char* unavailable = nullptr;  // why there is no trace
  const char* unnamed = nullptr;      // or why its frames have no names, if they have none
  const char* incomplete = nullptr;   // or what names or source lines some lack, and why
  int error_number = 0;               // with any of these, the errno value that says more, if above 0
  bool cut_short = false;             // guarded work was jumped out of, and may have left locks held
  std::array<char, 8192> names{};     // storage for names the platform had to copy
  std::size_t names_used = 0;

  // The walk's frames, without names, for the reason given. (In place: a
  // fresh array would be a temporary as large on a stack that may be spent.)
  void leave_unnamed(const char* reason, int error)
  {
    std::copy_n(walked.begin(), walked_count, frames.begin());
    count = walked_count;
    unnamed = reason;
    incomplete = nullptr;
    error_number = error;
  }

  frame* add()
  {
    if (count == frames.size()) {
      return nullptr;
    }
    frames[count] = frame{};
    return &frames[count++];
  }

  // A copy of a name that lives as long as the trace, or nullptr if full.
  const char* keep(std::string_view name)
  {
    if (names_used + name.size() + 1 > names.size()) {
      return nullptr;
    }
    char* copy = names.data() + names_used;
    *plain_text::copy(name, copy) = '\0';
    names_used += name.size() + 1;
    return copy;
  }
};

// Everything a trace keeps: its frames and names, and the text it writes. A
// run makes at most one, in memory taken when it is asked for, so none of it
// lives on a stack that may be nearly spent, nor costs a normal run.
struct trace_storage {
  captured_trace trace;
  std::array<char, std::size_t{64} << 10U> text{};  // the whole trace, so that a fault can take it back
};

// How a piece of work that ran under run_guarded ended.
enum class fault { none, stack_ran_out, other, no_guard };

struct guarded {
  fault what = fault::none;
  int error_number = 0;  // with no_guard, why it could not be set up
};

// A piece of work for run_guarded: a function and what it works on.
struct guarded_work {
  void (*run)(void* context);
  void* context;
};

// The running image's file, open for libbacktrace, or why it is not.
struct image_file {
  bool open = false;
  backtrace_port::native_file file{};
  std::uint64_t size = 0;
  // What turns a pc of the loaded image into the address its file gives it.
  std::uintptr_t lookup_bias = 0;
  const char* unreadable = nullptr;
  int error_number = 0;
};

// ---- What each platform supplies ----

// The storage for the run's one trace, or nullptr if the system has none
// to give.
trace_storage* storage_for_trace();

// Runs work so that no fault in it can end the process. What work leaves
// half done it must not rely on; only C frames and frames without
// destructors may lie between here and a fault. A platform with nothing to
// guard against runs work as it is (stack_trace_unguarded.cpp).
guarded run_guarded(guarded_work work);

// Fills trace.walked from the caller outward: each frame's pc, its
// function's start, and its place in the image or another module.
void walk(captured_trace& trace);

// The running image's file, for libbacktrace to read.
image_file open_image();

// Why the image gives no names when it opened and read without an error.
const char* no_symbols();

// Why the image's own unwind tables are not to be walked, or nullptr. Where
// a platform reads them through the system, they are checked first.
const char* check_unwind_tables();

// ---- Shared by the parts ----

template <typename Work>
void run_work(void* context)
{
  (*static_cast<Work*>(context))();
}

// run_guarded for any callable: a lambda's frame has no destructor.
template <typename Work>
guarded run_guarded_call(Work& work)
{
  return run_guarded({run_work<Work>, &work});
}

// The walk by the compiler's unwinder, from its caller out: Linux and any
// platform but Windows (stack_trace_unwinder.cpp).
void walk_with_unwinder(captured_trace& trace);

// Names the walked frames, each function inlined into a frame as a frame
// of its own: through libbacktrace (stack_trace_naming.cpp), or not at all
// in a build without it (stack_trace_unnamed.cpp).
void name_frames(captured_trace& trace);

inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// Whether a frame is main's own, known without names: its function starts
// where main does. The short form stops there.
bool is_main(const frame& each);

// ---- Test builds only ----

// A test build of the trace (ARRAY_EXERCISE_TRACE_HOOKS) makes one step
// fall short on request, so that the tests see every way a trace can end:
// ARRAY_EXERCISE_TRACE_HOOK names the step, and a number after a colon
// gives what it needs ("open-error:32"). The program itself has no hooks.
#if defined(ARRAY_EXERCISE_TRACE_HOOKS)
bool hooked(std::string_view step);
long hooked_number(std::string_view step);
// Makes the step fault as a damaged file could, or run out of stack.
void fault_if_hooked(std::string_view step);
#else
constexpr bool hooked(std::string_view /*step*/)
{
  return false;
}
constexpr long hooked_number(std::string_view /*step*/)
{
  return 0;
}
inline void fault_if_hooked(std::string_view /*step*/) {}
#endif

}  // namespace stack_trace_detail
