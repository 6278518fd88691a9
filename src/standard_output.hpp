#pragma once

#include <array>
#include <csignal>
#include <cstdio>

// Writes what stdout holds, and leaves stdio none of it to write, waiting
// for room where a parent handed stdout down non-blocking. Every program
// that links the stack trace runs it at exit, after every exit handler and
// static object's destructor, and before stdio's own flush; it is the
// trace's (src/stack_trace/ending.cpp).
void finish_stdout();

// Standard output holds its text until the process ends and is flushed then,
// and no way in which that flush can fail may change the exit status.
//
// On Linux a failed write(2) reports an error (EBADF, ENOSPC, EDQUOT, EIO,
// EAGAIN, ...) that exit() ignores, except in two cases where the kernel also
// sends a signal whose default action ends the process: SIGPIPE for a pipe or
// socket with no reader, and SIGXFSZ for a file past the size limit
// (RLIMIT_FSIZE) that a parent may set. Blocked, each stays pending, which
// exit() leaves be, and the write fails with EPIPE or EFBIG like the others.
// One call blocks both; should a sandbox refuse it, they are ignored
// instead, which does as well. On Windows WriteFile only returns an error,
// for a console, file, pipe or device alike, and the C runtime's exit
// ignores it.
inline void prepare_stdout()
{
#if defined(SIGPIPE) && defined(SIGXFSZ)
  sigset_t ending{};
  sigemptyset(&ending);
  sigaddset(&ending, SIGPIPE);
  sigaddset(&ending, SIGXFSZ);
  if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
  }
#endif
  // A buffer of the program's own: the text never waits on the heap, so a
  // parent's memory limit cannot turn stdout unbuffered and put "1  4" ahead
  // of a failure report. The Windows C runtime would also write a console's
  // output at the end of every printf instead of holding it until exit; it
  // treats _IOLBF as full buffering, which is what holds it.
  static std::array<char, BUFSIZ> buffer{};
  std::setvbuf(stdout, buffer.data(), _IOLBF, buffer.size());
}
