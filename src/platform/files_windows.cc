/*
 * Does the file work through Win32 handles while keeping to the Linux behaviour where Windows
 * allows it. A File holds a C runtime descriptor wrapped around a handle; H fetches the handle for
 * each Win32 call, and closing the descriptor closes the handle as well. Opens that insist on a
 * regular file, and moves onto a target, first refuse names that Windows treats as devices.
 * TryLock and UnlockRange turn a whole-file request into the same single byte and must stay in
 * step. Sizes are passed to Win32 in 32-bit pieces, so long transfers run in loops.
 */
#include "platform/files.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>

#include <fmt/format.h>

#include "base/random.h"
#include "platform/errors.h"
#include "platform/windows_util.h"

namespace calvane::platform {

namespace {

// Windows locks are mandatory: a whole-file lock is taken on one byte past
// any size a file can have, so other opens still read and write it.
constexpr int64_t kWholeFileLockOffset = INT64_MAX - 1;

// The handle still belongs to the descriptor: never pass it to CloseHandle, and do not keep it
// past _close.
HANDLE H(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// kind arrives as finished words, because here the type is learned from a name, from attributes or
// from the handle's file type.
Error NotRegular(std::string_view path, std::string_view kind) {
  return Error::WrapMessage(fmt::format("{} is {}, not a regular file", path, kind), kErrNotRegular);
}

// Whether the last component of path names a device (CON, NUL, COM1,
// "aux.tar", ...) or path is in the device namespace ("\\.\..."), which
// Windows opens as the device in any folder.
bool IsDeviceName(std::string_view path) {
  // Tested on the full path, since the last component alone, such as "PhysicalDrive0", would match
  // no name below.
  if (path.starts_with("\\\\.\\") || path.starts_with("//./") || path.starts_with("\\\\?\\GLOBALROOT")) return true;
  std::wstring w = win::Widen(path);
  // The colon counts as a separator so that "C:NUL" yields "NUL".
  size_t slash = w.find_last_of(L"\\/:");
  std::wstring last = slash == std::wstring::npos ? w : w.substr(slash + 1);
  // The name before its first dot, without trailing spaces, counts.
  std::wstring base = last.substr(0, last.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  // Device names ignore case, so "aux.tar" has become "AUX" when it is compared.
  for (auto& c : base) c = static_cast<wchar_t>(std::towupper(c));
  static const wchar_t* kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* n : kNames) {
    if (base == n) return true;
  }
  // Exactly one character may follow: "COM1" is a device, "COM10" and "COMA" are not.
  if (base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT"))) {
    wchar_t d = base[3];
    // Digits 1-9 and the superscripts 1, 2 and 3.
    return (d >= L'1' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
  }
  return false;
}

// The attributes of path itself (a link is not followed); INVALID_FILE_ATTRIBUTES when missing.
DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(win::LongPath(path).c_str()); }

// What a non-regular path is, for the message; empty for a regular file.
std::string_view KindOfAttributes(DWORD attrs) {
  // Must come first: a link to a folder carries the directory attribute too and would be reported
  // as a directory. INVALID_FILE_ATTRIBUTES has every bit set and would also end up here, so
  // callers rule it out beforehand.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link";
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
  if (attrs & FILE_ATTRIBUTE_DEVICE) return "a device";
  return "";
}

// Looks at the name only and touches no file, so it can run before anything is opened.
Result<void> RefuseDevice(const std::string& path) {
  if (IsDeviceName(path)) return Fail(NotRegular(path, "a device"));
  return Ok();
}

// Volume serial number and file index together tell files apart. The index is only dependable
// while the file is open, so compare values taken from handles that are both still open, as IsAt
// does.
struct Identity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const Identity&) const = default;
};

// On failure out is left as it was.
bool IdentityOf(HANDLE h, Identity* out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  *out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Win32 takes a 64-bit offset in two halves: 4294967301 becomes Offset 5 and OffsetHigh 1. Going
// through uint64_t keeps the shift free of sign bits.
OVERLAPPED At(int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

// Sets the end directly, without moving the file position as a seek followed by a cut would. op
// goes into the error message, as both Truncate and Allocate end up here.
Result<void> SetEndOfFile(HANDLE h, std::string_view op, const std::string& path, int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
    return Fail(win::PathError(op, path, GetLastError()));
  }
  return Ok();
}

}  // namespace

// Leaves o without a descriptor, so its destructor does nothing.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed first, or its handle would leak. A failure of that close goes
    // unreported.
    if (fd_ >= 0) _close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // A moved-from or closed File has -1 and is skipped.
  if (fd_ >= 0) _close(fd_);
}

