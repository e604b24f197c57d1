#include "multipull/assist/session_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "multipull/assist/assist_fixture.h"
#include "support/test_archive.h"
#include "support/eventually.h"

namespace calvane::multipull {
namespace {

using namespace assisttest;
using testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Error answers are plain text with one newline after the message. The transport error is printed
// along with the body, so a request that never got an answer is not mistaken for one with a wrong
// status.
void ExpectMessage(const Answer& a, int status, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.body << a.err.message();
  EXPECT_EQ(a.body, message + "\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
}

// Byte strings compared without printing them.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Stops at the first mismatch or at the end of the shorter string. For "abc" and "abd" it
  // reports 2; if one string is a prefix of the other, it reports the shorter length.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << i;
}

void ExpectEmpty(const Answer& a, int status) {
  EXPECT_EQ(a.status, status) << a.body << a.err.message();
  EXPECT_EQ(a.body, "");
}

using calvane::testing::GateReader;

// An upload of a chunk whose sender stops halfway and stays silent until
// Finish lets it send the rest.
class HalfSentUpload {
 public:
  // The task's ID and length are copied into the thread, but the Target is held by reference and
  // must outlive this object. The thread also keeps a pointer to this object and starts sending at
  // once.
  HalfSentUpload(Target& t, const Task& task, const std::string& bytes)
      : gate_(bytes, bytes.size() / 2), sender_([this, &t, id = task.id, length = task.length] {
          answer_ = t.CallReader("PUT", t.P("/tasks/" + id), gate_, length);
        }) {}
  bool WaitSilent() { return gate_.WaitAtGate(); }
  Answer Finish() {
    // The gate has to open before the join, or the sender would stay blocked at the halfway point
    // and the join would not return. Joining first also makes it sound to read answer_, which the
    // sender writes. Call this once, since a joined thread can't be joined again.
    gate_.Release();
    sender_.join();
    return answer_;
  }

 private:
  GateReader gate_;
  Answer answer_;
  // Declared last so that the thread starts after the gate and the answer exist, and is joined by
  // its destructor before they are destroyed.
  std::jthread sender_;
};

TEST(NewSessionServerTest, RefusesEmptyOrSlashedSessionIDs) {
  for (const std::string id : {"", "a/b", "/"}) {
    auto s = NewSessionServer(id, ArchiveSummary{}, {}, nullptr, nullptr, nullptr, 0);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), "invalid assist session ID");
  }
  auto s = NewSessionServer("abc", ArchiveSummary{}, {}, nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Prefix(), "/session/abc");
  EXPECT_FALSE((*s)->HasJoinedLanes());
}

