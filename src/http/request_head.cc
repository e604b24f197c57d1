#include "http/request_head.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"

namespace calvane::http {

namespace {

// What httplib accepts; anything else it would answer 400 on its own.
constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

HeadCheck Refuse(int status, std::string_view message) {
  HeadCheck out;
  out.status = status;
  out.message = std::string(message);
  return out;
}

bool MalformedRequestLine(std::string_view line) {
  auto first = line.find(' ');
  if (first == std::string_view::npos) return true;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return true;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return true;
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return true;
  }
  return version != "HTTP/1.1" && version != "HTTP/1.0";
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

HeadCheck CheckRequestHead(std::string_view raw, const std::vector<std::string_view>& stash) {
  if (raw.size() > kHeadLimitBytes) return Refuse(431, "request header fields too large");
  HeadCheck out;
  std::optional<std::string> length;  // the one Content-Length value
  bool has_length = false;
  std::string coding;  // Transfer-Encoding values, joined
  bool has_coding = false;
  bool request_line = true;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? raw.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (request_line) {
      // Empty lines before the request line are allowed and dropped.
      if (line.empty()) continue;
      if (line.size() > kRequestLineLimitBytes) return Refuse(414, "request URI too long");
      if (MalformedRequestLine(line)) return Refuse(400, "malformed request line");
      out.head.append(line).append("\r\n");
      request_line = false;
      continue;
    }
    if (line.empty()) break;
    if (line.size() > kHeaderLineLimitBytes) return Refuse(431, "request header fields too large");
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "obsolete line folding in header");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
      return Refuse(400, "malformed header line");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      has_length = true;
      // "5, 5" and repeated fields are one length when they agree.
      for (const auto& part : Split(value, ",")) {
        std::string_view v = TrimSpace(part);
        if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos || !ParseInt64(v)) {
          return Refuse(400, "invalid Content-Length");
        }
        std::string digits(v.substr(std::min(v.find_first_not_of('0'), v.size() - 1)));
        if (length && *length != digits) return Refuse(400, "conflicting Content-Length");
        length = std::move(digits);
      }
      // Handed on once, as one plain number.
      continue;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      has_coding = true;
      if (!coding.empty()) coding += ",";
      coding += ToLower(value);
    }
    bool stashed = std::any_of(stash.begin(), stash.end(), [&](std::string_view s) { return EqualFold(s, name); });
    if (stashed) {
      out.stashed.emplace_back(std::string(name), std::string(value));
    } else {
      out.head.append(line).append("\r\n");
    }
  }
  if (request_line) return Refuse(400, "malformed request line");
  if (has_coding) {
    // Only chunked bodies are read; and a length beside a coding is the
    // classic way to make two parsers disagree where a body ends.
    if (TrimSpace(coding) != "chunked") return Refuse(501, "unsupported transfer encoding");
    if (has_length) return Refuse(400, "Content-Length with Transfer-Encoding");
  }
  if (length) out.head.append("Content-Length: ").append(*length).append("\r\n");
  out.head.append("\r\n");
  return out;
}

}  // namespace calvane::http
