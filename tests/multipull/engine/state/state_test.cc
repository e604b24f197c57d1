#include "multipull/engine/state.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"

namespace calvane::multipull {
namespace {

namespace fs = std::filesystem;
using calvane::testing::ReadFile;
using calvane::testing::TempDir;
using calvane::testing::WriteFile;

ResumeState SampleState() {
  ResumeState st;
  st.Image = "ubuntu:22.04";
  st.Platform = "linux/amd64";
  st.ResolvedDigest = "sha256:abc";
  st.ETag = "\"sha256:abc\"";
  st.Total = 20480;
  st.PlanHash = "ph";
  st.ChunkSize = 8388608;
  st.Layers = {{"sha256:l1", 100, 1536}};
  return st;
}

TEST(ResumeState, SavedBytesAreExactAndPrivate) {
  TempDir dir;
  std::string path = (dir.path() / "sub" / "out.tar.part.state.json").string();
  ResumeState st = SampleState();
  ASSERT_TRUE(SaveResumeState(path, &st));
  EXPECT_EQ(st.Version, 1);
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"image\": \"ubuntu:22.04\",\n"
            "  \"platform\": \"linux/amd64\",\n"
            "  \"resolved_digest\": \"sha256:abc\",\n"
            "  \"etag\": \"\\\"sha256:abc\\\"\",\n"
            "  \"total\": 20480,\n"
            "  \"plan_hash\": \"ph\",\n"
            "  \"chunk_size\": 8388608,\n"
            "  \"layers\": [\n"
            "    {\n"
            "      \"digest\": \"sha256:l1\",\n"
            "      \"size\": 100,\n"
            "      \"tar_data_offset\": 1536\n"
            "    }\n"
            "  ],\n"
            "  \"completed_chunks\": []\n"
            "}");
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator()), 1);

  st.CompletedChunks = {0, 2};
  ASSERT_TRUE(SaveResumeState(path, &st));
  auto loaded = LoadResumeState(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->CompletedChunks, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ((*loaded)->Layers, st.Layers);
  EXPECT_EQ((*loaded)->ETag, st.ETag);
}

TEST(ResumeState, LoadErrors) {
  TempDir dir;
  std::string missing = (dir.path() / "none.json").string();
  auto r = LoadResumeState(missing);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  std::string v2 = (dir.path() / "v2.json").string();
  WriteFile(v2, R"({"version": 2, "extra": true})");
  auto e = LoadResumeState(v2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unsupported resume state version 2 in \"" + v2 + "\"");

  std::string bad = (dir.path() / "bad.json").string();
  WriteFile(bad, "{not json");
  auto b = LoadResumeState(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message().rfind("decode resume state \"" + bad + "\": ", 0), 0u);

  std::string unknown = (dir.path() / "unknown.json").string();
  WriteFile(unknown, R"({"version": 1, "total": 5, "future_key": [1]})");
  auto u = LoadResumeState(unknown);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->Total, 5);
}

TEST(ResumeState, MatchesPlanOnIdentityAndChunkSizeOnly) {
  ResumeState st = SampleState();
  Plan plan;
  plan.ResolvedDigest = st.ResolvedDigest;
  plan.ETag = st.ETag;
  plan.Total = st.Total;
  plan.PlanHash = st.PlanHash;
  plan.Image = "other";  // plays no part
  EXPECT_TRUE(st.MatchesPlan(&plan, st.ChunkSize));
  EXPECT_FALSE(st.MatchesPlan(&plan, st.ChunkSize * 2));
  EXPECT_FALSE(st.MatchesPlan(nullptr, st.ChunkSize));
  Plan other = plan;
  other.PlanHash = "x";
  EXPECT_FALSE(st.MatchesPlan(&other, st.ChunkSize));
}

TEST(ResumeState, QuarantineMovesOnlyNonEmptyPartFiles) {
  TempDir dir;
  std::string part = (dir.path() / "out.tar.part").string();
  std::string state = part + ".state.json";
  struct Case {
    const char* name;
    bool create_part;
    std::string content;
    bool moves;
  } cases[] = {{"missing", false, "", false}, {"empty", true, "", false}, {"data", true, "abc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create_part) WriteFile(part, c.content);
    WriteFile(state, "{}");
    auto [moved, err] = QuarantinePartial(part, state);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(state));
    if (c.moves) {
      const std::string prefix = part + ".orphan-";
      ASSERT_EQ(moved.rfind(prefix, 0), 0u) << moved;
      const std::string digits = moved.substr(prefix.size());
      EXPECT_EQ(digits.size(), 19u) << moved;
      EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << moved;
      EXPECT_EQ(ReadFile(moved), c.content);
      EXPECT_FALSE(fs::exists(part));
    } else {
      EXPECT_EQ(moved, "");
    }
    fs::remove(part);
  }
}

TEST(ResumeState, InstallReplacesPublishNeverDoes) {
  TempDir dir;
  std::string part = (dir.path() / "a.part").string();
  std::string out = (dir.path() / "a.tar").string();
  WriteFile(part, "new");
  WriteFile(out, "old");
  auto p = publishNewFile(part, out);
  ASSERT_FALSE(p);
  EXPECT_EQ(ReadFile(out), "old");
  EXPECT_EQ(ReadFile(part), "new");

  ASSERT_TRUE(installFinalFile(part, out));
  EXPECT_EQ(ReadFile(out), "new");
  EXPECT_FALSE(fs::exists(part));

  std::string fresh = (dir.path() / "b.tar").string();
  WriteFile(part, "x");
  ASSERT_TRUE(publishNewFile(part, fresh));
  EXPECT_EQ(ReadFile(fresh), "x");
  EXPECT_FALSE(publishNewFile(std::string("a\0b", 3), fresh));
}

}  // namespace
}  // namespace calvane::multipull
