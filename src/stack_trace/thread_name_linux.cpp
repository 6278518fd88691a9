// The thread's name on Linux (thread_name.hpp). Assumes the kernel's
// names: a thread's own through prctl(PR_GET_NAME), 15 bytes at most, and
// the main thread's in /proc/self/comm where /proc is there.

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "thread_name.hpp"

bool on_main_thread()
{
  return ::gettid() == ::getpid();
}

std::string_view current_thread_name(std::array<char, 256>& storage)
{
  using thread_name_detail::unnamed;
  if (on_main_thread()) {
    return "main";
  }
  // A thread's name starts as that of the thread that made it: one that
  // still has the main thread's was given none.
  std::array<char, 17> own{};
  if (::prctl(PR_GET_NAME, own.data()) != 0) {
    return unnamed;
  }
  const std::string_view name{own.data()};
  std::array<char, 17> first{};
  std::size_t first_size = 0;
  if (const int file = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); file >= 0) {
    ssize_t read = 0;
    do {
      read = ::read(file, first.data(), first.size() - 1);
    } while (read < 0 && errno == EINTR);
    first_size = read > 0 ? static_cast<std::size_t>(read) : 0;
    ::close(file);
  }
  // Without /proc, the kernel's name for the program is the start of its
  // file's name, which the program was most likely run by.
  std::string_view main_name{first.data(),
                             first_size > 0 && first[first_size - 1] == '\n' ? first_size - 1 : first_size};
  if (main_name.empty()) {
    main_name = program_invocation_short_name;
    main_name.remove_suffix(main_name.size() - std::min<std::size_t>(main_name.size(), 15));  // the kernel keeps 15
  }
  if (name.empty() || name == main_name) {
    return unnamed;
  }
  const std::size_t size = std::min(name.size(), storage.size());
  std::copy_n(name.begin(), size, storage.begin());
  return thread_name_detail::shown(storage.data(), size);
}
