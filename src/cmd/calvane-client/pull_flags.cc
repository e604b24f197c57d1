#include <fmt/format.h>

#include "base/text.h"
#include "cmd/calvane-client/cli.h"
#include "cmd/calvane-client/commands.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace calvane::cli {

namespace {

constexpr std::string_view kPlatformHint = "-p is the platform (for example linux/arm64); the registry password is -P";

// Options whose defaults may come from the environment: never printed.
const char* const kSecretDefaults[] = {"url", "user", "password", "registry-user", "registry-password", "u", "P"};

}  // namespace

// An unset variable and an empty one both give "". Code that must tell them apart has to call
// lookup itself.
std::string Environment::Get(const std::string& name) const {
  auto v = lookup(name);
  return v ? *v : std::string();
}

// Moves the options with their values to the front, so that options written after the image still
// count. "ubuntu:22.04 -o x.tar -q" becomes "-o x.tar -q ubuntu:22.04". The options must already
// be defined in fs, since only their type tells whether the next word is a value.
std::vector<std::string> ReorderArgs(const flags::FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> options, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is positional here, but in "-o -" it never gets this far, because the option
    // before it has already taken it as its value.
    if (a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    options.push_back(a);
    size_t start = a.find_first_not_of('-');
    std::string name = start == std::string::npos ? std::string() : a.substr(start);
    const flags::Flag* f = fs.Lookup(name);
    // A switch takes no following word: in "-q ubuntu" the image stays positional.
    if (f && f->value->IsBool()) continue;
    // With "-c=4" the name looked up is "c=4", which finds no option, so the equals sign has to
    // show that the value is already there.
    if (a.find('=') != std::string::npos) continue;
    // The next word goes along even when it begins with a dash, and also for an unknown option, so
    // that the pair reaches the parser in its original order.
    if (i + 1 < args.size()) options.push_back(args[++i]);
  }
  // The parser stops at the first positional argument. When that one came
  // after a "--" and looks like an option, a "--" keeps it positional.
  if (!positional.empty() && positional[0].size() > 1 && positional[0][0] == '-') options.push_back("--");
  options.insert(options.end(), positional.begin(), positional.end());
  return options;
}

// Callers define their own options first, because ReorderArgs needs all of them to sort the words
// correctly.
Result<ProxyFlags> ParseWithProxyFlags(flags::FlagSet& fs, const std::vector<std::string>& args,
                                       const Environment& env) {
  std::string* proxies = nullptr;
  std::string* proxy_file = nullptr;
  DefineProxyFlags(fs, &proxies, &proxy_file);
  if (auto r = fs.Parse(ReorderArgs(fs, args)); !r) return Fail(r.error());
  ProxyFlags out{*proxies, *proxy_file};
  // Either option on the command line switches both variables off. Otherwise a file named in
  // CALVANE_PROXY_FILE would win over a list given with -proxies, since LoadLanes prefers the
  // file.
  if (!fs.IsSet("proxies") && !fs.IsSet("proxy-file")) {
    out.proxies = env.Get("CALVANE_PROXIES");
    out.proxy_file = env.Get("CALVANE_PROXY_FILE");
  }
  out.proxies = TrimSpaceCopy(out.proxies);
  out.proxy_file = TrimSpaceCopy(out.proxy_file);
  return out;
}

std::string PullUsageHeader() { return FindCommand("pull")->usage; }

