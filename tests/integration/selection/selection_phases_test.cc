// The two phases of the upstream selection over scripted candidates: who
// wins, what the parallel phase keeps, the order, the fatal-gateway rule,
// the joined failure text, time limits and pinning; plus the checks that
// Initialize makes before any request, descriptors and their restoration,
// and CompleteUpstreams.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "upstream/direct.h"
#include "upstream/selection.h"
#include "support/fake_upstream.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using calvane::testing::FakeUpstream;

// Scripts that set no plan of their own return this one, so their plans are equal and the parallel
// phase keeps them. Each call builds a new value, so a test can edit its copy freely. The digest
// here is the one tests expect to see pinned after a win.
ArchiveSummary BasePlan() {
  return ArchiveSummary{.image = "img",
              .platform = "linux/amd64",
              .reference = "r/x:v1",
              .resolved_digest = "sha256:aa",
              .etag = "\"sha256:aa\"",
              .total = 4096,
              .plan_hash = "sha256:hh",
              .layers = {{"sha256:l1", 100, 1024}}};
}

// A candidate scripted by a test: what it returns, and what it saw.
struct Script {
  std::string name;
  bool gateway = false;
  int priority = 1;
  Error err;            // fail with this when set
  Error err_unpinned;   // fail with this only when no digest is pinned
  std::optional<ArchiveSummary> plan;  // BasePlan() when unset

  // Null until Candidates runs, which puts a new fake here; read its counts only after that call.
  std::shared_ptr<FakeUpstream> up;
  // Guards the two vectors below while init runs. The tests read them without it, which relies on
  // no init still running once SelectFrom has returned.
  std::mutex mu;
  // One entry per init call, with an empty string when no digest was pinned; an empty vector
  // therefore proves that the candidate was not tried.
  std::vector<std::string> pinned_seen;
  // Grows in step with pinned_seen, so index 0 in both describes the same call; nullopt means that
  // the context had no deadline.
  std::vector<std::optional<Duration>> time_left;
};

// Turns scripts into candidates in the same order. The lambda copies the shared_ptr, so a script
// outlives the vector it came from, and the test can still inspect it through its own pointer. The
// fakes share one archive and take their script's name as ID, which is what the tests compare.
std::vector<Candidate> Candidates(std::vector<std::shared_ptr<Script>>& scripts) {
  auto archive = calvane::testing::MakeArchive(4096);
  std::vector<Candidate> out;
  for (auto& s : scripts) {
    s->up = std::make_shared<FakeUpstream>(s->name, s->name, s->priority, archive);
    out.push_back(Candidate{
        .name = s->name, .gateway = s->gateway, .init = [s](const Ctx& ctx, const std::string& pinned) {
          {
            // Recording comes before the error checks, so a failing attempt leaves a trace too.
            // The inner block releases the lock before the result is built.
            std::lock_guard lk(s->mu);
            s->pinned_seen.push_back(pinned);
            auto d = ctx->Deadline();
            s->time_left.push_back(d ? std::optional<Duration>(*d - Clock::now()) : std::nullopt);
          }
          using R = Result<std::pair<ArchiveSummary, UpstreamPtr>>;
          // This unconditional error wins over err_unpinned, which needs an empty digest to fire.
          if (s->err) return R(Fail(s->err));
          if (s->err_unpinned && pinned.empty()) return R(Fail(s->err_unpinned));
          return R(std::pair<ArchiveSummary, UpstreamPtr>{s->plan.value_or(BasePlan()), s->up});
        }});
  }
  return out;
}

std::shared_ptr<Script> Make(std::string name, bool gateway = false, int priority = 1) {
  auto s = std::make_shared<Script>();
  s->name = std::move(name);
  s->gateway = gateway;
  s->priority = priority;
  return s;
}

// Carries the code in a RangeError, so the selection can classify it by number, while the text
// reads like "HTTP 401" for the message checks.
Error Status(int code) {
  return NewRangeError(RangeError{.status_code = code, .err = Error::New("HTTP " + std::to_string(code))});
}

// Keeps the order of the list, so comparing its result checks the ranking as well as the
// membership.
std::vector<std::string> IDs(const std::vector<UpstreamPtr>& ups) {
  std::vector<std::string> out;
  for (const auto& u : ups) out.push_back(u->ID());
  return out;
}

