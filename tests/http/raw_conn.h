// A raw client socket to a loopback port, for what a well-behaved client
// would never do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace calvane::http {

inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

struct Received {
  std::string data;
  bool closed = false;  // the peer closed within the limit
};

// Reads until the peer closes or nothing more comes for the limit.
inline Received ReadUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Received r;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
}

// Reads until marker has arrived, the peer closes or nothing more comes for
// the limit; what arrived, marker included.
inline std::string ReadThrough(int fd, std::string_view marker,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace calvane::http
