// The gateway upstream against the test gateway, which builds its archive
// from a real docker-registry on loopback: session, plan, checked ranges,
// probe and complete, and every refusal and protocol break the client must
// turn into the right error. What any gateway must answer alike runs against
// the real gateway as well.
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/io.h"
#include "gateway/gateway.h"
#include "http/server.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "support/gateway_fixture.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/registry_fixture.h"
#include "support/tools.h"
#include "upstream/direct.h"
#include "upstream/gateway.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using calvane::testing::GatewayBehavior;
using calvane::testing::GatewayFixture;
using calvane::testing::RegistryFixture;

// Takes the base type Upstream, so the same call reads through a gateway and through the
// registry's own upstream, which is what the byte comparisons below rest on.
Result<std::string> ReadRange(Upstream& up, const http::ClientPtr& client, int64_t offset, int64_t length) {
  return calvane::testing::ReadUpstreamRange(up, client, offset, length);
}

// Every message of an error chain, for checks that a secret is in none.
std::string AllMessages(const Error& e) {
  std::string out;
  // Walks from the outermost error down through its causes until one tests false, so a secret
  // wrapped deep in a cause shows up as well. The newline keeps two messages from running together
  // into one match.
  for (Error c = e; c; c = c.cause()) out += c.message() + "\n";
  return out;
}

// The registry behind the gateways, one per test suite.
class RegistryBacked : public ::testing::Test {
 protected:
  // Returning early here reports nothing itself: ready_ stays false, and SetUp turns that into a
  // failure of the test about to run.
  static void SetUpTestSuite() {
    for (const char* tool : {"docker-registry", "curl"}) {
      if (!calvane::testing::HaveTool(tool)) return;
    }
    reg_ = new RegistryFixture();
    if (!reg_->Start()) return;
    image_ = new calvane::testing::TestImage(calvane::testing::MakeImage(
        calvane::testing::ManifestKind::kOCI, "amd64",
        {calvane::testing::RandomLayer(70000), calvane::testing::RandomLayer(3000)}));
    // Set last, from the push itself, so a missing tool, a registry that did not start and a
    // failed push leave the same false value behind.
    ready_ = reg_->PushImage("owner/app", "v1", *image_);
  }
  // The suites derived from this class share these static members. They are reset after deletion
  // so that the next suite does not find freed pointers or an old ready_. After an early return
  // from SetUpTestSuite the pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete image_;
    delete reg_;
    image_ = nullptr;
    reg_ = nullptr;
    ready_ = false;
  }

  // An ASSERT returns only from the function it stands in. A derived SetUp that calls this one
  // must therefore check HasFatalFailure() before it goes on.
  void SetUp() override {
    ASSERT_TRUE(ready_) << "the registry behind the test gateway did not start: "
                        << calvane::testing::ToolsInstalled({"docker-registry", "curl"}).message();
    client_ = std::make_shared<http::Client>(http::TransportOptions{});
  }

  std::string ImageRef() const { return reg_->host() + "/owner/app:v1"; }

  // Opens a session for the suite's image with config_, which must already point at a running
  // gateway: the derived SetUp fills it, or the test itself does. The clients are tried in the
  // order given, and empty strings stand for no registry login and no pinned digest.
  Result<GatewayInit> Init(std::vector<http::ClientPtr> clients, std::string_view user = "",
                           std::string_view password = "", std::string_view pinned = "") {
    return InitSingleGateway(Background(), clients, ImageRef(), "linux/amd64", config_, user, password, pinned);
  }

  // The registry's own plan and upstream for the same image.
  std::pair<ArchiveSummary, std::shared_ptr<DirectUpstream>> Direct() {
    DirectUpstream::Options o;
    o.id = "oci:" + reg_->host();
    o.label = reg_->host();
    o.repo = {reg_->host(), "owner/app"};
    o.insecure = true;
    auto up = DirectUpstream::New(std::move(o));
    auto ref = oci::CanonicalReference(ImageRef());
    auto platform = oci::ParsePlatform("linux/amd64");
    auto plan = up->Resolve(Background(), client_, *ref, *ref, *platform);
    // ASSERT macros need a function returning void, so a failure is recorded here and an empty
    // pair returned. The caller has to check the upstream pointer before using it.
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    // Resolve was given the canonical reference. The image is set to the very string that Init
    // sends, because the caller compares whole plans for equality.
    plan->image = ImageRef();
    return {*plan, up};
  }

  // A client whose every request fails to connect (a proxy on a dead port).
  static http::ClientPtr DeadClient() {
    // The request fails while connecting, before there is any HTTP status, so the code under test
    // sees a transport error and not a refusal by the gateway.
    return std::make_shared<http::Client>(http::TransportOptions{
        .proxy_mode = http::ProxyMode::kFixed,
        .proxy_url = "http://" + calvane::testing::ClosedLoopbackAddress()});
  }

  static inline RegistryFixture* reg_ = nullptr;
  static inline calvane::testing::TestImage* image_ = nullptr;
  static inline bool ready_ = false;
  GatewayConfig config_;
  http::ClientPtr client_;
};

