// The queue running real pulls from a local registry: order, pause and
// resume of a throttled download, removal, a restart from the history file
// and a private image whose credentials never reach the disk.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "clientui/queue.h"
#include "clientui/queue_fixture.h"
#include "multipull/pull/filename.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"

namespace calvane::clientui {
namespace {

namespace fs = std::filesystem;
using calvane::testing::ReadFile;
using calvane::testing::RegistryFixture;
using calvane::testing::TcpRelay;
using calvane::testing::TempDir;
using calvane::testing::TestImage;

// Serves both as the chunk size given to each pull and as the saved-byte mark the tests wait for
// before they pause or stop a task.
constexpr int64_t kChunk = 1048576;

// Queues opened in one test share cfg_ and dl_, so a second Open() finds the history and partial
// files of the first. The pull function captures the fixture, and its counters carry on across
// such a restart.
class QueuePullTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so a missing tool is reported by name
  // and not as an obscure registry failure.
  void SetUp() override {
    for (const char* t : {"docker-registry", "skopeo", "curl"}) {
      ASSERT_TRUE(calvane::testing::HaveTool(t)) << t << " is not installed (scripts/install-deps.sh provides it)";
    }
  }
  // RunPull with small chunks, over plain HTTP to the loopback registry;
  // records the order of pulls and the restored chunk counts.
  PullFunc Pull() {
    return [this](const Ctx& ctx, multipull::PullOptions o) -> Result<void> {
      o.insecure = true;
      o.chunk_size = kChunk;
      {
        // Held just for the bookkeeping. Keeping mu_ during RunPull would block the progress
        // callback, which takes it too, and would force pulls into single file, making
        // max_running_ meaningless.
        std::lock_guard lock(mu_);
        order_.push_back(o.image);
        running_++;
        max_running_ = std::max(max_running_, running_);
      }
      auto report = o.on_progress;
      // Wraps the queue's own callback instead of replacing it, since the queue learns its
      // progress from there. The image is copied into the lambda because o is moved into RunPull
      // below.
      o.on_progress = [this, report, image = o.image](const multipull::Progress& p) {
        {
          std::lock_guard lock(mu_);
          // Keeps the highest count seen per image: a first pull that restores 0 followed by a
          // resumed one that restores 3 leaves 3.
          restored_[image] = std::max(restored_[image], p.restored);
        }
        report(p);
      };
      auto r = multipull::RunPull(ctx, std::move(o));
      // A failed pull comes back as a Result, so the running count drops on failure as well as on
      // success.
      std::lock_guard lock(mu_);
      running_--;
      return r;
    };
  }
  std::unique_ptr<Queue> Open() {
    auto q = NewQueue((cfg_.path() / "ui.json").string(), dl_.str(), {}, {}, Pull());
    EXPECT_TRUE(q) << q.error().message();
    return q ? std::move(*q) : nullptr;
  }
  // Holds for linux/amd64 tasks alone, as the platform is part of what the default name is made
  // from.
  std::string Output(const std::string& image) {
    return dl_.str() + "/" + multipull::DefaultFilename(image, "linux/amd64");
  }

  TempDir cfg_, dl_;
  std::mutex mu_;
  // Gets one entry per pull started, not per task, so a resumed task appears twice.
  std::vector<std::string> order_;
  std::map<std::string, int> restored_;
  int running_ = 0, max_running_ = 0;
};

TEST_F(QueuePullTest, ThreeTasksInOrderPauseResumeRemoveAndRestart) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  TestImage big = calvane::testing::SampleImage("amd64", {3000000, 3000000, 2500000});
  TestImage small1 = calvane::testing::SampleImage("amd64", {300000});
  TestImage small2 = calvane::testing::SampleImage("amd64", {200000, 100000});
  ASSERT_TRUE(reg.PushImage("demo/big", "v1", big));
  ASSERT_TRUE(reg.PushImage("demo/one", "v1", small1));
  ASSERT_TRUE(reg.PushImage("demo/two", "v1", small2));
  TcpRelay relay(reg.port());
  ASSERT_TRUE(relay.ok());
  // Slow enough that the big archive is still downloading when paused.
  relay.bytes_per_second = 256 * 1024;

