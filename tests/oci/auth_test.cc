/*
 * Checks how a registry login is worked out, reused and kept from the wrong hosts. Most tests put
 * an Authenticator in front of a fake::Server that has answers registered by URL and records its
 * requests, so both the value returned and the traffic behind it can be checked. Get pings the
 * registry's /v2/ address, reads the challenge there, trades it at the token service if it is a
 * bearer one, and returns a URL scheme with an Authorization value. AuthenticatedTransport puts
 * that value on requests and reports a refused one back. Later tests replace the transport to
 * force failures below HTTP.
 */
#include "oci/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "http/client.h"
#include "oci/fake_registry.h"
#include "support/manual_clock.h"

namespace calvane::oci {
namespace {

using fake::Answer;

TEST(ParseWWWAuthenticate, Challenges) {
  auto cs = ParseWWWAuthenticate(
      {R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull")"});
  ASSERT_EQ(cs.size(), 1u);
  // Schemes come out in lower case whatever the header wrote, and Param ignores case too:
  // "Service" finds service.
  EXPECT_EQ(cs[0].scheme, "bearer");
  EXPECT_EQ(cs[0].Param("realm"), "https://auth.example/token");
  EXPECT_EQ(cs[0].Param("Service"), "registry.example");
  EXPECT_EQ(cs[0].Param("scope"), "repository:a/b:pull");

  // One header value may hold several challenges, and the comma separates parameters as well as
  // challenges. The parser must see that Bearer starts a new challenge, undo the escaped quotes in
  // the first realm, and end the unquoted realm before the space.
  cs = ParseWWWAuthenticate({R"(Basic realm="Registry \"Realm\"", Bearer realm=https://t.example/x , service=s)"});
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].scheme, "basic");
  EXPECT_EQ(cs[0].Param("realm"), "Registry \"Realm\"");
  EXPECT_EQ(cs[1].scheme, "bearer");
  EXPECT_EQ(cs[1].Param("realm"), "https://t.example/x");
  EXPECT_EQ(cs[1].Param("service"), "s");

  // Input without a usable challenge gives an empty list, not an error. That includes realm=x, a
  // parameter with no scheme before it.
  EXPECT_TRUE(ParseWWWAuthenticate({""}).empty());
  EXPECT_TRUE(ParseWWWAuthenticate({"=,=\"", "realm=x"}).empty());
}

TEST(TokenReuse, Lifetimes) {
  // The pairs fit the lifetime less 30 seconds, capped at 300: 330 gives 300, 3600 stays at 300,
  // 60 gives 30. Zero gives 30, the same as a lifetime of 60. Short lifetimes are not clamped, so
  // 10 gives -20, which leaves no time for reuse.
  const std::pair<int64_t, int64_t> cases[] = {{3600, 300}, {330, 300}, {60, 30}, {0, 30}, {30, 0}, {10, -20}};
  for (auto [in, want] : cases) EXPECT_EQ(TokenReuse(in).count(), want) << in;
}

TEST(IsLocalRegistry, Hosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost:5000", true}, {"127.0.0.1:5000", true}, {"[::1]:5000", true}, {"10.1.2.3", true},
      {"172.16.0.1", true},     {"172.32.0.1", false},    {"192.168.1.1:443", true}, {"ghcr.io", false},
      {"box.local", true},      {"8.8.8.8", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsLocalRegistry(in), want) << in;
}

// A registry at reg.example with a token service at auth.example.
struct BearerFixture {
  fake::Server server;
  calvane::testing::ManualClock clock{Instant{} + std::chrono::hours(1000), Time{} + std::chrono::hours(1000)};
  // Lifetime in the token reply, in seconds; zero leaves the field out, which tests a service that
  // states none.
  int64_t expires_in = 3600;
  // Counts calls of the token handler and numbers the tokens, so "t2" shows that a second exchange
  // took place.
  int token_no = 0;

