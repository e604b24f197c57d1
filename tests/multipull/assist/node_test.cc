/*
 * Exercises the node that helps another machine's download, first its HTTP client alone and then
 * whole runs. A run joins the session, leases chunks, reads their bytes from an upstream, uploads
 * them and reports lane states until the target has finished, fails or the caller cancels. Tests
 * use either the fixture's Target, with a real scheduler and receiver behind a session server, or
 * a ScriptedTarget that returns canned answers per route. Target's clock moves only when a test
 * advances it, while transfers and polling take real time.
 */
#include "multipull/assist/node.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "multipull/assist/assist_fixture.h"
#include "multipull/assist/stand_ins.h"
#include "multipull/engine/progress.h"
#include "support/eventually.h"

namespace calvane::multipull {
namespace {

using namespace assisttest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A lane that never consults the environment's proxies.
egress::Lane DirectLane(const std::string& id) {
  egress::Lane l;
  l.id = id;
  l.direct = true;
  return l;
}

// A target whose only advertised upstream is a gateway over `archive`.
struct GatewayTarget {
  // The upstream list holds just the gateway, so a run skips the default direct descriptor, whose
  // tar plan would make it fail.
  explicit GatewayTarget(int64_t total, uint32_t seed = 11)
      : archive(Pattern(total, seed)),
        ranges(archive),
        target({.chunk = 64 * 1024, .total = total, .descriptors = {GatewayAt(ranges.url())}}) {}
  // Members initialise in this order, and the order matters: ranges is built from archive, and
  // target's descriptor needs ranges.url().
  std::string archive;
  RangeServer ranges;
  Target target;
};

// A stream of given bytes that may end early.
class BytesStream : public ReadCloser {
 public:
  explicit BytesStream(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Result<void> Close() override { return Ok(); }

 private:
  StringReader r_;
};

// A usable URL has a scheme and a host. Surrounding whitespace and trailing slashes are dropped,
// so paths such as /join can be appended directly.
TEST(RemoteClientTest, ShareURLIsNormalisedOrRefused) {
  struct Case {
    std::string in;
    std::string want;  // "" : refused
  } cases[] = {
      {"http://10.0.0.2:9234/session/abc", "http://10.0.0.2:9234/session/abc"},
      {"  http://10.0.0.2:9234/session/abc//  \n", "http://10.0.0.2:9234/session/abc"},
      {"https://target.lan/session/abc/", "https://target.lan/session/abc"},
      {"", ""},
      {"   ", ""},
      {"/session/abc", ""},
      {"target:9234/session/abc", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    auto rc = NewRemoteClient(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(rc) << Quote(c.in);
      // The message quotes the input as it was given, before any trimming.
      EXPECT_EQ(rc.error().message(), "invalid assist session URL " + Quote(c.in));
    } else {
      ASSERT_TRUE(rc) << Quote(c.in) << ": " << rc.error().message();
      EXPECT_EQ((*rc)->SessionURL(), c.want);
    }
  }
  // Whatever the environment says, the target is reached directly.
  auto o = RemoteTransportOptions();
  EXPECT_EQ(o.proxy_mode, http::ProxyMode::kNone);
  EXPECT_FALSE(o.insecure_skip_verify);
}

TEST(RemoteClientTest, SpeaksTheProtocolToASessionServer) {
  Target t;
  // The spaces and the trailing slash must be stripped, or the requests below would miss the
  // session's routes.
  auto rc = NewRemoteClient(" " + t.base + t.P("/") + " ");
  ASSERT_TRUE(rc) << rc.error().message();
  RemoteClient& c = **rc;
  const egress::Lane a = DirectLane("a"), b = DirectLane("b");

  auto joined = c.Join(Background(), "node-1", {a, b});
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->image, t.plan.image);
  EXPECT_EQ(joined->etag, t.plan.etag);
  EXPECT_EQ(joined->total, t.options.total);
  EXPECT_EQ(joined->chunk_size, t.options.chunk);
  EXPECT_EQ(joined->upstreams, Descriptors());
  // One join carried both lanes, and the tracker counts them separately.
  EXPECT_EQ(t.tracker->Summary().lanes, 2);

  const std::string archive = Pattern(t.options.total);
  auto task = c.Lease(Background(), a, {"registry"}, {{"registry", 5e6}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->gateway_id, "registry");
  // The node uploads the slice of the archive that the lease names by offset and length; the
  // receiver writes it at that same offset in the part file.
  BytesStream chunk(archive.substr(static_cast<size_t>(task->offset), static_cast<size_t>(task->length)));
  ASSERT_TRUE(c.Upload(Background(), a, *task, chunk));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a whole chunk of bytes.
  EXPECT_TRUE(t.PartBytes(task->offset, task->length) ==
              archive.substr(static_cast<size_t>(task->offset), static_cast<size_t>(task->length)));

  // A stream that gives more than the task's length: only the length goes.
  auto second = c.Lease(Background(), b, {"registry"}, {});
  ASSERT_TRUE(second) << second.error().message();
  BytesStream longer(archive.substr(static_cast<size_t>(second->offset), static_cast<size_t>(second->length)) +
                     "trailing bytes");
  EXPECT_TRUE(c.Upload(Background(), b, *second, longer));

  auto third = c.Lease(Background(), a, {"registry"}, {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(c.Fail(Background(), a, *third, Error::New("not sent")));
  // A task given back through the fail route counts as an error in the tracker; the two uploads
  // before it added none.
  EXPECT_EQ(t.tracker->Summary().errors, 1u);

  // A report reaches the tracker; it never fails, even for a lane that did
  // not join.
  egress::GatewayStatus ready;
  ready.state = egress::HealthState::kReady;
  ready.ewma_speed = 1e6;
  c.ReportLaneStatus(Background(), a, "registry", ready);
  EXPECT_EQ(t.tracker->Summary().ready_lanes, 1);
  c.ReportLaneStatus(Background(), DirectLane("never-joined"), "registry", ready);

  EXPECT_FALSE(c.Finished());
  t.server->MarkFinished();
  // A lease after the end gives the same error as an ordinary "nothing to lease" answer.
  // Finished() is what tells the two apart, so a caller has to ask it before polling again.
  auto after = c.Lease(Background(), a, {"registry"}, {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrNoTaskAvailable));
  EXPECT_TRUE(c.Finished());
  EXPECT_TRUE(c.Fail(Background(), a, *third, Error::New("late"))) << "the fail route never answers 410, but 204";
  auto late = c.Join(Background(), "node-2", {a});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "target download already finished");
}

TEST(RemoteClientTest, UploadOutcomes) {
  Target t;
  auto rc = NewRemoteClient(t.base + t.P(""));
  ASSERT_TRUE(rc);
  RemoteClient& c = **rc;
  const egress::Lane a = DirectLane("a");
  ASSERT_TRUE(c.Join(Background(), "n", {a}));
  const std::string archive = Pattern(t.options.total);
  auto bytes_of = [&](const Task& task) {
    return archive.substr(static_cast<size_t>(task.offset), static_cast<size_t>(task.length));
  };

  // An upstream stream that ends early aborts the request: nothing is
  // completed and the target gives the chunk back (the node's worker calls
  // the fail route too, but a node that died would not).
  auto task = c.Lease(Background(), a, {"registry"}, {});
  ASSERT_TRUE(task);
  // Only the first 1000 bytes of the task are offered, while the upload needs task->length of
  // them.
  BytesStream cut(bytes_of(*task).substr(0, 1000));
  auto short_up = c.Upload(Background(), a, *task, cut);
  ASSERT_FALSE(short_up);
  // The short stream must surface as an unexpected end of data, not as a stale lease, because the
  // lease was still good when the upload began.
  EXPECT_TRUE(short_up.error().Is(kErrUnexpectedEOF)) << short_up.error().message();
  EXPECT_FALSE(short_up.error().Is(kErrStaleTaskLease));
  EXPECT_EQ(t.scheduler->CompletedChunks().size(), 0u);
  // The server handles the broken request on its own time, so the test waits for the task to
  // vanish. This wait uses real time; the manual clock stands still, so lease expiry cannot be
  // what frees the chunk.
  ASSERT_TRUE(calvane::testing::Eventually([&] { return !t.scheduler->Task(task->id); }, 120s));

  // The chunk is leased again as it was and takes the right bytes.
  auto retry = c.Lease(Background(), a, {"registry"}, {});
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->chunk_index, task->chunk_index);
  BytesStream whole(bytes_of(*retry));
  auto again = c.Upload(Background(), a, *retry, whole);
  ASSERT_TRUE(again) << again.error().message();

  // Once the lease has expired (the next lease sweeps it) the target answers
  // 409: a stale-lease error that carries the target's words.
  auto next = c.Lease(Background(), a, {"registry"}, {});
  ASSERT_TRUE(next);
  // An hour on the manual clock takes the lease past its expiry without any real waiting.
  t.Advance(std::chrono::hours(1));
  auto taken = c.Lease(Background(), a, {"registry"}, {});
  ASSERT_TRUE(taken);
  // The same chunk has now been leased a second time, so next holds an outdated ID for it and its
  // upload must lose to taken.
  ASSERT_EQ(taken->chunk_index, next->chunk_index);
  BytesStream late(bytes_of(*next));
  auto stale = c.Upload(Background(), a, *next, late);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrStaleTaskLease));
  // A stale lease costs one chunk only. A target error, by contrast, ends the whole run, as
  // TargetErrorEndsTheRunAfterTheFinalLine shows.
  EXPECT_FALSE(IsTargetError(stale.error()));
  // The phrase appears twice because the client's own error text comes first and the target's
  // answer follows it.
  EXPECT_EQ(stale.error().message(), "stale task lease: stale task lease " + Quote(next->id));
}

TEST(RemoteClientTest, DisabledHeaderDisablesTheUpstreamOnEveryLane) {
  Target t;
  auto rc = NewRemoteClient(t.base + t.P(""));
  ASSERT_TRUE(rc);
  RemoteClient& c = **rc;
  const egress::Lane a = DirectLane("a"), b = DirectLane("b");
  ASSERT_TRUE(c.Join(Background(), "n", {a, b}));
  // Every chunk is leased, so the next lease answers 204 with the header.
  while (t.scheduler->Lease(LeaseRequest{"local/x", {"gw1"}, {}, t.now()})) {
  }
  // The failure is recorded on the target's side under its own lane local/x, so the node can learn
  // of it only through the answer to its next lease.
  t.scheduler->Health()->Failure("local/x", "registry", egress::kFailureUpstreamFatal, "gone", t.now());
  auto r = c.Lease(Background(), a, {"registry", "gw1"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNoTaskAvailable));
  for (const auto& lane : {a, b}) {
    // The client's health table names lanes as node ID, slash, lane ID, here "n/a" and "n/b". Only
    // lane a asked for a lease, yet b must be disabled as well. The table is read at the real
    // Now(), not at the target's manual time.
    auto st = c.Health()->Status("n/" + lane.id, "registry", Now());
    EXPECT_EQ(st.state, egress::HealthState::kDisabled) << lane.id;
    // The other upstream keeps its state: the disabling applies to the named upstream and does not
    // shut the lane down.
    EXPECT_NE(c.Health()->Status("n/" + lane.id, "gw1", Now()).state, egress::HealthState::kDisabled);
  }
}

TEST(RemoteClientTest, UnexpectedAnswersOfTheTarget) {
  ScriptedTarget s;
  auto rc = NewRemoteClient(s.url());
  ASSERT_TRUE(rc);
  RemoteClient& c = **rc;
  const egress::Lane a = DirectLane("a");
  // Chunk 0 at offset 0 with length 4, which is why the upload bodies below are "abcd". The
  // scripted target does not need to have leased it.
  Task task{"task:x:0:1", 0, 0, 4, "gw1", false};

  // The canned answer is well formed with total 10 and chunk size 4, so the version alone causes
  // the refusal.
  s.On("POST /join", ScriptedTarget::Answer(200, ScriptedTarget::JoinAnswer(2, 10, 4, {}), "application/json"));
  auto v2 = c.Join(Background(), "n", {a});
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "target protocol version 2, want 1");

