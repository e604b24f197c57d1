/*
 * Runs a loopback HTTP server that hands out RS256-signed JWTs, using a key and certificate that
 * Start has the openssl command write into dir_. Start registers the GET and POST handlers, binds,
 * then runs the accept loop on thread_, so realm() holds a usable port only afterwards. Both
 * handlers build their answer through Sign, which reads the key and certificate files again for
 * each token. Handlers run on server threads while a test changes settings, so the refresh token
 * and last Authorization header are shared under mu_, and the counters are atomic.
 */
#include "support/registry_token.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "support/httplib.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace calvane::testing {
namespace {

// JWT segments use the URL-safe alphabet without padding: the bytes fb ff encode as "+/8=" and
// leave here as "-_8".
std::string Base64URL(std::string_view data) {
  std::string s = Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// JWTs need RS256 over the signing input; OpenSSL does the RSA part.
std::string SignRS256(const std::string& key_file, const std::string& input) {
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (!f) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign call passes no buffer and only reports the largest signature size;
  // the second signs and sets len to the real size, hence the second resize. A failure at any step
  // returns an empty string.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      sig.resize(len);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

std::string CertDER(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), n) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace

RegistryTokenServer::RegistryTokenServer() : server_(std::make_unique<httplib::Server>()) {}

RegistryTokenServer::~RegistryTokenServer() {
  // stop() makes the accept loop return. Joining first would wait forever, as the loop never looks
  // at the jthread's stop token.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RegistryTokenServer::realm() const { return fmt::format("http://127.0.0.1:{}/token", port_); }

std::string RegistryTokenServer::last_authorization() const {
  std::lock_guard l(mu_);
  return last_authorization_;
}

std::string RegistryTokenServer::Sign(const std::string& audience, const std::string& scope) {
  Json access = Json::array();
  // The name may contain colons, so it is cut between the first and the last:
  // "repository:localhost:5000/app:pull,push" gives type repository, name localhost:5000/app and
  // two actions. With fewer than two colons, access stays an empty array.
  auto first = scope.find(':');
  auto last = scope.rfind(':');
  if (first != std::string::npos && last > first) {
    Json actions = Json::array();
    for (const auto& a : Split(scope.substr(last + 1), ",")) actions.push_back(a);
    access.push_back(Json::object({{"type", scope.substr(0, first)},
                                   {"name", scope.substr(first + 1, last - first - 1)},
                                   {"actions", actions}}));
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // x5c takes the DER in plain Base64 with padding, unlike the URL-safe segments below.
  Json header = Json::object({{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", Json::array({Base64Encode(CertDER(cert_file_))})}});
  auto jti = RandomID(8);
  // nbf lies a minute back, so a verifier whose clock runs slightly behind still accepts the
  // token.
  Json claims = Json::object({{"iss", issuer_}, {"sub", ""}, {"aud", audience}, {"exp", now + 3600},
                              {"nbf", now - 60}, {"iat", now}, {"jti", jti ? *jti : "x"}, {"access", access}});
  std::string input = Base64URL(EncodeJSON(header)) + "." + Base64URL(EncodeJSON(claims));
  return input + "." + Base64URL(SignRS256(key_file_, input));
}

bool RegistryTokenServer::Start(const std::string& service, const std::string& issuer) {
  service_ = service;
  issuer_ = issuer;
  key_file_ = (dir_.path() / "token.key").string();
  cert_file_ = (dir_.path() / "token.pem").string();
  // -nodes leaves the key unencrypted, so SignRS256 can load it without a passphrase.
  auto r = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_file_, "-out", cert_file_,
                "-days", "2", "-subj", "/CN=calvane test token signer"});
  if (r.code != 0) {
    ADD_FAILURE() << "openssl: " << r.output;
    return false;
  }
  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    std::string want;
    {
      std::lock_guard l(mu_);
      last_authorization_ = req.get_header_value("Authorization");
      want = refresh_token_;
    }
    // A refused form has already been counted in requests_ and its header recorded; only
    // refreshes_ tells accepted ones apart.
    if (want.empty() || req.get_param_value("grant_type") != "refresh_token" ||
        req.get_param_value("refresh_token") != want) {
      res.status = 401;
      return;
    }
    ++refreshes_;
    Json body = Json::object({{"access_token", Sign(service_, req.get_param_value("scope"))}});
    res.set_content(EncodeJSON(body), "application/json");
  });
  server_->Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    {
      std::lock_guard l(mu_);
      last_authorization_ = req.get_header_value("Authorization");
      if (!refresh_token_.empty()) {
        res.status = 401;
        return;
      }
    }
    std::string audience = service_;
    // Only the audience is wrong in such a token; its signature and scope are as usual.
    if (bad_tokens_ > 0) {
      --bad_tokens_;
      audience = "someone-else";
    }
    Json body = Json::object({{"token", Sign(audience, req.get_param_value("scope"))}});
    if (int64_t e = expires_in_; e != 0) body["expires_in"] = e;
    res.set_content(EncodeJSON(body), "application/json");
  });
  // Binding before the thread starts settles port_ before anything can read it through realm().
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "token server: bind failed";
    return false;
  }
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  if (!WaitUntilRunning(*server_)) {
    ADD_FAILURE() << "token server did not listen";
    return false;
  }
  return true;
}

void RegistryTokenServer::require_refresh_token(const std::string& token) {
  std::lock_guard l(mu_);
  refresh_token_ = token;
}

}  // namespace calvane::testing
