/*
 * Reads one line a byte at a time, with terminal echo turned off before the loop and the saved
 * settings put back after it, on read errors too.
 */
#include "platform/secret.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace calvane::platform {

namespace {
constexpr size_t kSecretLimitBytes = 4096;
}

Result<std::string> ReadSecretLine(int fd) {
  termios saved{};
  const bool tty = isatty(fd) == 1 && tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  Result<std::string> out = std::string();
  for (;;) {
    char c = 0;
    // One byte per call leaves input after the newline unread for the next reader of fd.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = Fail(SyscallError("read", errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    // The newline is tested first, so a line of exactly 4096 bytes still passes.
    if (line.size() >= kSecretLimitBytes) {
      out = Fail("secret line too long");
      break;
    }
    line += c;
  }
  if (tty) (void)tcsetattr(fd, TCSAFLUSH, &saved);
  if (!out) return out;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace calvane::platform
