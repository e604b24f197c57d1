#include "multipull/engine/progress.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/tracker.h"
#include "platform/console.h"
#include "platform/files.h"

namespace calvane::multipull {

namespace {

Json SourceJSON(const SourceProgress& s) {
  Json j = Json::object();
  j["Name"] = s.Name;
  j["InFlight"] = s.InFlight;
  j["Speed"] = s.Speed;
  j["Standby"] = s.Standby;
  return j;
}

// Unit by integer division first, so 1073741823 is "1024.0MiB".
std::string FormatBytesWith(int64_t n, bool short_form) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{}B", n);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t m = n / kUnit; m >= kUnit; m /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  char letter = "KMGTPE"[exp];
  double value = static_cast<double>(n) / static_cast<double>(div);
  return short_form ? fmt::format("{:.1f}{}", value, letter) : fmt::format("{:.1f}{}iB", value, letter);
}

bool IsDiscarding(const Writer* out) { return out == nullptr || dynamic_cast<const DiscardWriter*>(out) != nullptr; }

int64_t SpeedOf(int64_t counted, double window_seconds, bool final) {
  if (counted < 1 || window_seconds <= 0) return 0;
  if (!final && window_seconds <= std::chrono::duration<double>(kProgressMinWindow).count()) return 0;
  return static_cast<int64_t>(static_cast<double>(counted) / window_seconds);
}

// At most limit bytes, never splitting a multi-byte character (labels may
// be Chinese).
std::string CutAtRune(const std::string& line, size_t limit) {
  size_t keep = 0;
  while (keep < line.size()) {
    size_t n = DecodeRune(std::string_view(line).substr(keep)).second;
    if (keep + n > limit) break;
    keep += n;
  }
  return line.substr(0, keep);
}

}  // namespace

Json ProgressJSON(const Progress& p) {
  Json j = Json::object();
  j["Phase"] = p.Phase;
  j["Bytes"] = p.Bytes;
  j["Saved"] = p.Saved;
  j["Total"] = p.Total;
  j["Speed"] = p.Speed;
  j["ETA"] = p.ETA;
  Json sources = Json::array();
  for (const auto& s : p.Sources) sources.push_back(SourceJSON(s));
  j["Sources"] = std::move(sources);
  if (!p.Routes.empty()) {
    Json routes = Json::array();
    for (const auto& r : p.Routes) routes.push_back(SourceJSON(r));
    j["Routes"] = std::move(routes);
  }
  j["Errors"] = p.Errors;
  j["Restored"] = p.Restored;
  j["Orphan"] = p.Orphan;
  if (!p.LastError.empty()) j["LastError"] = p.LastError;
  return j;
}

std::string FormatBytes(int64_t n) { return FormatBytesWith(n, false); }
std::string FormatBytesShort(int64_t n) { return FormatBytesWith(n, true); }

