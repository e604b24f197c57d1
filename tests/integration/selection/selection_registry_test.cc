// Upstream selection against real docker-registry instances and the test
// gateway, all on loopback. Mirrors are named through an explicit mirror
// table whose registry is itself a loopback address, so no reference here
// has an origin outside this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "upstream/direct.h"
#include "upstream/selection.h"
#include "support/gateway_fixture.h"
#include "support/process.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using calvane::testing::GatewayBehavior;
using calvane::testing::GatewayFixture;
using calvane::testing::ManifestKind;
using calvane::testing::RandomLayer;
using calvane::testing::RegistryFixture;

// A loopback port that accepts connections, counts them and closes them at
// once: a registry that any attempt at all would show up on.
class ConnectionCounter {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // then reads back. On failure the test is marked failed and the constructor returns early,
  // leaving the port at 0 and no thread running.
  ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "connection counter: cannot listen";
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known, because the thread uses
    // fd_ without a lock.
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop request can go unnoticed. A timeout and a poll
        // error are treated alike: check for a stop and try again.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted at accept, before any data is read, so even a connection that sends nothing is
        // noticed.
        count_++;
        ::close(c);
      }
    });
  }
  ~ConnectionCounter() {
    // The order matters: stop, join, then close. Closing first could leave the thread polling a
    // descriptor number that has been reused for something else.
    thread_.request_stop();
    // Not joinable when the constructor failed before starting the thread.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Atomic, since tests read it while the accept thread is still running.
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::jthread thread_;
};

std::vector<std::string> IDs(const std::vector<UpstreamPtr>& ups) {
  std::vector<std::string> out;
  for (const auto& u : ups) out.push_back(u->ID());
  return out;
}

// Used where a test needs a registry that cannot be reached at all, unlike ConnectionCounter,
// which accepts the connection first.
std::string DeadHost() { return calvane::testing::ClosedLoopbackAddress(); }

class SelectionRegistry : public ::testing::Test {
 protected:
  // Two registries hold the same image as "library/small:v1", a third holds
  // another image under that tag; all plain HTTP.
  static void SetUpTestSuite() {
    // Any early return in this function leaves ready_ false, and SetUp then fails each test with a
    // message instead of letting it use null or half-started registries.
    for (const char* tool : {"docker-registry", "curl"}) {
      if (!calvane::testing::HaveTool(tool)) return;
    }
    // Built once and pushed to two registries, so both serve the same digest. The third gets an
    // image of its own, with a single layer.
    same_ = calvane::testing::MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(50000), RandomLayer(2000)});
    other_ = calvane::testing::MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(50000)});
    // Iterates over the addresses of the static pointers so that each one is set before Start is
    // tried; teardown can then delete it even if the start failed.
    for (auto** r : {&r1_, &r2_, &r3_}) {
      *r = new RegistryFixture();
      if (!(*r)->Start()) return;
    }
    // True only when all three pushes succeed; the chain stops at the first one that fails.
    ready_ = r1_->PushImage("library/small", "v1", same_) && r2_->PushImage("library/small", "v1", same_) &&
             r3_->PushImage("library/small", "v1", other_);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer is harmless, so this also works after a setup that stopped early.
    for (auto** r : {&r1_, &r2_, &r3_}) {
      delete *r;
      *r = nullptr;
    }
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body.
    ASSERT_TRUE(ready_) << "the registries did not start: " << calvane::testing::ToolsInstalled({"docker-registry", "curl"}).message();
    client_ = std::make_shared<http::Client>(http::TransportOptions{});
  }

  // A gateway that pulls from r1 whatever registry the reference names.
  std::unique_ptr<GatewayFixture> Gateway(GatewayBehavior b = {}) {
    // Each call starts a separate gateway, so session counts belong to one test and one gateway.
    auto gw = std::make_unique<GatewayFixture>();
    // EXPECT rather than ASSERT, because the fatal form returns void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(gw->Start({.registry_host = r1_->host(), .registry_insecure = true}));
    gw->SetBehavior(std::move(b));
    return gw;
  }
  // The ID and the name differ on purpose: selected upstreams are compared by ID, while error
  // messages start with the name, which here is the host and port.
  static GatewayConfig Config(const GatewayFixture& gw, std::string id) {
    return GatewayConfig{
        .id = std::move(id), .name = gw.host(), .base_url = gw.url(), .user = gw.user(), .password = gw.password()};
  }

  // Forces insecure on its own copy of the options, since the shared registries speak plain HTTP.
  // The same client is passed for both client lists.
  Result<Selection> Init(SelectionOptions o, const std::vector<oci::MirrorTableRow>& table = {}) {
    o.insecure = true;
    return Initialize(Background(), {client_}, {client_}, o, table);
  }

  // Shared by the whole suite because starting and filling registries is slow; tests must not
  // change their content.
  static inline RegistryFixture* r1_ = nullptr;
  static inline RegistryFixture* r2_ = nullptr;
  static inline RegistryFixture* r3_ = nullptr;
  static inline calvane::testing::TestImage same_;
  static inline calvane::testing::TestImage other_;
  static inline bool ready_ = false;
  http::ClientPtr client_;
};

