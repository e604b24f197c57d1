/*
 * Turns the state of a running pull into a Progress record and shows it as JSON or as one console
 * line. Render drives it: Snapshot reads the scheduler, receiver and tracker and works out speeds
 * against an older sample, report gets the record, and Print lays out the line and writes it. The
 * samples, the quiet_ fields and last_plain_at carry over from call to call, so one printer has to
 * see the snapshots of a run in time order. A separate pair of functions draws and erases the
 * verify line.
 */
#include "multipull/engine/progress.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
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
  j["Name"] = s.name;
  j["InFlight"] = s.in_flight;
  j["Speed"] = s.speed;
  j["Standby"] = s.standby;
  if (s.disabled) j["Disabled"] = true;
  return j;
}

// Unit by integer division first, so 1073741823 is "1024.0MiB".
std::string FormatBytesWith(int64_t n, bool short_form) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{}B", n);
  int64_t div = kUnit;
  int exp = 0;
  // For 1536 the loop does not run: 1536/1024 is 1, so the unit is K and the value 1.5. The
  // largest int64_t makes five passes, so exp ends at most on E.
  for (int64_t m = n / kUnit; m >= kUnit; m /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  char letter = "KMGTPE"[exp];
  double value = static_cast<double>(n) / static_cast<double>(div);
  return short_form ? fmt::format("{:.1f}{}", value, letter) : fmt::format("{:.1f}{}iB", value, letter);
}

// Render uses this to skip building a line nobody would see.
bool IsDiscarding(const Writer* out) { return out == nullptr || dynamic_cast<const DiscardWriter*>(out) != nullptr; }

int64_t SpeedOf(int64_t counted, double window_seconds, bool final) {
  // A count that stood still or fell, as after a reset, reads as 0 and not as a negative speed.
  if (counted < 1 || window_seconds <= 0) return 0;
  // A final figure skips this test: 1000 bytes in 0.1s give 0 during the run but 10000 at its end.
  if (!final && window_seconds <= std::chrono::duration<double>(kProgressMinWindow).count()) return 0;
  return static_cast<int64_t>(static_cast<double>(counted) / window_seconds);
}

// At most limit bytes, never splitting a multi-byte character (labels may
// be Chinese).
std::string CutAtRune(const std::string& line, size_t limit) {
  // With limit 4, two three-byte characters keep 3 bytes: the second would end at 6.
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
  j["Phase"] = p.phase;
  j["Bytes"] = p.bytes;
  j["Saved"] = p.saved;
  j["Total"] = p.total;
  j["Speed"] = p.speed;
  j["ETA"] = p.eta;
  Json sources = Json::array();
  for (const auto& s : p.sources) sources.push_back(SourceJSON(s));
  j["Sources"] = std::move(sources);
  if (!p.routes.empty()) {
    Json routes = Json::array();
    for (const auto& r : p.routes) routes.push_back(SourceJSON(r));
    j["Routes"] = std::move(routes);
  }
  j["Errors"] = p.errors;
  j["Restored"] = p.restored;
  j["Orphan"] = p.orphan;
  if (!p.last_error.empty()) j["LastError"] = p.last_error;
  // Zero is a real value here, meaning the next try is due now, so the test is not for a positive
  // number.
  if (p.retry_in >= 0) j["RetryIn"] = p.retry_in;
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
  // A writer of none of the kinds above still has fd -1 and counts as no console.
  if (fd < 0 || !platform::IsCharDevice(fd)) return {0, false};
  return {platform::TerminalColumns(fd, kConsoleColumns), true};
}

std::unique_ptr<ProgressPrinter> NewProgressPrinter(Writer* out, int64_t initial_bytes,
                                                    std::map<std::string, std::string> labels, Instant now) {
  if (now == Instant{}) now = Now();
  auto p = std::make_unique<ProgressPrinter>();
  p->out = out;
  p->gw_labels = std::move(labels);
  p->started_at = now;
  p->initial_bytes = initial_bytes;
  // This starting sample gives the first snapshot something to measure from. Its maps are empty,
  // so each source and route counts from zero.
  p->samples.push_back(SpeedSample{now, 0, {}, {}});
  auto [cols, tty] = TerminalWidth(out);
  p->is_tty = tty;
  p->term_cols = cols;
  return p;
}