PullFlagValues DefinePullFlags(flags::FlagSet& fs, const Environment& env) {
  for (const char* n : kSecretDefaults) fs.HideDefault(n);
  PullFlagValues v;
  v.url = fs.String("url", FirstEnv({"CALVANE_URL", "CALVANE_URLS"}, "", env),
                    "Calvane Gateway URL(s), comma or space separated. Use -url= to disable");
  v.image = fs.String("image", "", "OCI image reference, for example ubuntu:22.04");
  v.platform = fs.String("platform", std::string(oci::kDefaultPlatform), "image platform");
  v.output = fs.String("output", "", "output tar path or directory");
  v.user = fs.String("user", env.Get("CALVANE_AUTH_USER"), "Gateway Basic Auth username");
  v.password = fs.String("password", env.Get("CALVANE_AUTH_PASSWORD"), "Gateway Basic Auth password");
  v.registry_user = fs.String("registry-user", env.Get("CALVANE_REGISTRY_USER"), "private registry username");
  v.registry_password = fs.String("registry-password", env.Get("CALVANE_REGISTRY_PASSWORD"),
                                  "private registry password or token");
  v.chunk_size = fs.String(
      "chunk-size", MiBText(settings::kChunkSizeDefaultBytes),
      "chunk size (" + MiBText(settings::kChunkSizeMinBytes) + ".." + MiBText(settings::kChunkSizeMaxBytes) + ")");
  v.concurrency = fs.Int(
      "c", 0,
      "fixed streams (default 4 on the system or direct route, 1 per explicit proxy). Use 0 with -listen to "
      "receive only");
  v.listen = fs.String("listen", "", "enable LAN assist server, e.g. :9234 or 10.x.x.x:9234");
  v.mirrors =
      fs.String("mirror", env.Get("CALVANE_MIRRORS"), "mirror hosts, comma separated (off disables mirrors)");
  v.insecure = fs.Bool("insecure", false, "allow HTTP registries and unverified registry TLS");
  v.quiet = fs.Bool("q", false, "quiet: print nothing but errors");
  v.stuck_timeout = fs.Int("stuck-timeout", settings::kStuckTimeoutDefault.count(),
                           "seconds without a completed chunk, while every source keeps failing, before the pull "
                           "gives up and keeps its resume state (0 waits forever)");
  v.password_stdin = fs.Bool("password-stdin", false, "read the registry password from standard input (one line)");
  v.gateway_password_stdin =
      fs.Bool("gateway-password-stdin", false, "read the Gateway Basic Auth password from standard input (one line)");
  v.cache = fs.String("cache", env.Get("CALVANE_CACHE"),
                      "local layer cache folder shared by every pull (default in the user's cache folder; off "
                      "disables it)");
  v.cache_size = fs.String("cache-size", FirstEnv({"CALVANE_CACHE_SIZE"}, "20GiB", env),
                           "local layer cache size; least recently used layers are evicted beyond it");
  fs.Alias("p", "platform", "alias for -platform");
  fs.Alias("o", "output", "alias for -output");
  fs.Alias("u", "registry-user", "alias for -registry-user");
  fs.Alias("P", "registry-password", "alias for -registry-password");
  return v;
}

// Either pointer argument may be null when the caller only wants the option defined. The defaults
// are empty because ParseWithProxyFlags applies the variables after parsing.
void DefineProxyFlags(flags::FlagSet& fs, std::string** proxies, std::string** proxy_file) {
  std::string* p =
      fs.String("proxies", "", "comma-separated proxy URLs (empty uses the system proxy, direct disables it)");
  std::string* f = fs.String("proxy-file", "", "plain-text file listing one proxy URL per line");
  if (proxies != nullptr) *proxies = p;
  if (proxy_file != nullptr) *proxy_file = f;
}