  BearerFixture() {
    // The challenge names a realm and a service but no scope. The scope in the token URL below is
    // therefore built by the authenticator from the repository: owner/app becomes
    // repository:owner/app:pull, then escaped.
    server.Set("https://reg.example/v2/",
               {401, {{"WWW-Authenticate", R"(Bearer realm="https://auth.example/token",service="reg")"}}, ""});
    // The handler captures this, so a fixture must stay where it was built for as long as its
    // server may be called.
    server.Handle("https://auth.example/token?scope=repository%3Aowner%2Fapp%3Apull&service=reg",
                  [this](const http::Request& r) {
                    ++token_no;
                    std::string body = "{\"token\":\"t" + std::to_string(token_no) + "\"";
                    if (expires_in) body += ",\"expires_in\":" + std::to_string(expires_in);
                    body += "}";
                    Answer a{200, {}, body};
                    // Only the login u/wrong is turned away; a request without credentials still
                    // gets a token.
                    if (r.headers.Get("Authorization") == BasicAuthorization({"u", "wrong"})) a = {401, {}, "denied"};
                    return a;
                  });
  }
  std::shared_ptr<Authenticator> Make(std::optional<Credentials> creds = std::nullopt) {
    AuthenticatorOptions o;
    o.registry = "reg.example";
    o.repository = "owner/app";
    o.auth = std::move(creds);
    // The authenticator is given a pointer to the fixture's clock, so the fixture has to outlive
    // it. The tests ensure this by declaring the fixture first.
    o.clock = &clock;
    return std::make_shared<Authenticator>(o);
  }
};

TEST(Authenticator, BearerTokenReusedUntilStale) {
  struct Case {
    int64_t expires_in;
    int reuse_seconds;
  };
  for (const Case c : {Case{3600, 300}, Case{60, 30}, Case{0, 30}}) {
    // A new fixture for each case restarts the token numbers at t1 and the cache at empty.
    BearerFixture f;
    f.expires_in = c.expires_in;
    auto auth = f.Make();
    auto t = f.server.transport();
    auto a = auth->Get(Background(), t);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->scheme, "https");
    EXPECT_EQ(a->value, "Bearer t1");
    // The reuse window is open at its end. With a lifetime of 60 the token is still served after
    // 29 seconds and replaced at exactly 30.
    f.clock.Advance(std::chrono::seconds(c.reuse_seconds) - std::chrono::seconds(1));
    EXPECT_EQ(auth->Get(Background(), t)->value, "Bearer t1") << c.expires_in;
    f.clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(auth->Get(Background(), t)->value, "Bearer t2") << c.expires_in;
    EXPECT_EQ(f.server.Count("https://reg.example/v2/"), 1) << "the challenge is kept";
  }
}

// The third argument of Get is the value the registry refused. It causes an exchange only while it
// is still the current value; once t2 has replaced t1, a late refusal of t1 simply yields t2.
TEST(Authenticator, RefusedValueRenewedOnceAndReplacementReused) {
  BearerFixture f;
  auto auth = f.Make();
  auto t = f.server.transport();
  ASSERT_EQ(auth->Get(Background(), t)->value, "Bearer t1");
  // A 401 on t1: a new exchange.
  EXPECT_EQ(auth->Get(Background(), t, "Bearer t1")->value, "Bearer t2");
  // Another task that was refused t1 too gets the replacement, not a third token.
  EXPECT_EQ(auth->Get(Background(), t, "Bearer t1")->value, "Bearer t2");
  EXPECT_EQ(auth->exchanges(), 2);
}

TEST(Authenticator, ConcurrentCallersShareOneExchange) {
  BearerFixture f;
  auto auth = f.Make();
  auto t = f.server.transport();
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // All threads start with an empty cache, so they race for the first token.
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ok += auth->Get(Background(), t)->value == "Bearer t1";
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read: 8 threads with 20
  // calls each make 160.
  threads.clear();
  EXPECT_EQ(ok, 160);
  EXPECT_EQ(auth->exchanges(), 1);
  EXPECT_EQ(f.server.Count("https://reg.example/v2/"), 1);
}

// A caller queued behind a token exchange that hangs gives up with its own
// context (an interrupted pull must not wait for someone else's request).
TEST(Authenticator, WaiterBehindAHangingExchangeGivesUpWithItsContext) {
  BearerFixture f;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  // Both flags are guarded by gate_mu: the handler sets in_exchange, the test sets release.
  bool in_exchange = false, release = false;
  // Takes the place of the fixture's token handler with one that blocks until the test lets it go.
  f.server.Handle("https://auth.example/token?scope=repository%3Aowner%2Fapp%3Apull&service=reg",
                  [&](const http::Request&) {
                    std::unique_lock lock(gate_mu);
                    in_exchange = true;
                    gate_cv.notify_all();
                    // Waiting gives up gate_mu, which the test needs in order to see in_exchange
                    // and later to set release.
                    gate_cv.wait(lock, [&] { return release; });
                    return Answer{200, {}, R"({"token":"slow"})"};
                  });
  auto auth = f.Make();
  auto t = f.server.transport();
  std::string first;
  // A failed Get becomes an empty string here, so it shows up in the comparison at the end and is
  // not dereferenced inside the thread.
  std::jthread holder([&] { first = auth->Get(Background(), t).value_or(Authorization{}).value; });
  {
    std::unique_lock lock(gate_mu);
    // The exchange must be under way before a waiter starts; otherwise the waiter could become the
    // one that runs it. The time limit turns a hang into a test failure.
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_exchange; }));
  }
  // Covers a context that has ended before Get is called and one cancelled once the waiter has
  // been launched.
  for (bool ended_before : {true, false}) {
    SCOPED_TRACE(ended_before);
    auto [ctx, cancel] = WithCancel(Background());
    if (ended_before) cancel();
    auto waiter = std::async(std::launch::async, [&, c = ctx] { return auth->Get(c, t); });
    if (!ended_before) cancel();
    // The exchange is still blocked at this point, so a waiter that is ready can only have left
    // because of its own context.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = waiter.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrCanceled));
  }
  {
    // Setting release under the mutex keeps the handler from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  // The holder writes first without a lock, so it must have ended before first is read.
  holder.join();
  EXPECT_EQ(first, "Bearer slow");
  // The callers that gave up disturbed nothing: the slow token was stored and is served again
  // without a second exchange.
  EXPECT_EQ(auth->Get(Background(), t)->value, "Bearer slow");
  EXPECT_EQ(auth->exchanges(), 1);
}

TEST(Authenticator, BasicCredentialsSentToRealmButNeverInErrors) {
  BearerFixture f;
  auto auth = f.Make(Credentials{"u", "wrong"});
  auto a = auth->Get(Background(), f.server.transport());
  ASSERT_FALSE(a);
  // The message gives the URL and the status. The credentials travel in a header, so neither part
  // contains them.
  EXPECT_EQ(a.error().message(),
            "token exchange https://auth.example/token?scope=repository%3Aowner%2Fapp%3Apull&service=reg: "
            "unexpected status 401");
  EXPECT_EQ(a.error().message().find("wrong"), std::string::npos);
  auto reqs = f.server.requests();
  // The last request recorded is the token exchange, and its header holds the base64 form of
  // u:wrong.
  EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Basic dTp3cm9uZw==");
}

TEST(Authenticator, IdentityTokenIsTradedByTheRefreshForm) {
  BearerFixture f;
  std::string form, method, authorization;
  // Registered without a query, because the refresh form carries scope and service in the POST
  // body.
  f.server.Handle("https://auth.example/token", [&](const http::Request& r) {
    method = r.method;
    authorization = r.headers.Get("Authorization");
    if (r.body != nullptr) {
      auto b = ReadAll(*r.body, 4096);
      // A body that cannot be read is recorded as "?", which fails the comparison below and cannot
      // pass for an empty form.
      form = b ? *b : "?";
    }
    // The token arrives as access_token here, while the fixture replies with token; both names
    // have to be understood.
    return Answer{200, {}, R"({"access_token":"at1","expires_in":3600})"};
  });
  // This special user name marks the second value as an identity token and not a password, which
  // selects the POST form over Basic authorization.
  auto auth = f.Make(Credentials{std::string(kIdentityTokenUser), "refresh/1+"});
  auto a = auth->Get(Background(), f.server.transport());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->value, "Bearer at1");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(authorization, "");
  // The slash and the plus must be escaped: in a form a bare plus is read as a space, and the
  // service would receive a different token.
  EXPECT_EQ(form,
            "grant_type=refresh_token&refresh_token=refresh%2F1%2B&client_id=calvane-client&"
            "scope=repository%3Aowner%2Fapp%3Apull&service=reg");
}

TEST(Authenticator, PlainRealmGetsNoCredentials) {
  fake::Server s;
  // The registry itself is reached over HTTPS, but its challenge points to a plain-HTTP realm.
  s.Set("https://reg.example/v2/", {401, {{"WWW-Authenticate", R"(Bearer realm="http://auth.example/t")"}}, ""});
  AuthenticatorOptions o{"reg.example", "o/a", Credentials{"u", "secret"}, false, nullptr};
  Authenticator auth(o);
  auto a = auth.Get(Background(), s.transport());
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("credentials are only sent over HTTPS"), std::string::npos);
  // The refusal comes before the token request, so the realm is not even asked anonymously at this
  // URL.
  EXPECT_EQ(s.Count("http://auth.example/t?scope=repository%3Ao%2Fa%3Apull"), 0);
}

TEST(Authenticator, BasicAndAnonymousChallenges) {
  fake::Server s;
  s.Set("https://basic.example/v2/", {401, {{"WWW-Authenticate", R"(Basic realm="r")"}}, ""});
  s.Set("https://open.example/v2/", {200, {}, "{}"});
  auto t = s.transport();
  Authenticator basic({"basic.example", "o/a", Credentials{"u", "p"}, false, nullptr});
  EXPECT_EQ(basic.Get(Background(), t)->value, "Basic dTpw");
  Authenticator anon({"basic.example", "o/a", std::nullopt, false, nullptr});
  // A Basic challenge without credentials is no failure: Get succeeds with an empty value.
  EXPECT_EQ(anon.Get(Background(), t)->value, "");
  Authenticator open({"open.example", "o/a", Credentials{"u", "p"}, false, nullptr});
  // A ping answered with 200 brings no challenge, yet credentials that were supplied are still
  // sent as Basic.
  EXPECT_EQ(open.Get(Background(), t)->value, "Basic dTpw");
}

// The https attempt fails with err; every other request goes to inner.
TransportPtr HttpsFails(TransportPtr inner, Error err) {
  return TransportFunc([inner = std::move(inner), err](const Ctx& ctx, const http::Request& req) -> Result<http::Response> {
    // Fails before inner is called, so the fake server never records the https attempt.
    if (req.url.starts_with("https://")) return Fail(err);
    return inner->RoundTrip(ctx, req);
  });
}

// What libcurl reports when TLS meets a plain-HTTP server.
Error TLSMeetsPlainHTTP() {
  return Error::WithPayload("SSL routines::wrong version number", http::TransportError{.curl_code = 35});
}

TEST(Authenticator, PlainHTTPRegistry) {
  fake::Server s;
  // Addresses without a registered answer are refused, so a stray request cannot pass for a reply.
  s.RefuseUnknown();
  s.Set("http://127.0.0.1:5000/v2/", {200, {}, "{}"});
  auto t = HttpsFails(s.transport(), TLSMeetsPlainHTTP());
  // Credentials are supplied on purpose, so that the check for a missing Authorization header on
  // the probe means something.
  AuthenticatorOptions pull{"127.0.0.1:5000", "o/a", Credentials{"u", "p"}, false, nullptr};
  pull.suggest_insecure = true;
  Authenticator refused(pull);
  auto a = refused.Get(Background(), t);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "HTTP registry requires -insecure");
  EXPECT_EQ(s.Count("http://127.0.0.1:5000/v2/"), 1) << "one probe, and nothing after it";
  for (const auto& r : s.requests()) EXPECT_FALSE(r.headers.Has("Authorization")) << "the probe carries no login";

  // With the fourth field true the same server is accepted, and the returned scheme tells the
  // caller to go on over http.
  Authenticator allowed({"127.0.0.1:5000", "o/a", std::nullopt, true, nullptr});
  auto b = allowed.Get(Background(), t);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->scheme, "http");

  // A command without -insecure is not told to use it.
  Authenticator no_option({"127.0.0.1:5000", "o/a", std::nullopt, false, nullptr});
  auto c = no_option.Get(Background(), t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().find("-insecure"), std::string::npos) << c.error().message();
}

// The hint is given only when plain HTTP, asked after a failure below HTTP,
// really reaches a registry: not when nothing listens, nor when another web
// server answers, nor when the https attempt got an answer of its own.
TEST(Authenticator, InsecureHintOnlyForARegistryThatSpeaksHTTP) {
  const Error refused = Error::WithPayload("refused", http::TransportError{.curl_code = 7, .no_connection = true});
  const Error bad_certificate = Error::WithPayload("certificate", http::TransportError{.curl_code = 60});
  struct Case {
    const char* name;
    std::string registry;
    std::optional<Error> https;        // the https failure; none: the https answer is a 503
    std::optional<fake::Answer> http;  // the plain-HTTP answer on /v2/ (none: refused)
    // Expected after a 200, a 401 with a challenge, or a 404 carrying the registry's version
    // header; a bare 404 or a 400 is not enough.
    bool hint;
    // Expected requests to the plain-HTTP address. A refusal on reg.lan:5000 gives 0, since http
    // would knock on the same port; for reg.lan it gives 1, since http moves from port 443 to 80.
    int probes;
  } cases[] = {
      {"nothing on the named port", "reg.lan:5000", refused, std::nullopt, false, 0},
      {"nothing on 443 nor 80", "reg.lan", refused, std::nullopt, false, 1},
      {"a registry on 80 only", "reg.lan", refused, fake::Answer{200, {}, "{}"}, true, 1},
      {"a TLS server's certificate refused", "reg.lan:5000", bad_certificate, fake::Answer{400, {}, "plain to TLS"},
       false, 1},
      {"a web server", "reg.lan:5000", TLSMeetsPlainHTTP(), fake::Answer{404, {}, "not found"}, false, 1},
      {"an open registry", "reg.lan:5000", TLSMeetsPlainHTTP(), fake::Answer{200, {}, "{}"}, true, 1},
      {"a registry with a login", "reg.lan:5000", TLSMeetsPlainHTTP(),
       fake::Answer{401, {{"WWW-Authenticate", R"(Basic realm="r")"}}, ""}, true, 1},
      {"a registry's header", "reg.lan:5000", TLSMeetsPlainHTTP(),
       fake::Answer{404, {{"Docker-Distribution-API-Version", "registry/2.0"}}, ""}, true, 1},
      {"https answered", "reg.lan:5000", std::nullopt, fake::Answer{200, {}, "{}"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server s;
    s.RefuseUnknown();
    const std::string probe = "http://" + c.registry + "/v2/";
    if (c.http) s.Set(probe, *c.http);
    TransportPtr t = s.transport();
    if (c.https) {
      t = HttpsFails(t, *c.https);
    } else {
      // An HTTP status over https proves that TLS works, so the 503 stands as the error and no
      // probe follows.
      s.Set("https://" + c.registry + "/v2/", {503, {}, ""});
    }
    AuthenticatorOptions o{c.registry, "o/a", std::nullopt, false, nullptr};
    o.suggest_insecure = true;
    Authenticator auth(o);
    auto a = auth.Get(Background(), t);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message().find("-insecure") != std::string::npos, c.hint) << a.error().message();
    EXPECT_EQ(s.Count(probe), c.probes);
  }
}

// Silence of the registry is named as such; a proxy that does not answer, a
// TLS failure and an interruption are not called silence.
TEST(Authenticator, RegistryThatDoesNotAnswer) {
  struct Case {
    const char* name;
    Error err;  // what the https ping meets
    // True when nothing was heard from the registry in time or no connection came about. The proxy
    // case has the same curl code and no_connection as the first one; only proxy_down tells them
    // apart.
    bool silent;
  } cases[] = {
      {"refused", Error::WithPayload("refused", http::TransportError{.curl_code = 7, .no_connection = true}), true},
      {"connect time-out",
       Error::WithPayload("timed out", http::TransportError{.curl_code = 28, .timeout = true, .no_connection = true}),
       true},
      {"handshake time-out", Error::WithPayload("timed out", http::TransportError{.curl_code = 28, .timeout = true}),
       true},
      {"no head in time", Error::Wrap("Get", http::kErrResponseHeaderTimeout), true},
      {"deadline", Error::Wrap("Get", kErrDeadlineExceeded), true},
      {"interrupted", Error::Wrap("Get", kErrCanceled), false},
      {"proxy down",
       Error::WithPayload("refused", http::TransportError{.curl_code = 7, .no_connection = true, .proxy_down = true}),
       false},
      {"wrong certificate", Error::WithPayload("certificate", http::TransportError{.curl_code = 60}), false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto t = TransportFunc([&](const Ctx&, const http::Request&) -> Result<http::Response> {
      ++calls;
      return Fail(c.err);
    });
    // suggest_insecure keeps its default here, so a single failed ping must end the attempt.
    Authenticator auth({"reg.example:5000", "o/a", std::nullopt, false, nullptr});
    auto a = auth.Get(Background(), t);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message().starts_with("registry reg.example:5000 does not answer: "), c.silent)
        << c.name << ": " << a.error().message();
    // The cause stays reachable under the added text, so a caller can still tell an interruption
    // from a failure.
    EXPECT_EQ(a.error().Is(kErrCanceled), c.err.Is(kErrCanceled)) << c.name;
    EXPECT_EQ(calls, 1) << c.name << ": no plain-HTTP attempt without -insecure";
  }
}

TEST(Authenticator, PingRedirectToAnotherHostRefused) {
  fake::Server s;
  // If the ping followed this, another host would supply the challenge and with it the address
  // asked for a token.
  s.Set("https://reg.example/v2/", {307, {{"Location", "https://elsewhere.example/v2/"}}, ""});
  Authenticator auth({"reg.example", "o/a", std::nullopt, false, nullptr});
  auto a = auth.Get(Background(), s.transport());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "unexpected registry ping redirect");
}

TEST(AuthenticatedTransport, RetriesOnceOn401AndKeepsCredentialsHome) {
  BearerFixture f;
  int calls = 0;
  f.server.Handle("https://reg.example/v2/owner/app/manifests/x", [&](const http::Request& r) {
    ++calls;
    // Only t1 is refused, so the request passes once the transport has exchanged it for t2.
    if (r.headers.Get("Authorization") == "Bearer t1") return Answer{401, {}, ""};
    return Answer{307, {{"Location", "https://cdn.example/blob"}}, ""};
  });
  auto t = AuthenticatedTransport(f.Make(), f.server.transport());
  http::Request req;
  req.url = "https://reg.example/v2/owner/app/manifests/x";
  auto resp = t->RoundTrip(Background(), req);
  ASSERT_TRUE(resp);
  // The redirect is handed to the caller and not followed, which leaves the next request, to the
  // other host, in the caller's hands.
  EXPECT_EQ(resp->status, 307);
  EXPECT_EQ(calls, 2);

  http::Request other;
  other.url = "https://cdn.example/blob";
  // Even a header set by the caller is removed when the host is not the registry's.
  other.headers.Set("Authorization", "Bearer t2");
  ASSERT_TRUE(t->RoundTrip(Background(), other));
  EXPECT_FALSE(f.server.requests().back().headers.Has("Authorization"));

  // Two refusals in a row: the second 401 is returned as it is.
  f.server.Set("https://reg.example/v2/owner/app/manifests/y", {401, {}, ""});
  req.url = "https://reg.example/v2/owner/app/manifests/y";
  resp = t->RoundTrip(Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  // One request with t2 and one with its replacement; a registry that refuses every token cannot
  // cause a loop.
  EXPECT_EQ(f.server.Count(req.url), 2);
}

TEST(HttpsOnly, RefusesOtherSchemes) {
  fake::Server s;
  s.Set("https://a.example/", {200, {}, ""});
  auto t = HttpsOnly(s.transport());
  http::Request req;
  req.url = "https://a.example/";
  EXPECT_TRUE(t->RoundTrip(Background(), req));
  req.url = "http://a.example/";
  auto r = t->RoundTrip(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authenticated registry requests require HTTPS");
  // Only the https request got through; the other was refused before the inner transport was
  // called.
  EXPECT_EQ(s.requests().size(), 1u);
}

}  // namespace
}  // namespace calvane::oci
