// A secret line read from a pipe, as --password-stdin gets it from a script.
#include "platform/secret.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace calvane::platform {
namespace {

Result<std::string> ReadFromPipe(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  auto r = ReadSecretLine(fds[0]);
  close(fds[0]);
  return r;
}

TEST(SecretLineTest, OneLineWithoutItsEnd) {
  struct Case {
    std::string input, want;  // want empty with error: the read fails
    std::string error;
  } cases[] = {
      {"s3cret\nnext line", "s3cret", ""},
      {"s3cret\r\n", "s3cret", ""},  // a file saved with Windows line ends
      {"no line end", "no line end", ""},
      {"", "", ""},
      {std::string(4096, 'x') + "\n", std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), "", "secret line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    auto r = ReadFromPipe(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace calvane::platform
