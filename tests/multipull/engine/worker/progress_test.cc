/*
 * Checks the progress display from number formatting, through the one-line summary and its JSON
 * form, to snapshots of a live scheduler and receiver. Snapshot gathers scheduler, receiver,
 * tracker and route figures into a Progress; ProgressLine turns one into text, and Print decides
 * how that text reaches a log or a console. Render joins these steps and also hands the Progress
 * to a report callback. The printer keeps state between calls, such as its samples and the time of
 * the last plain line, so the order of calls and the times passed in matter. Most tests pass those
 * times themselves and need no sleeping.
 */
#include "multipull/engine/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/tracker.h"
#include "platform/files.h"
#include "support/manual_clock.h"
#include "support/process.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;

TEST(ProgressFormat, Bytes) {
  // The two forms share number and unit and differ in the "iB" ending; plain bytes read the same
  // in both. INT64_MAX shows unit choice and rounding apart: dividing by 2^60 gives 7, so the unit
  // is EiB, and one decimal then rounds 7.999... up to 8.0.
  struct Case {
    int64_t n;
    const char* full;
    const char* brief;
  } cases[] = {
      {0, "0B", "0B"},
      {1023, "1023B", "1023B"},
      {1024, "1.0KiB", "1.0K"},
      {1536, "1.5KiB", "1.5K"},
      {8388608, "8.0MiB", "8.0M"},
      {10695475, "10.2MiB", "10.2M"},
      // The unit is picked by integer division before rounding.
      {1073741823, "1024.0MiB", "1024.0M"},
      {1073741824, "1.0GiB", "1.0G"},
      {int64_t{3} << 50, "3.0PiB", "3.0P"},
      {INT64_MAX, "8.0EiB", "8.0E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytes(c.n), c.full) << c.n;
    EXPECT_EQ(FormatBytesShort(c.n), c.brief) << c.n;
  }
}

TEST(ProgressFormat, Duration) {
  // Durations round to the nearest second, so 400ms gives 0s and 1500ms gives 2s, and negative
  // ones clamp to 0s. Units below the leading one are padded to two digits, and hours are the
  // largest unit: 100h stays 100h instead of becoming days.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {-5s, "0s"},          {400ms, "0s"},   {1500ms, "2s"}, {7s, "7s"},
      {59s, "59s"},       {60s, "1m00s"},       {245s, "4m05s"}, {3599s, "59m59s"},
      {3723s, "1h02m03s"}, {100h + 1s, "100h00m01s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

Progress ExampleProgress() {
  Progress p;
  p.bytes = 1288490188;  // 1.2 GiB
  p.total = 3650722201;  // 3.4 GiB
  p.speed = 13107200;    // 12.5 MiB/s
  // Set by hand, not derived: the 2362232013 bytes left at this speed would take about 180 s. The
  // expected "2m58s" thus shows that the line prints the stored value and does not work it out
  // again.
  p.eta = 178;
  // Fields are name, requests in flight, bytes per second and standby. 10695475 prints as 10.2M/s
  // and 2411725 as 2.3M/s, in the short unit form.
  p.sources = {{"1ms", 3, 10695475, false}, {"daocloud", 1, 2411725, false}};
  return p;
}

TEST(ProgressLine, Format) {
  const std::string example =
      "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA 2m58s | L:4/4 | 1ms:3@10.2M/s daocloud:1@2.3M/s";
  // Each case edits a fresh ExampleProgress, so an expected line differs from the example just
  // where its edit reaches. The node count is shown as "N:2" when it is 2 and left out when it is
  // 1.
  struct Case {
    const char* name;
    std::function<void(Progress&)> edit;
    int nodes;
    std::string want;
  } cases[] = {
      {"example", [](Progress&) {}, 1, example},
      {"nodes and errors", [](Progress& p) { p.errors = 3; }, 2,
       "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA 2m58s | L:4/4 N:2 | 1ms:3@10.2M/s daocloud:1@2.3M/s | err:3"},
      {"standby and unknown eta",
       [](Progress& p) {
         // An eta of -1 means unknown and prints as "--", while 0 is a real estimate and prints as
         // "0s".
         p.eta = -1;
         // A standby source shows the word in place of its request count and speed.
         p.sources[1] = {"origin", 0, 0, true};
       },
       1, "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA -- | L:4/4 | 1ms:3@10.2M/s origin:standby"},
      {"no sources, nothing left",
       [](Progress& p) {
         // With no sources the whole field goes, its separator included, so the line ends after
         // the lane counts.
         p.sources.clear();
         p.bytes = p.total;
         p.eta = 0;
         p.speed = 0;
       },
       1, "3.4GiB/3.4GiB (100.0%) | 0B/s | ETA 0s | L:4/4"},
      {"empty total", [](Progress& p) { p = Progress{}; }, 1, "0B/0B (0.0%) | 0B/s | ETA -- | L:4/4"},
      {"one byte missing never rounds to 100%",
       [](Progress& p) {
         p.sources.clear();
         // The true share is about 99.99999997%, which one decimal would round to 100.0%. The line
         // holds at 99.9% so that 100% means every byte is there.
         p.bytes = p.total - 1;
       },
       1, "3.4GiB/3.4GiB (99.9%) | 12.5MiB/s | ETA 2m58s | L:4/4"},
      {"last error, control characters escaped",
       [](Progress& p) {
         p.sources.clear();
         // The escape byte must come out as the four visible characters \x1b; written raw, it
         // would let an error text clear the user's screen.
         p.last_error = "mirror: cut\x1b[2J short";
       },
       1, "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA 2m58s | L:4/4 | last error: mirror: cut\\x1b[2J short"},
      // Every source cools down: the next try stands where no estimate can.
      {"waiting for the next try",
       [](Progress& p) {
         p.sources.clear();
         p.speed = 0;
         p.eta = -1;
         // A retry_in of 0 or more takes the place of the ETA field.
         p.retry_in = 12;
       },
       1, "1.2GiB/3.4GiB (35.3%) | 0B/s | retrying in 12s | L:4/4"},
      {"next try in minutes",
       [](Progress& p) {
         p.sources.clear();
         // Speed and eta keep their example values here, which shows that the retry time wins even
         // over a known estimate.
         p.retry_in = 118;
       },
       1, "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | retrying in 1m58s | L:4/4"},
      {"the cooldown is over",
       [](Progress& p) {
         p.sources.clear();
         // Zero is a value of its own, "now"; the unset state is -1.
         p.retry_in = 0;
       },
       1, "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | retrying now | L:4/4"},
  };
  for (const auto& c : cases) {
    Progress p = ExampleProgress();
    c.edit(p);
    EXPECT_EQ(ProgressLine(p, c.nodes, 4, 4), c.want) << c.name;
  }
}

// A writer that looks like a console: its descriptor is /dev/null (a
// character device) while the bytes are kept for the test.
class ConsoleCapture : public StringWriter, public FileDescriptorStream {
 public:
  // /dev/null accepts opening for writing and reports no window size, so the width has to come
  // from COLUMNS or the default.
  ConsoleCapture() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~ConsoleCapture() override { ::close(fd_); }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// COLUMNS unset for a test, restored after it.
struct ColumnsGuard {
  // Empty means the variable was not set at all, which differs from being set to an empty string;
  // the destructor needs that difference to restore the right state.
  std::optional<std::string> saved;
  // A null value unsets COLUMNS. The old value is copied into a string first, since the pointer
  // from getenv may not survive the setenv or unsetenv that follows.
  explicit ColumnsGuard(const char* value) {
    if (const char* v = std::getenv("COLUMNS")) saved = v;
    if (value != nullptr) {
      setenv("COLUMNS", value, 1);
    } else {
      unsetenv("COLUMNS");
    }
  }
  ~ColumnsGuard() {
    if (saved) {
      setenv("COLUMNS", saved->c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }
};

TEST(ProgressPrint, TerminalWidth) {
  // Must come before the width is read: a COLUMNS inherited from the shell running the test would
  // replace the expected 100.
  ColumnsGuard env(nullptr);
  testing::TempDir dir;
  auto regular = platform::File::Create((dir.path() / "log").string());
  ASSERT_TRUE(regular);
  auto device = platform::File::OpenWith("/dev/null", O_WRONLY, 0);
  ASSERT_TRUE(device);
  StringWriter memory;
  // The pair is the width and whether the output is a console. Null, a memory writer and a regular
  // file all give (0, false).
  EXPECT_EQ(TerminalWidth(nullptr), std::make_pair(0, false));
  EXPECT_EQ(TerminalWidth(&memory), std::make_pair(0, false));
  EXPECT_EQ(TerminalWidth(&*regular), std::make_pair(0, false));
  EXPECT_EQ(TerminalWidth(&*device), std::make_pair(100, true));
}

TEST(ProgressPrint, FileOutputGetsAPlainLineEveryFewSeconds) {
  StringWriter out;
  auto t0 = Clock::now();
  // The arguments are the output, the bytes already done at the start, display names by gateway
  // id, and the start time.
  auto printer = NewProgressPrinter(&out, 0, {}, t0);
  EXPECT_FALSE(printer->is_tty);
  Progress p = ExampleProgress();
  std::string long_line = ProgressLine(p, 1, 4, 4);
  printer->Print(p, 1, 4, 4, false, t0);
  printer->Print(p, 1, 4, 4, false, t0 + std::chrono::seconds(1));
  // One millisecond short of the period still prints nothing, and the call at exactly the period
  // prints: the boundary belongs to the next line.
  printer->Print(p, 1, 4, 4, false, t0 + kPlainProgressPeriod - std::chrono::milliseconds(1));
  EXPECT_EQ(out.str(), long_line + "\n") << "one line, then quiet until the period has passed";
  printer->Print(p, 1, 4, 4, false, t0 + kPlainProgressPeriod);
  // Makes the final line shorter than the one before it, so any padding meant to cover the older
  // text would show up in the output.
  p.sources.clear();
  std::string short_line = ProgressLine(p, 1, 4, 4);
  // The final line comes at once, whole, without carriage returns or padding.
  printer->Print(p, 1, 4, 4, true, t0 + kPlainProgressPeriod + std::chrono::milliseconds(10));
  EXPECT_EQ(out.str(), long_line + "\n" + long_line + "\n" + short_line + "\n");
}

// A console that reports no size (/dev/null) is drawn in COLUMNS, else 100.
TEST(ProgressPrint, ConsoleWidthFallsBackToColumns) {
  Progress p = ExampleProgress();
  // The example line is 87 characters long; this source adds a space and 40 more, 128 in all. That
  // is too long for a width of 100 and fits in 200.
  p.sources.push_back({"another-rather-long-mirror-name", 2, 1048576, false});
  std::string full = ProgressLine(p, 1, 4, 4);
  ASSERT_GE(full.size(), 100u);
  // "0" and "wide" are not usable widths, so both fall back to 100.
  for (const char* columns : {"60", "200", "0", "wide"}) {
    // Set before the printer is made, which is when it reads the width, and undone at the end of
    // each pass.
    ColumnsGuard env(columns);
    ConsoleCapture out;
    auto printer = NewProgressPrinter(&out, 0, {});
    printer->Print(p, 1, 4, 4, false);
    // At 60 the limit is 59: the line up to "L:4/4" takes 53 characters and the first source would
    // bring it to 69. At 100 the limit is 99, which holds two sources (87) but not the third
    // (128).
    int want = std::string(columns) == "60" ? 60 : std::string(columns) == "200" ? 200 : 100;
    EXPECT_EQ(printer->term_cols, want) << columns;
    // Whole fields only, one short of the width.
    std::string shown = want == 60    ? "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA 2m58s | L:4/4"
                        : want == 100 ? "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA 2m58s | L:4/4 | 1ms:3@10.2M/s "
                                        "daocloud:1@2.3M/s"
                                      : full;
    // The carriage return goes back to the first column and ESC[K erases from there to the end, so
    // a shorter line leaves no remains of a longer one.
    EXPECT_EQ(out.str(), "\r\x1b[K" + shown) << columns;
  }
}

TEST(ProgressPrint, ConsoleErasesAndCutsLongLines) {
  ColumnsGuard env(nullptr);
  ConsoleCapture out;
  auto printer = NewProgressPrinter(&out, 0, {});
  EXPECT_TRUE(printer->is_tty);
  EXPECT_EQ(printer->term_cols, 100);
  Progress p = ExampleProgress();
  printer->Print(p, 1, 4, 4, false);
  std::string line = ProgressLine(p, 1, 4, 4);
  // Guards the next check: a line this short goes out uncut, so the output can be compared with
  // the full text.
  ASSERT_LT(line.size(), 100u);
  EXPECT_EQ(out.str(), "\r\x1b[K" + line);

  out.str().clear();
  p.sources.push_back({"another-rather-long-mirror-name", 2, 1048576, false});
  std::string full = ProgressLine(p, 1, 4, 4);
  ASSERT_GE(full.size(), 100u);
  // The final line on a console is cut like the others and gains a newline, whereas a log gets it
  // whole.
  printer->Print(p, 1, 4, 4, true);
  const std::string two_sources = "1.2GiB/3.4GiB (35.3%) | 12.5MiB/s | ETA 2m58s | L:4/4 | 1ms:3@10.2M/s daocloud:1@2.3M/s";
  EXPECT_EQ(out.str(), "\r\x1b[K" + two_sources + "\n");

  // A name of multi-byte characters that would reach past the width goes as a whole.
  out.str().clear();
  // Each of these eight characters takes three bytes in UTF-8. A plain cut at 99 bytes would leave
  // 11 bytes of the name, three characters and two thirds of the fourth, which is broken text.
  p.sources.back().name = "镜像镜像镜像镜像";
  ASSERT_GE(ProgressLine(p, 1, 4, 4).size(), 100u);
  printer->Print(p, 1, 4, 4, false);
  EXPECT_EQ(out.str(), "\r\x1b[K" + two_sources);
}

// Cuts fall between fields at any width: every cut line is the whole line up
// to a separator, or the last error up to a word.
TEST(ProgressLine, CutAtFieldBoundariesAtAnyWidth) {
  Progress p = ExampleProgress();
  p.errors = 12;
  p.sources.push_back({"127.0.0.1:5041", 4, 21181235, false});
  p.last_error = "127.0.0.1:5041: connection reset by peer";
  const std::string full = ProgressLine(p, 2, 4, 4);
  // Runs one past the full length to cover the case where the limit exceeds the line and nothing
  // is cut.
  for (size_t limit = 1; limit <= full.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    std::string cut = ProgressLineWithin(p, 2, 4, 4, limit);
    ASSERT_LE(cut.size(), limit);
    // The cut line must be a prefix of the whole one: no ellipsis or other mark is added.
    ASSERT_EQ(full.compare(0, cut.size(), cut), 0) << cut;
    // The first field, "1.2GiB/3.4GiB (35.3%)", is 21 characters long; below that there is no
    // boundary to cut at. Skipping a whole line also keeps the index below inside the text.
    if (cut.size() == full.size() || limit < 21) continue;  // whole, or not even the first field fits
    const bool at_separator = full[cut.size()] == ' ';
    EXPECT_TRUE(at_separator) << cut;
    // Never a separator left dangling, and the last error shows one word at least.
    EXPECT_FALSE(cut.ends_with(" |") || cut.ends_with(" | last error:")) << cut;
  }
  // Below the first field's length the text is cut at the limit itself, here after ten characters.
  EXPECT_EQ(ProgressLineWithin(p, 2, 4, 4, 10), "1.2GiB/3.4");
  // Six characters off the end would leave "reset b", so the cut moves back to the end of "reset"
  // and drops all eight characters of " by peer".
  EXPECT_EQ(ProgressLineWithin(p, 2, 4, 4, full.size() - 6),
            full.substr(0, full.size() - std::string(" by peer").size()));
}

TEST(ProgressPrint, VerificationProgressOnlyOnAConsole) {
  ConsoleCapture console;
  // The result tells whether anything was drawn, so a caller can tell a console from a log.
  EXPECT_TRUE(PrintVerifyProgress(console, 512 * 1048576LL, 1024 * 1048576LL));
  ClearVerifyProgress(console);
  EXPECT_EQ(console.str(), "\r\x1b[Kverifying: 512.0MiB/1.0GiB (50.0%)\r\x1b[K");
  StringWriter log;
  EXPECT_FALSE(PrintVerifyProgress(log, 1, 2)) << "a log keeps only the verifying line";
  EXPECT_EQ(log.str(), "");
}

TEST(ProgressJSONForm, RoutesOnlyWhenPresent) {
  Progress p;
  p.phase = "downloading";
  p.sources = {{"a", 1, 2, false}};
  // Empty routes, an empty last error and an unset retry time leave no key at all, while ETA is
  // written even when unknown, as -1.
  EXPECT_EQ(EncodeJSON(ProgressJSON(p)),
            R"({"Phase":"downloading","Bytes":0,"Saved":0,"Total":0,"Speed":0,"ETA":-1,)"
            R"("Sources":[{"Name":"a","InFlight":1,"Speed":2,"Standby":false}],"Errors":0,"Restored":0,"Orphan":""})");
  p.routes = {{"直连", 0, 5, false}};
  EXPECT_NE(EncodeJSON(ProgressJSON(p)).find(R"("Routes":[{"Name":"直连","InFlight":0,"Speed":5,"Standby":false}])"),
            std::string::npos);
  // A disabled source says so; its last error stays out of the page's events.
  p.sources[0].disabled = true;
  p.sources[0].last_error = "range: 404";
  EXPECT_NE(EncodeJSON(ProgressJSON(p)).find(R"("Sources":[{"Name":"a","InFlight":1,"Speed":2,"Standby":false,"Disabled":true}])"),
            std::string::npos)
      << EncodeJSON(ProgressJSON(p));
  // The overall last error is written out, unlike the one held by a source.
  p.last_error = "a: gone";
  EXPECT_TRUE(EncodeJSON(ProgressJSON(p)).ends_with(R"("Orphan":"","LastError":"a: gone"})"));
  // Zero must still be written, since it means "retrying now"; a check for nonzero would lose it.
  p.retry_in = 0;
  EXPECT_TRUE(EncodeJSON(ProgressJSON(p)).ends_with(R"("LastError":"a: gone","RetryIn":0})"));
}

constexpr int64_t kChunk = 1000;

// A scheduler and receiver over a small archive, with helpers to move whole
// chunks through the real receive path.
class SnapshotTest : public ::testing::Test {
 protected:
  void Make(int64_t total, const std::vector<std::string>& ids, const std::map<std::string, int>& prio) {
    auto s = NewScheduler({.total = total, .gateway_ids = ids, .priorities = prio, .chunk_size = kChunk});
    ASSERT_TRUE(s) << s.error().message();
    sched_ = *s;
    // The receiver is given the same scheduler, so a chunk it receives in full counts as done
    // there without a further call by the test.
    auto r = NewReceiver((dir_.path() / "image.tar.part").string(), total, sched_);
    ASSERT_TRUE(r) << r.error().message();
    recv_ = *r;
  }
  Task LeaseOn(const std::string& gw) {
    LeaseRequest req;
    req.lane_key = "local/direct";
    // Naming a single ready gateway decides which source the chunk is charged to, whatever the
    // priorities or recorded failures say.
    req.ready_gateways = {gw};
    auto t = sched_->Lease(req);
    // EXPECT and an empty Task, because an ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Task{};
  }
  void Deliver(const Task& t) {
    // The body is exactly as long as the leased range, which also suits a shorter last chunk; a
    // body that ends early makes Receive fail.
    StringReader body(std::string(static_cast<size_t>(t.length), 'z'));
    auto got = recv_->Receive(Background(), t.id, body);
    ASSERT_TRUE(got) << got.error().message();
  }

  // Declared first and so destroyed last: the directory outlives the receiver whose part file lies
  // in it.
  testing::TempDir dir_;
  SchedulerPtr sched_;
  ReceiverPtr recv_;
  LaneTracker tracker_;
};

TEST_F(SnapshotTest, WindowRestoredBytesAndFinalAverage) {
  Make(10 * kChunk, {"gw"}, {{"gw", 1}});
  // Restored before the printer is made, because the printer takes the 2000 bytes done so far as
  // its base and leaves them out of the speed.
  ASSERT_TRUE(sched_->Restore({0, 1}));
  auto t0 = Clock::now();
  auto printer = NewProgressPrinter(nullptr, sched_->Progress().done_bytes, {{"gw", "mirror"}}, t0);
  printer->phase = "downloading";

  Deliver(LeaseOn("gw"));
  // Within 0.2 s of the start there is no speed yet.
  Progress early = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 100ms);
  EXPECT_EQ(early.bytes, 3 * kChunk);  // restored bytes count as done, not as speed
  EXPECT_EQ(early.saved, 3 * kChunk);
  EXPECT_EQ(early.speed, 0);
  EXPECT_EQ(early.eta, -1);
  ASSERT_EQ(early.sources.size(), 1u);
  EXPECT_EQ(early.sources[0].name, "mirror");

  Progress p = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 2s);
  EXPECT_EQ(p.speed, 500);  // 1000 bytes received in this run over 2 s
  EXPECT_EQ(p.sources[0].speed, 500);
  EXPECT_EQ(p.eta, 14);  // 7000 bytes left at 500 B/s

  // Samples older than the window drop out; the newest older one is the base.
  Deliver(LeaseOn("gw"));
  Progress later = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 9s);
  // 1000 bytes between the samples at 2 s and 9 s, divided as integers: 142.
  EXPECT_EQ(later.speed, 1000 / 7);  // base is the sample at 2 s
  EXPECT_EQ(printer->samples.size(), 2u);

  // During a repair round the shown bytes are the done bytes.
  printer->phase = "repairing";
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 10s).bytes, 4 * kChunk);

  while (!sched_->Done()) Deliver(LeaseOn("gw"));
  // The final snapshot averages over the whole run instead of the window. Measured from the 9 s
  // sample, the 6000 bytes since then would give 857 B/s, not 500.
  Progress fin = printer->Snapshot(*sched_, recv_.get(), tracker_, true, t0 + 16s);
  EXPECT_EQ(fin.bytes, fin.total);
  EXPECT_EQ(fin.speed, 500);  // the 8000 bytes of this run over 16 s
  EXPECT_EQ(fin.eta, 0);
  EXPECT_FALSE(fin.sources[0].standby);
}

// A chunk that always breaks off: its bytes never count as done, and once
// nothing has completed for a while the line names the newest failure.
TEST_F(SnapshotTest, FailedBytesNeverCountAndTheLastErrorShowsWhileNothingMoves) {
  Make(2 * kChunk, {"gw"}, {{"gw", 1}});
  auto t0 = Clock::now();
  auto printer = NewProgressPrinter(nullptr, 0, {{"gw", "mirror"}}, t0);
  printer->phase = "downloading";
  Deliver(LeaseOn("gw"));
  sched_->Health()->Failure("local/direct", "gw", egress::kFailureTransient, "before the last chunk", Now());
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0).bytes, kChunk);

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto t = LeaseOn("gw");
    // Half of the 1000 bytes and then the end of the stream, so Receive reports an error.
    StringReader half(std::string(static_cast<size_t>(kChunk / 2), 'z'));
    ASSERT_FALSE(recv_->Receive(Background(), t.id, half));
    // Receive does not give the lease back by itself here: the test fails the task so that the
    // next pass can lease the chunk again, and records the failure with the health table
    // separately.
    ASSERT_TRUE(sched_->Fail(t.id));
    sched_->Health()->Failure("local/direct", "gw", egress::kFailureTransient, "cut\nshort", Now());
  }
  Progress early = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 5s);
  EXPECT_EQ(early.bytes, kChunk) << "the broken attempts count for nothing";
  EXPECT_EQ(early.last_error, "") << "not quiet for long enough yet";
  Progress quiet = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 11s);
  EXPECT_EQ(quiet.bytes, kChunk);
  // The snapshot keeps the raw newline and puts the display name in front; escaping is left to
  // ProgressLine, as the next check shows.
  EXPECT_EQ(quiet.last_error, "mirror: cut\nshort");
  EXPECT_NE(ProgressLine(quiet, 1, 1, 1).find("(50.0%) | 0B/s | ETA -- | L:1/1 | mirror:0@0B/s | last error: mirror: cut\\nshort"),
            std::string::npos)
      << ProgressLine(quiet, 1, 1, 1);

  // Once a chunk completes the quiet spell is over.
  Deliver(LeaseOn("gw"));
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 30s).last_error, "");
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, true, t0 + 31s).last_error, "");
}

