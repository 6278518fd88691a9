/* The floor for a Windows console program: write the four bytes and exit. */
#include <windows.h>

int main(void)
{
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "1  4", 4, &written, NULL) && written == 4 ? 0 : 1;
}
