#pragma once

#include <array>
#include <csignal>
#include <cstdio>

// Standard output holds its text until the process ends, is flushed then, and
// nothing about that flush may change the exit status.
inline void prepare_stdout()
{
#if defined(SIGPIPE)
  // A reader that has gone would raise SIGPIPE during the final flush and kill
  // the process. Ignored, the write fails with EPIPE instead, and exit ignores
  // that.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(_WIN32)
  // The Windows C runtime writes a console's output at the end of every printf
  // rather than buffering it. A buffer of its own holds the text back until
  // exit there too, so a failure report still comes first.
  static std::array<char, BUFSIZ> buffer{};
  std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
#endif
}