  s.On("POST /join", ScriptedTarget::Answer(400, "lane ID is empty\n"));
  auto bad = c.Join(Background(), "n", {a});
  ASSERT_FALSE(bad);
  // The target's text is appended to the status without its final newline.
  EXPECT_EQ(bad.error().message(), "target HTTP 400 Bad Request: lane ID is empty");

  s.On("POST /join", ScriptedTarget::Answer(200, "{\"version\":1,", "application/json"));
  auto cut = c.Join(Background(), "n", {a});
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), StartsWith("decode JSON: "));

  s.On("POST /lease", ScriptedTarget::Answer(500, "scheduler broke\n"));
  auto lease = c.Lease(Background(), a, {"gw1"}, {});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "target HTTP 500 Internal Server Error: scheduler broke");
  // A broken scheduler must not look like an empty queue, or the node would go on polling instead
  // of reporting it.
  EXPECT_FALSE(lease.error().Is(kErrNoTaskAvailable));

  // Three classes of upload failure: a 500 is the target's own trouble, a 409 means the lease is
  // stale, and 400 and 404 are plain errors carrying neither mark. The flags must stay exclusive,
  // since they decide whether a run goes on.
  struct UploadCase {
    int status;
    std::string body;
    bool target, stale;
    std::string message;
  } uploads[] = {
      {500, "write part file: no space left on device\n", true, false,
       "target HTTP 500 Internal Server Error: write part file: no space left on device"},
      {409, "stale task lease \"task:x:0:1\"\n", false, true, "stale task lease: stale task lease \"task:x:0:1\""},
      {400, "Content-Length 3, want 4\n", false, false, "target HTTP 400 Bad Request: Content-Length 3, want 4"},
      {404, "unknown task\n", false, false, "target HTTP 404 Not Found: unknown task"},
  };
  for (const auto& u : uploads) {
    s.On("PUT /tasks", ScriptedTarget::Answer(u.status, u.body));
    BytesStream body("abcd");
    auto r = c.Upload(Background(), a, task, body);
    ASSERT_FALSE(r) << u.status;
    EXPECT_EQ(IsTargetError(r.error()), u.target) << u.status;
    EXPECT_EQ(r.error().Is(kErrStaleTaskLease), u.stale) << u.status;
    EXPECT_EQ(r.error().message(), u.message);
  }

  // Giving a task back succeeds on 410 too: once the target has finished, there is nothing left to
  // return.
  for (int status : {204, 410}) {
    s.On("POST /tasks/fail", ScriptedTarget::Answer(status));
    EXPECT_TRUE(c.Fail(Background(), a, task, Error::New("x"))) << status;
  }
  s.On("POST /tasks/fail", ScriptedTarget::Answer(400, "invalid task ID\n"));
  auto failed = c.Fail(Background(), a, task, Error::New("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "target HTTP 400 Bad Request: invalid task ID");
}

TEST(AssistNodeTest, GeneratedNodeIDs) {
  // Host name, a dash, then seven characters from a 32-letter alphabet. That allows 2^35 suffixes,
  // about 34 billion, so two IDs from one host are not expected to collide.
  std::regex shape("build-box-[a-z2-7]{7}");
  auto first = GenerateNodeID([] { return std::string("build-box"); });
  auto second = GenerateNodeID([] { return std::string("build-box"); });
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, shape)) << *first;
  EXPECT_TRUE(std::regex_match(*second, shape)) << *second;
  EXPECT_NE(*first, *second);
  // An empty host name falls back to "node", so an ID never begins with the dash.
  auto nameless = GenerateNodeID([] { return std::string(); });
  ASSERT_TRUE(nameless);
  EXPECT_TRUE(std::regex_match(*nameless, std::regex("node-[a-z2-7]{7}"))) << *nameless;
}

