#include "platform/secret.h"

#include <windows.h>
#include <io.h>

#include "platform/windows_util.h"

namespace calvane::platform {

namespace {
constexpr size_t kSecretLimitBytes = 4096;
}

Result<std::string> ReadSecretLine(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD saved = 0;
  if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &saved)) {
    // A console: UTF-16 line input without echo.
    SetConsoleMode(h, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring line;
    Result<std::string> out = std::string();
    for (;;) {
      wchar_t c = 0;
      DWORD n = 0;
      if (!ReadConsoleW(h, &c, 1, &n, nullptr)) {
        out = Fail(win::SyscallError("read", GetLastError()));
        break;
      }
      if (n == 0 || c == L'\n') break;
      if (line.size() >= kSecretLimitBytes) {
        out = Fail("secret line too long");
        break;
      }
      line += c;
    }
    SetConsoleMode(h, saved);
    if (!out) return out;
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    return win::Narrow(line);
  }
  std::string line;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (h == INVALID_HANDLE_VALUE || !::ReadFile(h, &c, 1, &n, nullptr)) {
      DWORD e = h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError();
      if (e == ERROR_BROKEN_PIPE) break;
      return Fail(win::SyscallError("read", e));
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= kSecretLimitBytes) return Fail("secret line too long");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace calvane::platform
