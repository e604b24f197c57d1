/*
 * Pins down the grammar of image references: what ParseReference fills in, what it refuses and how
 * a parsed value prints. The tables feed raw strings in and compare Name(), which is the full form
 * with registry, repository and tag or digest. The later tests build on that form, covering digest
 * syntax, CanonicalReference, moving a reference to another host with Rehome, and HasTag, which
 * works on the raw string.
 */
#include "oci/reference.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace calvane::oci {
namespace {

// Well formed, which is all these tests need: no content is hashed against it.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// A first component with a dot or a port, or the word localhost, is taken as the registry;
// otherwise the name belongs to index.docker.io, so "owner/app" stays there. Only on that registry
// does a one-part name gain "library/", and docker.io is rewritten to it, while
// registry-1.docker.io is left alone. A missing tag becomes "latest". When both a tag and a digest
// are given, the digest wins and the tag is dropped from Name().
TEST(ParseReference, FullNames) {
  struct Case {
    std::string in;
    std::string name;
    bool digest;
  };
  const Case cases[] = {
      {"nginx", "index.docker.io/library/nginx:latest", false},
      {"  nginx:1.25 \t", "index.docker.io/library/nginx:1.25", false},
      {"docker.io/nginx", "index.docker.io/library/nginx:latest", false},
      {"docker.io/owner/app:v1", "index.docker.io/owner/app:v1", false},
      {"index.docker.io/busybox", "index.docker.io/library/busybox:latest", false},
      {"owner/app", "index.docker.io/owner/app:latest", false},
      {"ghcr.io/owner/app", "ghcr.io/owner/app:latest", false},
      {"localhost/app", "localhost/app:latest", false},
      {"localhost:5000/a/b/c:t_1.2-x", "localhost:5000/a/b/c:t_1.2-x", false},
      {"127.0.0.1:5000/app", "127.0.0.1:5000/app:latest", false},
      {"[::1]:5000/app", "[::1]:5000/app:latest", false},
      {"registry-1.docker.io/library/nginx", "registry-1.docker.io/library/nginx:latest", false},
      {"registry.example/a.b_c__d---e/0x", "registry.example/a.b_c__d---e/0x:latest", false},
      // A bare "host:port" is a repository with a tag, as the grammar reads it.
      {"localhost:5000", "index.docker.io/library/localhost:5000", false},
      {"nginx@" + kDigest, "index.docker.io/library/nginx@" + kDigest, true},
      {"quay.io/o/a:1.0@" + kDigest, "quay.io/o/a@" + kDigest, true},
      {"localhost:5000/app@" + kDigest, "localhost:5000/app@" + kDigest, true},
  };
  for (const auto& c : cases) {
    auto ref = ParseReference(c.in);
    ASSERT_TRUE(ref) << c.in << ": " << ref.error().message();
    EXPECT_EQ(ref->Name(), c.name) << c.in;
    EXPECT_EQ(ref->IsDigest(), c.digest) << c.in;
    // The full name parses back to itself.
    auto again = ParseWeakReference(ref->Name());
    ASSERT_TRUE(again) << c.name;
    // Equality covers the parsed fields, so defaults that were filled in must compare the same as
    // parts that were written out.
    EXPECT_EQ(*again, *ref);
  }
}

TEST(ParseReference, Parts) {
  // Two colons with different roles: the one before the slash belongs to the port, the last one
  // starts the tag.
  auto ref = ParseReference("localhost:5000/owner/app:1.2");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->registry, "localhost:5000");
  EXPECT_EQ(ref->repository, "owner/app");
  EXPECT_EQ(ref->tag, "1.2");
  EXPECT_EQ(ref->Identifier(), "1.2");
  EXPECT_EQ(ref->Repo().Name(), "localhost:5000/owner/app");
  // The scope carries the repository path without the registry host.
  EXPECT_EQ(ref->Repo().Scope("pull"), "repository:owner/app:pull");
}