// A call that is not final changes the printer: it adds a sample, drops old ones and may move the
// quiet_ fields.
Progress ProgressPrinter::Snapshot(Scheduler& sched, Receiver* receiver, const LaneTracker& tracker, bool final,
                                   Instant now) {
  if (now == Instant{}) now = Now();
  auto prog = sched.Progress();
  int64_t done = prog.done_bytes;
  int64_t total = prog.total_bytes;
  // Live bytes count on arrival, whatever becomes of the upload. They feed the speeds, while the
  // amount shown comes from done and in-flight bytes.
  int64_t live = receiver != nullptr ? receiver->LiveReceivedBytes() : 0;
  std::map<std::string, int64_t> gw_live;
  if (receiver != nullptr) gw_live = receiver->LiveGatewayBytes();
  std::vector<int64_t> route_bytes;
  route_bytes.reserve(routes.size());
  for (const auto& r : routes) route_bytes.push_back(r->bytes.load());

  SpeedSample base;
  int64_t counted = 0;
  if (final) {
    base = SpeedSample{started_at, 0, {}, {}};
    // The final speed is the average since started_at, less the bytes that were there before the
    // run began.
    counted = done - initial_bytes;
  } else {
    samples.push_back(SpeedSample{now, live, gw_live, route_bytes});
    // Keep the newest sample older than the window as the base, so the
    // window always spans at least its full length once there is history.
    auto cutoff = now - kProgressWindow;
    // Samples at 0, 2, 4 and 7s with now at 8s put the cutoff at 3s: the one at 0 goes, the one at
    // 2 becomes the base, and the window is 6s.
    size_t drop = 0;
    while (drop + 1 < samples.size() && samples[drop + 1].at < cutoff) ++drop;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    base = samples.front();
    counted = live - base.bytes;
  }
  double window = std::chrono::duration<double>(now - base.at).count();

  Progress p;
  p.phase = phase;
  p.saved = done;
  p.total = total;
  p.speed = SpeedOf(counted, window, final);
  if (final || phase == "repairing") {
    p.bytes = done;
  } else {
    // Bytes of attempts that failed are not progress: only uploads still
    // under way count beside the completed chunks.
    int64_t in_flight = receiver != nullptr ? receiver->InFlightBytes() : 0;
    // A chunk just completed counts in both done and in_flight until its writer goes, so the sum
    // is capped: 90 done and 20 in flight of 100 show 100.
    p.bytes = std::max(std::min(done + in_flight, total), done);
  }
  if (p.speed >= 1) {
    double left = static_cast<double>(std::max<int64_t>(total - p.bytes, 0));
    p.eta = static_cast<int64_t>(std::round(left / static_cast<double>(p.speed)));
  } else {
    // Too slow to estimate: -1 is shown as "--", while 0 means nothing is left.
    p.eta = p.bytes < total ? -1 : 0;
  }
  p.errors = tracker.Summary().errors;
  p.restored = restored;
  p.orphan = orphan;
  if (!final) {
    p.last_error = QuietError(sched, done, now);
    // 1200ms left becomes (1200 + 999) / 1000 = 2 seconds. A time already past is held at 0, since
    // -1 would mean no retry at all.
    if (auto next = tracker.NextRetry()) {
      auto left = *next - clock->Now();
      // Whole seconds, rounded up: "retrying in 0s" would read as a stall.
      p.retry_in = std::max<int64_t>(0, (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 999) / 1000);
    }
  }

  for (size_t i = 0; i < routes.size(); ++i) {
    // The base may have fewer entries than routes: the starting sample and the final base have
    // none. Missing ones count from 0.
    int64_t base_bytes = i < base.route_bytes.size() ? base.route_bytes[i] : 0;
    p.routes.push_back(SourceProgress{routes[i]->name, static_cast<int>(routes[i]->in_flight.load()),
                                      SpeedOf(route_bytes[i] - base_bytes, window, final), false});
  }

  auto gateways = sched.GatewaySnapshots();
  auto failures = sched.Health()->LastFailures();
  // The lowest priority number with work in flight; empty when every gateway is idle, and then
  // none is marked standby.
  std::optional<int> best_active;
  for (const auto& g : gateways) {
    if (g.in_flight > 0 && (!best_active || g.priority < *best_active)) best_active = g.priority;
  }
  for (const auto& g : gateways) {
    SourceProgress s;
    auto label = gw_labels.find(g.gateway_id);
    s.name = label != gw_labels.end() && !label->second.empty() ? label->second : g.gateway_id;
    s.in_flight = g.in_flight;
    int64_t cur = 0;
    if (auto it = gw_live.find(g.gateway_id); it != gw_live.end()) cur = it->second;
    int64_t prev = 0;
    if (auto it = base.gw_bytes.find(g.gateway_id); it != base.gw_bytes.end()) prev = it->second;
    s.speed = SpeedOf(cur - prev, window, final);
    s.disabled = sched.Health()->UpstreamDisabled(g.gateway_id);
    if (auto f = failures.find(g.gateway_id); f != failures.end()) s.last_error = f->second.message;
    // With work running at priority 1, an idle gateway of priority 2 is standby. One that still
    // shows speed from the window, or is disabled, keeps its normal entry.
    s.standby = !final && best_active && *best_active < g.priority && g.in_flight == 0 && s.speed == 0 && !s.disabled;
    p.sources.push_back(std::move(s));
  }
  return p;
}

