// The proxy that the environment names for a request, by the rules other
// tools of the platform follow too.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "http/url.h"

namespace calvane::http {

// The environment's proxy for a URL under the conventional rules
// (HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http,
// NO_PROXY/no_proxy exclusions); nullopt when the request goes direct. A
// proxy value without a scheme gets "http://".
Result<std::optional<std::string>> ProxyFromEnvironment(const URL& target);

}  // namespace calvane::http
