/*
 * Starts the browser interface, keeps it to one running instance, and stops it in order. Run first
 * calls AcquireInstance, which yields either the held lock file or the URL of the instance that
 * has it. With the lock held, Run builds the queue, the web server and the handler, and then
 * publishes the port and entry token in the lock file. A second start reads that line through
 * RunningUrl, probes the port and opens the URL instead of starting a server. On the way out the
 * queue stops first, then the event streams, the web server and last the lock.
 */
#include "clientui/instance.h"

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "clientui/queue.h"
#include "clientui/server.h"
#include "http/client.h"
#include "platform/browser.h"
#include "platform/folders.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace calvane::clientui {

Instance::~Instance() { Close(); }

// Until this write the file is empty. Another start that reads it then finds fewer than two
// fields, gets no URL and tries again.
Result<void> Instance::Publish(int port, const std::string& entry_token) {
  std::string line = std::to_string(port) + " " + entry_token + "\n";
  return file_.WriteAt(std::span<const char>(line.data(), line.size()), 0);
}

// The line is emptied while the lock is still held, so whoever locks the file next does not find
// an old port in it. A second call does nothing, which lets the destructor follow an explicit
// Close.
void Instance::Close() {
  if (!file_.is_open()) return;
  (void)file_.Truncate(0);
  (void)file_.Close();
}

// Three outcomes: true when taken, false when another process holds it, and an error when the lock
// call itself failed.
Result<bool> TryLock(platform::File& f) {
  auto r = f.TryLockRange(kLockOffset, 1);
  if (r) return true;
  if (r.error().Is(platform::kErrLocked)) return false;
  return Fail(r.error());
}

// Whatever goes wrong here gives "", which AcquireInstance takes as "not ready yet" and retries
// until its limit.
std::string RunningUrl(const Ctx& ctx, platform::File& f) {
  char buf[kLockLineMaxBytes];
  auto n = f.ReadAt(std::span<char>(buf, sizeof buf), 0);
  if (!n) return "";
  auto fields = Fields(std::string_view(buf, *n));
  if (fields.size() < 2) return "";
  auto port = ParseInt64(fields[0]);
  const std::string& token = fields[1];
  // ListenLocal is started at kFirstPort, so a lower port cannot come from a published line.
  if (!port || *port < kFirstPort || *port > 65535 || !WellFormedToken(token)) return "";
  std::string base = "http://127.0.0.1:" + std::to_string(*port);

  http::TransportOptions opts;
  opts.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  opts.response_header_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  opts.http2 = false;
  http::Client client(opts);
  // One deadline for the whole probe, besides the connect and header timeouts above; it also ends
  // early with the caller's context.
  auto [pctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  CancelGuard guard(cancel);
  http::Request req;
  req.method = "HEAD";
  req.url = base + "/";
  req.headers.Set("Connection", "close");
  auto resp = client.Do(pctx, req);
  if (!resp) return "";
  std::string got = resp->headers.Get(kInstanceHeader);
  (void)resp->body->Close();
  // Another program may have the port by now, so an answer alone proves nothing: the header must
  // match the id derived from the published token. The probe asks for "/" and does not send the
  // token itself.
  if (got != InstanceId(token)) return "";
  return base + "/open/" + token;
}

// Tries the lock and the probe in turn, because both can fail for a moment: the other instance may
// hold the lock without having published its line, or may be about to exit.
Result<Acquired> AcquireInstance(const Ctx& ctx, const std::string& dir) {
  if (auto r = platform::MkdirAll(dir, 0700); !r) return Fail(r.error());
  auto f = platform::File::OpenReadWrite(dir + "/ui.lock", 0600);
  if (!f) return Fail(f.error());
  auto [actx, cancel] = WithTimeout(ctx, kAcquireLimit);
  CancelGuard guard(cancel);
  while (!actx->Done()) {
    auto locked = TryLock(*f);
    if (!locked) return Fail(locked.error());
    if (*locked) {
      // An instance that died without Close leaves its line behind. It is emptied at once, so
      // other starts do not probe that old port while this one is still setting up.
      if (auto r = f->Truncate(0); !r) return Fail(r.error());
      Acquired a;
      // The lock goes with the file, so it is held for as long as this Instance keeps the file
      // open.
      a.held = std::make_unique<Instance>(std::move(*f));
      return a;
    }
    std::string url = RunningUrl(actx, *f);
    if (!url.empty()) {
      (void)f->Close();
      Acquired a;
      a.url = url;
      return a;
    }
    actx->WaitFor(kAcquireRetry);
  }
  (void)f->Close();
  // actx ends both when the caller's context ends and when kAcquireLimit passes; only the first is
  // reported as the caller's error.
  if (ctx->Done()) return Fail(ctx->Err());
  return Fail("Calvane Client is already running but did not respond");
}

// Moves on only when a port is taken: with 9235 in use it tries 9236. Another error ends the
// search, since the next port would hardly fare better.
Result<std::unique_ptr<http::Server>> ListenLocal(int first, http::Handler handler, http::ServerOptions opts) {
  for (int port = first; port <= 65535; port++) {
    auto srv = http::Server::Listen("127.0.0.1:" + std::to_string(port), handler, opts);
    if (srv) return srv;
    if (!platform::IsPortTaken(srv.error())) return Fail(srv.error());
  }
  return Fail("no available loopback port for Calvane Client");
}

std::string DownloadDirectory(const std::string& home, const std::string&) {
  // An empty or relative value is passed over, and the next source is asked.
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && d[0] == '/') return platform::CleanPath(d);
  if (auto d = platform::DownloadsDir()) return *d;
  return platform::JoinPath(home, "Downloads");
}

