// The .env file: KEY=VALUE lines that fill in environment variables which
// are not set yet.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace calvane::dotenv {

// Longest line accepted, in bytes without the newline.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// "line too long": a line beyond kMaxLineBytes stops the reading.
extern const Error kErrLineTooLong;

// Sets every variable of the file that the environment does not have yet
// (a variable set to the empty text counts as set, and its line is not
// examined further). A missing file is no error. Errors name the file and
// line: "PATH:N: expected KEY=VALUE", "PATH:N: empty key", "PATH:N: <value error>".
Result<void> Load(const std::string& path);

struct Entry {
  std::string key;
  std::string value;
  int line = 0;
};

// The assignments of a file by the same rules, without looking at or changing
// the environment. A missing file gives no entries.
Result<std::vector<Entry>> ReadFile(const std::string& path);

// The value rules: quoted ('...' literal, "..." with \n \r \t and \x escapes),
// or unquoted with a " #" comment cut off. Fails with "unterminated quoted value".
Result<std::string> ParseValue(std::string_view raw);

// Reads lines from r (path names it in messages). For each assignment, skip
// is asked first with the key; when it says no, the value is parsed and given
// to apply, whose error is reported with the line.
using SkipFunc = std::function<bool(const std::string& key)>;
using ApplyFunc = std::function<Result<void>(const std::string& key, const std::string& value, int line)>;
Result<void> Scan(Reader& r, const std::string& path, const SkipFunc& skip, const ApplyFunc& apply);

}  // namespace calvane::dotenv
