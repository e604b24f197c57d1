/*
 * Drives the receiver from lease to part file: a test leases a task from the scheduler, passes a
 * body to Receive, and checks the file, the credited bytes and the error. The first upload of a
 * chunk writes straight into the file, while a racing backup is normally held in memory until it
 * is complete. Races are staged with readers that stop at a chosen byte, and the test waits at
 * that gate before starting the rival, since order of arrival decides the roles. Further tests
 * cover exact-length copying, part file creation, layer hashing and many lanes at once.
 */
#include "multipull/engine/receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/sha256.h"
#include "multipull/engine/core/core_fixtures.h"
#include "support/byte_sources.h"
#include "support/eventually.h"
#include "support/process.h"

namespace calvane::multipull {
namespace {

using namespace coretest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t kChunk = 64 * 1024;
// Three full chunks of 65536 bytes and a last one of 1000, so a short final chunk is part of each
// full run.
constexpr int64_t kTotal = 3 * kChunk + 1000;

using calvane::testing::GateReader;
using calvane::testing::Pattern;

// Runs one Receive on its own thread.
struct Upload {
  // The thread keeps references to the receiver and the source and a pointer to this object, so
  // both must outlive it and the object must not be moved.
  Upload(Receiver& r, std::string id, GateReader& src) {
    thread = std::jthread([&r, id = std::move(id), &src, this] {
      // The last argument is how Receive ends a read that blocks: it interrupts the source, so a
      // loser stuck at its gate can return.
      result = r.Receive(Background(), id, src, [&src] { src.Interrupt(); });
    });
  }
  // The join makes the thread's write to result visible, so result is read only after it. It can
  // be called once; a second join would throw.
  Result<int64_t> Join() {
    thread.join();
    return *result;
  }
  std::optional<Result<int64_t>> result;
  // Declared after result, so it is destroyed first: its destructor joins, and the thread can't
  // write into a dead result.
  std::jthread thread;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = Pattern(kTotal);
    sched_ = MakeScheduler({.total = kTotal, .ids = {"A", "B"}, .chunk = kChunk});
    // Neither "out" nor "nested" exists yet, so the receiver has to create the directories itself.
    path_ = (dir_.path() / "out" / "nested" / "image.tar.part").string();
    // The callback runs on whichever thread completes a chunk, hence the lock around the list.
    auto r = NewReceiver(path_, kTotal, sched_, [this](int64_t n) {
      std::lock_guard lock(mu_);
      credited_.push_back(n);
    });
    ASSERT_TRUE(r) << r.error().message();
    rcv_ = *r;
    // The races below choose their winner; a slow machine must not turn a
    // waiting writer into a silent one.
    rcv_->SetTakeoverSilence(std::chrono::hours(1));
  }

  std::string Slice(const Task& t) const {
    return data_.substr(static_cast<size_t>(t.offset), static_cast<size_t>(t.length));
  }
  std::string FileBytes() const { return calvane::testing::ReadFile(path_); }
  std::vector<int64_t> Credited() {
    std::lock_guard lock(mu_);
    return credited_;
  }
  // Leaves only chunk `index` open, leased by L1 on A and backed up by L2 on B.
  std::pair<Task, Task> RacedChunk(int index) {
    // Restoring the other chunks marks them as done without an upload, so they are not credited
    // and their bytes in the file stay zero. With one chunk open, the first lease must take it and
    // the second can only be its backup.
    std::vector<int> others;
    for (int i = 0; i < sched_->Progress().chunk_count; ++i) {
      if (i != index) others.push_back(i);
    }
    EXPECT_TRUE(sched_->Restore(others));
    auto primary = sched_->Lease(Req("L1", {"A"}, kT0));
    auto backup = sched_->Lease(Req("L2", {"B"}, kT0));
    EXPECT_TRUE(primary && backup);
    EXPECT_TRUE(backup->is_backup);
    return {*primary, *backup};
  }

  calvane::testing::TempDir dir_;
  std::string data_;
  std::string path_;
  SchedulerPtr sched_;
  ReceiverPtr rcv_;
  std::mutex mu_;
  // One entry for each credited chunk, in order of completion; guarded by mu_.
  std::vector<int64_t> credited_;
};

TEST_F(ReceiverTest, DirectUploadsFillThePartFile) {
  int64_t sum = 0;
  while (!sched_->Done()) {
    auto t = sched_->Lease(Req("L", {"A"}, kT0));
    ASSERT_TRUE(t);
    StringReader body(Slice(*t));
    auto n = rcv_->Receive(Background(), t->id, body);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, t->length);
    sum += *n;
  }
  EXPECT_EQ(sum, kTotal);
  EXPECT_EQ(FileBytes(), data_);
  // One lane uploads in turn, so the credits come in file order: 3 * 65536 + 1000 = 197608 bytes.
  EXPECT_THAT(Credited(), ElementsAre(kChunk, kChunk, kChunk, 1000));
  EXPECT_EQ(rcv_->LiveReceivedBytes(), kTotal);
  EXPECT_EQ(rcv_->LiveGatewayBytes(), (std::map<std::string, int64_t>{{"A", kTotal}}));
  ASSERT_TRUE(rcv_->Sync());
  ASSERT_TRUE(rcv_->Close());
}

