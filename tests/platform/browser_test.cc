/*
 * Checks that OpenBrowser hands a URL to the opener program untouched and refuses anything but web
 * URLs. A small script stands in for the browser and records its arguments.
 */
#include "platform/browser.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/process.h"

namespace calvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(BrowserTest, UrlReachesOpenerAsOneArgumentWithoutShell) {
  calvane::testing::TempDir dir;
  std::string opener = dir.str() + "/opener";
  std::string out = dir.str() + "/args";
  // The script writes to a temporary name and then renames it, so the wait below never sees a
  // half-written file.
  ASSERT_TRUE(WriteFile(opener, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + out + ".tmp\"\nmv \"" + out +
                                    ".tmp\" \"" + out + "\"\n"));
  chmod(opener.c_str(), 0755);
  // A shell would run the touch command and split at & and ;.
  std::string url = "http://127.0.0.1:1/x?a=1&b=$(touch " + dir.str() + "/pwned);c";
  ASSERT_TRUE(OpenBrowser(url, opener));
  // Waits up to 5 seconds, 500 times 10 ms, for the script to finish.
  for (int i = 0; i < 500 && !Exists(out); ++i) std::this_thread::sleep_for(10ms);
  auto got = ReadFile(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "1|" + url + "|");
  EXPECT_FALSE(Exists(dir.str() + "/pwned"));
}

TEST(BrowserTest, RefusesNonWebUrlsAndMissingOpener) {
  // /bin/true can be started, so a refusal here comes from the URL.
  for (const char* bad : {"file:///etc/passwd", "-h", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(OpenBrowser(bad, "/bin/true")) << bad;
  }
  EXPECT_FALSE(OpenBrowser("http://127.0.0.1/", "/nonexistent/opener"));
}

}  // namespace
}  // namespace calvane::platform
