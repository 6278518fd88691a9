// Demangling through libstdc++'s own demangler, by the entry point that
// hands the name over in pieces instead of allocating it: after a fault or
// a deadline jumps out of it, no lock of the heap's is left held.

#include "demangle.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "plain_text.hpp"

#if defined(ARRAY_EXERCISE_DEMANGLER)
// libstdc++'s allocation-free demangler (libsupc++'s cp-demangle.c), which
// no header declares: 0 when it read the name, below 0 when not.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): libstdc++ names it
extern "C" int __gcclibcxx_demangle_callback(const char* mangled, void (*piece)(const char*, std::size_t, void*),
                                             void* opaque);
#endif

namespace stack_trace_detail {
namespace {

[[maybe_unused]] void append(const char* piece, std::size_t size, void* opaque)
{
  auto& into = *static_cast<name_buffer*>(opaque);
  const std::size_t count = std::min(size, into.bytes.size() - into.size);
  std::copy_n(piece, count, into.bytes.begin() + static_cast<std::ptrdiff_t>(into.size));
  into.size += count;
}

}  // namespace

demangling demangle(const char* name, name_buffer& into)
{
  into.size = 0;
  if (!plain_text::begins_with(std::string_view{name}, std::string_view{"_Z"})) {
    return demangling::not_mangled;
  }
#if defined(ARRAY_EXERCISE_DEMANGLER)
  return __gcclibcxx_demangle_callback(name, append, &into) == 0 && into.size > 0 ? demangling::done
                                                                                  : demangling::unreadable;
#else
  return demangling::unreadable;
#endif
}

std::string_view bounded(std::string_view name, bool& cut)
{
  cut = name.size() > longest_name;
  if (!cut) {
    return name;
  }
  std::size_t end = longest_name;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0U) == 0x80) {
    --end;
  }
  return {name.begin(), name.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace stack_trace_detail