  std::string big_ref = relay.host() + "/demo/big:v1";
  std::string one_ref = relay.host() + "/demo/one:v1";
  std::string two_ref = relay.host() + "/demo/two:v1";
  auto q = Open();
  std::vector<std::string> ids;
  for (const auto& ref : {big_ref, one_ref, two_ref}) {
    auto r = q->Add(ref, "linux/amd64", dl_.str(), "", "");
    ASSERT_FALSE(r.err) << r.err.message();
    ids.push_back(r.id);
  }
  // Waits for progress worth keeping: at 256 KiB/s, 1 MiB takes about four seconds, which leaves
  // time to see the second task still queued.
  ASSERT_TRUE(WaitQueue(*q, [&] {
    auto t = FindTask(*q, ids[0]);
    return t->state == "downloading" && t->saved >= kChunk;
  })) << StateOf(*q, ids[0]);
  EXPECT_EQ(StateOf(*q, ids[1]), "queued");
  ASSERT_FALSE(q->Action(ids[0], "pause", "", ""));
  // The pause is awaited before the byte count is read, so that the figure belongs to a stopped
  // download.
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, ids[0])->state == "paused"; }));
  int64_t saved_at_pause = 0;
  {
    // The queue is already free to work on the next task, so fields are read under its mutex.
    std::lock_guard lock(q->mu());
    saved_at_pause = FindTask(*q, ids[0])->saved;
  }
  EXPECT_GT(saved_at_pause, 0);
  EXPECT_TRUE(fs::exists(Output(big_ref) + ".part.state.json"));
  relay.bytes_per_second = 0;
  ASSERT_FALSE(q->Action(ids[0], "resume", "", ""));
  int64_t before_resume = relay.downstream_bytes.load();

  ASSERT_TRUE(WaitQueue(*q, [&] {
    for (const auto& id : ids) {
      if (FindTask(*q, id)->state != "done") return false;
    }
    return true;
  })) << StateOf(*q, ids[0]) << " " << StateOf(*q, ids[1]) << " " << StateOf(*q, ids[2]);
  {
    std::lock_guard lock(mu_);
    // Pausing the big pull lets the next task start; once resumed, the big one runs after both
    // small ones and is therefore listed first and last.
    EXPECT_EQ(order_, (std::vector<std::string>{big_ref, one_ref, two_ref, big_ref}));
    EXPECT_EQ(max_running_, 1);
    EXPECT_GE(restored_[big_ref], 1) << "the resumed pull reuses the saved chunks";
  }
  int64_t total = 0;
  {
    std::lock_guard lock(q->mu());
    auto t = FindTask(*q, ids[0]);
    total = t->total;
    EXPECT_EQ(t->saved, t->total);
    EXPECT_FALSE(IsZeroTime(t->finished));
  }
  // The two small pulls and the rest of the big one together fetch less than
  // the big archive plus both small ones would.
  EXPECT_LT(relay.downstream_bytes.load() - before_resume, total - saved_at_pause + 2000000);
  calvane::testing::ExpectArchiveOf(Output(big_ref), big);
  calvane::testing::ExpectArchiveOf(Output(one_ref), small1);
  calvane::testing::ExpectArchiveOf(Output(two_ref), small2);

  // Removing a record keeps its file.
  ASSERT_FALSE(q->Action(ids[1], "remove", "", ""));
  EXPECT_TRUE(fs::exists(Output(one_ref)));

  // The first queue is stopped and destroyed before another opens the same ui.json, so two queues
  // never share the file.
  q->Stop();
  q.reset();
  auto again = Open();
  // Stays locked to the end because ts refers to the queue's own list. Being declared after the
  // queue, the lock is released before the queue is destroyed.
  std::lock_guard lock(again->mu());
  const auto& ts = again->HistoryLocked().tasks;
  // Three added less one removed. The order is that of adding, although the big task finished
  // last.
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0]->id, ids[0]);
  EXPECT_EQ(ts[1]->id, ids[2]);
  for (const auto& t : ts) {
    EXPECT_EQ(t->state, "done");
    EXPECT_EQ(t->saved, t->total);
  }
}

TEST_F(QueuePullTest, PrivateTaskPausedAcrossARestartNeedsCredentialsAndResumes) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.htpasswd = true}));
  TestImage img = calvane::testing::SampleImage("amd64", {2500000, 2500000});
  ASSERT_TRUE(reg.PushImage("private/app", "v1", img));
  TcpRelay relay(reg.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 256 * 1024;
  std::string ref = relay.host() + "/private/app:v1";

  std::string id;
  {
    // The scope ends the first queue, and with it the credentials it held in memory; the next one
    // has just the files to go by.
    auto q = Open();
    auto r = q->Add(ref, "linux/amd64", dl_.str(), reg.user(), reg.password());
    ASSERT_FALSE(r.err) << r.err.message();
    id = r.id;
    ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, id)->saved >= kChunk; })) << StateOf(*q, id);
    q->Stop();  // as the interface does when it exits
    EXPECT_EQ(StateOf(*q, id), "paused");
  }
  std::string saved = ReadFile(cfg_.path() / "ui.json");
  EXPECT_EQ(saved.find(reg.password()), std::string::npos) << saved;
  // The mark is saved without the password, so a reopened queue can tell that it must ask.
  EXPECT_NE(saved.find("\"Private\":true"), std::string::npos) << saved;

  relay.bytes_per_second = 0;
  auto q = Open();
  {
    std::lock_guard lock(q->mu());
    auto t = FindTask(*q, id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, "paused");
    EXPECT_GE(t->saved, kChunk) << "restored from the resume state";
  }
  // Refused without credentials, yet the task stays resumable: the next call supplies them and
  // succeeds.
  EXPECT_EQ(q->Action(id, "resume", "", "").message(), msg::kNeedsAuth);
  ASSERT_FALSE(q->Action(id, "resume", reg.user(), reg.password()));
  // Accepts failure too, so a failed pull ends the wait at once and the assertion below shows the
  // state.
  ASSERT_TRUE(WaitQueue(*q, [&] {
    auto s = FindTask(*q, id)->state;
    return s == "done" || s == "failed";
  }));
  ASSERT_EQ(StateOf(*q, id), "done");
  {
    std::lock_guard lock(mu_);
    // The first pull began with nothing on disk, so a restored chunk must come from before the
    // restart.
    EXPECT_GE(restored_[ref], 1);
  }
  calvane::testing::ExpectArchiveOf(Output(ref), img);
  // Checked again because the second queue was given the password as well.
  EXPECT_EQ(ReadFile(cfg_.path() / "ui.json").find(reg.password()), std::string::npos);
}

