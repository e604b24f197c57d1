/*
 * Turns the argument list into one action: help or version text, adduser, genkey, or serving with
 * the parsed options. One table of subcommands and one definition of the serve options feed the
 * dispatcher, the help, the manual page and the bash completion, so these follow a change there.
 * RunGateway picks the action and returns its exit code; the server itself is reached only through
 * the callback it is given. Results of console writes are ignored throughout.
 */
#include "cmd/calvane-gateway/cli.h"

#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/login.h"
#include "gateway/token.h"
#include "gateway/users.h"
#include "platform/console.h"
#include "platform/secret.h"

namespace calvane::gateway {

namespace {

// A fragment with no capital and no final period: the help puts the program name and version
// before it and a period after it, and the NAME section of the manual page uses it bare.
constexpr std::string_view kPurpose =
    "serves image archives to calvane-client (its -url) over the gateway protocol, pulling from registries into a "
    "blob cache";
constexpr std::string_view kServeNote =
    "Without a command it serves. Sessions need a user of the users file (Basic Auth); downloads need the "
    "session's token.";

// Options whose value names a file or a folder, for the completion.
constexpr std::string_view kFileOptions = "-users|--users|-key|--key|-tls-cert|--tls-cert|-tls-key|--tls-key";
// Both lists are pasted as case patterns into the generated script, hence the bars and the two
// spellings of each option. They are kept by hand: an option renamed in DefineServeFlags must be
// renamed here too, or it falls to the general pattern for options with a value.
constexpr std::string_view kFolderOptions = "-cache|--cache";

struct Subcommand {
  std::string_view name;
  std::string_view operands;  // "FILE NAME"
  // RunGateway compares this with the operands given before it calls run, so a handler may index
  // that far unchecked. It must agree with the words in operands, which are only shown.
  size_t count;               // how many operands it takes
  std::string_view purpose;   // one line, no final period
  std::string_view description;
  std::function<int(const std::vector<std::string>& operands, Writer& err, int in_fd)> run;
};

// operands[0] is the users file and operands[1] the user's name. The password is read from in_fd
// and not taken as an operand, where it would show in the process list.
int AddUserCommand(const std::vector<std::string>& operands, Writer& err, int in_fd) {
  const bool tty = platform::IsTerminal(in_fd);
  // The prompt and the line break after the hidden input are written only for a terminal. Piped
  // input gets neither and is read once, so a script supplies a single line.
  auto read = [&](std::string_view prompt) {
    if (tty) (void)WriteString(err, std::string(prompt));
    auto line = platform::ReadSecretLine(in_fd);
    if (tty) (void)WriteString(err, "\n");
    return line;
  };
  auto password = read("password: ");
  if (!password) return Fatal(err, password.error().message());
  // Typed unseen, so a slip is caught before it is saved.
  if (tty) {
    auto again = read("password again: ");
    if (!again) return Fatal(err, again.error().message());
    if (*again != *password) return Fatal(err, "the two passwords differ; nothing was saved");
  }
  auto ok = AddUser(operands[0], operands[1], *password);
  if (!ok) return Fatal(err, ok.error().message());
  (void)WriteString(err, fmt::format("user {} saved in {}\n", operands[1], operands[0]));
  return 0;
}

int GenKeyCommand(const std::vector<std::string>& operands, Writer& err, int) {
  if (auto ok = TokenKey::Generate(operands[0]); !ok) return Fatal(err, ok.error().message());
  return 0;
}

// A local static is built on first use and then stays in place, so the pointers from
// FindSubcommand remain valid. The order of the rows is the order in the help, the manual page and
// the completion.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> kTable = {
      {"adduser", "FILE NAME", 2, "Add a user to a users file, or replace its password",
       "The password is read from standard input; on a terminal it is not shown and is asked twice. The file is "
       "created with permissions 0600 when missing, and is written whole or not at all.",
       AddUserCommand},
      {"genkey", "FILE", 1, "Write a new token key, for several instances behind one name",
       "The key is random, written as hexadecimal text with permissions 0600; an existing file is never "
       "replaced. Give every instance the same file with -key, so that each accepts the others' tokens.",
       GenKeyCommand},
  };
  return kTable;
}