TEST_F(SnapshotTest, StandbyOnlyWhenIdleBehindBusierTierAndNotDisabled) {
  Make(10 * kChunk, {"fast", "origin"}, {{"fast", 1}, {"origin", 2}});
  auto t0 = Clock::now();
  auto printer = NewProgressPrinter(nullptr, 0, {}, t0);
  // The lease is held and never delivered, which keeps "fast" busy for the rest of the test.
  LeaseOn("fast");  // in flight on priority 1

  Progress p = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 1s);
  ASSERT_EQ(p.sources.size(), 2u);
  EXPECT_EQ(p.sources[0].name, "fast");
  EXPECT_FALSE(p.sources[0].standby);
  EXPECT_EQ(p.sources[0].in_flight, 1);
  EXPECT_TRUE(p.sources[1].standby);
  // The same moment taken as a final snapshot: standby is a state of a running download and is
  // dropped at the end.
  EXPECT_FALSE(printer->Snapshot(*sched_, recv_.get(), tracker_, true, t0 + 1s).sources[1].standby);

  StringWriter out;
  printer->out = &out;
  printer->Print(p, 1, 1, 1, false);
  EXPECT_NE(out.str().find("| fast:1@0B/s origin:standby"), std::string::npos) << out.str();

  EXPECT_FALSE(p.sources[1].disabled);
  EXPECT_EQ(p.sources[1].last_error, "");

  // An upstream-fatal failure on one lane disables the source as a whole. It is still idle behind
  // "fast", but a source that will not be used must not read as standing by.
  sched_->Health()->Failure("local/direct", "origin", egress::kFailureUpstreamFatal, "gone", Now());
  p = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 2s);
  EXPECT_FALSE(p.sources[1].standby);
  // Each source says whether it is disabled and what it last failed with.
  EXPECT_TRUE(p.sources[1].disabled);
  EXPECT_EQ(p.sources[1].last_error, "gone");
  EXPECT_FALSE(p.sources[0].disabled);
  EXPECT_EQ(p.sources[0].last_error, "");
}