Result<PullFlags> ParsePullFlags(const std::vector<std::string>& args, Writer& err, const Environment& env) {
  (void)err;  // help and usage are the dispatcher's (see NewCommandFlagSet)
  auto set = NewCommandFlagSet();
  flags::FlagSet& fs = *set;
  PullFlagValues v = DefinePullFlags(fs, env);
  std::string* url = v.url;
  std::string* image = v.image;
  std::string* platform = v.platform;
  std::string* output = v.output;
  std::string* user = v.user;
  std::string* password = v.password;
  std::string* registry_user = v.registry_user;
  std::string* registry_password = v.registry_password;
  std::string* chunk_size = v.chunk_size;
  int64_t* concurrency = v.concurrency;
  std::string* listen = v.listen;
  std::string* mirrors = v.mirrors;
  bool* insecure = v.insecure;

  auto proxy = ParseWithProxyFlags(fs, args, env);
  if (!proxy) return Fail(proxy.error());

  PullFlags out;
  out.concurrency_given = fs.IsSet("c");
  bool gateway_given = !FirstEnv({"CALVANE_URL", "CALVANE_URLS"}, "", env).empty() || fs.IsSet("url");

  const auto& rest = fs.Args();
  if (!rest.empty() && !image->empty()) {
    return Fail("specify the images either positional or with -image, not both");
  }
  std::vector<ImageArgument> given;
  if (rest.empty()) given.push_back({*image, ""});
  for (const auto& a : rest) given.push_back(SplitImagePlatform(a));

  auto parsed_platform = oci::ParsePlatform(*platform);
  if (!parsed_platform) {
    if (oci::CouldBePlatform(*platform)) return Fail(parsed_platform.error());
    // Most likely a password typed after -p out of habit: not repeated.
    return Fail(Error::WithPayload(
        fmt::format("the -platform value is no platform (supported: {})", Join(oci::SupportedPlatforms(), ", ")),
        UsageMistake{"pull", std::string(kPlatformHint)}));
  }
  std::vector<multipull::PullImage> images;
  for (const auto& g : given) {
    if (auto ref = oci::ParseReference(g.image); !ref) return Fail(ref.error());
    std::string normalised = parsed_platform->text;
    if (!g.platform.empty()) {
      auto own = oci::ParsePlatform(g.platform);
      if (!own) return Fail(Error::Wrap("image " + Quote(g.image), own.error()));
      normalised = own->text;
    }
    images.push_back({TrimSpaceCopy(g.image), normalised, "", ""});
  }

  if (*v.password_stdin && *v.gateway_password_stdin) {
    return Fail("-password-stdin and -gateway-password-stdin cannot both read standard input");
  }
  if (*v.password_stdin && (fs.IsSet("registry-password") || fs.IsSet("P"))) {
    return Fail("-password-stdin and -registry-password cannot be used together");
  }
  if (*v.gateway_password_stdin && fs.IsSet("password")) {
    return Fail("-gateway-password-stdin and -password cannot be used together");
  }
  std::string stdin_password;
  if (*v.password_stdin || *v.gateway_password_stdin) {
    if (!env.read_secret) return Fail("standard input cannot be read here");
    auto line = env.read_secret(*v.password_stdin ? "registry password: " : "Gateway password: ");
    if (!line) return Fail(line.error());
    if (line->empty()) return Fail("standard input gave an empty password");
    stdin_password = std::move(*line);
    if (*v.password_stdin) *registry_password = stdin_password;
  }

  if (registry_user->empty() != registry_password->empty()) {
    return Fail("registry credentials must include both -registry-user and -registry-password");
  }
  if (*concurrency < 0 || (*concurrency == 0 && out.concurrency_given && TrimSpace(*listen).empty())) {
    return Fail("-c must be positive, or 0 with -listen for receive-only mode");
  }
  if (*v.stuck_timeout < 0 || *v.stuck_timeout > settings::kStuckTimeoutMax.count()) {
    return Fail("-stuck-timeout must be between 0 and " + std::to_string(settings::kStuckTimeoutMax.count()) +
                " seconds");
  }
  out.stuck_timeout = *v.stuck_timeout;

  out.gateway_user = *user;
  out.gateway_password = *password;
  out.url = *url;
  if (!gateway_given) {
    auto d = env.deployment();
    if (!d) return Fail(d.error());
    out.url = d->gateways;
    out.gateway_user = d->gateway_user;
    out.gateway_password = d->gateway_password;
  }
  if (*v.gateway_password_stdin) out.gateway_password = stdin_password;
  out.url = TrimSpaceCopy(out.url);
  out.mirrors = TrimSpaceCopy(*mirrors);
  out.image = images.front().image;
  out.platform = images.front().platform;
  if (images.size() > 1) out.images = std::move(images);
  out.output = TrimSpaceCopy(*output);
  out.registry_user = TrimSpaceCopy(*registry_user);
  out.registry_password = *registry_password;
  out.chunk_size = TrimSpaceCopy(*chunk_size);
  out.concurrency = *concurrency;
  out.listen = TrimSpaceCopy(*listen);
  out.insecure = *insecure;
  out.quiet = *v.quiet;
  out.cache = TrimSpaceCopy(*v.cache);
  out.cache_size = TrimSpaceCopy(*v.cache_size);
  out.proxies = proxy->proxies;
  out.proxy_file = proxy->proxy_file;
  return out;
}

