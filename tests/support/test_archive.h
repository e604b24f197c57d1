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
#include "multipull/upstream/upstream.h"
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
  multipull::Plan summary;
  std::string bytes;
};

inline Archive MakeArchive(const std::vector<int64_t>& layer_sizes, int64_t config_len = 700) {
  auto p = std::make_shared<tarplan::Plan>();
  std::string bytes;
  auto put = [&](std::string_view b) { bytes.append(b); };
  auto pad = [&](int64_t n) { bytes.append(static_cast<size_t>(tarplan::Pad(n)), '\0'); };

  p->ConfigBytes = Pattern(config_len, 3);
  p->ConfigName = Sha256Digest(p->ConfigBytes);
  p->ConfigHeader = ArchiveHeader(p->ConfigName, config_len);
  put(p->ConfigHeader);
  put(p->ConfigBytes);
  pad(config_len);
  multipull::Plan summary;
  for (size_t i = 0; i < layer_sizes.size(); ++i) {
    std::string blob = Pattern(layer_sizes[i], 100 + static_cast<uint32_t>(i));
    tarplan::LayerPlan l;
    l.Digest = Sha256Digest(blob);
    l.Size = layer_sizes[i];
    l.TarHeaderOffset = static_cast<int64_t>(bytes.size());
    l.TarDataOffset = l.TarHeaderOffset + 512;
    l.EntryName = l.Digest.substr(7) + ".tar.gz";
    l.HeaderBytes = ArchiveHeader(l.EntryName, l.Size);
    put(l.HeaderBytes);
    put(blob);
    pad(l.Size);
    summary.Layers.push_back({l.Digest, l.Size, l.TarDataOffset});
    p->Layers.push_back(std::move(l));
  }
  p->ManifestBytes = R"([{"Config":")" + p->ConfigName + R"(","RepoTags":null,"Layers":[]}])";
  const auto manifestLen = static_cast<int64_t>(p->ManifestBytes.size());
  p->ManifestHeader = ArchiveHeader("manifest.json", manifestLen);
  p->ManifestOffset = static_cast<int64_t>(bytes.size());
  put(p->ManifestHeader);
  put(p->ManifestBytes);
  pad(manifestLen);
  p->TrailingOffset = static_cast<int64_t>(bytes.size());
  bytes.append(1024, '\0');
  p->Total = static_cast<int64_t>(bytes.size());
  p->ResolvedDigest = Sha256Digest("manifest of the test image");
  p->ETag = "\"" + p->ResolvedDigest + "\"";
  p->PlanHash = tarplan::ComputePlanHash(p->Total, p->ETag, p->ConfigHeader, p->ConfigBytes, p->ManifestHeader,
                                         p->ManifestBytes, p->Layers);
  summary.Total = p->Total;
  summary.ETag = p->ETag;
  summary.ResolvedDigest = p->ResolvedDigest;
  summary.PlanHash = p->PlanHash;
  return Archive{p, summary, bytes};
}

}  // namespace calvane::testing
