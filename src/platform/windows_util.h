// Helpers of the Windows side of the platform folder only: UTF-8 <-> UTF-16
// at the system boundary, paths in their long form, and Win32 errors as the
// same error values the Linux side makes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane::platform::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);
// path as the system's wide form that has no MAX_PATH limit ("\\?\C:\..."),
// made absolute against the current folder; "/" counts as a separator.
// Device paths ("\\.\...") are passed through unchanged.
std::wstring LongPath(std::string_view path);

// One argument of a command line, quoted as CommandLineToArgvW (and the C
// runtime) read it back.
std::wstring QuoteArg(const std::wstring& a);

// The errno a Win32 or Winsock error code corresponds to, 0 when none does.
int ErrnoFromWin32(DWORD code);
// "op path: reason" and "op: reason" for a Win32 error code.
Error PathError(std::string_view op, std::string_view path, DWORD code);
Error SyscallError(std::string_view op, DWORD code);

// A handle closed when the holder goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace calvane::platform::win
