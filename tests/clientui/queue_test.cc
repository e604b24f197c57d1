// The queue with a scripted pull: validation, history load and save, the
// state machine, revisions and stopping. Real pulls are in
// tests/integration/clientui.
#include "clientui/queue.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "clientui/queue_fixture.h"
#include "clientui/view.h"
#include "http/client.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/state.h"
#include "multipull/pull/filename.h"
#include "upstream/upstream.h"
#include "oci/platform.h"
#include "oci/registry.h"
#include "platform/errors.h"
#include "support/process.h"

namespace calvane::clientui {
namespace {

namespace fs = std::filesystem;
using calvane::testing::ReadFile;
using calvane::testing::TempDir;
using calvane::testing::WriteFile;
using namespace std::chrono_literals;

// A pull that reports what the test tells it to and ends when told or cancelled.
class ScriptedPull {
 public:
  // The returned function captures this, so the ScriptedPull must outlive every queue that uses
  // it. It blocks the queue's calling thread until the script or the context ends it. Pending
  // reports go first, then a scripted end, then cancellation.
  PullFunc func() {
    return [this](const Ctx& ctx, multipull::PullOptions o) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        started_.push_back(o);
        running_++;
        // Counted under the lock together with the start, so an overlap of two pulls cannot be
        // missed, however short it is.
        max_running_ = std::max(max_running_, running_);
      }
      cv_.notify_all();
      Error end;
      std::unique_lock lock(mu_);
      while (true) {
        // Reports are drained before an end is looked at, so Report followed by End delivers the
        // progress and then finishes.
        if (!reports_.empty()) {
          auto p = reports_.front();
          reports_.erase(reports_.begin());
          // The callback leads back into the queue, which has a lock of its own. Calling it
          // without mu_ avoids holding both, and lets Report and End go on meanwhile.
          lock.unlock();
          o.on_progress(p);
          lock.lock();
          continue;
        }
        // Checked before the context, so a scripted result wins when both are pending.
        if (ends_.size() > 0) {
          end = ends_.front();
          ends_.erase(ends_.begin());
          break;
        }
        if (ctx->Done()) {
          end = ctx->Err();
          break;
        }
        // Nothing notifies cv_ when the context is cancelled. The 50 ms bound is what makes the
        // loop look at ctx again, so a cancel may be noticed up to that much later.
        cv_.wait_for(lock, 50ms);
      }
      running_--;
      if (end) return Fail(end);
      return Ok();
    };
  }
  // Reports are not tied to a task: the running pull takes them in order, and if none is running,
  // the next one to start does.
  void Report(multipull::Progress p) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(p));
    cv_.notify_all();
  }
  // A default Error means success. One call ends one pull, and a call made while no pull is
  // running is kept and ends the next one.
  void End(Error e = Error()) {
    std::lock_guard lock(mu_);
    ends_.push_back(std::move(e));
    cv_.notify_all();
  }
  // n counts the starts since this object was made, not the pulls now running, so tests pass 1, 2,
  // 3 and so on as they go. False after 60 s.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return started_.size() >= n; });
  }
  // Returns a copy, so a test can index it without the lock while another pull is added.
  std::vector<multipull::PullOptions> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Entries are never removed, so the index is the order of starting, and a resumed task appears a
  // second time.
  std::vector<multipull::PullOptions> started_;
  std::vector<multipull::Progress> reports_;
  std::vector<Error> ends_;
  int running_ = 0, max_running_ = 0;
};

// The sizes of this process's writable anonymous mappings. A thread's stack
// is one of them until the thread is joined (glibc then reuses it).
std::vector<uintptr_t> WritableMappingSizes(uintptr_t* containing = nullptr) {
  std::vector<uintptr_t> sizes;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (!path.empty() || !perms.starts_with("rw")) continue;
    uintptr_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uintptr_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (containing && from <= *containing && *containing < to) *containing = to - from;
    sizes.push_back(to - from);
  }
  return sizes;
}

// The size of a std::thread's stack mapping.
uintptr_t ThreadStackSize() {
  uintptr_t size = 0;
  std::thread([&] {
    int local = 0;
    auto at = reinterpret_cast<uintptr_t>(&local);
    WritableMappingSizes(&at);
    size = at;
  }).join();
  return size;
}

// Open can be called more than once in a test. Each queue then reads the same history file, which
// is how a restart of the client is played, while pull_ keeps counting starts across them.
class QueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<Queue> Open() {
    auto q = NewQueue(HistoryPath(), (dir_.path() / "dl").string(), {}, {}, pull_.func());
    EXPECT_TRUE(q) << q.error().message();
    // Returns null after a failed open, with the failure already recorded by the EXPECT above.
    return q ? std::move(*q) : nullptr;
  }
  std::string HistoryPath() { return (dir_.path() / "cfg" / "ui.json").string(); }
  std::string Folder() { return (dir_.path() / "dl").string(); }

  TempDir dir_;
  ScriptedPull pull_;
};