TEST(NewSessionServerTest, KeepsItsOwnCopyOfTheDescriptors) {
  auto list = Descriptors();
  auto s = NewSessionServer("abc", ArchiveSummary{}, list, nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(s);
  list[0].id = "changed";
  EXPECT_TRUE((*s)->advertised("registry"));
  EXPECT_TRUE((*s)->advertised("gw1"));
  EXPECT_FALSE((*s)->advertised("changed"));
  EXPECT_FALSE((*s)->advertised(""));
}

// ---- routing ----

TEST(SessionRoutesTest, UnknownRoutesAndMethodsAnswer404) {
  Target t;
  // With a lane joined, a 404 can't be put down to a session without lanes. The text matters too:
  // "404 page not found" means no route matched, while an unjoined lane gets a different message.
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  // The rows include near misses: text stuck directly onto the prefix, a trailing slash, an ID of
  // two segments, and "/tasks/fail", which has no ID in front of "fail".
  struct Case {
    std::string method;
    std::string path;
  } cases[] = {
      {"GET", t.P("/join")},
      {"PUT", t.P("/join")},
      {"GET", t.P("/lease")},
      {"GET", t.P("/lane-status")},
      {"POST", "/session/other/join"},
      {"POST", t.P("x/join")},
      {"POST", t.P("")},
      {"POST", t.P("/")},
      {"GET", "/"},
      {"PUT", t.P("/tasks/a/b")},
      {"PUT", t.P("/tasks/a%2Fb")},  // decoded before routing, as the layer below does
      {"POST", t.P("/tasks/x")},
      {"POST", t.P("/tasks/fail")},
      {"GET", t.P("/tasks/x/fail")},
      {"DELETE", t.P("/tasks/x")},
      {"POST", t.P("/join/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectMessage(t.Call(c.method, c.path, std::string("{}")), 404, "404 page not found");
  }
}

TEST(SessionRoutesTest, MountsUnderASharedRouter) {
  Target t;
  http::Router router;
  router.Handle("GET", "/other", [](http::ServerRequest&, http::ServerResponse& r) { r.body = "other"; });
  // The router already holds a foreign route, which must keep working after the session's routes
  // are added.
  t.server->Mount(router);
  // The listener calls the router through a reference, so the router has to outlive it.
  auto h = http::Server::Listen("127.0.0.1:0", [&router](http::ServerRequest& q, http::ServerResponse& r) { router(q, r); });
  ASSERT_TRUE(h);
  // From here on the Target's requests go to the new listener instead of its own, which lets the
  // same helpers be used against the shared router.
  t.base = "http://" + (*h)->Addr();
  EXPECT_EQ(t.Call("GET", "/other").body, "other");
  EXPECT_EQ(t.Join("n1", {"a"}).status, 200);
  ExpectMessage(t.Call("POST", "/session/zzz/join", std::string("{}")), 404, "404 page not found");
  (*h)->Close();
}

// ---- join ----

TEST(JoinTest, AnswersThePlanAndUpstreamsByteForByte) {
  Target t;
  auto a = t.Join("node-1", {"direct#1", "direct#2"});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  // The total of 197608 is 3 * 65536 + 1000, so the plan describes four chunks with a short last
  // one. The direct upstream carries its tar plan and no priority, while the gateway carries a
  // priority and its download address and token.
  EXPECT_EQ(a.body,
            "{\"version\":1,\"image\":\"docker.io/library/alpine:3.20\",\"platform\":\"linux/amd64\","
            "\"etag\":\"\\\"etag-1\\\"\",\"total\":197608,\"chunk_size\":65536,\"upstreams\":["
            "{\"type\":\"direct\",\"id\":\"registry\",\"name\":\"registry \\u003cmirror\\u003e \\u0026 co\","
            "\"repository\":\"library/alpine\",\"tar_plan\":{\"total\":5}},"
            "{\"type\":\"gateway\",\"priority\":1,\"id\":\"gw1\",\"name\":\"gateway one\","
            "\"download_url\":\"https://gw.invalid/s/1\",\"download_token\":\"dl-token\"}]}\n");
  EXPECT_TRUE(t.server->HasJoinedLanes());
  EXPECT_EQ(t.tracker->Summary().lanes, 2);
  EXPECT_EQ(t.tracker->Summary().nodes, 1);
}

TEST(JoinTest, RefusesBadRequests) {
  Target t;
  // The well-formed rows that break a rule share a single message, whichever of version, node or
  // lanes is at fault. A node ID made of blanks counts as missing.
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"not JSON", "hello", "decode JSON: ..."},
      {"empty body", "", "decode JSON: EOF"},
      {"cut off", "{\"version\":1,", "decode JSON: unexpected EOF"},
      {"wrong type", "{\"version\":\"1\"}", "decode JSON: ..."},
      {"version 2", R"({"version":2,"node_id":"n","lanes":[{"id":"a"}]})",
       "invalid protocol version, node_id, or lanes"},
      {"no version", R"({"node_id":"n","lanes":[{"id":"a"}]})", "invalid protocol version, node_id, or lanes"},
      {"blank node", R"({"version":1,"node_id":" \t","lanes":[{"id":"a"}]})",
       "invalid protocol version, node_id, or lanes"},
      {"no lanes", R"({"version":1,"node_id":"n","lanes":[]})", "invalid protocol version, node_id, or lanes"},
      {"null lanes", R"({"version":1,"node_id":"n","lanes":null})", "invalid protocol version, node_id, or lanes"},
      {"JSON null", "null", "invalid protocol version, node_id, or lanes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = t.Call("POST", t.P("/join"), c.body);
    EXPECT_EQ(a.status, 400);
    // Cuts the three dots off, so "decode JSON: ..." is compared as the prefix "decode JSON: ".
    if (c.message.ends_with("...")) {
      EXPECT_THAT(a.body, StartsWith(c.message.substr(0, c.message.size() - 3)));
    } else {
      EXPECT_EQ(a.body, c.message + "\n");
    }
  }
  // The rows ran against the same server, so this shows that none of the refused requests left a
  // lane behind.
  EXPECT_FALSE(t.server->HasJoinedLanes());
}

TEST(JoinTest, UnknownKeysAreIgnoredAndTrailingDataIsLeft) {
  Target t;
  // Unknown keys appear both at the top and inside a lane, and the text after the closing brace is
  // not JSON. The lease afterwards shows that the lane was really registered.
  auto a = t.Call("POST", t.P("/join"),
                  std::string(R"({"version":1,"extra":[1,{"x":2}],"node_id":"n","lanes":[{"id":"a","proxy":"p"}]} trailing)"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(t.Lease("n", "a").status, 200);
}

TEST(JoinTest, BlankLaneIDStopsTheJoinButKeepsTheLanesBeforeIt) {
  Target t;
  // Lanes are registered one by one in list order, with no rollback: "a" is in before the blank ID
  // is met, and "b" is not reached. A 400 to a join therefore doesn't mean that nothing was
  // joined.
  auto a = t.Join("n1", {"a", "  ", "b"});
  ExpectMessage(a, 400, "lane ID is empty");
  EXPECT_TRUE(t.server->HasJoinedLanes());
  EXPECT_EQ(t.tracker->Summary().lanes, 1);
  EXPECT_EQ(t.Lease("n1", "a").status, 200);
  ExpectMessage(t.Lease("n1", "b"), 404, "lane has not joined");
}

TEST(JoinTest, AfterMarkFinishedAnswers410WithoutReadingTheBody) {
  Target t;
  // Once finished, the state is checked before the body. If the body were decoded first, the text
  // below would get a 400 instead of 410.
  t.server->MarkFinished();
  ExpectEmpty(t.Call("POST", t.P("/join"), std::string("not json at all")), 410);
  ExpectEmpty(t.Join("n1", {"a"}), 410);
  EXPECT_FALSE(t.server->HasJoinedLanes());
}

TEST(JoinTest, RejoinReplacesTheLaneUnderItsKey) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  // Node and lane together form the key. Joining "a" again replaces it, so the count goes from 1
  // to 2 and not to 3.
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  EXPECT_EQ(t.tracker->Summary().lanes, 2);
  // Another node's lane of the same ID is another lane.
  ASSERT_EQ(t.Join("n2", {"a"}).status, 200);
  EXPECT_EQ(t.tracker->Summary().lanes, 3);
  EXPECT_EQ(t.tracker->Summary().nodes, 2);
}

TEST(JoinTest, WorksWithoutATracker) {
  Target t({.tracker = false});
  EXPECT_EQ(t.Join("n1", {"a"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  EXPECT_EQ(t.Call("POST", t.P("/tasks/" + task.id + "/fail")).status, 204);
  LaneStatusRequest st{"n1", "a", "registry", {}};
  EXPECT_EQ(t.Call("POST", t.P("/lane-status"), EncodeJSON(ProtocolToJson(st))).status, 204);
}

// ---- lease ----

TEST(LeaseTest, HandsOutTasksInChunkOrderAsJSON) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  auto a = t.Lease("n1", "a");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "{\"id\":\"" + TaskID(0, 1) +
                        "\",\"chunk_index\":0,\"offset\":0,\"length\":65536,\"gateway_id\":\"registry\"}\n");
  EXPECT_FALSE(a.headers.Has(kDisabledHeader));
  // The default ready list led to "registry" above; naming gw1 alone moves the lease there. The
  // chunk order is shared across upstreams, so this is chunk 1 and not a fresh start at 0.
  auto second = t.LeasedTask(t.Lease("n1", "a", {"gw1"}));
  EXPECT_EQ(second.chunk_index, 1);
  EXPECT_EQ(second.gateway_id, "gw1");
}

TEST(LeaseTest, LaneMustHaveJoinedUnderTheSameNode) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  ExpectMessage(t.Lease("n2", "a"), 404, "lane has not joined");
  ExpectMessage(t.Lease("n1", "b"), 404, "lane has not joined");
  ExpectMessage(t.Lease("", "n1/a"), 404, "lane has not joined");
  // A body of the wrong shape gets 400, whereas a well-formed one naming an unknown lane gets 404.
  // The empty node with lane "n1/a" above must not be taken for lane "a" of node "n1".
  auto bad = t.Call("POST", t.P("/lease"), std::string("[1,2]"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("decode JSON: "));
}

TEST(LeaseTest, FiltersReadyUpstreamsAndListsDisabledOnes) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  // Not advertised: dropped without a word, so nothing is left to lease on.
  auto a = t.Lease("n1", "a", {"elsewhere"});
  ExpectEmpty(a, 204);
  EXPECT_FALSE(a.headers.Has(kDisabledHeader));

  // The failure is recorded for another lane, but a fatal one disables the upstream for the whole
  // session, so n1's lane is told about it as well.
  t.scheduler->Health()->Failure("local/direct", "registry", egress::kFailureUpstreamFatal, "gone", t.now());
  a = t.Lease("n1", "a", {"elsewhere", "registry"});
  ExpectEmpty(a, 204);
  // The header names upstreams that are advertised and disabled. "elsewhere" is not advertised and
  // stays out of it.
  EXPECT_THAT(a.headers.Values(kDisabledHeader), ElementsAre("registry"));

  t.scheduler->Health()->Failure("local/direct", "gw1", egress::kFailureUpstreamFatal, "gone", t.now());
  a = t.Lease("n1", "a", {"gw1", "registry"});
  ExpectEmpty(a, 204);
  EXPECT_THAT(a.headers.Values(kDisabledHeader), ElementsAre("gw1", "registry"));
}

TEST(LeaseTest, DisabledHeaderTravelsWithATask) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  t.scheduler->Health()->Failure("local/direct", "registry", egress::kFailureUpstreamFatal, "gone", t.now());
  auto a = t.Lease("n1", "a", {"registry", "gw1"});
  auto task = t.LeasedTask(a);
  // The disabled upstream is skipped and the next ready one serves the lease; the header still
  // tells the lane to stop offering the other.
  EXPECT_EQ(task.gateway_id, "gw1");
  EXPECT_THAT(a.headers.Values(kDisabledHeader), ElementsAre("registry"));
}

TEST(LeaseTest, NothingToLeaseIs204BeforeFinishAnd410After) {
  // Total and chunk size are equal, so there is a single chunk and the second lane finds nothing
  // pending.
  Target t({.chunk = 1000, .total = 1000});
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  t.LeasedTask(t.Lease("n1", "a"));
  // The only chunk is leased and too young for a backup on its gateway.
  ExpectEmpty(t.Lease("n1", "b"), 204);
  ExpectEmpty(t.Lease("n1", "b", {}), 204);
  // A 204 means ask again later and a 410 means stop. The switch comes from MarkFinished, even
  // though the leased chunk was never uploaded, and a garbage body no longer matters.
  t.server->MarkFinished();
  ExpectEmpty(t.Lease("n1", "b"), 410);
  ExpectEmpty(t.Call("POST", t.P("/lease"), std::string("garbage")), 410);
}

// ---- joiner bounds ----

TEST(JoinerBoundsTest, NodesAndLanesPerNodeAreCappedAndSilentNodesMakeRoom) {
  Target t;
  for (int i = 0; i < kAssistMaxNodes; ++i) {
    ASSERT_EQ(t.Join("n" + std::to_string(i), {"a"}).status, 200) << i;
  }
  ExpectMessage(t.Join("one-too-many", {"a"}), 429, "too many assist nodes (at most 256)");
  // A joined node may add lanes up to its own cap.
  std::vector<std::string> lanes;
  for (int i = 1; i < kAssistMaxLanesPerNode; ++i) lanes.push_back("l" + std::to_string(i));
  lanes.push_back("l-extra");
  ExpectMessage(t.Join("n0", lanes), 429, "too many lanes for one node (at most 64)");
  lanes.pop_back();
  EXPECT_EQ(t.Join("n0", lanes).status, 200);
  EXPECT_EQ(t.server->NodeCount(), kAssistMaxNodes);
  EXPECT_EQ(t.server->LaneCount(), kAssistMaxNodes - 1 + kAssistMaxLanesPerNode);
  EXPECT_EQ(t.tracker->Summary().nodes, kAssistMaxNodes);

  // Nodes silent for 30 s with nothing under way are forgotten when a new
  // one needs the room: n5 asked for work a second ago, n6 has been
  // uploading for all that time.
  auto task = t.LeasedTask(t.Lease("n6", "a"));
  GateReader gate(std::string(static_cast<size_t>(task.length), 'x'), 10);
  std::promise<Answer> sent;
  std::jthread uploader(
      [&] { sent.set_value(t.CallReader("PUT", t.P("/tasks/" + http::PathEscape(task.id)), gate, task.length)); });
  ASSERT_TRUE(Eventually([&] { return t.receiver->LiveReceivedBytes() >= 10; }, 60s)) << "the upload never started";
  t.Advance(29s);
  ExpectEmpty(t.Lease("n5", "a", {}), 204);
  t.Advance(1s);
  EXPECT_EQ(t.Join("fresh", {"a"}).status, 200);
  EXPECT_EQ(t.server->NodeCount(), 3);
  EXPECT_EQ(t.server->LaneCount(), 3);
  EXPECT_EQ(t.tracker->Summary().nodes, 3);
  EXPECT_EQ(t.tracker->Summary().lanes, 3);
  ExpectMessage(t.Lease("n7", "a"), 404, "lane has not joined");
  EXPECT_TRUE(t.server->HasJoinedLanes());
  gate.Release();
  auto done = sent.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  ExpectEmpty(done.get(), 204);
}

// A node forgotten while its upload was on its way, and joined again before
// that upload ended, still holds its place while its next upload runs.
TEST(JoinerBoundsTest, ANodeForgottenAndJoinedAgainMidUploadKeepsCountingItsUploads) {
  Target t;
  auto fill = [&](const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(t.Join(prefix + std::to_string(i), {"a"}).status, 200) << i;
  };
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  auto first = t.LeasedTask(t.Lease("n1", "a"));
  auto second = t.LeasedTask(t.Lease("n1", "b"));
  fill("g", kAssistMaxNodes - 1);
  t.Advance(30s);
  ASSERT_EQ(t.Join("fresh", {"a"}).status, 200);
  ASSERT_EQ(t.server->NodeCount(), 1) << "every silent node was forgotten";

  // The lease outlives the forgetting: the node uploads, joins again while
  // the body is on its way, and the upload ends.
  {
    HalfSentUpload upload(t, first, std::string(static_cast<size_t>(first.length), 'x'));
    ASSERT_TRUE(upload.WaitSilent());
    ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
    ExpectEmpty(upload.Finish(), 204);
  }

  // Its next upload keeps it while the room is made again.
  HalfSentUpload upload(t, second, std::string(static_cast<size_t>(second.length), 'y'));
  ASSERT_TRUE(upload.WaitSilent());
  fill("h", kAssistMaxNodes - 2);
  t.Advance(30s);
  ASSERT_EQ(t.Join("last", {"a"}).status, 200);
  EXPECT_EQ(t.server->NodeCount(), 2) << "the uploading node and the new one";
  EXPECT_NE(t.Lease("n1", "a").status, 404);
  ExpectEmpty(upload.Finish(), 204);
}

// ---- lane status ----

std::string StatusBody(const std::string& node, const std::string& lane, const std::string& gw,
                       egress::GatewayStatus st) {
  return EncodeJSON(ProtocolToJson(LaneStatusRequest{node, lane, gw, st}));
}

TEST(LaneStatusTest, DisabledDirectUpstreamIsDisabledForTheReportingNodeOnly) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  ASSERT_EQ(t.Join("n2", {"b"}).status, 200);
  egress::GatewayStatus st;
  st.upstream_disabled = true;
  st.state = egress::HealthState::kDisabled;
  st.last_error = "registry answered 401";

  ExpectEmpty(t.Call("POST", t.P("/lane-status"), StatusBody("n1", "a", "gw1", st)), 204);
  ExpectEmpty(t.Call("POST", t.P("/lane-status"), StatusBody("n1", "a", "registry", st)), 204);
  // One node's word never takes an upstream from the target or the others.
  EXPECT_FALSE(t.scheduler->Health()->UpstreamDisabled("registry"));
  EXPECT_FALSE(t.scheduler->Health()->UpstreamDisabled("gw1"));
  EXPECT_FALSE(t.scheduler->AllDisabled());
  auto other = t.Lease("n2", "b", {"registry"});
  EXPECT_EQ(t.LeasedTask(other).gateway_id, "registry");
  EXPECT_TRUE(other.headers.Values(kDisabledHeader).empty());

  // Every lane of the reporting node, also one that joins later, is no
  // longer given the direct upstream; the gateway it may still use.
  ASSERT_EQ(t.Join("n1", {"a2"}).status, 200);
  for (const char* lane : {"a", "a2"}) {
    SCOPED_TRACE(lane);
    ExpectEmpty(t.Lease("n1", lane, {"registry"}), 204);
  }
  EXPECT_EQ(t.LeasedTask(t.Lease("n1", "a2", {"registry", "gw1"})).gateway_id, "gw1");
}

TEST(LaneStatusTest, ReadySpeedFeedsTheSchedulerAndTheTracker) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  egress::GatewayStatus st;
  st.state = egress::HealthState::kReady;
  st.ewma_speed = 4096;
  st.successes = 3;
  ExpectEmpty(t.Call("POST", t.P("/lane-status"), StatusBody("n1", "a", "gw1", st)), 204);
  // Starts at zero so that a missing gw1 entry fails the check below. The first ready sample is
  // taken whole, making the average exactly 4096.
  double speed = 0;
  for (const auto& m : t.scheduler->GatewaySnapshots()) {
    if (m.gateway_id == "gw1") speed = m.global_ewma;
  }
  EXPECT_EQ(speed, 4096);
  EXPECT_EQ(t.tracker->Summary().ready_lanes, 1);

  // Not READY: the speed is not taken.
  st.state = egress::HealthState::kCooldown;
  // The speed is nonzero so that taking it by mistake would show; "registry" has no earlier
  // sample, and its average must remain 0.
  st.ewma_speed = 1;
  ExpectEmpty(t.Call("POST", t.P("/lane-status"), StatusBody("n1", "a", "registry", st)), 204);
  for (const auto& m : t.scheduler->GatewaySnapshots()) {
    if (m.gateway_id == "registry") {
      EXPECT_EQ(m.global_ewma, 0);
    }
  }
}

