/*
 * Builds lanes from proxy list text and checks them. The text is cut into entries; each proxy
 * entry is parsed as a URL, gets an ID not yet used in its list and is validated before it joins
 * the result, while a proxy file is read whole and then takes the same path. URL errors are worded
 * with the password hidden, so new messages here must not print a raw entry. Multiplying lanes
 * into streams and checking the total are separate steps that do not call each other, so a caller
 * that wants the limit must run the check itself. Nothing is kept between calls.
 */
#include "egress/lane.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/fs_path.h"
#include "base/text.h"
#include "http/url.h"

namespace calvane::egress {

namespace {

// Every "%" starts two hexadecimal digits; libcurl lets a bad escape through
// to fail only when the lane connects.
Result<void> CheckEscapes(std::string_view raw, std::string_view context) {
  for (size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 1)) {
    auto hex = [&](size_t k) { return k < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[k])); };
    // Positions past the end count as not hexadecimal, so a cut-off escape such as "%4" at the end
    // of the text fails as well.
    if (!hex(i + 1) || !hex(i + 2)) {
      // An escape inside a password is not shown.
      const std::string redacted = http::RedactPasswordText(raw);
      std::string bad(raw.substr(i, std::min<size_t>(3, raw.size() - i)));
      // An escape that no longer appears in the redacted text came from the password, so a
      // placeholder is reported in its place.
      if (redacted.find(bad) == std::string::npos) bad = "%xx";
      return Fail(fmt::format("{}: parse {}: invalid URL escape {}", context, Quote(redacted), Quote(bad)));
    }
  }
  return Ok();
}

// "scheme://" with nothing but user info before the path: a proxy without a
// host, which the lane check names as such.
bool HasEmptyAuthority(std::string_view raw) {
  size_t start = raw.find("://");
  if (start == std::string_view::npos) return false;
  start += 3;
  size_t at = raw.rfind('@');
  if (at != std::string_view::npos && at >= start) start = at + 1;
  return start == raw.size() || raw[start] == '/' || raw[start] == '?' || raw[start] == '#';
}

}  // namespace

// The parser's own errors already hide a password, so a proxy entry that
// fails to parse never echoes its secret.
Result<http::URL> ParseProxyURL(std::string_view raw, std::string_view context) {
  if (auto r = CheckEscapes(raw, context); !r) return Fail(r.error());
  // The result carries the scheme and nothing else, so Validate still checks the scheme and then
  // reports the missing host in its own words.
  if (HasEmptyAuthority(raw)) {
    http::URL u;
    u.scheme = ToLower(raw.substr(0, raw.find("://")));
    return u;
  }
  auto u = http::ParseURL(raw);
  if (u) return u;
  return Fail(Error::Wrap(context, u.error()));
}

std::string Lane::Key() const {
  if (node_id.empty()) return id;
  return node_id + "/" + id;
}

Result<void> Lane::Validate() const {
  if (TrimSpace(id).empty()) return Fail("lane ID is empty");
  const std::string key = Quote(Key());
  const std::string_view proxy = TrimSpace(proxy_url);
  const bool has_proxy = !proxy.empty();
  // Exactly one of direct and a proxy URL must be set, and system_proxy is accepted only together
  // with direct. A proxy URL of nothing but white space counts as none.
  if ((direct && has_proxy) || (!direct && !has_proxy) || (system_proxy && !direct)) {
    return Fail(fmt::format("lane {} has conflicting or missing proxy settings", key));
  }
  if (!has_proxy) return Ok();
  auto u = ParseProxyURL(proxy, fmt::format("lane {} proxy URL", key));
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" && u->scheme != "socks5h") {
    return Fail(fmt::format("lane {} has unsupported proxy scheme {}", key, Quote(u->scheme)));
  }
  // The host part includes the port: "http://:3128" has one.
  if (u->HostPort().empty()) return Fail(fmt::format("lane {} proxy URL has no host", key));
  return Ok();
}

Json LaneToJson(const Lane& lane) {
  Json j = Json::object();
  if (!lane.node_id.empty()) j["node_id"] = lane.node_id;
  j["id"] = lane.id;
  j["direct"] = lane.direct;
  return j;
}

// Absent keys keep the defaults of Lane and a value of the wrong type fails. The result is not
// validated here: a lane sent for an explicit proxy arrives with direct false and no URL, which
// Validate would refuse.
Result<Lane> LaneFromJson(const Json& j) {
  if (!j.is_object()) return Fail("lane: not a JSON object");
  Lane lane;
  try {
    if (auto it = j.find("node_id"); it != j.end()) lane.node_id = it->get<std::string>();
    if (auto it = j.find("id"); it != j.end()) lane.id = it->get<std::string>();
    if (auto it = j.find("direct"); it != j.end()) lane.direct = it->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("lane: {}", e.what()));
  }
  return lane;
}

