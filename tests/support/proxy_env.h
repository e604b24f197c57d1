// Sets only the given proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY,
// ALL_PROXY in both cases) for one scope and puts the old values back.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace calvane::testing {

class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace calvane::testing
