// The closing lines of a successful pull, and the hand-over of the finished
// archive to a stream (for "-o -").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

struct PullSummary {
  ArchiveSummary plan;
  std::string output_path;
  bool to_stream = false;     // the archive went to a stream, not to outputPath
  Duration elapsed{};         // the whole run
  int64_t fetched_bytes = 0;  // bytes of chunks completed in this run, repairs included (not restored)
  int64_t cached_bytes = 0;   // bytes of chunks written from the local blob store
  std::string image_id;       // "sha256:..." of the config, for a digest pull ("" when unknown)
  std::vector<std::string> images;  // several images in one archive: "IMAGE (PLATFORM)" each
};

// The plan's reference pinned to its manifest digest (REF@DIGEST).
std::string PinnedReference(const ArchiveSummary& plan);

// What was pulled (reference with its manifest digest, size, time, speed),
// where it is, how to load it, and after a pull by digest how to name it.
std::string ClosingLines(const PullSummary& s);

// "sha256:HEX" of an archive's config: the name of its first entry.
Result<std::string> ArchiveImageID(const std::string& path);

// Copies the file at path to w and removes it once every byte is written.
Result<void> DeliverArchive(const std::string& path, Writer& w);

}  // namespace calvane::multipull
