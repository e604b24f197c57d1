/*
 * Answers the HTTP requests of the browser interface. NewHandler builds one Web object; a request
 * then passes the Host, Origin and session checks, has its POST body parsed into a form, and is
 * routed by path to a handler. The handlers work on the queue behind Server: they hold its mutex
 * for the calls named Locked and call Add, Action, Stop and live without it. Open pages hold an
 * event stream, which sends a full snapshot of the live state after each wake-up from the broker,
 * so a missed or merged wake-up loses nothing.
 */
#include "clientui/server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <kainjow/mustache.hpp>
#include <map>

#include "base/sha256.h"
#include "base/text.h"
#include "clientui/embedded.h"
#include "clientui/view.h"
#include "http/url.h"
#include "platform/paths.h"
#include "sse/broker.h"

namespace calvane::clientui {

namespace {

namespace mus = kainjow::mustache;

using Form = std::map<std::string, std::string>;

// Pairs as ParseQuery reads them; the first value of each key wins.
Result<Form> ParseForm(std::string_view text) {
  // "a=1&b&a=2" gives a as "1" and b as an empty string. One bad escape fails the whole form, so a
  // handler does not see half of it.
  Form out;
  if (text.empty()) return out;
  for (const auto& pair : Split(text, "&")) {
    if (pair.empty()) continue;
    // Looked for before unescaping, so a semicolon sent as %3B is still accepted inside a value.
    if (pair.find(';') != std::string::npos) return Fail("invalid semicolon separator in query");
    auto eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    std::string value;
    if (eq != std::string::npos) {
      auto v = http::QueryUnescape(pair.substr(eq + 1));
      if (!v) return Fail(v.error());
      value = *v;
    }
    out.emplace(*key, value);  // emplace keeps the first
  }
  return out;
}

// The default store's folder as the settings show it; empty when the
// user's cache folder is unknown.
std::string DefaultCacheText() { return multipull::DefaultCacheDir().value_or(""); }

// An absent field and an empty one read the same here. Where the difference matters, Tasks and
// SaveSettings ask the form itself.
std::string Get(const Form& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not tell where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether any cookie called name in the request's Cookie headers holds
// secret. Every one is looked at: any page on loopback can set a cookie of
// the same name for a narrower path, which the browser then sends first.
bool HasCookie(const http::Headers& h, const std::string& name, const std::string& secret) {
  bool found = false;
  for (const auto& line : h.Values("Cookie")) {
    for (const auto& part : Split(line, ";")) {
      std::string_view p = TrimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (p.substr(0, eq) != name) continue;
      std::string_view v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The comparison stands left of the || so that it also runs after a match; the other way
      // round it would be skipped once found is true.
      found = ConstantTimeEqual(v, secret) || found;
    }
  }
  return found;
}

// A form body is url-encoded; an empty one needs no type.
bool FormBody(std::string_view content_type, std::string_view body) {
  // Parameters and case do not count: "Application/X-WWW-Form-Urlencoded; charset=UTF-8" passes.
  // Without a semicolon find gives npos and the whole value is kept.
  std::string type = ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type.empty()) return body.empty();
  return type == "application/x-www-form-urlencoded";
}

// Responses carry nosniff, so browsers go by this type and refuse a script or style sheet served
// under the wrong one. A new kind of embedded file needs its own line here.
std::string ContentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

void PlainText(http::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(body);
}

struct Route {
  std::string path;  // exact, or a pattern with "{x}" segments
  std::vector<std::string> methods;
};

// Keeps a plain pointer to the Server, which must outlive the handler and its open streams: Stream
// still uses it after Events has returned.
class Web {
 public:
  explicit Web(Server* s) : s_(s) {}

  Result<void> Init() {
    auto t = LoadTemplates();
    if (!t) return Fail(t.error());
    templates_ = std::move(*t);
    port_ = s_->host.substr(s_->host.rfind(':') + 1);
    return Ok();
  }

