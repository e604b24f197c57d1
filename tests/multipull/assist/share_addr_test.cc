/*
 * Checks how an assist target works out the address it shares: first the pure selection rules, fed
 * from tables, then the same functions against the real machine and a live loopback listener.
 * Resolving leaves a usable host alone and asks a detector for a LAN address when the host is
 * unspecified. Detection prefers the routed source address and falls back to the interface list,
 * with an empty string meaning nothing was found. The last test covers the session URL and the
 * random session IDs.
 */
#include "multipull/assist/share_addr.h"

#include <gtest/gtest.h>

#include <set>

#include "http/server.h"

namespace calvane::multipull {
namespace {

TEST(ShareAddrTest, ResolveKeepsNamedHostsAndReplacesUnspecifiedOnes) {
  auto lan = [] { return std::string("192.0.2.7"); };
  auto none = [] { return std::string(); };
  struct Case {
    std::string addr;
    bool found;  // detect finds an address
    std::string want;
  } cases[] = {
      {"10.1.2.3:9234", true, "10.1.2.3:9234"},
      {"127.0.0.1:9234", true, "127.0.0.1:9234"},
      {"target.lan:9234", true, "target.lan:9234"},
      {"[fe80::1]:9234", true, "[fe80::1]:9234"},
      {"0.0.0.0:9234", true, "192.0.2.7:9234"},
      {"[::]:41234", true, "192.0.2.7:41234"},
      {":9234", true, "192.0.2.7:9234"},
      {"0.0.0.0:9234", false, "0.0.0.0:9234"},
      {"[::]:9234", false, "[::]:9234"},
      {"no-port", true, "no-port"},
      {"a:b:c", true, "a:b:c"},
  };
  for (const auto& c : cases) {
    // The two lambdas have different types, so one is wrapped in std::function to give the
    // conditional a common type.
    EXPECT_EQ(ResolveAssistAddr(c.addr, c.found ? std::function<std::string()>(lan) : none), c.want) << c.addr;
  }
  // An IPv6 answer would be bracketed.
  EXPECT_EQ(ResolveAssistAddr("[::]:80", [] { return std::string("2001:db8::1"); }), "[2001:db8::1]:80");
}

// List order decides between usable candidates: wlan0 wins over eth3. The eth2 row isn't flagged
// as loopback yet is skipped, so the address text counts as well as the flag.
TEST(ShareAddrTest, PicksTheFirstUsableIPv4) {
  using IA = platform::InterfaceAddress;
  struct Case {
    std::string name;
    std::vector<IA> addrs;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"loopback only", {{"lo", "127.0.0.1", true, true}}, ""},
      {"skips down, loopback, link-local",
       {{"lo", "127.0.0.1", true, true},
        {"eth0", "10.0.0.5", false, false},
        {"eth1", "169.254.3.4", true, false},
        {"eth2", "127.0.0.9", true, false},
        {"wlan0", "192.168.1.20", true, false},
        {"eth3", "10.9.9.9", true, false}},
       "192.168.1.20"},
      {"public", {{"eth0", "198.51.100.4", true, false}}, "198.51.100.4"},
      {"garbage text", {{"eth0", "not-an-ip", true, false}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLocalIPv4(c.addrs), c.want) << c.name;
}

TEST(ShareAddrTest, RoutedAddressFirstThenInterfaces) {
  using IA = platform::InterfaceAddress;
  // Loopback comes first, so a fallback that merely took the first entry would fail the rows
  // below.
  const std::vector<IA> ifaces = {{"lo", "127.0.0.1", true, true}, {"eth0", "192.168.1.20", true, false}};
  const Result<std::string> unreachable = Fail("connect: network is unreachable");
  const Result<std::vector<IA>> no_list = Fail("getifaddrs: out of memory");
  struct Case {
    std::string name;
    Result<std::string> routed;
    Result<std::vector<IA>> interfaces;
    std::string want;
  } cases[] = {
      {"route gives a LAN address", std::string("10.4.0.9"), ifaces, "10.4.0.9"},
      {"route through loopback", std::string("127.0.0.1"), ifaces, "192.168.1.20"},
      {"unspecified", std::string("0.0.0.0"), ifaces, "192.168.1.20"},
      {"not an address", std::string("eth0"), ifaces, "192.168.1.20"},
      {"an IPv6 answer", std::string("2001:db8::5"), ifaces, "192.168.1.20"},
      {"no route", unreachable, ifaces, "192.168.1.20"},
      {"no route, no list", unreachable, no_list, ""},
      {"no route, loopback only", unreachable, std::vector<IA>{ifaces[0]}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseLocalIPv4(c.routed, c.interfaces), c.want) << c.name;
}

// The answer depends on the host, so it is compared with the same choice built from its parts. An
// empty result is accepted.
TEST(ShareAddrTest, DetectUsesThisMachinesRouteOrInterfaces) {
  auto addrs = platform::InterfaceIPv4Addresses();
  ASSERT_TRUE(addrs) << addrs.error().message();
  const std::string got = DetectLocalIPv4();
  EXPECT_EQ(got, ChooseLocalIPv4(platform::RouteSourceIPv4(kRouteProbeIPv4), *addrs));
  if (!got.empty()) {
    auto ip = platform::IPAddress::Parse(got);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(ip->is_v4());
    EXPECT_FALSE(ip->IsLoopback());
    EXPECT_FALSE(ip->IsUnspecified());
  }
}

TEST(ShareAddrTest, ListenerAddressesAsTheServerReportsThem) {
  // Tests listen on loopback only, so the every-interface forms are the
  // server's own texts for such a listener, given as they would be reported.
  const std::string lan = DetectLocalIPv4();
  // No detector is passed, so this exercises the default one.
  for (const std::string any : {"0.0.0.0:41234", "[::]:41234"}) {
    EXPECT_EQ(ResolveAssistAddr(any), lan.empty() ? any : lan + ":41234") << any;
  }
  // Port 0 lets the system pick a free port, which is why the address is read back from Addr().
  auto local = http::Server::Listen("127.0.0.1:0", [](http::ServerRequest&, http::ServerResponse&) {});
  ASSERT_TRUE(local);
  EXPECT_EQ(ResolveAssistAddr((*local)->Addr()), (*local)->Addr());
  (*local)->Close();
}

TEST(ShareAddrTest, ShareURLAndSessionIDs) {
  EXPECT_EQ(ShareURL("192.0.2.7:9234", "abc"), "http://192.0.2.7:9234/session/abc");
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto id = NewAssistSessionID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 20u);
    // Twenty characters from 32 symbols hold at most 100 bits.
    EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 5 proves the IDs differ.
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace calvane::multipull
