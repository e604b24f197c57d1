/*
 * Exercises the network helpers: address classes and parsing, host lookup, detection of a taken
 * port, interface and route queries, and host:port text. The socket, interface and route tests ask
 * the real system but depend only on loopback. Where the helpers build their own error text, the
 * tests compare the message as well as the failure.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace calvane::platform {
namespace {

TEST(NetTest, ClassifyAddresses) {
  struct Case {
    const char* text;
    AddressClass want;
  } cases[] = {
      {"0.0.0.0", AddressClass::kUnspecified},   {"::", AddressClass::kUnspecified},
      {"127.0.0.1", AddressClass::kLoopback},    {"127.9.9.9", AddressClass::kLoopback},
      {"::1", AddressClass::kLoopback},          {"::ffff:127.0.0.1", AddressClass::kLoopback},
      {"10.1.2.3", AddressClass::kPrivate},      {"172.16.0.1", AddressClass::kPrivate},
      {"172.31.255.255", AddressClass::kPrivate}, {"192.168.1.5", AddressClass::kPrivate},
      {"fd00::1", AddressClass::kPrivate},       {"169.254.1.1", AddressClass::kLinkLocal},
      {"fe80::1", AddressClass::kLinkLocal},     {"8.8.8.8", AddressClass::kGlobalUnicast},
      {"172.32.0.1", AddressClass::kGlobalUnicast}, {"2001:db8::1", AddressClass::kGlobalUnicast},
      {"224.0.0.1", AddressClass::kOther},       {"255.255.255.255", AddressClass::kOther},
      {"ff02::1", AddressClass::kOther},
  };
  for (const auto& c : cases) {
    auto r = ClassifyAddress(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Brackets, a zone and a port are not part of an address and are refused. The message quotes the
  // input unchanged, so an empty input ends in a bare pair of quotes.
  for (const char* bad : {"", "1.2.3", "[::1]", "fe80::1%eth0", "host", "1.2.3.4:80"}) {
    auto r = ClassifyAddress(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid IP address \"") + bad + "\"");
  }
  EXPECT_TRUE(IPAddress::Parse("10.0.0.1")->IsGlobalUnicast()) << "private addresses are global unicast too";
  EXPECT_EQ(IPAddress::Parse("::ffff:10.0.0.1")->String(), "10.0.0.1");
  EXPECT_EQ(IPAddress::Parse("FE80:0::1")->String(), "fe80::1");
}

TEST(NetTest, LookupHost) {
  auto lit = LookupHost("127.0.0.1");
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, std::vector<std::string>{"127.0.0.1"});
  auto local = LookupHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
  // The .invalid domain is reserved and does not resolve. Only the prefix is compared, since the
  // rest of the text depends on the resolver.
  auto bad = LookupHost("no-such-host.invalid");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("lookup no-such-host.invalid: ")) << bad.error().message();
}

TEST(NetTest, PortTakenFromListenError) {
  int a = socket(AF_INET, SOCK_STREAM, 0);
  int b = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so the test cannot collide with a running service.
  ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(a, 1), 0);
  socklen_t len = sizeof addr;
  // Writes the chosen port back into addr. Without it the second bind would ask for port 0 again,
  // get another free port and succeed.
  getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_NE(bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // errno still belongs to the failed bind, so no other call may come in between. The extra Wrap
  // checks that the code is found beneath an outer error.
  Error err = Error::Wrap("listen", SyscallError("bind", errno));
  EXPECT_TRUE(IsPortTaken(err));
  EXPECT_FALSE(IsPortTaken(SyscallError("bind", EINVAL)));
  EXPECT_FALSE(IsPortTaken(Error::New("bind: address already in use"))) << "decided by errno, not text";
  close(a);
  close(b);
}

TEST(NetTest, InterfaceAddressesIncludeLoopback) {
  auto list = InterfaceIPv4Addresses();
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const auto& a : *list) found = found || (a.address == "127.0.0.1" && a.loopback && a.up);
  EXPECT_TRUE(found);
}

TEST(NetTest, RouteSourceOfALoopbackDestination) {
  // Only loopback destinations here: the connect of a UDP socket picks the
  // route and sends nothing, and a loopback route's source is itself.
  for (const std::string dst : {"127.0.0.1", "127.0.0.53"}) {
    auto src = RouteSourceIPv4(dst);
    ASSERT_TRUE(src) << dst << ": " << src.error().message();
    EXPECT_TRUE(IPAddress::Parse(*src)->IsLoopback()) << dst << " -> " << *src;
  }
  auto bad = RouteSourceIPv4("not-an-ip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid IP address \"not-an-ip\"");
}

// Empty parts are valid as long as the colon is there, as in ":80" and "host:". A host that itself
// contains colons needs brackets, so "::1:80" is refused because its port cannot be told apart.
TEST(HostPort, SplitAndJoinAsGoDoes) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"a:1", true, "a", "1"},       {":80", true, "", "80"},      {"[::1]:443", true, "::1", "443"},
      {"[::]:0", true, "::", "0"},   {"host:", true, "host", ""},  {"nohost", false, "", ""},
      {"::1:80", false, "", ""},     {"[::1]", false, "", ""},     {"[::1]x:80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Stops here on a mismatch, so r is not dereferenced when it holds an error.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
  // Joining restores the brackets that splitting removed, but only for a host with colons.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

}  // namespace
}  // namespace calvane::platform
