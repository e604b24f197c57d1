#include "egress/lane.h"

#include <gtest/gtest.h>

#include <set>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/process.h"

namespace calvane::egress {
// Readable failure output.
void PrintTo(const Lane& l, std::ostream* os) {
  *os << "{node=" << l.node_id << " id=" << l.id << " proxy=" << l.proxy_url << " system=" << l.system_proxy
      << " direct=" << l.direct << "}";
}

namespace {

Lane System() { return Lane{.id = "direct", .system_proxy = true, .direct = true}; }
Lane Direct(std::string id) { return Lane{.id = std::move(id), .direct = true}; }
Lane Proxy(std::string id, std::string url) { return Lane{.id = std::move(id), .proxy_url = std::move(url)}; }

TEST(LaneKey, NodeAndID) {
  EXPECT_EQ(Direct("direct#2").Key(), "direct#2");
  Lane l = Direct("direct#2");
  l.node_id = "local";
  EXPECT_EQ(l.Key(), "local/direct#2");
}

TEST(LaneValidate, Table) {
  struct Case {
    Lane lane;
    std::string want;  // "" = valid; a trailing "*" = prefix
  };
  const std::vector<Case> cases = {
      {Lane{}, "lane ID is empty"},
      {Lane{.id = " \t", .direct = true}, "lane ID is empty"},
      {Direct("d"), ""},
      {System(), ""},
      {Lane{.id = "d", .proxy_url = "  ", .direct = true}, ""},
      {Lane{.id = "x"}, "lane \"x\" has conflicting or missing proxy settings"},
      {Lane{.id = "x", .proxy_url = "   "}, "lane \"x\" has conflicting or missing proxy settings"},
      {Lane{.id = "x", .system_proxy = true}, "lane \"x\" has conflicting or missing proxy settings"},
      {Lane{.id = "x", .proxy_url = "http://p:1", .system_proxy = true},
       "lane \"x\" has conflicting or missing proxy settings"},
      {Lane{.node_id = "local", .id = "x", .proxy_url = "http://p:1", .direct = true},
       "lane \"local/x\" has conflicting or missing proxy settings"},
      {Proxy("p", "http://p:3128"), ""},
      {Proxy("p", "HTTPS://p:443"), ""},
      {Proxy("p", "socks5://127.0.0.1:1080"), ""},
      {Proxy("p", "socks5h://u:pw@p:1080"), ""},
      {Proxy("p", "ftp://p:21"), "lane \"p\" has unsupported proxy scheme \"ftp\""},
      {Proxy("p", "socks4://p:1080"), "lane \"p\" has unsupported proxy scheme \"socks4\""},
      {Proxy("p", "http://[::1"), "lane \"p\" proxy URL: parse *"},
      {Proxy("p", "no scheme here"), "lane \"p\" proxy URL: *"},
  };
  for (const auto& c : cases) {
    auto r = c.lane.Validate();
    SCOPED_TRACE("lane " + c.lane.Key() + " proxy " + c.lane.proxy_url);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1))
          << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(SplitProxyEntries, Separators) {
  EXPECT_EQ(SplitProxyEntries(""), std::vector<std::string>{});
  EXPECT_EQ(SplitProxyEntries(" a,b\tc\n\nd , e # f, g\n#h\nhttp://x#frag,i"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "http://x"}));
  EXPECT_EQ(SplitProxyEntries("a\r\nb"), (std::vector<std::string>{"a", "b"}));
}

TEST(UniqueID, CountsPerBase) {
  std::map<std::string, int> seen;
  std::vector<std::string> got;
  for (const char* b : {"direct", "10.0.0.5", "direct", "direct", "10.0.0.5"}) got.push_back(UniqueID(seen, b));
  EXPECT_EQ(got, (std::vector<std::string>{"direct", "10.0.0.5", "direct-2", "direct-3", "10.0.0.5-2"}));
}

// A base that looks like a made-up ID never yields an ID twice (found by the
// proxy list fuzz target).
TEST(UniqueID, NeverRepeatsAnIDWhateverTheBases) {
  for (const auto& bases : std::vector<std::vector<std::string>>{
           {"h", "h", "h-2"}, {"h-2", "h", "h"}, {"h", "h-2", "h", "h-2", "h"}}) {
    std::map<std::string, int> seen;
    std::set<std::string> ids;
    for (const auto& b : bases) EXPECT_TRUE(ids.insert(UniqueID(seen, b)).second) << b;
  }
}

TEST(ParseProxyList, Lanes) {
  struct Case {
    std::string text;
    std::vector<Lane> want;
  };
  const std::vector<Case> cases = {
      {"", {System()}},
      {" , ,\t,\n , ", {System()}},
      {"# nothing but a comment", {System()}},
      {"direct, DIRECT", {Direct("direct"), Direct("direct-2")}},
      {"direct\nDirect\tdIrEcT", {Direct("direct"), Direct("direct-2"), Direct("direct-3")}},
      {"10.0.0.5:3128", {Proxy("10.0.0.5", "http://10.0.0.5:3128")}},
      {"http://10.0.0.5:3128,10.0.0.5:8080",
       {Proxy("10.0.0.5", "http://10.0.0.5:3128"), Proxy("10.0.0.5-2", "http://10.0.0.5:8080")}},
      {"https://proxy.example:8443 # corporate\nsocks5h://user:secret@127.0.0.1:1080, direct",
       {Proxy("proxy.example", "https://proxy.example:8443"),
        Proxy("127.0.0.1", "socks5h://user:secret@127.0.0.1:1080"), Direct("direct")}},
      {"SOCKS5://Gate:1080", {Proxy("Gate", "socks5://Gate:1080")}},
      {"http://[::1]:3128", {Proxy("::1", "http://[::1]:3128")}},
      {"http://:3128", {Proxy("proxy", "http://:3128")}},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyList(c.text);
    ASSERT_TRUE(r) << Quote(c.text) << ": " << r.error().message();
    ASSERT_EQ(r->size(), c.want.size()) << Quote(c.text);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i], c.want[i]) << Quote(c.text) << " lane " << i;
      EXPECT_TRUE((*r)[i].Validate()) << Quote(c.text);
    }
  }
}