// The gateway wins and the registry joins only because it computes an identical plan. The byte
// comparison then checks that the matching plan really stands for the same archive.
TEST_F(SelectionRegistry, GatewayPlanIsTheRegistrysAndBothServeTheSameBytes) {
  auto gw = Gateway();
  const std::string image = r1_->host() + "/library/small:v1";
  auto sel = Init({.image = image, .gateways = {Config(*gw, "gw")}});
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(IDs(sel->upstreams), (std::vector<std::string>{"gw", "oci:" + r1_->host()}));
  EXPECT_EQ(sel->plan.image, image);
  EXPECT_EQ(sel->plan.resolved_digest, same_.digest);
  EXPECT_EQ(sel->upstreams[0]->Kind(), UpstreamKind::kGateway);
  EXPECT_EQ(sel->upstreams[1]->Kind(), UpstreamKind::kDirect);

  const int64_t total = sel->plan.total;
  // Reads the complete archive, from offset 0 to the plan's total, from each source.
  auto from_gateway = calvane::testing::ReadUpstreamRange(*sel->upstreams[0], client_, 0, total);
  auto from_registry = calvane::testing::ReadUpstreamRange(*sel->upstreams[1], client_, 0, total);
  ASSERT_TRUE(from_gateway) << from_gateway.error().message();
  ASSERT_TRUE(from_registry) << from_registry.error().message();
  EXPECT_TRUE(*from_gateway == *from_registry);

  // An assist node rebuilds the gateway from its descriptor and reads the
  // same bytes with the target's ETag and total.
  auto shared = Shareable(sel->upstreams);
  ASSERT_EQ(shared.size(), 1u);  // the insecure registry is not offered
  auto restored = RestoreUpstream(sel->plan.etag, total, shared[0]);
  ASSERT_TRUE(restored) << restored.error().message();
  // Offset 100 and length 5000, matching the substr call below: a range that starts inside the
  // archive, not at its beginning.
  auto again = calvane::testing::ReadUpstreamRange(**restored, client_, 100, 5000);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again == from_registry->substr(100, 5000));

  // The restored copy has no session of its own, so completing the selected upstreams gives
  // exactly one completion at the gateway.
  CompleteUpstreams(Background(), sel->upstreams, {client_});
  EXPECT_EQ(gw->Counts().completes, 1);
  EXPECT_TRUE(gw->Sessions()[0].completed);
}

TEST_F(SelectionRegistry, GatewayRefusalStopsWithoutTryingTheRegistry) {
  // Stands in for the registry: a single connection would show that the selection went past the
  // refusals.
  ConnectionCounter registry;
  auto gw1 = Gateway({.session_status = 401});
  auto gw2 = Gateway({.session_status = 403});
  auto sel =
      Init({.image = registry.host() + "/library/small:v1", .gateways = {Config(*gw1, "gw1"), Config(*gw2, "gw2")}});
  ASSERT_FALSE(sel);
  // The second refusal is the one reported, under the gateway's host and not its configured ID
  // "gw2".
  EXPECT_EQ(sel.error().message(), gw2->host() + ": create session HTTP 403 Forbidden: refused by test gateway");
  EXPECT_EQ(registry.count(), 0);
  // One session request each: the first 401 does not stop gw2 from being tried, and neither
  // gateway is retried.
  EXPECT_EQ(gw1->Counts().sessions, 1);
  EXPECT_EQ(gw2->Counts().sessions, 1);
}

TEST_F(SelectionRegistry, GatewayThrottlingFallsBackToTheRegistry) {
  // Unlike 401 and 403, a 429 is treated as temporary, so the registry takes over after a single
  // attempt at the gateway.
  auto gw = Gateway({.session_status = 429});
  auto sel = Init({.image = r1_->host() + "/library/small:v1", .gateways = {Config(*gw, "gw")}});
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(IDs(sel->upstreams), std::vector<std::string>{"oci:" + r1_->host()});
  EXPECT_EQ(sel->plan.resolved_digest, same_.digest);
  EXPECT_EQ(gw->Counts().sessions, 1);
}

