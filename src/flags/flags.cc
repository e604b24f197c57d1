/*
 * Parses command-line options into typed values and renders the same definitions as help text and
 * manual page source. Defining a flag stores a shared value object under its name and, for the
 * built-in kinds, hands the caller a pointer into it; parsing writes through that object, so the
 * caller sees the result without a lookup. An alias is a second entry sharing the value of its
 * target, and listings fold it into the target's line. Flags must be defined before parsing, and
 * aliases after their targets. Parsing stops at the first argument that is not an option, leaving
 * it and the rest in args_.
 */
#include "flags/flags.h"

#include <limits>

#include "base/text.h"
#include "platform/console.h"
#include "platform/files.h"

namespace calvane::flags {

// Returned when help is asked for and no flag of that name is defined; the usage text has been
// printed by then.
const Error kErrHelp = Error::Sentinel("flag: help requested");
const Error kErrBadUsage = Error::Sentinel("flag: bad usage");

namespace {

const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

class StringValue : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::string String() const override { return v_; }
  Result<void> Set(std::string_view text) override {
    v_ = std::string(text);
    return Ok();
  }
  std::string Kind() const override { return "string"; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

// Only the listed spellings are accepted, so "yes" or "tRUE" fails and leaves the old value in
// place. The empty kind keeps a value placeholder out of the help text.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  std::string String() const override { return v_ ? "true" : "false"; }
  Result<void> Set(std::string_view t) override {
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      v_ = true;
    } else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      v_ = false;
    } else {
      return Fail(kParseError);
    }
    return Ok();
  }
  bool IsBool() const override { return true; }
  std::string Kind() const override { return ""; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base in use, so the caller's test against the base refuses the character.
  return 99;
}

// 64-bit integers with the base from the prefix: sign, 0x/0o/0b or leading-0
// octal prefixes, single underscores between digits or after a prefix.
Result<int64_t> ParseIntBase0(std::string_view s) {
  if (s.empty()) return Fail(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and stays decimal. "010" gives 8, "0_7" gives 7, "09"
  // fails because 9 is no octal digit, and "0x" fails because nothing is left after the prefix.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  if (s.empty()) return Fail(kParseError);
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  // What came before the current character: 'p' a prefix, '_' an underscore,
  // '\0' nothing, else a digit. An underscore must follow a prefix or a digit.
  char last = prefixed ? 'p' : '\0';
  for (char c : s) {
    if (c == '_') {
      if (last == '\0' || last == '_') return Fail(kParseError);
      last = c;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return Fail(kParseError);
    // After an overflow the scan goes on without adding up, so a bad character later in the text
    // is still reported as a parse error rather than a range error.
    if (!overflow) {
      // Tests before multiplying, so v never wraps. In base 10 with the positive limit, v =
      // 922337203685477580 may still take the digit 7, but with 8 the quotient drops to
      // 922337203685477579 and the value is out of range.
      if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
    last = c;
  }
  if (last == '_') return Fail(kParseError);
  if (overflow) return Fail(kRangeError);
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

class IntValue : public Value {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  std::string String() const override { return std::to_string(v_); }
  Result<void> Set(std::string_view t) override {
    auto r = ParseIntBase0(t);
    if (!r) return Fail(r.error());
    v_ = *r;
    return Ok();
  }
  std::string Kind() const override { return "int"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

// The text of a default that is not worth showing: the zero value of its kind.
bool IsZeroDefault(const Flag& f) {
  // Kinds other than bool and int, including those added through Var, count as zero when their
  // default text is empty.
  const std::string& d = f.def_value;
  if (f.value->IsBool()) return d == "false";
  if (f.value->Kind() == "int") return d == "0";
  return d.empty();
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

Writer& FlagSet::Output() const { return output_ ? *output_ : platform::Stderr(); }

void FlagSet::Define(Flag f) {
  std::string n = f.name;
  // Defining a name again replaces the earlier flag.
  formal_[n] = std::move(f);
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  auto v = std::make_shared<StringValue>(def);
  // The pointer stays valid as long as some Flag, the alias copies included, still holds the value
  // object.
  std::string* p = v->ptr();
  Define({name, usage, v, def});
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto v = std::make_shared<BoolValue>(def);
  bool* p = v->ptr();
  Define({name, usage, v, v->String()});
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto v = std::make_shared<IntValue>(def);
  int64_t* p = v->ptr();
  Define({name, usage, v, v->String()});
  return p;
}

void FlagSet::Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage) {
  // Read before the pointer is moved away below; it records the value at definition time, so later
  // changes do not alter the default shown.
  std::string def = value->String();
  Define({name, usage, std::move(value), def});
}

void FlagSet::Alias(const std::string& alias, const std::string& target, const std::string& usage) {
  auto it = formal_.find(target);
  // An unknown target is ignored without an error.
  if (it == formal_.end()) return;
  // Copying the Flag copies the pointer to its value, not the value, so setting either name
  // changes the same storage.
  Flag f = it->second;
  f.name = alias;
  f.usage = usage;
  Define(std::move(f));
  alias_target_[alias] = target;
}

void FlagSet::VisitListed(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [n, f] : formal_) {
    if (!IsAlias(n)) fn(f);
  }
}

std::string FlagSet::ListedNames(const Flag& f) const {
  std::string out;
  for (const auto& [alias, target] : alias_target_) {
    if (target == f.name) out += "-" + alias + ", ";
  }
  return out + "-" + f.name;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? nullptr : &it->second;
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  if (it == formal_.end()) return Fail("no such flag -" + std::string(name));
  // A refused value returns here, so the flag is not marked as set.
  if (auto r = it->second.value->Set(value); !r) return r;
  actual_.insert(it->first);
  return Ok();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Flags appear under the name that was used: if "o" is an alias of "output", "-o x" visits "o"
  // and not "output".
  for (const auto& n : actual_) fn(formal_.at(n));
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [n, f] : formal_) fn(f);
}

std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& u = f.usage;
  // A name in back quotes replaces the kind: "write to `file`" gives "file" and "write to file". A
  // single back quote without a partner is left as it is.
  size_t open = u.find('`');
  if (open != std::string::npos) {
    size_t close = u.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = u.substr(open + 1, close - open - 1);
      return {name, u.substr(0, open) + name + u.substr(close + 1)};
    }
  }
  return {f.value->Kind(), u};
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [n, f] : formal_) {
    if (IsAlias(n)) continue;
    std::string b = "  " + ListedNames(f);
    auto [kind, usage] = UnquoteUsage(f);
    if (!kind.empty()) b += " " + kind;
    // One-letter options without a kind fit on the first line.
    if (b.size() <= 4) {
      // Two spaces, the dash and one letter make exactly 4 characters.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    std::string u;
    for (char c : usage) {
      if (c == '\n') {
        u += "\n    \t";
      } else {
        u += c;
      }
    }
    b += u;
    if (std::string note = DefaultNote(f); !note.empty()) b += " " + note;
    out += b + "\n";
  }
  return out;
}

std::string FlagSet::DefaultNote(const Flag& f) const {
  if (IsZeroDefault(f) || hidden_defaults_.count(f.name)) return "";
  // Text defaults are quoted and numbers are not: (default "x") but (default 8).
  bool quote = !f.value->IsBool() && f.value->Kind() == "string";
  return "(default " + (quote ? Quote(f.def_value) : f.def_value) + ")";
}

std::string Roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Escaping takes one pass over the input, so the backslash added before a "-" is not escaped
    // again.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  std::string lines;
  for (auto line : Split(out, "\n")) {
    // Roff reads a line starting with a dot or an apostrophe as a request; the zero-width "\&" in
    // front makes it plain text.
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) lines += "\\&";
    lines += line;
    lines += "\n";
  }
  // The loop ends every line with a newline, so the last one is taken off again and callers add
  // their own.
  if (!lines.empty()) lines.pop_back();
  return lines;
}

std::string RoffOptions(const FlagSet& fs) {
  std::string out;
  fs.VisitListed([&](const Flag& f) {
    auto [kind, usage] = UnquoteUsage(f);
    std::string names;
    for (const auto& name : Split(fs.ListedNames(f), ", ")) {
      names += (names.empty() ? "" : ", ") + std::string("\\fB") + Roff(name) + "\\fR";
    }
    out += ".TP\n" + names;
    if (!kind.empty()) out += " \\fI" + Roff(kind) + "\\fR";
    out += "\n" + Roff(usage);
    if (std::string note = fs.DefaultNote(f); !note.empty()) out += " " + Roff(note);
    out += "\n";
  });
  return out;
}

int WriteDocument(const std::vector<std::string>& args, std::string_view tool, const std::function<std::string()>& man,
                  const std::function<std::string()>& completion) {
  Writer& err = platform::Stderr();
  // Bad arguments return 2 and a failed write returns 1. Only the generator of the requested
  // document is called.
  if (args.size() != 2 || (args[0] != "man" && args[0] != "bash-completion")) {
    (void)WriteString(err, "usage: " + std::string(tool) + " man|bash-completion OUTPUT\n");
    return 2;
  }
  auto r = platform::WriteFile(args[1], args[0] == "man" ? man() : completion());
  if (!r) {
    (void)WriteString(err, r.error().message() + "\n");
    return 1;
  }
  return 0;
}

void FlagSet::PrintDefaults() const { (void)WriteString(Output(), DefaultsText()); }

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  (void)WriteString(Output(), name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

Error FlagSet::Failf(std::string message) {
  // The message and usage are already written when the error is returned, so a caller that prints
  // it shows it twice.
  Error e = Error::WrapMessage(message, kErrBadUsage);
  (void)WriteString(Output(), message + "\n");
  PrintUsage();
  return e;
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the text is still needed after its element is erased from args_.
  const std::string s = args_[0];
  // A lone "-" is an ordinary argument and ends the options, as does an empty one.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-o=a=b" gives the value "a=b", and "-o=" gives an empty value that
  // still counts as given.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Checked after the lookup, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {
      PrintUsage();
      return Fail(kErrHelp);
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Value& v = *it->second.value;
  // A bool never takes the next argument: "-v false" sets v to true and leaves "false" as the
  // argument that ends the options.
  if (v.IsBool()) {
    if (has_value) {
      if (auto r = v.Set(value); !r) {
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + r.error().message()));
      }
    } else {
      (void)v.Set("true");
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_[0];
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (auto r = v.Set(value); !r) {
      return Fail(Failf("invalid value " + Quote(value) + " for flag -" + name + ": " + r.error().message()));
    }
  }
  actual_.insert(name);
  return true;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto more = ParseOne();
    // Flags handled before the failing one keep their new values.
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return Ok();
}

}  // namespace calvane::flags
