// What the environment asks of the trace, and how a report tells the user
// to ask.

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "stack_trace.hpp"
#include "trace.hpp"

stack_trace_form requested_stack_trace()
{
  // The value without the blanks around it: cmd's "set NAME=full &
  // program" keeps the space before the "&".
  const char* setting = std::getenv(stack_trace_detail::setting_variable);
  std::string_view value = setting == nullptr ? "" : setting;
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  value.remove_suffix(value.size() - (value.find_last_not_of(" \t") + 1));
  if (value.empty() || value == "0") {
    return stack_trace_form::none;
  }
  return value == "full" ? stack_trace_form::full : stack_trace_form::short_form;
}

std::string_view stack_trace_hint()
{
  // Short enough for an 80-column console, which would break it in two.
  return "note: set ARRAY_EXERCISE_BACKTRACE=1 for a stack trace, =full for every frame\n";
}