ImageArgument SplitImagePlatform(std::string_view text) {
  const size_t at = text.rfind('@');
  // A digest has its algorithm and a colon; no platform spelling has one.
  if (at == std::string_view::npos || at + 1 == text.size() || text.find(':', at) != std::string_view::npos) {
    return {std::string(text), ""};
  }
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::optional<oci::Credentials> SavedRegistryLogin(std::string_view image, const Environment& env, Writer& err) {
  if (!env.saved_login) return std::nullopt;
  auto ref = oci::ParseReference(image);
  if (!ref) return std::nullopt;
  auto login = env.saved_login(ref->registry);
  if (!login) {
    (void)WriteString(err, fmt::format("warning: {}; going on without a saved login\n", login.error().message()));
    return std::nullopt;
  }
  if (!*login) return std::nullopt;
  return (*login)->credentials;
}

// The word "direct", in any letter case, beats a proxy file. Otherwise a named file is used alone
// and the list is ignored. Both texts are expected trimmed.
Result<std::vector<egress::Lane>> LoadLanes(const std::string& proxies, const std::string& proxy_file) {
  if (proxy_file.empty() || EqualFold(proxies, "direct")) return egress::ParseProxyList(proxies);
  return egress::LoadProxyFile(proxy_file);
}

std::string MiBText(int64_t bytes) { return std::to_string(bytes >> 20) + "MiB"; }

Result<int64_t> ParseByteSize(std::string_view text) {
  auto invalid = [&] { return Fail("invalid byte size " + Quote(text)); };
  std::string s = ToUpper(TrimSpace(text));
  if (s.empty()) return settings::kChunkSizeDefaultBytes;
  int64_t unit = 1;
  auto strip_all = [&s](std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  };
  if (s.ends_with("GIB")) {
    s.resize(s.size() - 3);
    unit = int64_t{1} << 30;
  } else if (s.ends_with("GB") || s.ends_with("G")) {
    strip_all("GB");
    unit = int64_t{1} << 30;
  } else if (s.ends_with("MIB")) {
    s.resize(s.size() - 3);
    unit = 1048576;
  } else if (s.ends_with("MB") || s.ends_with("M")) {
    strip_all("MB");
    unit = 1048576;
  } else if (s.ends_with("KIB")) {
    s.resize(s.size() - 3);
    unit = 1024;
  } else if (s.ends_with("KB") || s.ends_with("K")) {
    strip_all("KB");
    unit = 1024;
  } else if (s.ends_with("B")) {
    s.pop_back();
  }
  auto n = ParseInt64(TrimSpace(s));
  if (!n || *n <= 0) return invalid();
  // A product beyond 64 bits would wrap into a wrong size.
  if (*n > INT64_MAX / unit) return invalid();
  return *n * unit;
}

// A variable holding only blanks counts as unset, so the search goes on to the next name. The
// value found is returned trimmed, the fallback as it is.
std::string FirstEnv(const std::vector<std::string>& names, const std::string& fallback, const Environment& env) {
  for (const auto& n : names) {
    std::string v = TrimSpaceCopy(env.Get(n));
    if (!v.empty()) return v;
  }
  return fallback;
}

std::string ChooseOutputPath(const std::string& output, const std::string& default_name) {
  if (output.empty()) return default_name;
  if (output.back() == '/' || output.back() == '\\') {
    // A trailing backslash names a folder too, as users of other systems write it.
    std::string dir = output;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    if (dir == "\\") dir = "/";
    return platform::CleanPath(dir + "/" + default_name);
  }
  if (platform::IsDir(output)) return platform::CleanPath(output + "/" + default_name);
  return output;
}

}  // namespace calvane::cli
