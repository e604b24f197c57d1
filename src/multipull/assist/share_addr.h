// The share URL of an assist session and the host it advertises.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net.h"

namespace calvane::multipull {

// "http://%s/session/%s".
std::string ShareURL(std::string_view host_port, std::string_view session_id);

// RandomID(12), wrapped as "generate assist session ID: ...".
Result<std::string> NewAssistSessionID();

// Where a UDP "connect" points to pick the default route's source address.
// A documentation address: the connect selects a route and sends nothing.
inline constexpr const char* kRouteProbeIPv4 = "192.0.2.1";

// The first IPv4 address of an interface that is up and not loopback which
// is neither loopback nor link-local; "" when there is none.
std::string PickLocalIPv4(const std::vector<platform::InterfaceAddress>& addrs);
// The routed source address when it is an IPv4 address that is neither
// loopback nor unspecified, else PickLocalIPv4 of the interfaces.
std::string ChooseLocalIPv4(const Result<std::string>& routed,
                            const Result<std::vector<platform::InterfaceAddress>>& interfaces);
// ChooseLocalIPv4 of the default route's source address and this machine's
// interfaces. No packet is sent.
std::string DetectLocalIPv4();

// The address to advertise for a listener's actual address: kept as it is
// when it names a host or a specific IP (or cannot be split); an empty or
// unspecified host becomes detect()'s address, when it finds one.
std::string ResolveAssistAddr(std::string_view addr, const std::function<std::string()>& detect = DetectLocalIPv4);


}  // namespace calvane::multipull
