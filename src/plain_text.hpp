#pragma once

// Text handled without anything that can throw. string_view's copy and
// substr, and starts_with and ends_with through substr, throw out_of_range
// for a bad position: where nothing inlines them, as in an unoptimised
// build, that throw links libstdc++'s exception support, whose emergency
// pool takes memory from the heap at every start of the program. These do
// the same by position, and never throw.

#include <algorithm>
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

// Copies text to into, which has room for it; returns where the copy ends.
inline char* copy(std::string_view text, char* into)
{
  return std::copy_n(text.begin(), text.size(), into);
}

}  // namespace plain_text
