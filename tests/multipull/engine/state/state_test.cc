/*
 * Exercises how a pull's progress record is written, read back, matched to a plan and cleaned up,
 * and how the finished part file becomes the output. The tests work on real files in a temporary
 * folder, with a small separate file system for the full-disk case. A record goes out through a
 * save and returns through LoadResumeState, whose result has three outcomes: an error, success
 * without a record, or a record. The later tests cover part files that are set aside, installed
 * over an old output or published under a new name. Most checks look at what is left on disk as
 * well as at the returned value.
 */
#include "multipull/engine/state.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/process.h"
#include "support/small_fs.h"

namespace calvane::multipull {
namespace {

namespace fs = std::filesystem;
using calvane::testing::ReadFile;
using calvane::testing::TempDir;
using calvane::testing::WriteFile;

// Leaves version and completed_chunks unset. The etag carries its own quotes, so encoding has to
// escape them. The total of 20480 is below one chunk of 8388608, so only index 0 would fit this
// layout.
ResumeState SampleState() {
  ResumeState st;
  st.image = "ubuntu:22.04";
  st.platform = "linux/amd64";
  st.resolved_digest = "sha256:abc";
  st.etag = "\"sha256:abc\"";
  st.total = 20480;
  st.plan_hash = "ph";
  st.chunk_size = 8388608;
  st.layers = {{"sha256:l1", 100, 1536}};
  return st;
}

TEST(ResumeState, SavedBytesAreExactAndPrivate) {
  TempDir dir;
  // Nothing creates "sub" beforehand, so the save has to make the parent folder itself.
  std::string path = (dir.path() / "sub" / "out.tar.part.state.json").string();
  ResumeState st = SampleState();
  ASSERT_TRUE(SaveResumeState(path, &st));
  EXPECT_EQ(st.version, 1);
  // Compares the whole text, so key order, two-space indents, the empty list as [] and the missing
  // final newline are all part of the format.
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
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator()), 1);

  // Loading checks indices against total and chunk_size. With the sample total, index 2 would be
  // refused; three full chunks allow 0 to 2.
  st.total = 3 * st.chunk_size;  // room for chunk 2
  st.completed_chunks = {0, 2};
  ASSERT_TRUE(SaveResumeState(path, &st));
  auto loaded = LoadResumeState(path);
  // The first test is for an error, the second for an absent record; both must pass before the
  // double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->completed_chunks, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ((*loaded)->layers, st.layers);
  EXPECT_EQ((*loaded)->etag, st.etag);
}

TEST(ResumeState, LoadErrors) {
  TempDir dir;
  std::string missing = (dir.path() / "none.json").string();
  // A missing file is a success with an empty optional, so a first run can be told apart from an
  // unreadable record.
  auto r = LoadResumeState(missing);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  std::string v2 = (dir.path() / "v2.json").string();
  // The version is reported by its own message, without the decode prefix, even though the record
  // also has a key that version 1 does not know.
  WriteFile(v2, R"({"version": 2, "extra": true})");
  auto e = LoadResumeState(v2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unsupported resume state version 2 in \"" + v2 + "\"");

  std::string bad = (dir.path() / "bad.json").string();
  WriteFile(bad, "{not json");
  auto b = LoadResumeState(bad);
  ASSERT_FALSE(b);
  // rfind with position 0 is a prefix test. The parser's own detail after the prefix is left open.
  EXPECT_EQ(b.error().message().rfind("decode resume state \"" + bad + "\": ", 0), 0u);

  std::string unknown = (dir.path() / "unknown.json").string();
  // Unknown keys are ignored within version 1, and absent fields such as chunk_size do not stop
  // the load.
  WriteFile(unknown, R"({"version": 1, "total": 5, "future_key": [1]})");
  auto u = LoadResumeState(unknown);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->total, 5);
}