TEST_F(SnapshotTest, RouteSpeedsFromTheirMeters) {
  Make(10 * kChunk, {"gw"}, {{"gw", 1}});
  auto t0 = Clock::now();
  auto printer = NewProgressPrinter(nullptr, 0, {}, t0);
  auto a = std::make_shared<RouteMeter>("直连");
  auto b = std::make_shared<RouteMeter>("10.0.0.2:1080");
  // Bytes counted before the first snapshot are not lost: the start sample counts as zero for the
  // route, so they show up as 100 B/s after one second.
  a->bytes = 100;  // before the first sample of the meters
  printer->routes = {a, b};
  Progress first = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 1s);
  ASSERT_EQ(first.routes.size(), 2u);
  EXPECT_EQ(first.routes[0].speed, 100);  // the start sample has no route figures
  a->bytes += 4000;
  b->bytes = 2000;
  b->in_flight = 2;
  Progress p = printer->Snapshot(*sched_, recv_.get(), tracker_, false, t0 + 3s);
  EXPECT_EQ(p.routes[0].name, "直连");
  // The base is still the start sample, so the speed is 4100 bytes over 3 s, or 1366. Measured
  // from the 1 s snapshot it would be 4000 over 2 s.
  EXPECT_EQ(p.routes[0].speed, 4100 / 3);
  EXPECT_EQ(p.routes[1].speed, 2000 / 3);
  EXPECT_EQ(p.routes[1].in_flight, 2);
  EXPECT_FALSE(p.routes[1].standby);
}