// The mode is ignored: a new file takes its access list from its folder.
Result<File> File::OpenWith(const std::string& path, int flags, mode_t) {
  DWORD access = 0;
  // O_RDONLY is 0, so read-only access is what remains when neither write flag is set, and the
  // default case covers it.
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY: access = GENERIC_WRITE; break;
    case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  DWORD creation = OPEN_EXISTING;
  // The order matters: with O_CREAT, O_EXCL wins over O_TRUNC, so an existing file is refused and
  // never emptied.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    creation = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    creation = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    creation = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    // Win32 accepts TRUNCATE_EXISTING only together with write access, so O_TRUNC needs O_WRONLY
    // or O_RDWR.
    creation = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // On its own this flag opens the link itself instead of its target; OpenRegular then sees the
  // link's attributes and refuses it.
  if (flags & kOpenNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Every sharing mode: a second process opens the file too and meets the
  // byte-range lock (a clear "locked" answer), not a sharing violation, and
  // an open file can still be renamed or removed, as on Linux.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(win::LongPath(path).c_str(), access, share, nullptr, creation, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::PathError("open", path, GetLastError()));
  // From here on the descriptor owns h. Only if no descriptor can be had must h be closed by hand,
  // or it would leak.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (flags & (O_WRONLY | O_RDWR)) ? 0 : _O_RDONLY);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(PathError("open", path, EMFILE));
  }
  return File(fd, path);
}

Result<File> File::OpenRegular(const std::string& path, int flags, mode_t perm) {
  // Comes before the open, because opening such a name would already reach the device.
  if (auto r = RefuseDevice(path); !r) return Fail(r.error());
  auto f = OpenWith(path, flags | kOpenNoFollow, perm);
  if (!f) {
    // A folder, for one, cannot be opened without FILE_FLAG_BACKUP_SEMANTICS and fails with a bare
    // access error. Its attributes turn that into "is a directory, not a regular file"; if they
    // tell nothing, the open's own error is returned.
    DWORD attrs = AttributesOf(path);
    if (attrs != INVALID_FILE_ATTRIBUTES && !KindOfAttributes(attrs).empty()) {
      return Fail(NotRegular(path, KindOfAttributes(attrs)));
    }
    return f;
  }
  // Asks the open handle, not the path, so a name replaced after the open cannot mislead the
  // check.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(H(f->fd()), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(win::PathError("stat", path, GetLastError()));
  }
  if (std::string_view kind = KindOfAttributes(tag.FileAttributes); !kind.empty()) return Fail(NotRegular(path, kind));
  // Catches pipes, consoles and other devices whose attributes gave nothing away.
  if (GetFileType(H(f->fd())) != FILE_TYPE_DISK) return Fail(NotRegular(path, "a device"));
  return f;
}

Result<File> File::Duplicate() const {
  HANDLE dup = nullptr;
  // Both handles refer to one file object, so position and locks are shared. FALSE keeps child
  // processes from inheriting the copy.
  if (!DuplicateHandle(GetCurrentProcess(), H(fd_), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Fail(win::PathError("dup", path_, GetLastError()));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), 0);
  if (fd < 0) {
    // The new handle has no owner yet, so it must be closed here.
    CloseHandle(dup);
    return Fail(PathError("dup", path_, EMFILE));
  }
  return File(fd, path_);
}

