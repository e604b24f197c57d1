#include "platform/helper.h"

#include <gtest/gtest.h>

#include "platform/signals.h"

namespace calvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunHelper, InputOutputAndExitCode) {
  IgnoreBrokenPipe();  // as the programs do
  struct Case {
    std::string script, input;
    size_t max_out;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"read line; echo \"got $line\"", "reg.example", 100, 0, "got reg.example\n"},
      {"cat; exit 7", "abc", 100, 7, "abc"},
      {"head -c 20000 /dev/zero | tr '\\0' x", "", 5, 0, "xxxxx"},
      // It quits without reading what it was given.
      {"exit 0", std::string(1 << 20, 'y'), 10, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunHelper({"sh", "-c", c.script}, c.input, c.max_out, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->out, c.out);
  }
}

TEST(RunHelper, MissingProgramAndNoAnswer) {
  auto missing = RunHelper({"calvane-no-such-helper-program"}, "x", 10, 60s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrProgramNotFound)) << missing.error().message();

  // Keeps its output open and never ends: stopped after the time given.
  auto silent = RunHelper({"sh", "-c", "exec sleep 600"}, "", 10, 100ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "sh gave no answer in time");
}

}  // namespace
}  // namespace calvane::platform
