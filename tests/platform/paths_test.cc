#include "platform/paths.h"

#include <gtest/gtest.h>

namespace calvane::platform {
namespace {

// The POSIX side; tests/platform/windows_test.cc holds the Windows one.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/a/b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"//a//b", "/a/b"}, {"/", "/"},
               {"a/../..", ".."}, {"", "."}, {"out/./x.tar", "out/x.tar"}, {"dir//x.tar", "dir/x.tar"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvane::platform