// A chunk index the record's own layout cannot hold makes the record
// unreadable (the run then sets it aside), never a wrapped 32-bit index.
TEST(ResumeState, ChunkIndicesOutsideTheLayoutAreUnreadable) {
  TempDir dir;
  std::string path = (dir.path() / "s.json").string();
  // 3 chunks of 1 MiB in 2.5 MiB.
  const std::string head = R"({"version": 1, "total": 2621440, "chunk_size": 1048576, "completed_chunks": [)";
  // The valid indices are 0 to 2, so 3 is the first one past the end. Cut to 32 bits, 4294967296
  // would become 0 and 4294967297 would become 1, both plausible chunks. 18446744073709551615
  // would turn into -1 as a signed 64-bit value. In "0, 2147483648" the valid first entry does not
  // rescue the record.
  for (const char* list : {"-1", "3", "0, 2147483648", "4294967296", "4294967297", "18446744073709551615",
                           "9223372036854775807"}) {
    SCOPED_TRACE(list);
    WriteFile(path, head + list + "]}");
    auto r = LoadResumeState(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("decode resume state \"" + path + "\": ")) << r.error().message();
  }
  // A total of 0 gives zero chunks, so even index 0 is out of range.
  WriteFile(path, R"({"version": 1, "total": 0, "chunk_size": 1048576, "completed_chunks": [0]})");
  EXPECT_FALSE(LoadResumeState(path)) << "nothing to complete in an empty archive";
  // The same head with valid indices loads, which shows that the refusals above come from the
  // indices alone.
  WriteFile(path, head + "0, 2]}");
  auto ok = LoadResumeState(path);
  ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().message());
  EXPECT_EQ((*ok)->completed_chunks, (std::vector<int64_t>{0, 2}));
}

// The state path is only ever read as a regular file: a link is not followed
// and a FIFO does not hang the run.
TEST(ResumeState, LoadRefusesLinksAndFifos) {
  TempDir dir;
  ResumeState st = SampleState();
  std::string real = (dir.path() / "real.json").string();
  ASSERT_TRUE(SaveResumeState(real, &st));
  std::string link = (dir.path() / "link.json").string(), fifo = (dir.path() / "fifo.json").string();
  fs::create_symlink(real, link);
  // The FIFO has no writer, so an ordinary blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {link, fifo}) {
    auto r = LoadResumeState(p);
    ASSERT_FALSE(r) << p;
    // The prefix says "read", not "decode": the path is refused before any content is parsed.
    EXPECT_TRUE(r.error().message().starts_with("read resume state \"" + p + "\": ")) << r.error().message();
  }
  // A save over the link replaces the link, never the file it names.
  ResumeState other = SampleState();
  other.image = "other";
  ASSERT_TRUE(SaveResumeState(link, &other));
  EXPECT_FALSE(fs::is_symlink(link));
  // The first record is still intact under its own name, so the save did not write through the
  // link.
  EXPECT_EQ((*LoadResumeState(real))->image, "ubuntu:22.04");
}