std::string ProgressPrinter::QuietError(Scheduler& sched, int64_t done, Instant now) {
  auto& health = *sched.Health();
  // Any change counts, a drop after chunks were reset as well. quiet_done starts at -1, so the
  // first call sets the baseline even with 0 bytes done.
  if (done != quiet_done) {
    quiet_done = done;
    quiet_since = now;
    quiet_failure_seq = health.FailureSeq();
    return "";
  }
  if (now - quiet_since < kProgressQuietBeforeError) return "";
  const egress::UpstreamFailure* newest = nullptr;
  std::string id;
  auto failures = health.LastFailures();
  for (const auto& [upstream, f] : failures) {
    // Failures up to the baseline belong to the time before the last completed chunk and stay
    // hidden. Among newer ones the highest seq wins.
    if (f.seq > quiet_failure_seq && (!newest || f.seq > newest->seq)) {
      newest = &f;
      id = upstream;
    }
  }
  if (!newest) return "";
  auto label = gw_labels.find(id);
  return (label != gw_labels.end() && !label->second.empty() ? label->second : id) + ": " + newest->message;
}

void ProgressPrinter::Render(Scheduler& sched, Receiver* receiver, const LaneTracker& tracker, bool final,
                             Instant now) {
  Progress p = Snapshot(sched, receiver, tracker, final, now);
  // The callback gets the record even when the output is discarded, so it must come before the
  // return below.
  if (report) report(p);
  if (IsDiscarding(out)) return;
  auto sum = tracker.Summary();
  Print(p, sum.nodes, sum.ready_lanes, sum.lanes, final, now);
}

namespace {

// The line's fields, each with the separator before it; only the last
// error is free text.
struct LineFields {
  // Since each field brings its own separator, leaving out fields at the end leaves no stray
  // separator behind.
  std::vector<std::string> fields;
  bool last_is_text = false;
};

LineFields ProgressFields(const Progress& p, int nodes, int ready_lanes, int lanes) {
  LineFields out;
  auto& f = out.fields;
  std::string eta = p.eta < 0 ? "--" : FormatDuration(std::chrono::seconds(p.eta));
  double pct = p.total < 1 ? 0.0 : static_cast<double>(p.bytes) * 100.0 / static_cast<double>(p.total);
  // A missing byte never rounds up to 100.0%.
  if (p.bytes < p.total) pct = std::min(pct, 99.9);
  // While every source cools down there is no estimate, only the next try.
  std::string when = "ETA " + eta;
  if (p.retry_in == 0) when = "retrying now";
  if (p.retry_in > 0) when = "retrying in " + FormatDuration(std::chrono::seconds(p.retry_in));
  f.push_back(fmt::format("{}/{} ({:.1f}%)", FormatBytes(p.bytes), FormatBytes(p.total), pct));
  f.push_back(fmt::format(" | {}/s", FormatBytes(p.speed)));
  f.push_back(" | " + when);
  f.push_back(fmt::format(" | L:{}/{}", ready_lanes, lanes));
  if (nodes > 1) f.push_back(fmt::format(" N:{}", nodes));
  const char* sep = " | ";
  for (const auto& s : p.sources) {
    if (s.standby) {
      f.push_back(fmt::format("{}{}:standby", sep, s.name));
    } else {
      f.push_back(fmt::format("{}{}:{}@{}/s", sep, s.name, s.in_flight, FormatBytesShort(s.speed)));
    }
    sep = " ";
  }
  if (p.errors != 0) f.push_back(fmt::format(" | err:{}", p.errors));
  if (!p.last_error.empty()) {
    f.push_back(" | last error: " + EscapeControl(p.last_error));
    // ProgressLineWithin takes the last field for the free text, so no field may be added after
    // this one.
    out.last_is_text = true;
  }
  return out;
}

}  // namespace

