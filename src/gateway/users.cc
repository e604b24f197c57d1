/*
 * Stores gateway users as text lines and answers password logins against them. A stored password
 * becomes a self-describing PBKDF2 string, which a later check re-derives with the salt and rounds
 * it carries. Parsed lines fill a name-to-hash map that the login methods read without a lock; the
 * memory of passed logins beside it changes under a mutex, even in const methods. Adding a user
 * runs the other way: load the table, hash the password, render the full text and swap the file in
 * one rename.
 */
#include "gateway/users.h"


#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace calvane::gateway {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kMinRounds = 1000;
constexpr int kMaxRounds = 10000000;
// How long a checked login is remembered.
constexpr int64_t kLoginMemorySeconds = 300;

Result<std::string> Derive(std::string_view password, std::string_view salt, int rounds) {
  std::string key(kPasswordKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                        EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Fail("derive password key");
  }
  return key;
}

// A process-wide random key for the login memory, so its entries say
// nothing about the passwords even in a core dump.
const std::string& MemoryKey() {
  static const std::string kEy = [] {
    auto k = RandomBytes(32);
    return k ? *k : std::string(32, '\x5a');
  }();
  return kEy;
}

// The NUL keeps the pair's boundary in the message: without it, user "ab" with password "c" and
// user "a" with "bc" would give the same digest.
std::string MemoryDigest(std::string_view user, std::string_view password) {
  std::string msg = std::string(user) + '\0' + std::string(password);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), MemoryKey().data(), static_cast<int>(MemoryKey().size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  // The joined message holds the plain password, so it is wiped before its memory is freed.
  OPENSSL_cleanse(msg.data(), msg.size());
  return std::string(reinterpret_cast<char*>(out), n);
}

int64_t SteadySeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary file must share the target's folder, since a rename is atomic only within one
  // file system. "users" gives ".", "conf/users" gives "conf", and "/users" gives an empty string
  // that the next line turns into "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  auto tmp = platform::CreateTemp(dir, ".calvane-gateway-*.tmp");
  if (!tmp) return Fail(tmp.error());
  std::string tmp_path = tmp->path();
  auto fail = [&](Error e) -> Result<void> {
    (void)platform::Remove(tmp_path);
    return Fail(std::move(e));
  };
  if (auto w = tmp->WriteAt(std::span<const char>(data.data(), data.size()), 0); !w) return fail(w.error());
  // Data is flushed before the rename; otherwise a crash could leave the final name pointing at
  // incomplete content.
  if (auto s = tmp->Sync(); !s) return fail(s.error());
  if (auto c = tmp->Close(); !c) return fail(c.error());
  if (auto r = platform::RenameReplace(tmp_path, path); !r) return fail(r.error());
  return Ok();
}

Result<void> CheckPrivateFile(const std::string& path) {
  auto mode = platform::PermissionBits(path);
  if (!mode) return Fail(mode.error());
  // Only group and other bits count: 0640 & 077 leaves 040 and fails, while 0600 and 0700 both
  // leave 0.
  if ((*mode & 077) != 0) return Fail(fmt::format("permissions {:04o} for {} are too open", *mode, path));
  return Ok();
}

Result<std::string> HashPassword(std::string_view password, int rounds) {
  // VerifyPassword applies the same bounds, so a count accepted here is also accepted at login.
  if (rounds < kMinRounds || rounds > kMaxRounds) return Fail(fmt::format("password hash rounds {} out of range", rounds));
  auto salt = RandomBytes(kPasswordSaltBytes);
  if (!salt) return Fail(Error::Wrap("password salt", salt.error()));
  auto key = Derive(password, *salt, rounds);
  if (!key) return Fail(key.error());
  return fmt::format("{}${}${}${}", kScheme, rounds, Base64Encode(*salt), Base64Encode(*key));
}

bool VerifyPassword(std::string_view password, std::string_view encoded) {
  auto parts = Split(encoded, "$");
  // Standard base64 has no "$", so a well-formed hash splits into exactly four parts.
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  auto rounds = ParseInt64(parts[1]);
  // The upper bound caps the work a single stored line can demand and keeps the later cast to int
  // lossless.
  if (!rounds || *rounds < kMinRounds || *rounds > kMaxRounds) return false;
  auto salt = Base64Decode(parts[2]);
  auto want = Base64Decode(parts[3]);
  // The comparison below reads want->size() bytes from both keys, so the stored key must have the
  // derived key's length.
  if (!salt || !want || want->size() != kPasswordKeyBytes) return false;
  auto got = Derive(password, *salt, static_cast<int>(*rounds));
  return got && CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

// The allowed set leaves out ":", "#" and line breaks, which the users file uses as separator,
// comment mark and line end.
Result<void> CheckUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return Fail(fmt::format("user name {} must have 1 to 64 characters", Quote(name)));
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '@';
    if (!ok) return Fail(fmt::format("user name {} may hold only letters, digits and ._-@", Quote(name)));
  }
  return Ok();
}