// Each row breaks one rule and expects its exact message. The folder below plainfile cannot be
// created because its parent is a regular file, and that holds whatever rights the test runs with.
TEST_F(QueueTest, AddChecksInOrderWithExactMessages) {
  auto q = Open();
  fs::create_directories(Folder());
  WriteFile(dir_.path() / "plainfile", "x");
  std::string taken = Folder() + "/" + multipull::DefaultFilename("busybox:1", "linux/amd64");
  WriteFile(taken, "archive");
  struct Case {
    std::string image, platform, folder, user, password, want;
  } cases[] = {
      {"", "linux/amd64", Folder(), "", "", msg::kBadImage},
      {"UPPER/Case", "linux/amd64", Folder(), "", "", msg::kBadImage},
      {"ubuntu:24.04", "windows/amd64", Folder(), "", "", msg::kBadPlatform},
      {"ubuntu:24.04", "linux/amd64", Folder(), "user", "", msg::kHalfCredentials},
      {"ubuntu:24.04", "linux/amd64", Folder(), "", "secret", msg::kHalfCredentials},
      {"ubuntu:24.04", "linux/amd64", "relative/dir", "", "", msg::kBadDirectory},
      {"ubuntu:24.04", "linux/amd64", Folder() + "/a\nb", "", "", msg::kBadDirectory},
      {"ubuntu:24.04", "linux/amd64", (dir_.path() / "plainfile" / "sub").string(), "", "",
       msg::kDirectoryNotWritable},
      {"busybox:1", "linux/amd64", Folder(), "", "", msg::kOutputTaken},
  };
  // Every row must leave the queue untouched, which the checks after the loop confirm: no task,
  // revision 0 and no history file.
  for (const auto& c : cases) {
    auto r = q->Add(c.image, c.platform, c.folder, c.user, c.password);
    ASSERT_TRUE(r.err) << c.image << " " << c.folder;
    EXPECT_EQ(r.err.message(), c.want) << c.image << " " << c.folder;
    EXPECT_EQ(r.id, "");
  }
  std::lock_guard lock(q->mu());
  EXPECT_TRUE(q->HistoryLocked().tasks.empty());
  EXPECT_EQ(q->RevisionLocked(), 0u);
  EXPECT_FALSE(fs::exists(HistoryPath())) << "nothing changed, nothing written";
}

TEST_F(QueueTest, SamePathConflictsEvenInOtherCaseLeftoversDoNot) {
  auto q = Open();
  // Leftover part and state files of an earlier attempt are fine.
  fs::create_directories(Folder());
  std::string out = Folder() + "/" + multipull::DefaultFilename("ubuntu:24.04", "linux/amd64");
  WriteFile(out + ".part", "partial");
  WriteFile(out + ".part.state.json", "{}");
  // The spaces around the image and the /./ in the folder must be normalized away. Otherwise the
  // stored image and output would differ from the plain forms compared below, and the second add
  // would not be seen as a conflict.
  auto first = q->Add("  ubuntu:24.04 ", "linux/amd64", Folder() + "/./", "", "");
  ASSERT_FALSE(first.err) << first.err.message();
  // 26 base32 characters are what 16 bytes need without padding: 128 bits / 5 = 25.6, rounded up.
  ASSERT_EQ(first.id.size(), 26u);
  EXPECT_EQ(first.id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  auto again = q->Add("ubuntu:24.04", "linux/amd64", Folder(), "", "");
  EXPECT_EQ(again.err.message(), msg::kPathInUse);
  // The refused add still carries an id, that of the task which owns the path, unlike the other
  // refusals, which return an empty one.
  EXPECT_EQ(again.id, first.id);

  {
    std::lock_guard lock(q->mu());
    auto t = FindTask(*q, first.id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->image, "ubuntu:24.04");
    EXPECT_EQ(t->output, out);
    EXPECT_EQ(q->HistoryLocked().directory, Folder());
  }
  // A directory entry where the part file belongs blocks the path.
  fs::create_directories(Folder() + "/" + multipull::DefaultFilename("redis:7", "linux/arm64") + ".part");
  // An ordinary .part file was accepted above as a leftover; a folder of that name is refused,
  // since no part file can be opened in its place.
  auto blocked = q->Add("redis:7", "linux/arm64", Folder(), "", "");
  EXPECT_EQ(blocked.err.message(), msg::kOutputTaken);
}

TEST_F(QueueTest, AFailedTaskGivesItsPathAndPlaceToTheSameImageAddedAgain) {
  auto q = Open();
  auto first = q->Add("a/one:1", "", Folder(), "", "");
  ASSERT_TRUE(pull_.WaitStarted(1));
  auto other = q->Add("a/two:1", "", Folder(), "", "");
  pull_.End(multipull::NewRangeError("404", 404, false, true));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, first.id)->state == "failed"; }));
  ASSERT_TRUE(pull_.WaitStarted(2));  // the second runs and holds its path

  auto again = q->Add("a/one:1", "", Folder(), "", "");
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_NE(again.id, first.id);
  EXPECT_EQ(q->Add("a/two:1", "", Folder(), "", "").err.message(), msg::kPathInUse);
  {
    std::lock_guard lock(q->mu());
    const auto& ts = q->HistoryLocked().tasks;
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts[0]->id, again.id) << "the new task takes the failed one's row";
    EXPECT_EQ(ts[1]->id, other.id);
  }
  // A paused task still holds its path; a removed one does not.
  pull_.End();
  ASSERT_TRUE(pull_.WaitStarted(3));
  ASSERT_FALSE(q->Action(again.id, "pause", "", ""));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, again.id)->state == "paused"; }));
  auto held = q->Add("a/one:1", "", Folder(), "", "");
  EXPECT_EQ(held.err.message(), msg::kPathInUse);
  EXPECT_EQ(held.id, again.id);
  ASSERT_FALSE(q->Action(again.id, "remove", "", ""));
  EXPECT_FALSE(q->Add("a/one:1", "", Folder(), "", "").err);
}

