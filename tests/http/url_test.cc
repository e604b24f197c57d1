#include "http/url.h"

#include <optional>

#include <gtest/gtest.h>

namespace calvane::http {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, user, password;
  bool has_password;
  std::string host, port, path, query, fragment;
  std::string host_port, normal, redacted;
};

TEST(URLTest, ParsesTable) {
  const ParseCase cases[] = {
      {"http://10.0.0.5:3128", "http", "", "", false, "10.0.0.5", "3128", "", "", "", "10.0.0.5:3128",
       "http://10.0.0.5:3128", "http://10.0.0.5:3128"},
      {"HTTPS://registry.example/v2/library/alpine/manifests/3.19?x=1&y=%2F#frag", "https", "", "", false,
       "registry.example", "", "/v2/library/alpine/manifests/3.19", "x=1&y=%2F", "frag", "registry.example",
       "https://registry.example/v2/library/alpine/manifests/3.19?x=1&y=%2F#frag",
       "https://registry.example/v2/library/alpine/manifests/3.19?x=1&y=%2F#frag"},
      {"http://alice:p%40ss%3Aword@proxy.local:8080/", "http", "alice", "p@ss:word", true, "proxy.local", "8080",
       "/", "", "", "proxy.local:8080", "http://alice:p%40ss%3Aword@proxy.local:8080/",
       "http://alice:xxxxx@proxy.local:8080/"},
      {"socks5h://bob@[::1]:1080", "socks5h", "bob", "", false, "::1", "1080", "", "", "", "[::1]:1080",
       "socks5h://bob@[::1]:1080", "socks5h://bob@[::1]:1080"},
      {"http://[fe80::1%25eth0]:80/x", "http", "", "", false, "fe80::1%eth0", "80", "/x", "", "",
       "[fe80::1%eth0]:80", "http://[fe80::1%25eth0]:80/x", "http://[fe80::1%25eth0]:80/x"},
      // A port alone: the host part is empty but the URL is kept.
      {"http://:3128", "http", "", "", false, "", "3128", "", "", "", ":3128", "http://:3128", "http://:3128"},
      // No authority at all: the host stays empty (libcurl alone would take "session").
      {"http:///session/x", "http", "", "", false, "", "", "/session/x", "", "", "", "http:///session/x",
       "http:///session/x"},
      {"http://u:@h/a%20b/../c", "http", "u", "", true, "h", "", "/a%20b/../c", "", "", "h", "http://u:@h/a%20b/../c",
       "http://u:xxxxx@h/a%20b/../c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->has_password, c.has_password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->String(), c.normal);
    EXPECT_EQ(u->Redacted(), c.redacted);
    // The normal form parses back to itself.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->String(), c.normal);
  }
}

TEST(URLTest, RejectsWithQuotedInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:3128/x", "parse \"10.0.0.5:3128/x\": "},
      {"noscheme", "parse \"noscheme\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": "},
      {"http://h:99999/", "parse \"http://h:99999/\": "},
      {"http://[::1/", "parse \"http://[::1/\": "},
  };
  for (const auto& [in, prefix] : cases) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(u.error().message().starts_with(prefix)) << u.error().message();
  }
}

TEST(URLTest, ResolvesReferences) {
  auto base = ParseURL("https://registry.example/v2/lib/blobs/sha256:abc?ns=x");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"https://cdn.example/blob?sig=1", "https://cdn.example/blob?sig=1"},
      {"/other/path", "https://registry.example/other/path"},
      {"rel", "https://registry.example/v2/lib/blobs/rel"},
      {"../up?q=2", "https://registry.example/v2/lib/up?q=2"},
      {"//mirror.example:8443/p", "https://mirror.example:8443/p"},
      {"http://plain.example", "http://plain.example"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = ResolveReference(*base, ref);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->String(), want);
  }
  auto bare = ParseURL("http://h:1");
  ASSERT_TRUE(bare.has_value());
  auto r = ResolveReference(*bare, "x/y");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->String(), "http://h:1/x/y");
}

TEST(URLTest, EscapesLikeGo) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
  EXPECT_EQ(PathEscape("a b/c?d:e@f$g&h+i=j;k,l"), "a%20b%2Fc%3Fd:e@f$g&h+i=j%3Bk%2Cl");
}

TEST(URLTest, UnescapesLikeGo) {
  EXPECT_EQ(PathUnescape("task%3A1%2F2+x").value_or("?"), "task:1/2+x");
  EXPECT_EQ(QueryUnescape("a+b%20c").value_or("?"), "a b c");
  for (std::string bad : {"%zz", "ab%", "%4"}) {
    auto r = PathUnescape(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid URL escape \"%")) << r.error().message();
  }
  EXPECT_EQ(PathUnescape("x%zz").error().message(), "invalid URL escape \"%zz\"");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseQuery("image=library%2Falpine&x=&flag&bad=%zz&proxies=a+b%0Ac"),
            (Pairs{{"image", "library/alpine"}, {"x", ""}, {"flag", ""}, {"proxies", "a b\nc"}}));
}

TEST(PathUnescapeTest, DecodesValidEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"task:abc:1:2", "task:abc:1:2"}, {"a%20b", "a b"}, {"a+b", "a+b"}, {"%2f%2F", "//"},
      {"", ""},        {"%", std::nullopt}, {"%4", std::nullopt}, {"%zz", std::nullopt}, {"ab%g1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = PathUnescape(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

}  // namespace
}  // namespace calvane::http