TEST(ParseProxyList, BadListsFailWhole) {
  struct Case {
    std::string text;
    std::string want;  // a trailing "*" = prefix
  };
  const std::vector<Case> cases = {
      {"ftp://files.example:21", "lane \"files.example\" has unsupported proxy scheme \"ftp\""},
      {"direct, 10.0.0.1:3128, gopher://g:70", "lane \"g\" has unsupported proxy scheme \"gopher\""},
      {"[::1", "parse proxy \"[::1\": parse \"http://[::1\": *"},
      // What libcurl alone would let through until the lane connects.
      {"%zz", "parse proxy \"%zz\": parse \"http://%zz\": invalid URL escape \"%zz\""},
      {"direct, http://pro%2xy:3128", "parse proxy \"http://pro%2xy:3128\": parse \"http://pro%2xy:3128\": "
                                      "invalid URL escape \"%2x\""},
      {"http:///x", "lane \"proxy\" proxy URL has no host"},
      {"https://", "lane \"proxy\" proxy URL has no host"},
      {"socks5://user:pw@", "lane \"proxy\" proxy URL has no host"},
      {"direct\nhttp://[fe80::1\n", "parse proxy \"http://[fe80::1\": parse \"http://[fe80::1\": *"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyList(c.text);
    ASSERT_FALSE(r) << Quote(c.text) << " gave " << r->size() << " lanes";
    const std::string& msg = r.error().message();
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << msg;
      EXPECT_GT(msg.size(), c.want.size() - 1) << "the parse error's reason follows";
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

// A malformed entry is named in the error, but never with its password.
TEST(ParseProxyList, ErrorsHideProxyPasswords) {
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"http://user:hunter2@[::1", "parse proxy \"http://user:xxxxx@[::1\": parse \"http://user:xxxxx@[::1\": "},
      {"user:hunter2@[::1", "parse proxy \"user:xxxxx@[::1\": parse \"http://user:xxxxx@[::1\": "},
      {"socks5://a:b:hunter2@c@[::1]x", "parse proxy \"socks5://a:xxxxx@[::1]x\": parse \"socks5://a:xxxxx@[::1]x\": "},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyList(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(0, c.want_prefix.size()), c.want_prefix) << msg;
  }
  // A password with "/" (which ends a URL's authority) or "#" (which starts a
  // comment in a list) is refused without a piece of it in the message.
  for (const std::string text : {"http://user:hunt/er2@proxy.example:3128", "http://user:hunt?er2@proxy.example:3128",
                                 "http://user:hunt#er2@proxy.example:3128", "user:hunt#er2@proxy.example:3128",
                                 "http://user:hu%zzer2@proxy.example:3128"}) {
    auto r = ParseProxyList(text);
    ASSERT_FALSE(r) << text;
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("parse proxy \"")) << msg;
    for (const char* piece : {"hunt", "er2", "hu%"}) EXPECT_EQ(msg.find(piece), std::string::npos) << msg;
  }
  Lane slash = Proxy("p", "http://user:hunt/er2@proxy.example:3128");
  auto vs = slash.Validate();
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().message().find("hunt"), std::string::npos) << vs.error().message();
  EXPECT_EQ(vs.error().message().find("er2"), std::string::npos) << vs.error().message();
  Lane lane = Proxy("p", "http://user:hunter2@[::1");
  auto v = lane.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().find("hunter2"), std::string::npos) << v.error().message();
  EXPECT_TRUE(v.error().message().starts_with("lane \"p\" proxy URL: parse \"http://user:xxxxx@[::1\": "))
      << v.error().message();
  // Without a password the error is the parser's own, wrapped.
  auto plain = ParseProxyURL("http://[::1", "ctx");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("ctx: parse \"http://[::1\": ")) << plain.error().message();
  EXPECT_TRUE(plain.error().cause()) << "wrapped";
}

