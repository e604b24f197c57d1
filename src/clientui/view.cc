#include "clientui/view.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/time_format.h"
#include "clientui/embedded.h"
#include "clientui/server.h"
#include "oci/reference.h"

namespace calvane::clientui {

namespace mus = kainjow::mustache;

namespace {

// fragments.html holds several named templates, each after a marker line.
constexpr std::string_view kFragmentMarker = "<!-- fragment ";

// Sets key only for a non-empty value: mustache treats every string, even
// an empty one, as true in a section.
void Opt(mus::data& d, const std::string& key, const std::string& value) {
  if (!value.empty()) d.set(key, value);
}

// As the console line counts: 100.0% only once every byte is there.
std::string Percent(int64_t bytes, int64_t total) {
  if (total <= 0) return "0.0%";
  double pct = 100.0 * static_cast<double>(bytes) / static_cast<double>(total);
  if (bytes < total) pct = std::min(pct, 99.9);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", pct);
  return buf;
}

std::string LocalMinute(Time t) { return FormatLocalMinute(t); }

std::string Seconds(int64_t s) {
  if (s < 0) return "—";
  std::string out;
  // 3725 seconds gives h = 1, m = 62 % 60 = 2 and a rest of 5. Minutes are printed whenever hours
  // are, even as 0, so 3605 seconds does not read as one hour directly followed by seconds.
  int64_t h = s / 3600, m = (s / 60) % 60;
  if (h > 0) out += std::to_string(h) + " 小时 ";
  if (h > 0 || m > 0) out += std::to_string(m) + " 分 ";
  return out + std::to_string(s % 60) + " 秒";
}

// While every source waits for its next try there is no estimate, only
// that wait.
std::string WhenText(const multipull::Progress& p) {
  if (p.retry_in == 0) return "正在重试";
  if (p.retry_in > 0) return Seconds(p.retry_in) + "后重试";
  return p.eta >= 0 ? "剩余 " + Seconds(p.eta) : std::string();
}

mus::data SourceRows(const std::vector<multipull::SourceProgress>& list) {
  mus::data rows{mus::data::type::list};
  for (const auto& s : list) {
    mus::data r;
    r.set("Name", s.name);
    r.set("InFlight", std::to_string(s.in_flight));
    std::string speed = s.disabled  ? "已停用"
                        : s.standby ? "待命"
                                    : (s.speed <= 0 && s.in_flight == 0 ? "空闲" : SizeText(s.speed) + "/s");
    r.set("Speed", speed);
    rows.push_back(r);
  }
  return rows;
}

// The sources of a pull that ended, each with what became of it.
mus::data EndedSourceRows(const std::vector<SourceLine>& list) {
  mus::data rows{mus::data::type::list};
  for (const auto& s : list) {
    mus::data r;
    r.set("Name", s.name);
    r.set("State", s.disabled ? "已停用" : (s.error.empty() ? "正常" : "出错"));
    r.set("Error", s.error.empty() ? std::string("—") : s.error);
    rows.push_back(r);
  }
  return rows;
}

mus::data Row(const Task& t, int position, bool active) {
  const std::string& st = t.state;
  mus::data r;
  r.set("ID", t.id);
  r.set("Image", t.image);
  r.set("Platform", t.platform);
  r.set("Output", t.output);
  r.set("State", st);
  r.set("Label", Label(st));
  r.set("SavedLogin", t.saved_login && t.auth.user.empty());
  Opt(r, "Position", position > 0 ? std::to_string(position) : std::string());
  bool needs_auth = t.is_private && t.auth.user.empty();
  r.set("CanPause", active && (st == kPreparing || st == kDownloading || st == kRepairing));
  bool resume = st == kPaused, retry = st == kFailed;
  if (resume || retry) {
    mus::data a;
    a.set("Path", "/tasks/" + t.id + (resume ? "/resume" : "/retry"));
    a.set("Text", resume ? "继续" : "重试");
    a.set("Reauth", needs_auth || (t.is_private && retry));
    // A failed task may be retried for another image or platform.
    Opt(a, "Choice", retry ? "rp-" + t.id : std::string());
    Opt(a, "ImageChoice", retry ? "ri-" + t.id : std::string());
    r.set("Continue", a);
    r.set("Arm64", t.platform == "linux/arm64");
  }
  r.set("CanRemove", st == kQueued || st == kPaused || st == kFailed);
  r.set("HasDetails", st != kQueued);
  Opt(r, "Problem", t.problem);
  Opt(r, "Reason", t.reason);
  r.set("Insecure", t.insecure);
  std::string hint;
  if (st == kVerifying) hint = "正在校验镜像完整性…";
  if (st == kPreparing) hint = "正在获取镜像信息…";
  if (st == kRepairing) hint = "正在重新下载校验未通过的分片…";
  Opt(r, "Hint", hint);
  const auto& p = t.progress;
  r.set("ShowBar", t.total > 0 && st != kQueued);
  r.set("Bytes", std::to_string(p.bytes));
  r.set("Total", std::to_string(t.total));
  r.set("Percent", Percent(p.bytes, t.total));
  // A paused task has only what is on disk: bytes of unfinished chunks are gone.
  r.set("BytesText", st == kPaused ? "已保存 " + (t.saved > 0 ? SizeText(t.saved) : std::string("0 B")) : SizeText(p.bytes));
  r.set("TotalText", SizeText(t.total));
  bool live = st == kDownloading || st == kRepairing;
  r.set("Live", live);
  Opt(r, "SpeedText", p.speed > 0 ? SizeText(p.speed) + "/s" : std::string());
  Opt(r, "EtaText", live ? WhenText(p) : std::string());
  Opt(r, "Orphan", p.orphan);
  Opt(r, "Restored", p.restored > 0 ? std::to_string(p.restored) : std::string());
  Opt(r, "Errors", p.errors > 0 ? std::to_string(p.errors) : std::string());
  r.set("Sources", SourceRows(p.sources));
  r.set("EndedSources", EndedSourceRows(t.sources));
  r.set("HasEndedSources", !live && !t.sources.empty());
  r.set("Routes", SourceRows(p.routes));
  Opt(r, "Finished", IsZeroTime(t.finished) ? std::string() : LocalMinute(t.finished));
  r.set("Command", LoadCommand(t.output));
  return r;
}

// The image a result button fills in: the queried repository once, then
// ":" and the tag, or "@" and the digest (a query naming a tag or digest
// lists only that one, so its own tag or digest is dropped first).
std::string PickedImage(std::string_view query, std::string_view name) {
  // For the query "ubuntu:24.04", the name "22.04" gives "ubuntu:22.04". HasTag decides instead of
  // a plain search for a colon, because a colon may also introduce a registry port, as in
  // "localhost:5000/app".
  std::string_view repo = query;
  if (auto at = repo.find('@'); at != std::string_view::npos) {
    repo = repo.substr(0, at);
  } else if (oci::HasTag(repo)) {
    repo = repo.substr(0, repo.rfind(':'));
  }
  return std::string(repo) + (oci::IsSha256Digest(name) ? "@" : ":") + std::string(name);
}

}  // namespace

std::string Label(std::string_view state) {
  // Built once on first use. The keys are views of the state constants, which live as long as the
  // program. An unknown state gives an empty label instead of an error.
  static const std::map<std::string_view, const char*> kLabels = {
      {kQueued, "等待中"},   {kPreparing, "准备中"}, {kDownloading, "下载中"},
      {kPausing, "正在暂停"}, {kPaused, "已暂停"},   {kVerifying, "校验中"},
      {kRepairing, "修复中"}, {kFailed, "失败"},     {kDone, "已完成"},
  };
  auto it = kLabels.find(state);
  return it == kLabels.end() ? "" : it->second;
}

std::string SizeText(int64_t n) {
  if (n <= 0) return "—";
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // 1536 becomes 1.5 after one division and prints as "1.5 KiB". The bound of 4 is the last index
  // of units, so anything larger stays in TiB.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string DateText(std::string_view timestamp) {
  // Takes the first ten characters, the date part of an ISO timestamp, without converting the zone
  // as LocalMinute does. A shorter text is returned whole.
  if (timestamp.empty()) return "—";
  return std::string(timestamp.substr(0, 10));
}

std::string LoadCommand(std::string_view path) {
  std::string out = "docker load -i '";
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

Result<Templates> LoadTemplates() {
  Templates t;
  const std::string_view* index = FindEmbedded("index.html");
  const std::string_view* fragments = FindEmbedded("fragments.html");
  if (!index || !fragments) return Fail("page templates are missing");
  t.sources_["index.html"] = std::string(*index);
  std::string_view rest = *fragments;
  // Each turn cuts the marker and its name off rest, and the template then runs to the next marker
  // or to the end of the file. Text before the first marker is ignored, and a repeated name
  // replaces the earlier template.
  for (size_t at = rest.find(kFragmentMarker); at != std::string_view::npos; at = rest.find(kFragmentMarker)) {
    rest = rest.substr(at + kFragmentMarker.size());
    size_t end = rest.find(" -->");
    if (end == std::string_view::npos) return Fail("fragments.html: unterminated marker");
    std::string name(rest.substr(0, end));
    rest = rest.substr(end + 4);
    size_t next = rest.find(kFragmentMarker);
    t.sources_[name] = std::string(rest.substr(0, next));
  }
  // These are the fragments the web side renders by name. Checking them here makes a missing one
  // fail at the start and not on the first request for it.
  for (const char* name : {"tasks", "settings", "results"}) {
    if (!t.sources_.contains(name)) return Fail(std::string("fragments.html: no template ") + name);
  }
  for (const auto& [name, text] : t.sources_) {
    // Only escaped values: an unescaped tag would let a value become markup.
    if (text.find("{{{") != std::string::npos || text.find("{{&") != std::string::npos) {
      return Fail("template " + name + " prints a value without escaping");
    }
    // Parsed only to find syntax errors early; the object is dropped and Render parses the text
    // again.
    mus::mustache m(text);
    if (!m.is_valid()) return Fail("template " + name + ": " + m.error_message());
  }
  return t;
}

Result<std::string> Templates::Render(const std::string& name, const mus::data& data) const {
  auto it = sources_.find(name);
  if (it == sources_.end()) return Fail("no template " + name);
  // The templates are added to a copy, leaving the caller's data alone. They share one set of keys
  // with the values and are set last, so a value must not carry a template's name: "Tasks" and
  // "tasks" differ only by case.
  mus::data d = data;
  for (const auto& [n, text] : sources_) {
    std::string copy = text;
    d.set(n, mus::partial([copy] { return copy; }));
  }
  // A new object for each call keeps the parser's error state out of the shared templates.
  // Validity is checked after rendering because partials are parsed only while the page is being
  // rendered.
  mus::mustache m(it->second);
  std::string out = m.render(d);
  if (!m.is_valid()) return Fail("render " + name + ": " + m.error_message());
  return out;
}

mus::data PageData(Queue& q, bool has_credentials) {
  const History& h = q.HistoryLocked();
  mus::data d;
  d.set("Directory", h.directory);
  d.set("Platform", h.platform);
  Opt(d, "Warning", q.WarningLocked());
  d.set("Revision", std::to_string(q.RevisionLocked()));
  d.set("HasCredentials", has_credentials);
  d.set("Forwards", !q.gateways().empty());

  // Rows keep the order of creation whatever their state, the active task
  // included: a row never moves under the pointer between two clicks.
  // Queued tasks show their place in the line instead.
  const auto& active = q.ActiveLocked();
  std::vector<const Task*> waiting;
  for (const auto& t : h.tasks) {
    if (t != active && t->state == kQueued) waiting.push_back(t.get());
  }
  std::stable_sort(waiting.begin(), waiting.end(), [](const Task* a, const Task* b) { return a->turn < b->turn; });
  std::vector<std::pair<const Task*, int>> pending;
  for (const auto& t : h.tasks) {
    if (t->state == kDone && t != active) continue;
    int position = 0;
    if (auto w = std::find(waiting.begin(), waiting.end(), t.get()); w != waiting.end()) {
      position = static_cast<int>(w - waiting.begin()) + 1;
    }
    pending.emplace_back(t.get(), position);
  }
  std::vector<const Task*> done;
  for (const auto& t : h.tasks) {
    if (t->state == kDone && t != active) done.push_back(t.get());
  }
  std::stable_sort(done.begin(), done.end(), [](const Task* a, const Task* b) { return a->finished > b->finished; });

  mus::data tasks{mus::data::type::list};
  for (const auto& [t, pos] : pending) tasks.push_back(Row(*t, pos, t == active.get()));
  mus::data finished{mus::data::type::list};
  for (const Task* t : done) finished.push_back(Row(*t, 0, false));
  d.set("Tasks", tasks);
  d.set("Done", finished);
  d.set("TaskCount", std::to_string(pending.size()));
  d.set("DoneCount", std::to_string(done.size()));
  d.set("NoTasks", pending.empty());
  d.set("NoDone", done.empty());
  return d;
}

mus::data ResultsData(const ResultsRecord& r) {
  mus::data d;
  d.set("Query", r.query);
  d.set("Filter", r.filter);
  d.set("Failed", r.failed);
  d.set("Tags", !r.failed && r.tags);
  d.set("Repos", !r.failed && !r.tags);
  d.set("Path", r.tags ? "/tags" : "/search");
  mus::data versions{mus::data::type::list};
  for (const auto& v : r.versions) {
    const std::string image = PickedImage(r.query, v.name);
    mus::data row;
    row.set("Name", v.name);
    row.set("Date", DateText(v.updated));
    mus::data cells{mus::data::type::list};
    for (const char* plat : {"linux/amd64", "linux/arm64"}) {
      mus::data cell;
      std::string size = "—";
      bool found = false;
      for (const auto& p : v.platforms) {
        if (p.platform == plat) {
          size = SizeText(p.size);
          found = true;
        }
      }
      cell.set("Size", size);
      cell.set("Found", found);
      cell.set("Image", image);
      cell.set("Platform", plat);
      cells.push_back(cell);
    }
    row.set("Cells", cells);
    versions.push_back(row);
  }
  d.set("Versions", versions);
  d.set("HasVersions", !r.versions.empty());
  mus::data repos{mus::data::type::list};
  for (const auto& x : r.repos) {
    mus::data row;
    row.set("Name", x.name);
    Opt(row, "Description", x.description);
    repos.push_back(row);
  }
  d.set("RepoList", repos);
  d.set("HasRepos", !r.repos.empty());
  return d;
}

}  // namespace calvane::clientui
