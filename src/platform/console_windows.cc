#include "platform/console.h"

#include <windows.h>
#include <io.h>

#include <mutex>

namespace calvane::platform {

namespace {

HANDLE H(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Once per process: UTF-8 for the console's code page (what child programs
// and narrow writes see) and VT sequences where the console knows them;
// where it does not, redraws stay plain carriage returns.
void PrepareConsole() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetConsoleOutputCP(CP_UTF8);
    for (DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE h = GetStdHandle(id);
      DWORD mode = 0;
      if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
      }
    }
  });
}

}  // namespace

bool IsCharDevice(int fd) {
  HANDLE h = H(fd);
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

bool IsTerminal(int fd) {
  DWORD mode = 0;
  HANDLE h = H(fd);
  bool console = h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
  if (console) PrepareConsole();
  return console;
}

int TerminalWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = H(fd);
  if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Windows sends no resize signal; the width is cheap to ask on every redraw.
int TerminalColumns(int fd, int fallback) {
  int cols = TerminalWidth(fd);
  return cols > 0 ? cols : ColumnsFromEnv(fallback);
}

}  // namespace calvane::platform