TEST(SelectionPhases, SortsStablyByPriorityAfterTheWinner) {
  // The priority 2 candidate stands first and is therefore tried first and wins, yet it ends up
  // last. Since a and b tie at priority 1, their listed order has to survive the sort.
  std::vector<std::shared_ptr<Script>> s = {Make("winner", false, 2), Make("a", false, 1), Make("b", false, 1)};
  auto got = SelectFrom(Background(), Candidates(s), 0, false, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(IDs(got->upstreams), (std::vector<std::string>{"a", "b", "winner"}));
  EXPECT_EQ(got->plan, BasePlan());
}

TEST(SelectionPhases, SequentialPhaseUnpinnedParallelPhasePinnedWithTheirLimits) {
  std::vector<std::shared_ptr<Script>> s = {Make("first"), Make("second"), Make("third")};
  // With the first one down, the second wins while still unpinned, and the third is then asked for
  // the digest of the second's plan, "sha256:aa".
  s[0]->err = Error::New("down");
  auto got = SelectFrom(Background(), Candidates(s), 0, false, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(IDs(got->upstreams), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(s[0]->pinned_seen, std::vector<std::string>{""});
  EXPECT_EQ(s[1]->pinned_seen, std::vector<std::string>{""});
  EXPECT_EQ(s[2]->pinned_seen, std::vector<std::string>{"sha256:aa"});
  // 30 s per sequential attempt, 8 s per parallel one (generous margins).
  ASSERT_TRUE(s[1]->time_left[0]);
  // The time left is measured inside init, so it can be at most the limit. The lower bound allows
  // 5 s of delay and still cannot be met by the 8 s parallel limit.
  EXPECT_GT(*s[1]->time_left[0], 25s);
  EXPECT_LE(*s[1]->time_left[0], 30s);
  ASSERT_TRUE(s[2]->time_left[0]);
  EXPECT_GT(*s[2]->time_left[0], 4s);
  EXPECT_LE(*s[2]->time_left[0], 8s);
}

TEST(SelectionPhases, KeepsOnlyIdenticalPlansAndCompletesTheOthers) {
  struct Case {
    std::string name;
    std::function<void(ArchiveSummary&)> change;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same", [](ArchiveSummary&) {}, true},
      {"other ETag", [](ArchiveSummary& p) { p.etag = "\"sha256:bb\""; }, false},
      {"other plan hash", [](ArchiveSummary& p) { p.plan_hash = "sha256:zz"; }, false},
      {"other total", [](ArchiveSummary& p) { p.total++; }, false},
      {"other digest", [](ArchiveSummary& p) { p.resolved_digest = "sha256:cc"; }, false},
      // Only the four identity fields are compared.
      {"other image text", [](ArchiveSummary& p) { p.image = "typed differently"; }, true},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<Script>> s = {Make("gw1", true), Make("gw2", true), Make("reg")};
    ArchiveSummary changed = BasePlan();
    c.change(changed);
    // gw1 answers first with the base plan and becomes the reference, so the edited plan of gw2 is
    // judged in the parallel phase. A total of 4097 against 4096 is enough to drop it.
    s[1]->plan = changed;
    auto got = SelectFrom(Background(), Candidates(s), 2, false, {});
    ASSERT_TRUE(got) << c.name;
    const std::vector<std::string> want =
        c.kept ? std::vector<std::string>{"gw1", "gw2", "reg"} : std::vector<std::string>{"gw1", "reg"};
    EXPECT_EQ(IDs(got->upstreams), want) << c.name;
    // Completing a dropped upstream has to be finished when SelectFrom returns, because the count
    // is read at once. A kept one must stay open for the download, hence 0.
    EXPECT_EQ(s[1]->up->Counts().completes, c.kept ? 0 : 1) << c.name;
    EXPECT_EQ(s[2]->up->Counts().completes, 0) << c.name;
    // A dropped gateway is named with its cause; a kept one is not.
    ASSERT_EQ(got->left_out.size(), c.kept ? 0u : 1u) << c.name;
    if (!c.kept) {
      EXPECT_EQ(got->left_out[0].name, "gw2");
      EXPECT_EQ(got->left_out[0].cause.message(), "tar plan mismatch");
    }
  }
}

TEST(SelectionPhases, AFatalGatewayRefusalStopsBeforeTheRegistry) {
  std::vector<std::shared_ptr<Script>> s = {Make("gw1", true), Make("gw2", true), Make("reg")};
  s[0]->err = Status(401);
  s[1]->err = Status(403);
  // The 2 matches the number of gateways at the head of the list. Both are tried although the
  // first refusal is already fatal, which is why the error names gw2.
  auto got = SelectFrom(Background(), Candidates(s), 2, false, {});
  ASSERT_FALSE(got);
  // The last fatal one, with its name.
  EXPECT_EQ(got.error().message(), "gw2: HTTP 403");
  EXPECT_TRUE(s[2]->pinned_seen.empty());
  // The name put before the message must not hide the status from this check.
  EXPECT_TRUE(IsFatalGatewayError(got.error()));

  // A fatal one followed by a transient one still stops.
  s = {Make("gw1", true), Make("gw2", true), Make("reg")};
  s[0]->err = Status(401);
  s[1]->err = Error::New("connection refused");
  // The earlier 401 is remembered past the later connection error and is the one reported, not the
  // last failure seen.
  got = SelectFrom(Background(), Candidates(s), 2, false, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gw1: HTTP 401");
  EXPECT_TRUE(s[2]->pinned_seen.empty());
}

TEST(SelectionPhases, RetryableGatewayFailuresFallBackToTheRegistry) {
  // Code 0 stands for a failure without any HTTP status. Unlike 401 and 403 above, these let the
  // selection go on to the registry.
  for (int code : {407, 408, 429, 500, 0}) {
    std::vector<std::shared_ptr<Script>> s = {Make("gw", true), Make("reg")};
    s[0]->err = code ? Status(code) : Error::New("dial tcp: connection refused");
    auto got = SelectFrom(Background(), Candidates(s), 1, false, {});
    ASSERT_TRUE(got) << code;
    EXPECT_EQ(IDs(got->upstreams), std::vector<std::string>{"reg"}) << code;
    // The fallback is not silent: the gateway and its cause come back.
    ASSERT_EQ(got->left_out.size(), 1u) << code;
    EXPECT_EQ(got->left_out[0].name, "gw");
    // The cause is compared without the gateway's name in front, since the name has its own field.
    EXPECT_EQ(got->left_out[0].cause.message(), s[0]->err.message());
  }
  // A 401 from a registry candidate is not a gateway refusal: the next
  // registry is still tried.
  std::vector<std::shared_ptr<Script>> s = {Make("mirror"), Make("origin", false, 2)};
  s[0]->err = Status(401);
  // With a gateway count of 0 the 401 is an ordinary failure, so origin is tried and wins.
  auto got = SelectFrom(Background(), Candidates(s), 0, false, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(got->upstreams), std::vector<std::string>{"origin"});
}

TEST(SelectionPhases, EveryFailureJoinedInCandidateOrder) {
  std::vector<std::shared_ptr<Script>> s = {Make("gw", true), Make("m1"), Make("origin", false, 2)};
  s[0]->err = Status(503);
  s[1]->err = Error::New("manifest unknown");
  // Wrap adds its own "ping: ", so the piece for origin holds two colons: the candidate's name,
  // then the wrapped cause.
  s[2]->err = Error::Wrap("ping", Error::New("connection refused"));
  auto got = SelectFrom(Background(), Candidates(s), 1, false, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no available upstream: gw: HTTP 503; m1: manifest unknown; origin: ping: connection refused");
  // The causes stay reachable.
  EXPECT_NE(got.error().As<RangeError>(), nullptr);
}

TEST(SelectionPhases, FailedParallelCandidatesAreDroppedSilently) {
  std::vector<std::shared_ptr<Script>> s = {Make("a"), Make("b"), Make("c")};
  // a wins first, so b fails in the parallel phase, where a failure costs just that candidate and
  // c still joins.
  s[1]->err = Error::New("no manifest at that digest");
  auto got = SelectFrom(Background(), Candidates(s), 0, false, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(got->upstreams), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(got->left_out.empty()) << "only gateways are named";

  // A candidate that only knows the pinned digest joins in the parallel phase.
  s = {Make("a"), Make("by-digest-only")};
  s[1]->err_unpinned = Error::New("tag unknown");
  // a wins before the second candidate is reached, so its one call carries "sha256:aa" and
  // err_unpinned does not fire.
  got = SelectFrom(Background(), Candidates(s), 0, false, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(got->upstreams), (std::vector<std::string>{"a", "by-digest-only"}));
}

TEST(SelectionPhases, GatewaysOnlyAfterAGatewayWinnerWhenAsked) {
  std::vector<std::shared_ptr<Script>> s = {Make("gw1", true), Make("gw2", true), Make("origin", false, 2)};
  // The flag set to true ends the candidate list at the gateways once one of them has won: gw2
  // still joins, while origin is not even asked.
  auto got = SelectFrom(Background(), Candidates(s), 2, true, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(got->upstreams), (std::vector<std::string>{"gw1", "gw2"}));
  EXPECT_TRUE(s[2]->pinned_seen.empty());

  // A registry winner is not affected.
  s = {Make("gw1", true), Make("origin", false, 2)};
  // With its gateway failing, origin wins in the sequential phase, and the flag must not remove
  // it.
  s[0]->err = Status(503);
  got = SelectFrom(Background(), Candidates(s), 1, true, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(got->upstreams), std::vector<std::string>{"origin"});
}

TEST(SelectionPhases, ACancelledContextEndsTheSelection) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the selection has to notice it ahead of the first attempt; the
  // script's empty record confirms that init did not run.
  cancel();
  std::vector<std::shared_ptr<Script>> s = {Make("a")};
  auto got = SelectFrom(ctx, Candidates(s), 0, false, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCanceled));
  EXPECT_TRUE(s[0]->pinned_seen.empty());
}

TEST(SelectionInitialize, ChecksInputsBeforeAnyRequest) {
  struct Case {
    std::string name;
    SelectionOptions opts;
    std::string want;
  };
  // An image of nothing but spaces counts as missing. The credential cases give one half each, and
  // both halves lead to the same message.
  const std::vector<Case> cases = {
      {"no image", {.image = "  "}, "image reference is required"},
      {"platform",
       {.image = "127.0.0.1:1/x:v1", .platform = "windows/amd64"},
       "unsupported platform \"windows/amd64\" (supported: linux/amd64, linux/arm64)"},
      {"user only",
       {.image = "127.0.0.1:1/x:v1", .registry_user = "me"},
       "registry username and password are both required"},
      {"password only",
       {.image = "127.0.0.1:1/x:v1", .registry_password = "pw"},
       "registry username and password are both required"},
  };
  for (const auto& c : cases) {
    auto got = Initialize(Background(), {}, {}, c.opts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The mirror list's own error comes back unchanged.
  std::vector<oci::MirrorTableRow> table = {{"127.0.0.1:1", {"127.0.0.1:2"}}};
  // The table row is keyed by the image's own registry, and the mirrors option is a URL where a
  // host is expected.
  auto got = Initialize(Background(), {}, {}, {.image = "127.0.0.1:1/x:v1", .mirrors = "https://a/b"}, table);
  ASSERT_FALSE(got);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(got.error().message().rfind("invalid mirror host", 0), 0u) << got.error().message();
}

TEST(SelectionDescriptors, ShareableKeepsGatewaysAndAnonymousVerifiedRegistries) {
  UpstreamDescriptor gd{.type = "gateway",
                        .priority = 1,
                        .id = "gw",
                        .name = "gw:1",
                        .download_url = "http://gw:1/d",
                        .download_token = "t"};
  // The session ID, ETag and total are given to the upstream apart from the descriptor; the
  // equality check below expects the descriptor back unchanged.
  auto gw = std::make_shared<GatewayUpstream>(gd, GatewayConfig{}, "s1", "\"e\"", 10);
  auto direct = [](std::string id, bool insecure, bool auth) {
    DirectUpstream::Options o;
    o.id = std::move(id);
    // Reads o.id and not id, which has been moved from by now.
    o.label = "label-" + o.id;
    o.priority = 2;
    o.repo = {"127.0.0.1:5000", "owner/app"};
    o.insecure = insecure;
    if (auth) o.auth = oci::Credentials{"u", "p"};
    return DirectUpstream::New(std::move(o));
  };
  // Neither a gateway nor a direct upstream, so it has to be left out along with the insecure and
  // the private registry.
  auto fake = std::make_shared<FakeUpstream>("fake", "fake", 1, calvane::testing::MakeArchive(10));
  auto got = Shareable({gw, direct("oci:open", false, false), direct("oci:insecure", true, false),
                        direct("oci:private", false, true), fake});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], gd);
  EXPECT_EQ(got[1].type, "direct");
  EXPECT_EQ(got[1].id, "oci:open");
  EXPECT_EQ(got[1].name, "label-oci:open");
  EXPECT_EQ(got[1].priority, 2);
  EXPECT_EQ(got[1].repository, "127.0.0.1:5000/owner/app");
  EXPECT_TRUE(got[1].download_url.empty());
  EXPECT_TRUE(got[1].download_token.empty());
}

TEST(SelectionDescriptors, RestoresGatewaysAndRefusesUnknownOrBrokenOnes) {
  // An empty type is restored as a gateway, and priority 0 becomes 1, while a set priority such as
  // 3 is kept.
  for (auto [type, priority, want_priority] :
       std::vector<std::tuple<std::string, int, int>>{{"", 0, 1}, {"gateway", 0, 1}, {"gateway", 3, 3}}) {
    UpstreamDescriptor d{.type = type,
                         .priority = priority,
                         .id = "gw",
                         .name = "gw:1",
                         .download_url = "http://127.0.0.1:1/d",
                         .download_token = "t"};
    auto up = RestoreUpstream("\"sha256:e\"", 1234, d);
    ASSERT_TRUE(up) << type;
    // The cast only borrows the pointer; up still owns the upstream and must outlive g.
    auto* g = dynamic_cast<GatewayUpstream*>(up->get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Priority(), want_priority);
    // The ETag and total come from the call's arguments, as the descriptor built above sets
    // neither.
    EXPECT_EQ(g->etag(), "\"sha256:e\"");
    EXPECT_EQ(g->total(), 1234);
    EXPECT_EQ(g->ID(), "gw");
    EXPECT_TRUE(g->SessionId().empty());  // an assist node never completes the target's session
  }
  auto mirror = RestoreUpstream("\"e\"", 1, UpstreamDescriptor{.type = "mirror", .id = "m", .name = "m"});
  ASSERT_FALSE(mirror);
  EXPECT_EQ(mirror.error().message(), "unknown upstream type \"mirror\"");

  // A missing plan, an object without fields and a value of the wrong JSON type all have to give
  // the same error, not an exception.
  for (auto plan : std::vector<std::optional<Json>>{std::nullopt, Json::object(), Json("text")}) {
    auto bad = RestoreUpstream(
        "\"e\"", 1,
        UpstreamDescriptor{
            .type = "direct", .id = "oci:x", .name = "x", .repository = "127.0.0.1:1/x", .tar_plan = plan});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid assist tar plan");
  }
}

TEST(SelectionComplete, CompletesEveryUpstreamWithAClientEvenWhenNoneIsGiven) {
  auto archive = calvane::testing::MakeArchive(10);
  std::vector<std::shared_ptr<FakeUpstream>> fakes;
  std::vector<UpstreamPtr> ups;
  for (int i = 0; i < 5; i++) {
    fakes.push_back(std::make_shared<FakeUpstream>("u" + std::to_string(i), "u", 1, archive));
    ups.push_back(fakes.back());
  }
  // No client is passed, yet the five upstreams must still be completed.
  CompleteUpstreams(Background(), ups, {});
  auto client = std::make_shared<http::Client>(http::TransportOptions{});
  CompleteUpstreams(Background(), ups, {client});
  // One completion from each of the two calls: the second does not skip upstreams that were
  // completed before.
  for (const auto& f : fakes) EXPECT_EQ(f->Counts().completes, 2);
  // An empty upstream list must simply return.
  CompleteUpstreams(Background(), {}, {});
}

}  // namespace
}  // namespace calvane::multipull
