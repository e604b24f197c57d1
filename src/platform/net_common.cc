// The address functions that are the same on every system.
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace calvane::platform {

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
  return !IsUnspecified() && !IsLoopback() && !IsLinkLocalUnicast() && !IsMulticast();
}

bool IPAddress::InPrefix(const IPAddress& net, int bits) const {
  if (v4_ != net.v4_) return false;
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
  return AddressClass::kOther;
}

// On Windows the system's WSAEADDRINUSE (10048) and WSAEACCES (10013)
// arrive as these two.
bool IsPortTakenErrno(int code) { return code == EADDRINUSE || code == EACCES; }

bool IsPortTaken(const Error& err) { return IsPortTakenErrno(ErrnoOf(err)); }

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
    if (close + 1 != colon) return fail("too many colons in address");
    host = addr.substr(1, close - 1);
    if (addr.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  std::string_view port = addr.substr(colon + 1);
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace calvane::platform
