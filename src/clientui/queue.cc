/*
 * Runs image pulls one at a time from a list that outlives the process. Add and Action change the
 * list under mu_, and StartLocked gives the queued task with the lowest turn a thread of its own.
 * That thread reports through Update and ends in Finish, which records the result and starts the
 * next task. Changes to the list pass through ChangedLocked, which saves the history and tells the
 * open pages. A thread cannot join itself, so Finish parks it in ended_ for JoinEnded, which takes
 * mu_ and must be called without it.
 */
#include "clientui/queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/clock.h"
#include "base/random.h"
#include "clientui/history.h"
#include "http/client.h"
#include "http/url.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/state.h"
#include "multipull/pull/filename.h"
#include "upstream/upstream.h"
#include "oci/auth.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "oci/registry.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace calvane::clientui {

namespace {

// Decides which tasks from the history file are taken over. The output must have the file name
// that Add would give this image and platform. A null task is refused here, so the caller can use
// the others freely.
bool Kept(const Task* t) {
  if (!t || t->id.empty()) return false;
  if (!platform::IsAbsolutePath(t->output)) return false;
  if (platform::BaseName(t->output) != multipull::DefaultFilename(t->image, t->platform)) return false;
  if (!oci::ParseReference(t->image) || !oci::ParsePlatform(t->platform)) return false;
  return true;
}

// Restores Saved and Total of an unfinished task from its resume state.
void RestoreProgress(Task& t) {
  auto st = multipull::LoadResumeState(t.output + ".part.state.json");
  if (st && st->has_value()) {
    const auto& s = **st;
    // A state file left by another image or platform says nothing about this task; the numbers
    // from the history then stay.
    if (s.image == t.image && s.platform == t.platform && s.chunk_size > 0) {
      int64_t saved = 0;
      for (int64_t c : s.completed_chunks) {
        // With total 250 and chunk size 100, the chunks are 0 to 2, as (250 - 1) / 100 = 2, and
        // chunk 2 adds min(100, 50) = 50 bytes. The division is tested first so that the product
        // cannot overflow. The product still matters for total 0: -1 / 100 is 0, so chunk 0 passes
        // the first test and is dropped by 0 >= 0.
        if (c < 0 || c > (s.total - 1) / s.chunk_size || c * s.chunk_size >= s.total) continue;
        saved += std::min(s.chunk_size, s.total - c * s.chunk_size);
      }
      t.total = s.total;
      t.saved = saved;
    }
  }
  t.progress = multipull::Progress{};
  t.progress.bytes = t.saved;
  t.progress.saved = t.saved;
  t.progress.total = t.total;
}

}  // namespace

Json LiveStateJson(const LiveState& s) {
  Json j = Json::object();
  j["Revision"] = s.revision;
  j["ID"] = s.id;
  j["State"] = s.state;
  j["Progress"] = multipull::ProgressJSON(s.progress);
  j["Stopping"] = s.stopping;
  return j;
}

// 128 random bits as text, used for task ids, file suffixes and the web tokens.
Result<std::string> NewToken() {
  auto b = RandomBytes(16);
  if (!b) return Fail(b.error());
  return Base32Encode(*b);
}

// Returns the cleaned path and creates the folder when it is missing, so a refused task may still
// leave a new folder behind.
Result<std::string> CheckDirectory(std::string_view folder) {
  std::string_view trimmed = TrimSpace(folder);
  // The length is given because the NUL at the front would otherwise end the set and leave it
  // empty.
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail(msg::kBadDirectory);
  }
  std::string dir = platform::CleanPath(trimmed);
  if (trimmed.empty() || !platform::IsAbsolutePath(dir)) return Fail(msg::kBadDirectory);
  if (!platform::MkdirAll(dir, 0755)) return Fail(msg::kDirectoryNotWritable);
  // Creating a file is the real test: the mode bits say nothing about a read-only mount.
  auto probe = platform::CreateTemp(dir, ".calvane-*");
  if (!probe) return Fail(msg::kDirectoryNotWritable);
  std::string probe_path = probe->path();
  // Both steps run before either result is looked at, so a failed close does not leave the probe
  // file behind.
  bool closed = probe->Close().has_value();
  bool removed = platform::Remove(probe_path).has_value();
  if (!closed || !removed) return Fail(msg::kDirectoryNotWritable);
  return dir;
}

