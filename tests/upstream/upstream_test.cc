/*
 * Tests what upstreams and routes have in common: sorting errors into failure kinds, splitting a
 * deadline between routes, the JSON forms of descriptors and summaries, and the readers that wrap
 * a response body to detect silence, check a length or count bytes. The reader tests put a wrapper
 * around a ScriptedBody, which plays back timed chunks and counts closes and interrupts. They take
 * the body's shared state before moving the body into the wrapper, since afterwards it is their
 * only view of it. The watchdog tests run in real time, so state shared with the timer's callback
 * is locked or atomic.
 */
#include "upstream/upstream.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "upstream/fake_body.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using testing::BodyStep;
using testing::ScriptedBody;

TEST(ClassifyError, Table) {
  const Error plain_proxy = Error::New("Proxy Authentication Required");
  const Error wrapped_proxy = Error::Wrap("fetch", Error::New("CONNECT tunnel failed, response 407"));
  const Error inner_range = NewRangeError("registry range returned HTTP 404", 404, false, true);
  struct Case {
    const char* name;
    Error err;
    egress::FailureKind want;
  };
  // The rows fix an order of precedence. The fatal flag beats status 404, and the protocol flag
  // beats 401. Status 500 doesn't settle the matter alone, since proxy wording in the text still
  // makes it a proxy failure. In free text 407 counts only as a number of its own: neither
  // 9f4071ab nor 1407 matches. Whatever fits no rule is transient.
  const std::vector<Case> cases = {
      {"no error", Error(), egress::kFailureTransient},
      {"plain network error", Error::New("connection refused"), egress::kFailureTransient},
      {"fatal wins over status", inner_range, egress::kFailureUpstreamFatal},
      {"fatal found through wrapping", Error::Wrap("range 0-9", inner_range), egress::kFailureUpstreamFatal},
      {"protocol flag", NewRangeError("invalid tar offset or length", 0, true, false), egress::kFailureProtocol},
      {"protocol flag beats auth status", NewRangeError("x", 401, true, false), egress::kFailureProtocol},
      {"400", NewRangeError("x", 400, false, false), egress::kFailureProtocol},
      {"404", NewRangeError("x", 404, false, false), egress::kFailureProtocol},
      {"412", NewRangeError("x", 412, false, false), egress::kFailureProtocol},
      {"416", NewRangeError("x", 416, false, false), egress::kFailureProtocol},
      {"401", NewRangeError("x", 401, false, false), egress::kFailureAuth},
      {"403", NewRangeError("x", 403, false, false), egress::kFailureAuth},
      {"407 status", NewRangeError("x", 407, false, false), egress::kFailureProxy},
      {"500 is transient", NewRangeError("registry range returned HTTP 500", 500, false, false),
       egress::kFailureTransient},
      {"stall is transient", StallError(20s), egress::kFailureTransient},
      {"proxy wording, any case", plain_proxy, egress::kFailureProxy},
      {"407 in wrapped text", wrapped_proxy, egress::kFailureProxy},
      {"407 at the end", Error::New("proxy answered 407"), egress::kFailureProxy},
      {"407 inside a digest in a quoted URL is no proxy failure",
       Error::New("Get \"https://r.example/v2/a/blobs/sha256:9f4071ab\": connection reset by peer"),
       egress::kFailureTransient},
      {"1407 is another number", Error::New("read 1407 bytes, then timeout"), egress::kFailureTransient},
      {"range error with 500 but proxy text", NewRangeError("proxy authentication required", 500, false, false),
       egress::kFailureProxy},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyError(c.err), c.want) << c.name;
}

TEST(RangeError, TextIsCauseAndUnwraps) {
  const Error cause = kErrUnexpectedEOF;
  Error e = NewRangeError(RangeError{.protocol = true, .err = cause});
  EXPECT_EQ(e.message(), "unexpected EOF");
  EXPECT_TRUE(e.Is(kErrUnexpectedEOF));
  const RangeError* re = As<RangeError>(Error::Wrap("probe", e));
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->protocol);
  EXPECT_FALSE(re->stall);
  EXPECT_TRUE(re->err.Is(kErrUnexpectedEOF));
}

