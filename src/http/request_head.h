// The server's own look at a request head before httplib parses it: heads
// whose framing two HTTP parsers could read differently (a proxy in front and
// this server) are refused, and the fields httplib must not act on are taken
// out. httplib then only ever sees heads it reads as we do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvane::http {

// The request line, as long as a client may send it (httplib's own limit).
inline constexpr size_t kRequestLineLimitBytes = 8192;
// One header line (httplib's own limit).
inline constexpr size_t kHeaderLineLimitBytes = 8192;
// The whole head, request line and header lines.
inline constexpr size_t kHeadLimitBytes = 1 << 20;

struct HeadCheck {
  // 0: hand head on to the parser; otherwise answer this status with
  // message and close the connection.
  int status = 0;
  std::string message;
  // The head with CRLF line ends and without the stashed fields.
  std::string head;
  // The fields taken out, name as sent and value trimmed, in order.
  std::vector<std::pair<std::string, std::string>> stashed;
};

// Looks at one complete head (request line, header lines and the empty line
// that ends it; bare LF line ends count too). Fields named in stash (any
// case) are moved out of head into stashed.
HeadCheck CheckRequestHead(std::string_view raw, const std::vector<std::string_view>& stash);

// The status line's reason for the statuses CheckRequestHead answers.
std::string_view ReasonPhrase(int status);

}  // namespace calvane::http
