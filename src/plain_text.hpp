#pragma once

// Text handled without anything that can throw. string_view's copy and
// substr, and starts_with and ends_with through substr, throw out_of_range
// for a bad position: where nothing inlines them, as in an unoptimised
// build, that throw links libstdc++'s exception support, whose emergency
// pool takes memory from the heap at every start of the program. These do
// the same by position, and never throw.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace plain_text {

// Whether text holds part at position at.
template <typename Char>
constexpr bool holds_at(std::basic_string_view<Char> text, std::size_t at, std::basic_string_view<Char> part)
{
  return at <= text.size() && text.size() - at >= part.size() &&
         std::equal(part.begin(), part.end(), text.begin() + at);
}

template <typename Char>
constexpr bool begins_with(std::basic_string_view<Char> text, std::basic_string_view<Char> start)
{
  return holds_at(text, 0, start);
}

template <typename Char>
constexpr bool ends_with(std::basic_string_view<Char> text, std::basic_string_view<Char> end)
{
  return text.size() >= end.size() && holds_at(text, text.size() - end.size(), end);
}

// Whether bytes can reach a terminal as they are: well-formed UTF-8
// without C0 or C1 controls (U+009B starts an escape sequence, as ESC
// does), nor forms a decoder may read as such (overlong ones, surrogates,
// past U+10FFFF).
inline bool is_text(std::string_view bytes)
{
  for (std::size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[at++]);
    if (lead >= 0x20 && lead < 0x7f) {
      continue;  // printable ASCII, most of any name
    }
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
      if (at == bytes.size() || (static_cast<unsigned char>(bytes[at]) & 0xc0U) != 0x80) {
        return false;
      }
      code = (code << 6U) | (static_cast<unsigned char>(bytes[at++]) & 0x3fU);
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

// Copies text to into, which has room for it; returns where the copy ends.
inline char* copy(std::string_view text, char* into)
{
  return std::copy_n(text.begin(), text.size(), into);
}

}  // namespace plain_text