std::vector<std::string> SplitProxyEntries(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : Split(text, "\n")) {
    std::string_view rest = line;
    // The comment is cut before the commas are split, so "a, b # c,d" gives "a" and "b" and
    // nothing from the comment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    for (const std::string& piece : Split(rest, ",")) {
      for (std::string& token : Fields(piece)) out.push_back(std::move(token));
    }
  }
  return out;
}

// For the bases "h", "h-2", "h" the third call counts "h" up to 2, finds "h-2" taken, moves on to
// 3 and returns "h-3".
std::string UniqueID(std::map<std::string, int>& seen, const std::string& base) {
  int n = ++seen[base];
  if (n == 1) return base;
  std::string id = fmt::format("{}-{}", base, n);
  // "h", "h", "h-2" must not give "h-2" twice: a made-up ID counts as used,
  // and one already used is skipped.
  while (seen.contains(id)) id = fmt::format("{}-{}", base, ++seen[base]);
  seen[id] = 1;
  return id;
}

Result<std::vector<Lane>> ParseProxyList(std::string_view text) {
  std::vector<std::string> entries = SplitProxyEntries(text);
  if (entries.empty()) {
    // A list holding nothing but comments and blanks ends up here too.
    return std::vector<Lane>{Lane{.id = std::string(kDirectLaneID), .system_proxy = true, .direct = true}};
  }
  std::vector<Lane> lanes;
  std::map<std::string, int> seen;
  for (const std::string& entry : entries) {
    // A written "direct", in any letter case, leaves system_proxy off, unlike the empty list
    // above.
    if (EqualFold(entry, kDirectLaneID)) {
      lanes.push_back(Lane{.id = UniqueID(seen, std::string(kDirectLaneID)), .direct = true});
      continue;
    }
    std::string raw = Contains(entry, "://") ? entry : "http://" + entry;
    auto u = ParseProxyURL(raw, fmt::format("parse proxy {}", Quote(http::RedactPasswordText(entry))));
    if (!u) return Fail(u.error());
    Lane lane;
    // The port is not part of the ID, so two proxies on ports 3128 and 3129 of host "h" become "h"
    // and "h-2".
    lane.id = UniqueID(seen, u->host.empty() ? std::string(kProxyLaneID) : u->host);
    lane.proxy_url = u->String();
    if (auto ok = lane.Validate(); !ok) return Fail(ok.error());
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

Result<std::vector<Lane>> LoadProxyFile(const std::string& path) {
  auto fail = [&](const std::string& op, int err) {
    // Error texts are lower case, as the system's own ("no such file or directory").
    std::string why = std::strerror(err);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(Error::Wrap(fmt::format("read proxy file {}", Quote(path)),
                            Error::New(fmt::format("{} {}: {}", op, path, why))));
  };
  std::ifstream in(Utf8Path(path), std::ios::binary);
  if (!in) return fail("open", errno);
  // A folder opens fine and then reads as empty; it must not become the system route.
  std::error_code ec;
  // If the check itself fails, is_directory returns false and reading goes on.
  if (std::filesystem::is_directory(Utf8Path(path), ec)) return fail("read", EISDIR);
  std::string text;
  // The last chunk is usually shorter than the buffer, which makes read report failure although
  // bytes arrived; gcount keeps those bytes from being dropped.
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
  if (in.bad()) return fail("read", errno);
  return ParseProxyList(text);
}

Lane SystemRouteLane() {
  Lane l;
  l.id = std::string(kDirectLaneID);
  l.system_proxy = true;
  l.direct = true;
  return l;
}

Result<void> CheckStreamCount(size_t lanes, int streams) {
  const int64_t lane_count = std::max<int64_t>(1, static_cast<int64_t>(lanes));
  const int64_t per_lane = std::max(1, streams);
  // The lane count is tested first so that the product cannot overflow: at most 1024 times the
  // largest int fits easily in 64 bits. 512 lanes with 2 streams pass, 513 with 2 make 1026 and
  // fail.
  if (lane_count > kMaxTotalStreams || lane_count * per_lane > kMaxTotalStreams) {
    return Fail(fmt::format("too many streams: {} lane(s) x {} stream(s) per lane is more than {}", lane_count,
                            per_lane, kMaxTotalStreams));
  }
  return Ok();
}

std::vector<Lane> ExpandConcurrency(const std::vector<Lane>& lanes, int streams) {
  if (streams < 2) return lanes;
  std::vector<Lane> out;
  out.reserve(lanes.size() * static_cast<size_t>(streams));
  for (const Lane& lane : lanes) {
    for (int i = 1; i <= streams; ++i) {
      // The copy keeps the node ID and proxy settings, so lane "h" of node "local" gets the keys
      // "local/h#1", "local/h#2" and so on.
      Lane copy = lane;
      copy.id = fmt::format("{}#{}", lane.id, i);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace calvane::egress