TEST_F(ReceiverTest, WrongBodyLengthsFailWithExactMessagesAndKeepTheLease) {
  auto t = sched_->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  const std::string q = "\"" + t->id + "\"";
  struct Case {
    std::string body;
    std::string message;
  };
  // One byte short, one byte over, and nothing at all. Each count in the messages is what arrived
  // against the 65536 bytes of the lease.
  const std::vector<Case> cases = {
      {Slice(*t).substr(1), "receive task " + q + ": got 65535 of 65536 bytes"},
      {Slice(*t) + "x", "receive task " + q + ": body exceeds 65536 bytes"},
      {"", "receive task " + q + ": got 0 of 65536 bytes"},
  };
  for (const auto& c : cases) {
    StringReader body(c.body);
    auto n = rcv_->Receive(Background(), t->id, body);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.message);
    // A wrong length is the sender's doing: it is neither a problem with the part file nor a lost
    // race, and callers treat those two differently.
    EXPECT_FALSE(IsTargetError(n.error()));
    EXPECT_FALSE(n.error().Is(kErrStaleTaskLease));
  }
  EXPECT_FALSE(sched_->Done());
  EXPECT_THAT(Credited(), IsEmpty());
  // The same task id is used for the fourth time: failed uploads release the receiving state but
  // not the lease.
  StringReader good(Slice(*t));
  auto n = rcv_->Receive(Background(), t->id, good);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kChunk);
}