  void operator()(http::ServerRequest& req, http::ServerResponse& resp) {
    auto& h = resp.headers;
    h.Set("Cache-Control", "no-store");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", kContentSecurityPolicy);
    const std::string& method = req.method();
    const std::string& path = req.path();
    // The match is exact, so a request that reached this port under another host name is turned
    // away even if that name resolves here.
    if (req.headers().Get("Host") != s_->host) return http::WriteError(resp, 403, msg::kBadOrigin);
    // A POST must name its origin. Browsers leave the header out of ordinary page loads, so other
    // methods may lack it, but a wrong one is refused for them too.
    if (method == "POST" || req.headers().Has("Origin")) {
      if (req.headers().Get("Origin") != "http://" + s_->host) return http::WriteError(resp, 403, msg::kBadOrigin);
    }
    // Set before the session check, so a caller without a cookie can still tell which instance
    // holds the port, even though its answer is a 403.
    if (method == "HEAD" && path == "/") h.Set(kInstanceHeader, InstanceId(s_->entry));
    // Trades the entry token for the session cookie, so it must come before the cookie check: the
    // browser has none yet. The redirect also takes the token out of the address bar.
    if (method == "GET" && path == "/open/" + s_->entry) {
      h.Add("Set-Cookie", "cv-" + port_ + "=" + s_->session + "; Path=/; HttpOnly; SameSite=Strict");
      h.Set("Location", "/");
      resp.status = 303;
      return;
    }
    if (!HasCookie(req.headers(), "cv-" + port_, s_->session)) return http::WriteError(resp, 403, msg::kNoSession);
    Form form;
    if (method == "POST") {
      auto body = ReadAll(req.body(), kFormMaxBytes);
      if (!body) return http::WriteError(resp, 400, msg::kBadForm);
      // Any other body would read as an empty form, which saves default
      // settings or adds a task without its fields.
      if (!FormBody(req.headers().Get("Content-Type"), *body)) return http::WriteError(resp, 415, msg::kBadForm);
      auto f = ParseForm(*body);
      if (!f) return http::WriteError(resp, 400, msg::kBadForm);
      form = std::move(*f);
    }
    Dispatch(req, resp, form);
  }

 private:
  // GET also answers HEAD, a known path with another method is 405, an
  // unknown one 404.
  void Dispatch(http::ServerRequest& req, http::ServerResponse& resp, const Form& form) {
    const std::string& m = req.method();
    const std::string& p = req.path();
    bool get = m == "GET" || m == "HEAD";
    auto wrong_method = [&](const char* allow) {
      resp.headers.Set("Allow", allow);
      http::WriteError(resp, 405, "Method Not Allowed");
    };
    if (p == "/") return get ? Index(resp) : wrong_method("GET, HEAD");
    if (p == "/tasks") {
      if (get) return TasksFragment(resp);
      if (m == "POST") return Tasks(resp, form, "", "");
      return wrong_method("GET, HEAD, POST");
    }
    if (p.starts_with("/tasks/")) {
      // "/tasks/ID/pause" gives "ID" and "pause". The action's name is not checked here but passed
      // on to the queue.
      auto parts = Split(std::string_view(p).substr(7), "/");
      if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty()) {
        if (m == "POST") return Tasks(resp, form, parts[0], parts[1]);
        return wrong_method("POST");
      }
      return http::NotFound(resp);
    }
    if (p.starts_with("/static/")) {
      std::string name = p.substr(1);
      // Index 7 is the first character after "static/", so a name with a further slash is not
      // looked up. The file is checked before the method: an unknown name is 404 even for a POST.
      const std::string_view* file = name.find('/', 7) == std::string::npos ? FindEmbedded(name) : nullptr;
      if (!file) return http::NotFound(resp);
      if (!get) return wrong_method("GET, HEAD");
      return Static(req, resp, name, *file);
    }
    if (p == "/events") return get ? Events(req, resp) : wrong_method("GET, HEAD");
    if (p == "/settings") {
      if (get) return SettingsFragment(resp);
      if (m == "POST") return SaveSettings(resp, form);
      return wrong_method("GET, HEAD, POST");
    }
    if (p == "/directory") return m == "POST" ? Directory(resp, form) : wrong_method("POST");
    if (p == "/search" || p == "/tags") return m == "POST" ? Catalog(req, resp, form, p == "/tags") : wrong_method("POST");
    if (p == "/shutdown") return m == "POST" ? Shutdown(resp) : wrong_method("POST");
    http::NotFound(resp);
  }

