/*
 * Turns a session's claims into a signed text and back, keeping no record of what was issued, so
 * whoever holds the same key bytes can verify it. A token is the prefix, the claims as base64url
 * JSON, a dot, and an HMAC over all that precedes the dot. Only the registry credentials inside
 * are encrypted; the holder can read the other claims. Verify checks the HMAC before it parses
 * anything, then opens the credentials, and looks at the expiry last.
 */
#include "gateway/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/files.h"

namespace calvane::gateway {

const Error kErrTokenInvalid = Error::Sentinel("token is invalid");
const Error kErrTokenExpired = Error::Sentinel("token has expired");

namespace {

constexpr std::string_view kTokenPrefix = "cgw1.";
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr int64_t kKeyFileLimitBytes = 4096;
constexpr size_t kTokenLimitBytes = 8192;

// The result is 32 raw bytes that may include zeros, so the string is built with its length.
std::string HMACSHA256(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The byte 0xFF encodes as "/w==" and leaves here as "_w".
std::string Base64URL(std::string_view data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> FromBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // The standard alphabet and padding are refused, so text that Base64URL could not have
      // written does not pass as another spelling.
      return Fail(kErrTokenInvalid);
    }
  }
  while (s.size() % 4 != 0) s += '=';
  auto out = Base64Decode(s);
  if (!out) return Fail(kErrTokenInvalid);
  return out;
}

// Frees the context on every return. The allocation can fail, so users test p first.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// nonce | ciphertext | tag; the session ID is bound in as associated data.
Result<std::string> Seal(const std::string& key, std::string_view plain, std::string_view aad) {
  // Each seal needs a fresh nonce: repeating one under the same key breaks both the secrecy and
  // the integrity of GCM.
  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) return Fail(nonce.error());
  CipherCtx c;
  std::string out = *nonce;
  // 20 bytes of plain text take 12 + 20 + 16 = 48.
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // The order matters: the cipher, then the nonce length, then key and nonce. Associated data goes
  // in with a null output before the text, and the tag exists only after the final call.
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), o) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.p, o + kNonceBytes, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, o + kNonceBytes + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, o + kNonceBytes + plain.size()) == 1;
  if (!ok) return Fail("seal credentials");
  return out;
}

Result<std::string> Open(const std::string& key, std::string_view sealed, std::string_view aad) {
  // Also keeps the subtraction below from wrapping. Exactly 28 bytes is an empty text.
  if (sealed.size() < kNonceBytes + kTagBytes) return Fail(kErrTokenInvalid);
  const size_t len = sealed.size() - kNonceBytes - kTagBytes;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(len, '\0');
  CipherCtx c;
  int n = 0;
  std::string tag(sealed.substr(kNonceBytes + len));
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so they are returned only when the whole chain holds.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), s) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &n, s + kNonceBytes,
                              static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
  if (!ok) return Fail(kErrTokenInvalid);
  return plain;
}

bool IsHexText(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Expects text that passed IsHexText. Setting bit 0x20 makes letters lower case, so "4F" gives 4 *
// 16 + 15 = 79.
std::string FromHex(std::string_view s) {
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(v(s[i]) * 16 + v(s[i + 1]));
  return out;
}

}  // namespace

Result<TokenKey> TokenKey::FromBytes(std::string bytes) {
  if (bytes.size() < kTokenKeyMinBytes) {
    return Fail(fmt::format("token key has {} bytes, want at least {}", bytes.size(), kTokenKeyMinBytes));
  }
  // Two keys from one: signing and encryption never share a key.
  TokenKey k;
  // The labels keep the two keys apart, and each result has the 32 bytes AES-256 needs. Changing a
  // label makes tokens already issued fail.
  k.sign_ = HMACSHA256(bytes, "calvane-gateway token signature");
  k.secret_ = HMACSHA256(bytes, "calvane-gateway registry credentials");
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return k;
}

Result<TokenKey> TokenKey::Load(const std::string& path) {
  auto data = platform::ReadFile(path, kKeyFileLimitBytes);
  if (!data) return Fail(Error::Wrap("read token key", data.error()));
  std::string_view text = TrimSpace(*data);
  // A file of hex digits is decoded, so 64 digits make a 32-byte key. Any other content is used
  // whole, and there a trailing newline is part of the key.
  auto key = IsHexText(text) ? FromBytes(FromHex(text)) : FromBytes(*data);
  if (!key) return Fail(Error::Wrap(path, key.error()));
  return key;
}