TEST(AssistNodeTest, StatusLinesOnATerminalAndOffOne) {
  const auto t0 = Clock::now();
  // Three MiB, 3145728 bytes. Two seconds after t0 that is 1572864 bytes per second, and after
  // four seconds 786432, the numbers expected below. Both times are passed in, so no real time
  // enters the result.
  Task chunk{"t", 0, 0, 3 * 1048576, "gw1", false};
  for (bool terminal : {true, false}) {
    StringWriter out;
    AssistObserver obs(&out, terminal, t0);
    obs.OnChunkDone(DirectLane("a"), chunk, 1s, Error());
    // A chunk reported with an error adds neither to the count nor to the bytes.
    obs.OnChunkDone(DirectLane("a"), chunk, 1s, Error::New("failed chunks do not count"));
    obs.PrintStatus(false, t0 + 2s);
    obs.PrintStatus(true, t0 + 4s);
    std::string running = "[assist] 1 chunks, " + FormatBytes(3 * 1048576) + " (" + FormatBytes(1572864) + "/s)";
    std::string final = "[assist] finished: 1 chunks, " + FormatBytes(3 * 1048576) + " (avg " +
                        FormatBytes(786432) + "/s)\n";
    if (terminal) {
      // The carriage return and the escape sequence go back to column one and clear the line, so
      // each status overwrites the last. Only the final line ends in a newline.
      EXPECT_EQ(out.str(), "\r\x1b[K" + running + "\r\x1b[K" + final);
    } else {
      EXPECT_EQ(out.str(), final) << "off a terminal only the final line is written";
    }
  }
  // No time passed: speed 0.
  StringWriter out;
  AssistObserver obs(&out, false, t0);
  // Start and end coincide here, so the average must not be computed by dividing by zero seconds.
  EXPECT_EQ(obs.StatusLine(true, t0), "[assist] finished: 0 chunks, " + FormatBytes(0) + " (avg " + FormatBytes(0) + "/s)");
}