TEST(ParseReference, Rejected) {
  struct Case {
    std::string in;
    // Empty means that only the refusal is checked, not its wording.
    std::string message;
  };
  const Case cases[] = {
      {"", "image reference is required"},
      {" \t\n ", "image reference is required"},
      {"nginx:", "could not parse reference \"nginx:\": nginx: must specify a tag name after the colon"},
      {"Nginx", "could not parse reference \"Nginx\": repository can only contain the characters "
                "`abcdefghijklmnopqrstuvwxyz0123456789_-./`: Nginx"},
      {"nginx:-x", ""},
      {"nginx:" + std::string(129, 'a'), ""},
      {"nginx@sha256:abc", ""},
      {"nginx@" + kDigest + "@" + kDigest, ""},
      {"nginx@" + std::string("sha256:") + std::string(64, 'A'), ""},
      // Lower-case letters beyond "f" are no hex digits.
      {"nginx@sha256:" + std::string(64, 'z'),
       "could not parse reference \"nginx@sha256:" + std::string(64, 'z') + "\": digest must be \"sha256:\" followed by 64 lower-case hex digits: sha256:" + std::string(64, 'z')},
      {"a//b", ""},
      // Path components that a request path would resolve outside the repository.
      {"registry.example:5000/ok/../../../x:v1",
       "could not parse reference \"registry.example:5000/ok/../../../x:v1\": repository path component \"..\" "
       "must be lower-case letters and digits, joined by \".\", \"_\", \"__\" or dashes: ok/../../../x"},
      {"registry.example/./x", ""},
      {"registry.example/ok/..", ""},
      {"registry.example/ok/x/", ""},
      {"registry.example/.hidden", ""},
      {"registry.example/a..b", ""},
      {"registry.example/a___b", ""},
      {"registry.example/a-", ""},
      {"registry.example/_a", ""},
      {"registry.example/ok/..@" + kDigest, ""},
      {"ghcr.io/", "could not parse reference \"ghcr.io/\": repository must be between 1 and 255 characters in "
                   "length: "},
      {"bad host:5000/app", ""},
      {"localhost:50x0/app", ""},
      {"user@ghcr.io/app", ""},
      {"my app", ""},
  };
  for (const auto& c : cases) {
    auto ref = ParseReference(c.in);
    // The streamed text is evaluated only if the assertion fails, which is when ref holds a value
    // and Name() may be called.
    ASSERT_FALSE(ref) << Quote(c.in) << " gave " << ref->Name();
    if (!c.message.empty()) {
      EXPECT_EQ(ref.error().message(), c.message) << c.in;
    }
  }
}

TEST(IsSha256Digest, SixtyFourLowerCaseHexDigits) {
  // The lengths sit right around the limit: 63 and 65 digits fail, 64 pass. The last entry has 71
  // characters, the same as 7 for "sha256:" plus 64 digits, so only its missing prefix can refuse
  // it.
  const std::pair<std::string, bool> cases[] = {
      {"sha256:" + std::string(64, '0'), true},
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"sha256:" + std::string(64, 'z'), false},
      {"sha256:" + std::string(63, 'a') + "F", false},
      {"sha512:" + std::string(64, 'a'), false},
      {std::string(71, 'a'), false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsSha256Digest(in), want) << in;
}

TEST(CanonicalReference, Examples) {
  auto a = CanonicalReference("nginx");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name(), "index.docker.io/library/nginx:latest");
  auto b = CanonicalReference(" registry.example.com/owner/app ");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name(), "registry.example.com/owner/app:latest");
  EXPECT_FALSE(CanonicalReference(""));
}

// Only the registry part changes; the repository and the tag or digest are carried over. The new
// host is validated like any other, so "a b" yields an error instead of a broken reference.
TEST(Rehome, KeepsTagOrDigestAndChecksHost) {
  auto tag = ParseReference("ghcr.io/o/app:2");
  auto moved = Rehome(*tag, "mirror.example:8443");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Name(), "mirror.example:8443/o/app:2");
  auto dig = ParseReference("ghcr.io/o/app@" + kDigest);
  EXPECT_EQ(Rehome(*dig, "m.example")->Name(), "m.example/o/app@" + kDigest);
  auto bad = Rehome(*tag, "a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "registries must be valid RFC 3986 URI authorities: a b");
}

// A digest counts as a tag here, while a port colon followed by a slash does not. Empty input
// gives false and no error.
TEST(HasTag, Cases) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"nginx", false},          {"nginx:1", true},        {"localhost:5000/app", false},
      {"localhost:5000/app:1", true}, {"app@" + kDigest, true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTag(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvane::oci
