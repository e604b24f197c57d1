// The local blob store: layers and configs kept by their SHA-256 digest, so
// that a later pull of any image that shares them reads them from disk.
//
// A blob is written to a temporary file in the store, flushed, hashed and
// only then renamed to its digest; a file under a digest name is therefore
// always whole, and a second writer of the same blob finds it there and
// drops its own copy. Readers hold a shared lock on the blob's file while
// they read it; eviction takes the exclusive lock before it removes one, so
// a blob in use is never evicted. Several processes share one store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace calvane::blobstore {

inline constexpr int64_t kDefaultCapBytes = int64_t{20} << 30;  // 20 GiB
// A temporary file this old is a writer's that died.
inline constexpr std::chrono::hours kStaleTempAge{1};
inline constexpr const char* kBlobFolder = "sha256";
inline constexpr const char* kLockFile = "lock";

class Store;
using StorePtr = std::shared_ptr<Store>;

class Store {
 public:
  // The store in dir (created with mode 0700 when missing), evicting down to
  // cap_bytes whenever Trim runs.
  static Result<StorePtr> Open(const std::string& dir, int64_t cap_bytes);

  const std::string& Dir() const { return dir_; }
  int64_t CapBytes() const { return cap_; }

  // Whether a file for digest of exactly size bytes is stored: a look at
  // the name and size only, the bytes are checked when read.
  bool Has(std::string_view digest, int64_t size) const;
  // The blob, open for reading and held against eviction until closed; its
  // use is recorded for the eviction order. Fails with ErrNotStored in the
  // chain when there is none of that size (one of another size, a link or
  // anything else under its name is removed).
  Result<platform::File> OpenBlob(std::string_view digest, int64_t size);
  // Removes a blob whose bytes were found not to match its digest.
  void Discard(std::string_view digest);

  // Stores length bytes of src from offset as digest unless it is stored
  // already (then its use is recorded). true when this call added it. Bytes
  // that do not hash to digest are not stored and fail the call.
  Result<bool> AddFromFile(std::string_view digest, platform::File& src, int64_t offset, int64_t length);
  Result<bool> AddBytes(std::string_view digest, std::string_view bytes);

  // Removes the least recently used blobs that no one holds until the store
  // fits its cap, as well as files under the store's names that are not
  // blobs and temporary files left by writers that died. While another
  // process trims, this returns at once.
  Result<void> Trim();

  // The blob's path (for tests and messages); empty for a digest that is
  // not "sha256:" and 64 lower-case hex digits.
  std::string PathOf(std::string_view digest) const;

 private:
  Store(std::string dir, int64_t cap) : dir_(std::move(dir)), cap_(cap) {}
  Result<bool> Add(std::string_view digest, int64_t length,
                   const std::function<Result<void>(platform::File&)>& write);

  std::string dir_;
  std::string blobs_;
  int64_t cap_;
};

// "blob not in the store"
extern const Error kErrNotStored;

// Whether name is that of a stored blob: 64 lower-case hex digits.
bool IsBlobName(std::string_view name);

}  // namespace calvane::blobstore