std::string FormatDuration(Duration d) {
  if (d <= Duration::zero()) return "0s";
  // Round to whole seconds, halves away from zero.
  int64_t total = (d.count() + 500'000'000) / 1'000'000'000;
  int64_t h = total / 3600;
  int64_t m = (total % 3600) / 60;
  int64_t s = total % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::pair<int, bool> TerminalWidth(const Writer* out) {
  int fd = -1;
  if (out == nullptr) return {0, false};
  if (out == &platform::Stderr()) {
    fd = 2;
  } else if (out == &platform::Stdout()) {
    fd = 1;
  } else if (const auto* f = dynamic_cast<const platform::File*>(out)) {
    fd = f->fd();
  } else if (const auto* s = dynamic_cast<const FileDescriptorStream*>(out)) {
    fd = s->fd();
  }
  if (fd < 0 || !platform::IsCharDevice(fd)) return {0, false};
  return {platform::TerminalColumns(fd, kConsoleColumns), true};
}

std::unique_ptr<ProgressPrinter> NewProgressPrinter(Writer* out, int64_t initialBytes,
                                                    std::map<std::string, std::string> labels,
                                                    Clock::time_point now) {
  if (now == Clock::time_point{}) now = Clock::now();
  auto p = std::make_unique<ProgressPrinter>();
  p->out = out;
  p->gwLabels = std::move(labels);
  p->startedAt = now;
  p->initialBytes = initialBytes;
  p->samples.push_back(SpeedSample{now, 0, {}, {}});
  auto [cols, tty] = TerminalWidth(out);
  p->isTTY = tty;
  p->termCols = cols;
  return p;
}

Progress ProgressPrinter::snapshot(Scheduler& sched, Receiver* receiver, const LaneTracker& tracker, bool final,
                                   Clock::time_point now) {
  if (now == Clock::time_point{}) now = Clock::now();
  auto prog = sched.Progress();
  int64_t done = prog.doneBytes;
  int64_t total = prog.totalBytes;
  int64_t live = receiver != nullptr ? receiver->LiveReceivedBytes() : 0;
  std::map<std::string, int64_t> gwLive;
  if (receiver != nullptr) gwLive = receiver->LiveGatewayBytes();
  std::vector<int64_t> routeBytes;
  routeBytes.reserve(routes.size());
  for (const auto& r : routes) routeBytes.push_back(r->bytes.load());

  SpeedSample base;
  int64_t counted = 0;
  if (final) {
    base = SpeedSample{startedAt, 0, {}, {}};
    counted = done - initialBytes;
  } else {
    samples.push_back(SpeedSample{now, live, gwLive, routeBytes});
    // Keep the newest sample older than the window as the base, so the
    // window always spans at least its full length once there is history.
    auto cutoff = now - kProgressWindow;
    size_t drop = 0;
    while (drop + 1 < samples.size() && samples[drop + 1].at < cutoff) ++drop;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    base = samples.front();
    counted = live - base.bytes;
  }
  double window = std::chrono::duration<double>(now - base.at).count();

  Progress p;
  p.Phase = phase;
  p.Saved = done;
  p.Total = total;
  p.Speed = SpeedOf(counted, window, final);
  if (final || phase == "repairing") {
    p.Bytes = done;
  } else {
    // Bytes of attempts that failed are not progress: only uploads still
    // under way count beside the completed chunks.
    int64_t inFlight = receiver != nullptr ? receiver->InFlightBytes() : 0;
    p.Bytes = std::max(std::min(done + inFlight, total), done);
  }
  if (p.Speed >= 1) {
    double left = static_cast<double>(std::max<int64_t>(total - p.Bytes, 0));
    p.ETA = static_cast<int64_t>(std::round(left / static_cast<double>(p.Speed)));
  } else {
    p.ETA = p.Bytes < total ? -1 : 0;
  }
  p.Errors = tracker.Summary().Errors;
  p.Restored = restored;
  p.Orphan = orphan;
  if (!final) p.LastError = QuietError(sched, done, now);

  for (size_t i = 0; i < routes.size(); ++i) {
    int64_t baseBytes = i < base.routeBytes.size() ? base.routeBytes[i] : 0;
    p.Routes.push_back(SourceProgress{routes[i]->name, static_cast<int>(routes[i]->inFlight.load()),
                                      SpeedOf(routeBytes[i] - baseBytes, window, final), false});
  }

  auto gateways = sched.GatewaySnapshots();
  std::optional<int> bestActive;
  for (const auto& g : gateways) {
    if (g.InFlight > 0 && (!bestActive || g.Priority < *bestActive)) bestActive = g.Priority;
  }
  for (const auto& g : gateways) {
    SourceProgress s;
    auto label = gwLabels.find(g.GatewayID);
    s.Name = label != gwLabels.end() && !label->second.empty() ? label->second : g.GatewayID;
    s.InFlight = g.InFlight;
    int64_t cur = 0;
    if (auto it = gwLive.find(g.GatewayID); it != gwLive.end()) cur = it->second;
    int64_t prev = 0;
    if (auto it = base.gwBytes.find(g.GatewayID); it != base.gwBytes.end()) prev = it->second;
    s.Speed = SpeedOf(cur - prev, window, final);
    s.Standby = !final && bestActive && *bestActive < g.Priority && g.InFlight == 0 && s.Speed == 0 &&
                !sched.Health()->UpstreamDisabled(g.GatewayID);
    p.Sources.push_back(std::move(s));
  }
  return p;
}

std::string ProgressPrinter::QuietError(Scheduler& sched, int64_t done, Clock::time_point now) {
  auto& health = *sched.Health();
  if (done != quietDone) {
    quietDone = done;
    quietSince = now;
    quietFailureSeq = health.FailureSeq();
    return "";
  }
  if (now - quietSince < kProgressQuietBeforeError) return "";
  const egress::UpstreamFailure* newest = nullptr;
  std::string id;
  auto failures = health.LastFailures();
  for (const auto& [upstream, f] : failures) {
    if (f.Seq > quietFailureSeq && (!newest || f.Seq > newest->Seq)) {
      newest = &f;
      id = upstream;
    }
  }
  if (!newest) return "";
  auto label = gwLabels.find(id);
  return (label != gwLabels.end() && !label->second.empty() ? label->second : id) + ": " + newest->Message;
}

void ProgressPrinter::Render(Scheduler& sched, Receiver* receiver, const LaneTracker& tracker, bool final,
                             Clock::time_point now) {
  Progress p = snapshot(sched, receiver, tracker, final, now);
  if (report) report(p);
  if (IsDiscarding(out)) return;
  auto sum = tracker.Summary();
  print(p, sum.Nodes, sum.ReadyLanes, sum.Lanes, final, now);
}

std::string ProgressLine(const Progress& p, int nodes, int readyLanes, int lanes) {
  std::string eta = p.ETA < 0 ? "--" : FormatDuration(std::chrono::seconds(p.ETA));
  double pct = p.Total < 1 ? 0.0 : static_cast<double>(p.Bytes) * 100.0 / static_cast<double>(p.Total);
  // A missing byte never rounds up to 100.0%.
  if (p.Bytes < p.Total) pct = std::min(pct, 99.9);
  std::string line = fmt::format("{}/{} ({:.1f}%) | {}/s | ETA {} | L:{}/{}", FormatBytes(p.Bytes),
                                 FormatBytes(p.Total), pct, FormatBytes(p.Speed), eta, readyLanes, lanes);
  if (nodes > 1) line += fmt::format(" N:{}", nodes);
  if (!p.Sources.empty()) {
    line += " |";
    for (const auto& s : p.Sources) {
      if (s.Standby) {
        line += fmt::format(" {}:standby", s.Name);
      } else {
        line += fmt::format(" {}:{}@{}/s", s.Name, s.InFlight, FormatBytesShort(s.Speed));
      }
    }
  }
  if (p.Errors != 0) line += fmt::format(" | err:{}", p.Errors);
  if (!p.LastError.empty()) line += " | last error: " + EscapeControl(p.LastError);
  return line;
}

void ProgressPrinter::print(const Progress& p, int nodes, int readyLanes, int lanes, bool final,
                            Clock::time_point now) {
  if (out == nullptr) return;
  if (now == Clock::time_point{}) now = Clock::now();
  std::string line = ProgressLine(p, nodes, readyLanes, lanes);
  auto [cols, tty] = TerminalWidth(out);
  if (tty) {
    isTTY = true;
    termCols = cols;
  }
  std::string text;
  if (isTTY) {
    if (termCols > 10 && line.size() >= static_cast<size_t>(termCols)) line = CutAtRune(line, static_cast<size_t>(termCols - 1));
    text = "\r\x1b[K" + line;
    if (final) text += "\n";
  } else {
    // Logs and pipes get whole lines, not carriage returns.
    bool first = lastPlainAt == Clock::time_point{};
    if (!final && !first && now - lastPlainAt < kPlainProgressPeriod) return;
    lastPlainAt = now;
    lastLineLen = line.size();
    text = line + "\n";
  }
  // A console write that fails has nowhere to be reported.
  (void)WriteString(*out, text);
}

}  // namespace calvane::multipull

namespace calvane::multipull {

bool PrintVerifyProgress(Writer& out, int64_t hashed, int64_t total) {
  if (!TerminalWidth(&out).second) return false;
  const double pct = total > 0 ? static_cast<double>(hashed) * 100 / static_cast<double>(total) : 0;
  (void)WriteString(out, fmt::format("\r\x1b[Kverifying: {}/{} ({:.1f}%)", FormatBytes(hashed), FormatBytes(total), pct));
  return true;
}

void ClearVerifyProgress(Writer& out) { (void)WriteString(out, "\r\x1b[K"); }

}  // namespace calvane::multipull
