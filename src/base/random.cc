/*
 * Draws bytes from OpenSSL's random generator and turns them into lower-case text identifiers. A
 * failed draw is passed on as an error.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include "base/text.h"

namespace calvane {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

Result<std::string> RandomID(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return ToLower(Base32Encode(*b));
}

}  // namespace calvane
