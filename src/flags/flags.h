// Command-line option sets: one or two
// dashes, "-name value" or "-name=value", booleans that never take the next
// argument, aliases, help, and usage printed to a chosen writer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace calvane::flags {

// "flag: help requested": -h or -help when neither is defined.
extern const Error kErrHelp;
// Wrapped by every parse error (undefined option, bad value, missing
// argument), so a command can tell a usage mistake from its own failures.
extern const Error kErrBadUsage;

// The value behind an option.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  // Fails with the reason only ("parse error", "value out of range").
  virtual Result<void> Set(std::string_view text) = 0;
  virtual bool IsBool() const { return false; }
  // The kind shown in the option list ("string", "int"; empty for booleans).
  virtual std::string Kind() const = 0;
};

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<Value> value;  // shared by an option and its aliases
  std::string def_value;         // the value's text when defined
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Defines an option; the returned pointer stays valid as long as the set.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  // An option with a custom value.
  void Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage);
  // Another name for target's value; whichever is given last wins.
  void Alias(const std::string& alias, const std::string& target, const std::string& usage);

  // Parses options up to the first positional argument or "--". Errors are
  // printed to the output with the usage; ErrHelp after printing the usage.
  Result<void> Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  const Flag* Lookup(std::string_view name) const;
  // Sets an option as the command line would (it then counts as given).
  Result<void> Set(std::string_view name, std::string_view value);
  // The options given on the command line, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // Every option that is no alias, in name order (the option list's entries).
  void VisitListed(const std::function<void(const Flag&)>& fn) const;
  bool IsAlias(std::string_view name) const { return alias_target_.count(std::string(name)) != 0; }
  // The option's entry name: its aliases, then itself ("-o, -output").
  std::string ListedNames(const Flag& f) const;
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

  // Where usage and errors go (standard error when unset).
  void SetOutput(Writer* w) { output_ = w; }
  Writer& Output() const;
  // Replaces the usage printer (default: "Usage of NAME:" and the option list).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Options whose default is never shown in the option list (for values
  // that may come from the environment).
  void HideDefault(const std::string& name) { hidden_defaults_.insert(name); }

  // The option list in name order, each as "  -name kind\n    \tusage (default ...)";
  // an alias is listed with its option ("  -o, -output kind").
  void PrintDefaults() const;
  // "(default ...)" as the option list shows it, "" when it shows none.
  std::string DefaultNote(const Flag& f) const;
  std::string DefaultsText() const;

 private:
  // One option of args_[0]; false when parsing stops.
  Result<bool> ParseOne();
  Error Failf(std::string message);
  void Define(Flag f);
  void PrintUsage() const;

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::set<std::string> hidden_defaults_;
  std::map<std::string, std::string> alias_target_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Writer* output_ = nullptr;
  std::function<void()> usage_;
};

// The pieces of an option's line in the option list: a name given in
// back quotes in the usage becomes the kind, and the quotes are dropped.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f);

// Text for a roff (man(7)) page: a backslash as \e, a dash as \-, and a
// line that would start with a control character made plain.
std::string Roff(std::string_view s);
// The listed options of fs as roff ".TP" entries with kind, usage and default.
std::string RoffOptions(const FlagSet& fs);

// The main of a build-time tool "TOOL man|bash-completion OUTPUT" that writes
// a program's manual page or bash completion; the exit code.
int WriteDocument(const std::vector<std::string>& args, std::string_view tool, const std::function<std::string()>& man,
                  const std::function<std::string()>& completion);

}  // namespace calvane::flags
