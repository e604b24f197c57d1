// The command table: every command word the program knows, with the texts
// that help, the man page and the shell completion are made from. Adding a
// command is one entry in Commands() (commands.cc) plus its help texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/calvane-client/cli.h"
#include "flags/flags.h"

namespace calvane::cli {

// What a command receives: the interrupt context, the arguments after its
// word, both streams and the environment.
struct CommandCall {
  const Ctx& ctx;
  const std::vector<std::string>& args;
  Writer& out;
  Writer& err;
  const Environment& env;
};

struct EnvVarHelp {
  std::string name;
  std::string meaning;
};

struct ExampleHelp {
  std::string command;  // a full command line, starting with the program name
  std::string meaning;
};

struct ExitCodeHelp {
  int code;
  std::string meaning;
};

// The usage heading has four lines; a command's synopsis joins one of them
// (several on one line are joined with " | "). The version line is fixed.
enum class HeadingLine { kNone = -1, kInterface = 0, kVersion = 1, kPull = 2, kOthers = 3 };

struct Command {
  std::string name;
  // Built commands are advertised (heading, command list, man page,
  // completion); a reserved word that is not built yet is only dispatched.
  bool built = false;
  HeadingLine heading = HeadingLine::kNone;
  std::string synopsis;  // e.g. "pull IMAGE [options] | -image IMAGE [options]"
  std::string purpose;   // one line, no final period
  std::string description;  // what help adds after the purpose ("" = nothing)
  // The command's own usage heading ("" = the program's heading).
  std::string usage;
  // Defines the command's options, for the option list and the completion
  // (none: the command takes no options).
  std::function<void(flags::FlagSet&, const Environment&)> options;
  std::vector<ExampleHelp> examples;
  // The fields of the line the command redraws while it runs, in order.
  std::vector<EnvVarHelp> progress_fields;
  std::vector<EnvVarHelp> environment;
  std::vector<ExitCodeHelp> exit_codes;  // empty: the program's common codes
  std::function<Result<void>(const CommandCall&)> run;
};

// Every command word, in the order help lists them.
const std::vector<Command>& Commands();
// The command named exactly word, or nullptr.
const Command* FindCommand(std::string_view word);

// The exit codes of the program and of the pull.
const std::vector<ExitCodeHelp>& CommonExitCodes();
// The same for a command that saves nothing when interrupted.
const std::vector<ExitCodeHelp>& PlainExitCodes();

// An option set for a command: it prints nothing itself. Help (-h, -help)
// is printed by the dispatcher to standard output; a parse error becomes the
// command's error, followed by one line pointing at its help.
std::unique_ptr<flags::FlagSet> NewCommandFlagSet();

// The program's four-line usage heading, with only the built commands ("Usage: calvane-client ..." then "       calvane-client ...").
std::string UsageHeading();
// The same for another table (tests).
std::string UsageHeading(const std::vector<Command>& commands);
// A command's help: purpose, usage heading and option list, examples,
// environment and exit codes.
std::string CommandHelp(const Command& c, const Environment& env);
// The program's help: purpose, heading, the built commands and exit codes.
std::string ProgramHelp();
// The line printed after a usage mistake of a command.
std::string HelpHint(std::string_view command);

// A manual page in roff (man(7)) made from the same texts.
std::string ManPage();
// A bash completion script for the built commands and their options.
std::string BashCompletion();

// Marks a usage mistake of command in an error chain; ExitCode prints the
// help hint after the error line, or hint when that is set.
struct UsageMistake {
  std::string command;
  std::string hint;
};

// A first word that is no command and no image reference but a near miss
// of a command word ("pul", "serch"): the command it resembles, else "".
std::string MistypedCommand(std::string_view word);

}  // namespace calvane::cli
