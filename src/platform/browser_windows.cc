#include "platform/browser.h"

#include <windows.h>

#include <thread>

#include "platform/windows_util.h"

namespace calvane::platform {

// opener "xdg-open" (the default of the interface) means the system's own:
// rundll32.exe url.dll,FileProtocolHandler URL. The program waits for it on
// a thread of its own and ignores how it ends.
Result<void> OpenBrowser(std::string_view url, const std::string& opener) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail("open browser: not an http or https URL");
  }
  std::wstring app;
  std::wstring cmd;
  if (opener == "xdg-open") {
    wchar_t sys[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    app = std::wstring(sys, n) + L"\\rundll32.exe";
    cmd = win::QuoteArg(app) + L" url.dll,FileProtocolHandler " + win::QuoteArg(win::Widen(url));
  } else {
    app = win::Widen(opener);
    cmd = win::QuoteArg(app) + L" " + win::QuoteArg(win::Widen(url));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(opener == "xdg-open" ? app.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Fail(win::PathError("start", opener == "xdg-open" ? win::Narrow(app) : opener, GetLastError()));
  }
  CloseHandle(pi.hThread);
  std::jthread([process = pi.hProcess] {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }).detach();
  return Ok();
}

}  // namespace calvane::platform
