// Help, the manual page and the bash completion, all made from the command
// table so that they cannot drift apart.
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/calvane-client/commands.h"
#include "oci/platform.h"

namespace calvane::cli {

namespace {

// Starts in lower case and has no final period because it continues a sentence after the program
// name; callers that need a period add it.
constexpr std::string_view kProgramPurpose =
    "pulls one container image for one platform from a registry, its mirrors or gateways, and writes it as a "
    "Docker image archive";
// The version switch has no entry in the command table, so UsageHeading inserts this text by hand.
constexpr std::string_view kVersionSynopsis = "-V | --version (print the client version and exit)";
constexpr std::string_view kEnvFileNote =
    "Variables may also be set in a .env file in the current folder; a variable already set, even to an empty "
    "value, is never changed by it.";

// Placed inside the parentheses after "Progress line" in both help and the man page, hence no
// capital and no period.
constexpr std::string_view kProgressLineNote =
    "on standard error, redrawn in place on a terminal and cut between fields to its width; elsewhere a line "
    "every 5 seconds";

// An empty environment: help texts made for files (man page) never show a
// value of the machine that built them.
const Environment& NoEnvironment() {
  // Each lookup answers nullopt, meaning unset and not merely empty, and the deployment loader
  // succeeds with a default Deployment, so building options from it meets no error.
  static const Environment kEnv{[](const std::string&) { return std::optional<std::string>(); },
                               [] { return Result<Deployment>(Deployment{}); }};
  return kEnv;
}

// A command without options yields an empty set, which spares callers a test; calling an empty
// std::function would throw. The set is built anew on each call because the defaults depend on
// env.
std::unique_ptr<flags::FlagSet> OptionsOf(const Command& c, const Environment& env) {
  auto fs = NewCommandFlagSet();
  if (c.options) c.options(*fs, env);
  return fs;
}

// Both branches are lvalues of the same type, so no list is copied. The reference may point into c
// and must not outlive it.
const std::vector<ExitCodeHelp>& ExitCodesOf(const Command& c) {
  return c.exit_codes.empty() ? CommonExitCodes() : c.exit_codes;
}

// The code is left-aligned in five columns, so 130 is followed by two spaces and 0 by four, and
// the meanings line up.
std::string ExitCodeText(const std::vector<ExitCodeHelp>& codes) {
  std::string out = "Exit codes:\n";
  for (const auto& e : codes) out += fmt::format("  {:<5}{}\n", e.code, e.meaning);
  return out;
}

// Every variable a built command reads, once, in table order.
std::vector<EnvVarHelp> AllEnvironment() {
  std::vector<EnvVarHelp> out;
  std::set<std::string> seen;
  for (const auto& c : Commands()) {
    if (!c.built) continue;
    for (const auto& e : c.environment) {
      // The whole name string is the key, so a grouped entry such as "HTTPS_PROXY, HTTP_PROXY,
      // NO_PROXY" counts as one. The first wording wins and later ones are dropped.
      if (seen.insert(e.name).second) out.push_back(e);
    }
  }
  return out;
}

using flags::Roff;

// Nothing is quoted or escaped, and the result lands inside double quotes in the bash script, so
// the words must contain no spaces or shell metacharacters.
std::string ShellWords(const std::vector<std::string>& words) { return Join(words, " "); }

}  // namespace

std::string UsageHeading() { return UsageHeading(Commands()); }

std::string UsageHeading(const std::vector<Command>& commands) {
  std::vector<std::string> lines;
  for (int line = 0; line <= static_cast<int>(HeadingLine::kOthers); ++line) {
    std::vector<std::string> parts;
    if (line == static_cast<int>(HeadingLine::kVersion)) parts.emplace_back(kVersionSynopsis);
    for (const auto& c : commands) {
      if (c.built && static_cast<int>(c.heading) == line) parts.push_back(c.synopsis);
    }
    if (!parts.empty()) lines.push_back(Join(parts, " | "));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += (i == 0 ? "Usage: " : "       ") + std::string(kProgramName) + " " + lines[i] + "\n";
  }
  return out;
}

std::string CommandHelp(const Command& c, const Environment& env) {
  std::string out = c.purpose + ".\n\n";
  if (!c.description.empty()) out += c.description + "\n\n";
  // Either text ends with a newline, which the option list needs because it is appended directly
  // after it.
  out += c.usage.empty() ? UsageHeading() : c.usage;
  out += OptionsOf(c, env)->DefaultsText();
  if (!c.examples.empty()) {
    out += "\nExamples:\n";
    for (const auto& e : c.examples) out += "  " + e.command + "\n      " + e.meaning + "\n";
  }
  if (!c.progress_fields.empty()) {
    out += "\nProgress line (" + std::string(kProgressLineNote) + "):\n";
    for (const auto& f : c.progress_fields) out += "  " + f.name + "\n      " + f.meaning + "\n";
  }
  if (!c.environment.empty()) {
    out += "\nEnvironment:\n";
    for (const auto& e : c.environment) out += "  " + e.name + "\n      " + e.meaning + "\n";
    out += "  " + std::string(kEnvFileNote) + "\n";
  }
  out += "\n" + ExitCodeText(ExitCodesOf(c));
  return out;
}

std::string ProgramHelp() {
  std::string out = fmt::format("{} {} {}.\n\n", kProgramName, kVersion, kProgramPurpose);
  out += UsageHeading();
  out += "\nCommands:\n";
  for (const auto& c : Commands()) {
    // Names are padded to eight columns. The longest ones, "search" and "assist", have six letters
    // and leave two spaces; a name of eight or more would touch its purpose.
    if (c.built) out += fmt::format("  {:<8}{}\n", c.name, c.purpose);
  }
  out += fmt::format("\nRun \"{0} help COMMAND\" (or \"{0} COMMAND -h\") for its options, examples and "
                     "environment.\n\n",
                     kProgramName);
  out += ExitCodeText(CommonExitCodes());
  return out;
}

std::string HelpHint(std::string_view command) {
  if (command.empty()) return fmt::format("Run \"{} -h\" for the commands.", kProgramName);
  return fmt::format("Run \"{} {} -h\" for the options.", kProgramName, command);
}

// Texts taken from the table pass through Roff, while the macros around them, such as .SH and .TP,
// are written raw so that they stay requests. Variables and exit codes are gathered in sections
// for the whole program instead of being repeated under each command.
std::string ManPage() {
  std::string out;
  // The date field is left empty, so the page does not change with the day it is made.
  out += fmt::format(".TH CALVANE\\-CLIENT 1 \"\" \"{} {}\" \"User Commands\"\n", kProgramName, kVersion);
  out += ".SH NAME\n" + Roff(std::string(kProgramName)) + " \\- " + Roff(kProgramPurpose) + "\n";
  std::string synopsis;
  for (auto line : Split(UsageHeading(), "\n")) {
    // Cuts off "Usage: " or the padding by starting at the program name. UsageHeading puts that
    // name in each line, so find succeeds; on npos, substr would throw. The empty piece after the
    // last newline is skipped first for the same reason.
    if (!line.empty()) synopsis += std::string(TrimSpace(line.substr(line.find(kProgramName)))) + "\n";
  }
  out += ".SH SYNOPSIS\n.nf\n" + Roff(synopsis) + "\n.fi\n";
  out += ".SH DESCRIPTION\n" + Roff(std::string(kProgramName) + " " + std::string(kProgramPurpose) + ".") + "\n";
  out += ".SH COMMANDS\n";
  for (const auto& c : Commands()) {
    if (!c.built) continue;
    out += ".SS " + Roff(c.name) + "\n" + Roff(c.purpose + ".") + "\n";
    if (!c.description.empty()) out += ".PP\n" + Roff(c.description) + "\n";
    out += flags::RoffOptions(*OptionsOf(c, NoEnvironment()));
    if (!c.examples.empty()) {
      out += ".PP\nExamples:\n";
      for (const auto& e : c.examples) {
        out += ".TP\n.B " + Roff(e.command) + "\n" + Roff(e.meaning) + "\n";
      }
    }
    if (!c.progress_fields.empty()) {
      out += ".PP\n" + Roff("Progress line (" + std::string(kProgressLineNote) + "):") + "\n";
      for (const auto& f : c.progress_fields) out += ".TP\n.B " + Roff(f.name) + "\n" + Roff(f.meaning) + "\n";
    }
  }
  out += ".SH ENVIRONMENT\n";
  for (const auto& e : AllEnvironment()) out += ".TP\n.B " + Roff(e.name) + "\n" + Roff(e.meaning) + "\n";
  out += ".PP\n" + Roff(kEnvFileNote) + "\n";
  out += ".SH FILES\n";
  out += ".TP\n.B .env\nsettings for the program, read from the current folder\n";
  out += ".TP\n.B " + Roff("~/.config/calvane/deployment.env, " + std::string(kSystemDeploymentFile)) + "\n" +
         Roff("the deployment's default gateways (" + std::string(kDeploymentGatewaysKey) + ", " +
              std::string(kDeploymentUserKey) + ", " + std::string(kDeploymentPasswordKey) +
              "), used when no gateway URL is given") +
         "\n";
  out += ".SH EXIT STATUS\n";
  // There is one exit status section for all commands, so the shorter text for 130 from
  // PlainExitCodes does not appear here.
  for (const auto& e : CommonExitCodes()) out += fmt::format(".TP\n.B {}\n{}\n", e.code, Roff(e.meaning));
  return out;
}

// One pass over the built commands collects the words and a case arm for each; the script's frame
// is then written around them. Text with a dollar sign is left for bash to expand at completion
// time.
std::string BashCompletion() {
  std::vector<std::string> words;
  std::string cases;
  for (const auto& c : Commands()) {
    if (!c.built) continue;
    words.push_back(c.name);
    std::vector<std::string> options, with_value;
    auto fs = OptionsOf(c, NoEnvironment());
    fs->VisitAll([&](const flags::Flag& f) {
      options.push_back("-" + f.name);
      // Options that take a value are listed with one and two dashes, so the script knows that the
      // word after them is not another option. Boolean ones need no such entry.
      if (!f.value->IsBool()) with_value.push_back("-" + f.name + "|--" + f.name);
    });
    cases += "    " + c.name + ")\n";
    // After help only a command name makes sense, and only as the second word, so the option
    // handling below is skipped.
    if (c.name == "help") {
      cases += "      [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
               "      return ;;\n";
      continue;
    }
    // With no such options the joined pattern would be empty, and a case arm without a pattern is
    // a bash syntax error.
    if (!with_value.empty()) {
      cases += "      case $prev in\n";
      // Bash takes the first arm that matches, so the file and platform arms must precede the
      // general one, which may list the same options.
      cases += "        -o|--o|-output|--output|-proxy-file|--proxy-file) COMPREPLY=($(compgen -f -- \"$cur\")); "
               "return ;;\n";
      cases += "        -p|--p|-platform|--platform) COMPREPLY=($(compgen -W \"" +
               ShellWords(oci::SupportedPlatforms()) + "\" -- \"$cur\")); return ;;\n";
      // Returning without candidates offers no option names where a value is due; "complete -o
      // default" then falls back to file names.
      cases += "        " + Join(with_value, "|") + ") return ;;\n";
      cases += "      esac\n";
    }
    cases += "      [[ $cur == -* ]] && COMPREPLY=($(compgen -W \"" + ShellWords(options) + " $extra\" -- \"$cur\"))\n";
    cases += "      return ;;\n";
  }
  std::string out = "# bash completion for calvane-client\n";
  out += "_calvane_client() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  local commands=\"" + ShellWords(words) + "\"\n";
  // Starting from pull covers command lines that leave the word out: in "calvane-client nginx -p",
  // nginx matches no command, cmd stays pull, and the platforms are offered next.
  out += "  local cmd=pull extra=\n";
  out += "  if [[ $COMP_CWORD -eq 1 && $cur != -* ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n";
  out += "    return\n";
  out += "  fi\n";
  // The program-wide switches are offered only in the first position. There a word starting with a
  // dash matches no command, so they appear together with the pull options.
  out += "  [[ $COMP_CWORD -eq 1 ]] && extra=\"-V --version -h --help\"\n";
  out += "  case ${COMP_WORDS[1]} in\n";
  out += "    " + Join(words, "|") + ") cmd=${COMP_WORDS[1]} ;;\n";
  out += "  esac\n";
  out += "  case $cmd in\n";
  out += cases;
  out += "  esac\n";
  out += "}\n";
  out += "complete -o default -F _calvane_client calvane-client\n";
  return out;
}

}  // namespace calvane::cli
