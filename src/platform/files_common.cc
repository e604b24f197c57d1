// The parts of the file functions that are the same on every system.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace calvane::platform {

// Sentinels are compared with Is(), so errors built around them keep matching whatever their
// message says.
const Error kErrLocked = Error::Sentinel("file is locked by another process");
const Error kErrNotRegular = Error::Sentinel("not a regular file");

namespace {

// Attempts at finding an unused temporary name before giving up.
constexpr int kCreateTempAttempts = 10000;

// Read signals the end with kErrEOF, so an empty file gives an empty string. Any other error
// discards what was read. path serves only the message.
Result<std::string> ReadAll(File& f, const std::string& path, int64_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      if (n.error().Is(kErrEOF)) break;
      return Fail(n.error());
    }
    out.append(buf, *n);
    // Tested after each chunk rather than against a size asked for beforehand, so a file that
    // grows while being read is still stopped. Exactly limit bytes pass; one more fails.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Fail(fmt::format("file {} exceeds {} bytes", path, limit));
    }
  }
  return out;
}

// Calls make with dir/prefix<random>suffix until it does not fail with
// ErrExist; pattern's last "*" marks the random part (else it is appended).
template <typename T, typename Make>
Result<T> TryRandomNames(const std::string& dir, std::string_view pattern, std::string_view what, Make make) {
  // A slash would let the new name land outside dir.
  if (pattern.find('/') != std::string_view::npos) return Fail("pattern contains path separator");
  std::string folder = dir.empty() ? TempDir() : dir;
  // "log-*.txt" splits into "log-" and ".txt"; in "a*b*" only the last star counts, leaving prefix
  // "a*b".
  size_t star = pattern.rfind('*');
  std::string prefix(star == std::string_view::npos ? pattern : pattern.substr(0, star));
  std::string suffix(star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1));
  for (int attempt = 0; attempt < kCreateTempAttempts; ++attempt) {
    auto bytes = RandomBytes(4);
    if (!bytes) return Fail(Error::Wrap(std::string("create temporary ") + std::string(what), bytes.error()));
    uint32_t v = 0;
    // Joins the four bytes, highest first, into one number: 0, 0, 1, 2 give 258.
    for (unsigned char c : *bytes) v = (v << 8) | c;
    Result<T> made = make(folder + "/" + prefix + std::to_string(v) + suffix);
    // Only a name clash earns another try. make must therefore create exclusively, or an existing
    // file would be taken for a new one.
    if (made || !made.error().Is(kErrExist)) return made;
  }
  return Fail(PathError("createtemp", folder + "/" + std::string(pattern), EEXIST));
}

}  // namespace

Result<File> File::Open(const std::string& path) { return OpenWith(path, kOpenReadOnly, 0); }

Result<File> File::OpenReadWrite(const std::string& path, mode_t perm) {
  return OpenWith(path, kOpenReadWrite | kOpenCreate, perm);
}

Result<File> File::Create(const std::string& path, mode_t perm) {
  return OpenWith(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, perm);
}

Result<std::string> ReadFile(const std::string& path, int64_t limit) {
  auto f = File::Open(path);
  if (!f) return Fail(f.error());
  return ReadAll(*f, path, limit);
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  auto f = File::OpenRegular(path, kOpenReadOnly, 0);
  if (!f) return Fail(f.error());
  return ReadAll(*f, path, limit);
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  auto f = File::Create(path, perm);
  if (!f) return Fail(f.error());
  if (auto w = f->Write(data); !w) return Fail(w.error());
  // The result of Close is passed on, since a file system may report a failed write only then.
  // Nothing is synced here.
  return f->Close();
}

Result<File> CreateTemp(const std::string& dir, std::string_view pattern) {
  return TryRandomNames<File>(dir, pattern, "file", [](const std::string& name) {
    // With kOpenExclusive an existing name fails with kErrExist, which sends TryRandomNames on to
    // its next number.
    return File::OpenWith(name, kOpenReadWrite | kOpenCreate | kOpenExclusive, 0600);
  });
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  return TryRandomNames<std::string>(dir, pattern, "folder", [](const std::string& name) -> Result<std::string> {
    // Returns the name rather than a handle, so removing the folder is up to the caller.
    if (auto r = MakeDir(name, 0700); !r) return Fail(r.error());
    return name;
  });
}

namespace {
constexpr size_t kCopyBufferBytes = 1 << 20;
}  // namespace

Result<void> CopyFileRangeBuffered(File& src, int64_t src_offset, File& dst, int64_t dst_offset, int64_t length) {
  // Small copies get a buffer of their own size: 10 bytes for a 10-byte copy, 1 MiB at most.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, kCopyBufferBytes)));
  int64_t done = 0;
  while (done < length) {
    auto want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    // ReadAt and WriteAt take explicit offsets, so each round depends only on done: 2.5 MiB goes
    // as 1, 1 and 0.5 MiB.
    auto n = src.ReadAt(std::span(buf.data(), want), src_offset + done);
    if (!n) return Fail(n.error());
    // want is above zero inside the loop, so an empty read can only mean that the source has
    // ended.
    if (*n == 0) return Fail(fmt::format("copy from {}: file ends {} bytes early", src.path(), length - done));
    if (auto w = dst.WriteAt(std::span<const char>(buf.data(), *n), dst_offset + done); !w) return Fail(w.error());
    done += static_cast<int64_t>(*n);
  }
  return Ok();
}

}  // namespace calvane::platform