Result<UserTable> UserTable::Parse(std::string_view text, std::string_view origin) {
  UserTable t;
  int line_no = 0;
  for (const auto& raw : Split(text, "\n")) {
    // Blank and comment lines count too, so the number in an error matches the file.
    line_no++;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto colon = line.find(':');
    auto bad = [&](std::string_view why) { return Fail(fmt::format("{}:{}: {}", origin, line_no, why)); };
    if (colon == std::string_view::npos) return bad("want NAME:HASH");
    std::string name(line.substr(0, colon));
    if (auto ok = CheckUserName(name); !ok) return bad(ok.error().message());
    std::string hash(line.substr(colon + 1));
    if (!hash.starts_with(std::string(kScheme) + "$")) return bad("unknown password hash");
    // A name that appears twice keeps its last hash.
    t.hashes_[name] = hash;
  }
  return t;
}

Result<UserTable> UserTable::Load(const std::string& path) {
  auto text = platform::ReadFile(path, kUsersFileLimitBytes);
  if (!text) return Fail(Error::Wrap("read users", text.error()));
  return Parse(*text, path);
}

bool UserTable::Check(std::string_view user, std::string_view password) const {
  auto it = hashes_.find(std::string(user));
  // An unknown user costs the same hash as a known one.
  static const std::string kDecoy = HashPassword("decoy password", kPasswordHashRounds).value_or("");
  const std::string& hash = it == hashes_.end() ? kDecoy : it->second;
  // The stored hash is part of the key, so a login remembered under an old hash stops matching
  // once the user's hash changes.
  const std::string memo = MemoryDigest(user, password) + hash;
  const int64_t now = SteadySeconds();
  {
    std::lock_guard lk(mu_);
    // Each check first drops expired entries, so the lookup below sees only live ones and the map
    // does not keep old logins.
    for (auto p = passed_.begin(); p != passed_.end();) {
      p = now - p->second > kLoginMemorySeconds ? passed_.erase(p) : std::next(p);
    }
    if (it != hashes_.end() && passed_.contains(memo)) return true;
  }
  // Runs outside the lock, so a slow derivation does not hold up other logins. VerifyPassword
  // stands first in the condition: with the order swapped, an unknown user would skip the
  // derivation and answer faster.
  bool ok = VerifyPassword(password, hash) && it != hashes_.end();
  if (ok) {
    std::lock_guard lk(mu_);
    passed_[memo] = now;
  }
  return ok;
}

bool UserTable::Remembered(std::string_view user, std::string_view password) const {
  auto it = hashes_.find(std::string(user));
  if (it == hashes_.end()) return false;
  const std::string memo = MemoryDigest(user, password) + it->second;
  std::lock_guard lk(mu_);
  auto p = passed_.find(memo);
  // Nothing is swept here, so age is tested directly: an entry 300 seconds old still counts, one
  // of 301 does not.
  return p != passed_.end() && SteadySeconds() - p->second <= kLoginMemorySeconds;
}

std::string UserTable::LoginKey(std::string_view user, std::string_view password) {
  return MemoryDigest(user, password);
}

// Renders from the map alone, so comments and blank lines of a loaded file are not carried over.
std::string UserTable::WithUser(const std::string& name, const std::string& hash) const {
  auto copy = hashes_;
  copy[name] = hash;
  std::string out;
  for (const auto& [n, h] : copy) out += n + ":" + h + "\n";
  return out;
}

Result<void> AddUser(const std::string& path, const std::string& name, std::string_view password) {
  if (auto ok = CheckUserName(name); !ok) return ok;
  if (password.empty()) return Fail("password is empty");
  UserTable table;
  if (platform::Exists(path)) {
    auto loaded = UserTable::Load(path);
    // A file that cannot be read or parsed ends the call before any write, leaving its content
    // untouched.
    if (!loaded) return Fail(loaded.error());
    table = *loaded;
  }
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  return WriteFileAtomic(path, table.WithUser(name, *hash));
}

}  // namespace calvane::gateway
