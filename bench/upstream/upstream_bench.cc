// Reads a single-layer image from a local docker-registry through the direct
// upstream's OpenRange in 8 MiB ranges with 4 threads, and fetches the same
// blob with curl in one request, in the same run.
//
//   upstream_bench [layer MiB, default 1024]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "upstream/direct.h"
#include "oci/reference.h"
#include "support/process.h"
#include "support/registry_fixture.h"

using namespace calvane;
using namespace std::chrono_literals;

namespace {

// The result line further down spells out "8 MiB ranges" as fixed text, so a change here needs the
// same change there.
constexpr int64_t kRangeBytes = 8 << 20;
constexpr int kThreads = 4;
constexpr double kMiB = 1048576.0;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The fixture's push buffers the blob in curl's memory, which fails near
// 1 GiB; this one streams the file with -T.
bool PushLargeBlob(const testing::RegistryFixture& reg, const std::string& repo, const std::string& bytes) {
  testing::TempDir dir;
  auto headers = dir.path() / "headers";
  // The POST opens an upload session. Its response headers go to a file because the upload address
  // comes back in the Location header, and -f turns an HTTP error status into a non-zero exit
  // code.
  auto start = testing::Run({"curl", "-s", "-f", "-X", "POST", "-D", headers.string(), "-o", "/dev/null",
                             fmt::format("{}/v2/{}/blobs/uploads/", reg.url(), repo)});
  if (start.code != 0) return false;
  std::string location;
  for (const auto& line : Split(testing::ReadFile(headers), "\n")) {
    // Header names are case-insensitive, hence EqualFold over the 9 characters of "location:". The
    // size test skips lines with nothing after the colon, and trimming also drops the carriage
    // return left by splitting on "\n".
    if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) location = TrimSpaceCopy(line.substr(9));
  }
  if (location.empty()) return false;
  // A registry may answer with a path only, which curl cannot use without the scheme and host.
  if (location.front() == '/') location = reg.url() + location;
  // The session address may already carry a query, so the digest joins it with "&" and otherwise
  // starts one with "?".
  location += location.find('?') == std::string::npos ? "?" : "&";
  location += "digest=" + Sha256Digest(bytes);
  auto file = dir.path() / "blob";
  testing::WriteFile(file, bytes);
  // One PUT sends the whole body and, through the digest parameter, also closes the session. The
  // ten minutes leave room for large layers.
  auto put = testing::Run({"curl", "-s", "-f", "-X", "PUT", "-H", "Content-Type: application/octet-stream", "-T",
                           file.string(), location},
                          {}, std::chrono::minutes(10));
  if (put.code != 0) fmt::print(stderr, "push: {}\n", put.output);
  return put.code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t layer_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  for (const char* tool : {"docker-registry", "curl"}) {
    if (!testing::HaveTool(tool)) {
      fmt::print(stderr, "{} is not installed\n", tool);
      return 1;
    }
  }
  testing::RegistryFixture reg;
  if (!reg.Start({})) return 1;
  fmt::print("building and pushing a {} MiB layer...\n", layer_mib);
  std::fflush(stdout);
  auto image = testing::MakeImage(testing::ManifestKind::kDocker, "amd64",
                                  {testing::RandomLayer(static_cast<size_t>(layer_mib) << 20, false)});
  // Both blobs go up before the manifest, since a registry may refuse a manifest that names blobs
  // it does not hold.
  if (!PushLargeBlob(reg, "bench/app", image.layers[0].bytes) || !reg.PushBlob("bench/app", image.config) ||
      !reg.PushManifest("bench/app", "v1", image.media_type, image.manifest))
    return 1;
  // Copied out before the image is cleared, because the curl run still needs it to build the blob
  // address.
  const std::string digest = image.layers[0].digest;
  image = {};  // drop the bytes

  auto client = std::make_shared<http::Client>(http::TransportOptions{});
  multipull::DirectUpstream::Options opts;
  opts.repo = {reg.host(), "bench/app"};
  opts.insecure = true;
  auto up = multipull::DirectUpstream::New(std::move(opts));
  auto ref = oci::CanonicalReference(reg.host() + "/bench/app:v1");
  auto platform = oci::ParsePlatform("linux/amd64");
  auto plan = up->Resolve(Background(), client, *ref, *ref, *platform);
  if (!plan) {
    fmt::print(stderr, "resolve: {}\n", plan.error().message());
    return 1;
  }

  const int64_t total = plan->total;
  // Rounds up so that a partial range at the end is counted: a total of 20 MiB gives 3 ranges, the
  // last of 4 MiB.
  const int64_t ranges = (total + kRangeBytes - 1) / kRangeBytes;
  std::atomic<int64_t> next{0}, bytes{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block ends, so the time taken after it covers the slowest
    // thread, and failed and bytes are final when read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        // Each thread has its own client, separate from the one used for resolving.
        auto lane = std::make_shared<http::Client>(http::TransportOptions{});
        DiscardWriter sink;
        // The atomic increment gives each index to exactly one thread. A thread leaves on its
        // first index past the end, so next finishes above ranges.
        for (int64_t i; (i = next++) < ranges;) {
          int64_t off = i * kRangeBytes;
          auto r = up->OpenRange(Background(), lane, off, std::min(kRangeBytes, total - off), 20s);
          if (!r) {
            fmt::print(stderr, "open range: {}\n", r.error().message());
            // Ends this thread only. The others go on until the indexes run out, and the run then
            // exits with 1 without printing figures.
            failed = true;
            return;
          }
          auto n = Copy(sink, **r);
          (void)(*r)->Close();
          if (!n) {
            fmt::print(stderr, "read range: {}\n", n.error().message());
            failed = true;
            return;
          }
          bytes += *n;
        }
      });
    }
  }
  double ours = Seconds(std::chrono::steady_clock::now() - start);
  if (failed) return 1;

  start = std::chrono::steady_clock::now();
  // The body is discarded and -w prints the downloaded byte count, so the output is a bare number
  // that atof can read. The time measured includes starting the curl process.
  auto curl = testing::Run({"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{size_download}",
                            fmt::format("http://{}/v2/bench/app/blobs/{}", reg.host(), digest)},
                           {}, std::chrono::minutes(10));
  double theirs = Seconds(std::chrono::steady_clock::now() - start);
  if (curl.code != 0) {
    fmt::print(stderr, "curl: {}\n", curl.output);
    return 1;
  }
  const double curl_bytes = std::atof(curl.output.c_str());

  // Each rate uses the bytes its own side counted, not the planned total.
  fmt::print("OpenRange, {} x 8 MiB ranges, {} threads: {:.1f} MiB in {:.2f} s = {:.1f} MiB/s\n", ranges, kThreads,
             bytes.load() / kMiB, ours, bytes.load() / kMiB / ours);
  fmt::print("curl, one request:                     {:.1f} MiB in {:.2f} s = {:.1f} MiB/s\n", curl_bytes / kMiB,
             theirs, curl_bytes / kMiB / theirs);
  return 0;
}
