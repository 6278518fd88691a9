/* The floor for any program on this kernel: write the four bytes and exit. */
#include <unistd.h>

int main(void)
{
  return write(STDOUT_FILENO, "1  4", 4) == 4 ? 0 : 1;
}