TEST(CopyExact, LengthsAndErrors) {
  struct Case {
    std::string body;
    int64_t length;
    std::string error;  // empty: success
  };
  // An exact copy has to look past the wanted length, or the 11-byte body would pass as 10. The
  // same holds for length 0, where an empty body passes and one byte is already too many.
  const std::vector<Case> cases = {
      {"0123456789", 10, ""},
      {"012345678", 10, "got 9 of 10 bytes"},
      {"0123456789A", 10, "body exceeds 10 bytes"},
      {"", 0, ""},
      {"x", 0, "body exceeds 0 bytes"},
  };
  for (const auto& c : cases) {
    StringReader src(c.body);
    StringWriter dst;
    // A buffer of 3 bytes makes a 10-byte body take several rounds with an uneven last one.
    std::vector<char> buf(3);
    auto r = CopyExact(dst, src, c.length, buf);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(dst.str(), c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A read error after the full length is returned as it is.
  struct Failing : Reader {
    int calls = 0;
    // The first read delivers the full length of 1 byte and the second, which looks for excess,
    // fails.
    Result<size_t> Read(std::span<char> buf) override {
      if (calls++ == 0) {
        buf[0] = 'a';
        return 1;
      }
      return Fail(Error::New("connection reset"));
    }
  } failing;
  StringWriter dst;
  std::vector<char> buf(8);
  // All wanted bytes have arrived, but whether the body ends there is unknown, so the copy fails
  // with the reader's own error instead of succeeding.
  auto r = CopyExact(dst, failing, 1, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection reset");
}

TEST(CopyExact, FillsItsBufferBeforeEachWrite) {
  // A socket hands out a few bytes a read; the file sees whole buffers.
  struct Trickle : Reader {
    std::string data;
    size_t pos = 0;
    // One byte a read whatever the buffer's size, so writes of 4 bytes can only come from the copy
    // gathering them.
    Result<size_t> Read(std::span<char> buf) override {
      if (pos == data.size()) return Fail(kErrEOF);
      buf[0] = data[pos++];
      return 1;
    }
  };
  struct Sizes : Writer {
    std::vector<size_t> writes;
    std::string got;
    Result<size_t> Write(std::span<const char> p) override {
      writes.push_back(p.size());
      got.append(p.data(), p.size());
      return p.size();
    }
  };
  struct Case {
    int64_t length;
    size_t body;
    std::vector<size_t> writes;
    std::string error;
  } cases[] = {
      {10, 10, {4, 4, 2}, ""},
      {8, 8, {4, 4}, ""},
      // A short body still writes what came before failing.
      {10, 9, {4, 4, 1}, "got 9 of 10 bytes"},
  };
  for (const auto& c : cases) {
    Trickle src;
    src.data = std::string(c.body, 'q');
    Sizes dst;
    // The buffer's size sets the size of the writes: 10 bytes through 4 give 4, 4 and a rest of 2.
    std::vector<char> buf(4);
    auto r = CopyExact(dst, src, c.length, buf);
    EXPECT_EQ(dst.writes, c.writes) << c.length << "/" << c.body;
    // Compared as a prefix so that the check also holds for a body that ends too early.
    EXPECT_EQ(dst.got, src.data.substr(0, dst.got.size()));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Nodes that vanish mid-chunk leave silent primaries; every tail backup of
// theirs would hold a whole chunk in memory.
TEST(ReceiverBackupMemory, BackupsPastTheBudgetWaitUnreadAndLoseToTheirPrimary) {
  // Each backup buffers a whole chunk, so with chunks of half the budget the third backup no
  // longer fits.
  constexpr int64_t kBig = kBackupMemoryBudget / 2;  // two backups fit
  constexpr int64_t kBigTotal = 3 * kBig;
  const std::string data = Pattern(kBigTotal, 7);
  auto sched = MakeScheduler({.total = kBigTotal, .ids = {"A", "B"}, .chunk = kBig});
  calvane::testing::TempDir dir;
  const std::string path = (dir.path() / "image.tar.part").string();
  auto made = NewReceiver(path, kBigTotal, sched);
  ASSERT_TRUE(made) << made.error().message();
  Receiver& rcv = **made;
  // The primaries below send nothing at all. With a short silence limit the backups would replace
  // them and write directly, and no memory would be taken.
  rcv.SetTakeoverSilence(std::chrono::hours(1));
  auto slice = [&](const Task& t) {
    return data.substr(static_cast<size_t>(t.offset), static_cast<size_t>(t.length));
  };
  std::vector<Task> primary, backup;
  for (int i = 0; i < 3; ++i) primary.push_back(*sched->Lease(Req("L1", {"A"}, kT0)));
  for (int i = 0; i < 3; ++i) {
    auto b = sched->Lease(Req("L2", {"B"}, kT0));
    ASSERT_TRUE(b && b->is_backup);
    backup.push_back(*b);
  }
  // Primaries that send nothing yet, so each backup is the buffered one.
  std::vector<std::unique_ptr<GateReader>> p_src, b_src;
  // Declared after the readers, so the uploads are destroyed, and their threads joined, while the
  // readers still exist.
  std::vector<std::unique_ptr<Upload>> p_up, b_up;
  for (const auto& t : primary) {
    // A gate at 0 stops the primary before its first byte, but waiting there shows that it is
    // inside Receive and already holds the chunk as direct writer.
    p_src.push_back(std::make_unique<GateReader>(slice(t), 0));
    p_up.push_back(std::make_unique<Upload>(rcv, t.id, *p_src.back()));
    ASSERT_TRUE(p_src.back()->WaitAtGate());
  }
  // Backups need not be leased in the order of their primaries, so pairs are matched by chunk.
  // With no match it returns the size, which the test rules out before indexing.
  auto chunk_of = [&](const Task& b) {
    for (size_t i = 0; i < primary.size(); ++i) {
      if (primary[i].chunk_index == b.chunk_index) return i;
    }
    return primary.size();
  };
  for (size_t i = 0; i < 2; ++i) {
    b_src.push_back(std::make_unique<GateReader>(slice(backup[i]), static_cast<size_t>(kBig / 2)));
    b_up.push_back(std::make_unique<Upload>(rcv, backup[i].id, *b_src.back()));
    // Reaching the gate at half a chunk shows that this backup has its memory and is reading into
    // it.
    ASSERT_TRUE(b_src.back()->WaitAtGate());
  }
  // The third finds the budget taken: it reads nothing...
  b_src.push_back(std::make_unique<GateReader>(slice(backup[2]), static_cast<size_t>(kBig / 2)));
  b_up.push_back(std::make_unique<Upload>(rcv, backup[2].id, *b_src.back()));
  // A backup that was being read would reach its gate at half a chunk; this one stays short of it
  // for 300 ms because it waits for memory first.
  EXPECT_FALSE(b_src[2]->WaitAtGate(std::chrono::milliseconds(300)));
  // ...and loses to its primary while it waits.
  const size_t third = chunk_of(backup[2]);
  ASSERT_LT(third, primary.size());
  // Only the primary of the waiting backup is released. Its win must wake the waiter, though no
  // memory has been given back.
  p_src[third]->Release();
  auto won = p_up[third]->Join();
  ASSERT_TRUE(won) << won.error().message();
  auto lost = b_up[2]->Join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "stale task lease: superseded by primary upload");

  // The two that hold memory finish and beat their silent primaries.
  for (size_t i = 0; i < 2; ++i) {
    b_src[i]->Release();
    auto r = b_up[i]->Join();
    ASSERT_TRUE(r) << r.error().message();
    // The backup's finish has to interrupt its primary, which is still blocked at its gate;
    // otherwise this join would never return.
    EXPECT_FALSE(p_up[chunk_of(backup[i])]->Join());
  }
  EXPECT_TRUE(sched->Done());
  // Compares with == inside EXPECT_TRUE, which keeps a failure from printing the whole contents.
  EXPECT_TRUE(calvane::testing::ReadFile(path) == data);
}

// A node that vanished mid-chunk leaves a direct writer that never sends
// again: the backup replaces it at once and writes into the file itself.
TEST_F(ReceiverTest, BackupReplacesADirectWriterThatFellSilent) {
  // Undoes the fixture's one hour: with zero, a direct writer counts as silent as soon as it waits
  // for bytes.
  rcv_->SetTakeoverSilence(Duration::zero());
  auto [primary, backup] = RacedChunk(1);
  // The silent writer leaves half a chunk of wrong bytes in the file, so leftovers would show in
  // the final comparison.
  GateReader first(Pattern(kChunk, 42), kChunk / 2);
  Upload silent(*rcv_, primary.id, first);
  ASSERT_TRUE(first.WaitAtGate());
  GateReader second(Slice(backup), kChunk / 2);
  Upload replacing(*rcv_, backup.id, second);
  // Whatever happens below, both uploads can end.
  struct Unblock {
    GateReader& a;
    GateReader& b;
    // Declared after both uploads, so it runs before their destructors join. A failed assertion
    // leaves the test early, and the threads would otherwise be stuck at their gates.
    ~Unblock() {
      a.Release();
      b.Release();
    }
  } unblock{first, second};
  // The silent writer is ended before the backup has all its bytes: the
  // backup is not waiting in memory for it.
  ASSERT_TRUE(first.WaitInterrupted()) << "the silent writer was left in place";
  // Joined while the backup is still held at its gate with at most half its bytes, so the
  // replacement happened during the upload and not at its end.
  auto lost = silent.Join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "stale task lease: superseded by faster upload");
  ASSERT_TRUE(second.WaitAtGate());
  second.Release();
  auto won = replacing.Join();
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(*won, kChunk);
  EXPECT_TRUE(sched_->Done());
  // The backup wrote the chunk from its start, covering the half the silent writer had left.
  EXPECT_EQ(FileBytes().substr(kChunk, kChunk), Slice(backup));
}

TEST_F(ReceiverTest, UploadOfAFinishedLeaseIsDrainedAndCreditsNothing) {
  auto t = sched_->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  StringReader first(Slice(*t));
  ASSERT_TRUE(rcv_->Receive(Background(), t->id, first));
  // The chunk is complete already. The different bytes would show if they reached the file, and
  // the tail shows how far the body was read.
  StringReader again(std::string(static_cast<size_t>(kChunk), 'z') + "tail");
  auto n = rcv_->Receive(Background(), t->id, again);
  ASSERT_TRUE(n) << n.error().message();
  // Success with 0 bytes: a repeated upload is no error for the sender, but it must not count
  // twice.
  EXPECT_EQ(*n, 0);
  auto rest = ReadAll(again);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "tail") << "read to the chunk length only";
  EXPECT_EQ(FileBytes().substr(0, kChunk), Slice(*t));
  EXPECT_THAT(Credited(), ElementsAre(kChunk));

  StringReader unknown("abc");
  // An id the scheduler doesn't know gives the stale error. Only a lease that it knows as finished
  // is drained.
  auto stale = rcv_->Receive(Background(), "task:none:0:1", unknown);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrStaleTaskLease));
}

