// RunPull against a registry stand-in that turns hostile on a switch: a pull
// whose sources cannot serve ends with each source's own error, and a pull
// that cannot get anywhere ends, keeps its resume state and finishes once
// the source heals.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "egress/health.h"
#include "multipull/engine/round.h"
#include "multipull/pull/pull.h"
#include "support/bounded.h"
#include "support/hostile_registry.h"
#include "support/process.h"
#include "support/pull_e2e.h"

namespace calvane::multipull {
namespace {

using calvane::testing::BlobFault;
using calvane::testing::FaultSpec;
using calvane::testing::HostileRegistry;
using calvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HostilePullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(calvane::testing::HaveTool("skopeo")) << "skopeo is not installed";
    ASSERT_TRUE(reg_.ok());
    image_ = calvane::testing::SampleImage("amd64", {1500000, 800000});
    reg_.Add("demo/app", "v1", image_);
  }
  PullOptions Options(const fs::path& out, StringWriter& log) {
    PullOptions o;
    o.image = reg_.host() + "/demo/app:v1";
    o.insecure = true;
    o.output_path = out.string();
    o.chunk_size = 1048576;
    o.local_concurrency = -1;
    o.stderr_writer = &log;
    return o;
  }
  // A source's last error, on the round's message's own line.
  std::string SourceLine(const std::string& error) const { return ": " + reg_.host() + ": " + error; }

  HostileRegistry reg_;
  calvane::testing::TestImage image_;
  TempDir dir_;
};

