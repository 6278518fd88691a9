/* main's first instruction, for the stack trace's short form, which stops at
   the frame whose function starts there and so needs no names to find it.
   C++ may not name main, even to take its address; C may.

   On ELF a weak reference: a shared library that links the check then loads
   into a program that does not export its main, where this is 0 and main's
   frame is found by its name alone, if at all. */

#include <stdint.h>

#if defined(__ELF__)
#pragma weak main
#endif
int main(void);

uintptr_t stack_trace_main_start(void)
{
  return (uintptr_t)&main;
}
