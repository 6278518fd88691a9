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

#include <algorithm>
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
  bool library_named = false;         // in a library named from its own file, as the image is
  const char* module = nullptr;       // outside the image, the library it is in, if known
  const char* function = nullptr;     // as the line tables or the symbols spell it; nullptr if unknown
  const char* symbol = nullptr;       // the outermost function's name in the symbol table, if it has one
  std::uintptr_t symbol_start = 0;    // where that symbol says the function starts, as pc gives addresses
  const char* file = nullptr;         // the source, relative to the tree; nullptr if unknown
  int line = 0;
  const char* function_file = nullptr;  // the source the line tables place the symbol's start in, if known
  bool inlined = false;                 // inlined into the next frame, which shares its pc
  bool after_gap = false;               // the first the walk kept past the frames it left out
  // Frames no call made, each at its own address rather than a return
  // address's less one: the kernel's return from a signal handler, and
  // where a context that makecontext made began.
  bool signal_return = false;
  bool context_start = false;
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
  // A walk deeper than its storage keeps its first frames, the check's end,
  // and its last ones, main's end, and counts those between; past
  // most_walked frames, or back at a frame among its last ones, it stops.
  static constexpr std::size_t tail_frames = 24;
  static constexpr std::size_t most_walked = std::size_t{1} << 20U;
  std::array<frame, max_frames> walked;  // the walk's frames, unnamed
  std::size_t walked_count = 0;
  std::size_t walked_left_out = 0;           // frames found between the first and the last ones kept
  std::size_t tail_next = 0;                 // past the storage, the kept last frame to be replaced next
  bool walk_circled = false;                 // the walk came back to one of its last frames
  bool walk_stopped = false;                 // it went no further than most_walked frames
  bool walk_ended = false;                   // the unwind tables say the last frame has no caller
  frame last_walked{};                       // the frame the walk found last
  std::size_t walked_main = no_frame;        // the walked frame whose function starts where main does
  std::array<frame, 2 * max_frames> frames;  // the same, named, with the functions inlined into them
  std::size_t count = 0;
  std::size_t check_frame = no_frame;  // the frame of the function that holds the failed check
  std::size_t main_frame = no_frame;   // main's frame, where the short form ends
  finding unavailable;                 // why there is no trace
  std::array<finding, 12> notes{};     // what it lacks, and why
  std::size_t note_count = 0;
  bool cut_short = false;        // guarded work was jumped out of, and may have left locks held
  bool on_main_thread = true;    // the check failed on the program's main thread
  std::array<char, 8192> names;  // storage for names the platform had to copy
  std::size_t names_used = 0;

  // Starts a walk afresh.
  void begin_walk()
  {
    walked_count = 0;
    walked_left_out = 0;
    tail_next = 0;
    walk_circled = false;
    walk_stopped = false;
    walk_ended = false;
    last_walked = {};
  }

  // Keeps a frame the walk found; false where the walk is to go no further.
  bool keep_walked(const frame& each)
  {
    constexpr std::size_t head = max_frames - tail_frames;
    last_walked = each;
    if (walked_count < max_frames) {
      walked[walked_count++] = each;
      return true;
    }
    for (std::size_t i = head; i < max_frames; ++i) {
      if (each.stack != 0 && walked[i].pc == each.pc && walked[i].stack == each.stack) {
        walk_circled = true;
        return false;
      }
    }
    if (walked_count + walked_left_out >= most_walked) {
      walk_stopped = true;
      return false;
    }
    walked[head + tail_next] = each;
    tail_next = (tail_next + 1) % tail_frames;
    ++walked_left_out;
    return true;
  }

  // The frame kept last, which the walk may learn more of from the next.
  frame& last_kept()
  {
    constexpr std::size_t head = max_frames - tail_frames;
    return walked_left_out == 0 ? walked[walked_count - 1] : walked[head + (tail_next + tail_frames - 1) % tail_frames];
  }

  // Puts the last frames kept in the order the walk found them.
  void end_walk()
  {
    constexpr auto head = static_cast<std::ptrdiff_t>(max_frames - tail_frames);
    if (walked_left_out > 0) {
      std::rotate(walked.begin() + head, walked.begin() + head + static_cast<std::ptrdiff_t>(tail_next), walked.end());
      walked[max_frames - tail_frames].after_gap = true;
    }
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
// The arrays are left to their storage, which the system hands over zeroed
// (or static), and each element is written before it is read: filling
// them again would write every page of them.
struct trace_storage {
  captured_trace trace;
  std::array<char, std::size_t{64} << 10U> text;  // the whole trace, so that a fault can take it back
};

// Whether the frame was looked up in its own module's file: the image's,
// or a library's.
inline bool named_from_file(const frame& each)
{
  return each.in_image || each.library_named;
}

inline std::uintptr_t address_of(const void* pointer)
{
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): frames are placed by comparing addresses
  return reinterpret_cast<std::uintptr_t>(pointer);
}

}  // namespace stack_trace_detail
