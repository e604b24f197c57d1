// A small Docker archive laid out exactly as the tar plan lays one out, with
// its plan and the summary a gateway would send, for tests of the checks
// that need real headers, padding and a plan hash but no registry.
// Header-only: the test target links the tar plan (through the engine).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "upstream/upstream.h"
#include "support/byte_sources.h"
#include "tarplan/plan.h"

namespace calvane::testing {

inline std::string ArchiveHeader(const std::string& name, int64_t size) {
  auto h = tarplan::TarHeader(name, size);
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : std::string(512, '\0');
}

// A small archive laid out as the tar plan lays it out, with its plan and
// the summary a gateway would send.
struct Archive {
  tarplan::PlanPtr plan;
  multipull::ArchiveSummary summary;
  std::string bytes;
};

inline Archive MakeArchive(const std::vector<int64_t>& layer_sizes, int64_t config_len = 700) {
  auto p = std::make_shared<tarplan::Plan>();
  std::string bytes;
  auto put = [&](std::string_view b) { bytes.append(b); };
  auto pad = [&](int64_t n) { bytes.append(static_cast<size_t>(tarplan::Pad(n)), '\0'); };

  p->config_bytes = Pattern(config_len, 3);
  p->config_name = Sha256Digest(p->config_bytes);
  p->config_header = ArchiveHeader(p->config_name, config_len);
  put(p->config_header);
  put(p->config_bytes);
  pad(config_len);
  multipull::ArchiveSummary summary;
  for (size_t i = 0; i < layer_sizes.size(); ++i) {
    std::string blob = Pattern(layer_sizes[i], 100 + static_cast<uint32_t>(i));
    tarplan::LayerPlan l;
    l.digest = Sha256Digest(blob);
    l.size = layer_sizes[i];
    l.tar_header_offset = static_cast<int64_t>(bytes.size());
    l.tar_data_offset = l.tar_header_offset + 512;
    l.entry_name = l.digest.substr(7) + ".tar.gz";
    l.header_bytes = ArchiveHeader(l.entry_name, l.size);
    put(l.header_bytes);
    put(blob);
    pad(l.size);
    summary.layers.push_back({l.digest, l.size, l.tar_data_offset});
    p->layers.push_back(std::move(l));
  }
  p->manifest_bytes = R"([{"Config":")" + p->config_name + R"(","RepoTags":null,"Layers":[]}])";
  const auto manifest_len = static_cast<int64_t>(p->manifest_bytes.size());
  p->manifest_header = ArchiveHeader("manifest.json", manifest_len);
  p->manifest_offset = static_cast<int64_t>(bytes.size());
  put(p->manifest_header);
  put(p->manifest_bytes);
  pad(manifest_len);
  p->trailing_offset = static_cast<int64_t>(bytes.size());
  bytes.append(1024, '\0');
  p->total = static_cast<int64_t>(bytes.size());
  p->resolved_digest = Sha256Digest("manifest of the test image");
  p->etag = "\"" + p->resolved_digest + "\"";
  p->plan_hash = tarplan::ComputePlanHash(p->total, p->etag, p->config_header, p->config_bytes, p->manifest_header,
                                          p->manifest_bytes, p->layers);
  summary.total = p->total;
  summary.etag = p->etag;
  summary.resolved_digest = p->resolved_digest;
  summary.plan_hash = p->plan_hash;
  return Archive{p, summary, bytes};
}

}  // namespace calvane::testing