TEST_F(QueueTest, AFailedTaskRetriesOnAnotherPlatformWhenThatArchiveIsFree) {
  auto q = Open();
  auto r = q->Add("a/one:1", "linux/arm64", Folder(), "", "");
  ASSERT_TRUE(pull_.WaitStarted(1));
  pull_.End(Error::Wrap("resolve", oci::kErrPlatformMismatch));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "failed"; }));
  // The amd64 archive's path is held by another task for now.
  auto holder = q->Add("a/one:1", "linux/amd64", Folder(), "", "");
  ASSERT_TRUE(pull_.WaitStarted(2));
  struct Case {
    std::string platform, want;
  } refused[] = {{"windows/amd64", msg::kBadPlatform}, {"linux/amd64", msg::kPathInUse}};
  for (const auto& c : refused) {
    EXPECT_EQ(q->Action(r.id, "retry", "", "", c.platform).message(), c.want) << c.platform;
    EXPECT_EQ(StateOf(*q, r.id), "failed");
  }
  ASSERT_FALSE(q->Action(holder.id, "pause", "", ""));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, holder.id)->state == "paused"; }));
  ASSERT_FALSE(q->Action(holder.id, "remove", "", ""));

  ASSERT_FALSE(q->Action(r.id, "retry", "", "", "linux/amd64"));
  ASSERT_TRUE(pull_.WaitStarted(3));
  auto o = pull_.started()[2];
  EXPECT_EQ(o.platform, "linux/amd64");
  EXPECT_EQ(o.output_path, Folder() + "/" + multipull::DefaultFilename("a/one:1", "linux/amd64"));
  pull_.End();
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "done"; }));
  auto j = ParseJSON(ReadFile(HistoryPath()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["Tasks"][0]["Platform"], "linux/amd64");
  EXPECT_EQ((*j)["Tasks"][0]["Output"], o.output_path);
}

// A failed task fixed in its row: another image is another archive in the
// same folder, and the task keeps its ID and row. A login and the plain-HTTP
// allowance were given for one registry: another image there keeps them,
// an image on another registry gets neither (only a login given with it).
TEST_F(QueueTest, AFailedTaskIsRetriedForAnotherImageWithItsLoginOnlyOnItsRegistry) {
  auto q = Open();
  auto r = q->Add("reg.test:5000/team/app:bad", "", Folder(), "u", "pw", true);
  ASSERT_FALSE(r.err) << r.err.message();
  auto second = q->Add("a/two:1", "", Folder(), "", "");
  ASSERT_TRUE(pull_.WaitStarted(1));
  pull_.End(multipull::NewRangeError("manifest unknown", 404, false, true));
  ASSERT_TRUE(pull_.WaitStarted(2));  // the second runs and holds its path

  struct Refused {
    std::string image, want;
  } refused[] = {{"Not Valid", msg::kBadImage}, {"", msg::kBadImage}, {"a/two:1", msg::kPathInUse}};
  for (const auto& c : refused) {
    EXPECT_EQ(q->Action(r.id, "retry", "", "", "", c.image).message(), c.want) << c.image;
    std::lock_guard lock(q->mu());
    auto t = FindTask(*q, r.id);
    EXPECT_EQ(t->state, "failed");
    EXPECT_EQ(t->image, "reg.test:5000/team/app:bad");
  }
  pull_.End(multipull::NewRangeError("manifest unknown", 404, false, true));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, second.id)->state == "failed"; }));

  struct Case {
    std::string image, user, password;
    std::string want_user;
    bool want_insecure;
  } cases[] = {
      {" reg.test:5000/team/app:good ", "", "", "u", true},
      {"other.test/team/app:1", "", "", "", false},
      {"third.test/app:1", "v", "w", "v", false},
  };
  size_t pulls = 2;
  for (const auto& c : cases) {
    ASSERT_FALSE(q->Action(r.id, "retry", c.user, c.password, "", c.image)) << c.image;
    ASSERT_TRUE(pull_.WaitStarted(++pulls));
    auto o = pull_.started().back();
    std::string image = TrimSpaceCopy(c.image);
    EXPECT_EQ(o.image, image);
    EXPECT_EQ(o.output_path, Folder() + "/" + multipull::DefaultFilename(image, "linux/amd64"));
    EXPECT_EQ(o.registry_user, c.want_user) << c.image;
    EXPECT_EQ(o.insecure, c.want_insecure) << c.image;
    {
      std::lock_guard lock(q->mu());
      const auto& ts = q->HistoryLocked().tasks;
      ASSERT_EQ(ts.size(), 2u);
      EXPECT_EQ(ts[0]->id, r.id) << "the task keeps its row";
      EXPECT_EQ(ts[0]->image, image);
    }
    pull_.End(multipull::NewRangeError("manifest unknown", 404, false, true));
    ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "failed"; }));
  }
  auto j = ParseJSON(ReadFile(HistoryPath()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["Tasks"][0]["Image"], "third.test/app:1");
  EXPECT_EQ((*j)["Tasks"][0]["Insecure"], false);

  // The failed second task does not hold its path: the first takes it over.
  ASSERT_FALSE(q->Action(r.id, "retry", "", "", "", "a/two:1"));
  std::lock_guard lock(q->mu());
  const auto& ts = q->HistoryLocked().tasks;
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0]->id, r.id);
  EXPECT_EQ(ts[0]->image, "a/two:1");
}

