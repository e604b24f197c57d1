#include "http/proxy_env.h"

#include <cstdlib>
#include <initializer_list>
#include <tuple>

#include "base/text.h"
#include "platform/net.h"

namespace calvane::http {

namespace {

// Whether a NO_PROXY list exempts host:port.
bool NoProxyCovers(std::string_view no_proxy, const std::string& host_in, const std::string& port) {
  std::string host = ToLower(TrimSpace(host_in));
  const auto ip = platform::IPAddress::Parse(host);
  for (const std::string& raw : Split(no_proxy, ",")) {
    std::string p = ToLower(TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto net = platform::IPAddress::Parse(std::string_view(p).substr(0, slash));
      auto bits = ParseInt64(std::string_view(p).substr(slash + 1));
      if (!net || !bits) continue;
      int max_bits = net->is_v4() ? 32 : 128;
      if (*bits < 0 || *bits > max_bits) continue;
      if (ip && ip->InPrefix(*net, static_cast<int>(*bits))) return true;
      continue;
    }
    std::string phost, pport;
    if (auto hp = platform::SplitHostPort(p)) {
      std::tie(phost, pport) = *hp;
      if (phost.empty()) continue;  // a port alone names nothing
    } else {
      phost = p;
      pport.clear();
    }
    if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    if (auto pip = platform::IPAddress::Parse(phost)) {
      if (ip && *pip == *ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (match_host && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

std::string GetEnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

}  // namespace

Result<std::optional<std::string>> ProxyFromEnvironment(const URL& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = GetEnvAny({"HTTPS_PROXY", "https_proxy"});
  } else if (target.scheme == "http") {
    proxy = GetEnvAny({"HTTP_PROXY", "http_proxy"});
    if (!proxy.empty() && std::getenv("REQUEST_METHOD")) {
      // A CGI request may set HTTP_PROXY through its "Proxy" header.
      return Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy.empty()) return std::optional<std::string>();
  std::string port = target.port;
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (!target.host.empty() && NoProxyCovers(GetEnvAny({"NO_PROXY", "no_proxy"}), target.host, port)) {
    return std::optional<std::string>();
  }
  auto u = ParseURL(proxy);
  if (!u || u->scheme.empty() || u->HostPort().empty() || proxy.find("://") == std::string::npos) {
    auto with_scheme = ParseURL("http://" + proxy);
    if (with_scheme) return std::optional<std::string>(with_scheme->String());
  }
  if (!u) return Fail(Error::Wrap("invalid proxy address " + Quote(RedactPasswordText(proxy)), u.error()));
  return std::optional<std::string>(u->String());
}

}  // namespace calvane::http
