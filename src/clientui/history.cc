/*
 * Turns the queue's history into JSON text and back, and saves that text to disk. SaveHistory gets
 * the text from HistoryJson, and DecodeHistory reads the same keys again at the next start.
 * Logins, turns and live progress are not among those keys, so they last no longer than the
 * process.
 */
#include "clientui/history.h"

#include <memory>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/json_field.h"
#include "base/text.h"
#include "base/time_format.h"
#include "platform/files.h"

namespace calvane::clientui {

namespace {

// How the file writes a task that has not finished.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A private task keeps its flag here but not its login, so after a restart Queue::Action asks for
// the login again.
Json TaskJSON(const Task& t) {
  Json j = Json::object();
  j["ID"] = t.id;
  j["Image"] = t.image;
  j["Platform"] = t.platform;
  j["Output"] = t.output;
  j["State"] = t.state;
  j["Private"] = t.is_private;
  j["Insecure"] = t.insecure;
  j["Saved"] = t.saved;
  j["Total"] = t.total;
  j["Finished"] = IsZeroTime(t.finished) ? std::string(kZeroTime) : FormatRFC3339Nano(t.finished);
  j["Problem"] = t.problem;
  j["Reason"] = t.reason;
  return j;
}

}  // namespace

// The task pointers must not be null. DecodeHistory can return null ones, which NewQueue drops
// before they reach the queue.
std::string HistoryJson(const History& h) {
  Json j = Json::object();
  j["Directory"] = h.directory;
  j["Platform"] = h.platform;
  Json ts = Json::array();
  for (const auto& t : h.tasks) ts.push_back(TaskJSON(*t));
  j["Tasks"] = std::move(ts);
  return EncodeJSON(j);
}

// A wrong type or a bad time refuses the file; keys that are missing or
// unknown are fine.
std::optional<History> DecodeHistory(const std::string& text, bool& tasks_present) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::nullopt;
  History h;
  tasks_present = false;
  const Json& j = *parsed;
  // A bare null is an empty history, not a broken one; tasks_present stays false.
  if (j.is_null()) return h;
  if (!j.is_object()) return std::nullopt;
  JsonFields f(j, "");
  if (!f.Optional("Directory", h.directory) || !f.Optional("Platform", h.platform)) return std::nullopt;
  auto ts = f.Array("Tasks");
  if (!ts) return std::nullopt;
  if (!*ts) return h;
  tasks_present = true;
  for (const auto& e : **ts) {
    // Kept as a null pointer, so callers must test each task before they use it.
    if (e.is_null()) {
      h.tasks.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    auto t = std::make_shared<Task>();
    JsonFields ef(e, "");
    for (auto r : {ef.Optional("ID", t->id), ef.Optional("Image", t->image), ef.Optional("Platform", t->platform),
                   ef.Optional("Output", t->output), ef.Optional("State", t->state), ef.Optional("Saved", t->saved),
                   ef.Optional("Total", t->total), ef.Optional("Private", t->is_private),
                   ef.Optional("Insecure", t->insecure),
                   ef.Optional("Problem", t->problem), ef.Optional("Reason", t->reason)}) {
      if (!r) return std::nullopt;
    }
    auto finished = ef.Get<std::string>("Finished");
    if (!finished) return std::nullopt;
    // A missing time and the zero time both leave finished as a new Task has it.
    if (*finished && **finished != kZeroTime) {
      if ((*finished)->empty()) return std::nullopt;  // "" is not a time
      auto tm = ParseRFC3339(**finished);
      if (!tm) return std::nullopt;
      t->finished = *tm;
    }
    h.tasks.push_back(std::move(t));
  }
  return h;
}

Error SaveHistory(const std::string& path, const History& h) {
  // "ui.json" gives ".", "/ui.json" gives "/" and "/a/ui.json" gives "/a". The temporary file goes
  // into that same folder because a rename cannot cross file systems.
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto r = platform::MkdirAll(dir, 0700); !r) return r.error();
  auto f = platform::CreateTemp(dir, ".ui-*");
  if (!f) return f.error();
  std::string tmp = f->path();
  std::string data = HistoryJson(h);
  Error err = ErrorOf(f->Write(std::span<const char>(data.data(), data.size())));
  if (!err) err = ErrorOf(f->Sync());
  // Closes after a failed write too, but the first error is the one reported.
  if (auto c = f->Close(); !err && !c) err = c.error();
  if (!err) err = ErrorOf(platform::RenameReplace(tmp, path));
  if (err) (void)platform::Remove(tmp);
  return err;
}

}  // namespace calvane::clientui
