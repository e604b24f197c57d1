/*
 * Decides twice whether a registry may be reached: by the name in a reference, and again by the
 * address a connection would go to. Parse or Default fills patterns_, and AddMirrorHosts fills
 * mirrors_. Allows reads patterns_ alone, while NamesOutright reads both lists. DialCheck works on
 * a copy, so mirror hosts have to be added before it is called.
 */
#include "gateway/registries.h"


#include <cstring>

#include <fmt/core.h>

#include "base/text.h"
#include "oci/mirror.h"
#include "oci/reference.h"
#include "platform/sockaddr.h"

namespace calvane::gateway {

const Error kErrRegistryRefused = Error::Sentinel("registry not allowed");

namespace {

// An empty port means none was given; "host:" reads the same as "host".
struct HostPort {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the host in lower case.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  HostPort hp;
  if (s.starts_with('[')) {
    // "[::1]:5000" has its bracket at 4, so the host is the three characters "::1" and the rest is
    // ":5000".
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = ToLower(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      hp.port = std::string(rest.substr(1));
    }
  } else {
    auto colon = s.rfind(':');
    if (colon != std::string_view::npos && s.find(':') != colon) return std::nullopt;  // bare IPv6
    hp.host = ToLower(s.substr(0, colon));
    if (colon != std::string_view::npos) hp.port = std::string(s.substr(colon + 1));
  }
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

bool InV4(uint32_t a, uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); }

bool PublicV4(uint32_t a) {
  static constexpr std::pair<uint32_t, int> kInner[] = {
      {0x00000000, 8},   // "this network"; 0.0.0.0 reaches the host itself
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved and broadcast
  };
  for (auto [net, bits] : kInner) {
    if (InV4(a, net, bits)) return false;
  }
  return true;
}

}  // namespace

bool IsPublicAddress(const sockaddr& addr) {
  if (addr.sa_family == AF_INET) {
    sockaddr_in in{};
    // The caller's storage must be as large as its family's address type, since the copy reads
    // past the generic sockaddr.
    std::memcpy(&in, &addr, sizeof in);
    return PublicV4(ntohl(in.sin_addr.s_addr));
  }
  if (addr.sa_family != AF_INET6) return false;
  sockaddr_in6 in6{};
  std::memcpy(&in6, &addr, sizeof in6);
  const unsigned char* b = in6.sin6_addr.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    return PublicV4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
  }
  static constexpr unsigned char kZero[16] = {};
  // Comparing 15 of the 16 bytes leaves the last one free, so ::2 to ::ff are turned down too.
  if (std::memcmp(b, kZero, 15) == 0) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                     // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;            // unique-local fc00::/7
  // The mask keeps the top two bits of the second byte: 80 to bf match here, c0 to ff on the next
  // line.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
  return true;
}

// One bad item fails the whole list. Blank items between commas are skipped, but a list of nothing
// else is an error.
Result<RegistryAllowList> RegistryAllowList::Parse(std::string_view list) {
  RegistryAllowList out;
  for (const auto& raw : Split(list, ",")) {
    std::string_view item = TrimSpace(raw);
    if (item.empty()) continue;
    auto hp = SplitHostPort(item);
    auto bad = [&] { return Fail(fmt::format("invalid registry pattern {}", Quote(item))); };
    if (!hp) return bad();
    if (!hp->port.empty() && hp->port != "*") {
      auto n = ParseInt64(hp->port);
      if (!n || *n < 1 || *n > 65535 || hp->port.find_first_not_of("0123456789") != std::string::npos) return bad();
    }
    const std::string& h = hp->host;
    auto star = h.find('*');
    // A star may stand alone or as the whole first label. "*.", "a.*" and "*.a.*" are refused, as
    // HostMatches would take them for plain names or suffixes.
    if (star != std::string::npos && !(h == "*" || (h.starts_with("*.") && h.find('*', 1) == std::string::npos && h.size() > 2))) {
      return bad();
    }
    // Catches a reference given as a pattern, such as "example.com/team".
    if (h.find_first_of("/?#@ ") != std::string::npos) return bad();
    // A wildcard never counts as outright, so it cannot open inner addresses.
    out.patterns_.push_back(Pattern{h, hp->port, star == std::string::npos});
  }
  if (out.patterns_.empty()) return Fail(fmt::format("registry list {} names no registry", Quote(list)));
  return out;
}