TEST(LaneStatusTest, NeedsAJoinedLaneButNoUnfinishedSession) {
  Target t;
  ExpectMessage(t.Call("POST", t.P("/lane-status"), StatusBody("n1", "a", "gw1", {})), 404, "lane has not joined");
  // No lane has joined yet, so the 400 shows that the body is decoded before the lane is looked
  // up.
  auto bad = t.Call("POST", t.P("/lane-status"), std::string(R"({"status":{"state":"SLEEPY"}})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("decode JSON: "));
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  // Unlike join and lease, a status report is still accepted after the session has finished.
  t.server->MarkFinished();
  ExpectEmpty(t.Call("POST", t.P("/lane-status"), StatusBody("n1", "a", "gw1", {})), 204);
}

// ---- upload ----

TEST(UploadTest, EveryChunkLandsInThePartFileByteForByte) {
  Target t;
  const std::string archive = Pattern(t.options.total);
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  // Four leases cover the archive: offsets 0, 65536, 131072 and 196608, the last with 1000 bytes.
  for (int i = 0; i < 4; ++i) {
    auto task = t.LeasedTask(t.Lease("n1", "a"));
    ASSERT_EQ(task.chunk_index, i);
    ExpectEmpty(t.Upload(task.id, archive.substr(static_cast<size_t>(task.offset), static_cast<size_t>(task.length))),
                204);
  }
  EXPECT_TRUE(t.scheduler->Done());
  EXPECT_TRUE(t.receiver->Sync());
  EXPECT_TRUE(SameBytes(testing::ReadFile(t.part_path), archive));
}

TEST(UploadTest, BodyIsStreamedIntoThePartFileAsItArrives) {
  // A chunk of several upload buffers: it never waits whole in memory.
  constexpr int64_t kBig = 4 * static_cast<int64_t>(kUploadBufferBytes);
  Target t({.chunk = kBig, .total = kBig});
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  const std::string bytes = Pattern(task.length, 3);
  const size_t written = 2 * kUploadBufferBytes;
  const size_t sent = written + 100;
  GateReader gate(bytes, sent);
  Answer answer;
  std::jthread sender([&] { answer = t.CallReader("PUT", t.P("/tasks/" + task.id), gate, task.length); });
  ASSERT_TRUE(gate.WaitAtGate());
  // While the rest has not been sent, every byte that came is counted and
  // every full buffer of them is on disk (the file gets whole buffers).
  EXPECT_TRUE(Eventually(
      [&] {
        return t.receiver->LiveReceivedBytes() == static_cast<int64_t>(sent) &&
               t.PartBytes(0, static_cast<int64_t>(written)) == bytes.substr(0, written);
      },
      60s))
      << t.receiver->LiveReceivedBytes() << " of " << sent << " bytes counted";
  gate.Release();
  sender.join();
  ExpectEmpty(answer, 204);
  EXPECT_TRUE(SameBytes(t.PartBytes(0, task.length), bytes));
}

TEST(UploadTest, WrongOrMissingContentLengthIsRefusedAndTheLeaseKept) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  const std::string bytes = Pattern(task.length);
  const std::string path = t.P("/tasks/" + task.id);
  // One byte too few, one too many, an unknown length and no body at all are refused alike. The
  // message gives the declared length, and -1 stands for unknown.
  ExpectMessage(t.Call("PUT", path, bytes.substr(1)), 400, "Content-Length 65535, want 65536");
  ExpectMessage(t.Call("PUT", path, bytes + "x"), 400, "Content-Length 65537, want 65536");
  ExpectMessage(t.Call("PUT", path, bytes, -1), 400, "Content-Length -1, want 65536");
  ExpectMessage(t.Call("PUT", path), 400, "Content-Length 0, want 65536");
  // The refused requests must not use up the lease: the same task ID is still open and takes the
  // correct upload afterwards.
  auto lookup = t.scheduler->Task(task.id);
  ASSERT_TRUE(lookup);
  EXPECT_FALSE(lookup->finished);
  ExpectEmpty(t.Upload(task.id, bytes), 204);
}

TEST(UploadTest, WrongArchiveBytesAreRefusedAndTheChunkIsLeasedAgainAtOnceButNotToThatLane) {
  testing::Archive archive = testing::MakeArchive({9000, 3000});
  Target t({.chunk = 4096, .total = archive.plan->total, .layout = ArchiveLayout::FromTarPlan(archive.plan)});
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  const auto& layer = archive.plan->layers[1];
  // Finds the chunk holding the second layer's header by whole division: a header at byte 10000
  // would be in chunk 2, which covers 8192 to 12287.
  const int chunk = static_cast<int>(layer.tar_header_offset / 4096);
  Task task;
  for (;;) {
    task = t.LeasedTask(t.Lease("n1", "a"));
    // Chunks before the wanted one are uploaded properly to get them out of the way. The empty ID
    // ends the loop when a lease brought no task, which would otherwise repeat forever.
    if (task.chunk_index == chunk || task.id.empty()) break;
    ExpectEmpty(
        t.Upload(task.id, archive.bytes.substr(static_cast<size_t>(task.offset), static_cast<size_t>(task.length))),
        204);
  }
  ASSERT_EQ(task.chunk_index, chunk);
  std::string bad = archive.bytes.substr(static_cast<size_t>(task.offset), static_cast<size_t>(task.length));
  // Flipping one bit keeps the length right, so the upload passes the Content-Length check and is
  // refused for its content. The subtraction turns the archive position into a position within the
  // chunk.
  bad[static_cast<size_t>(layer.tar_header_offset + 150 - task.offset)] ^= 0x01;  // the header checksum
  auto refused = t.Upload(task.id, bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr(fmt::format("archive byte {} (tar header of layer {}) differs from the plan",
                                                  layer.tar_header_offset + 150, layer.digest)));
  EXPECT_FALSE(t.scheduler->Task(task.id)) << "the lease is given back without waiting for it to expire";

  // The lane that sent it is not given that upstream again; another is, and
  // the upstream itself stays usable.
  EXPECT_EQ(t.Lease("n1", "a").status, 204);
  EXPECT_FALSE(t.scheduler->Health()->UpstreamDisabled("registry"));
  auto again = t.LeasedTask(t.Lease("n1", "b"));
  EXPECT_EQ(again.chunk_index, chunk);
  ExpectEmpty(
      t.Upload(again.id, archive.bytes.substr(static_cast<size_t>(again.offset), static_cast<size_t>(again.length))),
      204);
  // The refused upload counts as one error; the 204 to the lane that was turned away does not add
  // another.
  EXPECT_EQ(t.tracker->Summary().errors, 1u);
}

TEST(UploadTest, ShortBodyIsA400AndGivesTheChunkBackAtOnce) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  // Declares the right length, then the sender stops early, as a node does
  // when it is killed: such a node never calls the fail route.
  class Short : public Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      if (sent) return Fail(Error::New("sender broke off"));
      sent = true;
      std::fill_n(buf.data(), std::min<size_t>(buf.size(), 100), 'x');
      return std::min<size_t>(buf.size(), 100);
    }
    bool sent = false;
  } body;
  auto a = t.CallReader("PUT", t.P("/tasks/" + task.id), body, task.length);
  // The sender's own failure ends the request; the target is left clean.
  EXPECT_TRUE(a.err || a.status == 400) << a.status;
  // The lease is given back without waiting for the lane's silence limit:
  // the next lease of any lane is that chunk again, not a backup copy.
  EXPECT_TRUE(Eventually([&] { return !t.scheduler->Task(task.id); }));
  auto again = t.LeasedTask(t.Lease("n1", "b"));
  EXPECT_EQ(again.chunk_index, task.chunk_index);
  EXPECT_FALSE(again.is_backup);
  ExpectEmpty(t.Upload(again.id, Pattern(again.length)), 204);
  EXPECT_TRUE(SameBytes(t.PartBytes(again.offset, again.length), Pattern(again.length)));
  // A node that does call the fail route afterwards is answered as usual.
  ExpectEmpty(t.Call("POST", t.P("/tasks/" + task.id + "/fail"), ""), 204);
  EXPECT_EQ(t.Upload(task.id, Pattern(task.length)).status, 409);
}