// What each source did stays in the details of a task whose pull ended,
// without the task's password or a URL's, until it runs again.
TEST_F(QueueTest, AnEndedPullsSourcesStayInItsDetailsWithoutSecrets) {
  auto q = Open();
  auto r = q->Add("reg.test/team/app:1", "", Folder(), "u", "hunter2");
  ASSERT_TRUE(pull_.WaitStarted(1));
  multipull::Progress p;
  p.phase = "downloading";
  p.total = 1000;
  p.bytes = 999;
  p.sources = {{.name = "reg.test", .disabled = true, .last_error = "range: 401 for hunter2"},
               {.name = "mirror", .last_error = "proxy http://a:b@127.0.0.1:1 down\n"},
               {.name = "gw1"}};
  pull_.Report(p);
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "downloading"; }));
  auto templates = LoadTemplates();
  ASSERT_TRUE(templates) << templates.error().message();
  auto render = [&] {
    std::lock_guard lock(q->mu());
    auto html = templates->Render("tasks", PageData(*q, false));
    return html ? *html : html.error().message();
  };
  std::string live = render();
  EXPECT_NE(live.find("99.9%"), std::string::npos) << "one byte short is not 100%";
  EXPECT_EQ(live.find("ended-sources"), std::string::npos) << "a running pull has its live table";

  pull_.End(Error::New("every source failed"));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "failed"; }));
  {
    std::lock_guard lock(q->mu());
    auto t = FindTask(*q, r.id);
    ASSERT_EQ(t->sources.size(), 3u);
    EXPECT_TRUE(t->sources[0].disabled);
    EXPECT_EQ(t->sources[0].error, "range: 401 for xxxxx");
    EXPECT_EQ(t->sources[1].error, "proxy http://a:xxxxx@127.0.0.1:1 down\\n");
    EXPECT_TRUE(t->progress.sources.empty());
  }
  std::string ended = render();
  for (const char* want : {"<td class=\"mono\">reg.test</td><td>已停用</td><td class=\"mono\">range: 401 for xxxxx</td>",
                           "<td class=\"mono\">mirror</td><td>出错</td>",
                           "<td class=\"mono\">gw1</td><td>正常</td><td class=\"mono\">—</td>"}) {
    EXPECT_NE(ended.find(want), std::string::npos) << want << "\n" << ended;
  }
  EXPECT_EQ(ended.find("hunter2"), std::string::npos);
  EXPECT_EQ(ReadFile(HistoryPath()).find("hunter2"), std::string::npos);

  ASSERT_FALSE(q->Action(r.id, "retry", "", ""));
  EXPECT_EQ(render().find("ended-sources"), std::string::npos) << "a new pull starts a new table";
}

// On some file systems case and CASE are the same folder. The queue compares without regard to
// case everywhere, so two tasks cannot end up writing one file there.
TEST_F(QueueTest, CaseInsensitiveOutputMatch) {
  auto q = Open();
  auto lower = dir_.path() / "case";
  auto upper = dir_.path() / "CASE";
  auto first = q->Add("ubuntu:24.04", "linux/amd64", lower.string(), "", "");
  ASSERT_FALSE(first.err) << first.err.message();
  auto second = q->Add("ubuntu:24.04", "linux/amd64", upper.string(), "", "");
  EXPECT_EQ(second.err.message(), msg::kPathInUse);
  EXPECT_EQ(second.id, first.id);
}

TEST_F(QueueTest, OnePullAtATimeInOrderPauseResumeRetryRemove) {
  auto q = Open();
  std::vector<std::string> ids;
  for (const char* img : {"a/one:1", "a/two:1", "a/three:1"}) {
    auto r = q->Add(img, "linux/arm64", Folder(), "", "");
    ASSERT_FALSE(r.err) << r.err.message();
    ids.push_back(r.id);
  }
  ASSERT_TRUE(pull_.WaitStarted(1));
  auto first = pull_.started()[0];
  EXPECT_EQ(first.image, "a/one:1");
  EXPECT_EQ(first.platform, "linux/arm64");
  EXPECT_TRUE(first.no_overwrite);
  EXPECT_EQ(first.local_concurrency, -1);
  EXPECT_EQ(StateOf(*q, ids[0]), "preparing");
  EXPECT_EQ(StateOf(*q, ids[1]), "queued");

  // Actions that do not fit the state change nothing.
  struct Case {
    int task;
    std::string action, want;
  } refused[] = {
      {1, "pause", msg::kStaleAction},   // not active
      {0, "remove", msg::kStaleAction},  // active
      {1, "resume", msg::kStaleAction},  // not paused
      {1, "retry", msg::kStaleAction},   // not failed
      {1, "explode", msg::kStaleAction},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(q->Action(ids[c.task], c.action, "", "").message(), c.want) << c.action;
  }
  EXPECT_EQ(q->Action("NOSUCHTASK", "pause", "", "").message(), msg::kTaskGone);

  // Pausing the first starts the second once the first has ended.
  ASSERT_FALSE(q->Action(ids[0], "pause", "", ""));
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, ids[0])->state == "paused"; }));
  ASSERT_TRUE(pull_.WaitStarted(2));
  EXPECT_EQ(pull_.started()[1].image, "a/two:1");

  // Resuming puts it behind the third in the line, not in the list.
  ASSERT_FALSE(q->Action(ids[0], "resume", "", ""));
  {
    std::lock_guard lock(q->mu());
    const auto& ts = q->HistoryLocked().tasks;
    ASSERT_EQ(ts.size(), 3u);
    EXPECT_EQ(ts[0]->id, ids[0]);
    EXPECT_EQ(ts[0]->state, "queued");
  }
  // The second fails, the third runs, then the first again.
  pull_.End(multipull::NewRangeError("GET blob: 404", 404, false, true));
  ASSERT_TRUE(pull_.WaitStarted(3));
  EXPECT_EQ(pull_.started()[2].image, "a/three:1");
  {
    std::lock_guard lock(q->mu());
    EXPECT_EQ(FindTask(*q, ids[1])->state, "failed");
    EXPECT_EQ(FindTask(*q, ids[1])->problem, msg::kProblemNotFound);
  }
  pull_.End();
  ASSERT_TRUE(pull_.WaitStarted(4));
  EXPECT_EQ(pull_.started()[3].image, "a/one:1");
  pull_.End();
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, ids[0])->state == "done"; }));
  EXPECT_EQ(StateOf(*q, ids[2]), "done");

  // Retry clears the problem; remove takes the record only.
  ASSERT_FALSE(q->Action(ids[1], "retry", "", ""));
  {
    std::lock_guard lock(q->mu());
    EXPECT_EQ(FindTask(*q, ids[1])->problem, "");
  }
  ASSERT_TRUE(pull_.WaitStarted(5));
  pull_.End();
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, ids[1])->state == "done"; }));
  ASSERT_FALSE(q->Action(ids[2], "remove", "", ""));
  EXPECT_EQ(StateOf(*q, ids[2]), "(gone)");
  EXPECT_EQ(pull_.max_running(), 1);
}

