// The direct upstream against Debian's docker-registry: the archive it
// produces, range by range, is one that skopeo reads and copies with every
// layer digest intact.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "upstream/direct.h"
#include "oci/reference.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using calvane::testing::ManifestKind;
using calvane::testing::RandomLayer;
using calvane::testing::RegistryFixture;

// Leaves the stall limit at the helper's default, since no test here provokes a stall.
Result<std::string> ReadRange(DirectUpstream& up, const http::ClientPtr& client, int64_t offset, int64_t length) {
  return calvane::testing::ReadUpstreamRange(up, client, offset, length);
}

TEST(DirectRegistry, ArchiveIsReadBySkopeoWithEveryLayerDigestIntact) {
  REQUIRE_TOOLS("docker-registry", "skopeo", "curl", "openssl");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  // Used as both the first and the last layer, so the image has four entries but only three
  // different blobs.
  auto shared = RandomLayer(300000);
  auto image = calvane::testing::MakeImage(ManifestKind::kDocker, "amd64",
                                           {shared, RandomLayer(5000), RandomLayer(1 << 20), shared});
  ASSERT_TRUE(reg.PushImage("owner/app", "v1", image));

  auto client = std::make_shared<http::Client>(http::TransportOptions{.ca_file = reg.ca_file()});
  DirectUpstream::Options opts;
  opts.id = "oci:" + reg.host();
  opts.label = reg.host();
  opts.repo = {reg.host(), "owner/app"};
  auto up = DirectUpstream::New(std::move(opts));
  auto ref = oci::CanonicalReference(reg.host() + "/owner/app:v1");
  ASSERT_TRUE(ref);
  auto platform = oci::ParsePlatform("linux/amd64");
  ASSERT_TRUE(platform);
  auto plan = up->Resolve(Background(), client, *ref, *ref, *platform);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->resolved_digest, image.digest);
  ASSERT_EQ(plan->layers.size(), 3u);  // the repeated layer is stored once

  auto whole = ReadRange(*up, client, 0, plan->total);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(static_cast<int64_t>(whole->size()), plan->total);

  // The same bytes in 64 KiB ranges from four threads, each with its own client.
  constexpr int64_t kChunk = 64 << 10;
  // Rounds up, so a partial last chunk gets its own index: 65537 bytes make 2 chunks.
  const int64_t chunks = (plan->total + kChunk - 1) / kChunk;
  std::string assembled(static_cast<size_t>(plan->total), '\0');
  std::atomic<int64_t> next{0};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        auto lane = std::make_shared<http::Client>(http::TransportOptions{.ca_file = reg.ca_file()});
        // Each index goes to exactly one thread, so no chunk is fetched twice or skipped. Every
        // thread stops at its first index beyond the end.
        for (int64_t i; (i = next++) < chunks;) {
          int64_t off = i * kChunk;
          // The last chunk is cut to what remains, since a full one would run past the end of the
          // archive.
          auto part = ReadRange(*up, lane, off, std::min(kChunk, plan->total - off));
          if (!part) {
            // The failed chunk stays zero in the buffer. The count is checked after the threads
            // have joined and before the bytes are compared.
            failures++;
            continue;
          }
          // Disjoint regions of a presized buffer: replace() would also rewrite the length.
          std::copy(part->begin(), part->end(), assembled.data() + off);
        }
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  // Compared as a plain condition, so a mismatch does not print two strings of more than a
  // megabyte each.
  EXPECT_TRUE(assembled == *whole);

  calvane::testing::TempDir dir;
  auto file = dir.path() / "app.tar";
  calvane::testing::WriteFile(file, *whole);

  auto inspect = calvane::testing::Run({"skopeo", "inspect", "docker-archive:" + file.string()});
  ASSERT_EQ(inspect.code, 0) << inspect.output;
  auto info = ParseJSON(inspect.output);
  ASSERT_TRUE(info) << inspect.output;
  // A docker archive names its layers by their uncompressed digests, the
  // config's diff IDs; every layer must hash to its own.
  std::vector<std::string> diff_ids;
  // The list has four entries with the shared layer twice. skopeo must report it the same way, so
  // the archive's manifest has to name the single stored copy in both places.
  for (const auto& l : image.layers) diff_ids.push_back(l.diff_id);
  std::vector<std::string> seen;
  for (const auto& d : (*info)["Layers"]) seen.push_back(d.get<std::string>());
  EXPECT_EQ(seen, diff_ids);

  auto oci_dir = dir.path() / "oci";
  auto copy = calvane::testing::Run(
      {"skopeo", "copy", "docker-archive:" + file.string(), "oci:" + oci_dir.string() + ":x"});
  ASSERT_EQ(copy.code, 0) << copy.output;
  auto index = ParseJSON(calvane::testing::ReadFile(oci_dir / "index.json"));
  ASSERT_TRUE(index);
  std::string manifest_digest = (*index)["manifests"][0]["digest"].get<std::string>();
  // An OCI layout files its blobs under blobs/sha256 by the bare hex digest, so the 7 characters
  // of "sha256:" are cut off.
  auto manifest = ParseJSON(calvane::testing::ReadFile(oci_dir / "blobs" / "sha256" / manifest_digest.substr(7)));
  ASSERT_TRUE(manifest);
  // skopeo recompresses the layers for the OCI layout; their content still
  // hashes to the original diff IDs.
  std::vector<std::string> copied;
  for (const auto& l : (*manifest)["layers"]) {
    std::string d = l["digest"].get<std::string>();
    auto blob = oci_dir / "blobs" / "sha256" / d.substr(7);
    // Checks the compressed file against its own name first. The step after it unpacks the file
    // and hashes the content, which is what the diff IDs describe.
    EXPECT_EQ(Sha256Digest(calvane::testing::ReadFile(blob)), d);
    auto sum = calvane::testing::Run({"sh", "-c", "gzip -dc < '" + blob.string() + "' | sha256sum"});
    ASSERT_EQ(sum.code, 0) << sum.output;
    // sha256sum prints 64 hex digits followed by a file name, and only the digits are wanted.
    copied.push_back("sha256:" + sum.output.substr(0, 64));
  }
  EXPECT_EQ(copied, diff_ids);
}

