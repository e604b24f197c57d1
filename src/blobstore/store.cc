/*
 * Keeps blobs as files named by the hex of their SHA-256 in one folder and holds their total size
 * near a cap. Add writes to a temporary file, checks its hash and only then gives it the blob's
 * name, so readers do not see half-written data under that name. OpenBlob hands out a file with a
 * shared lock and renews its time; Trim removes the files with the oldest times first and skips
 * those it cannot lock. The folder itself is the only index, so several processes can work on it
 * together.
 */
#include "blobstore/store.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "base/sha256.h"
#include "base/text.h"

namespace calvane::blobstore {

const Error kErrNotStored = Error::Sentinel("blob not in the store");

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDigestPrefix = "sha256:";
// The leading dot keeps temporary names from passing IsBlobName, so Trim can tell them from blobs.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr size_t kHashBufferBytes = 1 << 20;

// Marks a blob as just used: the eviction order is the files' times.
void Touch(const std::string& path) {
  // The error is dropped on purpose: if the time cannot be set, the blob merely looks older to
  // Trim.
  std::error_code ec;
  fs::last_write_time(Utf8Path(path), fs::file_time_type::clock::now(), ec);
}

// Hashes the first length bytes. Short reads are fine, as the loop goes on from done; a read of 0
// bytes before length is an error, so a file that is too short never yields a digest.
Result<std::string> HashFile(platform::File& f, int64_t length) {
  Sha256 h;
  std::vector<char> buf(kHashBufferBytes);
  int64_t done = 0;
  while (done < length) {
    auto want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    auto n = f.ReadAt(std::span(buf.data(), want), done);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
    done += static_cast<int64_t>(*n);
  }
  if (done != length) return Fail(fmt::format("{} holds {} of {} bytes", f.path(), done, length));
  return h.FinishDigest();
}

Error NotStored(std::string_view digest) {
  return Error::WrapMessage(fmt::format("{}: {}", digest, kErrNotStored.message()), kErrNotStored);
}

}  // namespace

// Only lower-case hex passes, so a digest has just one file name, and a name can hold no slash or
// dot that would lead out of the folder.
bool IsBlobName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<StorePtr> Store::Open(const std::string& dir, int64_t cap_bytes) {
  if (dir.empty()) return Fail("local cache folder is empty");
  if (cap_bytes < 0) return Fail("local cache size is negative");
  StorePtr s(new Store(dir, cap_bytes));
  s->blobs_ = dir + "/" + kBlobFolder;
  if (auto r = platform::MkdirAll(s->blobs_, 0700); !r) return Fail(Error::Wrap("local cache", r.error()));
  return s;
}

// An empty result means that digest is malformed. Callers must test for it before they touch the
// file system.
std::string Store::PathOf(std::string_view digest) const {
  if (!digest.starts_with(kDigestPrefix) || !IsBlobName(digest.substr(kDigestPrefix.size()))) return "";
  return blobs_ + "/" + std::string(digest.substr(kDigestPrefix.size()));
}

