/* main's first instruction, for the stack trace's short form, which stops at
   the frame whose function starts there and so needs no names to find it.
   C++ may not name main, even to take its address; C may. */

#include <stdint.h>

int main(void);

uintptr_t stack_trace_main_start(void)
{
  return (uintptr_t)&main;
}