TEST_F(ReceiverTest, DrainOfAFinishedLeaseEndsWhenTheCallerGivesUp) {
  auto t = sched_->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  StringReader first(Slice(*t));
  ASSERT_TRUE(rcv_->Receive(Background(), t->id, first));
  auto [ctx, cancel] = WithCancel(Background());
  // The drain reads 100 bytes and then blocks, so only the cancellation can end it.
  GateReader late(Slice(*t), 100);
  std::optional<Result<int64_t>> result;
  std::jthread th([&] { result = rcv_->Receive(ctx, t->id, late, [&] { late.Interrupt(); }); });
  ASSERT_TRUE(late.WaitAtGate());
  cancel();
  th.join();
  ASSERT_TRUE(result.has_value());
  // Giving up during a drain is still a success with 0, since the chunk itself landed earlier.
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ(**result, 0);
  EXPECT_THAT(Credited(), ElementsAre(kChunk));
}

TEST(ReceiverCreate, PartFileIsSizedAndKeepsItsBytes) {
  struct Case {
    std::optional<std::string> existing;
    std::string want;
  };
  const std::string keep = Pattern(100, 3);
  // A new file is filled with zeros, a matching one is kept, a longer one is cut to 100 bytes, and
  // one of 40 bytes keeps them and gains 60 zeros. Keeping the bytes is what lets an earlier part
  // file be picked up again.
  const std::vector<Case> cases = {
      {std::nullopt, std::string(100, '\0')},
      {keep, keep},
      {keep + "excess", keep},
      {keep.substr(0, 40), keep.substr(0, 40) + std::string(60, '\0')},
  };
  for (const auto& c : cases) {
    calvane::testing::TempDir dir;
    const auto path = (dir.path() / "x.part").string();
    if (c.existing) calvane::testing::WriteFile(path, *c.existing);
    auto s = MakeScheduler({.total = 100, .chunk = 10});
    auto r = NewReceiver(path, 100, s);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*r)->Close());
    EXPECT_EQ(calvane::testing::ReadFile(path), c.want);
  }
}

TEST(ReceiverCreate, Failures) {
  calvane::testing::TempDir dir;
  auto s = MakeScheduler({.total = 100, .chunk = 10});
  auto nil = NewReceiver((dir.path() / "a").string(), 100, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "receiver scheduler is nil");

  calvane::testing::WriteFile(dir.path() / "file", "x");
  // "file" is a regular file, so no directory can be made below it and the failure comes before
  // any open.
  auto under_file = NewReceiver((dir.path() / "file" / "x.part").string(), 100, s);
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().message(), StartsWith("create output directory: "));

  std::filesystem::create_directory(dir.path() / "folder");
  const auto folder = (dir.path() / "folder").string();
  auto is_dir = NewReceiver(folder, 100, s);
  ASSERT_FALSE(is_dir);
  EXPECT_THAT(is_dir.error().message(), StartsWith("open part file " + Quote(folder) + ": "));
}

