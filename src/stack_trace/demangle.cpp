// Demangling through libiberty's demangler, the one libstdc++ is built
// from, by the entry point that hands the name over in pieces instead of
// allocating it: after a fault or a deadline jumps out of it, no lock of
// the heap's is left held.

#include "demangle.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "plain_text.hpp"

#if defined(ARRAY_EXERCISE_DEMANGLER)
#include <demangle.h>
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
  // The options libstdc++'s own entry gives it: parameters and types.
  // Not 0 when it read the name.
  return cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_TYPES, append, &into) != 0 && into.size > 0
             ? demangling::done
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