TEST_F(SnapshotTest, RenderReportsAndSkipsDiscardedConsole) {
  Make(2 * kChunk, {"gw"}, {{"gw", 1}});
  // Nothing can be seen on this output, yet Render must still take the snapshot and call report.
  DiscardWriter sink;
  auto printer = NewProgressPrinter(&sink, 0, {});
  std::vector<Progress> seen;
  printer->report = [&](const Progress& p) { seen.push_back(p); };
  printer->Render(*sched_, recv_.get(), tracker_, false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].total, 2 * kChunk);

  StringWriter out;
  printer->out = &out;
  tracker_.RecordError();
  // Render also works without a receiver, and the new output takes effect although the printer was
  // made with another one.
  printer->Render(*sched_, nullptr, tracker_, true);
  EXPECT_EQ(seen.back().errors, 1u);
  EXPECT_TRUE(out.str().ends_with("| err:1\n")) << out.str();
}

// The snapshot counts down to the earliest end of a cooldown by the wall
// clock, rounded up to whole seconds, and only while no lane has a source.
TEST_F(SnapshotTest, RetryInWhileEverySourceCoolsDown) {
  Make(2 * kChunk, {"gw"}, {{"gw", 1}});
  auto lane = [](const char* id) {
    egress::Lane l;
    l.node_id = "local";
    l.id = id;
    return l;
  };
  auto printer = NewProgressPrinter(nullptr, 0, {{"gw", "mirror"}});
  const calvane::testing::ManualClock health_clock;
  // The retry countdown reads this clock, not the time passed to Snapshot. It stands still here,
  // so the time left is exact.
  printer->clock = &health_clock;
  const Instant t0 = health_clock.Now();
  egress::GatewayStatus cooling;
  cooling.state = egress::HealthState::kCooldown;
  // 11.5 s left is rounded up to 12, so the line does not promise a try before the cooldown is
  // over. The second lane's 40 s is later and does not count.
  cooling.cooldown_until = t0 + 11500ms;
  tracker_.UpdateStatus(lane("direct#1"), "gw", cooling);
  cooling.cooldown_until = t0 + 40s;
  tracker_.UpdateStatus(lane("direct#2"), "gw", cooling);
  Progress p = printer->Snapshot(*sched_, recv_.get(), tracker_, false);
  EXPECT_EQ(p.retry_in, 12);
  EXPECT_NE(ProgressLine(p, 1, 0, 2).find("| retrying in 12s |"), std::string::npos) << ProgressLine(p, 1, 0, 2);
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, true).retry_in, -1) << "the final line has none";

  // An end in the past gives 0, never a negative count, which could be confused with the -1 for
  // "no retry time".
  cooling.cooldown_until = t0 - 1s;  // over, the probe not reported yet
  tracker_.UpdateStatus(lane("direct#1"), "gw", cooling);
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, false).retry_in, 0);

  egress::GatewayStatus ready;
  ready.state = egress::HealthState::kReady;
  // One usable lane is enough to drop the countdown, even though "direct#1" is still reported as
  // cooling.
  tracker_.UpdateStatus(lane("direct#2"), "gw", ready);
  EXPECT_EQ(printer->Snapshot(*sched_, recv_.get(), tracker_, false).retry_in, -1);
}

}  // namespace
}  // namespace calvane::multipull
