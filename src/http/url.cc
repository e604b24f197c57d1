#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/text.h"

namespace calvane::http {

namespace {

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
// Stands in for an empty host ("http://:3128") that libcurl refuses but a
// proxy list may hold; removed again after parsing.
constexpr std::string_view kEmptyHostStandIn = "calvane-empty-host.invalid";

bool GetPart(CURLU* u, CURLUPart part, unsigned flags, std::string& out) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK) return false;
  out = s ? s : "";
  curl_free(s);
  return true;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes every byte outside the unreserved set and `keep`; path and
// query escaping differ only in what they keep.
std::string Escape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapeUserinfo(std::string_view s) { return Escape(s, "$&+,;=", false); }

// Where the authority of "scheme://authority..." ends, and whether a path
// follows it (libcurl reports "/" for an empty path).
bool HasExplicitPath(std::string_view text) {
  auto p = text.find("://");
  if (p == std::string_view::npos) return true;
  auto rest = text.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  return end != std::string_view::npos && rest[end] == '/';
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New("parse " + Quote(RedactPasswordText(text)) + ": " + std::string(reason));
}

// Fills a URL from a parsed handle. text is the input (for the path rule),
// or empty when the path is always taken as libcurl reports it.
Result<URL> FromHandle(CURLU* u, std::string_view text, bool empty_host, bool check_path) {
  URL out;
  std::string host;
  GetPart(u, CURLUPART_SCHEME, 0, out.scheme);
  out.scheme = ToLower(out.scheme);
  GetPart(u, CURLUPART_USER, CURLU_URLDECODE, out.user);
  out.has_password = GetPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE, out.password);
  GetPart(u, CURLUPART_HOST, 0, host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string zone;
  if (GetPart(u, CURLUPART_ZONEID, 0, zone) && !zone.empty()) host += "%" + zone;
  out.host = empty_host ? "" : host;
  GetPart(u, CURLUPART_PORT, 0, out.port);
  GetPart(u, CURLUPART_PATH, 0, out.path);
  if (check_path && !HasExplicitPath(text) && out.path == "/") out.path.clear();
  GetPart(u, CURLUPART_QUERY, 0, out.raw_query);
  GetPart(u, CURLUPART_FRAGMENT, 0, out.fragment);
  return out;
}

}  // namespace

std::string URL::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

namespace {
std::string Format(const URL& u, bool redact) {
  std::string out = u.scheme + "://";
  if (!u.user.empty() || u.has_password) {
    out += EscapeUserinfo(u.user);
    // Appended piece by piece: g++ 12 at -O2 reports a false -Wrestrict for
    // ":" + std::string&&.
    if (u.has_password) {
      out += ':';
      out += redact ? std::string("xxxxx") : EscapeUserinfo(u.password);
    }
    out += "@";
  }
  std::string hp = u.HostPort();
  // A zone inside brackets is written escaped ("%25eth0").
  if (auto pct = hp.find('%'); pct != std::string::npos && hp.front() == '[') hp.replace(pct, 1, "%25");
  out += hp;
  if (!u.path.empty() && u.path.front() != '/') out += "/";
  out += u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}
}  // namespace

std::string URL::String() const { return Format(*this, false); }
std::string URL::Redacted() const { return Format(*this, true); }

Result<URL> ParseURL(std::string_view text) {
  CurluPtr u(curl_url());
  if (!u) return Fail(ParseError(text, "out of memory"));
  std::string input(text);
  if (input.find('\0') != std::string::npos) return Fail(ParseError(text, "invalid control character in URL"));
  // libcurl reads "http:///x" as the host x; an empty authority is an empty
  // host, so that such a URL fails the callers' host checks.
  if (auto p = input.find("://"); p != std::string::npos && input.find_first_of("/?#") == p + 1 &&
                                  p + 3 < input.size() && input[p + 3] == '/') {
    std::string patched = input;
    patched.insert(p + 3, kEmptyHostStandIn);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, patched.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return Fail(ParseError(text, ToLower(curl_url_strerror(rc))));
    return FromHandle(u.get(), text, true, true);
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), kParseFlags);
  bool empty_host = false;
  if (rc == CURLUE_NO_HOST) {
    // "scheme://[userinfo@]:port..." keeps an empty host, as proxy lists allow.
    auto p = input.find("://");
    if (p != std::string::npos) {
      size_t start = p + 3;
      size_t end = input.find_first_of("/?#", start);
      if (end == std::string::npos) end = input.size();
      size_t at = input.rfind('@', end);
      size_t host_at = (at != std::string::npos && at >= start) ? at + 1 : start;
      if (host_at < end && input[host_at] == ':') {
        std::string patched = input;
        patched.insert(host_at, kEmptyHostStandIn);
        rc = curl_url_set(u.get(), CURLUPART_URL, patched.c_str(), kParseFlags);
        empty_host = rc == CURLUE_OK;
      }
    }
  }
  if (rc != CURLUE_OK) {
    if (rc == CURLUE_BAD_SCHEME && text.find("://") == std::string_view::npos) {
      return Fail(ParseError(text, "missing protocol scheme"));
    }
    return Fail(ParseError(text, ToLower(curl_url_strerror(rc))));
  }
  return FromHandle(u.get(), text, empty_host, true);
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  CurluPtr u(curl_url());
  if (!u) return Fail(ParseError(ref, "out of memory"));
  std::string b = base.String();
  if (base.path.empty()) b = URL{base.scheme, base.user, base.password, base.has_password, base.host, base.port, "/",
                                 base.raw_query, base.fragment}
                                 .String();
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kParseFlags); rc != CURLUE_OK) {
    return Fail(ParseError(b, ToLower(curl_url_strerror(rc))));
  }
  std::string r(ref);
  // libcurl's redirect resolution treats the new text as relative to what is set.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return Fail(ParseError(ref, ToLower(curl_url_strerror(rc))));
  bool absolute = ref.find("://") != std::string_view::npos;
  return FromHandle(u.get(), ref, false, absolute);
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape " + Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : Split(s, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = QueryUnescape(std::string_view(part).substr(0, eq));
    auto value = QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }
std::string PathEscape(std::string_view s) { return Escape(s, "$&+:=@", false); }

std::string RedactPasswordText(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t b = 0, e = 0;
  // The user info runs to the last "@": a password holding "/", "?" or "#"
  // ends the URL's authority early but is a password all the same.
  if (size_t at = text.rfind('@'); at != std::string_view::npos && at >= start) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(text);
    b = colon + 1;
    e = at;
  } else {
    // No "@": a "port" that is no number may be what is left of
    // "user:pass#word@host" once a list's comment was cut at the "#".
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    size_t colon = authority.find(':');
    if (authority.starts_with("[") || colon == std::string_view::npos) return std::string(text);
    std::string_view port = authority.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::string(text);
    b = start + colon + 1;
    e = end;
  }
  return std::string(text.substr(0, b)) + "xxxxx" + std::string(text.substr(e));
}

}  // namespace calvane::http