TEST(RouteContext, DeadlineSplitTable) {
  // The same instant goes into the parent's deadline and into RouteContext, so the shares are
  // exact and need no tolerance.
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Duration> parent_left;
    int n;
    std::optional<Duration> want_left;  // nullopt: the child's deadline is the parent's
  };
  // With several routes the child gets an equal share of the time left: 30 s over 3 routes gives
  // 10 s. A count of one or zero leaves the deadline alone, so zero never acts as a divisor.
  const std::vector<Case> cases = {
      {"30s over 3 routes", 30s, 3, 10s},
      {"30s over 2 routes", 30s, 2, 15s},
      {"one route keeps the parent's deadline", 30s, 1, std::nullopt},
      {"zero routes keeps the parent's deadline", 30s, 0, std::nullopt},
      {"no deadline", std::nullopt, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    Ctx parent = Background();
    CancelFunc cancel_parent = [] {};
    if (c.parent_left) std::tie(parent, cancel_parent) = WithDeadline(Background(), now + *c.parent_left);
    auto [child, cancel] = RouteContext(parent, c.n, now);
    if (c.want_left) {
      ASSERT_TRUE(child->Deadline().has_value()) << c.name;
      EXPECT_EQ(*child->Deadline() - now, *c.want_left) << c.name;
    } else {
      // Both sides are optional, so this also demands that a parent without a deadline gets a
      // child without one.
      EXPECT_EQ(child->Deadline(), parent->Deadline()) << c.name;
    }
    cancel();
    EXPECT_TRUE(child->Done()) << c.name;
    // Giving up one route must leave the parent usable for the others.
    EXPECT_FALSE(parent->Done()) << c.name;
    cancel_parent();
  }
}

