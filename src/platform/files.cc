/*
 * Carries out file, lock, folder and copy operations with Linux system calls and turns their errno
 * values into Result errors. A File owns one descriptor, with -1 for none: a move hands it over,
 * and Close or the destructor gives it up. OpenWith makes the open call, and OpenRegular puts file
 * type checks around it. Read and Write advance the descriptor's own position, while the calls
 * that take an offset leave it alone. CopyFileRange tries block sharing first, then a copy inside
 * the kernel, then the buffered copy, which carries on from the bytes already done.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/random.h"
#include "platform/errors.h"

namespace calvane::platform {

namespace {

// The type is a single value within mode, so at most one test matches and their order is free.
// S_ISLNK needs a mode read with lstat, as stat reports the link's target.
std::string_view KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

// Keeps kErrNotRegular in the chain for Is(), with a message such as "/tmp/x is a FIFO, not a
// regular file".
Error NotRegular(std::string_view path, mode_t mode) {
  return Error::WrapMessage(fmt::format("{} is {}, not a regular file", path, KindOf(mode)), kErrNotRegular);
}

}  // namespace

// The source is set to -1 so that just one destructor closes the descriptor. A second close could
// hit an unrelated file that has since been given the same number.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

// Without the self-check, assigning a File to itself would close the descriptor it is about to
// keep. An error from closing the old file is dropped; call Close first where it matters.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// A close error is lost here, so writers that care call Close themselves, as WriteFile does.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// perm counts only when the call creates a file, and the umask is taken off it. The path is kept
// as given and does not follow a later rename.
Result<File> File::OpenWith(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    // O_CLOEXEC goes in with the open itself: set afterwards, another thread could start a program
    // in between that inherits the descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenRegular(const std::string& path, int flags, mode_t perm) {
  // O_NONBLOCK: opening a FIFO must not wait for its other end.
  auto f = OpenWith(path, flags | O_NOFOLLOW | O_NONBLOCK, perm);
  // O_NOFOLLOW makes a link fail to open, and a FIFO without a reader refuses a write-only open.
  // The lstat only picks a clearer error for an open that has already failed; if it finds a
  // regular file or nothing, the first error stands.
  if (!f) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
    return f;
  }
  // The type is read from the open descriptor, not the name, so replacing the name after the open
  // changes nothing. An early return closes the file through f's destructor.
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  // Non-blocking mode was wanted for the open alone, so it is taken off while the other status
  // flags stay as they are.
  int fl = ::fcntl(f->fd(), F_GETFL);
  if (fl < 0 || ::fcntl(f->fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(PathError("fcntl", path, errno));
  return f;
}

// Plain dup would leave close-on-exec off in the copy. The position is shared: reading 10 bytes
// through one File moves the other by 10 too.
Result<File> File::Duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(PathError("dup", path_, errno));
  return File(fd, path_);
}

Result<size_t> File::Read(std::span<char> buf) {
  // A read of zero bytes returns 0, which would be taken for the end of the file below.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // The end is reported as kErrEOF, so a success with a non-empty buffer brings at least one
    // byte, though perhaps fewer than asked for.
    if (n == 0) return Fail(kErrEOF);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

// Loops because write may take only a part: of 10 bytes it takes 4, then the next call offers the
// other 6. Success thus means all of buf; after an error the count already written is not
// reported.
Result<size_t> WriteAllFd(int fd, std::span<const char> buf, std::string_view name) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> File::Write(std::span<const char> buf) { return WriteAllFd(fd_, buf, path_); }

// A short pread is not yet the end; only a return of 0 is. Reading 50 bytes at offset 80 of a
// 100-byte file gets 20, then 0, and returns 20.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// On a descriptor opened with O_APPEND, Linux appends here whatever the offset says.
Result<void> File::WriteAt(std::span<const char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// A failed fsync is not repeated: Linux may drop the failed pages' dirty state, so a second call
// could succeed without the data being on disk.
Result<void> File::Sync() {
  if (::fsync(fd_) != 0) return Fail(PathError("sync", path_, errno));
  return Ok();
}

void File::StartWriteBack(int64_t offset, int64_t length) {
  // A length of 0 would mean "to the end of the file" to sync_file_range, so it is stopped here.
  if (fd_ < 0 || length <= 0) return;
  // Only starts the write-out; a later Sync still makes it durable. Where the
  // call is missing (other file systems), Sync simply has more to do.
  (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

// A larger size grows the file with zeros. The descriptor's position does not move.
Result<void> File::Truncate(int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd_, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathError("truncate", path_, errno));
  return Ok();
}

Result<void> File::Allocate(int64_t size) {
  if (size <= 0) return Ok();
  int e;
  do {
    // posix_fallocate returns its error instead of setting errno, hence e. It raises the file size
    // when needed but never lowers it: a 100-byte file becomes 8192 bytes long with size 8192.
    e = ::posix_fallocate(fd_, 0, size);
  } while (e == EINTR);
  if (e != 0) return Fail(PathError("allocate", path_, e));
  return Ok();
}

Result<int64_t> File::AllocatedBytes() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  // st_blocks counts units of 512 bytes whatever the file system's block size is: 8 blocks are
  // 4096 bytes, even if a sparse file's Size is far larger.
  return static_cast<int64_t>(st.st_blocks) * 512;
}

Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<void> File::Close() {
  if (fd_ < 0) return Fail(PathError("close", path_, EBADF));
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the number again even if this close
  // fails. A second Close gets EBADF.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", path_, errno));
  return Ok();
}

// Open-file-description locks: unlike classic POSIX record locks they are
// not dropped when any other descriptor of the same file in this process is
// closed, and two opens in one process conflict, as a lock held by a handle should.
namespace {

// Returns 0 or an errno value, so that callers can word the error. The zeroed struct matters:
// open-file-description locks require l_pid to be 0. A length of 0 reaches to the end of the file,
// however far it grows.
int SetRangeLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

Result<void> TryLock(int fd, const std::string& path, short type, int64_t offset, int64_t length) {
  if (int e = SetRangeLock(fd, type, offset, length); e != 0) {
    // POSIX allows either code for a lock held elsewhere.
    if (e == EAGAIN || e == EACCES) {
      return Fail(Error::WrapMessage("lock " + path + ": " + kErrLocked.message(), kErrLocked));
    }
    return Fail(PathError("lock", path, e));
  }
  return Ok();
}

}  // namespace

// Needs a descriptor open for writing. A lock already held through this open is converted rather
// than refused, so taking a shared one over it gives up exclusivity.
Result<void> File::TryLockRange(int64_t offset, int64_t length) { return TryLock(fd_, path_, F_WRLCK, offset, length); }

// Needs a descriptor open for reading.
Result<void> File::TryLockShared(int64_t offset, int64_t length) {
  return TryLock(fd_, path_, F_RDLCK, offset, length);
}


// The range need not match the one locked: freeing the middle of a lock leaves both ends held.
Result<void> File::UnlockRange(int64_t offset, int64_t length) {
  if (int e = SetRangeLock(fd_, F_UNLCK, offset, length); e != 0) return Fail(PathError("unlock", path_, e));
  return Ok();
}

// Unlike the perm given at creation, this is not reduced by the umask.
Result<void> File::SetMode(mode_t perm) {
  if (::fchmod(fd_, perm) != 0) return Fail(PathError("chmod", path_, errno));
  return Ok();
}

// Device and inode number together identify a file. The result is false once another file is
// renamed over path, or if either lookup fails; a hard link to the same file gives true.
bool File::IsAt(const std::string& path) const {
  struct stat by_fd {
  }, by_name{};
  return ::fstat(fd_, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
         by_fd.st_ino == by_name.st_ino;
}

Result<void> RenameReplace(const std::string& from, const std::string& to) {
  // The switch is atomic, so to names either the old file or the new one. Both names must be on
  // one file system.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(PathError("rename", from + " " + to, errno));
  }
  return Ok();
}

// The kernel checks and renames in one step; testing for to beforehand would leave a gap in which
// another process could create it. In the fallback link() takes no folders, so moving a folder
// fails there.
Result<void> MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return Fail(PathError("rename", from + " " + to, e));
  // The filesystem does not know RENAME_NOREPLACE: link() refuses an existing
  // target just as atomically, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from + " " + to, errno));
  // If the old name cannot be removed, the new one is taken back so the file does not keep both. e
  // is saved first, because the second unlink may overwrite errno.
  if (::unlink(from.c_str()) != 0) {
    e = errno;
    ::unlink(to.c_str());
    return Fail(PathError("rename", from + " " + to, e));
  }
  return Ok();
}

Result<void> Remove(const std::string& path) {
  // A folder with entries in it fails; a symbolic link is removed itself, not its target.
  if (::remove(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

// Follows links, so a dangling link gives false, as does a path that may not be looked up.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A missing path passes, so the caller may go on to create it. The answer holds only for the
// moment of the call; OpenRegular checks the file it really opened.
Result<void> RefuseNonRegular(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  return Ok();
}

Result<void> CheckReplaceable(const std::string&) { return Ok(); }

Result<int64_t> FreeSpace(const std::string& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return Fail(PathError("statfs", path, errno));
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks
  // of 4096 give 4096000 bytes.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> MkdirAll(const std::string& path, mode_t perm) {
  if (IsDir(path)) return Ok();
  // Parents first, so each folder is created with perm.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from end - 1 skips trailing slashes: for "a/b/" end is 3 and the parent is "a", not
  // "a/b". A slash at position 0 is the root, which needs no creating.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), perm); !r) return r;
  }
  if (auto r = MakeDir(path, perm); !r) {
    // Another process may create the folder between the IsDir test and MakeDir, which is fine. A
    // plain file of that name remains an error.
    if (r.error().Is(kErrExist) && IsDir(path)) return Ok();
    return r;
  }
  return Ok();
}

Result<File> CreateUnnamed(const std::string& dir) {
  auto f = File::OpenWith(dir, O_TMPFILE | O_RDWR, 0600);
  // Whatever made the unnamed open fail, the named way is tried, and its error is the one
  // returned. path() then gives a name that no longer exists, while here it gives dir; use it for
  // messages only.
  if (f) return f;
  // No unnamed files here: a named one, removed at once.
  f = CreateTemp(dir, ".unnamed-*");
  if (!f) return f;
  (void)Remove(f->path());
  return f;
}

Result<uint32_t> PermissionBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Drops the file type and keeps setuid, setgid and sticky bits: 0100644 becomes 0644.
  return static_cast<uint32_t>(st.st_mode & 07777);
}

Result<PathKind> StatKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A link whose target is gone lands here too.
    if (errno == ENOENT) return PathKind::kMissing;
    return Fail(PathError("stat", path, errno));
  }
  return S_ISREG(st.st_mode) ? PathKind::kRegular : PathKind::kOther;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  return (t && *t) ? t : "/tmp";
}

Result<void> MakeDir(const std::string& path, mode_t perm) {
  // The umask applies: 0777 under umask 022 gives 0755.
  if (::mkdir(path.c_str(), perm) != 0) return Fail(PathError("mkdir", path, errno));
  return Ok();
}

namespace {

// Errors after which a copy inside the kernel is given up for a buffered one:
// another file system, one that cannot, or a kernel without the call.
bool KernelCopyUnsupported(int e) { return e == EXDEV || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS || e == EBADF; }

// Block sharing needs block-aligned offsets (and length, except up to the
// end of the source); it is tried only then.
constexpr int64_t kCloneAlignBytes = 4096;

}  // namespace

Result<void> CopyFileRange(File& src, int64_t src_offset, File& dst, int64_t dst_offset, int64_t length) {
  if (length <= 0) return Ok();
  if (src_offset % kCloneAlignBytes == 0 && dst_offset % kCloneAlignBytes == 0) {
    auto src_size = src.Size();
    // 10000 bytes from offset 0 qualify when the source is 10000 bytes long, but not when it is
    // 20000, since 10000 % 4096 is 1808. If Size fails, cloning is just skipped.
    if (src_size && (length % kCloneAlignBytes == 0 || src_offset + length == *src_size)) {
      struct file_clone_range r = {};
      r.src_fd = src.fd();
      r.src_offset = static_cast<uint64_t>(src_offset);
      r.src_length = static_cast<uint64_t>(length);
      r.dest_offset = static_cast<uint64_t>(dst_offset);
      // Any failure is ignored, as the loop below can do the same work. src_length is positive
      // here; 0 would mean up to the end of the source.
      if (::ioctl(dst.fd(), FICLONERANGE, &r) == 0) return Ok();
    }
  }
  int64_t done = 0;
  while (done < length) {
    // The offsets go in by pointer to locals, so neither File's position moves.
    loff_t in = src_offset + done, out = dst_offset + done;
    ssize_t n = ::copy_file_range(src.fd(), &in, dst.fd(), &out, static_cast<size_t>(length - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (KernelCopyUnsupported(errno)) {
        // Starts from done, so what the kernel has already copied is not copied again.
        return CopyFileRangeBuffered(src, src_offset + done, dst, dst_offset + done, length - done);
      }
      return Fail(PathError("copy to", dst.path(), errno));
    }
    // No bytes for a positive request means the source has ended. Bytes copied so far stay in dst.
    if (n == 0) return Fail(fmt::format("copy from {}: file ends {} bytes early", src.path(), length - done));
    done += n;
  }
  return Ok();
}

}  // namespace calvane::platform
