/*
 * Checks that ParseContentRange accepts only "bytes first-last/total" and quotes a refused header
 * in its error.
 */
#include "oci/content_range.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace calvane::oci {
namespace {

TEST(ParseContentRange, Valid) {
  struct Case {
    std::string in;
    ContentRange want;
  };
  // The last position is inclusive, so 5-5/6 is one byte, the final one of six.
  const Case cases[] = {
      {"bytes 0-99/100", {0, 99, 100}},
      {"bytes 5-5/6", {5, 5, 6}},
      {"bytes 8388608-16777215/9223372036854775807", {8388608, 16777215, INT64_MAX}},
  };
  for (const auto& c : cases) {
    auto r = ParseContentRange(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseContentRange, Rejected) {
  // "0-9/9" fails because byte 9 needs a total of at least 10. An unknown total (*) is refused
  // too, as is one that overflows 64 bits.
  const std::string cases[] = {
      "bytes 0-99/*", "bytes 5-4/10", "bytes 0-9/9", "items 0-9/10", "Bytes 0-9/10", "bytes  0-9/10",
      "bytes 0-9", "bytes 0-9/10/11", "bytes 0-1-2/10", "bytes -1-2/10", "bytes +1-2/10", "bytes 1-/10",
      "bytes 0-9/99999999999999999999", "bytes 0-9/ 10", "", "bytes */10",
  };
  for (const auto& in : cases) {
    auto r = ParseContentRange(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "invalid Content-Range " + Quote(in));
  }
}

}  // namespace
}  // namespace calvane::oci
