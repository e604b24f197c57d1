/*
 * Reads KEY=VALUE lines and hands each assignment to a callback. LineReader cuts the stream into
 * bounded lines, Scan splits them and ParseValue applies the quoting rules. Load and ReadFile run
 * the same scan with different callbacks, one setting absent variables and the other collecting
 * entries. The first error ends the scan, and what was applied before it stays applied.
 */
#include "dotenv/dotenv.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace calvane::dotenv {

const Error kErrLineTooLong = Error::Sentinel("line too long");

namespace {

// Splits a stream into lines with a cap, as a line scanner with a fixed
// buffer would: the newline and a carriage return before it are dropped.
class LineReader {
 public:
  explicit LineReader(Reader& r) : r_(r) {}

  // The next line, or ErrEOF after the last one.
  Result<std::string> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // A carriage return before the newline counts towards the cap, as it is dropped only
        // afterwards.
        if (nl - pos_ > kMaxLineBytes) return Fail(kErrLineTooLong);
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return DropCR(std::move(line));
      }
      // Tested before more is read, so a line without an end cannot grow the buffered text beyond
      // 65536 + 16384 bytes.
      if (buf_.size() - pos_ > kMaxLineBytes) return Fail(kErrLineTooLong);
      if (eof_) {
        // A last line without a newline is still returned, while a final newline adds no empty
        // line.
        if (pos_ == buf_.size()) return Fail(kErrEOF);
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return DropCR(std::move(line));
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[16 * 1024];
      auto n = r_.Read(chunk);
      if (!n) {
        if (!n.error().Is(kErrEOF)) return Fail(n.error());
        eof_ = true;
      } else {
        buf_.append(chunk, *n);
      }
    }
  }

 private:
  static std::string DropCR(std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }

  Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// After a backslash n, r and t become control characters and another character stands for itself,
// so an escaped quote gives a quote. A lone backslash at the end is kept.
std::string UnescapeDoubleQuoted(std::string_view in) {
  std::string out;
  bool escaped = false;
  while (!in.empty()) {
    auto [r, n] = DecodeRune(in);
    in.remove_prefix(n);
    if (escaped) {
      escaped = false;
      if (r == 'n') {
        out += '\n';
      } else if (r == 'r') {
        out += '\r';
      } else if (r == 't') {
        out += '\t';
      } else {
        AppendRune(out, r);
      }
      continue;
    }
    if (r == '\\') {
      escaped = true;
      continue;
    }
    AppendRune(out, r);
  }
  if (escaped) out += '\\';
  return out;
}

}  // namespace

Result<std::string> ParseValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::string();
  if (v[0] == '"' || v[0] == '\'') {
    // The closing quote must be the last character, so a comment after a quoted value is an error.
    // The size test stops a single quote mark from closing itself.
    if (v.size() < 2 || v.back() != v[0]) return Fail("unterminated quoted value");
    std::string_view inner = v.substr(1, v.size() - 2);
    if (v[0] == '\'') return std::string(inner);
    return UnescapeDoubleQuoted(inner);
  }
  // The space belongs to the mark: a#b stays whole, while "a #b" gives "a".
  if (size_t c = v.find(" #"); c != std::string_view::npos) return TrimSpaceCopy(v.substr(0, c));
  return std::string(v);
}

Result<void> Scan(Reader& r, const std::string& path, const SkipFunc& skip, const ApplyFunc& apply) {
  LineReader lines(r);
  // Blank and comment lines are counted too, so the number matches the one an editor shows.
  for (int number = 1;; ++number) {
    auto raw = lines.Next();
    if (!raw) {
      if (raw.error().Is(kErrEOF)) return Ok();
      return Fail(raw.error());
    }
    std::string_view line = TrimSpace(*raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    // Only the first "=" splits: A=b=c gives the key A and the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(fmt::format("{}:{}: expected KEY=VALUE", path, number));
    std::string key = TrimSpaceCopy(line.substr(0, eq));
    if (key.empty()) return Fail(fmt::format("{}:{}: empty key", path, number));
    if (skip && skip(key)) continue;
    auto value = ParseValue(line.substr(eq + 1));
    if (!value) {
      return Fail(Error::WrapMessage(fmt::format("{}:{}: {}", path, number, value.error().message()), value.error()));
    }
    if (auto a = apply(key, *value, number); !a) {
      return Fail(Error::WrapMessage(fmt::format("{}:{}: {}", path, number, a.error().message()), a.error()));
    }
  }
}

namespace {

Result<void> ScanFile(const std::string& path, const SkipFunc& skip, const ApplyFunc& apply) {
  auto f = platform::File::Open(path);
  if (!f) {
    if (f.error().Is(platform::kErrNotExist)) return Ok();
    return Fail(f.error());
  }
  return Scan(*f, path, skip, apply);  // the file closes on every path
}

}  // namespace

Result<void> Load(const std::string& path) {
  auto present = [](const std::string& key) {
    // getenv would stop at a zero byte and could find a different, shorter name, so such a key is
    // never taken as present and goes on to SetEnv.
    return key.find('\0') == std::string::npos && std::getenv(key.c_str()) != nullptr;
  };
  auto set = [](const std::string& key, const std::string& value, int) -> Result<void> {
    return platform::SetEnv(key, value);
  };
  return ScanFile(path, present, set);
}

Result<std::vector<Entry>> ReadFile(const std::string& path) {
  std::vector<Entry> out;
  auto add = [&out](const std::string& key, const std::string& value, int line) -> Result<void> {
    out.push_back({key, value, line});
    return Ok();
  };
  // With no skip function a repeated key gives one entry per line, in file order.
  if (auto r = ScanFile(path, nullptr, add); !r) return Fail(r.error());
  return out;
}

}  // namespace calvane::dotenv
