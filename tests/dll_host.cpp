// dll-host: runs failing-check's code from failing-check.dll, which is
// linked to load where this .exe already is, so that the loader has to put
// it elsewhere and the trace's lookups have to undo that. Ends with status 3
// if the DLL was not moved after all, as then nothing is shown.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

int main()
{
  const HMODULE dll = LoadLibraryW(L"failing-check.dll");
  if (dll == nullptr) {
    return 2;
  }
  // Both are linked for the .exe's own base.
  if (dll == GetModuleHandleW(nullptr) ||
      reinterpret_cast<ULONG_PTR>(dll) ==
          0x140000000) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): compared as an address
    return 3;
  }
  const FARPROC found = GetProcAddress(dll, "main");
  if (found == nullptr) {
    return 2;
  }
  // GetProcAddress gives every function as a FARPROC; this one is int main().
  int (*run)() = nullptr;
  static_assert(sizeof run == sizeof found);
  std::memcpy(&run, &found, sizeof run);
  return run();
}
