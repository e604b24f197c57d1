#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace calvane::platform {

namespace {

short ToNative(short e) {
  short n = 0;
  if (e & kPollIn) n |= POLLIN;
  if (e & kPollOut) n |= POLLOUT;
  if (e & kPollPeerClosed) n |= POLLRDHUP;
  return n;
}

short FromNative(short n) {
  short e = 0;
  if (n & POLLIN) e |= kPollIn;
  if (n & POLLOUT) e |= kPollOut;
  if (n & POLLRDHUP) e |= kPollPeerClosed;
  if (n & POLLHUP) e |= kPollHup;
  if (n & POLLERR) e |= kPollErr;
  if (n & POLLNVAL) e |= kPollInvalid;
  return e;
}

std::string AddrText(const sockaddr_storage& ss, int* port_out) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  std::string out;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    out = buf;
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    out = buf;
  }
  if (port_out) *port_out = port;
  return out;
}

int Fd(SocketFd s) { return static_cast<int>(s); }

}  // namespace

void EnsureSockets() {}

int PollSockets(PollItem* items, size_t n, int timeout_ms) {
  std::vector<pollfd> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = {Fd(items[i].fd), ToNative(items[i].events), 0};
  int r;
  do {
    r = ::poll(p.data(), p.size(), timeout_ms);
  } while (r < 0 && errno == EINTR);
  for (size_t i = 0; i < n; ++i) items[i].revents = r > 0 ? FromNative(p[i].revents) : 0;
  return r;
}

int64_t SocketSend(SocketFd fd, const void* data, size_t size, bool dont_wait) {
  return ::send(Fd(fd), data, size, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
}

int64_t SocketRecv(SocketFd fd, void* data, size_t size, bool dont_wait, bool peek) {
  return ::recv(Fd(fd), data, size, (dont_wait ? MSG_DONTWAIT : 0) | (peek ? MSG_PEEK : 0));
}

int LastSocketError() { return errno; }

bool IsRetryableSocketError(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

void ShutdownSocket(SocketFd fd, ShutdownHow how) {
  ::shutdown(Fd(fd), how == ShutdownHow::kRead ? SHUT_RD : how == ShutdownHow::kWrite ? SHUT_WR : SHUT_RDWR);
}

void CloseSocket(SocketFd fd) {
  if (fd >= 0) ::close(Fd(fd));
}

Result<void> SetSocketNonBlocking(SocketFd fd) {
  int flags = fcntl(Fd(fd), F_GETFL);
  if (flags < 0 || fcntl(Fd(fd), F_SETFL, flags | O_NONBLOCK) != 0) return Fail(SyscallError("fcntl", errno));
  return Ok();
}

SocketFd OpenSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kNoSocket : fd;
}

Accepted AcceptSocket(SocketFd listener) {
  int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return {.fd = fd};
  const int e = errno;
  switch (e) {
    // Nothing waiting, or a connection that failed on its way in: Linux
    // hands such network errors to accept, to be treated as "try again".
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
      return {};
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return {.err = SyscallError("accept", e), .temporary = true};
    default:
      return {.err = SyscallError("accept", e)};
  }
}

void SetStreamOptions(SocketFd s, int idle_secs, int probes) {
  int fd = Fd(s);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (idle_secs <= 0) return;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_secs, sizeof idle_secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string SocketLocalAddress(SocketFd fd, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(Fd(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss, port);
}

std::string SocketPeerAddress(SocketFd fd, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(Fd(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss, port);
}

Result<SocketFd> ListenTCP(const std::string& host, const std::string& port, const std::string& a, int backlog,
                           bool dual_stack) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error::New("listen tcp " + a + ": " + gai_strerror(rc)));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return Fail(SyscallError("listen tcp " + a + ": socket", e));
  }
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6 && dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  int rc = ::bind(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  freeaddrinfo(res);
  if (rc != 0) {
    ::close(fd);
    return Fail(SyscallError("listen tcp " + a + ": bind", err));
  }
  if (::listen(fd, backlog) != 0) {
    err = errno;
    ::close(fd);
    return Fail(SyscallError("listen tcp " + a + ": listen", err));
  }
  return SocketFd{fd};
}

Result<Waker> Waker::Create() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(SyscallError("eventfd", errno));
  Waker w;
  w.read_ = w.write_ = fd;
  return w;
}

Waker::Waker(Waker&& o) noexcept : read_(o.read_), write_(o.write_) { o.read_ = o.write_ = kNoSocket; }

Waker& Waker::operator=(Waker&& o) noexcept {
  if (this != &o) {
    if (read_ >= 0) ::close(Fd(read_));
    read_ = o.read_;
    write_ = o.write_;
    o.read_ = o.write_ = kNoSocket;
  }
  return *this;
}

Waker::~Waker() {
  if (read_ >= 0) ::close(Fd(read_));
}

void Waker::Signal() const {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(Fd(write_), &one, sizeof one);
}

void Waker::Drain() const {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(Fd(read_), &v, sizeof v);
}

}  // namespace calvane::platform
