// Breaks a running server's listening socket from outside, the way a failing
// network stack would: the socket is shut down, so the server's accept fails
// for good while its open connections live on.
#pragma once

#include <sys/types.h>

#include <string>

namespace calvane::testing {

// Shuts down the TCP socket that process pid listens with on 127.0.0.1:port
// (pid may be this process). "" on success, else what went wrong.
std::string ShutDownListener(pid_t pid, int port);

}  // namespace calvane::testing
