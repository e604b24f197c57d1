// calvane-gateway: serves image archives to calvane-client over the gateway
// protocol, pulling from registries and keeping blobs in a disk cache.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "flags/flags.h"
#include "gateway/blob_cache.h"
#include "gateway/gateway.h"
#include "gateway/token.h"
#include "gateway/users.h"
#include "http/client.h"
#include "http/server.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/secret.h"
#include "platform/signals.h"

namespace calvane::gateway {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepPeriod = 30s;
constexpr auto kShutdownLimit = 10s;

const char* const kUsage = R"(Usage:
  calvane-gateway -listen ADDR -users FILE [-key FILE] [-tls-cert FILE -tls-key FILE]
                  [-cache DIR] [-cache-size SIZE] [-mirror LIST] [-registries LIST] [-insecure]
  calvane-gateway adduser FILE NAME     (reads the password from standard input)
  calvane-gateway genkey FILE           (a new token key, for several instances)

Serves image archives to calvane-client (-url). Sessions need a user of the
users file (Basic Auth); downloads need the session's token.

Options:
)";

Result<int64_t> ParseSize(std::string_view text) {
  std::string s = ToUpper(TrimSpace(text));
  int64_t unit = 1;
  for (auto [suffix, mult] : {std::pair{"GIB", int64_t{1} << 30}, {"GB", int64_t{1} << 30}, {"G", int64_t{1} << 30},
                              {"MIB", int64_t{1} << 20}, {"MB", int64_t{1} << 20}, {"M", int64_t{1} << 20},
                              {"KIB", int64_t{1} << 10}, {"KB", int64_t{1} << 10}, {"K", int64_t{1} << 10},
                              {"B", int64_t{1}}}) {
    if (s.ends_with(suffix)) {
      s.resize(s.size() - std::string_view(suffix).size());
      unit = mult;
      break;
    }
  }
  auto n = ParseInt64(TrimSpace(s));
  if (!n || *n <= 0 || *n > INT64_MAX / unit) return Fail(fmt::format("invalid size {}", Quote(text)));
  return *n * unit;
}

// "90s", "30m", "12h".
Result<std::chrono::seconds> ParseLifetime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  int64_t unit = 0;
  if (s.ends_with('s')) unit = 1;
  if (s.ends_with('m')) unit = 60;
  if (s.ends_with('h')) unit = 3600;
  auto n = unit == 0 ? std::nullopt : ParseInt64(s.substr(0, s.size() - 1));
  if (!n || *n <= 0 || *n > INT64_MAX / 3600 / 24) return Fail(fmt::format("invalid duration {} (want 90s, 30m, 12h)", Quote(text)));
  return std::chrono::seconds(*n * unit);
}

int Fatal(Writer& err, std::string_view msg) {
  (void)WriteString(err, fmt::format("error: {}\n", msg));
  return 1;
}

int AddUserCommand(const std::vector<std::string>& args, Writer& err) {
  if (args.size() != 2) return Fatal(err, "usage: calvane-gateway adduser FILE NAME");
  if (isatty(STDIN_FILENO) == 1) (void)WriteString(err, "password: ");
  auto password = platform::ReadSecretLine(STDIN_FILENO);
  if (isatty(STDIN_FILENO) == 1) (void)WriteString(err, "\n");
  if (!password) return Fatal(err, password.error().message());
  auto ok = AddUser(args[0], args[1], *password);
  if (!ok) return Fatal(err, ok.error().message());
  (void)WriteString(err, fmt::format("user {} saved in {}\n", args[1], args[0]));
  return 0;
}

