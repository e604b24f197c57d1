// The console's error stream closes a progress line before other text, and
// the drawing width follows the terminal across resizes.
#include "platform/console.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "support/process.h"

namespace calvane::platform {
namespace {

TEST(ConsoleWriterTest, ProgressLineIsClosedBeforeAnyOtherText) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"error after a progress line", {"\r\x1b[K1.0MiB/2.0MiB", "error: boom\n"}, "\r\x1b[K1.0MiB/2.0MiB\nerror: boom\n"},
      {"redraws stay on one line", {"\ra", "\rb", "warning: x\n"}, "\ra\rb\nwarning: x\n"},
      {"a closed progress line", {"\ra\n", "verifying\n"}, "\ra\nverifying\n"},
      {"text that opens its own line", {"\ra", "\ninterrupted\n"}, "\ra\ninterrupted\n"},
      {"a line in pieces", {"saved ", "x.tar\n"}, "saved x.tar\n"},
      {"nothing open", {"initializing\n", "ready\n"}, "initializing\nready\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = (dir.path() / "err").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
      ConsoleWriter w(fd, "err");
      for (const auto& s : c.writes) ASSERT_TRUE(WriteString(w, s));
    }
    ::close(fd);
    EXPECT_EQ(testing::ReadFile(path), c.want) << c.name;
  }
}

TEST(TerminalColumnsTest, FollowsTheTerminalAcrossResizes) {
  int master = -1, slave = -1;
  struct winsize ws = {};
  ws.ws_col = 60;
  ws.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_EQ(TerminalColumns(slave, 100), 60);
  ws.ws_col = 200;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  // Asked again only after the resize signal (which the kernel sends to the
  // terminal's foreground group; this process is not in it).
  raise(SIGWINCH);
  EXPECT_EQ(TerminalColumns(slave, 100), 200);
  ::close(slave);
  ::close(master);
  // No terminal: COLUMNS, else the fallback.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  setenv("COLUMNS", "77", 1);
  EXPECT_EQ(TerminalColumns(null, 100), 77);
  unsetenv("COLUMNS");
  EXPECT_EQ(TerminalColumns(null, 100), 100);
  ::close(null);
}

}  // namespace
}  // namespace calvane::platform