class GatewayProtocol : public RegistryBacked {
 protected:
  // The registry comes first, as the gateway builds its archive from it. The check between the two
  // steps stops this SetUp when the base one failed.
  void SetUp() override {
    RegistryBacked::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gw_.Start({.registry_insecure = true}));
    config_ = GatewayConfig{
        .id = "127.0.0.1", .name = gw_.host(), .base_url = gw_.url(), .user = gw_.user(), .password = gw_.password()};
  }

  GatewayFixture gw_;
};

// calvane-gateway's server in this process, reading the registry directly.
class RealGateway {
 public:
  // Builds the gateway's parts, then the gateway, then the server in front of it. Failures are
  // recorded with ADD_FAILURE and reported as false, so callers wrap the call in ASSERT_TRUE. The
  // tweak sees the options after they are filled in, and may replace any of them.
  bool Start(const std::string& user, const std::string& password,
             const std::function<void(gateway::GatewayOptions&)>& tweak = {}) {
    auto hash = gateway::HashPassword(password, 1000);
    // The table is parsed from one "user:hash" line, the form of a users file. A failed hash is
    // passed on as a failed table, so the single check below covers it too.
    auto users = hash ? gateway::UserTable::Parse(user + ":" + *hash + "\n", "users") : Fail(hash.error());
    // A fresh random key for this instance, so tokens from another RealGateway do not verify here.
    auto key = gateway::TokenKey::Random();
    auto cache = gateway::BlobCache::Open({.dir = dir_.str()});
    if (!users || !key || !cache) {
      ADD_FAILURE() << "gateway parts did not start";
      return false;
    }
    gateway::GatewayOptions o;
    o.users = std::make_shared<gateway::UserTable>(*users);
    o.key = std::make_shared<gateway::TokenKey>(*key);
    o.cache = *cache;
    // The registry listens on loopback at a port not known in advance, hence the wildcard for the
    // port alone.
    auto registries = gateway::RegistryAllowList::Parse("127.0.0.1:*");
    if (!registries) {
      ADD_FAILURE() << registries.error().message();
      return false;
    }
    o.registries = std::make_shared<gateway::RegistryAllowList>(*registries);
    // The client that reads the registry carries the dial check of the same list, so the list
    // given to the gateway and the addresses it may connect to agree.
    o.registry_client = std::make_shared<http::Client>(http::TransportOptions{.dial_check = registries->DialCheck()});
    o.insecure = true;
    if (tweak) tweak(o);
    gw_ = std::make_shared<gateway::Gateway>(std::move(o));
    // Port 0 lets the kernel pick a free port, which host() reads back from the server. The
    // handler holds its own shared pointer, so the gateway lives as long as the handler does.
    auto srv = http::Server::Listen("127.0.0.1:0", [g = gw_](http::ServerRequest& req, http::ServerResponse& resp) {
      g->Serve(req, resp);
    });
    if (!srv) {
      ADD_FAILURE() << "gateway: " << srv.error().message();
      return false;
    }
    srv_ = std::move(*srv);
    return true;
  }
  // Valid only after Start has returned true; until then srv_ is null. Sessions() and Sweep() need
  // gw_ in the same way.
  std::string host() const { return "127.0.0.1:" + std::to_string(srv_->Port()); }
  size_t Sessions() const { return gw_->Sessions(); }
  void Sweep() { gw_->Sweep(); }