std::string ProgressLine(const Progress& p, int nodes, int ready_lanes, int lanes) {
  std::string line;
  for (const auto& f : ProgressFields(p, nodes, ready_lanes, lanes).fields) line += f;
  return line;
}

// The limit counts bytes, not columns, so a label in multi-byte characters may be cut sooner than
// the screen needs. The first field that does not fit ends the line, even if a later one would.
std::string ProgressLineWithin(const Progress& p, int nodes, int ready_lanes, int lanes, size_t limit) {
  LineFields lf = ProgressFields(p, nodes, ready_lanes, lanes);
  std::string line;
  for (size_t i = 0; i < lf.fields.size(); ++i) {
    const std::string& f = lf.fields[i];
    if (line.size() + f.size() <= limit) {
      line += f;
      continue;
    }
    if (line.empty()) return CutAtRune(f, limit);  // not even the first field fits
    if (lf.last_is_text && i + 1 == lf.fields.size()) {
      // Free text ends at a word, after at least one of its words.
      constexpr std::string_view kHead = " | last error: ";
      size_t room = limit - line.size();
      // With " | last error: main: connection reset" and room for 24, the last space at or before
      // 24 is at 20, leaving " | last error: main:". With room for 18 it is the head's own space
      // at 14, and the field is dropped whole.
      size_t space = f.rfind(' ', room);
      if (space != std::string::npos && space > kHead.size()) line += f.substr(0, space);
    }
    break;
  }
  return line;
}

void ProgressPrinter::Print(const Progress& p, int nodes, int ready_lanes, int lanes, bool final, Instant now) {
  if (out == nullptr) return;
  if (now == Instant{}) now = Now();
  std::string line = ProgressLine(p, nodes, ready_lanes, lanes);
  // Asked again for each line, so a resize takes effect at once. When out is no console, is_tty
  // and term_cols keep the values they had.
  auto [cols, tty] = TerminalWidth(out);
  if (tty) {
    is_tty = true;
    term_cols = cols;
  }
  std::string text;
  if (is_tty) {
    // One short of the width, so the cursor never wraps.
    if (term_cols > 10 && line.size() >= static_cast<size_t>(term_cols))
      line = ProgressLineWithin(p, nodes, ready_lanes, lanes, static_cast<size_t>(term_cols - 1));
    // Back to the first column, then erase to the end of the line, so a shorter line leaves no
    // tail of the longer one. The newline comes with the final line, which then stays on screen.
    text = "\r\x1b[K" + line;
    if (final) text += "\n";
  } else {
    // Logs and pipes get whole lines, not carriage returns.
    bool first = last_plain_at == Instant{};
    // After a line at 0s, one at 3s is dropped and one at 5s goes out. Dropped lines leave
    // last_plain_at alone, or frequent calls would push the next line back forever.
    if (!final && !first && now - last_plain_at < kPlainProgressPeriod) return;
    last_plain_at = now;
    last_line_len = line.size();
    text = line + "\n";
  }
  // A console write that fails has nowhere to be reported.
  (void)WriteString(*out, text);
}

}  // namespace calvane::multipull

namespace calvane::multipull {

// Writes no newline, so the cursor stays on the line for the next redraw or for
// ClearVerifyProgress. A total of 0 shows 0.0%.
bool PrintVerifyProgress(Writer& out, int64_t hashed, int64_t total) {
  if (!TerminalWidth(&out).second) return false;
  const double pct = total > 0 ? static_cast<double>(hashed) * 100 / static_cast<double>(total) : 0;
  (void)WriteString(out, fmt::format("\r\x1b[Kverifying: {}/{} ({:.1f}%)", FormatBytes(hashed), FormatBytes(total), pct));
  return true;
}

// Does not check for a console as PrintVerifyProgress does, so call it after that one returned
// true; in a log the escape bytes would show up as text.
void ClearVerifyProgress(Writer& out) { (void)WriteString(out, "\r\x1b[K"); }

}  // namespace calvane::multipull
