// Console detection and the standard streams as writers.
#pragma once

#include "base/io.h"

namespace calvane::platform {

// Writes everything to a file descriptor; errors read "write NAME: reason".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  Result<size_t> Write(std::span<const char> buf) override;

 private:
  int fd_;
  const char* name_;
};

Writer& Stdout();
Writer& Stderr();

// Whether fd refers to a character device (a console, a terminal, /dev/null).
bool IsCharDevice(int fd);
// Whether fd is a terminal.
bool IsTerminal(int fd);
// The terminal's width in columns, 0 when fd is no terminal or it is unknown.
int TerminalWidth(int fd);

}  // namespace calvane::platform