TEST_F(SelectionRegistry, GatewayWithAnotherPlanIsDroppedAndItsSessionCompleted) {
  auto good = Gateway();
  auto other = Gateway({.edit_plan = [](ArchiveSummary& p) { p.etag = "\"sha256:another\""; }});
  auto sel =
      Init({.image = r1_->host() + "/library/small:v1", .gateways = {Config(*good, "good"), Config(*other, "other")}});
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(IDs(sel->upstreams), (std::vector<std::string>{"good", "oci:" + r1_->host()}));
  ASSERT_EQ(other->Sessions().size(), 1u);
  EXPECT_EQ(other->Sessions()[0].fields["resolved_digest"], same_.digest);  // asked with the pinned digest
  EXPECT_TRUE(other->Sessions()[0].completed);
  EXPECT_EQ(other->Counts().completes, 1);
  EXPECT_EQ(good->Counts().completes, 0);
}

TEST_F(SelectionRegistry, MirrorsWithTheSameImageAreKeptAnotherImageAndADeadOriginDropped) {
  const std::string origin = DeadHost();
  // The table maps the origin to three mirrors. r1 wins, r2 resolves to the same image and stays,
  // r3 holds a different image, and the origin itself refuses connections.
  std::vector<oci::MirrorTableRow> table = {{origin, {r1_->host(), r2_->host(), r3_->host()}}};
  auto sel = Init({.image = origin + "/library/small:v1"}, table);
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(IDs(sel->upstreams), (std::vector<std::string>{"oci:" + r1_->host(), "oci:" + r2_->host()}));
  EXPECT_EQ(sel->upstreams[0]->Name(), r1_->host());
  // Mirrors have priority 1, the same as the winner, so r2 keeps its place behind r1 from the
  // table order.
  EXPECT_EQ(sel->upstreams[1]->Priority(), 1);
  EXPECT_EQ(sel->plan.resolved_digest, same_.digest);
  // The plan names the reference as typed, whichever mirror built it.
  EXPECT_EQ(sel->plan.reference, origin + "/library/small:v1");

  auto a = calvane::testing::ReadUpstreamRange(*sel->upstreams[0], client_, 0, sel->plan.total);
  auto b = calvane::testing::ReadUpstreamRange(*sel->upstreams[1], client_, 0, sel->plan.total);
  ASSERT_TRUE(a && b);
  // Two registries that hold the same image must yield byte-identical archives, otherwise ranges
  // from both could not be combined.
  EXPECT_TRUE(*a == *b);
}

// Turning mirrors off leaves the origin as the only registry. Once a gateway has won, that origin
// is not asked to join.
TEST_F(SelectionRegistry, MirrorsOffWithAGatewayWinnerLeavesTheOriginAlone) {
  ConnectionCounter origin;
  std::vector<oci::MirrorTableRow> table = {{origin.host(), {r2_->host()}}};
  auto gw = Gateway();
  const std::string image = origin.host() + "/library/small:v1";
  // The value is in capitals, so this also checks that the switch ignores case.
  auto sel = Init({.image = image, .mirrors = "OFF", .gateways = {Config(*gw, "gw")}}, table);
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(IDs(sel->upstreams), std::vector<std::string>{"gw"});
  EXPECT_EQ(origin.count(), 0);

  // With the table's mirrors on, the mirror joins and the origin is asked.
  sel = Init({.image = image, .gateways = {Config(*gw, "gw")}}, table);
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(IDs(sel->upstreams), (std::vector<std::string>{"gw", "oci:" + r2_->host()}));
  // The origin was contacted this time but closes every connection, so it shows up in the count
  // and not among the upstreams.
  EXPECT_GT(origin.count(), 0);
}

