/*
 * Finds a listening socket through /proc and shuts it down. The port leads to an inode in
 * /proc/net/tcp, the inode to a descriptor among the process's fd links, and that descriptor, or a
 * copy of it fetched through a pidfd, to shutdown().
 */
#include "support/listener_fault.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace calvane::testing {

namespace {

// The inode of the socket in LISTEN state on 127.0.0.1:port, "" when none.
std::string ListenerInode(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, addr, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is LISTEN; without this test, accepted connections on the same local address and
    // port would match too.
    if (addr == local && state == "0A") return inode;
  }
  return "";
}

}  // namespace

std::string ShutDownListener(pid_t pid, int port) {
  std::string inode = ListenerInode(port);
  if (inode.empty()) return "nothing listens on 127.0.0.1:" + std::to_string(port);
  const std::string want = "socket:[" + inode + "]";
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() != want) continue;
    const int fd = std::stoi(e.path().filename().string());
    if (pid == getpid()) {
      return ::shutdown(fd, SHUT_RDWR) == 0 ? "" : std::string("shutdown: ") + std::strerror(errno);
    }
    // A copy of the other process's descriptor shares its socket.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::string("pidfd_open: ") + std::strerror(errno);
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    // Saved at once, as the close() that follows may overwrite errno.
    const int getfd_errno = errno;
    ::close(pidfd);
    if (copy < 0) return std::string("pidfd_getfd: ") + std::strerror(getfd_errno);
    const int rc = ::shutdown(copy, SHUT_RDWR);
    const int shut_errno = errno;
    ::close(copy);
    return rc == 0 ? "" : std::string("shutdown: ") + std::strerror(shut_errno);
  }
  return "process " + std::to_string(pid) + " holds no " + want;
}

}  // namespace calvane::testing