void OpenBrowser(const std::string& url) { (void)platform::OpenBrowser(url); }

namespace {

// The handler slot: requests that come before the handler is built are
// turned away (only a port scan finds the port that early).
struct HandlerSlot {
  // Guards handler, which Run sets and clears while server threads read it.
  std::mutex mu;
  http::Handler handler;
};

Result<void> Print(Writer& out, const std::string& text) { return WriteString(out, text); }

}  // namespace

Result<void> Run(const Ctx& ctx, Writer& out, std::vector<multipull::GatewayConfig> gateways,
                 std::vector<egress::Lane> lanes, SavedLoginFunc saved_logins) {
  auto cfg = platform::UserConfigDir();
  if (!cfg) return Fail(cfg.error());
  std::string dir = *cfg + "/calvane";
  auto got = AcquireInstance(ctx, dir);
  if (!got) return Fail(got.error());
  if (!got->url.empty()) {
    (void)Print(out, "Calvane Client  " + got->url + "\nReopening the running client.\n");
    OpenBrowser(got->url);
    return Ok();
  }
  // Declared before the queue and the web server, so an early return destroys it after them and
  // the lock outlasts both.
  std::unique_ptr<Instance> inst = std::move(got->held);

  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  // The history file is opened only with the instance lock held, so two running instances do not
  // overwrite each other's tasks.
  auto q = NewQueue(dir + "/ui.json", DownloadDirectory(*home, *cfg), std::move(gateways), std::move(lanes));
  if (!q) return Fail(q.error());
  (*q)->SetSavedLogins(std::move(saved_logins));
  {
    // The command line's store, unless CALVANE_CACHE turns it off or moves it.
    const char* env = std::getenv("CALVANE_CACHE");
    auto cache = multipull::ChooseCache(env != nullptr ? TrimSpaceCopy(env) : "", blobstore::kDefaultCapBytes);
    if (!cache) return Fail(cache.error());
    std::lock_guard lock((*q)->mu());
    // Starts from the current settings, so that the lanes and mirrors set by NewQueue stay.
    Network n = (*q)->NetworkLocked();
    n.cache_dir = cache->dir;
    n.cache_size = cache->size;
    (*q)->SetNetworkLocked(std::move(n));
  }

  // Shared with the server's callback, so a late request still finds a valid slot.
  auto slot = std::make_shared<HandlerSlot>();
  http::ServerOptions opts;
  opts.read_header_timeout = kReadHeaderTimeout;
  opts.idle_timeout = kIdleTimeout;
  auto srv = ListenLocal(kFirstPort, [slot](http::ServerRequest& req, http::ServerResponse& resp) {
    http::Handler h;
    {
      // Copied under the lock and called outside it; otherwise one long event stream would block
      // the other requests and the clearing of the slot.
      std::lock_guard lock(slot->mu);
      h = slot->handler;
    }
    if (!h) return http::WriteError(resp, 503, "Service Unavailable");
    h(req, resp);
  }, opts);
  if (!srv) return Fail(srv.error());

  // The web side's own context: the terminal's interrupt does not end it,
  // so pages are answered while the queue winds down.
  auto [server_ctx, cancel_server] = WithCancel(Background());
  CancelGuard server_guard(cancel_server);
  // Serves as a one-time signal: the page's stop request, the end of ctx and the end of serving
  // all cancel it, and Run waits for whichever comes first.
  auto [wake, wake_up] = WithCancel(Background());
  CancelGuard wake_guard(wake_up);
  std::atomic<bool> browser_stop{false};

  // The entry token goes into the lock file and the start URL; the session token goes into
  // neither.
  auto entry = NewToken();
  if (!entry) return Fail(entry.error());
  auto session = NewToken();
  if (!session) return Fail(session.error());
  Server s;
  s.q = q->get();
  s.host = "127.0.0.1:" + std::to_string((*srv)->Port());
  s.entry = *entry;
  s.session = *session;
  // Refers to a local of Run, so it must not be called after Run returns; clearing the slot below
  // sees to that. The flag is set before the wake-up, so the check after the wait finds it.
  s.cancel = [&browser_stop, wake_up] {
    browser_stop = true;
    wake_up();
  };
  if (const char* u = std::getenv("CALVANE_REGISTRY_USER")) s.registry.user = u;
  if (const char* p = std::getenv("CALVANE_REGISTRY_PASSWORD")) s.registry.password = p;
  s.ctx = server_ctx;

  auto handler = NewHandler(&s);
  if (!handler) {
    (*srv)->Close();
    return Fail(handler.error());
  }
  {
    std::lock_guard lock(slot->mu);
    slot->handler = std::move(*handler);
  }
  // Published only once the handler answers: a second start reopens this
  // line in a browser at once.
  if (auto r = inst->Publish((*srv)->Port(), s.entry); !r) {
    (*srv)->Close();
    std::lock_guard lock(slot->mu);
    slot->handler = nullptr;
    return Fail(r.error());
  }

  std::string start = "http://" + s.host + "/open/" + s.entry;
  (void)Print(out, "Calvane Client  " + start + "\nKeep this window open while downloading. Press Ctrl+C to exit.\n");
  OpenBrowser(start);

  const Ctx& serving = (*srv)->Serving();
  {
    CancelRegistration on_signal(ctx, wake_up);
    CancelRegistration on_serve_end(serving, wake_up);
    wake->Wait();
  }
  // A server that stopped serving by itself ends the run with its error.
  Error serve_err;
  if (browser_stop) {
    (void)Print(out, "Stopping Calvane Client (browser request).\n");
  } else if (ctx->Done()) {
    (void)Print(out, "Stopping Calvane Client (terminal signal).\n");
  } else {
    serve_err = serving->Err();
  }
  (*q)->Stop();
  // Comes after the queue's Stop, so open pages can still follow the winding down, and before
  // Shutdown, which would otherwise wait on their event streams.
  cancel_server();
  auto down = (*srv)->Shutdown(kShutdownLimit);
  {
    // Nothing may reach the server record after this function returns.
    std::lock_guard lock(slot->mu);
    slot->handler = nullptr;
  }
  if (!down) {
    (*srv)->Close();
    return Fail(down.error());
  }
  // Released once the queue and the server have stopped, so the next instance does not run beside
  // them.
  inst->Close();
  if (serve_err) return Fail(serve_err);
  return Ok();
}

}  // namespace calvane::clientui
