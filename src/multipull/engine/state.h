// The resume record beside a part file, and moving the finished part file to
// its final name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "upstream/upstream.h"
#include "platform/files.h"

namespace calvane::multipull {

inline constexpr int kResumeStateVersion = 1;
// A state file beyond this is not one this program wrote (a million chunks
// take about 10 MB).
inline constexpr int64_t kResumeStateMaxBytes = 64 << 20;

struct ResumeState {
  int version = 0;
  std::string image;
  std::string platform;
  std::string resolved_digest;
  std::string etag;
  int64_t total = 0;
  std::string plan_hash;
  int64_t chunk_size = 0;
  std::vector<LayerInfo> layers;
  std::vector<int64_t> completed_chunks;

  // Same resolved digest, ETag, total and plan hash, and the same chunk size.
  bool MatchesPlan(const ArchiveSummary* plan, int64_t want_chunk_size) const;
};

// The exact file bytes: two-blank indentation, no final newline.
std::string EncodeResumeState(const ResumeState& st);

// A missing file gives nullopt and no error.
Result<std::optional<ResumeState>> LoadResumeState(const std::string& path);
// Atomic replacement of the file, mode 0600. Sets Version to 1. A null record
// or an empty path does nothing.
Result<void> SaveResumeState(const std::string& path, ResumeState* st);
// Removes the temporary files "<state file>.tmp-*" that an interrupted save
// left in the state's folder; returns how many went. Call only while holding
// the part file's lock, so no running save owns them.
int RemoveStaleStateTemps(const std::string& state_path);
// Disk space held back for resume saves: an unnamed file in the state's
// folder, given up only when a save finds the disk full, so that this save
// still lands and the progress made so far survives.
class StateReserve {
 public:
  static Result<std::unique_ptr<StateReserve>> Create(const std::string& state_path, int64_t bytes);
  bool held() const { return file_.is_open(); }
  void Release();

 private:
  platform::File file_;
};

// What a state file of this record takes at most once all of chunks are
// recorded, plus room for the file system's rounding.
int64_t MaxResumeStateBytes(const ResumeState& st, int64_t chunks);
// SaveResumeState; when that runs out of disk space and reserve is held, the
// reserve is given up and the save tried once more.
Result<void> SaveResumeStateReserved(const std::string& path, ResumeState* st, StateReserve* reserve);

// Sets a non-empty part file aside as "<part>.orphan-<unix nanos>", removes
// the older files set aside for the same part, and removes the state file. Returns the new name (empty when nothing moved); on a
// failure after the move, the new name comes with the error.
std::pair<std::string, Error> QuarantinePartial(const std::string& part_path, const std::string& state_path);
// Moves the part file to the output path, replacing an existing regular
// file in one step; an output that is a link, FIFO or device is refused.
Result<void> InstallFinalFile(const std::string& part_path, const std::string& output_path);
// Moves the part file to the output path; fails when the output exists.
Result<void> PublishNewFile(const std::string& part_path, const std::string& output_path);

}  // namespace calvane::multipull
