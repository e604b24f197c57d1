#include "multipull/pull/summary.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "multipull/engine/progress.h"
#include "platform/files.h"

namespace calvane::multipull {

std::string ShellQuoteOutput(std::string_view path);

namespace {

// Copy buffer for handing the archive on.
constexpr size_t kDeliverBufferBytes = 1 << 20;
// Hex digits of the manifest digest in the tag suggested after a digest pull.
constexpr size_t kDigestTagHexDigits = 12;

// Whole seconds read badly for short pulls: one decimal below a minute.
std::string ElapsedText(Duration d) {
  double s = std::chrono::duration<double>(d).count();
  if (s < 60) return fmt::format("{:.1f}s", s);
  return FormatDuration(d);
}

}  // namespace

std::string PinnedReference(const ArchiveSummary& p) {
  const bool by_digest = p.reference.find('@') != std::string::npos;
  return by_digest || p.resolved_digest.empty() ? p.reference : p.reference + "@" + p.resolved_digest;
}

std::string ClosingLines(const PullSummary& s) {
  const ArchiveSummary& p = s.plan;
  const bool by_digest = p.reference.find('@') != std::string::npos;
  std::string ref = PinnedReference(p);
  double secs = std::chrono::duration<double>(s.elapsed).count();
  int64_t speed = secs > 0 ? static_cast<int64_t>(static_cast<double>(s.fetched_bytes) / secs) : 0;
  std::string what = s.images.empty() ? fmt::format("{} ({})", ref, p.platform)
                                      : fmt::format("{} images ({})", s.images.size(), Join(s.images, ", "));
  std::string out = fmt::format("pulled {}: {} in {}, {}/s", what, FormatBytes(p.total), ElapsedText(s.elapsed),
                                FormatBytes(speed));
  if (s.cached_bytes > 0) {
    out += fmt::format(" ({} fetched now, {} from local cache{})", FormatBytes(s.fetched_bytes),
                       FormatBytes(s.cached_bytes), s.fetched_bytes + s.cached_bytes < p.total ? ", the rest resumed" : "");
  } else if (s.fetched_bytes < p.total) {
    out += fmt::format(" ({} fetched now, the rest resumed)", FormatBytes(s.fetched_bytes));
  }
  out += "\n";
  if (s.to_stream) {
    out += fmt::format("wrote the archive ({}) to standard output\n", FormatBytes(p.total));
  } else {
    out += fmt::format("saved {} ({})\ndocker load -i {}\n", s.output_path, FormatBytes(p.total),
                       ShellQuoteOutput(s.output_path));
  }
  if (by_digest && !s.image_id.empty()) {
    // The archive of a digest pull carries no name; this gives it one.
    std::string repo = p.reference.substr(0, p.reference.find('@'));
    std::string hex = p.resolved_digest.substr(p.resolved_digest.find(':') + 1, kDigestTagHexDigits);
    out += fmt::format("docker tag {} {}:sha256-{}\n", s.image_id, repo, hex);
  }
  return out;
}

Result<std::string> ArchiveImageID(const std::string& path) {
  auto f = platform::File::Open(path);
  if (!f) return Fail(f.error());
  std::array<char, 100> name{};
  auto n = f->ReadAt(name, 0);
  (void)f->Close();
  if (!n) return Fail(n.error());
  // The name field of a tar header is 100 bytes and has no closing NUL when full, so the scan is
  // bounded by the bytes really read.
  std::string id(name.data(), strnlen(name.data(), std::min(*n, name.size())));
  if (!id.starts_with("sha256:")) return Fail("archive does not start with its config");
  return id;
}

Result<void> DeliverArchive(const std::string& path, Writer& w) {
  auto f = platform::File::Open(path);
  if (!f) return Fail(f.error());
  auto copied = Copy(w, *f, kDeliverBufferBytes);
  (void)f->Close();
  if (!copied) return Fail(copied.error());
  // Reached only after a complete copy, so a failed one leaves the archive on disk. A failed
  // removal is reported as an error even though the stream has every byte.
  if (auto r = platform::Remove(path); !r) return Fail(r.error());
  return Ok();
}

}  // namespace calvane::multipull
