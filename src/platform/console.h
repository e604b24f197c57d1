// Console detection.
#pragma once

namespace calvane::platform {

// Whether fd refers to a character device (a console, a terminal, /dev/null).
bool IsCharDevice(int fd);
// Whether fd is a terminal.
bool IsTerminal(int fd);
// The terminal's width in columns, 0 when fd is no terminal or it is unknown.
int TerminalWidth(int fd);

}  // namespace calvane::platform
