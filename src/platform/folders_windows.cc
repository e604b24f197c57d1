#include "platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows_util.h"

namespace calvane::platform {

namespace {

// A known folder as the system reports it; empty when it has none.
std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p) == S_OK && p) out = win::Narrow(p);
  CoTaskMemFree(p);
  return out;
}

std::string Getenv(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? win::Narrow(v) : "";
}

}  // namespace

Result<std::string> UserHomeDir() {
  std::string h = KnownFolder(FOLDERID_Profile);
  if (h.empty()) h = Getenv(L"USERPROFILE");
  if (h.empty()) return Fail("%USERPROFILE% is not defined");
  return h;
}

// The roaming application-data folder: settings follow the user to other machines.
Result<std::string> UserConfigDir() {
  std::string d = KnownFolder(FOLDERID_RoamingAppData);
  if (d.empty()) d = Getenv(L"APPDATA");
  if (d.empty()) return Fail("%AppData% is not defined");
  return d;
}

// The local application-data folder: part files are large and stay on this machine.
Result<std::string> UserCacheDir() {
  std::string d = KnownFolder(FOLDERID_LocalAppData);
  if (d.empty()) d = Getenv(L"LOCALAPPDATA");
  if (d.empty()) return Fail("%LocalAppData% is not defined");
  return d;
}

Result<std::string> DownloadsDir() {
  std::string d = KnownFolder(FOLDERID_Downloads);
  if (!d.empty()) return d;
  auto home = UserHomeDir();
  if (!home) return home;
  return *home + "\\Downloads";
}

}  // namespace calvane::platform
