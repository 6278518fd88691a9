#pragma once

// A write of the whole of some bytes to a descriptor that a parent may have
// left non-blocking (a pipe others write to as well, a terminal a tool set
// so), which may then have no room for a moment: where the write would
// block, it waits for room, a few seconds at most without any, and a
// signal that cuts a write or a wait short only makes it go on. Without
// the wait EAGAIN would lose the bytes; without the bound a reader that
// never reads would hold the run for ever.

// POSIX alone: a Windows write to a console, file or pipe waits as long
// as it must.

#include <string_view>

// Writes all of bytes, or says it could not: the descriptor is gone, full
// or broken, or had no room for the whole of its patience. Out of line,
// in the stack trace's library (src/stack_trace/waiting_write.cpp): it
// runs only once a check has failed, or at exit, and a program that
// carries the check keeps none of it in its own units.
bool write_waiting(int descriptor, std::string_view bytes);
