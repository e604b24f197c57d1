// The console functions that are the same on every system.
#include <cstdlib>

#include "platform/console.h"
#include "platform/files.h"

namespace calvane::platform {

Result<size_t> FdWriter::Write(std::span<const char> buf) { return WriteAllFd(fd_, buf, name_); }

Writer& Stdout() {
  static FdWriter w(1, "/dev/stdout");
  return w;
}

Result<size_t> ConsoleWriter::Write(std::span<const char> buf) {
  if (buf.empty()) return size_t{0};
  std::lock_guard lock(mu_);
  // A leading carriage return redraws the progress line and a leading newline ends it, so only
  // other text needs the inserted break: "\r40%" then "done\n" prints "\r40%\ndone\n".
  if (open_ && buf[0] != '\r' && buf[0] != '\n') {
    static constexpr char kNewline[] = {'\n'};
    if (auto r = FdWriter::Write(kNewline); !r) return r;
  }
  open_ = buf[0] == '\r' && buf.back() != '\n';
  return FdWriter::Write(buf);
}

Writer& Stderr() {
  static ConsoleWriter w(2, "/dev/stderr");
  return w;
}

int ColumnsFromEnv(int fallback) {
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    // Trailing characters ("80x"), zero and negatives fall through to fallback; the upper bound
    // also rejects strtol's overflow result before the narrowing cast.
    if (end != env && *end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  return fallback;
}

}  // namespace calvane::platform
