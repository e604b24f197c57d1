#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "clientui/instance.h"
#include "cmd/calvane-client/cli.h"
#include "cmd/calvane-client/commands.h"
#include "dotenv/dotenv.h"
#include "egress/transport.h"
#include "multipull/pull/filename.h"
#include "oci/reference.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/secret.h"
#include "platform/signals.h"

namespace calvane::cli {

Result<void> RunUI(const Ctx& ctx, Writer& err, const Environment& env) {
  auto gateways = UiGateways(env);
  if (!gateways) return Fail("invalid Gateway configuration in environment");
  auto lanes = LoadLanes(TrimSpaceCopy(env.Get("CALVANE_PROXIES")), TrimSpaceCopy(env.Get("CALVANE_PROXY_FILE")));
  if (!lanes) return Fail("invalid proxy configuration in environment");
  auto saved = [&env, &err](std::string_view image) -> std::optional<clientui::Credentials> {
    auto login = SavedRegistryLogin(image, env, err);
    if (!login) return std::nullopt;
    return clientui::Credentials{login->username, login->password};
  };
  return clientui::Run(ctx, err, std::move(*gateways), std::move(*lanes), saved);
}

namespace {

// No argument at all: the browser interface.
Result<void> RunWithoutArguments(const Ctx& ctx, Writer&, Writer& err, const Environment& env) {
  return RunUI(ctx, err, env);
}

bool IsHelpWord(std::string_view s) { return s == "-h" || s == "-help" || s == "--help"; }

// Runs a command; its help request is answered here on standard output, and
// a usage mistake is marked so that the error line gets a pointer to -h.
Result<void> Dispatch(const Command& c, const CommandCall& call) {
  auto r = c.run(call);
  if (r) return r;
  const Error& e = r.error();
  if (e.Is(flags::kErrHelp)) {
    if (auto w = WriteString(call.out, CommandHelp(c, call.env)); !w) return Fail(w.error());
    // The help error is passed on although the help was printed; ExitCode turns it into 0 without
    // a message.
    return r;
  }
  // A mistake that already carries a UsageMistake keeps it, so the hint still names the command it
  // was made for. The first error goes along as the cause.
  if (e.Is(flags::kErrBadUsage) && e.As<UsageMistake>() == nullptr) {
    return Fail(Error::WithPayload(e.message(), UsageMistake{c.name}, e));
  }
  return r;
}

}  // namespace

// The order is the precedence: the user's own file comes before the system one. Without a
// configuration folder only the system file is left.
std::vector<std::string> DeploymentFiles() {
  std::vector<std::string> out;
  if (auto cfg = platform::UserConfigDir()) out.push_back(*cfg + "/calvane/deployment.env");
  out.emplace_back(kSystemDeploymentFile);
  return out;
}

// The first file that exists decides alone, and nothing is merged from later ones. If it cannot be
// read, the result is an error, not a silent move to the next file. With no file at all the
// settings are empty.
Result<Deployment> LoadDeployment(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!platform::Exists(p)) continue;
    auto entries = dotenv::ReadFile(p);
    if (!entries) return Fail(Error::Wrap("load deployment settings", entries.error()));
    Deployment d;
    // Kept apart from the values, because an empty first assignment must also block later ones.
    // Testing the text for emptiness would let a second line replace it.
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
  static const Environment kEnv{
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [] { return LoadDeployment(DeploymentFiles()); },
      [](std::string_view prompt) -> Result<std::string> {
        const bool tty = platform::IsTerminal(0);
        if (tty) (void)WriteString(platform::Stderr(), std::string(prompt));
        auto line = platform::ReadSecretLine(0);
        if (tty) (void)WriteString(platform::Stderr(), "\n");
        return line;
      },
      [](std::string_view registry) -> Result<std::optional<oci::SavedLogin>> {
        const char* dir = std::getenv("DOCKER_CONFIG");
        auto file = oci::DockerConfigFile(dir ? dir : "");
        if (!file) return std::optional<oci::SavedLogin>();
        return oci::FindSavedLogin(*file, registry, oci::SystemCredentialHelpers());
      },
  };
  return kEnv;
}

