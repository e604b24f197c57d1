// Addresses: parsing and classification of IP texts, name resolution,
// "port taken" listen errors and the IPv4 addresses of local interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace calvane::platform {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 texts ("::ffff:1.2.3.4") count as IPv4.
class IPAddress {
 public:
  // Dotted IPv4 or IPv6 text, without brackets, port or zone.
  static std::optional<IPAddress> Parse(std::string_view text);

  bool is_v4() const { return v4_; }
  bool operator==(const IPAddress&) const = default;
  // Whether the first bits of this address (counted in its own family: up to
  // 32 for IPv4) equal those of net, of the same family.
  bool InPrefix(const IPAddress& net, int bits) const;
  // The canonical text ("127.0.0.1", "fe80::1").
  std::string String() const;

  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsLoopback() const;     // 127/8, ::1
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;
  // Any unicast address that is none of unspecified, loopback, link-local,
  // multicast or the IPv4 broadcast address (private ones included).
  bool IsGlobalUnicast() const;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 in b_[12..15]
  bool v4_ = false;
};

enum class AddressClass { kUnspecified, kLoopback, kLinkLocal, kPrivate, kGlobalUnicast, kOther };

// The class of an address text, the most specific first (a private address
// is Private, not GlobalUnicast). Fails with "invalid IP address %q".
Result<AddressClass> ClassifyAddress(std::string_view text);

// The addresses of a host name (an IP text gives itself), IPv4 first.
Result<std::vector<std::string>> LookupHost(const std::string& host);

// Splits "host:port" or "[v6]:port"; the port may be empty,
// and a missing port fails.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
// "host:port"; an IPv6 host gets brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether a listen failure means the port is taken or may not be used.
bool IsPortTakenErrno(int code);
bool IsPortTaken(const Error& err);

struct InterfaceAddress {
  std::string name;
  std::string address;  // IPv4 text
  bool up = false;
  bool loopback = false;
};
// The IPv4 addresses of the local network interfaces; sends no packet.
Result<std::vector<InterfaceAddress>> InterfaceIPv4Addresses();

// The local IPv4 address the routing table picks for traffic to probe_ip
// (port 80): a UDP socket is "connected", which selects a route and sends
// no packet.
Result<std::string> RouteSourceIPv4(const std::string& probe_ip);

// This machine's host name; "" when it has none.
std::string Hostname();

}  // namespace calvane::platform