  void Render(http::ServerResponse& resp, const std::string& name, const mus::data& data) {
    // The page is rendered in full before the response is touched, so a failing template gives a
    // plain 500 and no half page.
    auto out = templates_.Render(name, data);
    if (!out) return http::WriteError(resp, 500, msg::kPageFailed);
    resp.status = 200;
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    resp.body = std::move(*out);
  }

  // The lock covers only the gathering of the data; rendering happens after it is released. The
  // flag is true only when the server's own registry login has both its parts.
  mus::data Page() {
    std::lock_guard lock(s_->q->mu());
    return PageData(*s_->q, !s_->registry.user.empty() && !s_->registry.password.empty());
  }

  void Index(http::ServerResponse& resp) { Render(resp, "index.html", Page()); }
  void TasksFragment(http::ServerResponse& resp) { Render(resp, "tasks", Page()); }

  void Static(http::ServerRequest& req, http::ServerResponse& resp, const std::string& name, std::string_view data) {
    // Derived from the content, so it changes with the embedded bytes; 32 hex digits keep 128 bits
    // of the hash.
    std::string etag = "\"" + Sha256Hex(data).substr(0, 32) + "\"";
    resp.headers.Set("ETag", etag);
    resp.headers.Set("Content-Type", ContentType(name));
    if (req.headers().Get("If-None-Match") == etag) {
      resp.status = 304;
      return;
    }
    resp.status = 200;
    resp.body.assign(data);
  }

  // An empty id adds a task, any other acts on that task. Success has no body.
  void Tasks(http::ServerResponse& resp, const Form& form, const std::string& id, const std::string& act) {
    std::string user = TrimSpaceCopy(Get(form, "username"));
    std::string password = Get(form, "password");
    // Replaces whatever was typed. The login stays on the server; the page sends only the
    // checkbox.
    if (Get(form, "useEnv") == "on") {
      user = s_->registry.user;
      password = s_->registry.password;
    }
    Error err;
    if (!id.empty()) {
      // A failed task's row sends the image to retry, which may be edited.
      std::optional<std::string> image;
      if (auto it = form.find("image"); it != form.end()) image = it->second;
      err = s_->q->Action(id, act, user, password, Get(form, "platform"), image);
    } else {
      std::string image = Get(form, "image");
      // A login counts only for the image it was entered for. If the form was filled in for
      // "one/app" and image now says "two/app", the add is refused, so the password does not go to
      // another registry. This covers the server's own login too, as it is already in user and
      // password here.
      if ((!user.empty() || !password.empty()) && Get(form, "authTarget") != image) {
        return http::WriteError(resp, 422, msg::kAuthTargetChanged);
      }
      auto r = s_->q->Add(image, Get(form, "platform"), Get(form, "directory"), user, password,
                          Get(form, "insecure") == "on");
      // Set before the error is looked at: on a path conflict Add returns an ID along with its
      // error, and the page can point to that task.
      if (!r.id.empty()) resp.headers.Set("X-Task", r.id);
      err = r.err;
    }
    if (err) return http::WriteError(resp, 422, err.message());
    resp.status = 204;
  }

  void Directory(http::ServerResponse& resp, const Form& form) {
    // Creates and probes the folder on disk, so it runs before the lock is taken.
    auto dir = CheckDirectory(Get(form, "directory"));
    if (!dir) return http::WriteError(resp, 422, dir.error().message());
    {
      std::lock_guard lock(s_->q->mu());
      s_->q->SetDirectoryLocked(*dir);
      if (s_->q->SaveLocked()) return http::WriteError(resp, 422, msg::kDirectoryUnsaved);
    }
    PlainText(resp, 200, *dir);
  }

  // Returns a copy, made while the lock is still held, so callers can parse or search at length
  // without blocking the queue.
  Network CurrentNetwork() {
    std::lock_guard lock(s_->q->mu());
    return s_->q->NetworkLocked();
  }