 private:
  // Members are destroyed in reverse order: the server goes first, then this class's hold on the
  // gateway, and the directory with the blob cache last. Moving dir_ below the others would remove
  // the cache under a running gateway.
  calvane::testing::TempDir dir_;
  std::shared_ptr<gateway::Gateway> gw_;
  std::unique_ptr<http::Server> srv_;
};

enum class GatewayKind { kFixture, kReal };

// What every gateway answers alike, against the test gateway and the real one.
class AnyGateway : public RegistryBacked, public ::testing::WithParamInterface<GatewayKind> {
 protected:
  // Starts one of the two gateways with the same login and points config_ at it, so the test
  // bodies need not know which one they talk to. Exactly one of fixture_ and real_ is set
  // afterwards, and tests use "if (fixture_)" for checks that need the test gateway's own records.
  void SetUp() override {
    RegistryBacked::SetUp();
    if (HasFatalFailure()) return;
    std::string host;
    if (GetParam() == GatewayKind::kFixture) {
      fixture_.emplace();
      ASSERT_TRUE(fixture_->Start({.user = kUser, .password = kPassword, .registry_insecure = true}));
      host = fixture_->host();
    } else {
      real_.emplace();
      ASSERT_TRUE(real_->Start(kUser, kPassword));
      host = real_->host();
    }
    config_ = GatewayConfig{
        .id = "127.0.0.1", .name = host, .base_url = "http://" + host, .user = kUser, .password = kPassword};
  }

  // Sessions opened and not completed.
  size_t OpenSessions() const {
    if (real_) return real_->Sessions();
    size_t n = 0;
    for (const auto& s : fixture_->Sessions()) n += s.completed ? 0 : 1;
    return n;
  }

  static constexpr const char* kUser = "team";
  static constexpr const char* kPassword = "gateway pass&=";
  std::optional<GatewayFixture> fixture_;
  std::optional<RealGateway> real_;
};