// Checks that a pull may write to path. The finished file must not exist, and a path that cannot
// be examined counts as taken. The two side files may exist, since a paused pull resumes from
// them, unless they are of kind kOther.
Result<void> CheckOutput(const std::string& path) {
  auto out = platform::StatKind(path);
  if (!out || *out != platform::PathKind::kMissing) return Fail(platform::PathError("stat", path, EEXIST));
  for (const std::string& side : {path + ".part", path + ".part.state.json"}) {
    auto kind = platform::StatKind(side);
    if (!kind) return Fail(kind.error());
    if (*kind == platform::PathKind::kOther) return Fail(platform::PathError("stat", side, EINVAL));
  }
  return Ok();
}

namespace {

// A RangeError with status 0 carries no HTTP answer, so the registry error is looked for next. 0
// means that neither has a status.
int StatusOf(const Error& err) {
  if (const auto* re = err.As<multipull::RangeError>(); re && re->status_code != 0) return re->status_code;
  if (const auto* rs = err.As<oci::RegistryStatusError>()) return rs->status;
  return 0;
}

// The host that gave no answer: the proxy when it was the one, else the
// image's registry; "" when the failure was another.
std::string SilentHost(const Error& err, std::string_view image) {
  const auto* te = err.As<http::TransportError>();
  bool silent = err.Is(http::kErrResponseHeaderTimeout) || (te && (te->no_connection || te->timeout || te->proxy_down));
  if (!silent) return "";
  // A proxy URL can carry a login, so its password is blanked before the text reaches the page.
  if (te && te->proxy_down && !te->proxy.empty()) return http::RedactPasswordText(te->proxy);
  auto ref = oci::ParseReference(image);
  return ref ? ref->registry : std::string(image);
}

std::string RegistryOf(std::string_view image) {
  auto ref = oci::ParseReference(image);
  return ref ? ref->registry : std::string();
}

}  // namespace

bool LoginRefused(const Error& err) {
  int status = StatusOf(err);
  return status == 401 || status == 403;
}

// The first match wins, so the order matters: an existing file is also a file error and has to be
// tested before the general file message. A silent host is looked for only after the HTTP
// statuses, which prove that something answered.
std::string Problem(const Error& err, std::string_view image) {
  if (err.Is(platform::kErrExist)) return msg::kProblemExists;
  int code = platform::ErrnoOf(err);
  if (err.As<platform::SysError>() || err.As<multipull::TargetError>() || code == EINVAL ||
      err.Is(platform::kErrPermission)) {
    return msg::kProblemFiles;
  }
  if (err.Is(oci::kErrPlatformMismatch)) return msg::kProblemPlatform;
  if (LoginRefused(err)) return msg::kProblemDenied;
  if (StatusOf(err) == 404) return msg::kProblemNotFound;
  if (std::string host = SilentHost(err, image); !host.empty()) {
    return msg::kProblemUnreachableBefore + host + msg::kProblemUnreachableAfter;
  }
  // A registry over plain HTTP, or a certificate that does not verify.
  const auto* te = err.As<http::TransportError>();
  if (Contains(err.message(), oci::kNeedsInsecure) || (te && te->curl_code == 60)) return msg::kProblemInsecure;
  // Recognised by the wording of the message alone, so an error text that drops "SHA-256" would
  // end up as kProblemOther.
  if (Contains(err.message(), "SHA-256")) return msg::kProblemDigest;
  return msg::kProblemOther;
}

std::string ReasonLine(const Error& err, const std::string& password) { return ReasonLine(err.message(), password); }

