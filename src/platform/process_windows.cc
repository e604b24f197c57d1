#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows_util.h"

namespace calvane::platform {

// Windows writes no core files; crash dumps (Windows Error Reporting) are
// turned off for this process so that no dump holds its passwords.
// The Windows heap takes blocks this big from VirtualAlloc and frees them at once.
void ReturnLargeBlocksWhenFreed() {}

Result<void> DisableCoreDumps() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return Ok();
}

std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; wargv && i < n; ++i) out.push_back(win::Narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  return out;
}

}  // namespace calvane::platform