TEST(UpstreamDescriptor, WireFormIsByteExact) {
  UpstreamDescriptor direct{.type = "direct",
                            .priority = 2,
                            .id = "oci:registry.example:5000",
                            .name = "registry.example:5000",
                            .repository = "registry.example:5000/library/alpine",
                            .tar_plan = Json::parse(R"({"b":1,"a":"<x>"})", nullptr, true, false)};
  EXPECT_EQ(EncodeJSON(UpstreamDescriptorToJson(direct)),
            R"({"type":"direct","priority":2,"id":"oci:registry.example:5000","name":"registry.example:5000",)"
            R"("repository":"registry.example:5000/library/alpine","tar_plan":{"b":1,"a":"\u003cx\u003e"}})");

  UpstreamDescriptor gateway{.type = "gateway",
                             .priority = 1,
                             .id = "gw-1",
                             .name = "gw.example:8443",
                             .download_url = "https://gw.example:8443/download/s1?a=1&b=2",
                             .download_token = "tok"};
  EXPECT_EQ(EncodeJSON(UpstreamDescriptorToJson(gateway)),
            R"({"type":"gateway","priority":1,"id":"gw-1","name":"gw.example:8443",)"
            R"("download_url":"https://gw.example:8443/download/s1?a=1\u0026b=2","download_token":"tok"})");

  // id and name are written even when empty, while the other keys vanish when unset, a priority of
  // 0 included.
  EXPECT_EQ(EncodeJSON(UpstreamDescriptorToJson(UpstreamDescriptor{})), R"({"id":"","name":""})");

  for (const auto& d : {direct, gateway, UpstreamDescriptor{}}) {
    auto back = UpstreamDescriptorFromJson(Json::parse(EncodeJSON(UpstreamDescriptorToJson(d))));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
  }
  // Wrong types are errors and aren't converted: a number as id, a fractional priority, an array
  // where the plan must be an object.
  EXPECT_FALSE(UpstreamDescriptorFromJson(Json::parse(R"({"id":5})")));
  EXPECT_FALSE(UpstreamDescriptorFromJson(Json::parse(R"({"id":"x","priority":1.5})")));
  EXPECT_FALSE(UpstreamDescriptorFromJson(Json::parse(R"({"id":"x","tar_plan":[1]})")));
}

TEST(ArchiveSummary, WireFormIsByteExactAndRoundTrips) {
  ArchiveSummary p{.image = "alpine",
         .platform = "linux/amd64",
         .reference = "docker.io/library/alpine:latest",
         .resolved_digest = "sha256:aa",
         .etag = "\"e\"",
         .total = 10240,
         .plan_hash = "ph",
         .layers = {{.digest = "sha256:bb", .size = 3, .tar_data_offset = 1536}}};
  EXPECT_EQ(EncodeJSON(ArchiveSummaryToJson(p)),
            R"({"image":"alpine","platform":"linux/amd64","reference":"docker.io/library/alpine:latest",)"
            R"("resolved_digest":"sha256:aa","etag":"\"e\"","total":10240,"plan_hash":"ph",)"
            R"("layers":[{"digest":"sha256:bb","size":3,"tar_data_offset":1536}]})");
  auto back = ArchiveSummaryFromJson(ArchiveSummaryToJson(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Unlike a descriptor, a summary leaves nothing out: an empty one still has total as 0 and
  // layers as [].
  EXPECT_EQ(EncodeJSON(ArchiveSummaryToJson(ArchiveSummary{})),
            R"({"image":"","platform":"","reference":"","resolved_digest":"","etag":"","total":0,)"
            R"("plan_hash":"","layers":[]})");
  EXPECT_FALSE(ArchiveSummaryFromJson(Json::parse(R"({"total":"1"})")));
  EXPECT_FALSE(ArchiveSummaryFromJson(Json::parse(R"({"layers":[{"size":-1.5}]})")));
}

TEST(StallWatchdog, SilentBodyFailsWithStallErrorAndWakesTheRead) {
  auto body = std::make_unique<ScriptedBody>(std::vector<BodyStep>{{0ms, "ab"}, {10s, "late"}});
  auto shared = body->shared();
  auto cancel = body->Canceller();
  auto watched = NewStallReadCloser(std::move(body), cancel, 150ms);
  char buf[16];
  auto first = watched->Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  // The 10 s step would answer with data: an error is the watchdog's.
  auto second = watched->Read(buf);
  ASSERT_FALSE(second);
  // The interrupt makes the waiting read end with "context canceled"; the watchdog must report its
  // stall error in place of that.
  EXPECT_EQ(second.error().message(), "upstream stalled for 150ms with no data");
  const RangeError* re = As<RangeError>(second.error());
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->stall);
  EXPECT_EQ(ClassifyError(second.error()), egress::kFailureTransient);
  EXPECT_TRUE(static_cast<StallReadCloser*>(watched.get())->stalled());
  EXPECT_TRUE(watched->Close());
  EXPECT_EQ(shared->closes, 1);
}

TEST(StallWatchdog, MessageNamesTheTimeoutInGoNotation) {
  EXPECT_EQ(StallError(20s).message(), "upstream stalled for 20s with no data");
  EXPECT_EQ(StallError(90s).message(), "upstream stalled for 1m30s with no data");
}

// Notes when each read of the wrapped body brought data.
class ArrivalTimes : public ReadCloser {
 public:
  ArrivalTimes(ReadCloserPtr body, std::vector<Clock::time_point>& at) : body_(std::move(body)), at_(at) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto r = body_->Read(buf);
    if (r && *r > 0) at_.push_back(Clock::now());
    return r;
  }
  Result<void> Close() override { return body_->Close(); }

 private:
  ReadCloserPtr body_;
  // Only borrowed: the vector must outlive this reader, so the test declares it before the watched
  // body.
  std::vector<Clock::time_point>& at_;
};

