// What a pull writes to, called in-process: only regular files, one pull per
// output at a time, the disk space taken up front, and a resume state that
// still lands once the disk is full.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "egress/lane.h"
#include "multipull/pull/pull.h"
#include "platform/files.h"
#include "support/locked_writer.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/small_fs.h"

namespace calvane::multipull {
namespace {

using calvane::testing::Eventually;
using calvane::testing::RegistryFixture;
using calvane::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using SharedLog = calvane::testing::LockedWriter;

// Options for a pull that should be refused before it connects. The caller sets the lanes and
// streams it wants to test. With no lane listed the limit still counts one, as the "1 lane(s)"
// message below expects.
PullOptions Offline(const std::string& out) {
  PullOptions o;
  o.image = "127.0.0.1:9/x/y:1";  // port 9 would only be reached by a bug
  o.output_path = out;
  o.local_concurrency = -1;
  return o;
}

// Each of these is refused before any network access, with nothing printed.
TEST(PullTargetChecks, NoRegularFileOrTooManyStreamsIsRefusedFirst) {
  TempDir dir;
  const std::string d = dir.str();
  calvane::testing::WriteFile(d + "/precious", "precious");
  // Both links lead to something that exists, so following them would write into the target. The
  // refusal has to come from looking at the link itself.
  fs::create_symlink(d + "/precious", d + "/link.tar");
  fs::create_symlink("/dev/stdout", d + "/stdout.tar");
  ASSERT_EQ(::mkfifo((d + "/fifo.tar").c_str(), 0600), 0);
  fs::create_directory(d + "/folder.tar");
  // Here the output path is free and only a file beside it is a link: the part file in one case,
  // the state file in the next. Checking the output path alone would let both through.
  fs::create_symlink(d + "/precious", d + "/partlink.tar.part");
  fs::create_symlink(d + "/precious", d + "/statelink.tar.part.state.json");
  // Two lanes, so that 513 streams per lane, which is under 1024 on its own, gives 2 x 513 = 1026
  // and goes over. 512 per lane would be exactly 1024, which is not "more than" the limit.
  auto lanes = egress::ParseProxyList("direct, direct");
  ASSERT_TRUE(lanes);
  struct Case {
    std::string out;
    int per_lane;
    std::vector<egress::Lane> lanes;
    std::string error;
  } cases[] = {
      {d + "/link.tar", 0, {}, "cannot write the archive: " + d + "/link.tar is a symbolic link, not a regular file"},
      {d + "/stdout.tar", 0, {}, "cannot write the archive: " + d + "/stdout.tar is a symbolic link, not a regular file"},
      {d + "/fifo.tar", 0, {}, "cannot write the archive: " + d + "/fifo.tar is a FIFO, not a regular file"},
      {"/dev/null", 0, {}, "cannot write the archive: /dev/null is a device, not a regular file"},
      {d + "/folder.tar", 0, {}, "cannot write the archive: " + d + "/folder.tar is a directory, not a regular file"},
      {d + "/partlink.tar", 0, {},
       "cannot write the archive: " + d + "/partlink.tar.part is a symbolic link, not a regular file"},
      {d + "/statelink.tar", 0, {},
       "cannot write the archive: " + d + "/statelink.tar.part.state.json is a symbolic link, not a regular file"},
      {d + "/missing/x.tar", 0, {}, "cannot write the archive: folder \"" + d + "/missing\" does not exist"},
      {d + "/precious/x.tar", 0, {}, "cannot write the archive: \"" + d + "/precious\" is not a folder"},
      {d + "/ok.tar", 2147483647, {}, "too many streams: 1 lane(s) x 2147483647 stream(s) per lane is more than 1024"},
      {d + "/ok.tar", 513, *lanes, "too many streams: 2 lane(s) x 513 stream(s) per lane is more than 1024"},
  };
  // The two ok.tar cases share one trace text; the stream counts in their messages tell them
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    PullOptions o = Offline(c.out);
    o.per_proxy_concurrency = c.per_lane;
    o.lanes = c.lanes;
    StringWriter log;
    o.stderr_writer = &log;
    auto r = RunPull(Background(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(log.str(), "");
  }
  // The refusals must also leave the disk as it was: the link's target keeps its text, the link
  // and the FIFO are not replaced, and the stream limit is hit before a part file is made.
  EXPECT_EQ(calvane::testing::ReadFile(d + "/precious"), "precious");
  EXPECT_TRUE(fs::is_symlink(d + "/stdout.tar"));
  EXPECT_TRUE(fs::is_fifo(d + "/fifo.tar"));
  EXPECT_FALSE(fs::exists(d + "/ok.tar.part"));

  // A part file another pull holds locked stops this one at once.
  const std::string out = d + "/busy.tar";
  // The part file does not exist yet, so this open has to create it. The holder is this very
  // process, so the lock must conflict between two opens in one process, which classic per-process
  // POSIX record locks do not. held has to stay open until RunPull returns.
  auto held = platform::File::OpenReadWrite(out + ".part");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->TryLockRange(0, 0));
  auto r = RunPull(Background(), Offline(out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "another pull is already writing " + out + " (its part file " + out + ".part is locked)");
}

// Runs real pulls in-process through a relay in front of a registry. The tests set the relay's
// speed to hold a pull in the middle or let it finish, and read its byte count to see what was
// fetched.
class PullTargetTest : public ::testing::Test {
 protected:
  // A missing tool fails the test here instead of skipping it. A fatal failure in SetUp keeps the
  // test body from running, so the bodies can use relay_ unchecked.
  void SetUp() override {
    for (const char* t : {"docker-registry", "skopeo", "curl"}) {
      ASSERT_TRUE(calvane::testing::HaveTool(t)) << t << " is installed by scripts/install-deps.sh";
    }
    ASSERT_TRUE(reg_.Start());
    image_ = calvane::testing::SampleImage("amd64", {3000000, 2000000});
    ASSERT_TRUE(reg_.PushImage("demo/app", "v1", image_));
    relay_ = std::make_unique<calvane::testing::TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
  }
  // One stream and 1 MiB chunks make progress predictable: the layers total 5,000,000 bytes, so
  // the archive is about five chunks, and at 256 KiB/s each takes about four seconds.
  // stderr_writer is left to the caller.
  PullOptions Options(const std::string& out) {
    PullOptions o;
    o.image = relay_->host() + "/demo/app:v1";
    o.insecure = true;
    o.output_path = out;
    o.chunk_size = 1048576;
    o.local_concurrency = -1;
    o.per_proxy_concurrency = 1;
    return o;
  }
  // Gives -1 when the state file is absent, does not parse or has no completed_chunks, so a poll
  // just tries again, and "no state" stays distinct from 0 chunks done.
  static int64_t CompletedInState(const std::string& state) {
    auto text = platform::ReadFile(state);
    if (!text) return -1;
    auto j = ParseJSON(*text);
    if (!j || !j->contains("completed_chunks")) return -1;
    return static_cast<int64_t>((*j)["completed_chunks"].size());
  }

  RegistryFixture reg_;
  calvane::testing::TestImage image_;
  // Built in SetUp because it needs the port of the started registry. Declared after reg_, it is
  // destroyed first.
  std::unique_ptr<calvane::testing::TcpRelay> relay_;
};

// Two pulls to one output: the second stops at once and touches nothing;
// the first installs a correct archive.
TEST_F(PullTargetTest, SecondPullToTheSameOutputStopsAndTheFirstFinishes) {
  TempDir dir;
  const std::string out = (dir.path() / "app.tar").string();
  relay_->bytes_per_second = 256 * 1024;
  SharedLog first_log;
  auto first = Options(out);
  first.stderr_writer = &first_log;
  // The options are copied, but the copy still points to first_log. The future from std::async
  // waits in its destructor and is declared after the log, so a failed assertion below cannot
  // destroy the log under a running pull.
  auto running = std::async(std::launch::async, [first] { return RunPull(Background(), first); });
  // The state file shows that the first pull is past its setup and should hold the lock. Starting
  // the second pull earlier would be a race over which one gets it.
  ASSERT_TRUE(Eventually([&] { return fs::exists(out + ".part.state.json"); }, 60s)) << first_log.str();

  StringWriter second_log;
  auto second = Options(out);
  second.stderr_writer = &second_log;
  auto r = RunPull(Background(), second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "another pull is already writing " + out + " (its part file " + out + ".part is locked)");
  EXPECT_EQ(second_log.str(), "") << "stopped before any network access";

  // Lifts the speed limit so that the first pull ends quickly; the archive may be checked only
  // after get() returns.
  relay_->bytes_per_second = 0;
  auto done = running.get();
  ASSERT_TRUE(done) << done.error().message() << "\n" << first_log.str();
  EXPECT_NE(first_log.str().find("saved " + out), std::string::npos);
  calvane::testing::ExpectArchiveOf(out, image_);
  EXPECT_FALSE(fs::exists(out + ".part"));
}

// A file system too small for the archive is found before any chunk: one
// line naming what is needed and what is free.
TEST_F(PullTargetTest, TooLittleDiskSpaceFailsAtTheStartWithTheSizes) {
  // 2 MiB, against layers of about 4.8 MiB.
  calvane::testing::SmallFs small(2 << 20);
  if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
  const std::string out = (small.path() / "app.tar").string();
  StringWriter log;
  auto o = Options(out);
  o.stderr_writer = &log;
  auto r = RunPull(Background(), o);
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  // The whole message has to match. The needed size must be in MiB, while the free size may be in
  // a smaller unit.
  EXPECT_TRUE(std::regex_match(msg, std::regex("not enough disk space for " + out +
                                               ": [0-9.]+MiB needed, [0-9.]+(B|KiB|MiB) free")))
      << msg;
  EXPECT_EQ(log.str().find("downloading"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("verifying"), std::string::npos) << log.str();
  // The relay also counts the manifest and other small replies, so the bound is one chunk's size,
  // not zero.
  EXPECT_LT(relay_->downstream_bytes.load(), 1 << 20) << "no chunk was fetched";
  EXPECT_FALSE(fs::exists(out + ".part")) << "no empty part file is left behind";
  EXPECT_FALSE(fs::exists(out + ".part.state.json"));
}

// Once the archive's space is taken, another writer filling the disk costs
// no progress: the saves still land, an interruption saves, and the rerun
// resumes to the same archive.
TEST_F(PullTargetTest, FullDiskAfterTheStartKeepsTheResumeState) {
  // 12 MiB holds the archive and leaves room over, so the start succeeds and there is still
  // something for Fill() to use up.
  calvane::testing::SmallFs small(12 << 20);
  if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
  const std::string out = (small.path() / "app.tar").string();
  const std::string state = out + ".part.state.json";
  relay_->bytes_per_second = 256 * 1024;
  auto [ctx, cancel] = WithCancel(Background());
  SharedLog log;
  auto o = Options(out);
  o.stderr_writer = &log;
  auto running = std::async(std::launch::async, [o, c = ctx] { return RunPull(c, o); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(state); }, 60s)) << log.str();
  // Filling must wait for the state file: done earlier, it could take the space the archive needs
  // and turn this into the start-up failure tested above.
  EXPECT_GT(small.Fill(), 0);
  auto full = platform::FreeSpace(small.path().string());
  ASSERT_TRUE(full);
  EXPECT_LT(*full, 4096) << "the disk is full";
  // Progress after the disk filled reaches the state file.
  ASSERT_TRUE(Eventually([&] { return CompletedInState(state) >= 2; }, 60s)) << log.str();
  // Two of about five chunks are recorded at this point, so the cancel comes with work still to
  // do.
  cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().message() << "\n" << log.str();
  EXPECT_NE(log.str().find("interrupted; progress saved to " + state), std::string::npos) << log.str();
  // Read after the pull has returned, when the count no longer changes. It may be above 2, and the
  // rerun must report exactly this number.
  const int64_t kept = CompletedInState(state);
  EXPECT_GE(kept, 2);

  fs::remove(small.path() / "filler");
  relay_->bytes_per_second = 0;
  StringWriter again;
  o.stderr_writer = &again;
  // Same options, so the same output and chunk size, but a fresh context, as the first one is
  // already canceled.
  auto ok = RunPull(Background(), o);
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << again.str();
  EXPECT_NE(again.str().find("resuming " + out + ".part: " + std::to_string(kept) + " completed chunk(s) preserved"),
            std::string::npos)
      << again.str();
  calvane::testing::ExpectArchiveOf(out, image_);
}

}  // namespace
}  // namespace calvane::multipull
