// Download tokens that carry their own session: signed with a key that every
// instance behind one load balancer shares, so any of them can serve any
// session without shared state. A token names its session, the image and
// platform, the resolved manifest digest, the user and its expiry; registry
// credentials of a private image travel inside it encrypted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "oci/auth.h"

namespace calvane::gateway {

inline constexpr size_t kTokenKeyMinBytes = 32;

struct TokenClaims {
  std::string session;
  std::string user;
  std::string reference;  // as the client typed it
  std::string platform;
  std::string digest;     // resolved manifest digest
  int64_t expires = 0;    // Unix seconds
  std::optional<oci::Credentials> registry;
};

// "token is invalid", "token has expired"
extern const Error kErrTokenInvalid;
extern const Error kErrTokenExpired;

class TokenKey {
 public:
  // A key file holds at least 32 bytes (raw, or as hexadecimal text).
  static Result<TokenKey> Load(const std::string& path);
  static Result<TokenKey> FromBytes(std::string bytes);
  static Result<TokenKey> Random();
  // Writes a new random key as hexadecimal text, mode 0600; never replaces a file.
  static Result<void> Generate(const std::string& path);

  std::string Sign(const TokenClaims& claims) const;
  Result<TokenClaims> Verify(std::string_view token, Time now) const;

 private:
  std::string sign_;    // HMAC-SHA256 key of the token
  std::string secret_;  // AES-256-GCM key of the credentials inside
};

}  // namespace calvane::gateway