TEST(DirectRegistry, BasicAuthRegistryServesRanges) {
  REQUIRE_TOOLS("docker-registry", "curl", "openssl", "htpasswd");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true, .htpasswd = true}));
  auto image = calvane::testing::MakeImage(ManifestKind::kOCI, "arm64", {RandomLayer(20000)});
  ASSERT_TRUE(reg.PushImage("owner/app", "v1", image));
  auto client = std::make_shared<http::Client>(http::TransportOptions{.ca_file = reg.ca_file()});
  auto ref = oci::CanonicalReference(reg.host() + "/owner/app:v1");
  ASSERT_TRUE(ref);
  auto platform = oci::ParsePlatform("linux/arm64");
  ASSERT_TRUE(platform);

  DirectUpstream::Options anon;
  anon.repo = {reg.host(), "owner/app"};
  // Without credentials the registry must already refuse Resolve. This shows that the success
  // further down depends on the password.
  auto refused = DirectUpstream::New(std::move(anon))->Resolve(Background(), client, *ref, *ref, *platform);
  EXPECT_FALSE(refused);

  DirectUpstream::Options opts;
  opts.repo = {reg.host(), "owner/app"};
  opts.auth = oci::Credentials{reg.user(), reg.password()};
  auto up = DirectUpstream::New(std::move(opts));
  // An upstream that holds credentials reports itself as not shareable.
  EXPECT_FALSE(up->Shareable());
  auto plan = up->Resolve(Background(), client, *ref, *ref, *platform);
  ASSERT_TRUE(plan) << plan.error().message();
  // Reads exactly the layer's own bytes, without tar header or padding, so the result can be
  // compared with the pushed layer directly.
  auto layer = ReadRange(*up, client, plan->layers[0].tar_data_offset, plan->layers[0].size);
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ(*layer, image.layers[0].bytes);
  // The probe has to authenticate too. Its length of 0 selects the default, which is cut to this
  // 20000-byte layer.
  EXPECT_TRUE(up->Probe(Background(), client, 0, 5s));
}

}  // namespace
}  // namespace calvane::multipull
