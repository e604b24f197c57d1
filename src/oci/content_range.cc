/*
 * Turns the text of a Content-Range header into three checked integers by splitting it at "/",
 * then at "-", and converting each piece.
 */
#include "oci/content_range.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/text.h"

namespace calvane::oci {
namespace {

// Digits only: no sign, no blanks.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a leading minus, so "-0" would convert to 0 and pass v < 0; the look at the
  // first character refuses it.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0 || s.front() == '-') return std::nullopt;
  return v;
}

}  // namespace

Result<ContentRange> ParseContentRange(std::string_view value) {
  auto invalid = [&] { return Fail(fmt::format("invalid Content-Range {}", Quote(value))); };
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return invalid();
  auto halves = Split(value.substr(kPrefix.size()), "/");
  if (halves.size() != 2 || halves[1] == "*") return invalid();
  auto bounds = Split(halves[0], "-");
  if (bounds.size() != 2) return invalid();
  auto first = ParseDecimal(bounds[0]);
  auto last = ParseDecimal(bounds[1]);
  auto complete = ParseDecimal(halves[1]);
  // "bytes 0-99/100" passes, but "bytes 0-100/100" fails: last is an inclusive, zero-based offset.
  if (!first || !last || !complete || *last < *first || *complete <= *last) return invalid();
  return ContentRange{*first, *last, *complete};
}

}  // namespace calvane::oci
