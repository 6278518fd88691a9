// Linked into failing-check-hooked: asked by ARRAY_EXERCISE_TEST_PENDING_MARK,
// an exit handler that names the signals pending as the run ends, so that
// the tests see that those a parent blocked, which another process sent
// while the trace ran, stay pending as they would without the trace.

#if !defined(_WIN32)
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void say_pending()
{
  sigset_t pending{};
  sigpending(&pending);
  std::fputs("pending:", stderr);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&pending, signal) == 1) {
      std::fprintf(stderr, " %d", signal);
    }
  }
  std::fputs("\n", stderr);
}

[[maybe_unused]] const bool pending_mark =
    std::getenv("ARRAY_EXERCISE_TEST_PENDING_MARK") != nullptr && std::atexit(say_pending) == 0;

}  // namespace
#endif