TEST_P(AnyGateway, PlanAndBytesMatchTheRegistryAndTheSessionCompletes) {
  auto init = Init({client_});
  ASSERT_TRUE(init) << init.error().message();
  auto [direct_plan, direct] = Direct();
  ASSERT_TRUE(direct);
  // Compares the whole plan, not just digest or size, with the one resolved straight from the
  // registry, so a gateway that lays the archive out differently fails here before a byte is read.
  EXPECT_EQ(init->plan, direct_plan);
  EXPECT_EQ(init->plan.resolved_digest, image_->digest);

  auto& up = *init->upstream;
  EXPECT_EQ(up.ID(), "127.0.0.1");
  EXPECT_EQ(up.Name(), config_.name);
  EXPECT_EQ(up.Priority(), 1);
  const auto& d = up.Descriptor();
  EXPECT_EQ(d.type, "gateway");
  EXPECT_EQ(d.priority, 1);
  ASSERT_FALSE(up.SessionId().empty());
  EXPECT_EQ(d.download_url, config_.base_url + "/api/v1/sessions/" + up.SessionId() + "/archive");
  EXPECT_FALSE(d.download_token.empty());
  EXPECT_EQ(OpenSessions(), 1u);
  // Only the test gateway can be asked what it issued and received: the client must hold exactly
  // that token and session ID, and the form must match byte for byte, with the login and digest
  // left empty.
  if (fixture_) {
    auto sessions = fixture_->Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(d.download_token, sessions[0].token);
    EXPECT_EQ(up.SessionId(), sessions[0].id);
    EXPECT_EQ(sessions[0].form, GatewaySessionForm(ImageRef(), "linux/amd64", "", "", ""));
  }

  const int64_t total = init->plan.total;
  auto whole = ReadRange(up, client_, 0, total);
  ASSERT_TRUE(whole) << whole.error().message();
  auto expected = ReadRange(*direct, client_, 0, total);
  ASSERT_TRUE(expected) << expected.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary archives on a mismatch.
  EXPECT_TRUE(*whole == *expected);
  // Ranges across entry boundaries, and the last byte.
  for (auto [off, len] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {500, 40000}, {total - 1, 1}}) {
    auto part = ReadRange(up, client_, off, len);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_TRUE(*part == expected->substr(static_cast<size_t>(off), static_cast<size_t>(len))) << off;
  }
  // A probe of 0 bytes is accepted, unlike OpenRange, which refuses a length of 0 as a protocol
  // error.
  EXPECT_TRUE(up.Probe(Background(), client_, 0, 5s));
  EXPECT_TRUE(up.Probe(Background(), client_, total * 2, 5s));  // cut to the total

  // Complete hands nothing back to check here, so its effect is read from the gateway: the count
  // of open sessions drops from 1 to 0.
  up.Complete(Background(), {client_});
  EXPECT_EQ(OpenSessions(), 0u);
  if (fixture_) {
    EXPECT_EQ(fixture_->Counts().completes, 1);
  }
}

TEST_P(AnyGateway, SessionCarriesRegistryCredentialsAndThePinnedDigest) {
  // The characters & and = separate fields in a form body. Unescaped they would cut this password
  // short, which the decoded registry_password field below would show.
  auto init = Init({client_}, "reg-user", "reg-pass&=", image_->digest);
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(init->plan.resolved_digest, image_->digest);
  // The ETag is the manifest digest inside double quotes, and the quotes are part of the value.
  // Range requests send it back in If-Range.
  EXPECT_EQ(init->plan.etag, "\"" + image_->digest + "\"");
  if (fixture_) {
    auto sessions = fixture_->Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].form,
              GatewaySessionForm(ImageRef(), "linux/amd64", "reg-user", "reg-pass&=", image_->digest));
    EXPECT_EQ(sessions[0].fields["registry_user"], "reg-user");
    EXPECT_EQ(sessions[0].fields["registry_password"], "reg-pass&=");
    EXPECT_EQ(sessions[0].fields["resolved_digest"], image_->digest);
  }
}

