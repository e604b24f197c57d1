/*
 * Turns Win32 and Winsock error codes into the same error values the errno-based functions build,
 * and holds the string helpers for calling wide-character Windows functions. A DWORD code is first
 * mapped to an errno, which selects both the wording and the sentinel, while the original code
 * travels along as the native value. Paths and arguments come in as UTF-8 and are widened; system
 * texts are narrowed back to UTF-8 before they enter a message.
 */
#include "platform/errors.h"

#include <winsock2.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/windows_util.h"

namespace calvane::platform {

namespace {

// The system's own text for a Win32 code in English where installed, without
// the final period and line end.
std::string Win32Text(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text, so buf must go back through LocalFree. No arguments are passed,
  // so placeholders such as %1 have to be left unexpanded.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Language 0 lets the system choose a language it has when the English text is not installed.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n > 0 && buf) s = win::Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) s = "windows error " + std::to_string(code);
  return LowerFirstLetter(s);
}

// The text of a Win32 code: Linux's for the common cases, so that messages
// read the same on both systems, else the system's own.
std::string Win32OrErrnoText(DWORD code, int mapped) {
  // Only these kinds get the shared wording. ERROR_SHARING_VIOLATION, for example, maps to EBUSY
  // but keeps the system's own, more specific text.
  switch (mapped) {
    case ENOENT:
    case EEXIST:
    case ENOTEMPTY:
    case EACCES:
    case ENOSPC:
    case EADDRINUSE:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
      return ErrnoText(mapped);
    default:
      return Win32Text(code);
  }
}

}  // namespace

std::string ErrnoText(int code) {
  // The C runtime's texts are those of the Linux side for the common codes.
  const char* t = code > 0 && code < 100 ? std::strerror(code) : nullptr;
  // These texts take precedence over strerror. Codes of 100 and above leave t null, so one not
  // listed here ends as "errno N".
  switch (code) {
    case EADDRINUSE: return "address already in use";
    case ENOTSUP: return "operation not supported";
    case EWOULDBLOCK: return "resource temporarily unavailable";
    case ECONNRESET: return "connection reset by peer";
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "connection timed out";
    default: break;
  }
  if (!t || std::strncmp(t, "Unknown error", 13) == 0) return "errno " + std::to_string(code);
  return LowerFirstLetter(t);
}

// A full quota needs no test of its own, because ErrnoFromWin32 already folds it into ENOSPC.
bool IsNoSpace(const Error& err) { return ErrnoOf(err) == ENOSPC; }

namespace win {

int ErrnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, missing from the headers
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEACCES:
      return EACCES;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEINTR:
      return EINTR;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    default:
      // Zero means no counterpart: the message then uses the system's text, no sentinel is
      // attached, and the code survives only in SysError::native.
      return 0;
  }
}

// The DWORD parameter sets this apart from the overload taking an errno as int.
// ERROR_PATH_NOT_FOUND becomes ENOENT, so the error matches kErrNotExist while native still holds
// the Win32 code.
Error PathError(std::string_view op, std::string_view path, DWORD code) {
  const int mapped = ErrnoFromWin32(code);
  return SysErrorValue(std::string(op) + " " + std::string(path) + ": " + Win32OrErrnoText(code, mapped), mapped, code);
}

Error SyscallError(std::string_view op, DWORD code) {
  const int mapped = ErrnoFromWin32(code);
  return SysErrorValue(std::string(op) + ": " + Win32OrErrnoText(code, mapped), mapped, code);
}

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so s needs
  // no terminator and none is counted in n.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring LongPath(std::string_view path) {
  std::wstring w = Widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  if (w.empty()) return w;
  // With no buffer the returned size includes the terminator; on success the second call returns
  // the length without it. A result of full.size() or more therefore means the path no longer
  // fits, and the unprefixed form is returned.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  // A device name (CON, NUL, ...) comes back as "\\.\CON": left alone.
  if (full.starts_with(L"\\\\.\\")) return full;
  // Network paths need the UNC form: \\server\share\f becomes \\?\UNC\server\share\f, while C:\a
  // becomes \\?\C:\a.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring QuoteArg(const std::wstring& a) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three and a quote. Before other characters they
    // stay as counted.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

}  // namespace win

}  // namespace calvane::platform
