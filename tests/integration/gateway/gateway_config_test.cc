// The gateway list, URL resolution, the fatal-error rule and the session
// form: the pieces of the gateway upstream that need no server.
#include <gtest/gtest.h>

#include "upstream/gateway.h"

namespace calvane::multipull {
namespace {

TEST(GatewayConfig, SplitsAtCommasBlanksAndLineBreaks) {
  EXPECT_EQ(SplitURLTokens(" a,b  c\n\td,,e ,"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(SplitURLTokens(" ,\n , ").empty());
  EXPECT_TRUE(SplitURLTokens("").empty());
}

TEST(GatewayConfig, ParsesListsIntoConfigs) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<GatewayConfig> want;
  };
  const std::vector<Case> cases = {
      {"same host twice without scheme, trailing slash dropped",
       "gw.example:8080/, gw2.example gw.example:9090",
       {{"gw.example", "gw.example:8080", "http://gw.example:8080", "du", "dp"},
        {"gw2.example", "gw2.example", "http://gw2.example", "du", "dp"},
        {"gw.example-2", "gw.example:9090", "http://gw.example:9090", "du", "dp"}}},
      {"third repeat counts on",
       "h:1\nh:2\nh:3",
       {{"h", "h:1", "http://h:1", "du", "dp"},
        {"h-2", "h:2", "http://h:2", "du", "dp"},
        {"h-3", "h:3", "http://h:3", "du", "dp"}}},
      {"own user information, path slashes, query kept, fragment dropped",
       "https://alice:s3cret@gw.example/base/path//?x=1#frag",
       {{"gw.example", "gw.example", "https://gw.example/base/path?x=1", "alice", "s3cret"}}},
      {"own user only", "https://alice@gw.example", {{"gw.example", "gw.example", "https://gw.example", "alice", "dp"}}},
      {"own password only", "https://:pw@gw.example", {{"gw.example", "gw.example", "https://gw.example", "du", "pw"}}},
      {"scheme in capitals", "HTTPS://gw.example", {{"gw.example", "gw.example", "https://gw.example", "du", "dp"}}},
      {"nothing", " , \n", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseGatewayConfigs(c.text, "du", "dp");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(GatewayConfig, RejectsBadEntriesWithExactMessages) {
  const std::string auth_tail = "; pass -user/-password or set CALVANE_AUTH_USER/CALVANE_AUTH_PASSWORD";
  struct Case {
    std::string text;
    std::string user;
    std::string password;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ftp://gw.example", "du", "dp", "unsupported gateway URL scheme \"ftp\""},
      {"http://", "du", "dp", "gateway URL \"http://\" has no host"},
      {"ftp://", "du", "dp", "unsupported gateway URL scheme \"ftp\""},
      {"gw.example:8080", "", "", "Basic Auth is required for gateway gw.example:8080" + auth_tail},
      {"gw.example", "du", "", "Basic Auth is required for gateway gw.example" + auth_tail},
      // A password written empty is used as written, so it is missing.
      {"https://alice:@gw.example", "du", "dp", "Basic Auth is required for gateway gw.example" + auth_tail},
      // The first error stops parsing.
      {"good.example ftp://bad.example gw", "du", "dp", "unsupported gateway URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto got = ParseGatewayConfigs(c.text, c.user, c.password);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
  auto bad = ParseGatewayConfigs("http://[::1", "du", "dp");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse gateway URL \"http://[::1\": ")) << bad.error().message();
}

TEST(GatewayConfig, PasswordsInTokensNeverReachMessages) {
  for (const std::string text : {"http://u:hunter2secret@[::1", "https://u:hunter2secret@", "http://u:hunter2secret@/x"}) {
    auto got = ParseGatewayConfigs(text, "du", "dp");
    ASSERT_FALSE(got) << text;
    for (Error e = got.error(); e; e = e.cause()) {
      EXPECT_EQ(e.message().find("hunter2secret"), std::string::npos) << e.message();
    }
    EXPECT_NE(got.error().message().find("xxxxx"), std::string::npos) << got.error().message();
  }
}

TEST(GatewayConfig, ResolvesSessionURLsAgainstTheBase) {
  struct Case {
    std::string base, ref, want;
  };
  const std::vector<Case> cases = {
      {"http://gw:8080/prefix", "/api/v1/sessions/x/plan", "http://gw:8080/api/v1/sessions/x/plan"},
      {"http://gw:8080/prefix/", "sessions/x/plan", "http://gw:8080/prefix/sessions/x/plan"},
      {"http://gw:8080", "api/x", "http://gw:8080/api/x"},
      {"http://gw:8080/p", "https://cdn.example/dl?t=1", "https://cdn.example/dl?t=1"},
  };
  for (const auto& c : cases) {
    auto got = ResolveGatewayURL(c.base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
}

TEST(GatewayConfig, FatalErrorsAreClientStatusesOtherThan407_408_429) {
  struct Case {
    int status;
    bool fatal;
  };
  for (auto [status, fatal] : std::vector<Case>{{400, true}, {401, true}, {403, true}, {404, true}, {499, true},
                                               {407, false}, {408, false}, {429, false}, {399, false}, {500, false},
                                               {503, false}, {0, false}}) {
    Error e = NewRangeError(RangeError{.status_code = status, .err = Error::New("x")});
    EXPECT_EQ(IsFatalGatewayError(e), fatal) << status;
    // Found through wrapping too.
    EXPECT_EQ(IsFatalGatewayError(Error::Wrap("gw", e)), fatal) << status;
  }
  EXPECT_FALSE(IsFatalGatewayError(Error::New("create session HTTP 401 Unauthorized: no")));
  EXPECT_FALSE(IsFatalGatewayError(Error()));
}

TEST(GatewayConfig, SessionFormHasSortedEncodedKeys) {
  EXPECT_EQ(GatewaySessionForm("owner/app:v1", "linux/amd64", "", "", ""),
            "platform=linux%2Famd64&reference=owner%2Fapp%3Av1");
  EXPECT_EQ(GatewaySessionForm("a b", "linux/arm64", "me", "p&w=d", "sha256:ab"),
            "platform=linux%2Farm64&reference=a+b&registry_password=p%26w%3Dd&registry_user=me&"
            "resolved_digest=sha256%3Aab");
  // Without a user the password is not sent either.
  EXPECT_EQ(GatewaySessionForm("x", "linux/amd64", "", "orphan", ""), "platform=linux%2Famd64&reference=x");
}

// A refusal's body is quoted in the error, never with its controls.
TEST(GatewayConfig, ShortBodyOfARefusalIsEscaped) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"  busy, try later\n", "busy, try later"},
      {"\x1b[2J\x1b[Hfake: saved ok\r\ndone", "\\x1b[2J\\x1b[Hfake: saved ok\\r\\ndone"},
      {"", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    http::Response resp;
    resp.status = 503;
    resp.body = std::make_unique<StringReader>(c.body);
    EXPECT_EQ(ReadShortBody(resp), c.want);
  }
}

TEST(GatewayConfig, StatusLineAsGoPrintsIt) {
  EXPECT_EQ(StatusLine(401), "401 Unauthorized");
  EXPECT_EQ(StatusLine(429), "429 Too Many Requests");
  EXPECT_EQ(StatusLine(599), "599");
}

}  // namespace
}  // namespace calvane::multipull
