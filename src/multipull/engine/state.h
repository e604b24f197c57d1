// The resume record beside a part file, and moving the finished part file to
// its final name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "multipull/upstream/upstream.h"

namespace calvane::multipull {

inline constexpr int kResumeStateVersion = 1;

struct ResumeState {
  int Version = 0;
  std::string Image;
  std::string Platform;
  std::string ResolvedDigest;
  std::string ETag;
  int64_t Total = 0;
  std::string PlanHash;
  int64_t ChunkSize = 0;
  std::vector<LayerInfo> Layers;
  std::vector<int64_t> CompletedChunks;

  // Same resolved digest, ETag, total and plan hash, and the same chunk size.
  bool MatchesPlan(const Plan* plan, int64_t chunk_size) const;
};

// The exact file bytes: two-blank indentation, no final newline.
std::string EncodeResumeState(const ResumeState& st);

// A missing file gives nullopt and no error.
Result<std::optional<ResumeState>> LoadResumeState(const std::string& path);
// Atomic replacement of the file, mode 0600. Sets Version to 1. A null record
// or an empty path does nothing.
Result<void> SaveResumeState(const std::string& path, ResumeState* st);
// Sets a non-empty part file aside as "<part>.orphan-<unix nanos>" and removes
// the state file. Returns the new name (empty when nothing moved); on a
// failure after the move, the new name comes with the error.
std::pair<std::string, Error> QuarantinePartial(const std::string& part_path, const std::string& state_path);
// Moves the part file to the output path, replacing an existing file.
Result<void> installFinalFile(const std::string& part_path, const std::string& output_path);
// Moves the part file to the output path; fails when the output exists.
Result<void> publishNewFile(const std::string& part_path, const std::string& output_path);

}  // namespace calvane::multipull