// Matches the whole name, so "add" does not find adduser, and gives null otherwise. "help" has no
// row and must be handled by the caller.
const Subcommand* FindSubcommand(std::string_view name) {
  for (const auto& c : Subcommands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool IsHelpWord(std::string_view s) { return s == "-h" || s == "-help" || s == "--help"; }
// Exact and case-sensitive: "-v" and "-version" do not match and are treated like other options.
bool IsVersionWord(std::string_view s) { return s == "-V" || s == "--version"; }

std::string VersionLine() { return fmt::format("{} {}\n", kGatewayProgram, kGatewayVersion); }

// A usage mistake: the error line and where the usage is.
int Mistake(Writer& err, std::string_view msg, std::string_view command) {
  // For adduser the hint names "calvane-gateway adduser -h"; an empty command points to the
  // program's own help.
  std::string where = command.empty() ? std::string(kGatewayProgram) : fmt::format("{} {}", kGatewayProgram, command);
  (void)WriteString(err, fmt::format("error: {}\nRun \"{} -h\" for the usage.\n", msg, where));
  return 1;
}

// Serves both parsing and listing. Pass null when only the option texts are wanted; otherwise
// *values receives the pointers to the parsed values, and the caller keeps the returned set while
// using them.
std::unique_ptr<flags::FlagSet> ServeFlagSet(ServeFlags* values) {
  // Static because the set is given its address and outlives this call. The set's own output is
  // silenced since RunGateway reports parse errors and shows the help itself.
  static DiscardWriter discard;
  auto fs = std::make_unique<flags::FlagSet>(std::string(kGatewayProgram));
  fs->SetOutput(&discard);
  fs->SetUsage([] {});
  ServeFlags f = DefineServeFlags(*fs);
  if (values) *values = f;
  return fs;
}

// The lines lack the program name, which UsageText and GatewayManPage each put in front.
std::vector<std::string> UsageLines() {
  std::vector<std::string> lines = {"-users FILE [options]   (serve)"};
  for (const auto& c : Subcommands()) lines.push_back(fmt::format("{} {}", c.name, c.operands));
  lines.emplace_back("help [COMMAND] | -h | --help | -V | --version");
  return lines;
}

std::string UsageText(const std::vector<std::string>& lines) {
  std::string out;
  // Later lines start with seven spaces, the width of "Usage: ", so that the program names line
  // up.
  for (size_t i = 0; i < lines.size(); ++i) {
    out += fmt::format("{}{} {}\n", i == 0 ? "Usage: " : "       ", kGatewayProgram, lines[i]);
  }
  return out;
}

struct NamedText {
  std::string_view name, meaning;
};
constexpr NamedText kEnvironment[] = {
    {"SSL_CERT_FILE", "a certificate file to trust for registries, instead of the system store"},
};
constexpr NamedText kExitCodes[] = {
    {"0", "success, help was shown, or the server stopped on SIGINT or SIGTERM"},
    {"1", "failure: standard error ends with one line \"error: ...\""},
};
// Only the row for 0 differs from kExitCodes, as no server runs here; the other row is reused so
// that its wording stays the same.
constexpr NamedText kCommandExitCodes[] = {
    {"0", "success, or help was shown"},
    kExitCodes[1],
};

std::string ExitCodeText(std::span<const NamedText> codes) {
  std::string out = "Exit codes:\n";
  for (const auto& e : codes) out += fmt::format("  {:<5}{}\n", e.name, e.meaning);
  return out;
}

}  // namespace

// Pass msg without the prefix and without a final newline, since both are added here.
int Fatal(Writer& err, std::string_view msg) {
  (void)WriteString(err, fmt::format("error: {}\n", msg));
  return 1;
}

// The lifetime, the cache size and the host lists stay text here and are parsed by the server, so
// a malformed one is reported there and not by the option parser. The defaults and descriptions
// are also what the help and the manual page print.
ServeFlags DefineServeFlags(flags::FlagSet& fs) {
  ServeFlags f;
  f.listen = fs.String("listen", ":8080", "address to listen on (host:port)");
  f.users_file = fs.String("users", "", "users file (calvane-gateway adduser)");
  f.key_file =
      fs.String("key", "", "token key file shared by every instance (calvane-gateway genkey); random when empty");
  f.tls_cert = fs.String("tls-cert", "", "TLS certificate chain (PEM)");
  f.tls_key = fs.String("tls-key", "", "TLS private key (PEM)");
  f.cache_dir = fs.String("cache", "", "blob cache folder (a temporary one when empty)");
  f.cache_size = fs.String("cache-size", "10GiB", "largest size of the blob cache");
  f.mirrors = fs.String("mirror", "", "registry mirror hosts, comma-separated (\"off\": the origin only)");
  f.registries = fs.String("registries", "",
                           "registries a reference may name, comma-separated host[:port] patterns (\"*.example.com\", "
                           "\"host:*\"); inner addresses only for hosts named without \"*\" (default: the public "
                           "registries of the mirror table and the mirror hosts)");
  f.token_lifetime = fs.String("token-lifetime", "12h",
                               "how long a download token opens its session (90s, 30m, 12h); instances that share "
                               "a key refuse a completed session's token only where it was completed, the others "
                               "until it expires");
  // Zero and negative numbers pass here; the server later clamps the value to 1..64.
  f.login_threads = fs.Int("login-threads", DefaultLoginThreads(),
                           "password hashes at once (each login that is not remembered costs one)");
  f.insecure = fs.Bool("insecure", false, "allow plain-HTTP registries and unchecked registry certificates");
  return f;
}

std::string GatewayHelp() {
  std::string out = fmt::format("{} {} {}.\n\n", kGatewayProgram, kGatewayVersion, kPurpose);
  out += UsageText(UsageLines());
  out += fmt::format("\n{}\n\nOptions:\n", kServeNote);
  out += ServeFlagSet(nullptr)->DefaultsText();
  out += "\nCommands:\n";
  // The name column is nine wide, so "adduser" is followed by two spaces; a name of nine or more
  // characters would run into its purpose.
  for (const auto& c : Subcommands()) out += fmt::format("  {:<9}{}\n", c.name, c.purpose);
  out += fmt::format("  {:<9}{}\n", "help", "Show this help, or a command's");
  out += fmt::format("\nRun \"{0} help COMMAND\" (or \"{0} COMMAND -h\") for a command's usage.\n", kGatewayProgram);
  out += "\nEnvironment:\n";
  for (const auto& e : kEnvironment) out += fmt::format("  {}\n      {}\n", e.name, e.meaning);
  out += "\n" + ExitCodeText(kExitCodes);
  return out;
}

// An empty result means an unknown command, and RunGateway relies on that to report a mistake.
std::string GatewayCommandHelp(std::string_view command) {
  if (command == "help") return GatewayHelp();
  const Subcommand* c = FindSubcommand(command);
  if (c == nullptr) return "";
  std::string out = fmt::format("{}.\n\n", c->purpose);
  out += UsageText({fmt::format("{} {}", c->name, c->operands)});
  out += fmt::format("\n{}\n\n", c->description);
  out += ExitCodeText(kCommandExitCodes);
  return out;
}

// The order of the tests matters, because serving is what remains when nothing earlier matched.
// Without arguments serve is called with the defaults and has to reject absent options itself.
int RunGateway(const std::vector<std::string>& args, Writer& out, Writer& err, int in_fd, const ServeFunc& serve) {
  auto show = [&](const std::string& text) {
    (void)WriteString(out, text);
    return 0;
  };
  if (args.size() == 1 && IsVersionWord(args[0])) return show(VersionLine());
  if (args.size() == 1 && IsHelpWord(args[0])) return show(GatewayHelp());
  if (!args.empty() && args[0] == "help") {
    if (args.size() == 1) return show(GatewayHelp());
    // With three or more words the text stays empty, so both mistakes share the branch below:
    // "help foo" reports an unknown command, "help a b" that one name is taken.
    std::string text = args.size() == 2 ? GatewayCommandHelp(args[1]) : "";
    if (text.empty()) {
      return Mistake(err, args.size() == 2 ? "unknown command " + Quote(args[1]) : "help takes one command name", "");
    }
    return show(text);
  }
  if (const Subcommand* c = args.empty() ? nullptr : FindSubcommand(args[0])) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Its operands are file names: an option-like word is never taken as
    // one (genkey -h must not write a key named "-h"); "--" ends options.
    if (rest.size() == 1 && rest[0] == "help") return show(GatewayCommandHelp(c->name));
    std::vector<std::string> operands;
    bool options_end = false;
    // The first "--" is dropped and what follows is an operand, so "genkey -- -h" does write a key
    // file named "-h". A lone "-" is an operand too, because of the length test.
    for (const auto& a : rest) {
      if (!options_end && a == "--") {
        options_end = true;
      } else if (!options_end && a.size() > 1 && a[0] == '-') {
        // Help may follow operands: "adduser f n -h" shows the usage and saves nothing.
        if (IsHelpWord(a)) return show(GatewayCommandHelp(c->name));
        if (IsVersionWord(a)) return show(VersionLine());
        return Mistake(err, "flag provided but not defined: " + a, c->name);
      } else {
        operands.push_back(a);
      }
    }
    if (operands.size() != c->count) {
      return Fatal(err, fmt::format("usage: {} {} {}", kGatewayProgram, c->name, c->operands));
    }
    return c->run(operands, err, in_fd);
  }
  ServeFlags f;
  // f points to values that fs fills while parsing, so fs has to stay in scope until serve
  // returns.
  auto fs = ServeFlagSet(&f);
  if (auto p = fs->Parse(args); !p) {
    // A help option among others arrives here, as the lone word was answered above. It is no
    // mistake, so the text goes to out with exit code 0.
    if (p.error().Is(flags::kErrHelp)) return show(GatewayHelp());
    return Mistake(err, p.error().message(), "");
  }
  // A misspelled command such as "addusr" ends here, since it matched no row and is left over
  // after the options.
  if (!fs->Args().empty()) return Mistake(err, "unexpected argument " + Quote(fs->Args()[0]), "");
  return serve(f, err);
}