TEST_F(QueueTest, FinishedPullThreadsDoNotKeepTheirStacks) {
  uintptr_t stack = ThreadStackSize();
  ASSERT_GT(stack, 0u);
  auto stacks = [&] {
    auto sizes = WritableMappingSizes();
    return std::count(sizes.begin(), sizes.end(), stack);
  };
  auto q = Open();
  auto before = stacks();
  constexpr int kPulls = 16;
  std::string last;
  for (int i = 0; i < kPulls; i++) {
    auto r = q->Add("a/n" + std::to_string(i) + ":1", "", Folder(), "", "");
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(pull_.WaitStarted(i + 1));
    pull_.End();
    last = r.id;
    ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, last)->state == "done"; }));
  }
  // Joined threads leave their stacks to the next ones; kept ones add one each.
  EXPECT_LE(stacks() - before, 3) << kPulls << " pulls, stacks of " << stack << " bytes";
}

// A change of phase raises the revision, is saved and is sent as "change". More bytes within the
// same phase are sent as "progress" and leave the revision alone, so frequent reports do not count
// as changes of the list.
TEST_F(QueueTest, ProgressInTheSamePhaseWakesWithoutARevision) {
  auto q = Open();
  auto r = q->Add("a/one:1", "", Folder(), "", "");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(pull_.WaitStarted(1));
  auto revision = [&] {
    std::lock_guard lock(q->mu());
    return q->RevisionLocked();
  };
  // Taken after the pull has started, so the steps from queued to preparing are already counted
  // and the next step is exactly one more.
  uint64_t r0 = revision();
  std::string saved0 = ReadFile(HistoryPath());

  multipull::Progress p;
  p.phase = "downloading";
  p.bytes = 100;
  p.saved = 50;
  p.total = 1000;
  p.orphan = "/x/out.tar.part.orphan-1";
  pull_.Report(p);
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "downloading"; }));
  EXPECT_EQ(revision(), r0 + 1);
  EXPECT_NE(ReadFile(HistoryPath()), saved0) << "a phase change is saved";
  EXPECT_EQ(q->broker().Last(kTopic)->name, "change");

  // The same phase with new numbers. The orphan is emptied on purpose, to show that the path
  // reported earlier is kept.
  p.bytes = 200;
  p.saved = 150;
  p.orphan = "";
  pull_.Report(p);
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->progress.bytes == 200; }));
  EXPECT_EQ(revision(), r0 + 1);
  EXPECT_EQ(q->broker().Last(kTopic)->name, "progress");
  // live() is called without holding the queue's lock, unlike the functions whose names end in
  // Locked.
  auto live = q->live();
  EXPECT_EQ(live.id, r.id);
  EXPECT_EQ(live.state, "downloading");
  EXPECT_EQ(live.progress.saved, 150);
  EXPECT_EQ(live.progress.orphan, "/x/out.tar.part.orphan-1") << "an empty orphan keeps the earlier one";
  EXPECT_FALSE(live.stopping);
  pull_.End();
}

TEST_F(QueueTest, StopWindsTheActivePullDownToPausedAndRefusesChanges) {
  auto q = Open();
  auto r = q->Add("a/one:1", "", Folder(), "u", "secret-password");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(pull_.WaitStarted(1));
  EXPECT_EQ(pull_.started()[0].registry_user, "u");
  EXPECT_EQ(pull_.started()[0].registry_password, "secret-password");
  // Stop returns only after the pull has ended and the history is written, which is why the state
  // and the file are read below without waiting.
  q->Stop();
  auto live = q->live();
  EXPECT_TRUE(live.stopping);
  // No task is active any more, so the live view names none.
  EXPECT_EQ(live.id, "");
  EXPECT_EQ(StateOf(*q, r.id), "paused");
  EXPECT_EQ(q->Add("a/two:1", "", Folder(), "", "").err.message(), msg::kStopping);
  EXPECT_EQ(q->Action(r.id, "resume", "", "").message(), msg::kStopping);
  std::string saved = ReadFile(HistoryPath());
  // The password was handed to the pull above, so it was held in memory, but the file must not
  // contain it.
  EXPECT_EQ(saved.find("secret-password"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"State\":\"paused\""), std::string::npos) << saved;
}