std::string ReasonLine(std::string_view text, const std::string& password) {
  std::string line(text);
  if (!password.empty()) {
    for (size_t at; (at = line.find(password)) != std::string::npos;) line.replace(at, password.size(), "xxxxx");
  }
  // Any URL with user info in the text loses its password.
  std::string out;
  size_t start = 0;
  for (size_t at; (at = line.find("://", start)) != std::string::npos;) {
    size_t begin = line.rfind(' ', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (begin < start) begin = start;
    size_t end = line.find_first_of(" \"'", at);
    if (end == std::string::npos) end = line.size();
    out += line.substr(start, begin - start) + http::RedactPasswordText(line.substr(begin, end - begin));
    start = end;
  }
  out += line.substr(start);
  // Comes last, so a line break within an error cannot split the reason.
  return EscapeControl(out);
}

// A missing history gives an empty queue, and a broken one is moved aside with a warning. A file
// that cannot be read fails the call: going on would let the next save replace tasks that may
// still be there.
Result<std::unique_ptr<Queue>> NewQueue(const std::string& history_path, const std::string& download_dir,
                                        std::vector<multipull::GatewayConfig> gateways,
                                        std::vector<egress::Lane> lanes, PullFunc pull) {
  std::unique_ptr<Queue> q(new Queue());
  // Names go by position, gw1, gw2 and so on, replacing whatever name the configuration had.
  for (size_t i = 0; i < gateways.size(); i++) gateways[i].name = "gw" + std::to_string(i + 1);
  q->gateways_ = std::move(gateways);
  q->network_.lanes = std::move(lanes);
  if (const char* m = std::getenv("CALVANE_MIRRORS")) q->network_.mirrors = m;
  q->pull_ = pull ? std::move(pull) : PullFunc(multipull::RunPull);
  q->path_ = history_path;
  q->history_.directory = download_dir;
  q->history_.platform = kDefaultPlatform;

  auto text = platform::ReadFile(history_path, kHistoryMaxBytes);
  if (!text) {
    if (text.error().Is(platform::kErrNotExist)) return q;
    return Fail(text.error());
  }
  bool tasks_present = false;
  auto h = DecodeHistory(*text, tasks_present);
  if (!h) {
    // The random suffix keeps an earlier broken file from being overwritten.
    auto suffix = NewToken();
    if (!suffix) return Fail(suffix.error());
    if (auto r = platform::RenameReplace(history_path, history_path + ".broken-" + *suffix); !r) {
      return Fail(r.error());
    }
    q->warning_ = msg::kHistoryBroken;
    return q;
  }
  if (!h->directory.empty() && h->directory[0] == '/') q->history_.directory = h->directory;
  if (h->platform == "linux/arm64") q->history_.platform = h->platform;
  for (auto& t : h->tasks) {
    if (!Kept(t.get())) continue;
    // No pull is running yet, so a task that was queued, downloading or failed when it was saved
    // becomes paused and waits for the user to resume it.
    if (t->state != kDone) {
      t->state = kPaused;
      RestoreProgress(*t);
    }
    q->history_.tasks.push_back(std::move(t));
  }
  return q;
}

Queue::~Queue() { Stop(); }

std::shared_ptr<Task> Queue::FindLocked(const std::string& id) const {
  for (const auto& t : history_.tasks) {
    if (t->id == id) return t;
  }
  return nullptr;
}

// Everything slow or outside the queue's state is checked before the lock is taken. On kPathInUse
// the returned id is that of the task holding the path, not of a new one.
AddResult Queue::Add(std::string_view image_in, std::string_view platform_in, std::string_view folder,
                     const std::string& user, const std::string& password, bool insecure) {
  JoinEnded();
  std::string image = TrimSpaceCopy(image_in);
  if (!oci::ParseReference(image)) return {"", Error::New(msg::kBadImage)};
  auto plat = oci::ParsePlatform(platform_in);
  if (!plat) return {"", Error::New(msg::kBadPlatform)};
  if (user.empty() != password.empty()) return {"", Error::New(msg::kHalfCredentials)};
  auto dir = CheckDirectory(folder);
  if (!dir) return {"", dir.error()};
  // Asked outside the lock: a credential helper may take its time.
  const bool saved_login = user.empty() && saved_logins_ && saved_logins_(image).has_value();
  std::string output = platform::JoinPath(*dir, multipull::DefaultFilename(image, plat->text));

  std::lock_guard lock(mu_);
  if (stopping_) return {"", Error::New(msg::kStopping)};
  // Only a task that may still write the file holds its path; a failed one
  // with the same path gives the new task its place.
  if (auto holder = HolderLocked(output, nullptr)) return {holder->id, Error::New(msg::kPathInUse)};
  // This iterator is used again below, so history_.tasks must not change before then. It cannot
  // point at the running task, because HolderLocked has already returned that one.
  auto replaced = std::find_if(history_.tasks.begin(), history_.tasks.end(), [&](const std::shared_ptr<Task>& o) {
    return o->state == kFailed && (o->output == output || EqualFold(o->output, output));
  });
  if (!CheckOutput(output)) return {"", Error::New(msg::kOutputTaken)};
  auto id = NewToken();
  if (!id) return {"", id.error()};
  auto t = std::make_shared<Task>();
  t->id = *id;
  t->image = image;
  t->platform = plat->text;
  t->output = output;
  t->state = kQueued;
  // The turn decides the order, not the place in the list. If a failed task with turn 1 is
  // replaced while another waits with turn 2, the new one gets 3: it stands first in the list but
  // runs second.
  t->turn = ++turns_;
  t->is_private = !user.empty();
  t->insecure = insecure;
  t->auth = {user, password};
  t->saved_login = saved_login;
  if (replaced != history_.tasks.end()) {
    *replaced = t;
    // Another failed task of the same path (in other letter case) goes too.
    std::erase_if(history_.tasks, [&](const std::shared_ptr<Task>& o) {
      return o != t && o->state == kFailed && (o->output == output || EqualFold(o->output, output));
    });
  } else {
    history_.tasks.push_back(t);
  }
  history_.directory = *dir;
  history_.platform = plat->text;
  // Starting comes before saving, so a task that can run at once is saved and announced as
  // preparing in a single change.
  StartLocked();
  ChangedLocked();
  return {t->id, Error()};
}

std::shared_ptr<Task> Queue::HolderLocked(const std::string& output, const Task* except) const {
  for (const auto& t : history_.tasks) {
    // A pull can report the failed phase through Update while its thread still runs, so a failed
    // task gives up its path only once it is no longer active. A done task needs no hold:
    // CheckOutput finds its file.
    if (t.get() == except || t->state == kDone || (t->state == kFailed && t != active_)) continue;
    // Case is ignored because some file systems treat such names as one file.
    if (t->output == output || EqualFold(t->output, output)) return t;
  }
  return nullptr;
}

// Carries out a button press from a page that may be out of date, so the state is checked again
// under the lock. A refusal leaves the task as it was.
Error Queue::Action(const std::string& id, std::string_view act, const std::string& user,
                    const std::string& password, std::string_view platform, std::optional<std::string> image) {
  JoinEnded();
  // A retry for another image asks for that image's saved login outside the
  // lock: a credential helper may take its time.
  std::optional<bool> saved_login;
  if (act == "retry" && image && saved_logins_) {
    std::string current;
    {
      std::lock_guard lock(mu_);
      if (auto t = FindLocked(id)) current = t->image;
    }
    std::string wanted = TrimSpaceCopy(*image);
    // The task may change between this look and the lock below. The checks are therefore repeated
    // there, and a lookup that did not happen counts as no saved login.
    if (!current.empty() && wanted != current && oci::ParseReference(wanted)) {
      saved_login = saved_logins_(wanted).has_value();
    }
  }
  std::lock_guard lock(mu_);
  if (stopping_) return Error::New(msg::kStopping);
  auto t = FindLocked(id);
  if (!t) return Error::New(msg::kTaskGone);
  bool is_active = t == active_;
  if (act == "pause" && is_active && (t->state == kPreparing || t->state == kDownloading || t->state == kRepairing)) {
    // The task stays active until its thread returns, so StartLocked starts nothing yet. Finish
    // then makes it paused, or done when the pull completed before the cancellation reached it.
    t->state = kPausing;
    if (cancel_) cancel_();
    StartLocked();
    ChangedLocked();
    return Error();
  }
  if ((act == "resume" && t->state == kPaused) || (act == "retry" && t->state == kFailed)) {
    // Another image or platform is another archive next to the first.
    std::string moved_image = t->image, moved_platform = t->platform, moved_output;
    if (act == "retry" && image) {
      moved_image = TrimSpaceCopy(*image);
      if (!oci::ParseReference(moved_image)) return Error::New(msg::kBadImage);
    }
    if (act == "retry" && !platform.empty()) {
      auto plat = oci::ParsePlatform(platform);
      if (!plat) return Error::New(msg::kBadPlatform);
      moved_platform = plat->text;
    }
    const bool moved = moved_image != t->image || moved_platform != t->platform;
    // A login and the plain-HTTP allowance were given for one registry only.
    const bool other_registry = moved && RegistryOf(moved_image) != RegistryOf(t->image);
    if (moved) {
      // Only the last part of the path changes, so the new archive stays in the folder chosen for
      // the old one.
      std::string_view name = platform::BaseName(t->output);
      moved_output = t->output.substr(0, t->output.size() - name.size()) +
                     multipull::DefaultFilename(moved_image, moved_platform);
      if (moved_output != t->output) {
        if (HolderLocked(moved_output, t.get())) return Error::New(msg::kPathInUse);
        if (!CheckOutput(moved_output)) return Error::New(msg::kOutputTaken);
      }
    }
    const bool given = !user.empty() && !password.empty();
    // On the same registry a private task takes the new login or keeps its own; one read from the
    // history has none and is refused. On another registry the old login does not count, so only
    // one given now is stored.
    if (other_registry ? given : t->is_private) {
      if (given) t->auth = {user, password};
      // Reached with an empty user only when no login was given, so nothing has been changed
      // before this refusal.
      if (t->auth.user.empty()) return Error::New(msg::kNeedsAuth);
    }
    // The refusals are behind; from here on the change is carried out whole.
    if (moved) {
      if (other_registry) {
        if (!given) t->auth = {};
        t->is_private = given;
        t->insecure = false;
        t->saved_login = saved_login.value_or(false);
      }
      t->image = moved_image;
      t->platform = moved_platform;
      t->output = moved_output;
      t->saved = t->total = 0;
      t->progress = multipull::Progress{};
      // As for an add: a failed task of that path holds it no more.
      std::erase_if(history_.tasks, [&](const std::shared_ptr<Task>& o) {
        return o != t && o->state == kFailed && (o->output == moved_output || EqualFold(o->output, moved_output));
      });
    }
    t->state = kQueued;
    // A fresh turn puts a resumed or retried task behind those already waiting.
    t->turn = ++turns_;
    t->problem.clear();
    t->reason.clear();
    t->sources.clear();
    StartLocked();
    ChangedLocked();
    return Error();
  }
  // The active task has to be paused first, as its thread still writes to its files. Only the list
  // entry goes; nothing is deleted from disk here.
  if (act == "remove" && !is_active) {
    auto& ts = history_.tasks;
    ts.erase(std::find(ts.begin(), ts.end(), t));
    StartLocked();
    ChangedLocked();
    return Error();
  }
  return Error::New(msg::kStaleAction);
}

// Does nothing while a pull is active, so callers can use it after any change without checking
// first.
void Queue::StartLocked() {
  if (stopping_ || active_) return;
  std::shared_ptr<Task> next;
  for (const auto& t : history_.tasks) {
    if (t->state == kQueued && (!next || t->turn < next->turn)) next = t;
  }
  if (!next) return;
  active_ = next;
  // Not derived from any request: the pull outlives the page that started it.
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  next->state = kPreparing;

  // The settings are taken over under the lock; a change of the network settings applies from the
  // next pull on.
  multipull::PullOptions o;
  o.image = next->image;
  o.platform = next->platform;
  o.output_path = next->output;
  o.lanes = network_.lanes;
  o.mirrors = network_.mirrors;
  o.per_proxy_concurrency = network_.streams;
  o.cache_dir = network_.cache_dir;
  o.cache_size = network_.cache_size;
  o.gateways = gateways_;
  o.registry_user = next->auth.user;
  o.registry_password = next->auth.password;
  o.insecure = next->insecure;
  o.no_overwrite = true;
  o.local_concurrency = -1;
  o.on_progress = [this, next](const multipull::Progress& p) { Update(next, p); };
  // The thread is added with the lock held, and its first step needs that lock. So workers_
  // already contains it by the time Finish searches for it.
  workers_.emplace_back([this, next, ctx = ctx, o = std::move(o)]() mutable {
    JoinEnded();  // the pull that started this one, as it ends
    Error err;
    // Looked up when the pull starts, off the lock, and put into the options alone, so a saved
    // login does not get into the task.
    if (o.registry_user.empty() && saved_logins_) {
      if (auto saved = saved_logins_(o.image)) {
        o.registry_user = saved->user;
        o.registry_password = saved->password;
      }
    }
    // Checked again because the file may have appeared while the task was waiting.
    if (auto r = CheckOutput(o.output_path); !r) {
      err = r.error();
    } else {
      err = ErrorOf(pull_(ctx, std::move(o)));
    }
    Finish(next, err);
  });
}

void Queue::Update(const std::shared_ptr<Task>& t, const multipull::Progress& p) {
  std::lock_guard lock(mu_);
  // A later report without an orphan must not wipe out one reported earlier.
  std::string orphan = t->progress.orphan;
  t->progress = p;
  if (t->progress.orphan.empty()) t->progress.orphan = orphan;
  t->total = p.total;
  t->saved = p.saved;
  // The numbers are kept, but the state is not touched: a late report would otherwise undo
  // kPausing, and paused is for Finish to set once the pull has returned.
  if (t->state == kPausing || p.phase == kPaused) return;
  // Within one phase only the pages are told. Saving syncs a file to disk, too slow for each
  // progress report, so the history is written when the phase changes.
  if (p.phase == t->state) {
    broker_.Publish(kTopic, kEventProgress);
    return;
  }
  t->state = p.phase;
  ChangedLocked();
}

void Queue::Finish(const std::shared_ptr<Task>& t, const Error& err) {
  std::lock_guard lock(mu_);
  // What each source did stays readable in the details once the pull ends.
  t->sources.clear();
  if (err) {
    for (const auto& s : t->progress.sources) {
      t->sources.push_back({EscapeControl(s.name), s.disabled, ReasonLine(s.last_error, t->auth.password)});
    }
  }
  t->progress.sources.clear();
  t->progress.routes.clear();
  t->progress.bytes = t->saved;
  if (!err) {
    t->state = kDone;
    t->finished = WallNow();
    t->auth = {};
    t->saved = t->total;
  } else if (err.Is(kErrCanceled) && (stopping_ || t->state == kPausing)) {
    // A cancellation counts as a pause only when a pause or a stop was asked for; otherwise it is
    // a failure like others. The login stays, so a resume in this process need not ask for it.
    t->state = kPaused;
  } else {
    t->state = kFailed;
    t->problem = Problem(err, t->image);
    // Needs the password to blank it in the text, so it must run before the login is cleared
    // below.
    t->reason = ReasonLine(err, t->auth.password);
    // The retry then asks for a login instead of repeating a refused one.
    if (LoginRefused(err)) {
      t->is_private = true;
      t->auth = {};
    }
  }
  // Must be cleared before StartLocked, which starts nothing while a task is active.
  active_.reset();
  cancel_ = nullptr;
  // This thread touches nothing of the queue after the lock is released, so
  // whoever joins it next never waits long. Stop may have taken it already.
  auto self = std::find_if(workers_.begin(), workers_.end(),
                           [](const std::thread& th) { return th.get_id() == std::this_thread::get_id(); });
  if (self != workers_.end()) {
    // Moved out first, as erasing a thread that is still joinable would end the program.
    ended_.push_back(std::move(*self));
    workers_.erase(self);
  }
  StartLocked();
  ChangedLocked();
}

// The swap gives each caller its own threads, so none is joined twice, and the waiting happens off
// the lock. A pull thread that calls this is not in ended_ yet, so it cannot wait for itself.
void Queue::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& th : ended) th.join();
}

