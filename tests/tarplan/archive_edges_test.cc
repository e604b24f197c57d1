// The awkward layouts read back by real tools: a config of whole 512-byte
// blocks (no padding after it), an empty layer (a header and nothing else),
// a layer named twice, and a digest reference ("RepoTags":null).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/process.h"
#include "support/tools.h"
#include "tarplan/memory_image.h"
#include "tarplan/plan.h"

namespace calvane::tarplan {
namespace {

namespace fs = std::filesystem;
using calvane::testing::HaveTool;
using calvane::testing::ReadFile;
using calvane::testing::Run;
using calvane::testing::TempDir;
using calvane::testing::WriteFile;
using testing::MemoryImage;
using testing::MemoryLayer;

// A gzip tar with one file, as a registry would store it.
std::string GzipTar(const fs::path& dir, const std::string& name, const std::string& content, std::string* diff_id) {
  fs::path src = dir / ("src-" + name);
  fs::create_directories(src);
  WriteFile(src / name, content);
  fs::path tar = dir / (name + ".tar");
  auto r = Run({"tar", "--format=ustar", "--owner=0", "--group=0", "--mtime=@0", "-C", src.string(), "-cf",
                tar.string(), name});
  EXPECT_EQ(r.code, 0) << r.output;
  *diff_id = Sha256Digest(ReadFile(tar));
  r = Run({"gzip", "-n", "-k", tar.string()});
  EXPECT_EQ(r.code, 0) << r.output;
  return ReadFile(tar.string() + ".gz");
}

// A config JSON padded with blanks to exactly size bytes.
std::string ConfigOfSize(const std::vector<std::string>& diff_ids, size_t size) {
  Json config = {{"architecture", "arm64"},
                 {"os", "linux"},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  std::string text = EncodeJSON(config);
  EXPECT_LE(text.size() + 1, size);
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

std::string WholeArchive(const Plan& plan) {
  auto r = plan.OpenRange(0, plan.total - 1);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  StringWriter out;
  auto n = Copy(out, **r, 4096);
  EXPECT_TRUE(n) << n.error().message();
  EXPECT_TRUE((*r)->Close());
  return out.str();
}

TEST(ArchiveEdges, AlignedConfigEmptyLayerAndDigestReferenceReadByTarfileAndSkopeo) {
  REQUIRE_TOOLS("python3", "skopeo");
  TempDir tmp;
  std::string diff_a, diff_empty;
  const std::string blob_a = GzipTar(tmp.path(), "a.txt", std::string(3000, 'a'), &diff_a);
  // An empty layer blob: Build plans a header and no data for it.
  diff_empty = Sha256Digest("");

  MemoryImage img;
  img.config = ConfigOfSize({diff_a, diff_empty, diff_a}, 1024);
  ASSERT_EQ(img.config.size(), 1024u);
  img.manifest_digest = Sha256Digest("edges manifest");
  auto a = MemoryLayer::FromData(blob_a);
  auto empty = MemoryLayer::FromData("");
  img.layers = {a, empty, a};
  const std::string ref = "registry.example/owner/app@" + img.manifest_digest;
  auto built = Build({ref, true}, "linux/arm64", img);
  ASSERT_TRUE(built) << built.error().message();
  const Plan& plan = *built;
  ASSERT_EQ(plan.layers.size(), 2u);
  // The config fills its blocks: the next header follows at once.
  EXPECT_EQ(plan.layers[0].tar_header_offset, 512 + 1024);
  EXPECT_EQ(plan.layers[1].size, 0);
  EXPECT_EQ(plan.layers[1].tar_data_offset, plan.manifest_offset);
  EXPECT_NE(plan.manifest_bytes.find(R"("RepoTags":null)"), std::string::npos) << plan.manifest_bytes;

  const fs::path archive = tmp.path() / "edges.tar";
  const std::string bytes = WholeArchive(plan);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), plan.total);
  WriteFile(archive, bytes);

  // tarfile checks every header's checksum as it reads; the script prints
  // each member with its header and data offsets and the SHA-256 of its data.
  const fs::path script = tmp.path() / "members.py";
  WriteFile(script, R"(import hashlib, sys, tarfile
with open(sys.argv[1], "rb") as f:
    raw = f.read()
with tarfile.open(sys.argv[1], format=tarfile.USTAR_FORMAT) as t:
    for m in t.getmembers():
        head = raw[m.offset:m.offset + 512]
        assert head[257:265] == b"ustar\x0000", head[257:265]
        assert head[100:108] == b"0000644\x00", head[100:108]
        assert m.isreg() and m.mtime == 0 and m.uid == 0 and m.gid == 0
        data = t.extractfile(m).read()
        print(m.name, m.size, m.offset, m.offset_data, "sha256:" + hashlib.sha256(data).hexdigest())
assert raw[-1024:] == bytes(1024)
)");
  auto r = calvane::testing::Run({"python3", script.string(), archive.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  struct Want {
    std::string name;
    int64_t size, header, data;
    std::string digest;
  };
  const std::vector<Want> want = {
      {plan.config_name, 1024, 0, 512, Sha256Digest(img.config)},
      {plan.layers[0].entry_name, plan.layers[0].size, plan.layers[0].tar_header_offset, plan.layers[0].tar_data_offset,
       a->digest},
      {plan.layers[1].entry_name, 0, plan.layers[1].tar_header_offset, plan.layers[1].tar_data_offset, empty->digest},
      {"manifest.json", static_cast<int64_t>(plan.manifest_bytes.size()), plan.manifest_offset,
       plan.manifest_offset + 512, Sha256Digest(plan.manifest_bytes)},
  };
  auto lines = Split(TrimSpace(r.output), "\n");
  ASSERT_EQ(lines.size(), want.size()) << r.output;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    EXPECT_EQ(lines[i], fmt::format("{} {} {} {} {}", w.name, w.size, w.header, w.data, w.digest));
  }

  auto inspected = calvane::testing::Run({"skopeo", "--insecure-policy", "inspect", "docker-archive:" + archive.string()});
  ASSERT_EQ(inspected.code, 0) << inspected.output;
  auto info = ParseJSON(inspected.output);
  ASSERT_TRUE(info) << inspected.output;
  EXPECT_EQ((*info)["Architecture"], "arm64");
  EXPECT_EQ((*info)["Layers"].template get<std::vector<std::string>>(), (std::vector<std::string>{diff_a, diff_empty, diff_a}));
  EXPECT_TRUE((*info)["RepoTags"].empty()) << inspected.output;
}

}  // namespace
}  // namespace calvane::tarplan