TEST(StallWatchdog, TrickleInsideTheTimeoutNeverStalls) {
  // 12 bytes, one every 60 ms, with a 250 ms timeout: the whole body takes far
  // longer than the timeout, but no silence does. A loaded machine may pause
  // this thread for longer than the timeout; the watchdog may then fire, but
  // only after a real silence of the timeout, and the trickle is tried again.
  constexpr Duration kTimeout = 250ms;
  // The first attempt that copies the whole body ends the test. One cut short by a real silence
  // moves on to the next, while a stall that came too early fails the test.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    std::vector<BodyStep> steps;
    // Different letters make a lost, doubled or swapped byte show in the output. Twelve steps of
    // 60 ms take about 720 ms, nearly three timeouts.
    for (int i = 0; i < 12; i++) steps.push_back({60ms, std::string(1, static_cast<char>('a' + i))});
    auto body = std::make_unique<ScriptedBody>(steps);
    auto shared = body->shared();
    std::vector<Clock::time_point> arrivals{Clock::now()};  // the timer is armed after this
    // Shared with the timer, which may still run its callback after the body goes.
    struct Fired {
      std::mutex mu;
      Clock::time_point at{};
    };
    auto fired = std::make_shared<Fired>();
    // ArrivalTimes sits inside the watchdog, so a byte's time is noted before the watchdog sees
    // the byte and can re-arm its timer. The silence measured from that time is therefore no
    // shorter than the timer's own.
    auto watched = NewStallReadCloser(std::make_unique<ArrivalTimes>(std::move(body), arrivals), [fired, shared] {
      {
        std::lock_guard lock(fired->mu);
        // Only the first call counts, since Close calls this function too; the default time point
        // means that no call has come yet.
        if (fired->at == Clock::time_point{}) fired->at = Clock::now();
      }
      // Must follow the storing of the time: the read it wakes can end Copy at once, and the test
      // then looks for that time.
      shared->Interrupt();
    }, kTimeout);
    StringWriter out;
    auto n = Copy(out, *watched);
    // Close below cancels as well.
    int interrupts;
    {
      std::lock_guard lock(shared->mu);
      interrupts = shared->interrupts;
    }
    Clock::time_point fired_at;
    {
      std::lock_guard lock(fired->mu);
      fired_at = fired->at;
    }
    EXPECT_TRUE(watched->Close());
    if (n) {
      EXPECT_EQ(out.str(), "abcdefghijkl");
      EXPECT_EQ(interrupts, 0);
      return;
    }
    // Without a recorded firing, something other than the watchdog ended the copy.
    ASSERT_NE(fired_at, Clock::time_point{}) << n.error().message();
    // The timer a byte re-arms may lose a race with the next byte's arrival,
    // so the silence is counted from the byte before the last one in time.
    auto last = std::upper_bound(arrivals.begin(), arrivals.end(), fired_at);
    // The starting time was noted before the timer was armed, so at least that entry precedes the
    // firing and last - 1 stays inside the vector.
    ASSERT_NE(last, arrivals.begin());
    // last is the first arrival after the firing, so last - 1 is the latest one up to it. With
    // arrivals at 0, 60 and 309 ms and a firing at 310, the silence is counted from 60 and comes
    // to 250 ms, which passes; from 309 it would be 1 ms. If only the starting time precedes the
    // firing, that one is used.
    auto from = last - 1 == arrivals.begin() ? arrivals.begin() : last - 2;
    EXPECT_GE(fired_at - *from, kTimeout) << "fired after " << (fired_at - *from) / 1ms << " ms of silence";
  }
}

TEST(StallWatchdog, CloseTwiceAndTimerAfterCloseChangeNothing) {
  auto body = std::make_unique<ScriptedBody>(std::vector<BodyStep>{{0ms, "x"}});
  auto shared = body->shared();
  std::atomic<int> cancels{0};
  auto watched = NewStallReadCloser(std::move(body), [&cancels] { cancels++; }, 30ms);
  EXPECT_TRUE(watched->Close());
  EXPECT_EQ(cancels.load(), 1);  // Close ends the request
  // Four times the timeout, so a timer that Close had left armed would fire during this pause.
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(watched->Close());
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(shared->closes, 1);
  EXPECT_FALSE(static_cast<StallReadCloser*>(watched.get())->stalled());
  // The x was never read, and ScriptedBody doesn't refuse reads after Close, so this failure must
  // come from the wrapper. The temporary array lives until the end of the full expression, which
  // covers the call.
  auto r = watched->Read(std::span<char>(std::array<char, 4>{}.data(), 4));
  EXPECT_FALSE(r);
}

