// Reading /proc/self/maps a line at a time.

#include "maps_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace stack_trace_detail {
namespace {

// One line: "LOW-HIGH PERMS OFFSET DEVICE INODE   PATH"; false if it is not.
bool parse(std::string_view line, mapping& into)
{
  const char* const first = line.data();
  const char* const last = line.data() + line.size();
  const auto [dash, low_error] = std::from_chars(first, last, into.low, 16);
  if (low_error != std::errc{} || dash == last || *dash != '-') {
    return false;
  }
  const auto [space, high_error] = std::from_chars(dash + 1, last, into.high, 16);
  if (high_error != std::errc{} || last - space < 5 || *space != ' ') {
    return false;
  }
  into.range = {first, static_cast<std::size_t>(space - first)};
  const std::string_view permissions{space + 1, 3};
  into.accessible = permissions != "---";
  const auto path = line.find('/');
  // By position, not substr(), which could throw.
  into.path = path == std::string_view::npos ? std::string_view{} : std::string_view{first + path, line.size() - path};
  return true;
}

}  // namespace

bool read_maps(bool (*each)(const mapping& found, void* context), void* context, std::span<char> text)
{
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return false;
  }
  std::size_t held = 0;
  bool more = true;
  bool wanted = true;
  while (more && wanted) {
    const ssize_t got = ::read(maps, text.data() + held, text.size() - held);
    more = got > 0;
    held += more ? static_cast<std::size_t>(got) : 0;
    std::string_view lines{text.data(), held};
    for (std::size_t end = 0; wanted && (end = lines.find('\n')) != std::string_view::npos;) {
      mapping found;
      if (parse({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end)}, found)) {
        wanted = each(found, context);
      }
      lines.remove_prefix(end + 1);
    }
    // What is left is the start of a line: keep it for the next read.
    std::memmove(text.data(), lines.data(), lines.size());
    held = lines.size();
    if (held == text.size()) {
      held = 0;  // a line longer than the buffer, with a path too long to use: passed over
    }
  }
  ::close(maps);
  return true;
}

}  // namespace stack_trace_detail