// The part file is written only as a regular file of its own: a link there
// is not followed (its target keeps its bytes), a FIFO or device is refused.
TEST(ReceiverCreate, PartFileThatIsNoRegularFileIsRefused) {
  calvane::testing::TempDir dir;
  auto s = MakeScheduler({.total = 100, .chunk = 10});
  const auto target = dir.path() / "precious";
  calvane::testing::WriteFile(target, "precious bytes");
  const auto link = (dir.path() / "link.part").string(), dangling = (dir.path() / "dangling.part").string(),
             fifo = (dir.path() / "fifo.part").string();
  std::filesystem::create_symlink(target, link);
  // Opening this link the usual way with creation allowed would create the file it points to; the
  // last check makes sure that did not happen.
  std::filesystem::create_symlink(dir.path() / "created", dangling);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {link, dangling, fifo, std::string("/dev/null")}) {
    auto r = NewReceiver(path, 100, s);
    ASSERT_FALSE(r) << path;
    // The path appears twice: quoted from the receiver's own message, then plain from the platform
    // error it wraps, which stays recognisable through Is.
    EXPECT_THAT(r.error().message(), StartsWith("open part file " + Quote(path) + ": " + path + " is a"));
    EXPECT_TRUE(r.error().Is(platform::kErrNotRegular));
  }
  EXPECT_EQ(calvane::testing::ReadFile(target), "precious bytes");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "created"));
}

TEST_F(ReceiverTest, RaceDirectWriterFinishesFirst) {
  auto [primary, backup] = RacedChunk(1);
  GateReader first(Slice(primary), kChunk / 2);
  Upload direct(*rcv_, primary.id, first);
  // Waiting here fixes the roles: the upload that is first inside Receive writes directly, and the
  // one started after it is buffered.
  ASSERT_TRUE(first.WaitAtGate());
  GateReader second(Slice(backup), kChunk / 2);
  Upload buffered(*rcv_, backup.id, second);
  ASSERT_TRUE(second.WaitAtGate());
  first.Release();

  auto won = direct.Join();
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(*won, kChunk);
  auto lost = buffered.Join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "stale task lease: superseded by primary upload");
  EXPECT_TRUE(lost.error().Is(kErrStaleTaskLease));
  EXPECT_FALSE(IsTargetError(lost.error()));

  EXPECT_TRUE(sched_->Done());
  EXPECT_THAT(Credited(), ElementsAre(kChunk));
  EXPECT_EQ(FileBytes().substr(kChunk, kChunk), Slice(primary));
  // Live bytes count what arrived from each gateway, whoever wins: A sent its whole chunk, and B
  // had sent half when it lost. Only the winner is credited.
  EXPECT_EQ(rcv_->LiveGatewayBytes(), (std::map<std::string, int64_t>{{"A", kChunk}, {"B", kChunk / 2}}));
}

TEST_F(ReceiverTest, RaceBufferedWriterFinishesFirst) {
  auto [primary, backup] = RacedChunk(2);
  // The direct writer puts wrong bytes into the first half and then stalls.
  GateReader first(Pattern(kChunk, 99), kChunk / 2);
  Upload direct(*rcv_, primary.id, first);
  ASSERT_TRUE(first.WaitAtGate());
  GateReader second(Slice(backup), static_cast<size_t>(kChunk) + 1);  // never blocks

  // Runs on the test's own thread: the backup never blocks, and it has to end the stalled direct
  // writer before it can return.
  auto won = rcv_->Receive(Background(), backup.id, second, [&] { second.Interrupt(); });
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(*won, kChunk);
  auto lost = direct.Join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "stale task lease: superseded by faster upload");
  EXPECT_TRUE(lost.error().Is(kErrStaleTaskLease));

  EXPECT_TRUE(sched_->Done());
  EXPECT_THAT(Credited(), ElementsAre(kChunk));
  // The first half held the direct writer's wrong bytes, so equality shows that the backup's copy
  // replaced the chunk from its first byte.
  EXPECT_EQ(FileBytes().substr(2 * kChunk, kChunk), Slice(backup));
  // The loser's 32768 bytes and the winner's 65536 both count as received, 98304 in all, although
  // one chunk was credited.
  EXPECT_EQ(rcv_->LiveReceivedBytes(), kChunk / 2 + kChunk);
  auto stale = sched_->Task(primary.id);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrStaleTaskLease));
}

TEST_F(ReceiverTest, BufferedUploadWithShortBodyNamesTheBackupTask) {
  auto [primary, backup] = RacedChunk(0);
  GateReader first(Slice(primary), kChunk / 2);
  Upload direct(*rcv_, primary.id, first);
  ASSERT_TRUE(first.WaitAtGate());
  // Ten bytes are missing, so the buffered copy fails at 65526 and is dropped before it touches
  // the file or the direct writer.
  StringReader short_body(Slice(backup).substr(10));
  auto r = rcv_->Receive(Background(), backup.id, short_body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "receive backup task " + Quote(backup.id) + ": got 65526 of 65536 bytes");
  first.Release();
  auto won = direct.Join();
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(FileBytes().substr(0, kChunk), Slice(primary));
}