Result<size_t> File::Read(std::span<char> buf) {
  // Zero bytes read would otherwise be reported as the end of the file.
  if (buf.empty()) return 0;
  DWORD n = 0;
  // ReadFile takes a 32-bit count, so one call asks for 1 GiB at most. A larger buffer just gets a
  // short read, which callers must expect anyway.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(H(fd_), buf.data(), want, &n, nullptr)) {
    DWORD e = GetLastError();
    // A pipe whose writer has gone reports a broken pipe; for a reader that is the normal end.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return Fail(kErrEOF);
    return Fail(win::PathError("read", path_, e));
  }
  // At the end of a disk file the call succeeds with no bytes, so this is the second way an end
  // shows.
  if (n == 0) return Fail(kErrEOF);
  return static_cast<size_t>(n);
}

Result<size_t> WriteAllFd(int fd, std::span<const char> buf, std::string_view name) {
  HANDLE h = H(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("write", name, EBADF));
  DWORD mode = 0;
  // The call succeeds only for a console, so it serves as the test for one; files and pipes go on
  // to the byte loop.
  if (GetConsoleMode(h, &mode)) {
    // A console takes UTF-16; a console's own code page may not be UTF-8.
    std::wstring w = win::Widen(std::string_view(buf.data(), buf.size()));
    // Counts UTF-16 units, not bytes.
    size_t done = 0;
    while (done < w.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(w.size() - done, 16384));
      // A success that writes nothing is treated as a failure, or the loop would never finish.
      if (!WriteConsoleW(h, w.data() + done, want, &n, nullptr) || n == 0) {
        return Fail(win::PathError("write", name, GetLastError()));
      }
      done += n;
    }
    // The caller counts in bytes of buf: "é" is 2 bytes but a single UTF-16 unit, and returning 1
    // would look like a short write.
    return buf.size();
  }
  // Repeats until all is taken: 3 GiB go out in three calls of 1 GiB.
  size_t done = 0;
  while (done < buf.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
    if (!::WriteFile(h, buf.data() + done, want, &n, nullptr)) return Fail(win::PathError("write", name, GetLastError()));
    done += n;
  }
  return done;
}

Result<size_t> File::Write(std::span<const char> buf) { return WriteAllFd(fd_, buf, path_); }

// Positioned reads and writes pass the offset with each call (the file's
// own position moves too, which sequential Read and Write then continue from).
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    // Built anew in each round, because the offset has to move along with done.
    OVERLAPPED ov = At(offset + static_cast<int64_t>(done));
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
    if (!::ReadFile(H(fd_), buf.data() + done, want, &n, &ov)) {
      DWORD e = GetLastError();
      // With an explicit offset, reading at or past the end fails with this code instead of
      // returning no bytes. It ends the loop, and what was read so far is returned as a success.
      if (e == ERROR_HANDLE_EOF) break;
      return Fail(win::PathError("read", path_, e));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writing beyond the end extends the file. After an error, earlier rounds may already have changed
// part of the range.
Result<void> File::WriteAt(std::span<const char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED ov = At(offset + static_cast<int64_t>(done));
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
    if (!::WriteFile(H(fd_), buf.data() + done, want, &n, &ov)) {
      return Fail(win::PathError("write", path_, GetLastError()));
    }
    done += n;
  }
  return Ok();
}

Result<void> File::Sync() {
  // FlushFileBuffers needs a handle with write access, so syncing a file opened read-only fails.
  if (!FlushFileBuffers(H(fd_))) return Fail(win::PathError("sync", path_, GetLastError()));
  return Ok();
}

// Windows has no call that only starts the write-out; Sync does it all.
void File::StartWriteBack(int64_t, int64_t) {}

// Works both ways: a size above the current one extends the file.
Result<void> File::Truncate(int64_t size) { return SetEndOfFile(H(fd_), "truncate", path_, size); }

