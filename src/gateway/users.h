// The gateway's users: one "name:hash" line each, the hash a salted PBKDF2
// of the password (OpenSSL), so the file never holds a password.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane::gateway {

// PBKDF2-HMAC-SHA256 rounds of a new hash; old hashes keep their own count.
inline constexpr int kPasswordHashRounds = 600000;
inline constexpr size_t kPasswordSaltBytes = 16;
inline constexpr size_t kPasswordKeyBytes = 32;
// A users file larger than this is refused.
inline constexpr int64_t kUsersFileLimitBytes = 1 << 20;

// "pbkdf2-sha256$ROUNDS$SALT$KEY", salt and key in standard base64.
Result<std::string> HashPassword(std::string_view password, int rounds = kPasswordHashRounds);
// Constant-time comparison of the derived key; false for a malformed hash.
bool VerifyPassword(std::string_view password, std::string_view encoded);

// A user name is 1-64 characters of letters, digits and "._-@".
Result<void> CheckUserName(std::string_view name);

class UserTable {
 public:
  static Result<UserTable> Load(const std::string& path);
  static Result<UserTable> Parse(std::string_view text, std::string_view origin);

  bool Empty() const { return hashes_.empty(); }
  size_t Size() const { return hashes_.size(); }
  // Checks a login. Slow by design (the hash), so a login that passed is
  // remembered for a while under a keyed digest of the pair.
  bool Check(std::string_view user, std::string_view password) const;
  // Whether the pair passed a check a short while ago; costs no hash.
  bool Remembered(std::string_view user, std::string_view password) const;
  // A keyed digest of the pair (the key is random per process), to tell
  // logins apart without keeping their passwords.
  static std::string LoginKey(std::string_view user, std::string_view password);

  // The file text with name set to hash (added or replaced), names sorted.
  std::string WithUser(const std::string& name, const std::string& hash) const;

  UserTable(const UserTable& o) : hashes_(o.hashes_) {}
  UserTable& operator=(const UserTable& o) {
    hashes_ = o.hashes_;
    return *this;
  }
  UserTable() = default;

 private:
  std::map<std::string, std::string> hashes_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int64_t> passed_;  // keyed digest -> steady seconds
};

// Fails with "permissions 0644 for FILE are too open" when group or others
// have any access to the file (its target, for a link): a readable users
// file gives away the hashes, a readable key file lets anyone forge tokens.
Result<void> CheckPrivateFile(const std::string& path);

// Replaces path with data through a 0600 temporary file in the same folder.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

// Adds or replaces a user in the file (created 0600 when missing), atomically.
Result<void> AddUser(const std::string& path, const std::string& name, std::string_view password);

}  // namespace calvane::gateway
