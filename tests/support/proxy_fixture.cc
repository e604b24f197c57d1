/*
 * Runs real proxy daemons and an in-process HTTP or HTTPS target for tests. The daemon classes
 * differ in how they build a command line and configuration for a given port;
 * LoopbackDaemon::Launch does the rest through StartOnFreePort and keeps the process once it
 * listens. RecordingTarget instead runs an httplib server on its own thread and stores what
 * arrives under a mutex, so a test can compare what it sent with what came through.
 */
#include "support/proxy_fixture.h"

#include "support/httplib.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace calvane::testing {

namespace {

// Applies to a single start: Launch may try five ports, so a daemon that stays up without
// listening can take about 50 seconds to fail.
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

std::optional<TestCert> MakeTestCert(const std::filesystem::path& dir, const std::string& name, std::string* error) {
  TestCert cert{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  auto r = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert.key_file, "-out",
                cert.cert_file, "-days", "2", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (r.code != 0) {
    *error = "openssl: " + r.output;
    return std::nullopt;
  }
  return cert;
}

bool WaitForFileText(const std::filesystem::path& path, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    // The file is read anew on each round and checked before the deadline, so even a zero timeout
    // looks once.
    if (std::filesystem::exists(path, ec) && ReadFile(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// argv_for runs again for each port tried, so it must put the new port into whatever it produces,
// including a configuration file. On failure the daemon's log is added to the message, since the
// reason usually stands there.
bool LoopbackDaemon::Launch(const std::function<std::vector<std::string>(int port)>& argv_for, std::string* error) {
  std::string name;
  auto started = StartOnFreePort(
      [&](int port) {
        auto argv = argv_for(port);
        name = argv.at(0);
        return Process::Start(argv, {}, log_.string());
      },
      error, kStartTimeout);
  if (!started) {
    *error = name + ": " + *error + "; log: " + Log();
    return false;
  }
  // Moving empties the handle inside started; the daemon would otherwise be stopped when started
  // goes out of scope.
  proc_ = std::move(started->proc);
  port_ = started->port;
  return true;
}

std::string LoopbackDaemon::Log() const { return std::filesystem::exists(log_) ? ReadFile(log_) : ""; }

std::unique_ptr<Tinyproxy> Tinyproxy::Start(const Options& opts, std::string* error) {
  auto p = std::unique_ptr<Tinyproxy>(new Tinyproxy());
  p->log_ = p->dir_.path() / "tinyproxy.log";
  auto conf_path = p->dir_.path() / "tinyproxy.conf";
  auto argv_for = [&](int listen_port) {
    std::string conf = "Port " + std::to_string(listen_port) +
                       "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + p->log_.string() +
                       "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
    for (int port : opts.connect_ports) conf += "ConnectPort " + std::to_string(port) + "\n";
    if (!opts.user.empty()) conf += "BasicAuth " + opts.user + " " + opts.password + "\n";
    // Rewritten on each attempt because the port stands in the file. The -d option keeps tinyproxy
    // in the foreground; a daemon that forked away would have another pid than the one ListensOn
    // examines.
    WriteFile(conf_path, conf);
    // tinyproxy writes its own log file; its console output goes there too.
    return std::vector<std::string>{"tinyproxy", "-d", "-c", conf_path.string()};
  };
  if (!p->Launch(argv_for, error)) return nullptr;
  return p;
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::unique_ptr<Microsocks> Microsocks::Start(const Options& opts, std::string* error) {
  auto p = std::unique_ptr<Microsocks>(new Microsocks());
  p->log_ = p->dir_.path() / "microsocks.log";
  auto argv_for = [&](int port) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // Without a user no credentials are passed, and microsocks then asks for none.
    if (!opts.user.empty()) argv.insert(argv.end(), {"-u", opts.user, "-P", opts.password});
    return argv;
  };
  if (!p->Launch(argv_for, error)) return nullptr;
  return p;
}

std::string Microsocks::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<StunnelTLSFront> StunnelTLSFront::Start(int backend_port, const TestCert& cert, std::string* error) {
  auto p = std::unique_ptr<StunnelTLSFront>(new StunnelTLSFront());
  p->log_ = p->dir_.path() / "stunnel.log";
  auto conf_path = p->dir_.path() / "stunnel.conf";
  auto argv_for = [&](int port) {
    // "foreground = yes" keeps stunnel in the process that was spawned, as ListensOn requires, and
    // the empty pid setting stops it from writing a pid file.
    WriteFile(conf_path, "foreground = yes\npid =\ndebug = 5\n[front]\naccept = 127.0.0.1:" + std::to_string(port) +
                             "\nconnect = 127.0.0.1:" + std::to_string(backend_port) + "\ncert = " + cert.cert_file +
                             "\nkey = " + cert.key_file + "\n");
    return std::vector<std::string>{"stunnel", conf_path.string()};
  };
  if (!p->Launch(argv_for, error)) return nullptr;
  return p;
}

std::string StunnelTLSFront::url() const { return "https://localhost:" + std::to_string(port_); }

std::unique_ptr<RecordingTarget> RecordingTarget::Start(const TestCert* cert, std::string* error) {
  auto t = std::unique_ptr<RecordingTarget>(new RecordingTarget());
  if (cert) {
    // The certificate and key are loaded here, and a failure shows up in is_valid() below rather
    // than as an exception.
    t->server_ = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
    t->tls_ = true;
  } else {
    t->server_ = std::make_unique<httplib::Server>();
  }
  if (!t->server_->is_valid()) {
    *error = "target server: invalid TLS setup";
    return nullptr;
  }
  // The handler and the thread keep this raw pointer. It stays valid when the unique_ptr is moved
  // to the caller, because the object itself does not move.
  RecordingTarget* self = t.get();
  t->server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    {
      // Handlers run on the server's worker threads, possibly several at once and while a test
      // calls seen().
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(Seen{req.path, req.get_header_value("Via"), req.remote_addr});
    }
    res.set_content("hello from target", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known and a bind failure can be
  // reported from here.
  t->port_ = t->server_->bind_to_any_port("127.0.0.1");
  if (t->port_ <= 0) {
    *error = "target server: cannot bind";
    return nullptr;
  }
  t->thread_ = std::jthread([self] { self->server_->listen_after_bind(); });
  if (!WaitUntilRunning(*t->server_, kStartTimeout)) {
    *error = "target server: not listening";
    return nullptr;
  }
  return t;
}

RecordingTarget::~RecordingTarget() {
  // The stop must come before the join, as listen_after_bind() returns only when the server ends.
  // The jthread's own stop request would not help, since its function takes no stop token.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingTarget::url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<RecordingTarget::Seen> RecordingTarget::seen() const {
  // Returns a copy made under the lock, so the caller can go through it while further requests are
  // recorded.
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace calvane::testing
