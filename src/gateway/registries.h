// The registries a gateway may reach. A client's reference names the host
// the gateway connects to, so it is held against the operator's allow-list
// before anything is dialled, and every address actually dialled (token
// realms and blob redirects included) must be a public one unless the
// operator named its host outright.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"

namespace calvane::gateway {

// The reason of every refusal, so callers tell it from a registry's trouble.
extern const Error kErrRegistryRefused;

// Whether addr is an address of the open internet: not loopback,
// link-local, private, unique-local, shared (carrier-grade NAT),
// unspecified, multicast or reserved, also inside an IPv4-mapped IPv6
// address.
bool IsPublicAddress(const sockaddr& addr);

class RegistryAllowList {
 public:
  // Comma-separated host[:port] patterns. A host is a name or address,
  // "*.example.com" (any name below example.com) or "*"; a port is a number
  // or "*"; no port allows only the default one.
  static Result<RegistryAllowList> Parse(std::string_view list);
  // The public registries of the mirror table with their mirror hosts, or
  // with the hosts of the mirror setting when it names some.
  static RegistryAllowList Default(std::string_view mirrors);

  // The operator's mirror hosts (the mirror setting) may be dialled at any
  // address, as hosts named outright.
  void AddMirrorHosts(std::string_view mirrors);

  // The registry of a reference ("host" or "host:port"): ok, or
  // kErrRegistryRefused with the reason.
  Result<void> Allows(std::string_view registry) const;
  // Whether a connection to host:port may reach an address that is not
  // public: only for hosts named without a wildcard, by the list or as
  // mirror hosts of the operator.
  bool NamesOutright(std::string_view host, int port) const;
  // A check for every connection of the registry client.
  http::DialCheck DialCheck() const;
  // The list as the log shows it.
  std::string Text() const;

 private:
  struct Pattern {
    std::string host;  // lower case; "*" any, "*.x" below x
    std::string port;  // "" the default, "*" any
    bool outright = false;  // named by the operator without a wildcard
  };
  static bool HostMatches(const Pattern& p, std::string_view host);
  std::vector<Pattern> patterns_;
  std::vector<Pattern> mirrors_;  // the operator's mirror hosts
};

}  // namespace calvane::gateway