TEST_F(QueuePullTest, WrongCredentialsFailTheTaskWhichKeepsItsPrivateMark) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.htpasswd = true}));
  ASSERT_TRUE(reg.PushImage("private/app", "v1", calvane::testing::SampleImage("amd64", {1000})));
  auto q = Open();
  // Add accepts the wrong password without error; the refusal shows up later, when the pull runs.
  auto r = q->Add(reg.host() + "/private/app:v1", "linux/amd64", dl_.str(), reg.user(), "wrong");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "failed"; })) << StateOf(*q, r.id);
  std::lock_guard lock(q->mu());
  auto t = FindTask(*q, r.id);
  EXPECT_NE(t->problem, "");
  EXPECT_TRUE(t->is_private) << "the page asks for credentials before a retry";
}

TEST_F(QueuePullTest, EachFailureNamesItsCauseAndKeepsItsErrorLine) {
  RegistryFixture open_reg, priv;
  ASSERT_TRUE(open_reg.Start());
  ASSERT_TRUE(priv.Start({.htpasswd = true}));
  TestImage img = calvane::testing::SampleImage("amd64", {1000});
  ASSERT_TRUE(open_reg.PushImage("demo/app", "v1", img));
  ASSERT_TRUE(priv.PushImage("team/app", "v1", img));
  calvane::testing::ClosedPort closed;
  std::string silent = std::string(msg::kProblemUnreachableBefore) + closed.host() + msg::kProblemUnreachableAfter;
  // The problem must equal want exactly, while reason need only contain reason_has. The last case
  // has both a wrong password and a platform that was not pushed, and expects the denial to win.
  struct Case {
    std::string image, platform, user, password, want, reason_has;
    bool asks_login;
  } cases[] = {
      {closed.host() + "/demo/app:v1", "linux/amd64", "", "", silent, closed.host(), false},
      {open_reg.host() + "/demo/none:v1", "linux/amd64", "", "", msg::kProblemNotFound, "demo/none", false},
      {open_reg.host() + "/demo/app:v9", "linux/amd64", "", "", msg::kProblemNotFound, "v9", false},
      {open_reg.host() + "/demo/app:v1", "linux/arm64", "", "", msg::kProblemPlatform, "platform", false},
      {priv.host() + "/team/app:v1", "linux/amd64", "", "", msg::kProblemDenied, "login", true},
      {priv.host() + "/team/app:v1", "linux/arm64", priv.user(), "wrong-secret", msg::kProblemDenied, priv.user(), true},
  };
  auto q = Open();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto r = q->Add(c.image, c.platform, dl_.str(), c.user, c.password);
    ASSERT_FALSE(r.err) << c.image << ": " << r.err.message();
    ids.push_back(r.id);
  }
  // All cases must have failed before the checks start, as the lock taken next is held through the
  // whole loop.
  ASSERT_TRUE(WaitQueue(*q, [&] {
    for (const auto& id : ids) {
      if (FindTask(*q, id)->state != "failed") return false;
    }
    return true;
  }));
  std::lock_guard lock(q->mu());
  for (size_t i = 0; i < ids.size(); i++) {
    const auto& c = cases[i];
    auto t = FindTask(*q, ids[i]);
    EXPECT_EQ(t->problem, c.want) << c.image << " " << c.platform << ": " << t->reason;
    EXPECT_NE(t->reason.find(c.reason_has), std::string::npos) << t->reason;
    // True for a private task with no user stored. The last case supplied a user, so it passes
    // only if rejected credentials are dropped after the failure.
    EXPECT_EQ(t->is_private && t->auth.user.empty(), c.asks_login) << c.image << ": " << t->reason;
  }
  EXPECT_EQ(ReadFile(cfg_.path() / "ui.json").find("wrong-secret"), std::string::npos);
}

}  // namespace
}  // namespace calvane::clientui
