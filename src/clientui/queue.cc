#include "clientui/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/json_field.h"
#include "base/random.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/state.h"
#include "multipull/pull/filename.h"
#include "multipull/upstream/upstream.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace calvane::clientui {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr int64_t kHistoryMaxBytes = 64 * 1024 * 1024;


std::string BaseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Json TaskJSON(const Task& t) {
  Json j = Json::object();
  j["ID"] = t.ID;
  j["Image"] = t.Image;
  j["Platform"] = t.Platform;
  j["Output"] = t.Output;
  j["State"] = t.State;
  j["Private"] = t.is_private;
  j["Saved"] = t.Saved;
  j["Total"] = t.Total;
  j["Finished"] = IsZeroTime(t.Finished) ? std::string(kZeroTime) : FormatRFC3339Nano(t.Finished);
  return j;
}

// A Go decoder refuses a wrong type or a bad time; keys that are missing or
// unknown are fine.
std::optional<History> DecodeHistory(const std::string& text, bool& tasks_present) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::nullopt;
  History h;
  tasks_present = false;
  const Json& j = *parsed;
  if (j.is_null()) return h;
  if (!j.is_object()) return std::nullopt;
  JsonFields f(j, "");
  if (!f.Optional("Directory", h.Directory) || !f.Optional("Platform", h.Platform)) return std::nullopt;
  auto ts = f.Array("Tasks");
  if (!ts) return std::nullopt;
  if (!*ts) return h;
  tasks_present = true;
  for (const auto& e : **ts) {
    if (e.is_null()) {
      h.Tasks.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    auto t = std::make_shared<Task>();
    JsonFields ef(e, "");
    for (auto r : {ef.Optional("ID", t->ID), ef.Optional("Image", t->Image), ef.Optional("Platform", t->Platform),
                   ef.Optional("Output", t->Output), ef.Optional("State", t->State), ef.Optional("Saved", t->Saved),
                   ef.Optional("Total", t->Total), ef.Optional("Private", t->is_private)}) {
      if (!r) return std::nullopt;
    }
    auto finished = ef.Get<std::string>("Finished");
    if (!finished) return std::nullopt;
    if (*finished && **finished != kZeroTime) {
      if ((*finished)->empty()) return std::nullopt;  // "" is not a time
      auto tm = ParseRFC3339(**finished);
      if (!tm) return std::nullopt;
      t->Finished = *tm;
    }
    h.Tasks.push_back(std::move(t));
  }
  return h;
}

bool Kept(const Task* t) {
  if (!t || t->ID.empty()) return false;
  if (t->Output.empty() || t->Output[0] != '/') return false;
  if (BaseName(t->Output) != multipull::DefaultFilename(t->Image, t->Platform)) return false;
  if (!oci::ParseReference(t->Image) || !oci::ParsePlatform(t->Platform)) return false;
  return true;
}

// Restores Saved and Total of an unfinished task from its resume state.
void RestoreProgress(Task& t) {
  auto st = multipull::LoadResumeState(t.Output + ".part.state.json");
  if (st && st->has_value()) {
    const auto& s = **st;
    if (s.Image == t.Image && s.Platform == t.Platform && s.ChunkSize > 0) {
      int64_t saved = 0;
      for (int64_t c : s.CompletedChunks) {
        if (c < 0 || c > (s.Total - 1) / s.ChunkSize || c * s.ChunkSize >= s.Total) continue;
        saved += std::min(s.ChunkSize, s.Total - c * s.ChunkSize);
      }
      t.Total = s.Total;
      t.Saved = saved;
    }
  }
  t.progress = multipull::Progress{};
  t.progress.Bytes = t.Saved;
  t.progress.Saved = t.Saved;
  t.progress.Total = t.Total;
}

}  // namespace

