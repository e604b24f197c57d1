// Files: whole reads, positioned reads and writes, sizes, flushes, renames,
// byte-range locks, folders and temporary files. Errors read "op path: reason".
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace calvane::platform {

// Flags of File::OpenWith and OpenRegular, of the same names on every system.
inline constexpr int kOpenReadOnly = O_RDONLY;
inline constexpr int kOpenWriteOnly = O_WRONLY;
inline constexpr int kOpenReadWrite = O_RDWR;
inline constexpr int kOpenCreate = O_CREAT;
inline constexpr int kOpenExclusive = O_EXCL;
inline constexpr int kOpenTruncate = O_TRUNC;
#ifdef _WIN32
// A reparse point (symbolic link, junction) in the last component is refused.
inline constexpr int kOpenNoFollow = 0x1000000;
#else
inline constexpr int kOpenNoFollow = O_NOFOLLOW;
#endif

// "file is locked by another process"
extern const Error kErrLocked;
// "not a regular file": a symbolic link, FIFO, device, socket or folder
// where the program writes or reads a file of its own.
extern const Error kErrNotRegular;

// An open file, closed when destroyed. Also a sequential Reader and Writer.
class File : public ReadCloser, public Writer {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File() override;

  // Read-only.
  static Result<File> Open(const std::string& path);
  // Read-write, created with perm when missing, contents kept.
  static Result<File> OpenReadWrite(const std::string& path, mode_t perm = 0644);
  // Write-only, created or truncated.
  static Result<File> Create(const std::string& path, mode_t perm = 0644);
  // open(2) flags as given (O_CLOEXEC is always added).
  static Result<File> OpenWith(const std::string& path, int flags, mode_t perm);
  // As OpenWith, but only a regular file: a symbolic link in the last
  // component is never followed, and a FIFO or device is refused (without
  // blocking on it) with ErrNotRegular in the chain.
  static Result<File> OpenRegular(const std::string& path, int flags, mode_t perm = 0644);
  // Another open of the same description (dup): shares offset and locks,
  // which last until every copy is closed.
  Result<File> Duplicate() const;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::span<const char> buf) override;
  // Fills buf from offset; short only when the file ends first (0 at or past the end).
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // Writes all of buf at offset.
  Result<void> WriteAt(std::span<const char> buf, int64_t offset);
  // Flushes the contents to stable storage.
  Result<void> Sync();
  // Starts writing [offset, offset+length) out to disk without waiting, so
  // that a later Sync has little left to do. Best effort: nothing to report.
  void StartWriteBack(int64_t offset, int64_t length);
  Result<void> Truncate(int64_t size);
  // Reserves disk blocks for [0, size) so that later writes there cannot
  // run out of space; contents are kept, holes read as zeros.
  Result<void> Allocate(int64_t size);
  Result<int64_t> Size() const;
  // Bytes of disk the file occupies now.
  Result<int64_t> AllocatedBytes() const;
  Result<void> Close() override;

  // An exclusive lock on [offset, offset+length) that does not wait: fails
  // with ErrLocked in the chain when another open file holds it. The lock
  // belongs to this open file (not to the process), so two opens of the same
  // path in one process exclude each other too; it ends with Unlock or Close.
  // Length 0 locks the whole file. Windows locks are mandatory (other opens
  // could not read or write a locked range), so there a whole-file lock is
  // taken on one byte past any real size instead.
  Result<void> TryLockRange(int64_t offset, int64_t length);
  Result<void> UnlockRange(int64_t offset, int64_t length);
  // As TryLockRange, but shared: any number of opens may hold one at once,
  // and none of them while another holds the exclusive lock.
  Result<void> TryLockShared(int64_t offset, int64_t length);

  // Sets the file's permission bits (fchmod). On Windows the file keeps the
  // access list it inherits from its folder, and this does nothing.
  Result<void> SetMode(mode_t perm);
  // Whether path, without following a link in its last component, names
  // this very open file.
  bool IsAt(const std::string& path) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies length bytes of src from src_offset to dst at dst_offset. Where
// the file system can, the blocks are shared (reflink) or copied inside the
// kernel; otherwise they go through a buffer. Fails when src ends first.
Result<void> CopyFileRange(File& src, int64_t src_offset, File& dst, int64_t dst_offset, int64_t length);
// CopyFileRange through a buffer only.
Result<void> CopyFileRangeBuffered(File& src, int64_t src_offset, File& dst, int64_t dst_offset, int64_t length);

// Writes all of buf to fd; errors read "write NAME: reason".
Result<size_t> WriteAllFd(int fd, std::span<const char> buf, std::string_view name);

// The whole file; fails with "file %s exceeds %d bytes" beyond limit (< 0: none).
Result<std::string> ReadFile(const std::string& path, int64_t limit = -1);
// ReadFile of a regular file only: links, FIFOs and devices are refused with
// ErrNotRegular in the chain (a FIFO without waiting on it).
Result<std::string> ReadRegularFile(const std::string& path, int64_t limit = -1);
// Creates or truncates path and writes data.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm = 0644);
// rename(2): replaces to when it exists.
Result<void> RenameReplace(const std::string& from, const std::string& to);
// Moves from to to, failing with ErrExist in the chain when to exists.
Result<void> MoveNoReplace(const std::string& from, const std::string& to);
// Removes a file or an empty folder.
Result<void> Remove(const std::string& path);
// Creates path and any missing parents with perm; an existing folder is fine.
Result<void> MkdirAll(const std::string& path, mode_t perm = 0755);
bool Exists(const std::string& path);
// Fails with ErrNotRegular in the chain when path exists and is anything but
// a regular file (a symbolic link counts, wherever it points).
Result<void> RefuseNonRegular(const std::string& path);
// Fails when path is an existing file that a replacing move could not
// replace: on Windows a read-only file (ErrPermission in the chain) or one
// another program holds open without letting it be replaced. On Linux a
// rename replaces any file, and this checks nothing.
Result<void> CheckReplaceable(const std::string& path);
// Bytes an unprivileged writer may still use on the file system of path.
Result<int64_t> FreeSpace(const std::string& path);
bool IsDir(const std::string& path);
// The folder for temporary files ($TMPDIR, else /tmp; on Windows the
// system's temporary folder).
std::string TempDir();
// Creates one folder; fails with ErrExist in the chain when path exists.
Result<void> MakeDir(const std::string& path, mode_t perm = 0755);
// A file in dir that has no name (it goes when closed), open read-write.
Result<File> CreateUnnamed(const std::string& dir);
// A new folder in dir (the temporary folder when empty) named by pattern
// with its last "*" replaced by a random text, created with mode 0700.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);
// The permission bits of path (following links). Windows keeps none: there
// it fails.
Result<uint32_t> PermissionBits(const std::string& path);
enum class PathKind { kMissing, kRegular, kOther };
// What path names, following links: nothing, a regular file or anything else.
Result<PathKind> StatKind(const std::string& path);
// A new file in dir (the temporary folder when empty) named by pattern with
// its last "*" replaced by a random text (appended when there is no "*"),
// created exclusively with mode 0600 and open read-write; path() names it.
Result<File> CreateTemp(const std::string& dir, std::string_view pattern);

}  // namespace calvane::platform
