#pragma once

#include <string>

#include "base/error.h"

namespace calvane {

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// n random bytes in standard base32 without padding, lower case: 4 bytes give
// 7 characters, 8 give 13, 12 give 20.
Result<std::string> RandomID(size_t n);

}  // namespace calvane