TEST(UploadTest, StaleAndCompletedTasks) {
  // Gives three chunks of 1000, 1000 and 500 bytes, at offsets 0, 1000 and 2000.
  Target t({.chunk = 1000, .total = 2500});
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  const std::string archive = Pattern(2500);
  auto chunk = [&](const Task& k) {
    return archive.substr(static_cast<size_t>(k.offset), static_cast<size_t>(k.length));
  };

  // Unknown ID.
  ExpectMessage(t.Upload("task:nope:0:1", "x"), 409, "stale task lease \"task:nope:0:1\"");

  // Expired lease: the sweep gives the chunk to someone else.
  auto first = t.LeasedTask(t.Lease("n1", "a"));
  // An hour is past the lease's lifetime. The next lease call notices this and hands chunk 0 out
  // under a new ID, which makes the first ID stale.
  t.Advance(std::chrono::hours(1));
  auto again = t.LeasedTask(t.Lease("n1", "b"));
  ASSERT_EQ(again.chunk_index, first.chunk_index);
  ExpectMessage(t.Upload(first.id, chunk(first)), 409, "stale task lease " + Quote(first.id));

  // A completed task uploaded once more is accepted and discarded.
  ExpectEmpty(t.Upload(again.id, chunk(again)), 204);
  // The second body has the right length but different bytes. It is answered with 204, and the
  // check below shows that the original bytes stayed in the file.
  ExpectEmpty(t.Upload(again.id, std::string(static_cast<size_t>(again.length), 'z')), 204);
  EXPECT_TRUE(SameBytes(t.PartBytes(again.offset, again.length), chunk(again)));

  // A backup whose primary completed meanwhile is stale.
  auto c1 = t.LeasedTask(t.Lease("n1", "a"));
  auto c2 = t.LeasedTask(t.Lease("n1", "a"));
  ASSERT_EQ(c2.chunk_index, 2);
  ExpectEmpty(t.Upload(c1.id, chunk(c1)), 204);
  // Chunks 0 and 1 are done and chunk 2 is leased, so nothing is pending. After five seconds the
  // lease is old enough for another lane to get a backup of it.
  t.Advance(std::chrono::seconds(5));
  auto backup = t.LeasedTask(t.Lease("n1", "b"));
  ASSERT_TRUE(backup.is_backup);
  ASSERT_EQ(backup.chunk_index, 2);
  ExpectEmpty(t.Upload(c2.id, chunk(c2)), 204);
  // The chunk is complete either way, but the answer depends on the ID: repeating the one that
  // completed it gives 204, while the one that lost gives 409.
  ExpectMessage(t.Upload(backup.id, chunk(backup)), 409, "stale task lease " + Quote(backup.id));
  EXPECT_TRUE(t.scheduler->Done());
  EXPECT_TRUE(SameBytes(testing::ReadFile(t.part_path), archive));
}

