#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/utf8.h"

namespace calvane {

namespace {

void WriteString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // As a signed char, a byte of 0x80 or more would be negative and pass the ASCII test below.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    auto [r, size] = DecodeRune(std::string_view(s).substr(i));
    // The size tells an invalid byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8 and is copied as it stands.
    if (r == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // These two separators count as line ends in older JavaScript, so a raw one could break JSON
      // placed in a script.
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s, i, size);
    }
    i += size;
  }
  out += '"';
}

void Write(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, int depth,
           bool pretty) {
  auto newline = [&](int d) {
    if (!pretty) return;
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; k++) out += indent;
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += JSONFloatText(v.get<double>()); break;
    case Json::value_t::string: WriteString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, e, prefix, indent, depth + 1, pretty);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out += pretty ? ": " : ":";
        Write(out, it.value(), prefix, indent, depth + 1, pretty);
      }
      newline(depth);
      out += '}';
      break;
    }
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::discarded: break;
  }
}

}  // namespace

std::string JSONFloatText(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";  // JSON has no such number; never produced here
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, p);
    // The exponent without a leading zero: e-7, not e-07.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, p);
}

std::string EncodeJSON(const Json& v) {
  std::string out;
  Write(out, v, "", "", 0, false);
  return out;
}

std::string EncodeJSONIndented(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, v, prefix, indent, 0, true);
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace calvane
