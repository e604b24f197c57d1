// What a pull takes from the local blob store, and what it gives back.
//
// Before the network is asked, every chunk whose bytes are all either
// stored layers or bytes the archive layout knows (headers, padding, the
// config and manifest.json of a tar plan built here) is written into the
// part file from the store. Each stored layer is hashed as it is copied, and
// one that does not match its digest is removed from the store and left to
// the network. The chunks so written are then checked and hashed again by
// the receiver like restored ones.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "blobstore/store.h"
#include "multipull/engine/receiver_check.h"
#include "upstream/upstream.h"
#include "platform/files.h"
#include "tarplan/plan.h"

namespace calvane::multipull {

struct StoreFill {
  std::vector<int> chunks;  // ascending
  int64_t bytes = 0;        // the chunks' bytes
  std::set<std::string> layers;  // digests of the layers copied from the store
};

// The chunks the store could fill now, judged by the names and sizes of its
// files; a chunk must hold bytes of at least one stored layer.
StoreFill PlanStoreFill(const blobstore::Store& store, const ArchiveSummary& plan, const ArchiveLayout& layout,
                        int64_t chunk_size);

// Copies the stored layers that chunks outside skip (ascending) need into
// part at their offsets, then the known non-layer bytes, and returns the
// chunks outside skip now wholly in place. A blob that is missing by now or
// fails its digest leaves its chunks out; so does the one being copied when
// ctx ends (the run then goes on to its interrupt path, saving what is
// done). Errors are the part file's.
Result<StoreFill> FillFromStore(const Ctx& ctx, blobstore::Store& store, const ArchiveSummary& plan,
                                const ArchiveLayout& layout, int64_t chunk_size, const std::vector<int>& skip,
                                platform::File& part);

// Adds the layers of a verified archive (and its config, given the tar
// plan) to the store unless they are there, then trims it. A full disk
// stops the adding; what this returns is a warning for the console, empty
// when all went well.
std::string StoreArchiveBlobs(blobstore::Store& store, const ArchiveSummary& plan, const tarplan::PlanPtr& tar_plan,
                              const std::string& archive_path);

}  // namespace calvane::multipull