TEST_F(QueueTest, HistoryFileKeysInOrderAndRestoredAsPaused) {
  auto q = Open();
  auto r = q->Add("a/one:1", "linux/arm64", Folder(), "", "");
  ASSERT_TRUE(pull_.WaitStarted(1));
  pull_.End();
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "done"; }));
  auto second = q->Add("a/two:1", "linux/amd64", Folder(), "u", "p", true);
  ASSERT_TRUE(pull_.WaitStarted(2));
  EXPECT_TRUE(pull_.started()[1].insecure);
  EXPECT_FALSE(pull_.started()[0].insecure);
  q->Stop();
  q.reset();

  std::string text = ReadFile(HistoryPath());
  EXPECT_EQ(fs::status(HistoryPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto j = ParseJSON(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Directory", "Platform", "Tasks"}));
  keys.clear();
  const Json& t0 = (*j)["Tasks"][0];
  for (auto it = t0.begin(); it != t0.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Image", "Platform", "Output", "State", "Private", "Insecure", "Saved",
                                            "Total", "Finished", "Problem", "Reason"}));
  EXPECT_NE(t0["Finished"].get<std::string>(), "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["Tasks"][1]["Finished"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["Tasks"][1]["Private"], true);
  EXPECT_EQ((*j)["Tasks"][1]["Insecure"], true);
  EXPECT_EQ((*j)["Platform"], "linux/amd64");
  EXPECT_EQ(text.find("\"p\""), std::string::npos) << "no password on disk: " << text;

  auto again = Open();
  std::lock_guard lock(again->mu());
  const auto& ts = again->HistoryLocked().tasks;
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0]->state, "done");
  EXPECT_EQ(ts[1]->state, "paused");
  EXPECT_TRUE(ts[1]->is_private);
  EXPECT_TRUE(ts[1]->insecure);
  EXPECT_EQ(ts[1]->auth.user, "");
  EXPECT_FALSE(again->ActiveLocked()) << "a restored download never restarts by itself";
}

TEST_F(QueueTest, EmptiedListIsSavedAsAnEmptyArray) {
  auto q = Open();
  auto r = q->Add("a/one:1", "", Folder(), "", "");
  ASSERT_TRUE(pull_.WaitStarted(1));
  pull_.End();
  ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, r.id)->state == "done"; }));
  ASSERT_FALSE(q->Action(r.id, "remove", "", ""));
  auto j = ParseJSON(ReadFile(HistoryPath()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["Tasks"], Json::array()) << ReadFile(HistoryPath());
}

// The first queue is destroyed while its pull is active, without a call to Stop, and the task must
// still be there for the next one.
TEST_F(QueueTest, PrivateTaskAfterRestartNeedsItsCredentialsAgain) {
  {
    auto q = Open();
    auto r = q->Add("a/private:1", "", Folder(), "u", "p");
    ASSERT_TRUE(pull_.WaitStarted(1));
  }
  auto q = Open();
  std::string id;
  {
    std::lock_guard lock(q->mu());
    id = q->HistoryLocked().tasks.at(0)->id;
  }
  EXPECT_EQ(q->Action(id, "resume", "", "").message(), msg::kNeedsAuth);
  EXPECT_EQ(q->Action(id, "resume", "u", "").message(), msg::kNeedsAuth) << "both are needed";
  // A refused resume must not move the task; it stays paused until both values are given.
  EXPECT_EQ(StateOf(*q, id), "paused");
  ASSERT_FALSE(q->Action(id, "resume", "u2", "p2"));
  // The second start in all, although the first for this queue, because pull_ is shared by both.
  ASSERT_TRUE(pull_.WaitStarted(2));
  EXPECT_EQ(pull_.started()[1].registry_user, "u2");
  EXPECT_EQ(pull_.started()[1].registry_password, "p2");
}

TEST_F(QueueTest, SavedLoginServesTasksAddedWithoutOneAndIsShownOnTheirRow) {
  auto q = Open();
  std::atomic<int> lookups{0};
  q->SetSavedLogins([&](std::string_view image) -> std::optional<Credentials> {
    ++lookups;
    if (image.starts_with("reg.example/")) return Credentials{"saved", "saved-pw"};
    return std::nullopt;
  });
  auto saved = q->Add("reg.example/team/app:1", "", Folder(), "", "");
  ASSERT_FALSE(saved.err) << saved.err.message();
  ASSERT_TRUE(pull_.WaitStarted(1));
  EXPECT_EQ(pull_.started()[0].registry_user, "saved");
  EXPECT_EQ(pull_.started()[0].registry_password, "saved-pw");
  auto typed = q->Add("reg.example/team/app:2", "", Folder(), "u", "p");
  auto public_image = q->Add("other.example/app:1", "", Folder(), "", "");
  ASSERT_FALSE(typed.err);
  ASSERT_FALSE(public_image.err);
  EXPECT_EQ(lookups.load(), 3) << "once at the add, once at the start; never for a typed login";

  auto templates = LoadTemplates();
  ASSERT_TRUE(templates) << templates.error().message();
  std::string html;
  {
    std::lock_guard lock(q->mu());
    auto r = templates->Render("tasks", PageData(*q, false));
    ASSERT_TRUE(r) << r.error().message();
    html = *r;
  }
  auto row = [&](const std::string& id) {
    size_t at = html.find("id=\"t-" + id + "\"");
    return at == std::string::npos ? std::string() : html.substr(at, html.find("</article>", at) - at);
  };
  EXPECT_NE(row(saved.id).find("使用已保存的登录"), std::string::npos) << row(saved.id);
  EXPECT_EQ(row(typed.id).find("使用已保存的登录"), std::string::npos);
  EXPECT_EQ(row(public_image.id).find("使用已保存的登录"), std::string::npos);
  EXPECT_EQ(html.find("saved-pw"), std::string::npos);
}

