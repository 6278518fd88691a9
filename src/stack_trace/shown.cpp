// What of the names and places read from the image the trace may show.

#include "shown.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "plain_text.hpp"

namespace stack_trace_detail {

bool is_text(const char* name)
{
  if (name == nullptr) {
    return false;
  }
  // Damaged debug information can hand over bytes that would reach the
  // terminal as they are: C0 and C1 controls (U+009B starts an escape
  // sequence, as ESC does), and forms a decoder may read as such (overlong
  // ones, surrogates, past U+10FFFF).
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): read as bytes
  for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0;) {
    const unsigned char lead = *at++;
    const int follow = lead < 0x80              ? 0
                       : (lead & 0xe0U) == 0xc0 ? 1
                       : (lead & 0xf0U) == 0xe0 ? 2
                       : (lead & 0xf8U) == 0xf0 ? 3
                                                : -1;
    if (follow < 0) {
      return false;
    }
    char32_t code = follow == 0 ? lead : lead & (0x3fU >> static_cast<unsigned>(follow));
    for (int i = 0; i < follow; ++i) {
      if ((*at & 0xc0U) != 0x80) {
        return false;
      }
      code = (code << 6U) | (*at++ & 0x3fU);
    }
    constexpr std::array<char32_t, 4> least = {0, 0x80, 0x800, 0x10000};
    const bool overlong = code < least[static_cast<std::size_t>(follow)];
    const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
    const bool surrogate = code >= 0xd800 && code < 0xe000;
    if (overlong || control || surrogate || code > 0x10ffff) {
      return false;
    }
  }
  return true;
}

const char* shown_name(const char* name)
{
  return is_text(name) && *name != '\0' ? name : nullptr;
}

int shown_line(const char* file, int line)
{
  return shown_name(file) != nullptr && line > 0 ? line : 0;
}

std::string_view source_of(const frame& each)
{
  return source_of(each.file);
}

std::string_view source_of(const char* file)
{
  std::string_view source{file};
  if (plain_text::begins_with(source, std::string_view{"./"})) {
    source.remove_prefix(2);
  }
  return source;
}

}  // namespace stack_trace_detail
