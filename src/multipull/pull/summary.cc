#include "multipull/pull/summary.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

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

std::string ClosingLines(const PullSummary& s) {
  const Plan& p = s.plan;
  const bool byDigest = p.Reference.find('@') != std::string::npos;
  std::string ref = byDigest || p.ResolvedDigest.empty() ? p.Reference : p.Reference + "@" + p.ResolvedDigest;
  double secs = std::chrono::duration<double>(s.elapsed).count();
  int64_t speed = secs > 0 ? static_cast<int64_t>(static_cast<double>(s.fetchedBytes) / secs) : 0;
  std::string out = fmt::format("pulled {} ({}): {} in {}, {}/s", ref, p.Platform, FormatBytes(p.Total),
                                ElapsedText(s.elapsed), FormatBytes(speed));
  if (s.fetchedBytes < p.Total) out += fmt::format(" ({} fetched now, the rest resumed)", FormatBytes(s.fetchedBytes));
  out += "\n";
  if (s.toStream) {
    out += fmt::format("wrote the archive ({}) to standard output\n", FormatBytes(p.Total));
  } else {
    out += fmt::format("saved {} ({})\ndocker load -i {}\n", s.outputPath, FormatBytes(p.Total),
                       ShellQuoteOutput(s.outputPath));
  }
  if (byDigest && !s.imageID.empty()) {
    // The archive of a digest pull carries no name; this gives it one.
    std::string repo = p.Reference.substr(0, p.Reference.find('@'));
    std::string hex = p.ResolvedDigest.substr(p.ResolvedDigest.find(':') + 1, kDigestTagHexDigits);
    out += fmt::format("docker tag {} {}:sha256-{}\n", s.imageID, repo, hex);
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
  if (auto r = platform::Remove(path); !r) return Fail(r.error());
  return Ok();
}

}  // namespace calvane::multipull
