#pragma once

#include <csignal>

// Standard output is flushed once, when the process ends, and a failure of
// that flush must not change the exit status. A pipe whose reader has gone
// would otherwise raise SIGPIPE during the flush and kill the process, so the
// signal is ignored and the write fails with EPIPE instead, which exit ignores.
inline void keep_exit_status_on_broken_stdout()
{
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}
