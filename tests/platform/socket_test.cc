/*
 * Checks how AcceptSocket reports its outcomes on a loopback listener: a connection, nothing
 * waiting, a lasting failure and a passing shortage of descriptors. The fields fd, err and
 * temporary together tell them apart. Because the listener does not block, the tests poll it after
 * dialling and before they accept.
 */
#include "platform/socket.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "http/raw_conn.h"

namespace calvane::platform {
namespace {

// A non-blocking loopback listener and its port.
std::pair<SocketFd, int> Listener() {
  // Port 0 lets the system pick a free port, which is read back below.
  auto fd = ListenTCP("127.0.0.1", "0", "127.0.0.1:0", 8, false);
  EXPECT_TRUE(fd.has_value());
  // EXPECT_TRUE does not stop the helper, so callers check for kNoSocket themselves.
  if (!fd) return {kNoSocket, 0};
  EXPECT_TRUE(SetSocketNonBlocking(*fd).has_value());
  int port = 0;
  SocketLocalAddress(*fd, &port);
  return {*fd, port};
}

TEST(SocketTest, AcceptTellsNothingWaitingFromABrokenListener) {
  auto [listener, port] = Listener();
  ASSERT_NE(listener, kNoSocket);

  // With no client yet, there is neither a socket nor an error.
  Accepted none = AcceptSocket(listener);
  EXPECT_EQ(none.fd, kNoSocket);
  EXPECT_FALSE(none.err) << none.err.message();

  int client = http::Dial(port);
  PollItem p{listener, kPollIn};
  ASSERT_EQ(PollSockets(&p, 1, 60000), 1);
  Accepted one = AcceptSocket(listener);
  EXPECT_NE(one.fd, kNoSocket);
  EXPECT_FALSE(one.err);
  CloseSocket(one.fd);
  ::close(client);

  auto waker = Waker::Create();
  ASSERT_TRUE(waker.has_value());
  ShutdownSocket(listener, ShutdownHow::kBoth);
  struct Case {
    const char* name;
    SocketFd fd;
    const char* message;
  };
  // A listener that was shut down and a descriptor that is no socket both fail for good, so
  // neither may be marked temporary.
  const Case broken[] = {
      {"shut down", listener, "accept: invalid argument"},
      {"no socket", waker->fd(), "accept: socket operation on non-socket"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    Accepted a = AcceptSocket(c.fd);
    EXPECT_EQ(a.fd, kNoSocket);
    EXPECT_EQ(a.err.message(), c.message);
    EXPECT_FALSE(a.temporary);
  }
  CloseSocket(listener);
}

TEST(SocketTest, RunningOutOfDescriptorsIsTemporary) {
  auto [listener, port] = Listener();
  ASSERT_NE(listener, kNoSocket);
  int client = http::Dial(port);
  PollItem p{listener, kPollIn};
  ASSERT_EQ(PollSockets(&p, 1, 60000), 1);

  // Every descriptor below a lowered limit in use.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one above the higher descriptor: with 5 and 6 it becomes 7, which allows 0 to 6.
  // Duplicating until failure then fills the gaps.
  low.rlim_cur = static_cast<rlim_t>(std::max(listener, static_cast<SocketFd>(client)) + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  const int any = static_cast<int>(listener);
  for (int fd = ::dup(any); fd >= 0; fd = ::dup(any)) fillers.push_back(fd);
  Accepted full = AcceptSocket(listener);
  // Descriptors and limit are restored before the result is checked, so a failed expectation
  // cannot leave later tests short of them.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(full.fd, kNoSocket);
  EXPECT_EQ(full.err.message(), "accept: too many open files");
  EXPECT_TRUE(full.temporary);

  // The connection is still there once descriptors are free again.
  Accepted later = AcceptSocket(listener);
  EXPECT_NE(later.fd, kNoSocket);
  CloseSocket(later.fd);
  ::close(client);
  CloseSocket(listener);
}

}  // namespace
}  // namespace calvane::platform