TEST_F(QueueTest, LoadKeepsOnlyConsistentTasksAndRestoresSavedBytes) {
  std::string dl = Folder();
  fs::create_directories(dl);
  auto out = [&](const std::string& img, const std::string& plat) {
    return dl + "/" + multipull::DefaultFilename(img, plat);
  };
  std::string good = out("a/one:1", "linux/amd64");
  // A resume state with chunks 0 and 2 of a 2.5-chunk archive.
  multipull::ResumeState st;
  st.image = "a/one:1";
  st.platform = "linux/amd64";
  st.total = 2500;
  st.chunk_size = 1000;
  st.completed_chunks = {0, 2};
  ASSERT_TRUE(multipull::SaveResumeState(good + ".part.state.json", &st));

  Json tasks = Json::array();
  auto t = [](std::string id, std::string img, std::string plat, std::string output, std::string state) {
    return Json{{"ID", id},       {"Image", img}, {"Platform", plat},       {"Output", output},
                {"State", state}, {"Private", false}, {"Saved", 7}, {"Total", 9}, {"Unknown", 1},
                {"Finished", "0001-01-01T00:00:00Z"}};
  };
  tasks.push_back(t("GOOD", "a/one:1", "linux/amd64", good, "downloading"));
  tasks.push_back(nullptr);
  tasks.push_back(t("", "a/two:1", "linux/amd64", out("a/two:1", "linux/amd64"), "queued"));
  tasks.push_back(t("RELATIVE", "a/two:1", "linux/amd64", "dl/" + multipull::DefaultFilename("a/two:1", "linux/amd64"), "queued"));
  tasks.push_back(t("RENAMED", "a/two:1", "linux/amd64", dl + "/other.tar", "queued"));
  tasks.push_back(t("BADIMAGE", "UP/x", "linux/amd64", out("UP/x", "linux/amd64"), "queued"));
  tasks.push_back(t("BADPLAT", "a/two:1", "linux/s390x", out("a/two:1", "linux/s390x"), "queued"));
  tasks.push_back(t("KEPTSIZE", "a/three:1", "linux/arm64", out("a/three:1", "linux/arm64"), "failed"));
  Json h{{"Directory", "relative"}, {"Platform", "linux/arm64"}, {"Tasks", tasks}};
  fs::create_directories(dir_.path() / "cfg");
  WriteFile(HistoryPath(), EncodeJSON(h));

  auto q = Open();
  std::lock_guard lock(q->mu());
  EXPECT_EQ(q->HistoryLocked().directory, dl) << "a relative folder is not taken";
  EXPECT_EQ(q->HistoryLocked().platform, "linux/arm64");
  const auto& ts = q->HistoryLocked().tasks;
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0]->id, "GOOD");
  EXPECT_EQ(ts[0]->state, "paused");
  EXPECT_EQ(ts[0]->total, 2500);
  EXPECT_EQ(ts[0]->saved, 1500) << "1000 for chunk 0, 500 for the short last chunk";
  EXPECT_EQ(ts[0]->progress.bytes, 1500);
  EXPECT_EQ(ts[1]->id, "KEPTSIZE");
  EXPECT_EQ(ts[1]->state, "paused");
  EXPECT_EQ(ts[1]->saved, 7);
  EXPECT_EQ(ts[1]->total, 9);
  EXPECT_EQ(q->WarningLocked(), "");
}

// The whole file is rejected here, unlike in the test above, where single entries were dropped. A
// value of the wrong type, such as a string for Saved, or a date that cannot be parsed is enough,
// and so is an empty file.
TEST_F(QueueTest, BrokenHistoryIsSetAsideWithAWarning) {
  const std::string cases[] = {
      "{\"Directory\":\"/x\",\"Tasks\":[{\"ID\":\"A\"",   // truncated
      "not json",
      "",
      "[1,2]",
      "{\"Tasks\":\"many\"}",
      "{\"Tasks\":[{\"ID\":\"A\",\"Saved\":\"12\"}]}",
      "{\"Tasks\":[{\"ID\":\"A\",\"Finished\":\"yesterday\"}]}",
  };
  for (const auto& text : cases) {
    // A fresh folder for each text, so the count below can insist on exactly one file.
    TempDir dir;
    std::string path = (dir.path() / "ui.json").string();
    WriteFile(path, text);
    // Opening must succeed all the same: the queue starts empty and tells of the loss through its
    // warning.
    auto q = NewQueue(path, dir.str(), {}, {}, pull_.func());
    ASSERT_TRUE(q) << q.error().message();
    std::lock_guard lock((*q)->mu());
    EXPECT_EQ((*q)->WarningLocked(), msg::kHistoryBroken) << text;
    EXPECT_TRUE((*q)->HistoryLocked().tasks.empty());
    EXPECT_FALSE(fs::exists(path));
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      ASSERT_TRUE(name.starts_with("ui.json.broken-")) << name;
      // The suffix has 26 characters, so repeated failures get different names and an earlier copy
      // is not replaced.
      EXPECT_EQ(name.size(), std::string("ui.json.broken-").size() + 26);
      EXPECT_EQ(ReadFile(e.path()), text) << "kept as it was";
      kept++;
    }
    EXPECT_EQ(kept, 1) << text;
  }
}

TEST_F(QueueTest, FailedSaveWarnsAndKeepsTheChange) {
  auto q = Open();
  // The history's folder becomes a file, so no save can succeed.
  fs::remove_all(dir_.path() / "cfg");
  // With a regular file at cfg, neither the folder nor ui.json below it can be created.
  WriteFile(dir_.path() / "cfg", "x");
  auto r = q->Add("a/one:1", "", Folder(), "", "");
  // The add itself reports success. The task lives on in memory, and the failed save shows only as
  // a warning.
  ASSERT_FALSE(r.err);
  std::lock_guard lock(q->mu());
  EXPECT_EQ(q->WarningLocked(), msg::kHistoryUnsaved);
  EXPECT_EQ(q->HistoryLocked().tasks.size(), 1u);
  EXPECT_EQ(ReadFile(dir_.path() / "cfg"), "x");
}