// A gateway builds its plan on its own side: it serves only a plan of the
// asked repository and, for a digest reference, of that digest (or of the
// index it says it resolved). Any other is refused, its session is closed,
// and the registry serves.
TEST_F(SelectionRegistry, GatewayPlanOfAnotherImageIsRefusedAndTheRegistryServes) {
  const std::string repo = r1_->host() + "/library/small";
  const std::string index_child = "sha256:" + std::string(64, 'c');
  struct Case {
    std::string name;
    std::string image;
    std::function<void(ArchiveSummary&)> edit;
    bool kept;
  } cases[] = {
      {"another repository for a tag", repo + ":v1",
       [&](ArchiveSummary& p) { p.reference = r1_->host() + "/library/other:v1"; }, false},
      {"another repository for a digest", repo + "@" + same_.digest,
       [&](ArchiveSummary& p) { p.reference = r1_->host() + "/library/other@" + same_.digest; }, false},
      {"another digest under the asked one", repo + "@" + same_.digest,
       [&](ArchiveSummary& p) {
         p.reference = repo + ":v1";
         p.resolved_digest = other_.digest;
       },
       false},
      {"no reference", repo + ":v1", [](ArchiveSummary& p) { p.reference.clear(); }, false},
      {"Docker Hub's other spelling of the same repository", "small:v1",
       [](ArchiveSummary& p) { p.reference = "registry-1.docker.io/library/small:v1"; }, true},
      // The gateway names the asked digest and resolved a platform image
      // under it, as for an index.
      {"the platform image of the asked index", repo + "@" + same_.digest,
       [&](ArchiveSummary& p) { p.resolved_digest = index_child; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = Gateway({.edit_plan = c.edit});
    // With mirrors off and a gateway serving, Docker Hub itself is never
    // asked: nothing leaves the machine.
    std::vector<oci::MirrorTableRow> table = {{std::string(oci::kDockerHubName), {"unused.invalid"}}};
    auto sel = Init({.image = c.image, .mirrors = "off", .gateways = {Config(*gw, "gw")}}, table);
    ASSERT_TRUE(sel) << sel.error().message();
    if (c.kept) {
      EXPECT_EQ(IDs(sel->upstreams).front(), "gw");
      EXPECT_EQ(gw->Counts().completes, 0);
    } else {
      EXPECT_EQ(IDs(sel->upstreams), std::vector<std::string>{"oci:" + r1_->host()});
      EXPECT_EQ(sel->plan.resolved_digest, same_.digest) << "the registry's plan";
      EXPECT_EQ(gw->Counts().completes, 1) << "the refused session is closed";
    }
  }
}

TEST_F(SelectionRegistry, EveryCandidateFailingGivesTheJoinedMessage) {
  const std::string origin = DeadHost();
  const std::string mirror = DeadHost();
  auto gw = Gateway({.session_status = 503});
  std::vector<oci::MirrorTableRow> table = {{origin, {"unused.invalid"}}};
  // The mirror named twice resolves to the same repository: tried once.
  auto sel =
      Init({.image = origin + "/library/small:v1", .mirrors = mirror + "," + mirror, .gateways = {Config(*gw, "gw")}},
           table);
  ASSERT_FALSE(sel);
  // Each failure is "NAME: cause" after "; "; a registry's cause may itself
  // be joined (one per scheme tried), so look for the names at piece starts.
  const std::string msg = sel.error().message();
  const std::string first = "no available upstream: " + gw->host() +
                            ": create session HTTP 503 Service Unavailable: refused by test gateway; ";
  EXPECT_TRUE(msg.starts_with(first)) << msg;
  std::vector<std::string> names;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  for (const auto& line : Split(msg, "; ")) {
    for (const auto& host : {mirror, origin}) {
      if (line.starts_with(host + ": ")) names.push_back(host);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{mirror, origin})) << msg;
}

// A TLS registry trusted through the client: the direct upstream is
// anonymous and verified, so assist nodes get it with its complete tar plan.
TEST_F(SelectionRegistry, SharedRegistryDescriptorRestoresOnAnAssistNode) {
  // The suite setup checks only for docker-registry and curl; the TLS registry needs this tool as
  // well.
  REQUIRE_TOOLS("openssl");
  RegistryFixture tls;
  ASSERT_TRUE(tls.Start({.tls = true}));
  ASSERT_TRUE(tls.PushImage("owner/app", "v1", same_));
  auto client = std::make_shared<http::Client>(http::TransportOptions{.ca_file = tls.ca_file()});
  // Calls Initialize directly, because Init() would set insecure and the registry would then not
  // be offered to assist nodes.
  auto sel = Initialize(Background(), {client}, {client}, {.image = tls.host() + "/owner/app:v1"});
  ASSERT_TRUE(sel) << sel.error().message();
  auto shared = Shareable(sel->upstreams);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].type, "direct");
  EXPECT_EQ(shared[0].repository, tls.host() + "/owner/app");
  // Fatal when missing: without the tar plan the descriptor cannot be restored below.
  ASSERT_TRUE(shared[0].tar_plan);

  // Rebuilds the upstream from the descriptor plus the target's ETag and total, as an assist node
  // would.
  auto restored = RestoreUpstream(sel->plan.etag, sel->plan.total, shared[0]);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ((*restored)->ID(), "oci:" + tls.host());
  auto want = calvane::testing::ReadUpstreamRange(*sel->upstreams[0], client, 0, sel->plan.total);
  // Uses the client that trusts the test CA; the descriptor says where the registry is, while
  // trust comes from the client.
  auto got = calvane::testing::ReadUpstreamRange(**restored, client, 0, sel->plan.total);
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(*want == *got);

  // The tar plan must agree with both values it is restored for. A total that is off by one or a
  // foreign ETag is refused, so a node cannot serve bytes of a different archive.
  for (auto [etag, total] : std::vector<std::pair<std::string, int64_t>>{{sel->plan.etag, sel->plan.total + 1},
                                                                         {"\"sha256:other\"", sel->plan.total}}) {
    auto bad = RestoreUpstream(etag, total, shared[0]);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid assist tar plan");
  }
}

}  // namespace
}  // namespace calvane::multipull