// Texts from the tables pass through Roff, while the macros are added outside it because they must
// reach the output unchanged.
std::string GatewayManPage() {
  using flags::Roff;
  std::string out;
  // The empty third field is the date, so the page does not depend on the day it is made.
  out += fmt::format(".TH CALVANE\\-GATEWAY 1 \"\" \"{} {}\" \"User Commands\"\n", kGatewayProgram, kGatewayVersion);
  out += ".SH NAME\n" + Roff(std::string(kGatewayProgram)) + " \\- " + Roff(kPurpose) + "\n";
  std::string synopsis;
  for (const auto& line : UsageLines()) synopsis += fmt::format("{} {}\n", kGatewayProgram, line);
  // Filling is off between .nf and .fi, which keeps each usage on its own line.
  out += ".SH SYNOPSIS\n.nf\n" + Roff(synopsis) + ".fi\n";
  out += ".SH DESCRIPTION\n" + Roff(fmt::format("{} {}. {}", kGatewayProgram, kPurpose, kServeNote)) + "\n";
  out += ".SH OPTIONS\n" + flags::RoffOptions(*ServeFlagSet(nullptr));
  out += ".SH COMMANDS\n";
  for (const auto& c : Subcommands()) {
    out += ".SS " + Roff(fmt::format("{} {}", c.name, c.operands)) + "\n" +
           Roff(fmt::format("{}. {}", c.purpose, c.description)) + "\n";
  }
  out += ".SH ENVIRONMENT\n";
  for (const auto& e : kEnvironment) out += ".TP\n.B " + Roff(e.name) + "\n" + Roff(e.meaning) + "\n";
  out += ".SH FILES\n.TP\n.B " + Roff("/usr/lib/systemd/system/calvane-gateway.service") + "\n" +
         Roff("a systemd unit (under the install prefix; /usr in the Debian package), installed but not enabled: it "
              "needs its users file and key first") +
         "\n";
  out += ".SH EXIT STATUS\n";
  for (const auto& e : kExitCodes) out += ".TP\n.B " + Roff(e.name) + "\n" + Roff(e.meaning) + "\n";
  return out;
}

