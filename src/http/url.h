// URLs as the rest of the program sees them (parsed by libcurl's URL API).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace calvane::http {

struct URL {
  std::string scheme;    // lower case
  std::string user;      // decoded
  std::string password;  // decoded
  bool has_password = false;
  std::string host;      // host name or address, without brackets and port
  std::string port;      // empty when not given
  std::string path;      // as written (escaped form), may be empty
  std::string raw_query; // without "?"
  std::string fragment;

  // host, or [host] for IPv6, plus ":port" when a port is given.
  std::string HostPort() const;
  // The normal form: scheme://[user[:password]@]hostport[path][?query][#fragment].
  std::string String() const;
  // String() with the password replaced by "xxxxx" (for messages).
  std::string Redacted() const;
};

// Parses an absolute URL (a scheme is required). Errors read
// "parse \"TEXT\": <reason>", TEXT quoted as Quote does.
Result<URL> ParseURL(std::string_view text);

// text (a URL that may not parse) with the password of its user info
// replaced by "xxxxx", for messages that must not echo a secret.
std::string RedactPasswordText(std::string_view text);

// Resolves ref (absolute, or relative such as a Location header) against base.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// Percent-encodes a query component (application/x-www-form-urlencoded).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// Percent-decoding of a path segment or a query component (the latter also
// turns "+" into a blank). A bad escape fails with "invalid URL escape \"%zz\"".
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Parses "a=1&b=x+y" (a query or a form body) into decoded pairs in order;
// pairs that do not decode are skipped, the others kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view s);

}  // namespace calvane::http