// Runs under the lock, so saves reach the disk in the order of the changes. A failed save does not
// undo the change; it leaves a warning, and the pages are told all the same.
void Queue::ChangedLocked() {
  revision_++;
  if (!SaveLocked().ok()) warning_ = msg::kHistoryUnsaved;
  broker_.Publish(kTopic, kEventChange);
}

Error Queue::SaveLocked() { return SaveHistory(path_, history_); }

void Queue::Stop() {
  while (true) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu_);
      // Set in the same hold of the lock as the cancel: Finish then records a pause instead of a
      // failure, and StartLocked starts no further task.
      stopping_ = true;
      if (cancel_) cancel_();
      running.swap(workers_);
      for (auto& th : ended_) running.push_back(std::move(th));
      ended_.clear();
    }
    // Normally the second round ends here. A later call, such as the destructor's after Run has
    // stopped the queue, returns in its first round.
    if (running.empty()) return;
    // Joined off the lock, because Finish needs it to end the pull; waiting with it held would
    // never end.
    for (auto& th : running) th.join();
  }
}

LiveState Queue::live() {
  JoinEnded();  // an open page asks right after every change
  std::lock_guard lock(mu_);
  LiveState s;
  s.revision = revision_;
  // Reported only when the last pull has ended, so until then a page goes on showing that pull's
  // state.
  s.stopping = stopping_ && !active_;
  if (active_) {
    s.id = active_->id;
    s.state = active_->state;
    s.progress = active_->progress;
  }
  return s;
}

}  // namespace calvane::clientui
