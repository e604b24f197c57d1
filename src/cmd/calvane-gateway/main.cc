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
#include "cmd/calvane-gateway/cli.h"
#include "gateway/blob_cache.h"
#include "gateway/gateway.h"
#include "gateway/token.h"
#include "gateway/users.h"
#include "http/client.h"
#include "http/server.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace calvane::gateway {
namespace {

using namespace std::chrono_literals;

// Serve waits this long on the signal context between two sweeps of the gateway.
constexpr auto kSweepPeriod = 30s;
constexpr auto kShutdownLimit = 10s;

// Accepts a positive number with an optional unit in either case; without one it counts bytes. GB
// means the same as GiB: "10GiB" leaves "10" and gives 10 * 2^30 = 10737418240.
Result<int64_t> ParseSize(std::string_view text) {
  std::string s = ToUpper(TrimSpace(text));
  int64_t unit = 1;
  // Longer suffixes must come before their own endings: with "B" tried first, "10GIB" would become
  // "10GI" and fail to parse.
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
  // Checked by division because the product itself could overflow. For the G units the largest
  // number accepted is 2^33 - 1.
  if (!n || *n <= 0 || *n > INT64_MAX / unit) return Fail(fmt::format("invalid size {}", Quote(text)));
  return *n * unit;
}

// "90s", "30m", "12h".
Result<std::chrono::seconds> ParseLifetime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Zero marks an unknown or absent suffix, so a bare "90" is refused and empty text never reaches
  // the substr. "30m" gives 30 * 60 = 1800 seconds.
  int64_t unit = 0;
  if (s.ends_with('s')) unit = 1;
  if (s.ends_with('m')) unit = 60;
  if (s.ends_with('h')) unit = 3600;
  auto n = unit == 0 ? std::nullopt : ParseInt64(s.substr(0, s.size() - 1));
  // Dividing by 3600, the largest unit, keeps the product in range for each suffix; the 24 lowers
  // the bound further.
  if (!n || *n <= 0 || *n > INT64_MAX / 3600 / 24) return Fail(fmt::format("invalid duration {} (want 90s, 30m, 12h)", Quote(text)));
  return std::chrono::seconds(*n * unit);
}

// Credentials, host lists, lifetime and size are checked before a folder is created or a port
// opened, so a mistake in them leaves nothing behind. After that it blocks until the signal
// context ends and shuts down in order.
int Serve(const ServeFlags& options, Writer& err) {
  auto [listen, users_file, key_file, tls_cert, tls_key, cache_dir, cache_size, mirrors, registries, token_lifetime,
        login_threads, insecure] = options;
  if (users_file->empty()) return Fatal(err, "-users is required");
  if (tls_cert->empty() != tls_key->empty()) return Fatal(err, "-tls-cert and -tls-key go together");

  // An empty key path is allowed and means a random key, so only paths that were given are
  // checked, before either file is loaded.
  for (const std::string* f : {users_file, key_file}) {
    if (f->empty()) continue;
    if (auto ok = CheckPrivateFile(*f); !ok) return Fatal(err, ok.error().message());
  }
  auto users = UserTable::Load(*users_file);
  if (!users) return Fatal(err, users.error().message());
  if (users->Empty()) return Fatal(err, fmt::format("{} has no users", *users_file));
  // A random key differs at each start and in each instance; tokens can be shared only through a
  // key file.
  auto key = key_file->empty() ? TokenKey::Random() : TokenKey::Load(*key_file);
  if (!key) return Fatal(err, key.error().message());
  auto allowed = RegistryAllowList::Default(*mirrors);
  // A given list replaces the default one, so the mirror hosts have to be added to it again.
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

  // Set up before the temporary folder exists: from here a stop signal ends ctx and does not kill
  // the process outright, which lets the cleanup at the end run.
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
  auto cache = BlobCache::Open({.dir = dir, .max_bytes = *max_bytes, .log = &err}, ctx);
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
  // Clamping before the cast keeps a large value from being cut to int: 0 runs as 1 and 1000 as
  // 64.
  go.login_threads = static_cast<int>(std::clamp<int64_t>(*login_threads, 1, 64));
  go.registries = std::make_shared<RegistryAllowList>(allowed);
  go.log = &err;
  auto gw = std::make_shared<Gateway>(std::move(go));

  http::ServerOptions so;
  so.write_timeout = 60s;
  so.read_timeout = 30s;
  so.tls_cert_file = *tls_cert;
  so.tls_key_file = *tls_key;
  // The handler holds its own shared pointer, so the gateway lives as long as the server can call
  // it.
  auto srv = http::Server::Listen(*listen, [gw](http::ServerRequest& req, http::ServerResponse& resp) {
    gw->Serve(req, resp);
  }, so);
  if (!srv) return Fatal(err, srv.error().message());
  (void)WriteString(err, fmt::format("calvane-gateway reaches registries {}\n", allowed.Text()));
  (void)WriteString(err, fmt::format("calvane-gateway listening on {}://{} (cache {})\n",
                                     tls_cert->empty() ? "http" : "https", (*srv)->Addr(), dir));
  while (!ctx->WaitFor(kSweepPeriod)) gw->Sweep();
  (void)(*srv)->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit));
  // Comes after the server's shutdown and before the wait for the cache; the folder must not be
  // removed while blobs are still being written.
  gw->CloseAll();
  (*cache)->WaitIdle();
  // Read after WaitIdle so that the figures include the last transfers.
  auto st = (*cache)->Stats();
  (void)WriteString(err, fmt::format("calvane-gateway stopped: fetched {} bytes from registries, {} blobs verified, "
                                     "{} cache hits, {} digest mismatches\n",
                                     st.fetched_bytes, st.verified, st.hits, st.mismatches));
  // A folder named with -cache keeps its blobs for the next start. A failed removal goes to ec and
  // leaves the exit code at 0.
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
  // The program name is dropped, so args[0] is the first real argument.
  std::vector<std::string> args(argv + 1, argv + argc);
  return gateway::RunGateway(args, platform::Stdout(), platform::Stderr(), 0, gateway::Serve);
}