std::string HistoryJson(const History& h) {
  Json j = Json::object();
  j["Directory"] = h.Directory;
  j["Platform"] = h.Platform;
  if (h.Tasks.empty()) {
    j["Tasks"] = nullptr;
  } else {
    Json ts = Json::array();
    for (const auto& t : h.Tasks) ts.push_back(TaskJSON(*t));
    j["Tasks"] = std::move(ts);
  }
  return GoJSONMarshal(j);
}

Json LiveStateJson(const LiveState& s) {
  Json j = Json::object();
  j["Revision"] = s.Revision;
  j["ID"] = s.ID;
  j["State"] = s.State;
  j["Progress"] = multipull::ProgressJSON(s.Progress);
  j["Stopping"] = s.Stopping;
  return j;
}

Result<std::string> NewToken() {
  auto b = RandomBytes(16);
  if (!b) return Fail(b.error());
  return Base32Encode(*b);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (const auto& part : Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

Result<std::string> CheckDirectory(std::string_view folder) {
  std::string_view trimmed = TrimSpace(folder);
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail(msg::kBadDirectory);
  }
  std::string dir = CleanPath(trimmed);
  if (trimmed.empty() || dir[0] != '/') return Fail(msg::kBadDirectory);
  if (!platform::MkdirAll(dir, 0755)) return Fail(msg::kDirectoryNotWritable);
  auto probe = platform::CreateTemp(dir, ".calvane-*");
  if (!probe) return Fail(msg::kDirectoryNotWritable);
  std::string probe_path = probe->path();
  bool closed = probe->Close().has_value();
  bool removed = platform::Remove(probe_path).has_value();
  if (!closed || !removed) return Fail(msg::kDirectoryNotWritable);
  return dir;
}

Result<void> CheckOutput(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Fail(platform::PathError("stat", path, EEXIST));
  if (errno != ENOENT) return Fail(platform::PathError("stat", path, EEXIST));
  for (const std::string& side : {path + ".part", path + ".part.state.json"}) {
    if (::stat(side.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return Fail(platform::PathError("stat", side, EINVAL));
    } else if (errno != ENOENT) {
      return Fail(platform::PathError("stat", side, errno));
    }
  }
  return Ok();
}

std::string Problem(const Error& err) {
  if (err.Is(platform::kErrExist)) return msg::kProblemExists;
  int code = platform::ErrnoOf(err);
  if (err.As<platform::SysError>() || err.As<multipull::TargetError>() || code == EINVAL ||
      err.Is(platform::kErrPermission)) {
    return msg::kProblemFiles;
  }
  if (err.Is(oci::kErrPlatformMismatch)) return msg::kProblemPlatform;
  if (const auto* re = err.As<multipull::RangeError>()) {
    if (re->StatusCode == 401 || re->StatusCode == 403) return msg::kProblemDenied;
    if (re->StatusCode == 404) return msg::kProblemNotFound;
  }
  if (Contains(err.message(), "SHA-256")) return msg::kProblemDigest;
  return msg::kProblemOther;
}

Result<std::unique_ptr<Queue>> NewQueue(const std::string& history_path, const std::string& download_dir,
                                        std::vector<multipull::GatewayConfig> gateways,
                                        std::vector<egress::Lane> lanes, PullFunc pull) {
  std::unique_ptr<Queue> q(new Queue());
  for (size_t i = 0; i < gateways.size(); i++) gateways[i].Name = "gw" + std::to_string(i + 1);
  q->gateways_ = std::move(gateways);
  q->network_.lanes = std::move(lanes);
  if (const char* m = std::getenv("CALVANE_MIRRORS")) q->network_.mirrors = m;
  q->pull_ = pull ? std::move(pull) : PullFunc(multipull::RunPull);
  q->path_ = history_path;
  q->history_.Directory = download_dir;
  q->history_.Platform = kDefaultPlatform;

  auto text = platform::ReadFile(history_path, kHistoryMaxBytes);
  if (!text) {
    if (text.error().Is(platform::kErrNotExist)) return q;
    return Fail(text.error());
  }
  bool tasks_present = false;
  auto h = DecodeHistory(*text, tasks_present);
  if (!h) {
    auto suffix = NewToken();
    if (!suffix) return Fail(suffix.error());
    if (auto r = platform::RenameReplace(history_path, history_path + ".broken-" + *suffix); !r) {
      return Fail(r.error());
    }
    q->warning_ = msg::kHistoryBroken;
    return q;
  }
  if (!h->Directory.empty() && h->Directory[0] == '/') q->history_.Directory = h->Directory;
  if (h->Platform == "linux/arm64") q->history_.Platform = h->Platform;
  for (auto& t : h->Tasks) {
    if (!Kept(t.get())) continue;
    if (t->State != kDone) {
      t->State = kPaused;
      RestoreProgress(*t);
    }
    q->history_.Tasks.push_back(std::move(t));
  }
  return q;
}

Queue::~Queue() { stop(); }

std::shared_ptr<Task> Queue::FindLocked(const std::string& id) const {
  for (const auto& t : history_.Tasks) {
    if (t->ID == id) return t;
  }
  return nullptr;
}

AddResult Queue::add(std::string_view image_in, std::string_view platform_in, std::string_view folder,
                     const std::string& user, const std::string& password) {
  std::string image = TrimSpaceCopy(image_in);
  if (!oci::ParseReference(image)) return {"", Error::New(msg::kBadImage)};
  auto plat = oci::ParsePlatform(platform_in);
  if (!plat) return {"", Error::New(msg::kBadPlatform)};
  if (user.empty() != password.empty()) return {"", Error::New(msg::kHalfCredentials)};
  auto dir = CheckDirectory(folder);
  if (!dir) return {"", dir.error()};
  std::string output = (*dir == "/" ? "" : *dir) + "/" + multipull::DefaultFilename(image, plat->text);

  std::lock_guard lock(mu_);
  if (stopping_) return {"", Error::New(msg::kStopping)};
  for (const auto& t : history_.Tasks) {
    if (t->State != kDone && (t->Output == output || EqualFold(t->Output, output))) {
      return {t->ID, Error::New(msg::kPathInUse)};
    }
  }
  if (!CheckOutput(output)) return {"", Error::New(msg::kOutputTaken)};
  auto id = NewToken();
  if (!id) return {"", id.error()};
  auto t = std::make_shared<Task>();
  t->ID = *id;
  t->Image = image;
  t->Platform = plat->text;
  t->Output = output;
  t->State = kQueued;
  t->is_private = !user.empty();
  t->auth = {user, password};
  history_.Tasks.push_back(t);
  history_.Directory = *dir;
  history_.Platform = plat->text;
  StartLocked();
  ChangedLocked();
  return {t->ID, Error()};
}

Error Queue::action(const std::string& id, std::string_view act, const std::string& user,
                    const std::string& password) {
  std::lock_guard lock(mu_);
  if (stopping_) return Error::New(msg::kStopping);
  auto t = FindLocked(id);
  if (!t) return Error::New(msg::kTaskGone);
  bool is_active = t == active_;
  if (act == "pause" && is_active && (t->State == kPreparing || t->State == kDownloading || t->State == kRepairing)) {
    t->State = kPausing;
    if (cancel_) cancel_();
    StartLocked();
    ChangedLocked();
    return Error();
  }
  if ((act == "resume" && t->State == kPaused) || (act == "retry" && t->State == kFailed)) {
    if (t->is_private) {
      if (!user.empty() && !password.empty()) t->auth = {user, password};
      if (t->auth.user.empty()) return Error::New(msg::kNeedsAuth);
    }
    t->State = kQueued;
    t->problem.clear();
    auto& ts = history_.Tasks;
    ts.erase(std::find(ts.begin(), ts.end(), t));
    ts.push_back(t);
    StartLocked();
    ChangedLocked();
    return Error();
  }
  if (act == "remove" && !is_active) {
    auto& ts = history_.Tasks;
    ts.erase(std::find(ts.begin(), ts.end(), t));
    StartLocked();
    ChangedLocked();
    return Error();
  }
  return Error::New(msg::kStaleAction);
}

void Queue::StartLocked() {
  if (stopping_ || active_) return;
  std::shared_ptr<Task> next;
  for (const auto& t : history_.Tasks) {
    if (t->State == kQueued) {
      next = t;
      break;
    }
  }
  if (!next) return;
  active_ = next;
  // Not derived from any request: the pull outlives the page that started it.
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  next->State = kPreparing;

  multipull::PullOptions o;
  o.Image = next->Image;
  o.Platform = next->Platform;
  o.OutputPath = next->Output;
  o.Lanes = network_.lanes;
  o.Mirrors = network_.mirrors;
  o.PerProxyConcurrency = network_.streams;
  o.Gateways = gateways_;
  o.RegistryUser = next->auth.user;
  o.RegistryPassword = next->auth.password;
  o.NoOverwrite = true;
  o.LocalConcurrency = -1;
  o.OnProgress = [this, next](const multipull::Progress& p) { update(next, p); };
  workers_.emplace_back([this, next, ctx = ctx, o = std::move(o)]() mutable {
    Error err;
    if (auto r = CheckOutput(o.OutputPath); !r) {
      err = r.error();
    } else {
      err = ErrorOf(pull_(ctx, std::move(o)));
    }
    finish(next, err);
  });
}

void Queue::update(const std::shared_ptr<Task>& t, const multipull::Progress& p) {
  std::lock_guard lock(mu_);
  std::string orphan = t->progress.Orphan;
  t->progress = p;
  if (t->progress.Orphan.empty()) t->progress.Orphan = orphan;
  t->Total = p.Total;
  t->Saved = p.Saved;
  if (t->State == kPausing || p.Phase == kPaused) return;
  if (p.Phase == t->State) {
    broker_.Publish(kTopic, kEventProgress);
    return;
  }
  t->State = p.Phase;
  ChangedLocked();
}

void Queue::finish(const std::shared_ptr<Task>& t, const Error& err) {
  std::lock_guard lock(mu_);
  t->progress.Sources.clear();
  t->progress.Routes.clear();
  t->progress.Bytes = t->Saved;
  if (!err) {
    t->State = kDone;
    t->Finished = Now();
    t->auth = {};
    t->Saved = t->Total;
  } else if (err.Is(kErrCanceled) && (stopping_ || t->State == kPausing)) {
    t->State = kPaused;
  } else {
    t->State = kFailed;
    t->problem = Problem(err);
  }
  active_.reset();
  cancel_ = nullptr;
  StartLocked();
  ChangedLocked();
}

void Queue::ChangedLocked() {
  revision_++;
  if (!SaveLocked().ok()) warning_ = msg::kHistoryUnsaved;
  broker_.Publish(kTopic, kEventChange);
}

Error Queue::SaveLocked() {
  auto slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  if (auto r = platform::MkdirAll(dir, 0700); !r) return r.error();
  auto f = platform::CreateTemp(dir, ".ui-*");
  if (!f) return f.error();
  std::string tmp = f->path();
  std::string data = HistoryJson(history_);
  Error err = ErrorOf(f->Write(std::span<const char>(data.data(), data.size())));
  if (!err) err = ErrorOf(f->Sync());
  if (auto c = f->Close(); !err && !c) err = c.error();
  if (!err) err = ErrorOf(platform::RenameReplace(tmp, path_));
  if (err) (void)platform::Remove(tmp);
  return err;
}

void Queue::stop() {
  while (true) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (cancel_) cancel_();
      running.swap(workers_);
    }
    if (running.empty()) return;
    for (auto& th : running) th.join();
  }
}

LiveState Queue::live() {
  std::lock_guard lock(mu_);
  LiveState s;
  s.Revision = revision_;
  s.Stopping = stopping_ && !active_;
  if (active_) {
    s.ID = active_->ID;
    s.State = active_->State;
    s.Progress = active_->progress;
  }
  return s;
}

}  // namespace calvane::clientui