bool Store::Has(std::string_view digest, int64_t size) const {
  std::string path = PathOf(digest);
  if (path.empty()) return false;
  std::error_code ec;
  // Does not follow links, so a symbolic link under a blob's name counts as absent. Only type and
  // size are checked here, not the content.
  auto st = fs::symlink_status(Utf8Path(path), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto n = fs::file_size(Utf8Path(path), ec);
  return !ec && static_cast<int64_t>(n) == size;
}

Result<platform::File> Store::OpenBlob(std::string_view digest, int64_t size) {
  std::string path = PathOf(digest);
  if (path.empty()) return Fail(NotStored(digest));
  auto f = platform::File::OpenRegular(path, platform::kOpenReadOnly, 0);
  if (!f) {
    // A link, folder or device under a blob's name is not ours to read.
    if (f.error().Is(platform::kErrNotRegular)) (void)platform::Remove(path);
    return Fail(NotStored(digest));
  }
  // Locked: being evicted; renamed away meanwhile: evicted.
  if (!f->TryLockShared(0, 0) || !f->IsAt(path)) return Fail(NotStored(digest));
  auto n = f->Size();
  if (!n) return Fail(NotStored(digest));
  if (*n != size) {
    // Whole files only ever get a blob's name, so this one was damaged.
    (void)f->Close();
    Discard(digest);
    return Fail(NotStored(digest));
  }
  // Only after all checks, so that a damaged or vanished file is not marked as used.
  Touch(path);
  // The shared lock goes along with the file, and Trim passes over the blob while it is held.
  return std::move(*f);
}

void Store::Discard(std::string_view digest) {
  if (std::string path = PathOf(digest); !path.empty()) (void)platform::Remove(path);
}

// Returns true when this call stored the blob and false when it was already there. write fills the
// temporary file, and its result is not trusted: the bytes are read back and hashed before the
// file gets its name.
Result<bool> Store::Add(std::string_view digest, int64_t length,
                        const std::function<Result<void>(platform::File&)>& write) {
  std::string path = PathOf(digest);
  if (path.empty()) return Fail(fmt::format("cannot store {}: not a sha256 digest", Quote(digest)));
  if (Has(digest, length)) {
    Touch(path);
    return false;
  }
  // Whatever holds the name is not this blob whole: damaged, or not ours.
  if (std::error_code ec; fs::exists(fs::symlink_status(Utf8Path(path), ec))) (void)platform::Remove(path);
  if (auto r = platform::MkdirAll(blobs_, 0700); !r) return Fail(r.error());
  // Made in the blob folder itself, so the later move stays within one file system and is a plain
  // rename.
  auto tmp = platform::CreateTemp(blobs_, std::string(kTempPrefix) + std::string(digest.substr(kDigestPrefix.size())) + "-*");
  if (!tmp) return Fail(tmp.error());
  const std::string tmp_path = tmp->path();
  auto fail = [&](const Error& e) -> Result<bool> {
    (void)tmp->Close();
    (void)platform::Remove(tmp_path);
    return Fail(Error::Wrap("store " + std::string(digest), e));
  };
  if (auto r = write(*tmp); !r) return fail(r.error());
  // The data must be on disk before the name exists; otherwise a crash could leave a blob name on
  // a file with missing content.
  if (auto r = tmp->Sync(); !r) return fail(r.error());
  auto got = HashFile(*tmp, length);
  if (!got) return fail(got.error());
  // Both sides carry the "sha256:" prefix, as FinishDigest adds it.
  if (*got != digest) return fail(Error::New(fmt::format("its bytes hash to {}", *got)));
  if (auto r = tmp->Close(); !r) return fail(r.error());
  // Does not overwrite, so when two writers race, the first file stays and the second writer falls
  // back to the Has check below.
  if (auto r = platform::MoveNoReplace(tmp_path, path); !r) {
    (void)platform::Remove(tmp_path);
    // Another writer stored it first.
    if (Has(digest, length)) {
      Touch(path);
      return false;
    }
    return Fail(Error::Wrap("store " + std::string(digest), r.error()));
  }
  return true;
}

// The blob may lie anywhere inside src, for example in a larger archive; it is copied from offset
// to the start of the new file.
Result<bool> Store::AddFromFile(std::string_view digest, platform::File& src, int64_t offset, int64_t length) {
  return Add(digest, length,
             [&](platform::File& dst) { return platform::CopyFileRange(src, offset, dst, 0, length); });
}

Result<bool> Store::AddBytes(std::string_view digest, std::string_view bytes) {
  return Add(digest, static_cast<int64_t>(bytes.size()), [&](platform::File& dst) {
    return dst.WriteAt(std::span<const char>(bytes.data(), bytes.size()), 0);
  });
}

Result<void> Store::Trim() {
  auto lock = platform::File::OpenRegular(dir_ + "/" + kLockFile,
                                          platform::kOpenReadWrite | platform::kOpenCreate, 0600);
  if (!lock) return Fail(Error::Wrap("local cache", lock.error()));
  if (auto held = lock->TryLockRange(0, 0); !held) {
    // Another Trim is already at work, so this one leaves the job to it and does not wait.
    if (held.error().Is(platform::kErrLocked)) return Ok();
    return Fail(Error::Wrap("local cache", held.error()));
  }
  struct Entry {
    std::string path;
    int64_t size;
    fs::file_time_type used;
  };
  std::vector<Entry> entries;
  int64_t total = 0;
  const auto stale_before = fs::file_time_type::clock::now() - kStaleTempAge;
  std::error_code ec;
  for (auto it = fs::directory_iterator(Utf8Path(blobs_), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::u8string name8 = it->path().filename().u8string();
    const std::string name(name8.begin(), name8.end());
    const std::string path = blobs_ + "/" + name;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    auto mtime = fs::last_write_time(it->path(), sec);
    if (name.starts_with(kTempPrefix)) {
      // A young temporary file may belong to an Add still in progress; only one older than
      // kStaleTempAge is taken as left behind.
      if (!sec && mtime < stale_before) (void)platform::Remove(path);
      continue;
    }
    if (!fs::is_regular_file(st) || !IsBlobName(name)) {
      // Not a blob: nothing here reads it, so it only takes room.
      if (!fs::is_directory(st)) (void)platform::Remove(path);
      continue;
    }
    auto size = fs::file_size(it->path(), sec);
    if (sec) continue;
    entries.push_back({path, static_cast<int64_t>(size), mtime});
    total += static_cast<int64_t>(size);
  }
  if (total <= cap_) return Ok();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const auto& e : entries) {
    // Stops as soon as the rest fits. With a cap of 100 and blobs of 60, 50 and 30 from oldest to
    // newest, removing the 60 brings 140 down to 80 and the others stay.
    if (total <= cap_) break;
    auto f = platform::File::OpenRegular(e.path, platform::kOpenReadWrite, 0);
    if (!f) continue;
    // A reader holds it: in use, never evicted.
    if (!f->TryLockRange(0, 0) || !f->IsAt(e.path)) continue;
    // Only a removal that worked lowers the total, so after a failure the loop goes on to newer
    // blobs. With many blobs in use the total can stay above the cap, and the result is still Ok.
    if (platform::Remove(e.path)) total -= e.size;
  }
  return Ok();
}

}  // namespace calvane::blobstore