TEST(UploadTest, InvalidTaskIDAndClosedReceiver) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  // "%25zz" arrives as "%zz", which is no escape.
  ExpectMessage(t.Call("PUT", t.P("/tasks/%25zz"), std::string("x")), 400, "invalid task ID");
  ExpectMessage(t.Call("POST", t.P("/tasks/%25zz/fail")), 400, "invalid task ID");

  auto task = t.LeasedTask(t.Lease("n1", "a"));
  // The lease is taken before closing, so the 500 comes from the receiver and not from a missing
  // task.
  ASSERT_TRUE(t.receiver->Close());
  // The receiver reports its own closing as a target failure: the node stops.
  ExpectMessage(t.Upload(task.id, Pattern(task.length)), 500, "receiver is closed");
}

TEST(UploadTest, SecondUploadOfATaskWhileTheFirstRunsIsRefused) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  const std::string bytes = Pattern(task.length);
  GateReader gate(bytes, 10);
  Answer first;
  std::jthread sender([&] { first = t.CallReader("PUT", t.P("/tasks/" + task.id), gate, task.length); });
  ASSERT_TRUE(gate.WaitAtGate());
  // Waits until the receiver has counted the 10 bytes. Without this the second upload could arrive
  // first and be the one that is let in.
  ASSERT_TRUE(Eventually([&] { return t.receiver->LiveReceivedBytes() == 10; }));
  ExpectMessage(t.Upload(task.id, bytes), 400, "task upload already active " + Quote(task.id));
  gate.Release();
  sender.join();
  // The refusal of the second request must not disturb the first, which still completes.
  ExpectEmpty(first, 204);
}

