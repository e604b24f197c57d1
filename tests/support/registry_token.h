// A token service for the registry token protocol, for tests: signs RS256
// JWTs that docker-registry's "token" auth accepts (x5c header with the
// service's self-signed certificate). Link cpp-httplib (pkg-config
// "cpp-httplib") from a test that uses it.
//
//   RegistryTokenServer tokens;
//   ASSERT_TRUE(tokens.Start("test-registry", "test-issuer"));
//   reg.Start({.token_realm = tokens.realm(), .token_service = "test-registry",
//              .token_issuer = "test-issuer", .token_cert_file = tokens.cert_file()});
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace httplib {
class Server;
}

namespace calvane::testing {

class RegistryTokenServer {
 public:
  RegistryTokenServer();
  ~RegistryTokenServer();
  RegistryTokenServer(const RegistryTokenServer&) = delete;
  RegistryTokenServer& operator=(const RegistryTokenServer&) = delete;

  // Makes the signing key and certificate and listens on a free loopback
  // port. Adds a gtest failure and returns false when that fails.
  bool Start(const std::string& service, const std::string& issuer);

  std::string realm() const;  // "http://127.0.0.1:PORT/token"
  const std::string& cert_file() const { return cert_file_; }

  // The "expires_in" answered (0: the field is left out). Tokens themselves
  // stay valid for an hour.
  void set_expires_in(int64_t seconds) { expires_in_ = seconds; }
  // The next n tokens are signed for another audience, so the registry
  // refuses them with 401.
  void set_bad_tokens(int n) { bad_tokens_ = n; }
  // From now on tokens are only given for a POST of the refresh-token form
  // carrying this token; any other request gets 401.
  void require_refresh_token(const std::string& token);
  // Number of refresh-token forms accepted.
  int refreshes() const { return refreshes_; }
  // Number of token requests answered.
  int requests() const { return requests_; }
  // The Authorization header of the last request ("" when none).
  std::string last_authorization() const;

 private:
  std::string Sign(const std::string& audience, const std::string& scope);

  TempDir dir_;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  int port_ = 0;
  std::string service_, issuer_, key_file_, cert_file_;
  std::atomic<int64_t> expires_in_{3600};
  std::atomic<int> bad_tokens_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> refreshes_{0};
  mutable std::mutex mu_;
  std::string last_authorization_;
  std::string refresh_token_;  // guarded by mu_
};

}  // namespace calvane::testing