TEST(ResumeState, LeftoverTemporaryFilesOfASaveAreRemoved) {
  TempDir dir;
  std::string state = (dir.path() / "out.tar.part.state.json").string();
  std::string outside = (dir.path() / "outside").string();
  WriteFile(outside, "keep");
  for (const char* name : {"out.tar.part.state.json.tmp-123", "out.tar.part.state.json.tmp-9x"}) {
    WriteFile(dir.path() / name, "{");
  }
  // Near misses that must survive: the temporary prefix with nothing after it, a temporary of
  // another output, the part file and the state file itself.
  for (const char* name : {"out.tar.part.state.json.tmp-", "other.tar.part.state.json.tmp-1", "out.tar.part",
                           "out.tar.part.state.json"}) {
    WriteFile(dir.path() / name, "x");
  }
  // The name fits the pattern, but it is a link, so neither it nor its target may be touched.
  fs::create_symlink(outside, dir.path() / "out.tar.part.state.json.tmp-link");
  // The return value counts removed files: the two regular ones with a suffix.
  EXPECT_EQ(RemoveStaleStateTemps(state), 2);
  EXPECT_FALSE(fs::exists(dir.path() / "out.tar.part.state.json.tmp-123"));
  EXPECT_FALSE(fs::exists(dir.path() / "out.tar.part.state.json.tmp-9x"));
  for (const char* name : {"out.tar.part.state.json.tmp-", "other.tar.part.state.json.tmp-1", "out.tar.part",
                           "out.tar.part.state.json"}) {
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out.tar.part.state.json.tmp-link"));
  EXPECT_EQ(ReadFile(outside), "keep");
  // A folder that does not exist counts as nothing to remove.
  EXPECT_EQ(RemoveStaleStateTemps((dir.path() / "missing" / "s.json").string()), 0);
}

// A full disk: the plain save fails, the reserved one gives up its space and
// lands, so the progress recorded so far survives.
TEST(ResumeState, ReserveLetsASaveLandOnAFullDisk) {
  calvane::testing::SmallFs small(1 << 20);
  // Where the small file system cannot be set up, the test is skipped, not failed.
  if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
  std::string path = (small.path() / "out.tar.part.state.json").string();
  ResumeState st = SampleState();
  // Room for 20000 chunks, so the even indices up to 19998 pass the layout check on load.
  st.total = int64_t{20000} * st.chunk_size;
  for (int64_t i = 0; i < 20000; i += 2) st.completed_chunks.push_back(i);
  // The bound is for all 20000 chunks, so it must cover the present record with 10000 of them and
  // still stay under 524288 bytes.
  const int64_t need = MaxResumeStateBytes(st, 20000);
  EXPECT_GE(need, static_cast<int64_t>(EncodeResumeState(st).size()));
  EXPECT_LT(need, 512 << 10) << "small enough to keep aside";
  // The space has to be claimed before Fill takes the rest of the disk.
  auto reserve = StateReserve::Create(path, need);
  ASSERT_TRUE(reserve) << reserve.error().message();
  EXPECT_GT(small.Fill(), 0);
  auto plain = SaveResumeState(path, &st);
  ASSERT_FALSE(plain) << "the disk is full";
  EXPECT_EQ(platform::ErrnoOf(plain.error()), ENOSPC) << plain.error().message();
  ASSERT_TRUE(SaveResumeStateReserved(path, &st, reserve->get()));
  // The reserve is spent by this save; a later one could not draw on it again.
  EXPECT_FALSE((*reserve)->held());
  auto back = LoadResumeState(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->completed_chunks, st.completed_chunks);
  EXPECT_EQ(RemoveStaleStateTemps(path), 0) << "the failed save left no temporary file";
}

TEST(ResumeState, MatchesPlanOnIdentityAndChunkSizeOnly) {
  ResumeState st = SampleState();
  ArchiveSummary plan;
  plan.resolved_digest = st.resolved_digest;
  plan.etag = st.etag;
  plan.total = st.total;
  plan.plan_hash = st.plan_hash;
  plan.image = "other";  // plays no part
  EXPECT_TRUE(st.MatchesPlan(&plan, st.chunk_size));
  // Chunk indices mean byte ranges only together with the chunk size. At 16777216 instead of
  // 8388608, index 1 would name a different range.
  EXPECT_FALSE(st.MatchesPlan(&plan, st.chunk_size * 2));
  // A null plan is a plain mismatch.
  EXPECT_FALSE(st.MatchesPlan(nullptr, st.chunk_size));
  ArchiveSummary other = plan;
  other.plan_hash = "x";
  EXPECT_FALSE(st.MatchesPlan(&other, st.chunk_size));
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
    // The state file goes in all three cases, but only a part file with content is worth keeping.
    // An empty returned path means nothing was moved.
    auto [moved, err] = QuarantinePartial(part, state);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(state));
    if (c.moves) {
      const std::string prefix = part + ".orphan-";
      // Must be an assert: substr below throws if the returned path is shorter than the prefix.
      ASSERT_EQ(moved.rfind(prefix, 0), 0u) << moved;
      const std::string digits = moved.substr(prefix.size());
      EXPECT_EQ(digits.size(), 19u) << moved;
      EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << moved;
      EXPECT_EQ(ReadFile(moved), c.content);
      EXPECT_FALSE(fs::exists(part));
    } else {
      EXPECT_EQ(moved, "");
    }
    // Clears what a case may leave behind; removing a missing file is no error.
    fs::remove(part);
  }
}

