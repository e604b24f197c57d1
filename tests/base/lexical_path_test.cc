#include "base/lexical_path.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

TEST(CleanSlashPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"//a//b", "/a/b"}, {"/", "/"},
      {"a/../..", ".."}, {"../a/../../b", "../../b"}, {"", "."}, {"./", "."}, {"library/ubuntu", "library/ubuntu"},
      // Only "/" separates: a backslash is part of a name on every system.
      {"a\\b/../c", "c"}, {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvane
