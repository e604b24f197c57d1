// The program's entry: dispatch, exit codes, and the pull options with the
// helpers the browser interface's start-up shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/settings.h"
#include "egress/lane.h"
#include "flags/flags.h"
#include "multipull/assist/node.h"
#include "multipull/pull/pull.h"
#include "oci/catalog.h"
#include "oci/docker_config.h"
#include "upstream/gateway.h"

namespace calvane::cli {

inline constexpr std::string_view kProgramName = "calvane-client";
// CALVANE_VERSION comes from the project() line of the build.
inline constexpr std::string_view kVersion = "v" CALVANE_VERSION;

// The deployment's default gateway list and credentials. They have no
// built-in value: they come from a deployment file in the .env format.
struct Deployment {
  std::string gateways;
  std::string gateway_user;
  std::string gateway_password;
};
// Keys of the deployment file.
inline constexpr std::string_view kDeploymentGatewaysKey = "CALVANE_DEFAULT_GATEWAYS";
inline constexpr std::string_view kDeploymentUserKey = "CALVANE_DEFAULT_GATEWAY_USER";
inline constexpr std::string_view kDeploymentPasswordKey = "CALVANE_DEFAULT_GATEWAY_PASSWORD";
inline constexpr std::string_view kSystemDeploymentFile = "/etc/calvane-client/deployment.env";
// The user's config folder + "calvane/deployment.env", then the system file.
std::vector<std::string> DeploymentFiles();
// The first of paths that exists; none gives empty settings. Errors name the
// file and line, never a value.
Result<Deployment> LoadDeployment(const std::vector<std::string>& paths);

// What the commands read besides their arguments.
struct Environment {
  std::function<std::optional<std::string>(const std::string& name)> lookup;
  std::function<Result<Deployment>()> deployment;
  // One line of standard input, unseen on a terminal (prompt shown there);
  // unset when there is none to read.
  std::function<Result<std::string>(std::string_view prompt)> read_secret;
  // The login the Docker client saved for a registry host; unset: none.
  std::function<Result<std::optional<oci::SavedLogin>>(std::string_view registry)> saved_login;

  // The variable's value, empty when unset.
  std::string Get(const std::string& name) const;
};
// The process environment and the deployment files.
const Environment& ProcessEnvironment();

// run's signature, so tests can hand Main another command.
using RunFunc = std::function<Result<void>(const Ctx& ctx, const std::vector<std::string>& args, Writer& out,
                                           Writer& err)>;

// The dispatcher: version, .env, then the command named by args[0].
Result<void> Run(const Ctx& ctx, const std::vector<std::string>& args, Writer& out, Writer& err);
// The exit code for run's result: 0 for none or help, 130 for the interrupt
// context's cancellation, else 1 after writing "error: MESSAGE" to err.
int ExitCode(const Error& e, Writer& err);
// Installs the interrupt handling for the duration of one run and maps the
// result to an exit code.
int Main(const std::vector<std::string>& args, Writer& out, Writer& err, const RunFunc& fn = Run);

// "ui": checks the environment's gateways and proxies, then starts the
// browser interface.
Result<void> RunUI(const Ctx& ctx, Writer& err, const Environment& env);

// The pull command's checked settings.
struct PullFlags {
  std::string url;  // gateway URL text (the deployment's list when none was given)
  std::string gateway_user;
  std::string gateway_password;
  std::string image;
  std::string platform;  // normalised
  // Two or more images given: each with its platform (normalised); image
  // and platform above hold the first.
  std::vector<multipull::PullImage> images;
  std::string output;
  std::string registry_user;
  std::string registry_password;
  std::string chunk_size;  // text, parsed by ParseByteSize
  int64_t concurrency = 0;
  bool concurrency_given = false;
  std::string listen;
  std::string mirrors;
  bool insecure = false;
  std::string proxies;
  std::string proxy_file;
  bool quiet = false;  // -q: nothing but errors
  int64_t stuck_timeout = 0;  // seconds; 0 keeps waiting
  std::string cache;          // local blob store folder; "" the default, "off" none
  std::string cache_size;     // text, parsed by ParseByteSize
};

// An image argument: "IMAGE@PLATFORM" names its own platform (empty when
// none is named); "IMAGE@sha256:..." stays a digest reference.
struct ImageArgument {
  std::string image;
  std::string platform;
};
ImageArgument SplitImagePlatform(std::string_view text);

// The Docker client's saved login for the registry of image, for when
// neither the options nor the environment gave credentials. A failing file
// or helper is one warning line on err, and no login. Never printed.
std::optional<oci::Credentials> SavedRegistryLogin(std::string_view image, const Environment& env, Writer& err);

// The pull options as defined on an option set (values filled by parsing).
struct PullFlagValues {
  std::string *url, *image, *platform, *output, *user, *password, *registry_user, *registry_password,
      *chunk_size, *listen, *mirrors, *cache, *cache_size;
  int64_t *concurrency, *stuck_timeout;
  bool *insecure, *quiet, *password_stdin, *gateway_password_stdin;
};
// Defines the pull options (not the proxy options) with their defaults from env.
PullFlagValues DefinePullFlags(flags::FlagSet& fs, const Environment& env);
// Defines -proxies and -proxy-file; either pointer may be null.
void DefineProxyFlags(flags::FlagSet& fs, std::string** proxies, std::string** proxy_file);

struct ProxyFlags {
  std::string proxies;
  std::string proxy_file;
};

// Options first, then positional arguments; "--" is dropped and what follows
// it is positional. A non-boolean option takes the next argument as its value.
std::vector<std::string> ReorderArgs(const flags::FlagSet& fs, const std::vector<std::string>& args);
// Adds -proxies and -proxy-file to fs, parses the reordered args, and returns
// both trimmed; without either option on the command line both come from
// CALVANE_PROXIES and CALVANE_PROXY_FILE.
Result<ProxyFlags> ParseWithProxyFlags(flags::FlagSet& fs, const std::vector<std::string>& args,
                                       const Environment& env = ProcessEnvironment());
// The usage heading printed before the pull option list.
std::string PullUsageHeader();
Result<PullFlags> ParsePullFlags(const std::vector<std::string>& args, Writer& err,
                                 const Environment& env = ProcessEnvironment());
// How the pull command starts a run; tests replace it to see the options.
using PullRunner = std::function<Result<void>(const Ctx& ctx, multipull::PullOptions opts)>;
// runner empty: multipull::RunPull. out receives the archive for "-o -".
Result<void> RunPullCommand(const Ctx& ctx, const std::vector<std::string>& args, Writer& out, Writer& err,
                            const Environment& env = ProcessEnvironment(), const PullRunner& runner = {});
inline constexpr std::string_view kAssistCommandName = "calvane-client assist";
// How the assist command starts a run; tests replace it to see the options.
using AssistRunner = std::function<Result<void>(const Ctx& ctx, multipull::AssistOptions opts)>;
// The assist command's own options.
struct AssistFlagValues {
  int64_t* streams;
  std::string* node_id;
};
AssistFlagValues DefineAssistFlags(flags::FlagSet& fs);
// runner empty: multipull::RunAssist.
Result<void> RunAssistCommand(const Ctx& ctx, const std::vector<std::string>& args, Writer& err,
                              const Environment& env = ProcessEnvironment(), const AssistRunner& runner = {});
// The browser interface's gateways: the URL variables with the gateway login
// variables, else the deployment's defaults. nullopt when they do not parse
// (only the fact is reported, so no value reaches a message).
std::optional<std::vector<multipull::GatewayConfig>> UiGateways(const Environment& env = ProcessEnvironment());

// The catalog commands ("search" or "tags"): -n, -filter (tags), the proxy
// options; each lane in turn until one succeeds, the last error otherwise.
Result<void> RunCatalog(const Ctx& ctx, const std::string& command, const std::vector<std::string>& args,
                        Writer& out, Writer& err, const Environment& env = ProcessEnvironment());
// The catalog options as defined on an option set (values filled by parsing).
struct CatalogFlagValues {
  int64_t* rows;
  std::string* filter;  // null for "search"
};
// Defines -n (and -filter for "tags").
CatalogFlagValues DefineCatalogFlags(flags::FlagSet& fs, std::string_view command);
// Runs the command's catalog operation and writes its table to out; nothing
// is written when the operation fails.
Result<void> PrintCatalog(const Ctx& ctx, const oci::Catalog& catalog, std::string_view command, std::string_view arg,
                          std::string_view filter, Writer& out);
// One table cell: runs of Unicode white space become single blanks, other
// controls are escaped; empty gives "-".
std::string Column(std::string_view cell);
// "%.1fMiB" above 0 bytes, else "-".
std::string SizeText(int64_t bytes);

Result<std::vector<egress::Lane>> LoadLanes(const std::string& proxies, const std::string& proxy_file);
// Explicit proxies that take no connection within timeout are dropped, each
// with a warning line on err, as long as another lane takes connections;
// otherwise (or when ctx ends) the lanes are returned as they are.
std::vector<egress::Lane> DropSilentProxies(const Ctx& ctx, std::vector<egress::Lane> lanes, Writer& err,
                                            std::chrono::milliseconds timeout);
// "8MiB", "512K", "1048576"; an empty text gives the default chunk size.
Result<int64_t> ParseByteSize(std::string_view text);
// A whole number of MiB as "8MiB", for help texts and messages.
std::string MiBText(int64_t bytes);
// The first variable whose value is not blank (trimmed), else fallback.
std::string FirstEnv(const std::vector<std::string>& names, const std::string& fallback,
                     const Environment& env = ProcessEnvironment());
std::string ChooseOutputPath(const std::string& output, const std::string& default_name);

}  // namespace calvane::cli