// A newer set-aside part file replaces the older ones of the same output;
// those of other outputs, links and the names beside them stay.
TEST(ResumeState, QuarantineKeepsOneOrphanPerOutput) {
  TempDir dir;
  std::string part = (dir.path() / "out.tar.part").string();
  std::string other = (dir.path() / "other.tar.part.orphan-1700000000000000000").string();
  std::string older = part + ".orphan-1700000000000000000";
  std::string target = (dir.path() / "kept-target").string();
  std::string link = part + ".orphan-1600000000000000000";
  WriteFile(older, "first attempt");
  WriteFile(other, "another output");
  WriteFile(target, "not an orphan");
  fs::create_symlink(target, link);
  WriteFile(part + ".orphan-", "no suffix");
  WriteFile(part, "second attempt");

  // The state file was never created here, and its absence is not an error.
  auto [moved, err] = QuarantinePartial(part, part + ".state.json");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(moved), "second attempt");
  EXPECT_FALSE(fs::exists(older)) << "the older orphan is replaced";
  EXPECT_EQ(ReadFile(other), "another output");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "not an orphan");
  EXPECT_EQ(ReadFile(part + ".orphan-"), "no suffix");

  // The next one replaces this one in turn.
  WriteFile(part, "third attempt");
  // An empty state path is accepted when there is only a part file to set aside.
  auto [again, err2] = QuarantinePartial(part, "");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_NE(again, moved);
  EXPECT_EQ(ReadFile(again), "third attempt");
  EXPECT_FALSE(fs::exists(moved));
}

TEST(ResumeState, InstallReplacesPublishNeverDoes) {
  TempDir dir;
  std::string part = (dir.path() / "a.part").string();
  std::string out = (dir.path() / "a.tar").string();
  WriteFile(part, "new");
  WriteFile(out, "old");
  // Publishing refuses an existing output and leaves both files as they were.
  auto p = PublishNewFile(part, out);
  ASSERT_FALSE(p);
  EXPECT_EQ(ReadFile(out), "old");
  EXPECT_EQ(ReadFile(part), "new");

  // Installing replaces the old output and uses up the part file.
  ASSERT_TRUE(InstallFinalFile(part, out));
  EXPECT_EQ(ReadFile(out), "new");
  EXPECT_FALSE(fs::exists(part));

  // A failed install never costs the existing output.
  ASSERT_FALSE(InstallFinalFile(part, out)) << "the part file is gone";
  EXPECT_EQ(ReadFile(out), "new");

  // An output that is no regular file stays as it is, and so does the part.
  std::string target = (dir.path() / "target").string();
  WriteFile(target, "not yours");
  std::string link = (dir.path() / "link.tar").string(), fifo = (dir.path() / "fifo.tar").string();
  fs::create_symlink(target, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& o : {link, fifo}) {
    // Written anew for each target, so the check below shows that this refusal kept the part.
    WriteFile(part, "archive");
    auto r = InstallFinalFile(part, o);
    ASSERT_FALSE(r) << o;
    EXPECT_EQ(r.error().message(), "replace output " + o + ": " + o + " is " +
                                       (o == link ? "a symbolic link" : "a FIFO") + ", not a regular file");
    EXPECT_EQ(ReadFile(part), "archive");
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(ReadFile(target), "not yours");
  fs::remove(part);

  std::string fresh = (dir.path() / "b.tar").string();
  WriteFile(part, "x");
  ASSERT_TRUE(PublishNewFile(part, fresh));
  EXPECT_EQ(ReadFile(fresh), "x");
  // The explicit length keeps the NUL inside the path; built from the literal alone, the string
  // would end after "a".
  EXPECT_FALSE(PublishNewFile(std::string("a\0b", 3), fresh));
}

}  // namespace
}  // namespace calvane::multipull
