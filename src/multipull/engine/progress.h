// Progress reporting: the snapshot records, the printer that computes them
// over a sliding window, and the console line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/json.h"
#include "base/timer.h"
#include "upstream/upstream.h"

namespace calvane::multipull {

class Scheduler;
class Receiver;
class LaneTracker;

// Speed figures are averaged over this much recent history.
inline constexpr Duration kProgressWindow = std::chrono::seconds(5);
// A window this short gives no meaningful speed yet.
inline constexpr Duration kProgressMinWindow = std::chrono::milliseconds(200);
// Width assumed for a console that reports none (and no COLUMNS).
inline constexpr int kConsoleColumns = 100;
// Off a console (a pipe, a file) a plain line at most this often.
inline constexpr Duration kPlainProgressPeriod = std::chrono::seconds(5);
// With no chunk completed for this long, the newest failure since the last
// one is shown on the line.
inline constexpr Duration kProgressQuietBeforeError = std::chrono::seconds(10);

struct SourceProgress {
  std::string name;
  int in_flight = 0;
  int64_t speed = 0;
  bool standby = false;
  // Sources only: the health table has disabled it, and its newest failure
  // on any lane ("" when none).
  bool disabled = false;
  std::string last_error;
};

struct Progress {
  std::string phase;
  int64_t bytes = 0;
  int64_t saved = 0;
  int64_t total = 0;
  int64_t speed = 0;
  int64_t eta = -1;
  std::vector<SourceProgress> sources;
  std::vector<SourceProgress> routes;
  uint64_t errors = 0;
  int restored = 0;
  std::string orphan;
  // "SOURCE: error" while nothing completes and a source keeps failing; "" otherwise.
  std::string last_error;
  // While every source is cooling down: whole seconds until the next try
  // (0: now); -1 otherwise.
  int64_t retry_in = -1;
};

// The browser interface's JSON form: field names as they are, Routes and
// LastError left out when empty, RetryIn when there is no try to wait for.
// A source carries "Disabled" only when it is; its last error stays out
// (the page shows it from the task's record once the pull has ended).
Json ProgressJSON(const Progress& p);

// 1536 -> "1.5KiB", 1000 -> "1000B".
std::string FormatBytes(int64_t n);
// 1536 -> "1.5K".
std::string FormatBytesShort(int64_t n);
// Whole seconds: "1h02m03s", "4m05s", "7s", "0s".
std::string FormatDuration(Duration d);

// Streams other than platform::File that know their operating-system file
// descriptor implement this so that a console can be detected behind them.
class FileDescriptorStream {
 public:
  virtual ~FileDescriptorStream() = default;
  virtual int fd() const = 0;
};

// (width, true) when the stream is a console (a character device), else (0,
// false). The width is the terminal's (followed across resizes), else
// COLUMNS, else 100. Recognises platform::Stdout/Stderr, platform::File and
// FileDescriptorStream.
std::pair<int, bool> TerminalWidth(const Writer* out);

struct SpeedSample {
  Instant at;
  int64_t bytes = 0;
  std::map<std::string, int64_t> gw_bytes;
  std::vector<int64_t> route_bytes;
};

// One printer per run, used only by the run's own task (it has no lock).
class ProgressPrinter {
 public:
  std::function<void(const Progress&)> report;
  std::string phase;
  int restored = 0;
  std::string orphan;
  Writer* out = nullptr;
  std::map<std::string, std::string> gw_labels;
  std::vector<RouteMeterPtr> routes;
  int streams = 0;
  Instant started_at;
  int64_t initial_bytes = 0;
  std::vector<SpeedSample> samples;
  size_t last_line_len = 0;
  bool is_tty = false;
  int term_cols = 0;
  Instant last_plain_at{};  // last line printed off a console
  // The health table's clock, for the time left in cooldowns; tests replace it.
  const TimeSource* clock = &SystemClock();
  // Since when no chunk has completed (done bytes unchanged), and the
  // health table's failure count at that moment.
  int64_t quiet_done = -1;
  Instant quiet_since;
  uint64_t quiet_failure_seq = 0;

  // receiver may be null. now is taken from the clock when not given.
  Progress Snapshot(Scheduler& sched, Receiver* receiver, const LaneTracker& tracker, bool final,
                    Instant now = Instant{});
  void Render(Scheduler& sched, Receiver* receiver, const LaneTracker& tracker, bool final, Instant now = Instant{});
  // On a console the line redraws itself, cut to the width so that it never
  // wraps; elsewhere one plain line per kPlainProgressPeriod and the final one.
  void Print(const Progress& p, int nodes, int ready_lanes, int lanes, bool final, Instant now = Instant{});

 private:
  // LastError of a snapshot at now, with done bytes completed.
  std::string QuietError(Scheduler& sched, int64_t done, Instant now);
};

// out may be null or a DiscardWriter (then nothing is printed).
std::unique_ptr<ProgressPrinter> NewProgressPrinter(Writer* out, int64_t initial_bytes,
                                                    std::map<std::string, std::string> labels, Instant now = Instant{});

// While the last layer hashes: "verifying: 512.0MiB/1.0GiB (50.0%)" redrawn
// in place, on a terminal only (a log gets the one "verifying" line).
// Returns whether anything was written.
bool PrintVerifyProgress(Writer& out, int64_t hashed, int64_t total);
// Erases that line again, so the next message starts on a clean line.
void ClearVerifyProgress(Writer& out);

// The console line without terminal handling (exposed for tests and the
// assist node's own line).
std::string ProgressLine(const Progress& p, int nodes, int ready_lanes, int lanes);
// The same line in at most limit bytes: whole fields from the left, the
// last error's text up to a word; a first field too long for limit is cut
// at a character.
std::string ProgressLineWithin(const Progress& p, int nodes, int ready_lanes, int lanes, size_t limit);

}  // namespace calvane::multipull
