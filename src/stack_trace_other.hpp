#pragma once

// Any target that is neither Linux nor Windows: the compiler's unwinder
// walks the stack, and the frames are given by address alone, since nothing
// here reads this platform's executables, under no fault guard. Included by
// stack_trace.hpp.

namespace stack_trace_detail {

inline trace_storage* storage_for_trace()
{
  static trace_storage storage;
  return &storage;
}

inline void walk(captured_trace& trace)
{
  walk_with_unwinder(trace);
}

inline const char* no_symbols()
{
  return "this platform's executables are not read";
}

inline image_file open_image()
{
  image_file image;
  image.unreadable = no_symbols();
  return image;
}

}  // namespace stack_trace_detail
