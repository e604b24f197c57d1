#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "cmd/calvane-client/cli.h"
#include "dotenv/dotenv.h"
#include "multipull/pull/filename.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/signals.h"

namespace calvane::cli {

namespace {

Result<void> runUI(const Ctx&, Writer&, const Environment& env) {
  if (!uiGateways(env)) return Fail("invalid Gateway configuration in environment");
  if (auto lanes = loadLanes(TrimSpaceCopy(env.Get("CALVANE_PROXIES")), TrimSpaceCopy(env.Get("CALVANE_PROXY_FILE")));
      !lanes) {
    return Fail("invalid proxy configuration in environment");
  }
  return Fail("the browser interface is not built yet");
}

Result<void> runCatalogCommand(const Ctx&, const std::string& command, const std::vector<std::string>&, Writer&,
                               Writer&) {
  return Fail(command + " is not built yet");
}

}  // namespace

std::vector<std::string> DeploymentFiles() {
  std::vector<std::string> out;
  if (auto cfg = platform::UserConfigDir()) out.push_back(*cfg + "/calvane/deployment.env");
  out.emplace_back(kSystemDeploymentFile);
  return out;
}

Result<Deployment> LoadDeployment(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!platform::Exists(p)) continue;
    auto entries = dotenv::ReadFile(p);
    if (!entries) return Fail(Error::Wrap("load deployment settings", entries.error()));
    Deployment d;
    bool seen[3] = {false, false, false};
    // The first assignment of a key wins, as in .env loading.
    for (const auto& e : *entries) {
      auto take = [&](std::string_view key, std::string& dst, bool& done) {
        if (!done && e.key == key) {
          dst = e.value;
          done = true;
        }
      };
      take(kDeploymentGatewaysKey, d.gateways, seen[0]);
      take(kDeploymentUserKey, d.gateway_user, seen[1]);
      take(kDeploymentPasswordKey, d.gateway_password, seen[2]);
    }
    return d;
  }
  return Deployment{};
}

const Environment& ProcessEnvironment() {
  static const Environment env{
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [] { return LoadDeployment(DeploymentFiles()); },
  };
  return env;
}

std::optional<std::vector<multipull::GatewayConfig>> uiGateways(const Environment& env) {
  std::string text = firstEnv({"CALVANE_URL", "CALVANE_URLS"}, "", env);
  std::string user = env.Get("CALVANE_AUTH_USER");
  std::string password = env.Get("CALVANE_AUTH_PASSWORD");
  if (text.empty()) {
    auto d = env.deployment();
    if (!d) return std::nullopt;
    text = d->gateways;
    user = d->gateway_user;
    password = d->gateway_password;
  }
  auto gateways = multipull::ParseGatewayConfigs(text, user, password);
  if (!gateways) return std::nullopt;
  return *gateways;
}

Result<void> runPullCommand(const Ctx& ctx, const std::vector<std::string>& args, Writer& err,
                            const Environment& env, const PullRunner& runner) {
  auto f = parsePullFlags(args, err, env);
  if (!f) return Fail(f.error());
  auto gateways = multipull::ParseGatewayConfigs(f->url, f->gateway_user, f->gateway_password);
  if (!gateways) return Fail(gateways.error());
  auto lanes = loadLanes(f->proxies, f->proxy_file);
  if (!lanes) return Fail(lanes.error());
  // Receive-only only when -c 0 was written (it then needs -listen).
  int local_cap = f->concurrency_given && f->concurrency == 0 ? 0 : -1;
  auto chunk = parseByteSize(f->chunk_size);
  if (!chunk) return Fail(Error::WrapMessage("invalid -chunk-size " + Quote(f->chunk_size) + ": " +
                                                 chunk.error().message(),
                                             chunk.error()));
  if (*chunk < kChunkSizeMinBytes || *chunk > kChunkSizeMaxBytes) {
    return Fail("-chunk-size must be between " + std::to_string(kChunkSizeMinBytes) + " and " +
                std::to_string(kChunkSizeMaxBytes) + " bytes (1MiB..32MiB)");
  }
  multipull::PullOptions o;
  o.NoOverwrite = false;
  o.PerProxyConcurrency = static_cast<int>(std::min<int64_t>(f->concurrency, INT_MAX));
  o.Mirrors = f->mirrors;
  o.Insecure = f->insecure;
  o.Gateways = std::move(*gateways);
  o.Lanes = std::move(*lanes);
  o.Image = f->image;
  o.Platform = f->platform;
  o.RegistryUser = f->registry_user;
  o.RegistryPassword = f->registry_password;
  o.OutputPath = chooseOutputPath(f->output, multipull::DefaultFilename(f->image, f->platform));
  o.ChunkSize = *chunk;
  o.LocalConcurrency = local_cap;
  o.ListenAddr = f->listen;
  o.Stderr = &err;
  return runner ? runner(ctx, std::move(o)) : multipull::RunPull(ctx, std::move(o));
}

Result<void> run(const Ctx& ctx, const std::vector<std::string>& args, Writer& out, Writer& err) {
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
    return WriteString(out, std::string(kProgramName) + " " + std::string(kVersion) + "\n");
  }
  if (auto r = dotenv::Load(".env"); !r) return Fail(Error::Wrap("load .env", r.error()));
  const Environment& env = ProcessEnvironment();
  if (args.empty()) return runUI(ctx, err, env);
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "ui") {
    if (!rest.empty()) return Fail("usage: calvane-client ui");
    return runUI(ctx, err, env);
  }
  if (cmd == "search" || cmd == "tags") return runCatalogCommand(ctx, cmd, rest, out, err);
  if (cmd == "assist") return runAssistCommand(ctx, rest, err, env);
  if (cmd == "pull") return runPullCommand(ctx, rest, err, env);
  return runPullCommand(ctx, args, err, env);
}

int exitCode(const Error& e, Writer& err) {
  if (!e || e.Is(flags::ErrHelp)) return 0;
  if (e.Is(ErrCanceled)) return 130;
  (void)WriteString(err, "error: " + e.message() + "\n");
  return 1;
}

int Main(const std::vector<std::string>& args, Writer& out, Writer& err, const RunFunc& fn) {
  auto sig = platform::SignalContext::Notify(Background());
  if (!sig) return exitCode(sig.error(), err);
  auto r = fn((*sig)->ctx(), args, out, err);
  int code = exitCode(ErrorOf(r), err);
  sig->reset();  // the handler stays until here, absorbing further signals
  return code;
}

}  // namespace calvane::cli
