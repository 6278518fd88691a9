// console-host: runs a Windows program in a console of its own, as a
// terminal application hosts one, and reports what that console shows
// once the program has ended.
//
// Usage: console-host PROGRAM
// PROGRAM may be a Unix path, which Wine finds under drive Z:. The report
// goes to the host's own standard output:
//   exit STATUS
//   width COLUMNS
//   cursor COLUMN ROW
//   row TEXT        one for each row from the top down to the last that
//                   holds text or the cursor, trailing spaces dropped
// On an error it writes "error: WHAT CODE" and exits with 2.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

HANDLE report_to = INVALID_HANDLE_VALUE;

void say(const std::string& text)
{
  DWORD written = 0;
  WriteFile(report_to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int fail(const char* what)
{
  say(std::string{"error: "} + what + " " + std::to_string(GetLastError()) + "\n");
  return 2;
}

std::wstring windows_path(std::wstring path)
{
  if (path.starts_with(L"/")) {
    path.insert(0, L"Z:");
  }
  for (auto& each : path) {
    each = each == L'/' ? L'\\' : each;
  }
  return path;
}

HANDLE open_console(const wchar_t* name)
{
  // Inherited, so that the program can be given them as its streams.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                     0, nullptr);
}

std::string row_text(HANDLE screen, SHORT width, SHORT row)
{
  std::wstring cells(static_cast<std::size_t>(width), L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(width), COORD{0, row}, &read);
  std::string text;
  for (DWORD i = 0; i < read; ++i) {
    text.push_back(cells[i] < 0x80 ? static_cast<char>(cells[i]) : '?');
  }
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
  // The report goes where the host's own output went before it took a
  // console of its own.
  report_to = GetStdHandle(STD_OUTPUT_HANDLE);
  if (argc != 2) {
    say("usage: console-host PROGRAM\n");
    return 2;
  }
  FreeConsole();
  if (AllocConsole() == 0) {
    return fail("AllocConsole");
  }
  const HANDLE screen = open_console(L"CONOUT$");
  const HANDLE input = open_console(L"CONIN$");
  if (screen == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
    return fail("CreateFile CONOUT$/CONIN$");
  }

  std::wstring command = L"\"" + windows_path(argv[1]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = screen;
  startup.hStdError = screen;
  PROCESS_INFORMATION started{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started) == 0) {
    return fail("CreateProcess");
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(started.hProcess, &status);

  CONSOLE_SCREEN_BUFFER_INFO shown{};
  if (GetConsoleScreenBufferInfo(screen, &shown) == 0) {
    return fail("GetConsoleScreenBufferInfo");
  }
  std::string report = "exit " + std::to_string(status) + "\nwidth " + std::to_string(shown.dwSize.X) + "\ncursor " +
                       std::to_string(shown.dwCursorPosition.X) + " " + std::to_string(shown.dwCursorPosition.Y) + "\n";
  SHORT last = shown.dwCursorPosition.Y;
  for (SHORT row = 0; row < shown.dwSize.Y; ++row) {
    if (!row_text(screen, shown.dwSize.X, row).empty()) {
      last = std::max(last, row);
    }
  }
  for (SHORT row = 0; row <= last; ++row) {
    report += "row " + row_text(screen, shown.dwSize.X, row) + "\n";
  }
  say(report);
  return 0;
}
