// The thread's name where the system gives the program no way to tell
// its threads apart (thread_name.hpp): every thread is taken for the main
// one.

#include <array>
#include <string_view>

#include "thread_name.hpp"

bool on_main_thread()
{
  return true;
}

std::string_view current_thread_name(std::array<char, 256>& /*storage*/)
{
  return "main";
}