// These faults end the pull with kNoLocalUpstreamMessage while the no-progress timeout keeps its
// default, unlike the 503 and redirect-loop cases of the next test, which run until that timeout.
TEST_F(HostilePullTest, SourcesThatCannotServeEndWithTheirOwnError) {
  struct Case {
    const char* name;
    FaultSpec fault;
    std::string error;
  } cases[] = {
      {"200 for a range request", {.kind = BlobFault::kIgnoreRange}, "registry range returned HTTP 200"},
      {"redirect to ftp:", {.kind = BlobFault::kRedirect, .location = "ftp://127.0.0.1/blob"},
       "invalid registry redirect"},
      {"redirect to file:", {.kind = BlobFault::kRedirect, .location = "file:///etc/passwd"},
       "invalid registry redirect"},
      {"403 from a blob", {.kind = BlobFault::kStatus, .status = 403}, "registry range returned HTTP 403"},
      {"401 from a blob", {.kind = BlobFault::kStatus, .status = 401}, "registry range returned HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.SetFault(c.fault);
    StringWriter log;
    // c is a reference into cases, so the pointer difference is the row index: the third row
    // writes cannot-2.tar. Separate names keep one row's leftovers out of the next row's pull.
    auto out = dir_.path() / (std::string("cannot-") + std::to_string(&c - cases) + ".tar");
    auto r = RunPull(calvane::testing::BoundedContext(), Options(out, log));
    ASSERT_FALSE(r) << log.str();
    EXPECT_THAT(r.error().message(), StartsWith(std::string(kNoLocalUpstreamMessage) + SourceLine(c.error)))
        << r.error().message();
    // Ties the failure to the injected fault, rather than to a pull that broke before reaching a
    // blob.
    EXPECT_GT(reg_.Faulted(), 0);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(HostilePullTest, APullThatCannotProgressEndsKeepsItsStateAndResumes) {
  struct Case {
    const char* name;
    FaultSpec fault;
    std::string error;  // a part of the source's last error
  } cases[] = {
      // Past the probe's first 64 KiB of the layer, inside its second chunk.
      {"one chunk always cut short", {.kind = BlobFault::kTruncate, .digest = image_.layers[0].digest, .offset = 1200000},
       ""},
      {"every range answered 503", {.kind = BlobFault::kStatus, .status = 503}, "registry range returned HTTP 503"},
      {"a redirect to itself", {.kind = BlobFault::kRedirect}, "redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.SetFault(c.fault);
    StringWriter log;
    auto out = dir_.path() / (std::string("stuck-") + std::to_string(&c - cases) + ".tar");
    auto o = Options(out, log);
    o.no_progress_timeout = 2s;
    std::vector<Progress> seen;
    o.on_progress = [&seen](const Progress& p) { seen.push_back(p); };
    auto r = RunPull(calvane::testing::BoundedContext(), o);
    ASSERT_FALSE(r) << log.str();
    const std::string& msg = r.error().message();
    EXPECT_THAT(msg, StartsWith(std::string(kNoProgressMessagePrefix) + "2s" + kNoProgressMessageSuffix + ": " +
                                reg_.host() + ": "))
        << msg;
    EXPECT_THAT(msg, HasSubstr(c.error));
    EXPECT_TRUE(fs::exists(out.string() + ".part.state.json")) << "the resume state is kept";
    EXPECT_FALSE(fs::exists(out));
    for (const auto& p : seen) EXPECT_LT(p.bytes, p.total) << "failed bytes never count as done";

    reg_.SetFault({});
    StringWriter again;
    auto healed = Options(out, again);
    auto ok = RunPull(calvane::testing::BoundedContext(), healed);
    ASSERT_TRUE(ok) << again.str();
    calvane::testing::ExpectArchiveOf(out, image_);
  }
}

// The ping's short answer is read to its end, so the manifest and the
// config that follow it go over the same connection.
TEST_F(HostilePullTest, ThePlansRequestsShareOneConnection) {
  StringWriter log;
  auto out = dir_.path() / "one-connection.tar";
  auto r = RunPull(calvane::testing::BoundedContext(), Options(out, log));
  ASSERT_TRUE(r) << log.str();
  calvane::testing::ExpectArchiveOf(out, image_);
  EXPECT_EQ(reg_.WholeRequestPeers(), 1u);
}

// The source has just answered the plan's requests on this route and the
// archive is no larger than a probe, so its streams lease at once: no
// probe-sized read of the first layer comes first. One whose ranges then fail still cools down: each stream stops
// after its few failures instead of asking again and again.
TEST_F(HostilePullTest, ASourceThatAnsweredThePlanServesWithoutAProbeAndStillCoolsDown) {
  // A probe longer than the archive: it would read the whole first layer,
  // which no 1 MiB chunk piece of this image does.
  constexpr int64_t kProbe = 8 << 20;
  const std::string probe_range =
      image_.layers[0].digest + " bytes=0-" + std::to_string(image_.layers[0].bytes.size() - 1);
  struct Case {
    const char* name;
    FaultSpec fault;
  } cases[] = {
      {"healthy", {}},
      {"every range answered 503", {.kind = BlobFault::kStatus, .status = 503}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.SetFault(c.fault);
    const int faulted_before = reg_.Faulted();
    const size_t ranges_before = reg_.Ranges().size();
    StringWriter log;
    auto out = dir_.path() / (std::string("answered-") + std::to_string(&c - cases) + ".tar");
    auto o = Options(out, log);
    o.probe_size = kProbe;
    o.no_progress_timeout = 2s;
    auto r = RunPull(calvane::testing::BoundedContext(), o);
    auto ranges = reg_.Ranges();
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(ranges_before));
    EXPECT_THAT(ranges, ::testing::Not(::testing::Contains(probe_range)));
    if (c.fault.kind == BlobFault::kNone) {
      ASSERT_TRUE(r) << log.str();
      calvane::testing::ExpectArchiveOf(out, image_);
      continue;
    }
    ASSERT_FALSE(r) << log.str();
    EXPECT_THAT(r.error().message(), StartsWith(std::string(kNoProgressMessagePrefix)));
    EXPECT_THAT(r.error().message(), HasSubstr("registry range returned HTTP 503"));
    // Each of the four streams fails a few times, then its source cools
    // down for longer than the pull lasts.
    const int faulted = reg_.Faulted() - faulted_before;
    EXPECT_GT(faulted, 0);
    EXPECT_LE(faulted, 4 * egress::kFailuresBeforeCooldown) << Join(ranges, "\n");
  }
}

}  // namespace
}  // namespace calvane::multipull
