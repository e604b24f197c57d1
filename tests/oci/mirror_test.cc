/*
 * Checks how an image reference and a mirror setting become the ordered list of hosts to pull
 * from, and how a mirror host gets its label. A case passes through Ref, which puts the text in
 * canonical form, and RegistryMirrors; Rows then flattens the result so that whole lists can be
 * compared. When mirrors apply they come first with priority 1, and the registry itself closes the
 * list with 2.
 */
#include "oci/mirror.h"

#include <gtest/gtest.h>

namespace calvane::oci {
namespace {

// A sha256 digest has 64 hex digits; a shorter one would not parse as a reference.
const std::string kDigest = "sha256:" + std::string(64, 'b');

struct Row {
  std::string host;
  int priority;
  std::string ref;
};

std::vector<Row> Rows(const std::vector<Mirror>& ms) {
  std::vector<Row> out;
  for (const auto& m : ms) out.push_back({m.host, m.priority, m.ref.Name()});
  return out;
}

// Lets EXPECT_EQ compare whole vectors of Row, order included.
bool operator==(const Row& a, const Row& b) {
  return a.host == b.host && a.priority == b.priority && a.ref == b.ref;
}
// gtest finds this by its name and argument type, and prints readable rows when a comparison
// fails.
void PrintTo(const Row& r, std::ostream* os) { *os << r.host << " " << r.priority << " " << r.ref; }

// The text must be a valid reference, since the result is dereferenced even after a failed EXPECT.
Reference Ref(const std::string& text) {
  auto r = CanonicalReference(text);
  EXPECT_TRUE(r) << text;
  return *r;
}

TEST(RegistryMirrors, Lists) {
  struct Case {
    std::string name, ref, setting;
    bool creds;
    std::vector<Row> want;
  };
  // An empty setting uses the built-in table, and a list replaces its mirrors. "off" drops the
  // mirrors but leaves the registry at priority 2, while credentials drop them and give it 1, as
  // does a registry outside the table. Docker Hub keeps docker.io as its host although its
  // reference names registry-1.docker.io.
  const Case cases[] = {
      {"docker hub anonymous",
       "nginx",
       "",
       false,
       {{"docker.1ms.run", 1, "docker.1ms.run/library/nginx:latest"},
        {"docker.m.daocloud.io", 1, "docker.m.daocloud.io/library/nginx:latest"},
        {"docker.io", 2, "registry-1.docker.io/library/nginx:latest"}}},
      {"docker hub with credentials", "owner/app:1", "", true,
       {{"docker.io", 1, "registry-1.docker.io/owner/app:1"}}},
      {"setting off, any case", "nginx", " OFF ", false,
       {{"docker.io", 2, "registry-1.docker.io/library/nginx:latest"}}},
      {"setting list cleaned",
       "nginx:1",
       "https://a.example/,http://b.example:5000 , c.example",
       false,
       {{"a.example", 1, "a.example/library/nginx:1"},
        {"b.example:5000", 1, "b.example:5000/library/nginx:1"},
        {"c.example", 1, "c.example/library/nginx:1"},
        {"docker.io", 2, "registry-1.docker.io/library/nginx:1"}}},
      {"both schemes removed in turn",
       "nginx",
       "https://http://x.example/",
       false,
       {{"x.example", 1, "x.example/library/nginx:latest"},
        {"docker.io", 2, "registry-1.docker.io/library/nginx:latest"}}},
      {"digest kept on every mirror",
       "ghcr.io/o/app@" + kDigest,
       "",
       false,
       {{"ghcr.1ms.run", 1, "ghcr.1ms.run/o/app@" + kDigest},
        {"ghcr.m.daocloud.io", 1, "ghcr.m.daocloud.io/o/app@" + kDigest},
        {"ghcr.io", 2, "ghcr.io/o/app@" + kDigest}}},
      {"single-mirror registry", "quay.io/o/a:t", "", false,
       {{"quay.m.daocloud.io", 1, "quay.m.daocloud.io/o/a:t"}, {"quay.io", 2, "quay.io/o/a:t"}}},
      {"registry outside the table ignores the setting", "registry.example.com/o/a", "bad/host", false,
       {{"registry.example.com", 1, "registry.example.com/o/a:latest"}}},
      {"api host counts as docker hub", "registry-1.docker.io/library/busybox", "off", false,
       {{"docker.io", 2, "registry-1.docker.io/library/busybox:latest"}}},
  };
  for (const auto& c : cases) {
    auto got = RegistryMirrors(Ref(c.ref), c.setting, c.creds);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(Rows(*got), c.want) << c.name;
  }
}

TEST(RegistryMirrors, BadSettings) {
  const std::pair<std::string, std::string> cases[] = {
      // The scheme is removed before the blank is trimmed, so it stays.
      {"a.example, https://b.example/", "invalid mirror host \"https://b.example\""},
      {"m@x.example", "invalid mirror host \"m@x.example\""},
      {"m.example?x=1", "invalid mirror host \"m.example?x=1\""},
      {"m.example#f", "invalid mirror host \"m.example#f\""},
      {"m.example/path", "invalid mirror host \"m.example/path\""},
      {"a.example,,b.example", "invalid mirror host \"\""},
      {"https://", "invalid mirror host \"\""},
      // Only "https://" then "http://" are removed, in that order.
      {"http://https://y.example", "invalid mirror host \"https://y.example\""},
      {"bad host", "invalid mirror reference bad host/library/nginx: registries must be valid RFC 3986 URI "
                   "authorities: bad host"},
  };
  for (const auto& [setting, msg] : cases) {
    auto got = RegistryMirrors(Ref("nginx"), setting, false);
    ASSERT_FALSE(got) << setting;
    EXPECT_EQ(got.error().message(), msg);
  }
  // Without the blank the same item is a bare host.
  auto ok = RegistryMirrors(Ref("nginx"), "a.example,https://b.example/", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1].host, "b.example");
}

TEST(RegistryMirrors, CustomTable) {
  // A table passed in takes the place of the built-in one, which gives a local registry a mirror
  // here.
  std::vector<MirrorTableRow> table = {{"localhost:5000", {"127.0.0.1:5001"}}};
  auto got = RegistryMirrors(Ref("localhost:5000/o/a:1"), "", false, table);
  ASSERT_TRUE(got);
  EXPECT_EQ(Rows(*got), (std::vector<Row>{{"127.0.0.1:5001", 1, "127.0.0.1:5001/o/a:1"},
                                          {"localhost:5000", 2, "localhost:5000/o/a:1"}}));
}

// The match ignores case and needs a dot before the provider's domain, so "x1ms.run" gets no label
// although it ends in the same letters.
TEST(MirrorLabel, Providers) {
  EXPECT_EQ(MirrorLabel("docker.1ms.run"), "1ms");
  EXPECT_EQ(MirrorLabel("GHCR.M.DAOCLOUD.IO"), "daocloud");
  EXPECT_EQ(MirrorLabel("x1ms.run"), "");
  EXPECT_EQ(MirrorLabel("ghcr.io"), "");
}

}  // namespace
}  // namespace calvane::oci