Result<void> File::Allocate(int64_t size) {
  if (size <= 0) return Ok();
  auto cur = Size();
  if (!cur) return Fail(cur.error());
  // Keeps the call from ever shortening a file: an allocation below the current end would cut it,
  // so 4096 on a 5000-byte file stops here.
  if (*cur >= size) return Ok();
  FILE_ALLOCATION_INFO alloc{};
  alloc.AllocationSize.QuadPart = size;
  // This reserves space but leaves the end of the file where it was, which is why the end is set
  // separately afterwards.
  if (!SetFileInformationByHandle(H(fd_), FileAllocationInfo, &alloc, sizeof alloc)) {
    // Some file systems and Wine lack the call. On Windows' own file
    // systems growing the file reserves its clusters too, and fails when
    // the disk is too small.
    DWORD e = GetLastError();
    // These three codes mean the call is not available, and setting the end is then enough. Any
    // other, such as a full disk, is a real failure and must stop here.
    if (e != ERROR_CALL_NOT_IMPLEMENTED && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_FUNCTION) {
      return Fail(win::PathError("allocate", path_, e));
    }
  }
  // As on Linux, the file grows to size (the new part reads as zeros).
  return SetEndOfFile(H(fd_), "allocate", path_, size);
}

Result<int64_t> File::AllocatedBytes() const {
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(H(fd_), FileStandardInfo, &info, sizeof info)) {
    return Fail(win::PathError("stat", path_, GetLastError()));
  }
  // Already in bytes, so no block factor is needed as on Linux.
  return static_cast<int64_t>(info.AllocationSize.QuadPart);
}

Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(H(fd_), &size)) return Fail(win::PathError("stat", path_, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Result<void> File::Close() {
  if (fd_ < 0) return Fail(PathError("close", path_, EBADF));
  int fd = fd_;
  // Cleared before _close, so whatever it returns, neither a second Close nor the destructor can
  // close a number that may be in use again.
  fd_ = -1;
  if (_close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

namespace {

// flags is LOCKFILE_EXCLUSIVE_LOCK or 0 for a shared lock. LOCKFILE_FAIL_IMMEDIATELY is added
// here, so neither kind waits.
Result<void> TryLock(int fd, const std::string& path, DWORD flags, int64_t offset, int64_t length) {
  // The whole-file lock ignores offset and covers one far byte, so it meets other whole-file locks
  // but not a lock on [0, 100). Programs that are to exclude each other must all use length 0 or
  // all use ranges.
  if (length == 0) {
    offset = kWholeFileLockOffset;
    length = 1;
  }
  OVERLAPPED ov = At(offset);
  // The length is split into 32-bit halves just as At splits the offset.
  const auto len = static_cast<uint64_t>(length);
  if (!LockFileEx(H(fd), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(len & 0xffffffffu),
                  static_cast<DWORD>(len >> 32), &ov)) {
    DWORD e = GetLastError();
    // Both codes are taken to mean that another open holds the range, so callers can test for
    // kErrLocked.
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
      return Fail(Error::WrapMessage("lock " + path + ": " + kErrLocked.message(), kErrLocked));
    }
    return Fail(win::PathError("lock", path, e));
  }
  return Ok();
}

}  // namespace

Result<void> File::TryLockRange(int64_t offset, int64_t length) {
  return TryLock(fd_, path_, LOCKFILE_EXCLUSIVE_LOCK, offset, length);
}

Result<void> File::TryLockShared(int64_t offset, int64_t length) { return TryLock(fd_, path_, 0, offset, length); }

Result<void> File::UnlockRange(int64_t offset, int64_t length) {
  // Has to mirror the mapping in TryLock, or a whole-file lock would not be found again. Windows
  // frees only a range that was locked as such, not a part of it.
  if (length == 0) {
    offset = kWholeFileLockOffset;
    length = 1;
  }
  OVERLAPPED ov = At(offset);
  const auto len = static_cast<uint64_t>(length);
  if (!UnlockFileEx(H(fd_), 0, static_cast<DWORD>(len & 0xffffffffu), static_cast<DWORD>(len >> 32), &ov)) {
    return Fail(win::PathError("unlock", path_, GetLastError()));
  }
  return Ok();
}

// Files in the user's profile inherit its access list, which already keeps
// other users out; there are no permission bits to set.
Result<void> File::SetMode(mode_t) { return Ok(); }

// Access 0 asks for metadata only, so no right to read the contents is needed. The flags open a
// link itself and allow folders. A path that cannot be opened gives false.
bool File::IsAt(const std::string& path) const {
  win::Handle other(CreateFileW(win::LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
  Identity a, b;
  return other.valid() && IdentityOf(H(fd_), &a) && IdentityOf(other.get(), &b) && a == b;
}

Result<void> RenameReplace(const std::string& from, const std::string& to) {
  // Only the target is checked, since it is the name about to be created.
  if (auto r = RefuseDevice(to); !r) return Fail(r.error());
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk.
  // MOVEFILE_COPY_ALLOWED is left out, so a file is not moved to another volume.
  if (!MoveFileExW(win::LongPath(from).c_str(), win::LongPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(win::PathError("rename", from + " " + to, GetLastError()));
  }
  return Ok();
}

Result<void> MoveNoReplace(const std::string& from, const std::string& to) {
  if (auto r = RefuseDevice(to); !r) return Fail(r.error());
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
  if (!MoveFileExW(win::LongPath(from).c_str(), win::LongPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail(win::PathError("rename", from + " " + to, GetLastError()));
  }
  return Ok();
}

Result<void> Remove(const std::string& path) {
  std::wstring w = win::LongPath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  // A missing path goes to DeleteFileW, whose own error then says so. A link to a folder carries
  // the directory attribute, and RemoveDirectoryW removes just the link, not what it points to.
  BOOL ok = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str())
                                                                                   : DeleteFileW(w.c_str());
  if (!ok) return Fail(win::PathError("remove", path, GetLastError()));
  return Ok();
}

// Does not follow links, so a dangling one counts as existing. Any failure to read the attributes
// reads as missing.
bool Exists(const std::string& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

Result<void> RefuseNonRegular(const std::string& path) {
  if (auto r = RefuseDevice(path); !r) return r;
  DWORD attrs = AttributesOf(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    // A missing parent folder counts as absent too, so callers may go on to create the path.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(win::PathError("stat", path, e));
  }
  if (std::string_view kind = KindOfAttributes(attrs); !kind.empty()) return Fail(NotRegular(path, kind));
  return Ok();
}

Result<void> CheckReplaceable(const std::string& path) {
  DWORD attrs = AttributesOf(path);
  // Nothing readable to replace, so no objection here; the move itself reports any trouble.
  if (attrs == INVALID_FILE_ATTRIBUTES) return Ok();
  // A replacing move would fail on such a file with a mere access error, so the cause is named
  // here.
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    return Fail(Error::WrapMessage(path + " is read-only", PathError("replace", path, EACCES)));
  }
  // What the replacing move needs: the right to delete, shared with every
  // other open of the file.
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Opening with DELETE access only tries out the right and removes nothing. The result may be out
  // of date by the time of the move, whose error must still be handled.
  if (!h.valid()) {
    DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION) {
      return Fail(Error::WrapMessage(path + " is open in another program", win::PathError("replace", path, e)));
    }
    // A file that vanished after the attributes were read is no obstacle.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return Fail(win::PathError("replace", path, e));
  }
  return Ok();
}

Result<int64_t> FreeSpace(const std::string& path) {
  ULARGE_INTEGER avail{};
  // The first figure is what this user may still use, quotas included; the volume's totals are not
  // asked for.
  if (!GetDiskFreeSpaceExW(win::LongPath(path).c_str(), &avail, nullptr, nullptr)) {
    return Fail(win::PathError("statfs", path, GetLastError()));
  }
  return static_cast<int64_t>(avail.QuadPart);
}

// A link made for a folder has the directory attribute itself, so it counts even when its target
// is gone.
bool IsDir(const std::string& path) {
  DWORD attrs = AttributesOf(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<void> MakeDir(const std::string& path, mode_t) {
  // Creates the last component only; a missing parent makes it fail.
  if (!CreateDirectoryW(win::LongPath(path).c_str(), nullptr)) {
    return Fail(win::PathError("mkdir", path, GetLastError()));
  }
  return Ok();
}

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// A drive ("C:"), the root of the current drive, or a share ("\\host\share"):
// folders that are never created.
bool IsRoot(std::string_view p) {
  // The empty string is what remains before the separator in "\x", so it stands for the root.
  if (p.empty() || (p.size() == 1 && IsSep(p[0])) || (p.size() == 2 && p[1] == ':')) return true;
  if (p.size() > 2 && IsSep(p[0]) && IsSep(p[1])) {
    // Counts separators after the leading two: "\\host\share" has one and is a root, while
    // "\\host\share\a" has two and is an ordinary folder.
    return std::count_if(p.begin() + 2, p.end(), IsSep) <= 1;
  }
  return false;
}

}  // namespace

Result<void> MkdirAll(const std::string& path, mode_t perm) {
  if (IsDir(path)) return Ok();
  size_t end = path.size();
  while (end > 1 && IsSep(path[end - 1])) --end;
  // Without the trimming, the parent of "a\b\" would come out as "a\b", the folder itself.
  const std::string folder = path.substr(0, end);
  // Parents first.
  size_t sep = folder.find_last_of("/\\");
  // For "C:\a\b" the call first handles "C:\a"; that one's parent "C:" is a root, so the recursion
  // stops there.
  if (sep != std::string::npos && !IsRoot(std::string_view(folder).substr(0, sep))) {
    if (auto r = MkdirAll(folder.substr(0, sep), perm); !r) return r;
  }
  if (auto r = MakeDir(folder, perm); !r) {
    // Someone else may have created the folder since the IsDir test; only a non-folder under that
    // name is an error.
    if (r.error().Is(kErrExist) && IsDir(folder)) return Ok();
    return r;
  }
  return Ok();
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // n is 0 on failure, and when the buffer is too small it is the size needed, so both cases take
  // the fixed folder. Otherwise it is the length without the closing zero.
  std::string dir = n > 0 && n <= MAX_PATH + 1 ? win::Narrow(std::wstring_view(buf, n)) : "C:\\Windows\\Temp";
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // Trailing separators are gone so that callers can add their own, but the loop stops at three
  // characters to keep "C:\" whole.
  return dir;
}

Result<File> CreateUnnamed(const std::string& dir) {
  // Named, and removed by the system when the last handle closes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto id = RandomID(8);
    if (!id) return Fail(Error::Wrap("create temporary file", id.error()));
    std::string name = dir + "\\.unnamed-" + *id;
    // FILE_FLAG_DELETE_ON_CLOSE needs DELETE access, and CREATE_NEW ensures that the file removed
    // at the end is one made here. A Duplicate keeps the file alive until it is closed too.
    HANDLE h = CreateFileW(win::LongPath(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // The random name is taken, so another is drawn. Other errors would only repeat and are
      // returned at once.
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return Fail(win::PathError("open", name, e));
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
      // Closing the handle also removes the file, so a failure here leaves nothing behind.
      CloseHandle(h);
      return Fail(PathError("open", name, EMFILE));
    }
    return File(fd, name);
  }
  return Fail(PathError("createtemp", dir, EEXIST));
}

Result<uint32_t> PermissionBits(const std::string& path) {
  // path is not looked at, so a missing file gets this same answer.
  return Fail(PathError("stat", path, ENOTSUP));
}

Result<PathKind> StatKind(const std::string& path) {
  // Settled by name, so the device is never opened.
  if (IsDeviceName(path)) return PathKind::kOther;
  // Opened (following links) only to ask what it is.
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD e = GetLastError();
    // The open follows links, so a link without a target is missing as well.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return PathKind::kMissing;
    return Fail(win::PathError("stat", path, e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return Fail(win::PathError("stat", path, GetLastError()));
  // Folders get this far only because FILE_FLAG_BACKUP_SEMANTICS lets them be opened; without it
  // they would end in the error above.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK) {
    return PathKind::kOther;
  }
  return PathKind::kRegular;
}

// ReFS block cloning is left out: the buffered copy serves every file system.
Result<void> CopyFileRange(File& src, int64_t src_offset, File& dst, int64_t dst_offset, int64_t length) {
  return CopyFileRangeBuffered(src, src_offset, dst, dst_offset, length);
}

}  // namespace calvane::platform