TEST_F(ReceiverTest, SecondUploadOfTheSameLeaseIsRefused) {
  auto t = sched_->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  GateReader first(Slice(*t), 100);
  Upload up(*rcv_, t->id, first);
  ASSERT_TRUE(first.WaitAtGate());
  GateReader dup(Pattern(kChunk, 5), static_cast<size_t>(kChunk));
  auto r = rcv_->Receive(Background(), t->id, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTaskUploadActive));
  // The first upload is still inside Receive at its gate, which is what makes the second one a
  // duplicate and not a repeat of a finished lease.
  EXPECT_EQ(r.error().message(), "task upload already active " + Quote(t->id));
  // Refused before the first read, so the body is untouched.
  EXPECT_EQ(dup.pos(), 0u);
  first.Release();
  ASSERT_TRUE(up.Join());
  EXPECT_EQ(FileBytes().substr(0, kChunk), Slice(*t));
}

TEST_F(ReceiverTest, CallerCancellationIsNotReportedAsLosingTheRace) {
  auto t = sched_->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  auto [ctx, cancel] = WithCancel(Background());
  GateReader body(Slice(*t), 100);
  std::optional<Result<int64_t>> result;
  std::jthread th([&] { result = rcv_->Receive(ctx, t->id, body, [&] { body.Interrupt(); }); });
  ASSERT_TRUE(body.WaitAtGate());
  cancel();
  th.join();
  ASSERT_FALSE(*result);
  // Both a lost race and a caller's cancel interrupt the source, so the blocked read looks the
  // same; the result must still tell them apart.
  EXPECT_FALSE(result->error().Is(kErrStaleTaskLease));
  EXPECT_THAT(result->error().message(), StartsWith("receive task " + Quote(t->id) + ": "));
  // BeginReceive succeeds only if the cancelled upload has cleared its receiving mark, so the same
  // lease can be uploaded again.
  EXPECT_TRUE(sched_->BeginReceive(t->id)) << "the lease is still live and not receiving";
}

TEST_F(ReceiverTest, CloseWaitsForUploadsAndRefusesNewOnes) {
  auto t = sched_->Lease(Req("L", {"A"}, kT0));
  ASSERT_TRUE(t);
  GateReader body(Slice(*t), 100);
  Upload up(*rcv_, t->id, body);
  ASSERT_TRUE(body.WaitAtGate());
  std::atomic<bool> closed_done{false};
  std::jthread closer([&] {
    EXPECT_TRUE(rcv_->Close());
    closed_done = true;
  });
  // Gives the closing thread time to get into Close; it must stay there, because an upload is
  // still writing to the file.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed_done.load()) << "Close returned while an upload was inside Receive";
  body.Release();
  ASSERT_TRUE(up.Join());
  closer.join();
  EXPECT_TRUE(closed_done.load());

  StringReader late("x");
  auto r = rcv_->Receive(Background(), t->id, late);
  ASSERT_FALSE(r);
  // A closed receiver counts as trouble with the target, so the caller doesn't blame the source
  // for it.
  EXPECT_TRUE(IsTargetError(r.error()));
  EXPECT_EQ(r.error().message(), "receiver is closed");
  EXPECT_TRUE(rcv_->Close());
}

// Writes past RLIMIT_FSIZE fail with EFBIG while the limit is in force.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write return with EFBIG, which the
    // receiver can report. Signal handler and limit are both process-wide, so this holds for all
    // threads.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor may raise it again
    // without privileges.
    lim.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    // The limit goes back before the handler: the other way round, a write in between could still
    // end the process.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ReceiverTest, PartFileWriteFailuresAreTargetErrors) {
  auto [primary, backup] = RacedChunk(2);
  {
    // Chunk 2 starts at 131072, beyond the limit of 65536, so its first write already fails.
    FileSizeLimit limit(kChunk);
    StringReader body(Slice(primary));
    auto r = rcv_->Receive(Background(), primary.id, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsTargetError(r.error()));
    EXPECT_THAT(r.error().message(), StartsWith("receive task " + Quote(primary.id) + ": write "));

    // The buffered path: the direct writer stalls before writing anything.
    GateReader first(Slice(primary), 0);
    // The same lease is used again after the failed write, now blocked before its first byte so
    // that the backup takes the buffered path.
    Upload direct(*rcv_, primary.id, first);
    ASSERT_TRUE(first.WaitAtGate());
    StringReader second(Slice(backup));
    auto b = rcv_->Receive(Background(), backup.id, second);
    ASSERT_FALSE(b);
    EXPECT_TRUE(IsTargetError(b.error()));
    // The backup's body arrived whole and in memory, so the failure is in moving it to the file
    // and the message names the chunk instead of the task.
    EXPECT_THAT(b.error().message(), StartsWith("write backup chunk 2: write "));
    // The direct writer ends too, although the backup did not complete the chunk either; the chunk
    // stays open for a new lease.
    EXPECT_FALSE(direct.Join());
  }
  EXPECT_FALSE(sched_->Done());
}

