/*
 * Builds the link an assist node joins by and picks a host for it that other machines can reach.
 * Detection tries the default route's source address first and then walks the interfaces; an empty
 * string means none was found, and the listener's address is then kept.
 */
#include "multipull/assist/share_addr.h"

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"

namespace calvane::multipull {

std::string ShareURL(std::string_view host_port, std::string_view session_id) {
  return fmt::format("http://{}/session/{}", host_port, session_id);
}

Result<std::string> NewAssistSessionID() {
  auto id = RandomID(12);
  if (!id) return Fail(Error::Wrap("generate assist session ID", id.error()));
  return id;
}

std::string PickLocalIPv4(const std::vector<platform::InterfaceAddress>& addrs) {
  for (const auto& a : addrs) {
    if (!a.up || a.loopback) continue;
    auto ip = platform::IPAddress::Parse(a.address);
    if (!ip || !ip->is_v4() || ip->IsLoopback() || ip->IsLinkLocalUnicast()) continue;
    return ip->String();
  }
  return "";
}

std::string ChooseLocalIPv4(const Result<std::string>& routed,
                            const Result<std::vector<platform::InterfaceAddress>>& interfaces) {
  if (routed) {
    auto ip = platform::IPAddress::Parse(*routed);
    if (ip && ip->is_v4() && !ip->IsLoopback() && !ip->IsUnspecified()) return ip->String();
  }
  if (!interfaces) return "";
  return PickLocalIPv4(*interfaces);
}

std::string DetectLocalIPv4() {
  return ChooseLocalIPv4(platform::RouteSourceIPv4(kRouteProbeIPv4), platform::InterfaceIPv4Addresses());
}

std::string ResolveAssistAddr(std::string_view addr, const std::function<std::string()>& detect) {
  auto hp = platform::SplitHostPort(addr);
  if (!hp) return std::string(addr);
  const auto& [host, port] = *hp;
  if (!host.empty()) {
    auto ip = platform::IPAddress::Parse(host);
    if (!ip || !ip->IsUnspecified()) return std::string(addr);
  }
  // Calling an empty std::function would throw, so a missing detect counts as finding nothing.
  std::string local = detect ? detect() : "";
  if (local.empty()) return std::string(addr);
  return platform::JoinHostPort(local, port);
}

}  // namespace calvane::multipull