TEST(ConsumeProbe, LengthAndErrorTable) {
  struct Case {
    const char* name;
    std::vector<BodyStep> steps;
    Error end;
    int64_t expected;
    bool ok;
    bool protocol;
  };
  const Error broken = Error::New("connection reset by peer");
  // Six bytes are expected. The first row reaches them as 4 + 2, so the count runs across reads,
  // while 5 and 7 bytes are both protocol errors. The last row stops at 2 bytes, but there the
  // body's own error takes precedence over the length.
  const std::vector<Case> cases = {
      {"exact", {{0ms, "abcd"}, {0ms, "ef"}}, kErrEOF, 6, true, false},
      {"one byte short", {{0ms, "abcde"}}, kErrEOF, 6, false, true},
      {"one byte long", {{0ms, "abcdefg"}}, kErrEOF, 6, false, true},
      {"read error is returned as is", {{0ms, "ab"}}, broken, 6, false, false},
  };
  for (const auto& c : cases) {
    auto body = std::make_unique<ScriptedBody>(c.steps, c.end);
    auto shared = body->shared();
    auto r = ConsumeProbe(std::move(body), c.expected);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // ConsumeProbe takes over the body and must close it once, on success and on failure alike.
    EXPECT_EQ(shared->closes, 1) << c.name;
    if (c.ok) continue;
    const RangeError* re = As<RangeError>(r.error());
    if (c.protocol) {
      ASSERT_NE(re, nullptr) << c.name;
      EXPECT_TRUE(re->protocol) << c.name;
      EXPECT_TRUE(r.error().Is(kErrUnexpectedEOF)) << c.name;
      EXPECT_EQ(r.error().message(), "unexpected EOF") << c.name;
      EXPECT_EQ(ClassifyError(r.error()), egress::kFailureProtocol) << c.name;
    } else {
      EXPECT_EQ(re, nullptr) << c.name;
      EXPECT_EQ(r.error(), broken) << c.name;
    }
  }
}

TEST(RouteReader, CountsBytesAndForwardsClose) {
  auto meter = std::make_shared<RouteMeter>("直连");
  auto body = std::make_unique<ScriptedBody>(std::vector<BodyStep>{{0ms, "hello"}, {0ms, " world"}});
  auto shared = body->shared();
  RouteReader r(std::move(body), meter);
  StringWriter out;
  ASSERT_TRUE(Copy(out, r));
  EXPECT_EQ(out.str(), "hello world");
  EXPECT_EQ(meter->bytes.load(), 11);
  EXPECT_TRUE(r.Close());
  EXPECT_EQ(shared->closes, 1);
}

TEST(RouteReader, ConcurrentReadersShareOneMeter) {
  auto meter = std::make_shared<RouteMeter>("proxy");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    // Each thread has its own body and reader; only the meter is common, so lost updates would
    // show in its total.
    threads.emplace_back([meter] {
      std::vector<BodyStep> steps(50, BodyStep{0ms, std::string(100, 'x')});
      RouteReader r(std::make_unique<ScriptedBody>(steps), meter);
      DiscardWriter sink;
      (void)Copy(sink, r, 64);
    });
  }
  // Destroying a jthread joins it, so the total of 20000 is read only after all four readers are
  // done.
  threads.clear();
  EXPECT_EQ(meter->bytes.load(), 4 * 50 * 100);
}

}  // namespace
}  // namespace calvane::multipull

namespace calvane::multipull {
namespace {

TEST(GatewayPlanResponseJson, KeysInWireOrder) {
  ArchiveSummary p{.image = "typed",
         .platform = "linux/amd64",
         .reference = "r/x:1",
         .resolved_digest = "sha256:d",
         .etag = "\"sha256:d\"",
         .total = 3072,
         .plan_hash = "h",
         .layers = {{"sha256:l", 5, 1536}}};
  // This isn't the summary's own JSON with an id added: reference comes before platform, and the
  // image name is left out.
  EXPECT_EQ(EncodeJSON(GatewayPlanResponseJson("s1", p)),
            R"({"session_id":"s1","reference":"r/x:1","platform":"linux/amd64","resolved_digest":"sha256:d",)"
            R"("etag":"\"sha256:d\"","total":3072,"plan_hash":"h","layers":[{"digest":"sha256:l","size":5,)"
            R"("tar_data_offset":1536}]})");
}

}  // namespace
}  // namespace calvane::multipull
