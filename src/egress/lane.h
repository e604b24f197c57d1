// Lanes: the egress routes of the program (the system route, direct
// connections, explicit proxies) and the proxy lists that produce them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/url.h"

namespace calvane::egress {

// Node ID of a pull's own lanes.
inline constexpr std::string_view kLocalNodeID = "local";
// ID of the system route and base of direct lanes' IDs.
inline constexpr std::string_view kDirectLaneID = "direct";
// Base of an explicit proxy lane's ID when its URL has no host name.
inline constexpr std::string_view kProxyLaneID = "proxy";

struct Lane {
  std::string node_id;        // "local", an assist node's ID, or empty while a list is built
  std::string id;             // name within the node
  std::string proxy_url;      // explicit proxy only
  bool system_proxy = false;  // the environment's proxy, else direct
  bool direct = false;        // no explicit proxy

  // Node ID, "/" and lane ID; the lane ID alone without a node ID.
  std::string Key() const;
  Result<void> Validate() const;

  bool operator==(const Lane&) const = default;
};

// The wire form carries "node_id" (when set), "id" and "direct" only: the
// proxy URL may hold credentials and never leaves the process.
Json LaneToJson(const Lane& lane);
Result<Lane> LaneFromJson(const Json& j);

// Proxy list entries: lines, "#" comments, separated by commas and white space.
std::vector<std::string> SplitProxyEntries(std::string_view text);
// The first use of base gives base, the n-th "base-n". seen counts per list.
std::string UniqueID(std::map<std::string, int>& seen, const std::string& base);

// http::ParseURL whose failure reads "context: parse %q: reason" with the
// URL's password replaced by "xxxxx".
Result<http::URL> ParseProxyURL(std::string_view raw, std::string_view context);

// Lanes for a proxy list; no entries give the system route. The first bad
// entry fails the whole list.
Result<std::vector<Lane>> ParseProxyList(std::string_view text);
Result<std::vector<Lane>> LoadProxyFile(const std::string& path);

// The system route: the environment's proxy, else direct; ID "direct".
Lane SystemRouteLane();

// Each lane becomes streams copies "ID#1".."ID#n"; fewer than 2 streams
// leave the lanes as they are.
std::vector<Lane> ExpandConcurrency(const std::vector<Lane>& lanes, int streams);

// Streams of one run, all lanes together (the settings page's limit too).
inline constexpr int64_t kMaxTotalStreams = 1024;
// Fails with "too many streams: ..." when lanes x streams per lane (streams
// below 1 count as 1) exceed kMaxTotalStreams.
Result<void> CheckStreamCount(size_t lanes, int streams);

}  // namespace calvane::egress
