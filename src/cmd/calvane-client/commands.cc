/*
 * Builds the fixed table of command words and answers lookups in it. MakeCommands fills one entry
 * per word with help texts and callbacks; Commands keeps the result in a function-local static,
 * and FindCommand, MistypedCommand and the help generators read it from there. An options callback
 * declares options on a set it is handed, while a run callback receives the unparsed arguments
 * after the command word. Table order is visible to users, since help, the man page and the
 * near-miss search all walk the entries from first to last. Nothing changes the table once it is
 * built, so pointers into it stay valid.
 */
#include "cmd/calvane-client/commands.h"

#include <algorithm>

#include "oci/platform.h"

namespace calvane::cli {

namespace {

// With no argument this prints the program's help, and with exactly one built command word that
// command's help. Two or more arguments leave cmd null without a lookup, so both kinds of mistake
// reach the same failure branch, where the argument count picks the message. A word that is in the
// table but not built is reported as unknown, just like a word that is absent.
Result<void> RunHelpCommand(const CommandCall& c) {
  if (c.args.empty()) return WriteString(c.out, ProgramHelp());
  const Command* cmd = c.args.size() == 1 ? FindCommand(c.args[0]) : nullptr;
  if (cmd == nullptr || !cmd->built) {
    std::string what = c.args.size() == 1 ? "unknown command " + Quote(c.args[0]) : "help takes one command name";
    // The empty command name selects the program-wide hint: HelpHint("") points at the list of
    // commands, whereas a name would point at that command's options.
    return Fail(Error::WithPayload(what, UsageMistake{""}));
  }
  // The caller's environment goes in here, while the man page uses an empty one, so option
  // defaults in this output can reflect the user's own variables.
  return WriteString(c.out, CommandHelp(*cmd, c.env));
}

// Commands that share a heading line are joined there in the order of these entries. The
// initializers must follow the field order of Command, and a field left out keeps its default.
// This runs while the static in Commands() is being initialized, so it must not call Commands() or
// FindCommand() itself: re-entering that initialization is undefined behavior. The callbacks may
// call them, because they run only after the table exists.
std::vector<Command> MakeCommands() {
  std::vector<Command> t;

  // No argument or "ui": the browser interface. The no-argument case is
  // dispatched in run (see runWithoutArguments).
  t.push_back(Command{
      .name = "ui",
      .built = true,
      .heading = HeadingLine::kInterface,
      .synopsis = "[ui] (open the local browser interface)",
      .purpose = "Open the local browser interface",
      .description =
          "The interface is a web page in Simplified Chinese that this program serves on 127.0.0.1 only and "
          "opens in the default browser. It keeps a queue of pulls that run one at a time with live progress, "
          "remembered in ui.json in the calvane configuration folder across restarts; it searches images, lists "
          "tags, and has settings for proxies and streams that last while it runs. A second start opens the "
          "running interface instead of another one; Ctrl-C stops it.",
      .usage = "Usage: calvane-client [ui]\n",
      .run = [](const CommandCall& c) -> Result<void> {
        // The arguments exclude the command word itself, so any entry at all is surplus and is
        // refused before RunUI is entered.
        if (!c.args.empty()) return Fail("usage: calvane-client ui");
        return RunUI(c.ctx, c.err, c.env);
      },
  });

  // This entry sets no exit_codes, so ExitCodesOf falls back to the common list, whose text for
  // 130 speaks of saved progress. The completion script also relies on the word "pull": it is the
  // command assumed when the first word is no command.
  t.push_back(Command{
      .name = "pull",
      .built = true,
      .heading = HeadingLine::kPull,
      .synopsis = "pull IMAGE [options] | -image IMAGE [options]",
      .purpose = "Pull one image for one platform and write it as a Docker image archive (\"pull\" may be left "
                 "out)",
      .usage = "Usage: calvane-client pull IMAGE [options] | -image IMAGE [options]\n",
      .options =
          [](flags::FlagSet& fs, const Environment& env) {
            // The environment is passed on because defaults such as those of -url and -mirror come
            // from variables. The man page makes the same call with NoEnvironment(), which yields
            // defaults that do not depend on the machine.
            DefinePullFlags(fs, env);
            DefineProxyFlags(fs, nullptr, nullptr);
          },
      .examples =
          {
              {"calvane-client pull ubuntu:22.04", "writes ubuntu_22.04_linux_amd64.tar in the current folder"},
              {"calvane-client nginx:1.27 -p linux/arm64 -o images/", "the arm64 image, into the folder images"},
              {"calvane-client pull alpine:3.20 -o - | docker load",
               "the verified archive on standard output; a rerun resumes"},
              {"calvane-client pull registry.example.com/team/app:2.0 -u alice -P \"$TOKEN\"",
               "a private registry with a login"},
              {"echo \"$TOKEN\" | calvane-client pull registry.example.com/team/app:2.0 -u alice --password-stdin",
               "the same, with the password kept off the command line"},
              {"calvane-client pull 10.0.0.5:5000/tools/app:dev -insecure",
               "a registry that speaks plain HTTP (or has an unverified certificate)"},
              {"calvane-client pull ubuntu:22.04 -proxies http://10.0.0.2:3128,direct",
               "two lanes at once: an HTTP proxy and the direct route"},
              {"calvane-client pull ubuntu@sha256:<64 hex digits>", "one exact image, by its manifest digest"},
              {"calvane-client pull app:1 worker:1 tools:1@linux/arm64 -o bundle.tar",
               "three images in one archive, each layer once (IMAGE@PLATFORM: that image's own platform)"},
              {"calvane-client pull app:1 worker:1 -o images/", "the same images, one archive each"},
          },
      .progress_fields =
          {
              {"ready: REF (SIZE, N layers) | SOURCE (P1), ...",
               "printed once before the download: the sources that serve the same image, each with its priority "
               "(P1 is preferred over P2)"},
              {"1.2GiB/3.4GiB (35.3%)", "bytes in the archive so far, of its total size"},
              {"12.5MiB/s", "the speed over the last few seconds"},
              {"ETA 2m58s", "the time left at that speed (\"--\": not known yet); \"retrying in 12s\" while every "
                            "source waits out a failure"},
              {"L:4/4", "lanes that have a source they can use, of all lanes (a lane is a network route: direct, the "
                        "system proxy or one -proxies entry, and those of assist nodes)"},
              {"N:2", "machines taking part, this one included (only with -listen and assist nodes)"},
              {"127.0.0.1:5041:4@20.2M/s", "per source: its name, requests in flight, then its speed"},
              {"NAME:standby", "a source held back while the preferred ones keep up"},
              {"err:12", "failed requests so far (each is retried, on another source where one is left)"},
              {"last error: ...", "the newest failure, shown while nothing completes for 10 seconds"},
          },
      .environment =
          {
              {"CALVANE_URL, CALVANE_URLS", "gateway URL(s): the default of -url"},
              {"CALVANE_AUTH_USER, CALVANE_AUTH_PASSWORD", "the gateway login: defaults of -user and -password"},
              {"CALVANE_REGISTRY_USER, CALVANE_REGISTRY_PASSWORD",
               "the registry login: defaults of -registry-user (-u) and -registry-password (-P)"},
              {"DOCKER_CONFIG",
               "the folder of the Docker client's config.json (default ~/.docker): its saved login for the "
               "image's registry (auths, credHelpers, credsStore) is used when no other is given"},
              {"CALVANE_MIRRORS", "the default of -mirror"},
              {"CALVANE_PROXIES, CALVANE_PROXY_FILE",
               "proxies, used only when neither -proxies nor -proxy-file is given"},
              {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "the proxy of the system route (the default lane)"},
              {"SSL_CERT_FILE, CURL_CA_BUNDLE", "a certificate file to trust for registries and HTTPS proxies"},
              {"CALVANE_CACHE, CALVANE_CACHE_SIZE", "the defaults of -cache and -cache-size"},
              {"XDG_CACHE_HOME",
               "where \"-o -\" keeps its part file (default ~/.cache), so that a rerun resumes, and where the "
               "local layer cache is (calvane/blobs in it)"},
              {"COLUMNS", "the progress line's width when the terminal reports none"},
          },
      .run = [](const CommandCall& c) { return RunPullCommand(c.ctx, c.args, c.out, c.err, c.env); },
  });

  // Shared by search and tags, which both run through RunCatalog, and copied into each entry, so
  // an edit here shows in the help of both. In the man page, names that pull lists as well, such
  // as DOCKER_CONFIG, appear with pull's wording, because AllEnvironment keeps the first text it
  // meets.
  const std::vector<EnvVarHelp> catalog_environment = {
      {"CALVANE_CATALOG_API", "base URL of the 1ms catalog API (default https://1ms.run)"},
      {"CALVANE_HUB_API", "base URL of Docker Hub's web API (default https://hub.docker.com)"},
      {"CALVANE_MIRRORS", "mirror hosts to ask for tags (off: none; default: the built-in mirror table)"},
      {"CALVANE_REGISTRY_USER, CALVANE_REGISTRY_PASSWORD",
       "a registry login: tags then come from the image's own registry, over HTTPS only"},
      {"DOCKER_CONFIG",
       "the folder of the Docker client's config.json (default ~/.docker): tags uses its saved login for "
       "the registry when no other is given"},
      {"CALVANE_PROXIES, CALVANE_PROXY_FILE", "proxies, used only when neither -proxies nor -proxy-file is given"},
      {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "the proxy of the system route (the default lane)"},
      {"SSL_CERT_FILE, CURL_CA_BUNDLE", "a certificate file to trust for registries and HTTPS proxies"},
  };
  t.push_back(Command{
      .name = "search",
      .built = true,
      .heading = HeadingLine::kOthers,
      .synopsis = "search KEYWORD [-n 20]",
      .purpose = "Search public images: the 1ms catalog first, then Docker Hub",
      .usage = "Usage of calvane-client search:\n",
      .options =
          [](flags::FlagSet& fs, const Environment&) {
            // The same word goes to RunCatalog in this entry's run callback. The two must agree,
            // or help would list the options of one catalog command while the other one runs.
            DefineCatalogFlags(fs, "search");
            DefineProxyFlags(fs, nullptr, nullptr);
          },
      .examples =
          {
              {"calvane-client search redis", "NAME, STARS, PULLS, UPDATED and DESCRIPTION of up to 20 images"},
              {"calvane-client search bitnami -n 5", "the first five"},
          },
      .environment = catalog_environment,
      .exit_codes = PlainExitCodes(),
      .run = [](const CommandCall& c) { return RunCatalog(c.ctx, "search", c.args, c.out, c.err, c.env); },
  });
  t.push_back(Command{
      .name = "tags",
      .built = true,
      .heading = HeadingLine::kOthers,
      .synopsis = "tags IMAGE [-filter TEXT] [-n 30]",
      .purpose = "List the tags of an image with their sizes, or the platforms of one tag or digest",
      .usage = "Usage of calvane-client tags:\n",
      .options =
          [](flags::FlagSet& fs, const Environment&) {
            // As with search, this word has to match the one handed to RunCatalog below.
            DefineCatalogFlags(fs, "tags");
            DefineProxyFlags(fs, nullptr, nullptr);
          },
      .examples =
          {
              {"calvane-client tags nginx -filter alpine",
               "tags containing alpine, with their linux/amd64 and linux/arm64 sizes"},
              {"calvane-client tags nginx:1.27", "PLATFORM, SIZE and DIGEST of one tag"},
              {"calvane-client tags ghcr.io/owner/app", "a registry's own tag list, its mirrors asked first"},
          },
      .environment = catalog_environment,
      .exit_codes = PlainExitCodes(),
      .run = [](const CommandCall& c) { return RunCatalog(c.ctx, "tags", c.args, c.out, c.err, c.env); },
  });
  // The usage line takes its name from kAssistCommandName instead of repeating the text. Of the
  // two streams, run hands on only the error stream.
  t.push_back(Command{
      .name = "assist",
      .built = true,
      .heading = HeadingLine::kOthers,
      .synopsis = "assist URL",
      .purpose = "Help another machine's pull: fetch chunks over this machine's routes and upload them to it",
      .usage = "Usage of " + std::string(kAssistCommandName) + ":\n",
      .options =
          [](flags::FlagSet& fs, const Environment&) {
            DefineAssistFlags(fs);
            DefineProxyFlags(fs, nullptr, nullptr);
          },
      .examples =
          {
              {"calvane-client assist http://10.0.0.7:9234/session/<id>",
               "join the pull that printed this share URL (it was started with -listen)"},
              {"calvane-client assist http://10.0.0.7:9234/session/<id> -proxies socks5://127.0.0.1:1080 -node-id lab2",
               "help through a SOCKS5 proxy, shown as lab2 on the target"},
          },
      .environment =
          {
              {"CALVANE_PROXIES, CALVANE_PROXY_FILE",
               "proxies, used only when neither -proxies nor -proxy-file is given"},
              {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "the proxy of the system route (the default lane)"},
          },
      .exit_codes = PlainExitCodes(),
      .run = [](const CommandCall& c) { return RunAssistCommand(c.ctx, c.args, c.err, c.env); },
  });

  t.push_back(Command{
      .name = "help",
      .built = true,
      .synopsis = "help [COMMAND]",
      .purpose = "Show the program's help, or one command's options, examples and environment",
      .usage = "Usage: calvane-client help [COMMAND]\n",
      .examples = {{"calvane-client help pull", "the pull options (the same as \"calvane-client pull -h\")"}},
      .run = RunHelpCommand,
  });
  return t;
}

}  // namespace

// The table is built on the first call and shared by all later ones; initialization of a local
// static is thread-safe.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kTable = MakeCommands();
  return kTable;
}