// The key is not stored here, so its tokens verify only with this object or a copy of it.
Result<TokenKey> TokenKey::Random() {
  auto bytes = RandomBytes(kTokenKeyMinBytes);
  if (!bytes) return Fail(bytes.error());
  return FromBytes(*bytes);
}

Result<void> TokenKey::Generate(const std::string& path) {
  auto bytes = RandomBytes(kTokenKeyMinBytes);
  if (!bytes) return Fail(bytes.error());
  // Exclusive creation fails on an existing file instead of replacing a key whose tokens are still
  // in use. Only the owner may read the new one.
  auto f = platform::File::OpenWith(path, platform::kOpenWriteOnly | platform::kOpenCreate | platform::kOpenExclusive | platform::kOpenNoFollow, 0600);
  if (!f) return Fail(f.error());
  // Written as hex so that Load recognises it; the newline is trimmed there.
  std::string text = HexEncode(*bytes) + "\n";
  if (auto w = f->WriteAt(std::span<const char>(text.data(), text.size()), 0); !w) return Fail(w.error());
  // Synced before closing, so a lost write is reported as an error rather than as a finished key.
  if (auto s = f->Sync(); !s) return Fail(s.error());
  return f->Close();
}

std::string TokenKey::Sign(const TokenClaims& c) const {
  Json j = Json::object();
  j["sid"] = c.session;
  j["usr"] = c.user;
  j["ref"] = c.reference;
  j["plt"] = c.platform;
  j["dig"] = c.digest;
  j["exp"] = c.expires;
  if (c.registry) {
    // The zero byte separates name and password. Verify splits at the first one, so a password may
    // contain zeros but a user name may not.
    auto sealed = Seal(secret_, c.registry->username + '\0' + c.registry->password, c.session);
    // Without a random source there is no token worth handing out.
    j["reg"] = sealed ? Base64URL(*sealed) : std::string();
  }
  std::string head = std::string(kTokenPrefix) + Base64URL(EncodeJSON(j));
  // The HMAC covers the encoded text, not the JSON, so Verify need not reproduce the same JSON to
  // check it.
  return head + "." + Base64URL(HMACSHA256(sign_, head));
}

Result<TokenClaims> TokenKey::Verify(std::string_view token, Time now) const {
  if (token.size() > kTokenLimitBytes || !token.starts_with(kTokenPrefix)) return Fail(kErrTokenInvalid);
  auto dot = token.rfind('.');
  // The prefix has a dot of its own at 4. If that is the last one, the token has no signature
  // part, and 4 < 5 refuses it.
  if (dot < kTokenPrefix.size()) return Fail(kErrTokenInvalid);
  std::string_view head = token.substr(0, dot);
  auto mac = FromBase64URL(token.substr(dot + 1));
  if (!mac) return Fail(mac.error());
  std::string want = HMACSHA256(sign_, head);
  // The sizes must agree first, because the comparison reads that many bytes from both. It takes
  // the same time wherever they differ.
  if (mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return Fail(kErrTokenInvalid);
  }
  auto body = FromBase64URL(head.substr(kTokenPrefix.size()));
  if (!body) return Fail(body.error());
  auto j = ParseJSON(*body);
  if (!j || !j->is_object()) return Fail(kErrTokenInvalid);
  TokenClaims c;
  // A missing claim or one of the wrong type throws, and the catch below turns that into an
  // invalid token.
  try {
    c.session = j->at("sid").get<std::string>();
    c.user = j->at("usr").get<std::string>();
    c.reference = j->at("ref").get<std::string>();
    c.platform = j->at("plt").get<std::string>();
    c.digest = j->at("dig").get<std::string>();
    c.expires = j->at("exp").get<int64_t>();
    if (auto it = j->find("reg"); it != j->end()) {
      auto sealed = FromBase64URL(it->get<std::string>());
      if (!sealed) return Fail(sealed.error());
      // The session ID must be the one used in sealing, so credentials moved over from another
      // session's token do not open. The empty text Sign leaves after a failed seal is too short
      // and is refused as well.
      auto plain = Open(secret_, *sealed, c.session);
      if (!plain) return Fail(plain.error());
      auto nul = plain->find('\0');
      if (nul == std::string::npos) return Fail(kErrTokenInvalid);
      c.registry = oci::Credentials{plain->substr(0, nul), plain->substr(nul + 1)};
    }
  } catch (const std::exception&) {
    return Fail(kErrTokenInvalid);
  }
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Being last, the expired error is given only for a token that is otherwise valid. The second of
  // expiry itself is too late: with 1000, 999 is the last one accepted.
  if (now_s >= c.expires) return Fail(kErrTokenExpired);
  return c;
}

}  // namespace calvane::gateway