TEST(ProblemTest, FirstMatchWins) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::Wrap("install", platform::PathError("rename", "/x", EEXIST)), msg::kProblemExists},
      {platform::PathError("open", "/x", EACCES), msg::kProblemFiles},
      {multipull::NewTargetError(Error::New("sync partial file: boom")), msg::kProblemFiles},
      {Error::Wrap("resolve", oci::kErrPlatformMismatch), msg::kProblemPlatform},
      {multipull::NewRangeError("denied", 401, false, true), msg::kProblemDenied},
      {multipull::NewRangeError("denied", 403, false, true), msg::kProblemDenied},
      {multipull::NewRangeError("missing", 404, false, true), msg::kProblemNotFound},
      {Error::WithPayload("manifest unknown", oci::RegistryStatusError{404, "MANIFEST_UNKNOWN"}), msg::kProblemNotFound},
      {Error::Wrap("registry r.test needs a login", Error::WithPayload("401", oci::RegistryStatusError{401, ""})),
       msg::kProblemDenied},
      {Error::WithPayload("denied", oci::RegistryStatusError{403, "DENIED"}), msg::kProblemDenied},
      {Error::Wrap("registry r.test:5000 does not answer",
                   Error::WithPayload("connection refused", http::TransportError{7, false, true, false, true, ""})),
       std::string(msg::kProblemUnreachableBefore) + "r.test:5000" + msg::kProblemUnreachableAfter},
      {Error::WithPayload("proxy http://127.0.0.1:1 does not answer",
                          http::TransportError{7, false, true, true, false, "http://127.0.0.1:1"}),
       std::string(msg::kProblemUnreachableBefore) + "http://127.0.0.1:1" + msg::kProblemUnreachableAfter},
      {Error::Wrap("manifest", http::kErrResponseHeaderTimeout),
       std::string(msg::kProblemUnreachableBefore) + "r.test:5000" + msg::kProblemUnreachableAfter},
      {Error::Wrap("fetch manifest", Error::New("HTTP registry requires -insecure")), msg::kProblemInsecure},
      {Error::WithPayload("SSL certificate problem", http::TransportError{60, false, false, false, false, ""}),
       msg::kProblemInsecure},
      // A transfer cut short after the answer began is no silence.
      {Error::WithPayload("recv failure", http::TransportError{56, false, false, false, false, ""}), msg::kProblemOther},
      {Error::New("layer 2 SHA-256 mismatch"), msg::kProblemDigest},
      {multipull::NewRangeError("bad gateway", 502, false, false), msg::kProblemOther},
      {Error::New("no available upstream"), msg::kProblemOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Problem(c.err, "r.test:5000/a/b:1"), c.want) << c.err.message();
  EXPECT_TRUE(LoginRefused(multipull::NewRangeError("denied", 403, false, true)));
  EXPECT_FALSE(LoginRefused(Error::WithPayload("gone", oci::RegistryStatusError{404, ""})));
}

TEST(ReasonLineTest, KeepsTheErrorLineWithoutPasswords) {
  struct Case {
    std::string message, password, want;
  } cases[] = {
      {"registry r.test refused the login of \"bob\"", "s3cret", "registry r.test refused the login of \"bob\""},
      {"token s3cret rejected", "s3cret", "token xxxxx rejected"},
      {"proxy http://u:pw@127.0.0.1:1 failed: x", "", "proxy http://u:xxxxx@127.0.0.1:1 failed: x"},
      {"two lines\nhere", "", "two lines\\nhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonLine(Error::New(c.message), c.password), c.want) << c.message;
}

TEST_F(QueueTest, RefusedLoginAsksForCredentialsAndTheReasonOutlivesARestart) {
  std::string id;
  {
    auto q = Open();
    auto r = q->Add("r.test/a/app:1", "", Folder(), "u", "s3cret-pw");
    ASSERT_FALSE(r.err);
    id = r.id;
    ASSERT_TRUE(pull_.WaitStarted(1));
    pull_.End(Error::Wrap("registry r.test refused the login of \"u\" (s3cret-pw)",
                          Error::WithPayload("401 Unauthorized", oci::RegistryStatusError{401, "UNAUTHORIZED"})));
    ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, id)->state == "failed"; }));
    {
      std::lock_guard lock(q->mu());
      auto t = FindTask(*q, id);
      EXPECT_EQ(t->problem, msg::kProblemDenied);
      EXPECT_EQ(t->reason, "registry r.test refused the login of \"u\" (xxxxx): 401 Unauthorized");
      EXPECT_TRUE(t->is_private);
      EXPECT_EQ(t->auth.user, "") << "a refused login is not tried again";
    }
    EXPECT_EQ(q->Action(id, "retry", "", "").message(), msg::kNeedsAuth);
    // A public task the registry turns away needs a login too.
    auto pub = q->Add("r.test/a/other:1", "", Folder(), "", "");
    ASSERT_TRUE(pull_.WaitStarted(2));
    pull_.End(multipull::NewRangeError("401 Unauthorized", 401, false, true));
    ASSERT_TRUE(WaitQueue(*q, [&] { return FindTask(*q, pub.id)->state == "failed"; }));
    std::lock_guard lock(q->mu());
    EXPECT_TRUE(FindTask(*q, pub.id)->is_private);
  }
  std::string text = ReadFile(HistoryPath());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  auto q = Open();
  std::lock_guard lock(q->mu());
  auto t = FindTask(*q, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->problem, msg::kProblemDenied);
  EXPECT_EQ(t->reason, "registry r.test refused the login of \"u\" (xxxxx): 401 Unauthorized");
}

}  // namespace
}  // namespace calvane::clientui