// The match is exact and case-sensitive, so "Pull" or an empty word gives nullptr. Words that are
// not built are found too, which is why RunHelpCommand tests built separately. The pointer refers
// into the static table: it stays valid, and callers must not delete it.
const Command* FindCommand(std::string_view word) {
  for (const auto& c : Commands()) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

// Positions matter here: PlainExitCodes copies entries 0 and 1 by index, so a new code belongs
// after them.
const std::vector<ExitCodeHelp>& CommonExitCodes() {
  static const std::vector<ExitCodeHelp> kCodes = {
      {0, "success, or help was shown"},
      {1, "failure: standard error ends with one line \"error: ...\""},
      {130, "interrupted (Ctrl-C or a termination signal); a pull saves its progress first, and the same "
            "command resumes it"},
  };
  return kCodes;
}

// Success and failure keep the common wording and only the text for 130 differs. A code added to
// CommonExitCodes does not appear here by itself.
const std::vector<ExitCodeHelp>& PlainExitCodes() {
  static const std::vector<ExitCodeHelp> kCodes = {
      CommonExitCodes()[0],
      CommonExitCodes()[1],
      {130, "interrupted (Ctrl-C or a termination signal)"},
  };
  return kCodes;
}

std::unique_ptr<flags::FlagSet> NewCommandFlagSet() {
  // The set is handed this writer's address and then returned to the caller, so the writer has to
  // outlive the function; being static, it serves all sets.
  static DiscardWriter discard;
  auto fs = std::make_unique<flags::FlagSet>(std::string{kProgramName});
  fs->SetOutput(&discard);
  // An empty callback replaces the usage printer, so that parsing -h does not print a second help
  // text beside the dispatcher's.
  fs->SetUsage([] {});
  return fs;
}

namespace {

// Optimal string alignment distance: an adjacent swap counts as one edit.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates are dropping a character of a, inserting one of b, and keeping or
      // replacing the current pair.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // This can only lower the value just stored, so it must come after it. For "serach" against
      // "search", at i = j = 4 the pairs "ra" and "ar" cross, giving d[2][2] + 1 = 1 where plain
      // edits need 2. The tests i > 1 and j > 1 keep the index i - 2 from wrapping around.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// Only words made of lowercase letters are compared, so "redis7" and "Pull" give "" as well. The
// result is the first built command within its limit in table order, which need not be the closest
// one.
std::string MistypedCommand(std::string_view word) {
  // Anything with a registry, path, tag or digest part is an image.
  if (word.empty() || word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) return "";
  // An exact command word is no mistake. This pass must finish before the fuzzy one, since a word
  // could otherwise match an earlier entry, and it includes words that are not built.
  for (const auto& c : Commands()) {
    if (c.name == word) return "";
  }
  for (const auto& c : Commands()) {
    // Short words are close to many image names; allow one slip there.
    if (!c.built || c.name.size() <= 2) continue;
    // Names of three or four letters allow one edit and longer ones two: "pul" is 1 away from
    // "pull" and is accepted, and "srch" is 2 away from "search" and is accepted too, but "pl" is
    // 2 away from "pull" and is not.
    size_t allowed = c.name.size() >= 5 ? 2 : 1;
    if (EditDistance(word, c.name) <= allowed) return c.name;
  }
  return "";
}

}  // namespace calvane::cli
