/*
 * Works out the user's folders from environment variables, without checking that they exist. An
 * XDG variable wins over a folder under $HOME, and a relative one is an error, not a reason to
 * fall back. DownloadsDir builds on the home and config lookups: it reads user-dirs.dirs and hands
 * the text to a small line parser.
 */
#include "platform/folders.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/files.h"

namespace calvane::platform {

namespace {

// user-dirs.dirs is a small shell fragment; anything bigger is not one.
constexpr int64_t kUserDirsMaxBytes = 64 * 1024;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a double-quoted
// "$HOME/..." or absolute path; empty when absent or of another form.
std::string DownloadDirFromUserDirs(std::string_view text, const std::string& home) {
  // A later valid line replaces an earlier one, as in a shell; malformed lines are skipped.
  std::string found;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view v = line.substr(kKey.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME/") || v == "$HOME") {
      // "$HOME" is five characters, so "$HOME/Files" with home "/home/u" becomes "/home/u/Files".
      found = home + std::string(v.substr(5));
    } else if (v.starts_with("/")) {
      found = std::string(v);
    }
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

}  // namespace

Result<std::string> UserHomeDir() {
  std::string h = Getenv("HOME");
  if (h.empty()) return Fail("$HOME is not defined");
  return h;
}

Result<std::string> UserConfigDir() {
  std::string x = Getenv("XDG_CONFIG_HOME");
  if (!x.empty()) {
    if (x[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return x;
  }
  std::string h = Getenv("HOME");
  if (h.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return h + "/.config";
}

Result<std::string> UserCacheDir() {
  std::string x = Getenv("XDG_CACHE_HOME");
  if (!x.empty()) {
    if (x[0] != '/') return Fail("path in $XDG_CACHE_HOME is relative");
    return x;
  }
  std::string h = Getenv("HOME");
  if (h.empty()) return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return h + "/.cache";
}

Result<std::string> DownloadsDir() {
  auto home = UserHomeDir();
  if (!home) return home;
  // A failure here, such as a relative $XDG_CONFIG_HOME or a missing or oversized file, falls
  // through to the default; an unset or empty $HOME has already failed the call.
  if (auto cfg = UserConfigDir()) {
    if (auto text = ReadFile(*cfg + "/user-dirs.dirs", kUserDirsMaxBytes)) {
      std::string d = DownloadDirFromUserDirs(*text, *home);
      if (!d.empty()) return d;
    }
  }
  return *home + "/Downloads";
}

}  // namespace calvane::platform
