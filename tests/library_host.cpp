// library-host: writes "1  4" and runs a shared library's failed check.
// library-host-exported links libcheck-exported.so, whose check is this
// program's own trace, which it exports; library-host-loader (LOAD_LIBRARY)
// dlopen()s libcheck-own.so from its own folder, a library with a trace of
// its own, and exports nothing.

#include <cstdio>

#if defined(LOAD_LIBRARY)
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>
#else
#include <array>

#include "check.hpp"

extern "C" void verify_in_library();
#endif

int main()
{
  std::fputs("1  4", stdout);
#if defined(LOAD_LIBRARY)
  std::array<char, 4096> self{};
  const ssize_t size = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (size <= 0) {
    return 2;
  }
  std::string path{self.data(), static_cast<std::size_t>(size)};
  path.replace(path.rfind('/') + 1, std::string::npos, "libcheck-own.so");
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym gives every symbol as a void*
  const auto verify = reinterpret_cast<void (*)()>(::dlsym(library, "verify_in_library"));
  if (verify == nullptr) {
    return 2;
  }
  verify();
#else
  // The program's own check, which holds.
  check_equal(std::array{1}, std::array{1});
  verify_in_library();
#endif
  return 0;
}
