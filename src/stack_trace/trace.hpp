#pragma once

// A trace as the component's own files see it; nothing outside the
// stack-trace library includes this. A trace is made in steps, and each
// may fall short without costing what the ones before it found:
// 1. the walk finds each frame's address, and where its function starts,
//    from the unwind tables (the platform's part, platform.hpp);
// 2. libbacktrace names the frames from the running image's symbols and
//    line tables (naming.cpp, through backtrace_port.cpp);
// 3. the checks hold what the walk and the names say against a second
//    source, and note what they contradict (checks.cpp);
// 4. the writer writes it in the form asked for (writer.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plain_text.hpp"
#include "reasons.hpp"

namespace stack_trace_detail {

// One frame, or one function inlined into it, innermost first.
struct frame {
  std::uintptr_t pc = 0;              // the return address less one: inside the call, so inside its caller
  std::uintptr_t function_start = 0;  // where the function that holds pc starts, from the unwind tables
  std::uintptr_t stack = 0;           // where on the stack the walk found the frame (its CFA), or 0 if unknown
  std::uintptr_t offset = 0;          // pc from the start of the image, or of module
  bool in_image = false;              // in the program's own image, not a system library
  const char* module = nullptr;       // outside the image, the library it is in, if known
  const char* function = nullptr;     // as the line tables or the symbols spell it; nullptr if unknown
  const char* symbol = nullptr;       // the outermost function's name in the symbol table, if it has one
  std::uintptr_t symbol_start = 0;    // where that symbol says the function starts, as pc gives addresses
  const char* file = nullptr;         // the source, relative to the tree; nullptr if unknown
  int line = 0;
  const char* function_file = nullptr;  // the source the line tables place the symbol's start in, if known
  bool inlined = false;                 // inlined into the next frame, which shares its pc
};

// How long a trace may take, from the first timed work on. A trace takes a
// few milliseconds of the processor natively, and under a tenth of a second
// under qemu-user or the sanitizers; five seconds of the traced thread's
// own processor time is far past what any trace needs, however busy the
// machine. Work that blocks instead of computing (a read of a file that
// does not come) uses none, so a bound on the clock a user waits by, far
// past the first, ends that too: thirty seconds, which a trace that only
// waits its turn on a loaded machine, thirty copies to a processor, still
// keeps within.
inline constexpr int program_deadline_seconds = 5;
inline constexpr int program_wall_deadline_seconds = 30;
// The test build's (ARRAY_EXERCISE_TRACE_HOOKS), whose rows wait out its
// deadline many times over.
inline constexpr int hooked_deadline_seconds = 1;
inline constexpr int hooked_wall_deadline_seconds = 2;
#if defined(ARRAY_EXERCISE_TRACE_HOOKS)
inline constexpr int deadline_seconds = hooked_deadline_seconds;
inline constexpr int wall_deadline_seconds = hooked_wall_deadline_seconds;
#else
inline constexpr int deadline_seconds = program_deadline_seconds;
inline constexpr int wall_deadline_seconds = program_wall_deadline_seconds;
#endif

// The variable that asks for a trace.
inline constexpr const char* setting_variable = "ARRAY_EXERCISE_BACKTRACE";

inline constexpr std::size_t no_frame = SIZE_MAX;

// What the walk found, what the naming made of it and what the checks
// found of both, or why there is no trace.
struct captured_trace {
  static constexpr std::size_t max_frames = 64;
  std::array<frame, max_frames> walked{};  // the walk's frames, unnamed
  std::size_t walked_count = 0;
  std::size_t walked_main = no_frame;          // the walked frame whose function starts where main does
  std::array<frame, 2 * max_frames> frames{};  // the same, named, with the functions inlined into them
  std::size_t count = 0;
  std::size_t check_frame = no_frame;  // the frame of the function that holds the failed check
  std::size_t main_frame = no_frame;   // main's frame, where the short form ends
  finding unavailable;                 // why there is no trace
  std::array<finding, 12> notes{};     // what it lacks, and why
  std::size_t note_count = 0;
  bool cut_short = false;          // guarded work was jumped out of, and may have left locks held
  bool on_main_thread = true;      // the check failed on the program's main thread
  std::array<char, 8192> names{};  // storage for names the platform had to copy
  std::size_t names_used = 0;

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

inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

}  // namespace stack_trace_detail
