// The stream sockets of the HTTP server: listening, accepting, sending
// without a broken-pipe signal, waiting on several at once, and a wake-up
// that such a wait can include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace calvane::platform {

// Makes the socket library ready (Winsock's start-up; nothing on Linux).
// Every function here calls it; other users of the system's socket calls
// call it first.
void EnsureSockets();

// A socket: a descriptor on Linux, a SOCKET on Windows.
using SocketFd = intptr_t;
inline constexpr SocketFd kNoSocket = -1;

// Readiness asked for and reported by PollSockets.
inline constexpr short kPollIn = 0x1;
inline constexpr short kPollOut = 0x2;
// The peer closed its side (asked for; reported with kPollHup too).
inline constexpr short kPollPeerClosed = 0x4;
// Reported only.
inline constexpr short kPollHup = 0x8;
inline constexpr short kPollErr = 0x10;
inline constexpr short kPollInvalid = 0x20;

struct PollItem {
  SocketFd fd = kNoSocket;
  short events = 0;
  short revents = 0;
};

// Waits until one of items is ready or timeout_ms passes (< 0: no limit).
// The number of ready items, 0 on time-out, < 0 on an error. An interrupted
// wait is resumed.
int PollSockets(PollItem* items, size_t n, int timeout_ms);

// Sends or receives once; < 0 on an error, whose errno-style code
// LastSocketError gives. A send never raises a broken-pipe signal.
int64_t SocketSend(SocketFd fd, const void* data, size_t size, bool dont_wait);
int64_t SocketRecv(SocketFd fd, void* data, size_t size, bool dont_wait, bool peek = false);
// The errno of the last failed socket call of this thread (EAGAIN, EINTR, ...).
int LastSocketError();
bool IsRetryableSocketError(int code);

enum class ShutdownHow { kRead, kWrite, kBoth };
void ShutdownSocket(SocketFd fd, ShutdownHow how);
void CloseSocket(SocketFd fd);
Result<void> SetSocketNonBlocking(SocketFd fd);

// A new socket not inherited by children, kNoSocket on an error.
SocketFd OpenSocket(int family, int type, int protocol);

// What one accept on a listening socket gave.
struct Accepted {
  // The new connection (not inherited by children); kNoSocket when none was
  // taken.
  SocketFd fd = kNoSocket;
  // Set when the listener could not accept: "accept: reason". Empty when
  // nothing was waiting or a connection failed before it was taken, which
  // leaves the listener as good as before.
  Error err;
  // err passes by itself: descriptors, handles or buffers ran out. Any other
  // err means the listener is broken (closed, shut down) for good.
  bool temporary = false;
};
Accepted AcceptSocket(SocketFd listener);
// TCP_NODELAY, and keep-alive probes after idle_secs (0: none).
void SetStreamOptions(SocketFd fd, int idle_secs, int probes);

// The local and remote address texts and ports of a connected socket.
std::string SocketLocalAddress(SocketFd fd, int* port);
std::string SocketPeerAddress(SocketFd fd, int* port);

// A listening TCP socket on host (an IP text; "::" takes IPv4 too) and a
// numeric port. Errors read "listen tcp ADDR: op: reason"; a taken port
// carries IsPortTaken.
Result<SocketFd> ListenTCP(const std::string& host, const std::string& port, const std::string& addr_text,
                           int backlog, bool dual_stack);

// A wake-up that PollSockets can wait on: readable after Signal until Drain.
class Waker {
 public:
  static Result<Waker> Create();
  Waker() = default;
  Waker(Waker&& o) noexcept;
  Waker& operator=(Waker&& o) noexcept;
  ~Waker();

  SocketFd fd() const { return read_; }
  bool valid() const { return read_ != kNoSocket; }
  void Signal() const;
  void Drain() const;

 private:
  SocketFd read_ = kNoSocket;
  SocketFd write_ = kNoSocket;
};

}  // namespace calvane::platform