// Follows the same precedence as ParsePullFlags, but without options: a URL variable first, then
// the deployment. nullopt means that a setting is wrong, and the reason is lost here.
std::optional<std::vector<multipull::GatewayConfig>> UiGateways(const Environment& env) {
  std::string text = FirstEnv({"CALVANE_URL", "CALVANE_URLS"}, "", env);
  std::string user = env.Get("CALVANE_AUTH_USER");
  std::string password = env.Get("CALVANE_AUTH_PASSWORD");
  // The deployment replaces user and password together with the URL, so credentials from the
  // variables do not go to gateways they were not set for.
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

namespace {

// The registry login of f's image: the given one, else the Docker client's
// saved login for its registry.
multipull::PullImage LoginFor(const PullFlags& f, bool no_gateway, const Environment& env, Writer& warn) {
  multipull::PullImage out{f.image, f.platform, f.registry_user, f.registry_password};
  if (!out.registry_user.empty() || !out.registry_password.empty()) return out;
  if (auto saved = SavedRegistryLogin(f.image, env, warn)) {
    // A saved login serves only this process: with -listen and no gateway
    // the helpers would need it, and they never get one.
    if (!f.listen.empty() && no_gateway) {
      (void)WriteString(warn, "note: the saved Docker login is not used with -listen and no gateway\n");
    } else {
      out.registry_user = saved->username;
      out.registry_password = saved->password;
    }
  }
  return out;
}

}  // namespace

Result<void> RunPullCommand(const Ctx& ctx, const std::vector<std::string>& args, Writer& out, Writer& err,
                            const Environment& env, const PullRunner& runner) {
  auto f = ParsePullFlags(args, err, env);
  if (!f) return Fail(f.error());
  auto gateways = multipull::ParseGatewayConfigs(f->url, f->gateway_user, f->gateway_password);
  if (!gateways) return Fail(gateways.error());
  auto lanes = LoadLanes(f->proxies, f->proxy_file);
  if (!lanes) return Fail(lanes.error());
  // Receive-only only when -c 0 was written (it then needs -listen).
  int local_cap = f->concurrency_given && f->concurrency == 0 ? 0 : -1;
  auto chunk = ParseByteSize(f->chunk_size);
  if (!chunk) return Fail(Error::WrapMessage("invalid -chunk-size " + Quote(f->chunk_size) + ": " +
                                                 chunk.error().message(),
                                             chunk.error()));
  if (*chunk < settings::kChunkSizeMinBytes || *chunk > settings::kChunkSizeMaxBytes) {
    return Fail("-chunk-size must be between " + std::to_string(settings::kChunkSizeMinBytes) + " and " +
                std::to_string(settings::kChunkSizeMaxBytes) + " bytes (" + MiBText(settings::kChunkSizeMinBytes) +
                ".." + MiBText(settings::kChunkSizeMaxBytes) + ")");
  }
  multipull::PullOptions o;
  o.no_overwrite = false;
  o.per_proxy_concurrency = static_cast<int>(std::min<int64_t>(f->concurrency, INT_MAX));
  o.mirrors = f->mirrors;
  o.insecure = f->insecure;
  o.gateways = std::move(*gateways);
  o.lanes = std::move(*lanes);
  o.image = f->image;
  o.platform = f->platform;
  static DiscardWriter no_warnings;
  Writer& warn = f->quiet ? static_cast<Writer&>(no_warnings) : err;
  auto login = LoginFor(*f, o.gateways.empty(), env, warn);
  o.registry_user = login.registry_user;
  o.registry_password = login.registry_password;
  o.output_path = ChooseOutputPath(f->output, multipull::DefaultFilename(f->image, f->platform));
  o.chunk_size = *chunk;
  auto cache_size = f->cache_size.empty() ? Result<int64_t>(blobstore::kDefaultCapBytes) : ParseByteSize(f->cache_size);
  if (!cache_size) {
    return Fail(Error::WrapMessage(
        "invalid -cache-size " + Quote(f->cache_size) + ": " + cache_size.error().message(), cache_size.error()));
  }
  auto cache = multipull::ChooseCache(f->cache, *cache_size);
  if (!cache) return Fail(cache.error());
  o.cache_dir = cache->dir;
  o.cache_size = cache->size;
  o.local_concurrency = local_cap;
  o.listen_addr = f->listen;
  o.no_progress_timeout = std::chrono::seconds(f->stuck_timeout);
  // -q: the run's lines are dropped; the error line comes from ExitCode.
  static DiscardWriter quiet;
  o.stderr_writer = f->quiet ? static_cast<Writer*>(&quiet) : &err;
  if (!f->images.empty()) {
    if (!f->registry_user.empty()) {
      // Credentials typed for one registry never travel to another.
      std::set<std::string> registries;
      for (const auto& img : f->images) {
        if (auto ref = oci::ParseReference(img.image)) registries.insert(ref->registry);
      }
      if (registries.size() > 1) {
        return Fail(fmt::format("registry credentials are for one registry, but the images come from {}",
                                Join(std::vector<std::string>(registries.begin(), registries.end()), ", ")));
      }
    }
    std::vector<multipull::PullImage> images;
    for (const auto& img : f->images) {
      PullFlags one = *f;
      one.image = img.image;
      images.push_back(LoginFor(one, o.gateways.empty(), env, warn));
      images.back().platform = img.platform;
    }
    const bool one_each = f->output.empty() || f->output.back() == '/' || f->output.back() == '\\' ||
                          (f->output != "-" && platform::IsDir(f->output));
    if (one_each) {
      // A folder (or none): each image gets its own archive, as one pull would write it.
      std::vector<multipull::PullOptions> pulls;
      for (const auto& img : images) {
        multipull::PullOptions one = o;
        one.image = img.image;
        one.platform = img.platform;
        one.registry_user = img.registry_user;
        one.registry_password = img.registry_password;
        one.output_path = ChooseOutputPath(f->output, multipull::DefaultFilename(img.image, img.platform));
        pulls.push_back(std::move(one));
      }
      if (runner) {
        for (auto& one : pulls) {
          if (auto r = runner(ctx, std::move(one)); !r) return r;
        }
        return Ok();
      }
      auto lanes = DropSilentProxies(ctx, std::move(o.lanes), *o.stderr_writer, egress::kLaneConnectTimeout);
      for (auto& one : pulls) one.lanes = lanes;
      return multipull::RunPulls(ctx, std::move(pulls));
    }
    o.images = std::move(images);
    o.output_path = f->output;
  }
  if (f->output == "-") {
    // As docker save: the archive goes to standard output once verified;
    // the part file lives in the cache folder, so a rerun resumes it.
    if (&out == &platform::Stdout() && platform::IsTerminal(1)) {
      return Fail("refusing to write the archive to a terminal; redirect standard output or name a file with -o");
    }
    auto cache = platform::UserCacheDir();
    if (!cache) return Fail(Error::Wrap("-o -", cache.error()));
    std::string dir = *cache + "/calvane";
    if (auto r = platform::MkdirAll(dir, 0700); !r) return Fail(Error::Wrap("-o -", r.error()));
    o.output_path = dir + "/" + (o.images.empty() ? multipull::DefaultFilename(f->image, f->platform)
                                                   : multipull::DefaultBundleFilename(o.images));
    o.stdout_writer = &out;
  }
  if (runner) return runner(ctx, std::move(o));
  o.lanes = DropSilentProxies(ctx, std::move(o.lanes), *o.stderr_writer, egress::kLaneConnectTimeout);
  return multipull::RunPull(ctx, std::move(o));
}

// The tests go from special to general: version, no arguments, help, known command, likely typing
// mistake, and last a pull. For a command its own word is removed from the arguments, while the
// final case passes them whole, so "ubuntu:22.04 -q" works without "pull".
Result<void> Run(const Ctx& ctx, const std::vector<std::string>& args, Writer& out, Writer& err) {
  // Answered before .env is read, so a broken file there cannot keep the version from being shown.
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
    return WriteString(out, std::string(kProgramName) + " " + std::string(kVersion) + "\n");
  }
  if (auto r = dotenv::Load(".env"); !r) return Fail(Error::Wrap("load .env", r.error()));
  const Environment& env = ProcessEnvironment();
  if (args.empty()) return RunWithoutArguments(ctx, out, err, env);
  if (args.size() == 1 && IsHelpWord(args[0])) return WriteString(out, ProgramHelp());
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // A word that is no command gives null here. The last line uses the result for "pull" without a
  // test, so the table must always contain that command.
  if (const Command* c = FindCommand(word)) return Dispatch(*c, CommandCall{ctx, rest, out, err, env});
  if (std::string near = MistypedCommand(word); !near.empty()) {
    // Never sent to a registry as an image; "pull WORD" still is.
    return Fail(Error::WithPayload(fmt::format("unknown command {}; did you mean {}? To pull an image of that "
                                               "name, write: {} pull {}",
                                               Quote(word), Quote(near), kProgramName, word),
                                   UsageMistake{""}));
  }
  // Any other first word is an image reference or a pull option.
  return Dispatch(*FindCommand("pull"), CommandCall{ctx, args, out, err, env});
}

int ExitCode(const Error& e, Writer& err) {
  if (!e || e.Is(flags::kErrHelp)) return 0;
  if (e.Is(kErrCanceled)) return 130;
  // Errors quote servers; whatever escaped their own check stays text here.
  std::string text = "error: " + EscapeControl(e.message(), true) + "\n";
  if (const auto* m = e.As<UsageMistake>()) text += (m->hint.empty() ? HelpHint(m->command) : m->hint) + "\n";
  (void)WriteString(err, text);
  return 1;
}

// fn does the actual work and gets a context tied to the signals. If the handler cannot be
// installed, fn is not called and the error alone decides the exit code.
int Main(const std::vector<std::string>& args, Writer& out, Writer& err, const RunFunc& fn) {
  auto sig = platform::SignalContext::Notify(Background());
  if (!sig) return ExitCode(sig.error(), err);
  auto r = fn((*sig)->ctx(), args, out, err);
  int code = ExitCode(ErrorOf(r), err);
  sig->reset();  // the handler stays until here, absorbing further signals
  return code;
}

}  // namespace calvane::cli