TEST(AssistNodeTest, JoinsWithItsExpandedLanes) {
  ScriptedTarget s;
  // Answering 410 ends a run right after its join request, and the body of that request is all
  // this test looks at.
  s.On("POST /join", ScriptedTarget::Answer(410));
  egress::Lane p1, p2;
  p1.id = "127.0.0.1";
  p1.proxy_url = "http://127.0.0.1:9";
  p2.id = "127.0.0.1-2";
  p2.proxy_url = "http://127.0.0.1:10";
  struct Case {
    std::string name;
    int streams;
    std::vector<egress::Lane> lanes;
    std::string node_id;
    std::vector<std::pair<std::string, bool>> want;  // lane ID, direct
  } cases[] = {
      {"system route, automatic", 0, {}, "n1",
       {{"direct#1", true}, {"direct#2", true}, {"direct#3", true}, {"direct#4", true}}},
      {"two proxies at 2", 2, {p1, p2}, "n2",
       {{"127.0.0.1#1", false}, {"127.0.0.1#2", false}, {"127.0.0.1-2#1", false}, {"127.0.0.1-2#2", false}}},
      {"two proxies, automatic", 0, {p1, p2}, "", {{"127.0.0.1", false}, {"127.0.0.1-2", false}}},
  };
  for (const auto& c : cases) {
    AssistOptions o;
    o.session_url = s.url() + "/";
    o.per_proxy_concurrency = c.streams;
    o.lanes = c.lanes;
    o.node_id = c.node_id;
    auto r = RunAssist(Background(), o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "target download already finished") << c.name;
    // The scripted target collects join bodies across the cases, so the last one belongs to this
    // run.
    auto joins = s.joins();
    ASSERT_FALSE(joins.empty());
    auto j = ParseJSON(joins.back());
    ASSERT_TRUE(j) << joins.back();
    JoinRequest got;
    ASSERT_TRUE(ProtocolFromJson(*j, got));
    EXPECT_EQ(got.version, 1);
    if (c.node_id.empty()) {
      // No ID was given, so it is generated from this machine's host name; only the random tail
      // has a known shape.
      EXPECT_TRUE(std::regex_match(got.node_id, std::regex(".+-[a-z2-7]{7}"))) << got.node_id;
    } else {
      EXPECT_EQ(got.node_id, c.node_id);
    }
    std::vector<std::pair<std::string, bool>> lanes;
    for (const auto& l : got.lanes) lanes.emplace_back(l.id, l.direct);
    EXPECT_EQ(lanes, c.want) << c.name;
  }
}