// A read of the part file that fails while a layer is hashed is not the
// layer's last word: when bytes land again at or beyond where its hash had
// got to, the layer is hashed again, so a fault that has passed leaves a
// sound layer sound instead of failing the pull.
TEST(ReceiverHashing, AReadFaultIsForgottenWhenTheLayersBytesLandAgain) {
  constexpr int64_t kSize = 4 * kChunk;
  const std::string data = Pattern(kSize, 5);
  // The layer leaves out the first and last 512 bytes, so it touches all four chunks and ends
  // inside the last one.
  const LayerInfo layer{Sha256Digest(data.substr(512, kSize - 1024)), kSize - 1024, 512};
  struct Case {
    const char* name;
    bool last_chunk_first;  // chunk 3 lands before the fault, and the faulty chunk 2 is fetched again
  } cases[] = {{"a later chunk lands after the fault", false}, {"the chunk read at the fault is fetched again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calvane::testing::TempDir dir;
    const std::string path = (dir.path() / "image.tar.part").string();
    auto sched = MakeScheduler({.total = kSize, .ids = {"A", "B"}, .chunk = kChunk});
    auto file = OpenPartFile(path);
    ASSERT_TRUE(file) << file.error().message();
    // Moving the file object keeps the descriptor's number, so the number noted here still names
    // the receiver's file afterwards.
    const int fd = file->fd();
    auto r = NewReceiverWithFile(std::move(*file), kSize, sched);
    ASSERT_TRUE(r) << r.error().message();
    Receiver& rcv = **r;
    rcv.StartVerifying({layer}, {});
    int lanes = 0;
    std::map<int, Task> leased;
    auto lease_all = [&] {
      for (;;) {
        // A new lane name for each request lets all open chunks be leased side by side without an
        // upload in between.
        auto t = sched->Lease(Req("L" + std::to_string(lanes++), {"A", "B"}, kT0));
        if (!t) break;
        leased[t->chunk_index] = *t;
      }
    };
    auto upload = [&](int chunk) {
      const Task& t = leased.at(chunk);
      StringReader body(data.substr(static_cast<size_t>(t.offset), static_cast<size_t>(t.length)));
      auto got = rcv.Receive(Background(), t.id, body);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, kChunk);
    };
    lease_all();
    ASSERT_EQ(leased.size(), 4u);
    upload(0);
    upload(1);
    // Chunks 0 and 1 hold 2 * 65536 - 512 = 130560 bytes of the layer. Waiting for them means that
    // the next read of the hash is the one in chunk 2.
    ASSERT_TRUE(calvane::testing::Eventually([&] { return rcv.HashedBytes() == 2 * kChunk - 512; }, 60s));
    if (c.last_chunk_first) upload(3);

    // The fault: the part file's descriptor turns write-only, so reads fail
    // and writes still land.
    const int saved = ::dup(fd);
    const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(write_only, 0);
    // dup2 puts the write-only descriptor under the same number, so the receiver goes on using it
    // unaware: the upload is written, and reading it back for the hash fails.
    ASSERT_EQ(::dup2(write_only, fd), fd);
    upload(2);
    // The failed read ends the layer's hash for now.
    ASSERT_TRUE(calvane::testing::Eventually([&] { return rcv.HashedBytes() == layer.size; }, 60s));
    ASSERT_EQ(::dup2(saved, fd), fd);
    ::close(saved);
    ::close(write_only);

    if (c.last_chunk_first) {
      // The size stands before the offset, as in LayerInfo: 65536 bytes at 131072, which is chunk
      // 2 alone, so one chunk is reopened.
      ASSERT_EQ(rcv.ResetRegions({{"", kChunk, 2 * kChunk}}, {"A", "B"}), 1);
      // The old leases are finished, so the map must hold only the new lease for chunk 2 before
      // upload looks it up.
      leased.clear();
      lease_all();
      ASSERT_EQ(leased.size(), 1u);
      upload(2);
    } else {
      // Chunk 3 lies beyond the point where the hash stopped, and its landing alone has to set the
      // layer going again from readable bytes.
      upload(3);
    }
    ASSERT_TRUE(sched->Done());
    auto v = rcv.VerifyArchive(Background());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_THAT(v->damaged, IsEmpty());
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = Pattern(kSize, 11);
    // Layers of varied sizes with gaps between them; one empty layer.
    int64_t off = 512;
    for (int i = 0; i < 20; ++i) {
      // Sizes grow from 1000 for the first layer to 1000 + 7919 * 19 = 151461 for the last, and
      // the sixth is empty. With the 512-byte gaps they end at 1494767, within the 2 MiB file.
      const int64_t size = i == 5 ? 0 : 1000 + 7919 * i;
      layers_.push_back({Sha256Digest(data_.substr(static_cast<size_t>(off), static_cast<size_t>(size))), size, off});
      off += size + 512;
    }
    ASSERT_LT(off, kSize);
    path_ = (dir_.path() / "v.part").string();
    // The bytes are in place before the receiver opens the file; it keeps them because the length
    // already matches.
    calvane::testing::WriteFile(path_, data_);
    sched_ = MakeScheduler({.total = kSize});
    auto r = NewReceiver(path_, kSize, sched_);
    ASSERT_TRUE(r) << r.error().message();
    rcv_ = *r;
  }
  // Always derives the wrong byte from data_, so flipping the same place twice leaves it wrong
  // instead of restoring it. The stream closes on return, so the change is in the file before the
  // next read.
  void Flip(int64_t at) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(static_cast<char>(data_[static_cast<size_t>(at)] ^ 0x01));
  }

  static constexpr int64_t kSize = 2 * 1024 * 1024;
  calvane::testing::TempDir dir_;
  std::string data_;
  std::string path_;
  std::vector<LayerInfo> layers_;
  SchedulerPtr sched_;
  ReceiverPtr rcv_;
};

