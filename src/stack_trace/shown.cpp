// What of the names and places read from the image the trace may show.

#include "shown.hpp"

#include <cstddef>
#include <string_view>

#include "plain_text.hpp"

namespace stack_trace_detail {

bool is_text(const char* name)
{
  return name != nullptr && plain_text::is_text(std::string_view{name});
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