  void SettingsFragment(http::ServerResponse& resp) {
    Network n = CurrentNetwork();
    // ProxyText leaves user info out, so this flag is how the page learns that a stored proxy has
    // a login.
    bool auth = std::any_of(n.lanes.begin(), n.lanes.end(),
                            [](const egress::Lane& l) { return l.proxy_url.find('@') != std::string::npos; });
    mus::data d;
    d.set("Proxies", ProxyText(n.lanes));
    // Zero means no number was set and leaves the field blank; SaveSettings reads a blank field
    // back as zero.
    if (n.streams > 0) d.set("Streams", std::to_string(n.streams));
    d.set("ProxyAuth", auth);
    d.set("CacheOff", n.cache_dir.empty());
    d.set("CacheDir", n.cache_dir.empty() ? DefaultCacheText() : n.cache_dir);
    d.set("CacheDefault", DefaultCacheText());
    // Bytes to whole GiB, rounded down: 10737418240 shows as 10. A smaller cap shows as 1, the
    // least SaveSettings accepts.
    d.set("CacheSize", std::to_string(std::max<int64_t>(1, n.cache_size >> 30)));
    Render(resp, "settings", d);
  }

  // Checks all fields on a copy and stores them only at the end, so a refused field leaves the
  // settings as they were.
  void SaveSettings(http::ServerResponse& resp, const Form& form) {
    Network n = CurrentNetwork();
    std::string text = Get(form, "proxies");
    // Browsers submit text areas with CRLF, while ProxyText joins with LF; without this an
    // untouched list of several lines would look edited.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    text = TrimSpaceCopy(text);
    if (text != ProxyText(n.lanes) || Get(form, "clearProxyAuth") == "on") {
      auto lanes = egress::ParseProxyList(text);
      if (!lanes) return http::WriteError(resp, 422, msg::kBadProxies);
      n.lanes = std::move(*lanes);
    }
    std::string streams = TrimSpaceCopy(Get(form, "streams"));
    int value = 0;
    if (!streams.empty()) {
      auto v = ParseInt64(streams);
      int64_t lanes = std::max<int64_t>(1, static_cast<int64_t>(n.lanes.size()));
      // The total is shared among the lanes just parsed: a total of 64 over three lanes would
      // allow 21 each. Dividing the limit avoids an overflow in *v * lanes, and the minimum of 1
      // avoids dividing by zero for an empty list.
      if (!v || *v < 1 || *v > kStreamsTotalMax / lanes) return http::WriteError(resp, 422, msg::kBadStreams);
      value = static_cast<int>(*v);
    }
    // A form without the store's fields (an older page) leaves it as it is.
    const bool cache_given = form.contains("cacheDir") || form.contains("cacheSize") || form.contains("cacheOff");
    if (cache_given) {
      if (Get(form, "cacheOff") == "on") {
        n.cache_dir.clear();
      } else {
        std::string dir = TrimSpaceCopy(Get(form, "cacheDir"));
        if (dir.empty()) dir = DefaultCacheText();
        // The default folder can be unknown and thus empty as well. An empty cache_dir means no
        // store, so it is refused here and not taken as switching the store off.
        if (dir.empty() || !platform::IsAbsolutePath(dir)) return http::WriteError(resp, 422, msg::kBadCacheDir);
        n.cache_dir = dir;
      }
      std::string size = TrimSpaceCopy(Get(form, "cacheSize"));
      if (size.empty()) {
        n.cache_size = blobstore::kDefaultCapBytes;
      } else {
        auto gib = ParseInt64(size);
        if (!gib || *gib < 1 || *gib > kCacheGiBMax) return http::WriteError(resp, 422, msg::kBadCacheSize);
        // The range check comes before the shift; 2 becomes 2147483648 bytes.
        n.cache_size = *gib << 30;
      }
    }
    {
      std::lock_guard lock(s_->q->mu());
      // Read again, because the lock was free during the checks. Only the fields of this form are
      // replaced; others, such as mirrors, keep their present value.
      Network current = s_->q->NetworkLocked();
      current.lanes = std::move(n.lanes);
      current.streams = value;
      if (cache_given) {
        current.cache_dir = n.cache_dir;
        current.cache_size = n.cache_size;
      }
      s_->q->SetNetworkLocked(std::move(current));
    }
    resp.status = 204;
  }

  void Catalog(http::ServerRequest& req, http::ServerResponse& resp, const Form& form, bool tags) {
    ResultsRecord r;
    r.query = TrimSpaceCopy(Get(form, "query"));
    r.filter = TrimSpaceCopy(Get(form, "filter"));
    r.tags = tags;
    // An empty query skips the search and is rendered with this value.
    r.failed = true;
    if (!r.query.empty()) {
      Network n = CurrentNetwork();
      if (!SearchCatalog(req.ctx(), n, r)) return;  // the page went away
    }
    Render(resp, "results", ResultsData(r));
  }

