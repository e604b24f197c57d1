#include "platform/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace calvane::platform {

Result<size_t> FdWriter::Write(std::span<const char> buf) { return WriteAllFd(fd_, buf, name_); }

Writer& Stdout() {
  static FdWriter w(1, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static FdWriter w(2, "/dev/stderr");
  return w;
}

bool IsCharDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

int TerminalWidth(int fd) {
  struct winsize ws = {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace calvane::platform