TEST(UploadTest, UploadLimitQueuesAndAnAbandonedWaitLeavesNothing) {
  Target t({.upload_limit = 1});
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  auto k0 = t.LeasedTask(t.Lease("n1", "a"));
  auto k1 = t.LeasedTask(t.Lease("n1", "a"));
  auto k2 = t.LeasedTask(t.Lease("n1", "a"));
  const std::string archive = Pattern(t.options.total);
  auto chunk = [&](const Task& k) {
    return archive.substr(static_cast<size_t>(k.offset), static_cast<size_t>(k.length));
  };

  GateReader gate(chunk(k0), 100);
  Answer a0;
  std::jthread s0([&] { a0 = t.CallReader("PUT", t.P("/tasks/" + k0.id), gate, k0.length); });
  ASSERT_TRUE(gate.WaitAtGate());
  ASSERT_TRUE(Eventually([&] { return t.receiver->LiveReceivedBytes() == 100; }));

  // A second upload waits for the only slot; its sender gives up.
  Answer a1;
  std::jthread s1([&] { a1 = t.Upload(k1.id, chunk(k1)); });
  auto [give_up_ctx, give_up] = WithCancel(Background());
  Answer a2;
  StringReader body2(chunk(k2));
  std::jthread s2([&] { a2 = t.CallReader("PUT", t.P("/tasks/" + k2.id), body2, k2.length, give_up_ctx); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.receiver->LiveReceivedBytes(), 100);  // neither waiting upload got in
  give_up();
  s2.join();
  EXPECT_TRUE(a2.err);

  // A node that left while queued (it may have died) gives its chunk back.
  EXPECT_TRUE(Eventually([&] { return !t.scheduler->Task(k2.id); }));

  gate.Release();
  s0.join();
  s1.join();
  ExpectEmpty(a0, 204);
  ExpectEmpty(a1, 204);
  // The abandoned wait took no slot: the chunk leased again goes through now.
  auto k2_again = t.LeasedTask(t.Lease("n1", "a"));
  EXPECT_EQ(k2_again.chunk_index, k2.chunk_index);
  EXPECT_FALSE(k2_again.is_backup);
  ExpectEmpty(t.Upload(k2_again.id, chunk(k2_again)), 204);
  EXPECT_TRUE(
      SameBytes(t.PartBytes(0, k2.offset + k2.length), archive.substr(0, static_cast<size_t>(k2.offset + k2.length))));
}

// A node that sends part of a chunk and goes quiet must not hold it: after
// the listener's silence limit the upload is dropped and the chunk is pending
// again, so another lane leases it at once.
TEST(UploadTest, SilentUploadGivesItsChunkBackAfterTheStallLimit) {
  // One chunk, so the other lane can only get it back (a backup needs the
  // first lease to be older than the clock here ever gets).
  Target t({.chunk = 64 * 1024, .total = 64 * 1024, .body_stall = 300ms});
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  const std::string bytes = Pattern(task.length, 5);
  HalfSentUpload silent(t, task, bytes);
  ASSERT_TRUE(silent.WaitSilent());

  Task again;
  // Lane "b" gets nothing until the silent upload is dropped, so the lease is simply asked for
  // again until it succeeds.
  ASSERT_TRUE(Eventually([&] {
    auto a = t.Lease("n1", "b");
    if (a.status != 200) return false;
    again = t.LeasedTask(a);
    return true;
  }));
  // Same chunk, new ID and no backup flag: the chunk went back to pending and was leased afresh,
  // not copied alongside the old lease. The dropped upload is counted as an error.
  EXPECT_EQ(again.chunk_index, task.chunk_index);
  EXPECT_FALSE(again.is_backup);
  EXPECT_NE(again.id, task.id);
  EXPECT_EQ(t.tracker->Summary().errors, 1u);
  ExpectEmpty(t.Upload(again.id, bytes), 204);
  EXPECT_TRUE(SameBytes(t.PartBytes(task.offset, task.length), bytes));

  // The late half meets an upload that is already over, so the sender sees either a 400 or a
  // broken connection.
  Answer answer = silent.Finish();
  EXPECT_TRUE(answer.err || answer.status == 400) << answer.status << " " << answer.body;
}

// Without any silence limit, a backup copy that completes the chunk ends the
// silent upload at once instead of waiting for its connection to drop.
TEST(UploadTest, BackupThatWinsEndsASilentUploadOfTheSameChunk) {
  Target t({.chunk = 64 * 1024, .total = 64 * 1024});
  ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
  auto primary = t.LeasedTask(t.Lease("n1", "a"));
  const std::string bytes = Pattern(primary.length, 9);
  HalfSentUpload silent(t, primary, bytes);
  ASSERT_TRUE(silent.WaitSilent());
  // Makes sure that the first upload is active in the receiver before the backup competes with it.
  ASSERT_TRUE(Eventually([&] { return t.receiver->LiveReceivedBytes() > 0; }));

  t.Advance(10s);  // old enough for a backup on the same upstream
  auto backup = t.LeasedTask(t.Lease("n1", "b"));
  ASSERT_TRUE(backup.is_backup);
  ASSERT_EQ(backup.chunk_index, primary.chunk_index);
  // Bounded, so a hanging receiver fails the test instead of blocking it.
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  StringReader body(bytes);
  ExpectEmpty(t.CallReader("PUT", t.P("/tasks/" + backup.id), body, backup.length, ctx), 204);
  cancel();
  EXPECT_TRUE(t.scheduler->Done());
  EXPECT_TRUE(SameBytes(t.PartBytes(0, primary.length), bytes));

  // The silent sender may find its connection gone. If it does get an answer, that must be 409 for
  // a lost race, not the 400 of a stalled body.
  Answer answer = silent.Finish();
  if (!answer.err) {
    EXPECT_EQ(answer.status, 409) << answer.body;
  }
}

// ---- fail ----

TEST(FailTest, CountsAnErrorAndGivesTheChunkBack) {
  Target t;
  ASSERT_EQ(t.Join("n1", {"a"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n1", "a"));
  // The task ID is escaped for use as a path segment, and the body sent along has no effect.
  ExpectEmpty(t.Call("POST", t.P("/tasks/" + http::PathEscape(task.id) + "/fail"), std::string("ignored")), 204);
  EXPECT_EQ(t.tracker->Summary().errors, 1u);
  // The same lane on the same upstream gets the chunk back under a new ID. This differs from an
  // upload with wrong bytes, after which the lane is kept off that upstream.
  auto next = t.LeasedTask(t.Lease("n1", "a"));
  EXPECT_EQ(next.chunk_index, task.chunk_index);
  EXPECT_NE(next.id, task.id);

  // Unknown IDs, the empty one included, are no error.
  ExpectEmpty(t.Call("POST", t.P("/tasks//fail")), 204);
  ExpectEmpty(t.Call("POST", t.P("/tasks/unknown/fail")), 204);
  // The two unknown IDs were answered with 204 but still counted: 1 + 2 = 3.
  EXPECT_EQ(t.tracker->Summary().errors, 3u);
  t.server->MarkFinished();
  ExpectEmpty(t.Call("POST", t.P("/tasks/unknown/fail")), 204);
}

// ---- concurrency (run under ThreadSanitizer too) ----

TEST(SessionConcurrencyTest, ConcurrentLeasesHandOutEveryChunkOnce) {
  constexpr int kChunks = 48;
  constexpr int kLanes = 8;
  Target t({.chunk = 512, .total = 512 * kChunks});
  std::vector<std::string> ids;
  for (int i = 0; i < kLanes; ++i) ids.push_back("l" + std::to_string(i));
  ASSERT_EQ(t.Join("n1", ids).status, 200);
  std::mutex mu;
  std::vector<int> got;
  {
    // The inner block joins the lanes at its end, so the list of chunks can be sorted and compared
    // afterwards without the lock.
    std::vector<std::jthread> lanes;
    for (int i = 0; i < kLanes; ++i) {
      lanes.emplace_back([&, i] {
        // One lane could take all 48 chunks and still have two turns left to be refused. The bound
        // keeps a scheduler that hands out chunks endlessly from hanging the test.
        for (int n = 0; n < kChunks + 2; ++n) {  // bounded
          auto a = t.Lease("n1", ids[static_cast<size_t>(i)]);
          if (a.status != 200) break;
          auto task = t.LeasedTask(a);
          std::lock_guard lock(mu);
          got.push_back(task.chunk_index);
        }
      });
    }
  }
  // Lanes finish in no fixed order, so the list is sorted first. Comparing it with 0 to 47 catches
  // both a chunk handed out twice and one left out.
  std::sort(got.begin(), got.end());
  std::vector<int> want(kChunks);
  for (int i = 0; i < kChunks; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(got, want);
}

TEST(SessionConcurrencyTest, RacedUploadsOfOneChunkWriteItOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Target t({.chunk = 256 * 1024, .total = 256 * 1024});
    ASSERT_EQ(t.Join("n1", {"a", "b"}).status, 200);
    auto primary = t.LeasedTask(t.Lease("n1", "a"));
    // Ages the first lease enough for the second lane to receive a backup of the only chunk.
    t.Advance(std::chrono::seconds(5));
    auto backup = t.LeasedTask(t.Lease("n1", "b"));
    ASSERT_TRUE(backup.is_backup);
    const std::string bytes = Pattern(primary.length, 11);
    // Each thread writes to its own element, and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<Answer> answers(4);
    {
      const std::string ids[] = {primary.id, backup.id, primary.id, backup.id};
      std::vector<std::jthread> senders;  // joined before ids go away
      for (size_t i = 0; i < 4; ++i) {
        senders.emplace_back([&, i] { answers[i] = t.Upload(ids[i], bytes); });
      }
    }
    int accepted = 0;
    for (const auto& a : answers) {
      if (a.status == 204) ++accepted;
      // Losers hear 409 (stale or superseded) or 400 (same task already
      // uploading); a loser cut off mid-body may see its connection end.
      EXPECT_TRUE(a.status == 204 || a.status == 409 || a.status == 400 || a.err)
          << a.status << " " << a.body << a.err.message();
    }
    // More than one 204 is possible, since repeating the task that completed the chunk is accepted
    // and its bytes are discarded. That the chunk was counted once is shown by done_bytes below,
    // which must equal one chunk of 262144 bytes.
    EXPECT_GE(accepted, 1);
    EXPECT_TRUE(t.scheduler->Done());
    EXPECT_TRUE(SameBytes(t.PartBytes(0, primary.length), bytes));
    auto progress = t.scheduler->Progress();
    EXPECT_EQ(progress.done_bytes, primary.length);
  }
}

}  // namespace
}  // namespace calvane::multipull
