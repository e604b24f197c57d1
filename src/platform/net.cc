/*
 * Answers questions about addresses and local networking through system calls, keeping no state
 * between calls. IPAddress holds both families in 16 bytes, IPv4 in the mapped form with its own
 * four bytes at index 12 to 15, and the predicates test those bytes. ClassifyAddress and
 * LookupHost start from Parse. The rest lists interfaces, finds the source address of a route, and
 * splits or joins host:port text.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/errors.h"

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

bool IPAddress::IsUnspecified() const {
  if (v4_) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (auto c : b_) {
    if (c != 0) return false;
  }
  return true;
}

bool IPAddress::IsLoopback() const {
  if (v4_) return b_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IPAddress::IsPrivate() const {
  if (v4_) {
    // In the 172 range the top four bits of the second byte decide: 20 & 0xf0 is 16 and matches,
    // 32 & 0xf0 is 32 and does not.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (v4_) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IPAddress::IsMulticast() const {
  if (v4_) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IPAddress::IsGlobalUnicast() const {
  if (v4_ && b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255) return false;
  // Private addresses pass this test, which is why ClassifyAddress asks IsPrivate first.
  return !IsUnspecified() && !IsLoopback() && !IsLinkLocalUnicast() && !IsMulticast();
}

bool IPAddress::InPrefix(const IPAddress& net, int bits) const {
  if (v4_ != net.v4_) return false;
  // IPv4 bits sit after the 12 mapped bytes. A /12 becomes 108: thirteen whole bytes are compared,
  // then the byte at index 13 under mask 0xf0.
  if (v4_) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b_[i] & mask) != (net.b_[i] & mask)) return false;
  }
  return true;
}

Result<AddressClass> ClassifyAddress(std::string_view text) {
  auto ip = IPAddress::Parse(text);
  if (!ip) return Fail("invalid IP address " + Quote(text));
  if (ip->IsUnspecified()) return AddressClass::kUnspecified;
  if (ip->IsLoopback()) return AddressClass::kLoopback;
  if (ip->IsLinkLocalUnicast()) return AddressClass::kLinkLocal;
  if (ip->IsPrivate()) return AddressClass::kPrivate;
  if (ip->IsGlobalUnicast()) return AddressClass::kGlobalUnicast;
  // What is left is multicast and the IPv4 broadcast address.
  return AddressClass::kOther;
}

Result<std::vector<std::string>> LookupHost(const std::string& host) {
  // A literal address comes back in its normal text form without asking the resolver.
  if (auto ip = IPAddress::Parse(host)) return std::vector<std::string>{ip->String()};
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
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
  // IPv4 addresses come first, each family keeps the resolver's order, and repeats are dropped.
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

// EACCES counts too: a privileged port is as unusable to an ordinary user as a busy one.
bool IsPortTakenErrno(int code) { return code == EADDRINUSE || code == EACCES; }

bool IsPortTaken(const Error& err) { return IsPortTakenErrno(ErrnoOf(err)); }

Result<std::vector<InterfaceAddress>> InterfaceIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SyscallError("getifaddrs", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface can have no address at all, and one with several appears once for each.
    // Interfaces that are down are kept and flagged.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
    out.push_back({p->ifa_name ? p->ifa_name : "", buf, (p->ifa_flags & IFF_UP) != 0,
                   (p->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

Result<std::string> RouteSourceIPv4(const std::string& probe_ip) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (inet_pton(AF_INET, probe_ip.c_str(), &to.sin_addr) != 1) {
    return Fail("invalid IP address " + Quote(probe_ip));
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } guard{fd};
  // Connecting a datagram socket sends nothing; it makes the kernel choose a route and the
  // matching local address, which getsockname then reads. With no route, connect fails.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fail(SyscallError("connect", errno));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Fail(SyscallError("getsockname", errno));
  }
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

std::string Hostname() {
  char buf[256] = {};
  // One byte is held back so that buf stays terminated even if the name is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", addr, why));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: in "[::1]:80" they are at 5 and 4, and the
    // host is "::1".
    if (close + 1 != colon) return fail("too many colons in address");
    host = addr.substr(1, close - 1);
    if (addr.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    // An IPv6 host needs brackets: "::1:80" leaves "::1" before the last colon and is refused.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  std::string_view port = addr.substr(colon + 1);
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // Host and port may be empty, as in ":80" or "host:", and the port is not checked to be a
  // number.
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Pass an IPv6 host without brackets: "::1" and "80" give "[::1]:80", which SplitHostPort takes
  // apart again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace calvane::platform