TEST(AssistNodeTest, RunsUntilTheTargetFinishes) {
  // 5 * 65536 + 777 = 328457 bytes, which makes six chunks, the last of 777 bytes. The final
  // status line must show that count.
  const int64_t total = 5 * 64 * 1024 + 777;
  GatewayTarget g(total);
  StringWriter out;
  AssistOptions o;
  o.session_url = g.target.base + g.target.P("");
  o.node_id = "node-a";
  o.per_proxy_concurrency = 2;
  o.lanes = {DirectLane("direct")};
  o.stderr_writer = &out;
  // A short poll period lets idle workers notice the end of the download quickly.
  o.configure_worker = [](Worker& w) { w.poll_period = 10ms; };
  // Starts as a failure, so a run that never stores its outcome cannot pass. The test thread reads
  // it only after join(); ended is atomic because it is read while the node may still be running.
  Result<void> result = Fail("not ended");
  std::atomic<bool> ended{false};
  std::jthread node([&] {
    result = RunAssist(Background(), o);
    ended = true;
  });
  // The node alone delivers every chunk.
  for (int i = 0; i < 6000 && !g.target.scheduler->Done(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits up to 6000 * 10 ms, about a minute, for the last chunk.
  ASSERT_TRUE(g.target.scheduler->Done());
  EXPECT_FALSE(ended.load()) << "the node keeps polling until the target says it has finished";
  // Having all chunks does not end the run by itself; the node stops once the target answers that
  // it has finished.
  g.target.server->MarkFinished();
  node.join();
  ASSERT_TRUE(result) << result.error().message();
  // The receiver is synced before its file is read back and compared with the source.
  ASSERT_TRUE(g.target.receiver->Sync());
  EXPECT_TRUE(testing::ReadFile(g.target.part_path) == g.archive);

  const std::string text = out.str();
  EXPECT_THAT(text, StartsWith("[assist] joined docker.io/library/alpine:3.20 (linux/amd64, " + FormatBytes(total) +
                               ") with 2 lane(s) across 1 upstream(s)\n"));
  EXPECT_THAT(text, HasSubstr("[assist] lane direct#1 -> gateway one READY ("));
  EXPECT_THAT(text, HasSubstr("[assist] lane direct#2 -> gateway one READY ("));
  EXPECT_THAT(text, HasSubstr("\n[assist] finished: 6 chunks, " + FormatBytes(total) + " (avg "));
  EXPECT_TRUE(text.ends_with("/s)\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << "no running lines off a terminal";
  // Two lanes joined under one node ID, so they count as a single node.
  EXPECT_EQ(g.target.tracker->Summary().nodes, 1);
}

TEST(AssistNodeTest, RunEndsWithTheRightMessage) {
  GatewayTarget finished(64 * 1024);
  finished.target.server->MarkFinished();
  // Its plan says 5 bytes while the target's archive has 197608.
  Target direct_plan;  // its direct descriptor's tar plan is not the target's archive
  GatewayTarget open(64 * 1024);
  ScriptedTarget zero, mirror;
  zero.On("POST /join", ScriptedTarget::Answer(200, ScriptedTarget::JoinAnswer(1, 0, 4, {}), "application/json"));
  UpstreamDescriptor m = GatewayAt("http://127.0.0.1:9/archive");
  // Keeps the gateway's other fields and changes the type alone, so the type is what gets refused.
  m.type = "mirror";
  mirror.On("POST /join", ScriptedTarget::Answer(200, ScriptedTarget::JoinAnswer(1, 10, 4, {m}), "application/json"));
  egress::Lane bad_proxy;
  bad_proxy.id = "p";
  bad_proxy.proxy_url = "ftp://127.0.0.1:21";
  // An empty lanes list stands for one direct lane, so only the proxy case needs to supply its
  // own.
  struct Case {
    std::string name;
    std::string url;
    std::vector<egress::Lane> lanes;
    std::string message;  // prefix
  } cases[] = {
      {"no scheme", "127.0.0.1:1/session/x", {}, "invalid assist session URL \"127.0.0.1:1/session/x\""},
      {"finished", finished.target.base + finished.target.P(""), {}, "target download already finished"},
      {"wrong session", open.target.base + "/session/nope", {}, "target HTTP 404 Not Found: 404 page not found"},
      {"tar plan of another archive", direct_plan.base + direct_plan.P(""), {}, "invalid assist tar plan"},
      {"total 0", zero.url(), {}, "invalid assist total or chunk size"},
      {"unknown type", mirror.url(), {}, "unknown upstream type \"mirror\""},
      {"bad lane proxy",
       open.target.base + open.target.P(""),
       {bad_proxy},
       "lane \"n/p\" has unsupported proxy scheme"},
  };
  for (const auto& c : cases) {
    StringWriter out;
    AssistOptions o;
    o.session_url = c.url;
    o.node_id = "n";
    o.lanes = c.lanes.empty() ? std::vector<egress::Lane>{DirectLane("direct")} : c.lanes;
    o.stderr_writer = &out;
    auto r = RunAssist(Background(), o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.message)) << c.name;
    // These runs fail before any worker starts, so no closing summary may be printed.
    EXPECT_EQ(out.str().find("[assist] finished"), std::string::npos) << c.name;
  }
}

TEST(AssistNodeTest, TargetErrorEndsTheRunAfterTheFinalLine) {
  const std::string archive = Pattern(128 * 1024, 3);
  RangeServer ranges(archive);
  ScriptedTarget s;
  s.On("POST /join", ScriptedTarget::Answer(200, ScriptedTarget::JoinAnswer(1, 128 * 1024, 64 * 1024,
                                                                             {GatewayAt(ranges.url())}),
                                            "application/json"));
  // The second half of the 128 KiB archive: chunk 1 at offset 65536, 65536 bytes long.
  Task task{"task:e:1:1", 1, 64 * 1024, 64 * 1024, "gw1", false};
  // Whichever stream asks gets this same task, so all three lanes can run into the failing upload.
  s.On("POST /lease", ScriptedTarget::Answer(200, EncodeJSON(TaskToJson(task)) + "\n", "application/json"));
  s.On("POST /lane-status", ScriptedTarget::Answer(204));
  // The bytes are fetched from the gateway without trouble; storing them fails, and that makes it
  // a target error instead of an upstream one.
  s.On("PUT /tasks", ScriptedTarget::Answer(500, "write part file: no space left on device\n"));
  StringWriter out;
  AssistOptions o;
  o.session_url = s.url();
  o.node_id = "n";
  o.per_proxy_concurrency = 3;
  o.lanes = {DirectLane("direct")};
  o.stderr_writer = &out;
  auto r = RunAssist(Background(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTargetError(r.error()));
  EXPECT_EQ(r.error().message(), "target HTTP 500 Internal Server Error: write part file: no space left on device");
  // The closing line is still written when a run fails after joining. It shows 0 chunks because no
  // upload was accepted.
  EXPECT_TRUE(out.str().ends_with("[assist] finished: 0 chunks, " + FormatBytes(0) + " (avg " + FormatBytes(0) +
                                  "/s)\n"))
      << out.str();
}

TEST(AssistNodeTest, CallerCancelEndsWithoutError) {
  // Forty chunks, so one delivered chunk leaves the scheduler far from done.
  GatewayTarget g(64 * 1024 * 40);
  StringWriter out;
  auto [ctx, cancel] = WithCancel(Background());
  AssistOptions o;
  o.session_url = g.target.base + g.target.P("");
  o.node_id = "n";
  o.lanes = {DirectLane("direct")};
  // With a single stream, no second chunk can complete while the first one is cancelling the run,
  // which keeps the count at exactly 1.
  o.per_proxy_concurrency = 1;
  o.stderr_writer = &out;
  // The first delivered chunk cancels the run.
  o.configure_worker = [&, cancel = cancel](Worker& w) {
    // Sits in front of the worker's own observer and forwards both events to it, so the status
    // output keeps working.
    struct CancelOnChunk : WorkerObserver {
      std::shared_ptr<WorkerObserver> inner;
      CancelFunc cancel;
      void OnChunkDone(const egress::Lane& l, const Task& t, Duration d, const Error& e) override {
        // Forward first, then cancel: the chunk must be counted before the run begins to wind
        // down, or the final line could miss it.
        inner->OnChunkDone(l, t, d, e);
        cancel();
      }
      void OnProbe(const egress::Lane& l, const UpstreamPtr& u, bool ok, double s, const Error& e) override {
        inner->OnProbe(l, u, ok, s, e);
      }
    };
    auto wrap = std::make_shared<CancelOnChunk>();
    // The worker already has its observer when this hook runs. It has to be saved before the
    // assignment below replaces it.
    wrap->inner = w.observer;
    wrap->cancel = cancel;
    w.observer = wrap;
  };
  auto r = RunAssist(ctx, o);
  // Stopping at the caller's wish counts as success, even though the download is incomplete.
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(g.target.scheduler->Done());
  EXPECT_THAT(out.str(), HasSubstr("[assist] finished: 1 chunks, "));
}

}  // namespace
}  // namespace calvane::multipull