  void Shutdown(http::ServerResponse& resp) {
    // Comes before the cancel below, so that streams woken by the cancel find the queue stopping
    // and send that last state. Stop joins the pull threads, so the answer can wait for a running
    // pull to end.
    s_->q->Stop();
    resp.status = 204;
    // Run waits for this request in its graceful shutdown, so the page
    // still receives its answer.
    if (s_->cancel) s_->cancel();
  }

  void Events(http::ServerRequest&, http::ServerResponse& resp) {
    resp.status = 200;
    resp.headers.Set("Content-Type", "text/event-stream");
    // Only sets up the stream; the loop runs when the server calls this function.
    resp.stream = [this](http::StreamWriter& w) -> Result<void> { return Stream(w); };
  }

  Result<void> Stream(http::StreamWriter& w) {
    // Subscribes before the first snapshot: a change between the two is then queued as a wake-up
    // or already in the snapshot.
    auto [sub, unsubscribe] = s_->q->broker().Subscribe(kTopic);
    CancelGuard unsubscribed(unsubscribe);
    // Ends with the request or with the interface's request context.
    auto [ctx, cancel] = WithCancel(w.ctx());
    std::optional<CancelRegistration> on_stop;
    if (s_->ctx) on_stop.emplace(s_->ctx, cancel);
    CancelGuard cancelled(cancel);
    while (true) {
      // The snapshot about to be taken covers every wake-up already queued
      // (the broker's replay of its last event on subscribing among them),
      // so each would only repeat it.
      while (sub->TryReceive()) {
      }
      // Must follow the draining. In the other order, a wake-up arriving between the two would be
      // thrown away and its change not sent until the next one.
      LiveState st = s_->q->live();
      auto text = sse::Format("state", LiveStateJson(st));
      if (!text) return Fail(text.error());
      w.SetWriteTimeout(kEventWriteTimeout);
      if (auto r = w.Write(*text); !r) return r;
      if (auto r = w.Flush(); !r) return r;
      // The limit is for sending only; the wait below may be long.
      w.SetWriteTimeout(std::chrono::milliseconds(0));
      if (st.stopping) return Ok();
      // An event and a keep-alive timeout both lead to another pass. The keep-alive is thus a
      // repeated snapshot, whose write also shows whether the connection still works.
      auto got = sub->Next(ctx, kEventKeepAlive);
      if (got == sse::Subscription::Wait::kCanceled || got == sse::Subscription::Wait::kClosed) {
        // The final snapshot of a stopping interface still goes out.
        if (!s_->q->live().stopping || w.ctx()->Done()) return Ok();
      }
    }
  }

  Server* s_;
  Templates templates_;
  std::string port_;
};

}  // namespace

// A hash, so it can be shown to callers without a session and does not reveal the token.
std::string InstanceId(std::string_view entry_token) { return Sha256Hex(entry_token); }

// Matches what NewToken makes: 26 base32 characters of 5 bits hold 130 bits, enough for its 128.
// Longer tokens pass; lower case and the digits 0, 1, 8 and 9 do not.
bool WellFormedToken(std::string_view s) {
  if (s.size() < 26) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// One line per lane, without user info. Lanes of the system proxy are left out, so a list of only
// those gives an empty text. SaveSettings compares submitted text with this output, so a change of
// format makes pages already open look edited.
std::string ProxyText(const std::vector<egress::Lane>& lanes) {
  std::vector<std::string> lines;
  for (const auto& l : lanes) {
    if (l.system_proxy) continue;
    if (l.direct) {
      lines.emplace_back("direct");
      continue;
    }
    auto u = http::ParseURL(l.proxy_url);
    if (!u) continue;
    lines.push_back(u->scheme + "://" + u->HostPort());
  }
  return Join(lines, "\n");
}

Result<http::Handler> NewHandler(Server* s) {
  // Shared, so copies of the handler use one Web and keep it alive. Init must succeed first: it
  // loads the templates and sets the port used in the cookie's name.
  auto web = std::make_shared<Web>(s);
  if (auto r = web->Init(); !r) return Fail(r.error());
  return http::Handler([web](http::ServerRequest& req, http::ServerResponse& resp) { (*web)(req, resp); });
}

}  // namespace calvane::clientui
