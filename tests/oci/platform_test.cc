/*
 * Pins down which platform texts are accepted, how they are normalised and how a refused one is
 * reported. ParsePlatform is strict and yields linux/amd64 or linux/arm64, while CouldBePlatform
 * judges only whether a text resembles a platform, so it also accepts some that the parser
 * refuses. The last test covers recognising a mismatch error inside a chain.
 */
#include "oci/platform.h"

#include <gtest/gtest.h>

namespace calvane::oci {
namespace {

TEST(ParsePlatform, Accepted) {
  struct Case {
    std::string in, text, arch;
  };
  // Blank text means linux/amd64, outer whitespace is dropped, and x86_64 and aarch64 are aliases.
  // The v8 variant is dropped after linux/arm64.
  const Case cases[] = {
      {"", "linux/amd64", "amd64"},
      {"   ", "linux/amd64", "amd64"},
      {"linux/amd64", "linux/amd64", "amd64"},
      {" linux/arm64\t", "linux/arm64", "arm64"},
      {"amd64", "linux/amd64", "amd64"},
      {"x86_64", "linux/amd64", "amd64"},
      {"linux/x86_64", "linux/amd64", "amd64"},
      {"arm64", "linux/arm64", "arm64"},
      {"aarch64", "linux/arm64", "arm64"},
      {"linux/aarch64", "linux/arm64", "arm64"},
      {"linux/arm64/v8", "linux/arm64", "arm64"},
      {"linux/aarch64/v8", "linux/arm64", "arm64"},
  };
  for (const auto& c : cases) {
    auto p = ParsePlatform(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->text, c.text);
    // The remaining fields stay empty, so linux/arm64/v8 gives the same value as linux/arm64.
    EXPECT_EQ(p->platform, (Platform{"linux", c.arch, "", "", {}}));
  }
}

TEST(ParsePlatform, Rejected) {
  // Matching is case-sensitive, and the message quotes the trimmed text. The v8 suffix needs the
  // system in front, so arm64/v8 alone is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"Linux/AMD64", "unsupported platform \"Linux/AMD64\" (supported: linux/amd64, linux/arm64)"},
      {" linux/arm/v7 ", "unsupported platform \"linux/arm/v7\" (supported: linux/amd64, linux/arm64)"},
      {"linux", "unsupported platform \"linux\" (supported: linux/amd64, linux/arm64)"},
      {"windows/amd64", "unsupported platform \"windows/amd64\" (supported: linux/amd64, linux/arm64)"},
      {"ARM64", "unsupported platform \"ARM64\" (supported: linux/amd64, linux/arm64)"},
      {"linux/arm64/v7", "unsupported platform \"linux/arm64/v7\" (supported: linux/amd64, linux/arm64)"},
      {"arm64/v8", "unsupported platform \"arm64/v8\" (supported: linux/amd64, linux/arm64)"},
      {"linux/amd64/", "unsupported platform \"linux/amd64/\" (supported: linux/amd64, linux/arm64)"},
  };
  for (const auto& [in, msg] : cases) {
    auto p = ParsePlatform(in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().message(), msg);
  }
}

TEST(CouldBePlatform, ShapeOfAPlatform) {
  // Characters alone do not decide: ppc64le and s3cret are both letters and digits, yet only the
  // first passes.
  const std::pair<std::string, bool> cases[] = {
      {"linux/arm/v7", true}, {"windows/amd64", true}, {"Linux/AMD64", true}, {"ppc64le", true},
      {"", true},             {"s3cret", false},       {"hunter2!", false},   {"linux//arm64", false},
      {"a/b/c/d", false},     {"my pass", false},      {"linux/arm64/v8/x", false}, {"foo/bar", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CouldBePlatform(in), want) << in;
}

TEST(ErrPlatformMismatch, FoundInChain) {
  Error e = Error::WrapMessage("image platform mismatch: got linux/arm64, want linux/amd64", kErrPlatformMismatch);
  EXPECT_TRUE(Is(Error::Wrap("resolve", e), kErrPlatformMismatch));
  // The same words without the sentinel do not match, so recognition never rests on the message
  // text.
  EXPECT_FALSE(Is(Error::New("image platform mismatch"), kErrPlatformMismatch));
}

}  // namespace
}  // namespace calvane::oci
