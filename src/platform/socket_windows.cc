/*
 * Runs the HTTP server's stream sockets on Winsock, which has to be started before any other call;
 * OpenSocket, ListenTCP and Waker::Create see to that through EnsureSockets. Sends, receives and
 * polls leave an errno-style code in a per-thread variable that LastSocketError reads, while
 * functions returning a Result or an Accepted carry their error in it. Polling translates the
 * portable flags to WSAPoll's and back, and the non-waiting send and receive are built on such a
 * poll. A Waker is a socket too, so one PollSockets call can wait on connections and on a wake-up
 * together.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cerrno>
#include <mutex>

#include "platform/errors.h"
#include "platform/windows_util.h"

namespace calvane::platform {

namespace {

// kNoSocket (-1) becomes INVALID_SOCKET here, as both have every bit set.
SOCKET S(SocketFd fd) { return static_cast<SOCKET>(fd); }

// One per thread, so a failure on one thread does not replace the code another is about to read. A
// success does not reset it: the value means something only right after a call that returned an
// error.
thread_local int t_last_error = 0;

int64_t Done(int rc) {
  if (rc == SOCKET_ERROR) {
    // Read at once, because a later Winsock call on this thread may replace the code.
    t_last_error = win::ErrnoFromWin32(WSAGetLastError());
    return -1;
  }
  return rc;
}

// kPollPeerClosed has no native bit, so asking for kPollIn and kPollPeerClosed (0x5) sends
// POLLRDNORM alone; FromNative puts the peer's close back.
short ToNative(short e) {
  short n = 0;
  if (e & kPollIn) n |= POLLRDNORM;
  if (e & kPollOut) n |= POLLWRNORM;
  // WSAPoll reports a peer's close as POLLHUP whatever was asked.
  return n;
}

// Needs the flags originally asked for: POLLHUP gives kPollHup (0x8), and 0xC together with
// kPollPeerClosed when the caller asked for that one.
short FromNative(short n, short asked) {
  short e = 0;
  if (n & (POLLRDNORM | POLLRDBAND)) e |= kPollIn;
  if (n & POLLWRNORM) e |= kPollOut;
  if (n & POLLHUP) e |= kPollHup | ((asked & kPollPeerClosed) ? kPollPeerClosed : 0);
  if (n & POLLERR) e |= kPollErr;
  if (n & POLLNVAL) e |= kPollInvalid;
  return e;
}

// Formats numerically, without a name lookup. On failure the text is empty and *port keeps its old
// value.
std::string AddrText(const sockaddr_storage& ss, int len, int* port) {
  char host[INET6_ADDRSTRLEN] = {};
  char serv[16] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (port) *port = std::atoi(serv);
  std::string h = host;
  // A zone ("fe80::1%3") is not part of the address text.
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  return h;
}

}  // namespace

void EnsureSockets() {
  static std::once_flag once;
  // call_once makes threads that arrive during the first start-up wait until it has finished, so
  // none of them goes on with Winsock half ready.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int PollSockets(PollItem* items, size_t n, int timeout_ms) {
  std::vector<WSAPOLLFD> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = {S(items[i].fd), ToNative(items[i].events), 0};
  int r = WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeout_ms);
  if (r == SOCKET_ERROR) t_last_error = win::ErrnoFromWin32(WSAGetLastError());
  // On a time-out or an error every revents is cleared, so a caller reusing its array does not see
  // the flags of an earlier wait.
  for (size_t i = 0; i < n; ++i) items[i].revents = r > 0 ? FromNative(p[i].revents, items[i].events) : 0;
  return r;
}

// dont_wait: Windows has no per-call flag; a blocking socket is first asked
// whether it can take or give anything at once.
int64_t SocketSend(SocketFd fd, const void* data, size_t size, bool dont_wait) {
  if (dont_wait) {
    // A zero time-out makes this a check, not a wait. Anything but writability counts as "would
    // block", which IsRetryableSocketError accepts.
    PollItem p{fd, kPollOut};
    if (PollSockets(&p, 1, 0) <= 0 || !(p.revents & kPollOut)) {
      t_last_error = EWOULDBLOCK;
      return -1;
    }
  }
  // Winsock takes the length as an int, so one call handles at most 1073741824 bytes. For a 3 GiB
  // buffer the result is at most a third of it, and the caller goes on from the count returned.
  const int want = static_cast<int>(std::min<size_t>(size, 1u << 30));
  return Done(send(S(fd), static_cast<const char*>(data), want, 0));
}

int64_t SocketRecv(SocketFd fd, void* data, size_t size, bool dont_wait, bool peek) {
  if (dont_wait) {
    PollItem p{fd, kPollIn};
    // A hang-up counts as readable: recv then returns at once with the remaining bytes, the end of
    // the stream or an error, and the caller learns of the close.
    if (PollSockets(&p, 1, 0) <= 0 || !(p.revents & (kPollIn | kPollHup))) {
      t_last_error = EWOULDBLOCK;
      return -1;
    }
  }
  const int want = static_cast<int>(std::min<size_t>(size, 1u << 30));
  // With MSG_PEEK the bytes stay queued, and the next receive returns them again.
  return Done(recv(S(fd), static_cast<char*>(data), want, peek ? MSG_PEEK : 0));
}

int LastSocketError() { return t_last_error; }

bool IsRetryableSocketError(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

void ShutdownSocket(SocketFd fd, ShutdownHow how) {
  shutdown(S(fd), how == ShutdownHow::kRead ? SD_RECEIVE : how == ShutdownHow::kWrite ? SD_SEND : SD_BOTH);
}

void CloseSocket(SocketFd fd) {
  // The check lets a default-made or moved-from Waker be destroyed without a close.
  if (fd != kNoSocket) closesocket(S(fd));
}

Result<void> SetSocketNonBlocking(SocketFd fd) {
  u_long on = 1;
  if (ioctlsocket(S(fd), FIONBIO, &on) != 0) return Fail(win::SyscallError("ioctlsocket", WSAGetLastError()));
  return Ok();
}

SocketFd OpenSocket(int family, int type, int protocol) {
  EnsureSockets();
  // Asking for no inheritance at creation leaves no moment in which a child started by another
  // thread could receive the handle.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketFd>(s);
}

Accepted AcceptSocket(SocketFd listener) {
  SOCKET s = accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int e = WSAGetLastError();
    switch (e) {
      // Nothing waiting, or a connection reset before it was taken.
      case WSAEWOULDBLOCK:
      case WSAEINTR:
      case WSAEINPROGRESS:
      case WSAECONNRESET:
        // Neither fd nor err is set, which tells the caller to go back to waiting on the same
        // listener.
        return {};
      case WSAEMFILE:
      case WSAENOBUFS:
        // Out of descriptors or buffers: the listener still works, so the caller may try again
        // later.
        return {.err = win::SyscallError("accept", static_cast<DWORD>(e)), .temporary = true};
      default:
        return {.err = win::SyscallError("accept", static_cast<DWORD>(e))};
    }
  }
  // Not inherited by programs started later (the browser opener).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return {.fd = static_cast<SocketFd>(s)};
}

void SetStreamOptions(SocketFd fd, int idle_secs, int probes) {
  BOOL one = TRUE;
  setsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Zero or less leaves keep-alive as the system set it; TCP_NODELAY is already on by then.
  if (idle_secs <= 0) return;
  // Windows 10 counts its probes itself (10); the idle time and interval are ours.
  (void)probes;
  tcp_keepalive ka{};
  ka.onoff = 1;
  // The structure counts in milliseconds: 30 seconds become 30000, used both for the idle time and
  // between probes. With ten probes a dead peer is noticed after roughly 330 seconds.
  ka.keepalivetime = static_cast<ULONG>(idle_secs) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(idle_secs) * 1000;
  DWORD got = 0;
  WSAIoctl(S(fd), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

std::string SocketLocalAddress(SocketFd fd, int* port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(S(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss, len, port);
}

std::string SocketPeerAddress(SocketFd fd, int* port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(S(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss, len, port);
}

Result<SocketFd> ListenTCP(const std::string& host, const std::string& port, const std::string& a, int backlog,
                           bool dual_stack) {
  EnsureSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags rule out a DNS or service lookup: a host name or a service name fails here.
  // The first result is the one used.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error::New("listen tcp " + a + ": " + gai_strerrorA(rc)));
  }
  SOCKET s = WSASocketW(res->ai_family, res->ai_socktype, res->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // The code is saved before freeaddrinfo, which could change it.
    int e = WSAGetLastError();
    freeaddrinfo(res);
    return Fail(win::SyscallError("listen tcp " + a + ": socket", static_cast<DWORD>(e)));
  }
  // Exclusive: Windows' SO_REUSEADDR would let another program take the
  // same port; without either option a recently closed port can be reused.
  BOOL one = TRUE, zero = FALSE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  // Windows makes IPv6 sockets IPv6-only by default, and the option must be changed before bind to
  // have an effect.
  if (res->ai_family == AF_INET6 && dual_stack) {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  int rc = bind(s, res->ai_addr, static_cast<int>(res->ai_addrlen));
  // Taken before freeaddrinfo for the same reason as above; it is used only when bind failed.
  int err = WSAGetLastError();
  freeaddrinfo(res);
  if (rc != 0) {
    closesocket(s);
    return Fail(win::SyscallError("listen tcp " + a + ": bind", static_cast<DWORD>(err)));
  }
  if (listen(s, backlog) != 0) {
    err = WSAGetLastError();
    closesocket(s);
    return Fail(win::SyscallError("listen tcp " + a + ": listen", static_cast<DWORD>(err)));
  }
  return static_cast<SocketFd>(s);
}

// A UDP socket on the loopback interface sending to itself: WSAPoll waits on
// sockets only, so the wake-up is one.
Result<Waker> Waker::Create() {
  EnsureSockets();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(win::SyscallError("wake-up socket", WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long on = 1;
  // Port 0 lets the system choose a free port, getsockname reads which one it was, and connect
  // aims the socket at it. Being connected also makes it drop datagrams from other senders.
  // Non-blocking mode is what lets Drain end.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return Fail(win::SyscallError("wake-up socket", e));
  }
  Waker w;
  // Both members name the same socket, so closing read_ alone releases everything; closing write_
  // as well would close the handle twice.
  w.read_ = w.write_ = static_cast<SocketFd>(s);
  return w;
}

Waker::Waker(Waker&& o) noexcept : read_(o.read_), write_(o.write_) { o.read_ = o.write_ = kNoSocket; }

Waker& Waker::operator=(Waker&& o) noexcept {
  if (this != &o) {
    CloseSocket(read_);
    read_ = o.read_;
    write_ = o.write_;
    o.read_ = o.write_ = kNoSocket;
  }
  return *this;
}

Waker::~Waker() { CloseSocket(read_); }

// Each call queues a one-byte datagram. A failed send is not reported; when the queue is full the
// socket is readable anyway.
void Waker::Signal() const {
  char one = 1;
  send(S(write_), &one, 1, 0);
}

// Reads until recv fails with nothing left, so several Signals before one Drain count as a single
// wake-up.
void Waker::Drain() const {
  char buf[64];
  while (recv(S(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace calvane::platform
