/*
 * Puts a size-limited tmpfs over the object's own temporary folder; the constructor records either
 * success or a reason, and callers must see an empty why_not() before Fill, whose loop ends only
 * when a write adds nothing.
 */
#include "support/small_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace calvane::testing {

SmallFs::SmallFs(int64_t bytes) {
  if (::geteuid() != 0) {
    why_not_ = "mounting a small tmpfs needs root";
    return;
  }
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    why_not_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFs::~SmallFs() {
  // This body runs before dir_ is destroyed, so the mount goes first; MNT_DETACH works even while
  // files on it are open.
  if (mounted_) ::umount2(dir_.str().c_str(), MNT_DETACH);
}

int64_t SmallFs::Fill(const std::string& name) {
  int fd = ::open((dir_.path() / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::vector<char> zeros(4096, 0);
  int64_t total = 0;
  // Bounded by the file system's size: every round adds a page or ends.
  for (;;) {
    ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

}  // namespace calvane::testing