TEST(LoadProxyFile, ReadsAndFails) {
  testing::TempDir dir;
  auto list = dir.path() / "proxies.txt";
  testing::WriteFile(list, "# office\n10.0.0.5:3128\ndirect\n");
  auto r = LoadProxyFile(list.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<Lane>{Proxy("10.0.0.5", "http://10.0.0.5:3128"), Direct("direct")}));

  auto empty = dir.path() / "empty.txt";
  testing::WriteFile(empty, "");
  auto e = LoadProxyFile(empty.string());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, std::vector<Lane>{System()});

  auto missing = (dir.path() / "nope.txt").string();
  auto m = LoadProxyFile(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "read proxy file " + Quote(missing) + ": open " + missing + ": no such file or directory");

  auto d = LoadProxyFile(dir.str());
  ASSERT_FALSE(d) << "a folder must not read as an empty list";
  EXPECT_EQ(d.error().message(), "read proxy file " + Quote(dir.str()) + ": read " + dir.str() + ": is a directory");

  auto bad = dir.path() / "bad.txt";
  testing::WriteFile(bad, "direct\nftp://x:1\n");
  auto b = LoadProxyFile(bad.string());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "lane \"x\" has unsupported proxy scheme \"ftp\"");
}

TEST(ExpandConcurrency, Streams) {
  const std::vector<Lane> lanes = {Direct("direct"), Proxy("p", "http://p:1")};
  for (int streams : {-1, 0, 1}) EXPECT_EQ(ExpandConcurrency(lanes, streams), lanes) << streams;
  auto four = ExpandConcurrency({Direct("direct")}, 4);
  ASSERT_EQ(four.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four[i], Direct("direct#" + std::to_string(i + 1)));
  auto two = ExpandConcurrency(lanes, 2);
  std::vector<std::string> keys;
  for (const auto& l : two) keys.push_back(l.Key() + " " + l.proxy_url);
  EXPECT_EQ(keys, (std::vector<std::string>{"direct#1 ", "direct#2 ", "p#1 http://p:1", "p#2 http://p:1"}));
  EXPECT_TRUE(ExpandConcurrency({}, 3).empty());
}

TEST(LaneJson, KeysAndSecretsNeverWritten) {
  Lane node{.node_id = "alpha", .id = "direct#2", .direct = true};
  EXPECT_EQ(EncodeJSON(LaneToJson(node)), R"({"node_id":"alpha","id":"direct#2","direct":true})");
  Lane sys = System();
  EXPECT_EQ(EncodeJSON(LaneToJson(sys)), R"({"id":"direct","direct":true})");
  Lane proxy = Proxy("p<1>", "http://user:secret@p:1");
  std::string text = EncodeJSON(LaneToJson(proxy));
  EXPECT_EQ(text, R"({"id":"p\u003c1\u003e","direct":false})");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  auto back = LaneFromJson(*ParseJSON(R"({"node_id":"alpha","id":"direct#2","direct":true})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, node);
  EXPECT_FALSE(LaneFromJson(*ParseJSON(R"({"id":5})")));
  EXPECT_FALSE(LaneFromJson(*ParseJSON(R"("x")")));
}

}  // namespace
}  // namespace calvane::egress
