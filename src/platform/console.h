// Console detection and the standard streams as writers.
#pragma once

#include <mutex>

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

// The error stream of a console program: a progress line (a write that
// starts with a carriage return and does not end its line) is closed with a
// newline before any other text, so no message lands on its end.
class ConsoleWriter : public FdWriter {
 public:
  using FdWriter::FdWriter;
  Result<size_t> Write(std::span<const char> buf) override;

 private:
  std::mutex mu_;
  bool open_ = false;  // a progress line has no newline yet
};

Writer& Stdout();
Writer& Stderr();

// Whether fd refers to a character device (a console, a terminal, /dev/null).
bool IsCharDevice(int fd);
// Whether fd is a terminal.
bool IsTerminal(int fd);
// The terminal's width in columns, 0 when fd is no terminal or it is unknown.
int TerminalWidth(int fd);
// The width to draw in on fd: the terminal's own (asked again after every
// window resize, SIGWINCH), else a positive COLUMNS, else fallback.
int TerminalColumns(int fd, int fallback);
// A positive COLUMNS, else fallback.
int ColumnsFromEnv(int fallback);

}  // namespace calvane::platform