TEST_F(VerifyTest, IntactLayersPassAndOneFlippedByteIsFound) {
  auto ok = rcv_->VerifyLayers(Background(), layers_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(*ok, IsEmpty());

  // The last byte of the layer: a hash that stopped one byte early would miss it.
  Flip(layers_[11].tar_data_offset + layers_[11].size - 1);
  Flip(layers_[11].tar_data_offset + layers_[11].size + 1);  // a gap: no layer
  auto bad = rcv_->VerifyLayers(Background(), layers_);
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_THAT(*bad, ElementsAre(layers_[11]));

  // The receiver isn't told of any flip, so the new result shows that the call reads the file
  // again and does not answer from an earlier one.
  Flip(layers_[0].tar_data_offset);
  auto two = rcv_->VerifyLayers(Background(), layers_);
  ASSERT_TRUE(two);
  // Damaged layers come back in the order of the request, not in the order in which they were
  // damaged or finished.
  EXPECT_THAT(*two, ElementsAre(layers_[0], layers_[11]));
  auto single = rcv_->VerifyLayers(Background(), {layers_[0]});
  ASSERT_TRUE(single);
  EXPECT_THAT(*single, ElementsAre(layers_[0]));
}

TEST_F(VerifyTest, ShortReadsAndCancellationFailTheCall) {
  std::vector<LayerInfo> with_short = layers_;
  // Claims 5000 bytes where the file has only 1000 left. Missing bytes make the whole call fail,
  // since a digest of part of a layer says nothing about it.
  with_short[3] = {"sha256:aa", 5000, kSize - 1000};
  with_short[15] = {"sha256:bb", 9000, kSize - 10};
  auto r = rcv_->VerifyLayers(Background(), with_short);
  ASSERT_FALSE(r);
  // Layer 15 can't be read in full either. The error is the one earliest in the list, whichever is
  // met first.
  EXPECT_EQ(r.error().message(), "hash layer sha256:aa: read 1000 of 5000 bytes") << "the earliest failure wins";

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto c = rcv_->VerifyLayers(ctx, layers_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrCanceled));
  EXPECT_EQ(c.error().message(), "hash layer " + layers_[0].digest + ": context canceled");
}

// Several lanes lease, race backups and upload at once; the file must come
// out identical and every chunk credited once.
TEST(ReceiverConcurrency, LanesRacingBackupsAssembleTheExactFile) {
  calvane::testing::TempDir dir;
  const int64_t chunk = 16 * 1024;
  // Ends in a chunk of 333 bytes, so there are 98 chunks and the last one is short.
  const int64_t total = 97 * chunk + 333;
  const std::string data = Pattern(total, 21);
  auto s = NewScheduler({.total = total, .gateway_ids = {"A", "B", "C"}, .chunk_size = chunk});
  ASSERT_TRUE(s);
  SchedulerPtr sched = *s;
  std::atomic<int64_t> credited{0};
  const auto path = (dir.path() / "c.part").string();
  auto r = NewReceiver(path, total, sched, [&](int64_t n) { credited += n; });
  ASSERT_TRUE(r);
  ReceiverPtr rcv = *r;

  std::atomic<int> target_errors{0};
  std::vector<std::jthread> lanes;
  for (int lane = 0; lane < 8; ++lane) {
    lanes.emplace_back([&, lane] {
      const std::string key = "local/lane#" + std::to_string(lane);
      // The bound on rounds ends the lane even if the chunks never complete; the check after the
      // join then reports it.
      for (int i = 0; i < 2000 && !sched->Done(); ++i) {
        auto t = sched->Lease(Req(key, {"A", "B", "C"}, Instant{}));
        // No lease means that there is nothing for this lane just now. Chunks held by others may
        // fail and open again, so it waits a moment and asks again.
        if (!t) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::string body = data.substr(static_cast<size_t>(t->offset), static_cast<size_t>(t->length));
        // Lanes break their bodies in different rounds: lane 0 at round 0, lane 3 at round 10, and
        // each again 13 rounds later.
        if ((i + lane) % 13 == 0) body.pop_back();  // a broken upstream now and then
        StringReader src(body);
        auto n = rcv->Receive(Background(), t->id, src);
        if (!n) {
          if (IsTargetError(n.error())) ++target_errors;
          // A failed upload keeps its lease, so the lane must give it back or the chunk would stay
          // taken. A stale lease is already gone and is left alone.
          if (!n.error().Is(kErrStaleTaskLease)) (void)sched->Fail(t->id);
        }
      }
    });
  }
  lanes.clear();
  EXPECT_EQ(target_errors.load(), 0);
  ASSERT_TRUE(sched->Done());
  // The sum equals the archive's size only if no race credits a chunk twice and no failed upload
  // is credited at all.
  EXPECT_EQ(credited.load(), total);
  EXPECT_EQ(sched->Progress().done_bytes, total);
  ASSERT_TRUE(rcv->Close());
  EXPECT_TRUE(calvane::testing::ReadFile(path) == data);
}

}  // namespace
}  // namespace calvane::multipull