TEST_F(GatewayProtocol, RefusalsAndBrokenAnswersEndTheAttemptAsTheRulesSay) {
  const std::string name = gw_.host();
  // One gateway behaviour and the error it must lead to. Whether the error is fatal and how many
  // sessions were asked for are separate facts: an incomplete plan is not fatal, yet the second
  // client is not tried.
  struct Case {
    std::string name;
    GatewayBehavior behavior;
    bool wrong_password = false;
    std::string want;  // exact message
    bool fatal;
    int sessions;  // session requests the gateway saw (one per client tried)
  };
  // Makes a behaviour that differs from the default only in changing the plan, so the session
  // itself opens normally and the fault appears at the plan step.
  auto edit = [](auto f) {
    GatewayBehavior b;
    b.edit_plan = f;
    return b;
  };
  // Two clients are offered in each case. A 401 or 403 is fatal and stops after one session
  // request; 429, 500, 503 and a legacy session answer let the second client try, giving two; a
  // plan that is incomplete or for another platform ends after one without being fatal.
  std::vector<Case> cases = {
      {"session 401",
       {.session_status = 401},
       false,
       "create session HTTP 401 Unauthorized: refused by test gateway",
       true,
       1},
      {"wrong password", {}, true, "create session HTTP 401 Unauthorized: unauthorized", true, 1},
      {"session 429",
       {.session_status = 429},
       false,
       "create session HTTP 429 Too Many Requests: refused by test gateway",
       false,
       2},
      {"session 503",
       {.session_status = 503},
       false,
       "create session HTTP 503 Service Unavailable: refused by test gateway",
       false,
       2},
      {"legacy session",
       {.legacy_session = true},
       false,
       "gateway " + name + " returned legacy or incomplete session response (missing plan_url/download_token)",
       false,
       2},
      {"plan 403", {.plan_status = 403}, false, "fetch plan HTTP 403 Forbidden: plan refused by test gateway", true, 1},
      {"plan 500",
       {.plan_status = 500},
       false,
       "fetch plan HTTP 500 Internal Server Error: plan refused by test gateway",
       false,
       2},
      {"plan for another platform", edit([](ArchiveSummary& p) { p.platform = "linux/arm64"; }), false,
       "gateway " + name + " returned incomplete plan", false, 1},
      {"plan without hash", edit([](ArchiveSummary& p) { p.plan_hash.clear(); }), false,
       "gateway " + name + " returned incomplete plan", false, 1},
      {"plan without total", edit([](ArchiveSummary& p) { p.total = 0; }), false, "gateway " + name + " returned incomplete plan",
       false, 1},
  };
  for (auto& c : cases) {
    // A new gateway for each case, so its session count starts from zero and no behaviour carries
    // over.
    GatewayFixture gw;
    ASSERT_TRUE(gw.Start({.registry_insecure = true}));
    gw.SetBehavior(c.behavior);
    // The name is that of gw_, not of this case's gateway, because the expected messages were
    // built from it before this gateway existed. Requests go by base_url, so the name only shows
    // up in messages.
    GatewayConfig cfg{.id = "127.0.0.1",
                      .name = name,
                      .base_url = gw.url(),
                      .user = gw.user(),
                      .password = c.wrong_password ? "not-the-password" : gw.password()};
    auto second = std::make_shared<http::Client>(http::TransportOptions{});
    auto got = InitSingleGateway(Background(), {client_, second}, ImageRef(), "linux/amd64", cfg, "reg-user",
                                 "reg-secret-pass", "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(IsFatalGatewayError(got.error()), c.fatal) << c.name;
    EXPECT_EQ(gw.Counts().sessions, c.sessions) << c.name;
    // Looks through the whole cause chain for the issued tokens, the registry password and both
    // gateway passwords, since any of them could slip in with a wrapped message.
    std::string all = AllMessages(got.error());
    for (const auto& s : gw.Sessions()) EXPECT_EQ(all.find(s.token), std::string::npos) << c.name;
    for (const std::string& secret : std::vector<std::string>{"reg-secret-pass", "not-the-password", gw.password()}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << c.name;
    }
  }
}

TEST_P(AnyGateway, TransportErrorsMoveOnToTheNextClient) {
  // The first client fails to connect and the second opens the session. The count of 1 shows that
  // the failed try left no session behind.
  auto init = Init({DeadClient(), client_});
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(OpenSessions(), 1u);

  // With no client left the connection error comes back, and it is not fatal, because the gateway
  // itself has refused nothing.
  auto none = Init({DeadClient()});
  ASSERT_FALSE(none);
  EXPECT_FALSE(IsFatalGatewayError(none.error()));

  auto empty = Init({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no control clients available");

  // Complete also goes on past a client that cannot connect, and stops at
  // the first 2xx.
  init->upstream->Complete(Background(), {DeadClient(), client_, client_});
  EXPECT_EQ(OpenSessions(), 0u);
  if (fixture_) {
    EXPECT_EQ(fixture_->Counts().completes, 1);
  }
}

// One session serves all the cases: it is opened while the gateway behaves, and only the answers
// to range requests are changed afterwards.
TEST_F(GatewayProtocol, RangeAnswersAreCheckedAndClassified) {
  auto init = Init({client_});
  ASSERT_TRUE(init) << init.error().message();
  auto& up = *init->upstream;
  const int64_t total = init->plan.total;
  const std::string name = gw_.host();
  // The expected status is 0 where the headers of the answer are at fault, and the HTTP status
  // where the gateway refused or sent 200. The protocol flag and the failure kind are checked
  // apart: a 404 is classed as kFailureProtocol although its flag is false.
  struct Case {
    std::string name;
    GatewayBehavior behavior;
    std::string want;
    egress::FailureKind kind;
    int status;
    bool protocol;
  };
  // Offset 10 and length 10 ask for bytes 10-19, as the last byte is 10 + 10 - 1. Shifting the
  // whole range by one gives 11-20, shifting only its end gives 10-20, and one extra byte of
  // Content-Length gives 11 instead of 10.
  const std::vector<Case> cases = {
      {"200 instead of 206", {.ignore_if_range = true},
       "gateway " + name + " range 10-19: HTTP 200 OK: ", egress::kFailureTransient, 200, false},
      {"other complete length", {.content_range_complete = total + 1},
       "gateway " + name + " invalid Content-Range \"bytes 10-19/" + std::to_string(total + 1) +
           "\" (want bytes 10-19/" + std::to_string(total) + ")",
       egress::kFailureProtocol, 0, true},
      {"other first byte", {.content_range_shift = 1},
       "gateway " + name + " invalid Content-Range \"bytes 11-20/" + std::to_string(total) + "\" (want bytes 10-19/" +
           std::to_string(total) + ")",
       egress::kFailureProtocol, 0, true},
      {"other last byte", {.content_range_last_shift = 1},
       "gateway " + name + " invalid Content-Range \"bytes 10-20/" + std::to_string(total) + "\" (want bytes 10-19/" +
           std::to_string(total) + ")",
       egress::kFailureProtocol, 0, true},
      {"longer body declared", {.content_length_extra = 1},
       "gateway " + name + " Content-Length 11 != requested 10", egress::kFailureProtocol, 0, true},
      {"401", {.range_status = 401},
       "gateway " + name + " range 10-19: HTTP 401 Unauthorized: range refused by test gateway", egress::kFailureAuth,
       401, false},
      {"404", {.range_status = 404},
       "gateway " + name + " range 10-19: HTTP 404 Not Found: range refused by test gateway",
       egress::kFailureProtocol, 404, false},
      {"503", {.range_status = 503},
       "gateway " + name + " range 10-19: HTTP 503 Service Unavailable: range refused by test gateway",
       egress::kFailureTransient, 503, false},
  };
  for (const auto& c : cases) {
    gw_.SetBehavior(c.behavior);
    auto got = up.OpenRange(Background(), client_, 10, 10, 5s);
    ASSERT_FALSE(got) << c.name;
    // A 200 carries a whole archive as its body: only its start is quoted.
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
    if (c.status != 200) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
    const RangeError* re = got.error().As<RangeError>();
    ASSERT_NE(re, nullptr) << c.name;
    EXPECT_EQ(re->status_code, c.status) << c.name;
    EXPECT_EQ(re->protocol, c.protocol) << c.name;
    EXPECT_EQ(ClassifyError(got.error()), c.kind) << c.name;
    EXPECT_EQ(AllMessages(got.error()).find(up.Descriptor().download_token), std::string::npos) << c.name;
  }
  // Back to the default, or the 503 of the last case would still answer the requests that follow.
  gw_.SetBehavior({});

  auto zero = up.OpenRange(Background(), client_, 0, 0, 5s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "non-positive range length 0");
  ASSERT_NE(zero.error().As<RangeError>(), nullptr);
  EXPECT_TRUE(zero.error().As<RangeError>()->protocol);

  // Without a plan total the complete length is not checked.
  gw_.SetBehavior({.content_range_complete = total + 100});
  // The last argument is the plan's total, and 0 means it is not known. The same descriptor and
  // ETag are used, so only the missing total explains why a complete length of total + 100 passes
  // here while total + 1 was refused above.
  GatewayUpstream untotalled(up.Descriptor(), {}, "", up.etag(), 0);
  auto ok = ReadRange(untotalled, client_, 10, 10);
  EXPECT_TRUE(ok) << ok.error().message();
  gw_.SetBehavior({});
}

// A wrong login ends the attempt at once; a token opens its own session
// only (another session's token 403, a made-up one 401), and a range whose
// If-Range names another archive is answered with the whole archive (200),
// which the client refuses.
TEST_P(AnyGateway, LoginsTokensAndIfRangeAsHTTPSays) {
  GatewayConfig wrong_login = config_;
  wrong_login.password = "not-the-password";
  // The same working client is given twice, so a second try would be possible; the 401 is fatal
  // and ends the attempt instead.
  auto refused = InitSingleGateway(Background(), {client_, client_}, ImageRef(), "linux/amd64", wrong_login, "", "",
                                   "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create session HTTP 401 Unauthorized: unauthorized");
  EXPECT_TRUE(IsFatalGatewayError(refused.error()));
  EXPECT_EQ(AllMessages(refused.error()).find("not-the-password"), std::string::npos);

  // Two sessions of the same user and image. The token of b is therefore genuine and wrong only
  // for the session of a, which sets 403 apart from the 401 for a token the gateway did not issue.
  auto a = Init({client_});
  auto b = Init({client_});
  ASSERT_TRUE(a && b);
  auto& up = *a->upstream;
  const int64_t total = a->plan.total;
  ASSERT_NE(up.SessionId(), b->upstream->SessionId());
  struct Case {
    std::string name;
    std::string token;
    int status;
  } cases[] = {
      {"another session's token", b->upstream->Descriptor().download_token, 403},
      {"a made-up token", "stolen-or-stale-token", 401},
  };
  for (const auto& c : cases) {
    // A copy of the first session's descriptor with just the token replaced, so the request still
    // goes to the first session's archive URL.
    UpstreamDescriptor wrong = up.Descriptor();
    wrong.download_token = c.token;
    GatewayUpstream other(wrong, {}, "", up.etag(), total);
    auto denied = other.OpenRange(Background(), client_, 0, 10, 5s);
    ASSERT_FALSE(denied) << c.name;
    ASSERT_NE(denied.error().As<RangeError>(), nullptr) << c.name;
    EXPECT_EQ(denied.error().As<RangeError>()->status_code, c.status) << c.name;
    // Both 401 and 403 count as authorization failures, although the gateway tells them apart.
    EXPECT_EQ(ClassifyError(denied.error()), egress::kFailureAuth) << c.name;
    EXPECT_EQ(AllMessages(denied.error()).find(c.token), std::string::npos) << c.name;
    EXPECT_FALSE(other.Probe(Background(), client_, 0, 5s)) << c.name;
  }

  // Right token, right total, but an ETag of no real archive. If-Range then fails to match and the
  // gateway sends 200 with the full body. Taking that body for bytes 10-19 would put wrong data
  // into the archive, so the client must refuse it.
  GatewayUpstream stale(up.Descriptor(), {}, "", "\"sha256:0000\"", total);
  auto changed = stale.OpenRange(Background(), client_, 10, 10, 5s);
  ASSERT_FALSE(changed);
  ASSERT_NE(changed.error().As<RangeError>(), nullptr);
  EXPECT_EQ(changed.error().As<RangeError>()->status_code, 200);
  EXPECT_EQ(ClassifyError(changed.error()), egress::kFailureTransient);
  // The session's own ETag still gets its range.
  auto ok = ReadRange(up, client_, 10, 10);
  EXPECT_TRUE(ok) << ok.error().message();
}

// The idle expiry ends a session as complete does: its token, though not
// expired, gets 410, which the client takes as the end of that gateway.
class IdleGateway : public RegistryBacked {};

TEST_F(IdleGateway, AnIdleSessionIsRevoked) {
  calvane::testing::ManualClock clock;  // the gateway's; outlives it
  RealGateway gw;
  // The tweak replaces the gateway's clock, so half an hour of idling passes without waiting.
  ASSERT_TRUE(gw.Start("team", "pw", [&](gateway::GatewayOptions& o) { o.clock = &clock; }));
  config_ = GatewayConfig{.id = "127.0.0.1", .name = gw.host(), .base_url = "http://" + gw.host(), .user = "team",
                          .password = "pw"};
  auto init = Init({client_});
  ASSERT_TRUE(init) << init.error().message();
  auto& up = *init->upstream;
  EXPECT_TRUE(ReadRange(up, client_, 0, 100));
  // The idle limit lies between the two steps: 29 minutes keep the session and 31 end it. The read
  // in between counts as use, so the second span runs from minute 29 to minute 60. Sweep is called
  // after each step so that expiry is judged at that moment.
  clock.Advance(std::chrono::minutes(29));
  gw.Sweep();
  EXPECT_TRUE(ReadRange(up, client_, 0, 100)) << "used 29 minutes ago";
  clock.Advance(std::chrono::minutes(31));
  gw.Sweep();
  EXPECT_EQ(gw.Sessions(), 0u);
  auto ended = ReadRange(up, client_, 0, 100);
  ASSERT_FALSE(ended);
  ASSERT_NE(ended.error().As<RangeError>(), nullptr) << ended.error().message();
  // 410 tells a session that has ended from a bad token (401) and from another session's token
  // (403).
  EXPECT_EQ(ended.error().As<RangeError>()->status_code, 410);
  // Asked again after the refused read: a token that still verifies must not bring the ended
  // session back.
  EXPECT_EQ(gw.Sessions(), 0u) << "not rebuilt from the token";
}

TEST_F(GatewayProtocol, SilentBodyFailsWithTheStallError) {
  auto init = Init({client_});
  ASSERT_TRUE(init) << init.error().message();
  // Set only after Init, so that the session and the plan arrive normally and just the archive
  // body goes silent.
  gw_.SetBehavior({.stall_after_bytes = 5});
  // Opening succeeds, because the headers arrive; the stall appears only while the body is copied.
  // The 300ms given here is the longest silence allowed, and it is named in the error.
  auto body = init->upstream->OpenRange(Background(), client_, 0, 100, 300ms);
  ASSERT_TRUE(body) << body.error().message();
  StringWriter out;
  auto n = Copy(out, **body);
  (void)(*body)->Close();
  ASSERT_FALSE(n);
  // The 5 bytes sent before the silence have reached the writer, so a caller must expect partial
  // output along with the error.
  EXPECT_EQ(out.str().size(), 5u);
  EXPECT_EQ(n.error().message(), "upstream stalled for 300ms with no data");
  ASSERT_NE(n.error().As<RangeError>(), nullptr);
  EXPECT_TRUE(n.error().As<RangeError>()->stall);
  EXPECT_EQ(ClassifyError(n.error()), egress::kFailureTransient);

  // A probe that stalls fails too.
  auto probe = init->upstream->Probe(Background(), client_, 64, 300ms);
  EXPECT_FALSE(probe);
}

// Runs each AnyGateway test twice, once per kind. The function supplies the last part of the test
// name, which GoogleTest requires to be unique and free of characters other than letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Gateways, AnyGateway, ::testing::Values(GatewayKind::kFixture, GatewayKind::kReal),
                         [](const ::testing::TestParamInfo<GatewayKind>& info) {
                           return info.param == GatewayKind::kFixture ? "TestGateway" : "CalvaneGateway";
                         });

}  // namespace
}  // namespace calvane::multipull
