#pragma once

// Names as the trace shows them: C++ names demangled, without the heap,
// and every name cut to a bounded length.

#include <array>
#include <cstddef>
#include <string_view>

namespace stack_trace_detail {

// The most of a name a trace shows: one joined from damaged strings can run
// to thousands of bytes.
inline constexpr std::size_t longest_name = 1024;

// The start of a name: as much of it as the trace shows, and a byte more,
// so that a longer one is known to be longer.
struct name_buffer {
  std::array<char, longest_name + 1> bytes{};
  std::size_t size = 0;

  [[nodiscard]] std::string_view text() const { return {bytes.data(), size}; }
};

enum class demangling {
  done,         // into holds the name demangled
  not_mangled,  // a name as written, such as a C function's
  unreadable,   // mangled, in a form the demangler does not read
};

// Demangles a name the Itanium C++ ABI mangles ("_Z..."). The demangler
// takes no memory but stack, in proportion to the name.
demangling demangle(const char* name, name_buffer& into);

// The part of name that the trace shows: all of it up to longest_name
// bytes, else cut where a character starts; cut says whether it was.
std::string_view bounded(std::string_view name, bool& cut);

}  // namespace stack_trace_detail
