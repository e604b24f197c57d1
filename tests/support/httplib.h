// cpp-httplib with the features Debian's build of the library was made with;
// every test server includes it through here so the settings stay the same.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <chrono>

#include "support/eventually.h"

namespace calvane::testing {

// A server's port accepts as soon as it is bound, but a stop() that comes
// before listen_after_bind() has started its loop is lost and the loop then
// never ends. Waits (bounded) for the loop itself; false when it never ran.
inline bool WaitUntilRunning(const httplib::Server& server,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Eventually([&] { return server.is_running(); }, timeout);
}

}  // namespace calvane::testing
