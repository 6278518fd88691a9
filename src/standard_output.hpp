#pragma once

#include <array>
#include <csignal>
#include <cstdio>

// Standard output holds its text until the process ends and is flushed then,
// and no way in which that flush can fail may change the exit status.
//
// On Linux a failed write(2) reports an error (EBADF, ENOSPC, EDQUOT, EIO,
// EAGAIN, ...) that exit() ignores, except in two cases where the kernel also
// raises a signal whose default action ends the process: SIGPIPE for a pipe or
// socket with no reader, and SIGXFSZ for a file past the size limit
// (RLIMIT_FSIZE) that a parent may set. With both ignored those writes fail
// with EPIPE and EFBIG like the others. On Windows WriteFile only returns an
// error, for a console, file, pipe or device alike, and the C runtime's exit
// ignores it.
inline void prepare_stdout()
{
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // A buffer of the program's own: the text never waits on the heap, so a
  // parent's memory limit cannot turn stdout unbuffered and put "1  4" ahead
  // of a failure report. The Windows C runtime would also write a console's
  // output at the end of every printf instead of holding it until exit; it
  // treats _IOLBF as full buffering, which is what holds it.
  static std::array<char, BUFSIZ> buffer{};
  std::setvbuf(stdout, buffer.data(), _IOLBF, buffer.size());
}