std::string GatewayBashCompletion() {
  std::vector<std::string> words, options, with_value;
  for (const auto& c : Subcommands()) words.emplace_back(c.name);
  // "help" must stay last: the subcommand pattern below is made by dropping the last word, leaving
  // adduser|genkey.
  words.emplace_back("help");
  ServeFlagSet(nullptr)->VisitAll([&](const flags::Flag& f) {
    options.push_back("-" + f.name);
    // Boolean options take no value, so the word after one is completed like a fresh argument.
    if (!f.value->IsBool()) with_value.push_back("-" + f.name + "|--" + f.name);
  });
  std::string out = "# bash completion for calvane-gateway\n";
  out += "_calvane_gateway() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  local commands=\"" + Join(words, " ") + "\"\n";
  out += "  case ${COMP_WORDS[1]} in\n";
  out += "    help)\n";
  out += "      [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n";
  out += "      return ;;\n";
  std::vector<std::string> subcommands(words.begin(), words.end() - 1);
  out += "    " + Join(subcommands, "|") + ")\n";
  out += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"-h --help\" -- \"$cur\")); "
         "else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n";
  out += "      return ;;\n";
  out += "  esac\n";
  out += "  case $prev in\n";
  // The file and folder patterns must precede the general one, as bash takes the first match and
  // "-users" is in both.
  out += "    " + std::string(kFileOptions) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  out += "    " + std::string(kFolderOptions) + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
  out += "    " + Join(with_value, "|") + ") return ;;\n";
  out += "  esac\n";
  out += "  if [[ $cur == -* ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"" + Join(options, " ") + " -h --help -V --version\" -- \"$cur\"))\n";
  out += "  elif [[ $COMP_CWORD -eq 1 ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n";
  out += "  fi\n";
  out += "}\n";
  // With "-o default" bash turns to its own file name completion when the function offers nothing.
  out += "complete -o default -F _calvane_gateway calvane-gateway\n";
  return out;
}

}  // namespace calvane::gateway
