#include <thread>

#include <fmt/format.h>

#include "cmd/calvane-client/cli.h"
#include "http/client.h"
#include "http/url.h"
#include "platform/net.h"

namespace calvane::cli {

namespace {

// The address a proxy URL connects to; libcurl's default ports when it
// names none.
std::string ProxyAddress(const http::URL& u) {
  std::string port = u.port;
  if (port.empty()) port = u.scheme == "https" ? "443" : "1080";
  return platform::JoinHostPort(u.host, port);
}

}  // namespace

std::vector<egress::Lane> DropSilentProxies(const Ctx& ctx, std::vector<egress::Lane> lanes, Writer& err,
                                            std::chrono::milliseconds timeout) {
  std::vector<Error> silent(lanes.size());
  {
    std::vector<std::jthread> dials;
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (TrimSpace(lanes[i].proxy_url).empty()) continue;
      dials.emplace_back([&, i] {
        auto u = http::ParseURL(TrimSpaceCopy(lanes[i].proxy_url));
        if (!u) return;  // the lane's own client reports it
        if (auto r = http::DialTCP(ctx, ProxyAddress(*u), timeout); !r) silent[i] = r.error();
      });
    }
  }
  if (ctx->Done()) return lanes;
  size_t answering = 0;
  for (const auto& e : silent) answering += e ? 0 : 1;
  // With no lane left the pull itself names every proxy in its error.
  if (answering == 0) return lanes;
  std::vector<egress::Lane> kept;
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (!silent[i]) {
      kept.push_back(std::move(lanes[i]));
      continue;
    }
    (void)WriteString(err, fmt::format("warning: proxy {} does not answer ({}); lane {} dropped, the pull goes on "
                                       "over the other lanes\n",
                                       http::RedactPasswordText(TrimSpaceCopy(lanes[i].proxy_url)), silent[i].message(),
                                       lanes[i].id));
  }
  return kept;
}

}  // namespace calvane::cli
