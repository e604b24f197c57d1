#include "platform/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/errors.h"
#include "platform/socket.h"
#ifdef _WIN32
#include "platform/windows_util.h"
#endif

namespace calvane::platform {

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string t(text);
  IPAddress ip;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    ip.v4_ = true;
    ip.b_[10] = ip.b_[11] = 0xff;
    std::memcpy(&ip.b_[12], &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    std::memcpy(ip.b_.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4_ = std::memcmp(ip.b_.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    inet_ntop(AF_INET, &b_[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

Result<std::vector<std::string>> LookupHost(const std::string& host) {
  if (auto ip = IPAddress::Parse(host)) return std::vector<std::string>{ip->String()};
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  EnsureSockets();
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
#ifdef EAI_SYSTEM
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
#else
    std::string reason = gai_strerrorA(rc);
#endif
    return Fail("lookup " + host + ": " + ToLower(reason));
  }
  std::vector<std::string> v4, v6;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      v4.push_back(buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      v6.push_back(buf);
    }
  }
  freeaddrinfo(res);
  std::vector<std::string> out;
  for (auto* list : {&v4, &v6}) {
    for (auto& a : *list) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o == a;
      if (!seen) out.push_back(a);
    }
  }
  if (out.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

#ifdef _WIN32

Result<std::vector<InterfaceAddress>> InterfaceIPv4Addresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Fail(win::SyscallError("GetAdaptersAddresses", rc));
  std::vector<InterfaceAddress> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, text, sizeof text);
      out.push_back({a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName), text,
                     a->OperStatus == IfOperStatusUp, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK});
    }
  }
  return out;
}

#else

Result<std::vector<InterfaceAddress>> InterfaceIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SyscallError("getifaddrs", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
    out.push_back({p->ifa_name ? p->ifa_name : "", buf, (p->ifa_flags & IFF_UP) != 0,
                   (p->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

#endif

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddrLen = int;
constexpr NativeSocket kBadSocket = INVALID_SOCKET;
NativeSocket UdpSocket() { return socket(AF_INET, SOCK_DGRAM, 0); }
void CloseNative(NativeSocket s) { closesocket(s); }
Error SocketCallError(std::string_view op) { return win::SyscallError(op, WSAGetLastError()); }
#else
using NativeSocket = int;
using AddrLen = socklen_t;
constexpr NativeSocket kBadSocket = -1;
NativeSocket UdpSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
void CloseNative(NativeSocket s) { close(s); }
Error SocketCallError(std::string_view op) { return SyscallError(op, errno); }
#endif

}  // namespace

Result<std::string> RouteSourceIPv4(const std::string& probe_ip) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (inet_pton(AF_INET, probe_ip.c_str(), &to.sin_addr) != 1) {
    return Fail("invalid IP address " + Quote(probe_ip));
  }
  EnsureSockets();
  NativeSocket fd = UdpSocket();
  if (fd == kBadSocket) return Fail(SocketCallError("socket"));
  struct Closer {
    NativeSocket fd;
    ~Closer() { CloseNative(fd); }
  } guard{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fail(SocketCallError("connect"));
  sockaddr_in local{};
  AddrLen len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Fail(SocketCallError("getsockname"));
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

std::string Hostname() {
  EnsureSockets();
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace calvane::platform