int Serve(const std::vector<std::string>& args, Writer& out, Writer& err) {
  flags::FlagSet fs("calvane-gateway");
  fs.SetOutput(&err);
  auto* listen = fs.String("listen", ":8080", "address to listen on (host:port)");
  auto* users_file = fs.String("users", "", "users file (calvane-gateway adduser)");
  auto* key_file = fs.String("key", "", "token key file shared by every instance (calvane-gateway genkey); random when empty");
  auto* tls_cert = fs.String("tls-cert", "", "TLS certificate chain (PEM)");
  auto* tls_key = fs.String("tls-key", "", "TLS private key (PEM)");
  auto* cache_dir = fs.String("cache", "", "blob cache folder (a temporary one when empty)");
  auto* cache_size = fs.String("cache-size", "10GiB", "largest size of the blob cache");
  auto* mirrors = fs.String("mirror", "", "registry mirror hosts, comma-separated (\"off\": the origin only)");
  auto* registries = fs.String("registries", "",
                               "registries a reference may name, comma-separated host[:port] patterns (\"*.example.com\", "
                               "\"host:*\"); inner addresses only for hosts named without \"*\" (default: the public "
                               "registries of the mirror table and the mirror hosts)");
  auto* token_lifetime = fs.String("token-lifetime", "12h",
                                   "how long a download token opens its session (90s, 30m, 12h); instances that share "
                                   "a key refuse a completed session's token only where it was completed, the others "
                                   "until it expires");
  auto* login_threads = fs.Int("login-threads", DefaultLoginThreads(),
                                "password hashes at once (each login that is not remembered costs one)");
  auto* insecure = fs.Bool("insecure", false, "allow plain-HTTP registries and unchecked registry certificates");
  // Asked-for help goes to standard output, usage after a mistake to standard error.
  Writer* usage_out = &err;
  for (const auto& a : args) {
    if (a == "-h" || a == "-help" || a == "--help") usage_out = &out;
  }
  fs.SetUsage([&] {
    (void)WriteString(*usage_out, kUsage);
    fs.VisitAll([&](const flags::Flag& f) {
      (void)WriteString(*usage_out, fmt::format("  -{}\n    \t{}\n", f.name, f.usage));
    });
  });
  if (auto p = fs.Parse(args); !p) return p.error().Is(flags::kErrHelp) ? 0 : 2;
  if (!fs.Args().empty()) return Fatal(err, fmt::format("unexpected argument {}", Quote(fs.Args()[0])));
  if (users_file->empty()) return Fatal(err, "-users is required");
  if (tls_cert->empty() != tls_key->empty()) return Fatal(err, "-tls-cert and -tls-key go together");

  for (const std::string* f : {users_file, key_file}) {
    if (f->empty()) continue;
    if (auto ok = CheckPrivateFile(*f); !ok) return Fatal(err, ok.error().message());
  }
  auto users = UserTable::Load(*users_file);
  if (!users) return Fatal(err, users.error().message());
  if (users->Empty()) return Fatal(err, fmt::format("{} has no users", *users_file));
  auto key = key_file->empty() ? TokenKey::Random() : TokenKey::Load(*key_file);
  if (!key) return Fatal(err, key.error().message());
  auto allowed = RegistryAllowList::Default(*mirrors);
  if (!registries->empty()) {
    auto parsed = RegistryAllowList::Parse(*registries);
    if (!parsed) return Fatal(err, parsed.error().message());
    allowed = *parsed;
    allowed.AddMirrorHosts(*mirrors);
  }
  auto lifetime = ParseLifetime(*token_lifetime);
  if (!lifetime) return Fatal(err, fmt::format("-token-lifetime: {}", lifetime.error().message()));
  auto max_bytes = ParseSize(*cache_size);
  if (!max_bytes) return Fatal(err, max_bytes.error().message());

  auto signals = platform::SignalContext::Notify(Background());
  if (!signals) return Fatal(err, signals.error().message());
  const Ctx& ctx = (*signals)->ctx();

  std::string dir = *cache_dir;
  bool temporary = dir.empty();
  if (temporary) {
    auto made = platform::MkdirTemp("", "calvane-gateway-cache-*");
    if (!made) return Fatal(err, "create a temporary cache folder");
    dir = *made;
  }
  auto cache = BlobCache::Open({.dir = dir, .max_bytes = *max_bytes}, ctx);
  if (!cache) return Fatal(err, cache.error().message());

  // A registry signed by a private CA is trusted through SSL_CERT_FILE, as the client does.
  http::TransportOptions to;
  to.insecure_skip_verify = *insecure;
  to.dial_check = allowed.DialCheck();
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) to.ca_file = ca;
  auto registry_client = std::make_shared<http::Client>(to);

  GatewayOptions go;
  go.users = std::make_shared<UserTable>(*users);
  go.key = std::make_shared<TokenKey>(*key);
  go.cache = *cache;
  go.registry_client = registry_client;
  go.mirrors = *mirrors;
  go.insecure = *insecure;
  go.token_lifetime = *lifetime;
  go.login_threads = static_cast<int>(std::clamp<int64_t>(*login_threads, 1, 64));
  go.registries = std::make_shared<RegistryAllowList>(allowed);
  go.log = &err;
  auto gw = std::make_shared<Gateway>(std::move(go));

  http::ServerOptions so;
  so.write_timeout = 60s;
  so.read_timeout = 30s;
  so.tls_cert_file = *tls_cert;
  so.tls_key_file = *tls_key;
  auto srv = http::Server::Listen(*listen, [gw](http::ServerRequest& req, http::ServerResponse& resp) {
    gw->Serve(req, resp);
  }, so);
  if (!srv) return Fatal(err, srv.error().message());
  (void)WriteString(err, fmt::format("calvane-gateway reaches registries {}\n", allowed.Text()));
  (void)WriteString(err, fmt::format("calvane-gateway listening on {}://{} (cache {})\n",
                                     tls_cert->empty() ? "http" : "https", (*srv)->Addr(), dir));
  while (!ctx->WaitFor(kSweepPeriod)) gw->Sweep();
  (void)(*srv)->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit));
  gw->CloseAll();
  (*cache)->WaitIdle();
  auto st = (*cache)->Stats();
  (void)WriteString(err, fmt::format("calvane-gateway stopped: fetched {} bytes from registries, {} blobs verified, "
                                     "{} cache hits, {} digest mismatches\n",
                                     st.fetched_bytes, st.verified, st.hits, st.mismatches));
  if (temporary) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}

}  // namespace
}  // namespace calvane::gateway

int main(int argc, char** argv) {
  using namespace calvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  Writer& out = platform::Stdout();
  Writer& err = platform::Stderr();
  if (!args.empty() && args[0] == "adduser") return gateway::AddUserCommand({args.begin() + 1, args.end()}, err);
  if (!args.empty() && args[0] == "genkey") {
    if (args.size() != 2) return gateway::Fatal(err, "usage: calvane-gateway genkey FILE");
    if (auto ok = gateway::TokenKey::Generate(args[1]); !ok) return gateway::Fatal(err, ok.error().message());
    return 0;
  }
  return gateway::Serve(args, out, err);
}