// Entries from the built-in table are not outright, so their hosts must resolve to public
// addresses. A blank setting adds the table's mirror hosts, "off" adds none, and a list adds only
// its own hosts.
RegistryAllowList RegistryAllowList::Default(std::string_view mirrors) {
  RegistryAllowList out;
  const auto& table = oci::BuiltinMirrorTable();
  for (const auto& row : table) out.patterns_.push_back(Pattern{row.registry, "", false});
  if (TrimSpace(mirrors).empty()) {
    for (const auto& row : table) {
      for (const auto& h : row.hosts) out.patterns_.push_back(Pattern{ToLower(h), "", false});
    }
  }
  out.AddMirrorHosts(mirrors);
  // Allows does not look at mirrors_, so a reference can name a mirror host only through this
  // copy.
  for (const auto& m : out.mirrors_) out.patterns_.push_back(m);
  return out;
}

void RegistryAllowList::AddMirrorHosts(std::string_view mirrors) {
  std::string_view setting = TrimSpace(mirrors);
  if (setting.empty() || EqualFold(setting, "off")) return;
  for (const auto& raw : Split(setting, ",")) {
    std::string_view item = TrimSpace(raw);
    if (item.starts_with("https://")) item.remove_prefix(8);
    if (item.starts_with("http://")) item.remove_prefix(7);
    if (item.ends_with('/')) item.remove_suffix(1);
    if (auto hp = SplitHostPort(item)) mirrors_.push_back(Pattern{hp->host, hp->port, true});
  }
}

bool RegistryAllowList::HostMatches(const Pattern& p, std::string_view host) {
  if (p.host == "*") return true;
  // For "*.example.com" the suffix is the 12 characters ".example.com" and the host must be
  // longer: "a.example.com" and "a.b.example.com" match, "example.com" does not.
  if (p.host.starts_with("*.")) return host.size() > p.host.size() - 1 && host.ends_with(p.host.substr(1));
  return host == p.host;
}

Result<void> RegistryAllowList::Allows(std::string_view registry) const {
  auto hp = SplitHostPort(registry);
  if (hp) {
    // Docker Hub's hosts are one registry.
    std::string name = oci::RegistryName(hp->host);
    for (const auto& p : patterns_) {
      if (!HostMatches(p, name) && !HostMatches(p, hp->host)) continue;
      // Ports compare as text, so the pattern "example.com" admits a reference without a port but
      // not "example.com:443". That one needs the port or "*" in the pattern.
      if (p.port == "*" || p.port == hp->port) return Ok();
    }
  }
  return Fail(Error::WrapMessage(fmt::format("registry {} is not on this gateway's list", registry),
                                 kErrRegistryRefused));
}

bool RegistryAllowList::NamesOutright(std::string_view host, int port) const {
  const std::string h = ToLower(host);
  auto named = [&](const std::vector<Pattern>& list) {
    for (const auto& p : list) {
      if (!p.outright || p.host != h) continue;
      // A pattern without a port names the default ports, plain or TLS.
      if (p.port == "*" || p.port == std::to_string(port) || (p.port.empty() && (port == 443 || port == 80))) return true;
    }
    return false;
  };
  // After Parse, mirror hosts are in mirrors_ alone, so both lists are asked.
  return named(patterns_) || named(mirrors_);
}

http::DialCheck RegistryAllowList::DialCheck() const {
  // The check owns its copy and may outlive the list it came from.
  auto self = std::make_shared<const RegistryAllowList>(*this);
  return [self](std::string_view host, int port, const sockaddr& addr) -> Result<void> {
    if (IsPublicAddress(addr) || self->NamesOutright(host, port)) return Ok();
    char text[INET6_ADDRSTRLEN] = "?";
    if (addr.sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &addr, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (addr.sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &addr, sizeof in6);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return Fail(Error::WrapMessage(
        fmt::format("{} is an inner address; the gateway dials it only for a registry its list names outright", text),
        kErrRegistryRefused));
  };
}

std::string RegistryAllowList::Text() const {
  std::vector<std::string> parts;
  for (const auto& p : patterns_) {
    // Puts back the brackets SplitHostPort removed, so "::1" with port 5000 reads "[::1]:5000".
    std::string h = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    parts.push_back(p.port.empty() ? h : h + ":" + p.port);
  }
  return Join(parts, ",");
}

}  // namespace calvane::gateway
