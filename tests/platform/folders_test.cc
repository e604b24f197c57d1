/*
 * Checks how the home, config and downloads folders follow from HOME, XDG_CONFIG_HOME and the
 * user-dirs.dirs file. The tests change the real process environment through scoped objects, which
 * unwind in reverse order, so nested overrides end at the values found at the start.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/process.h"

namespace calvane::platform {
namespace {

// Sets or unsets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old text is copied before setenv runs, because a later setenv may invalidate the pointer
    // getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FoldersTest, ConfigAndHome) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
    EXPECT_EQ(*UserHomeDir(), "/home/u");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(*UserConfigDir(), "/cfg");
  }
  {
    // A relative value is an error, not a reason to fall back to $HOME/.config.
    ScopedEnv x("XDG_CONFIG_HOME", "rel");
    EXPECT_FALSE(UserConfigDir());
  }
  ScopedEnv nohome("HOME", std::nullopt);
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(UserHomeDir());
  EXPECT_FALSE(UserConfigDir());
  EXPECT_FALSE(DownloadsDir());
}

TEST(FoldersTest, DownloadsFromUserDirs) {
  calvane::testing::TempDir dir;
  ScopedEnv home("HOME", dir.str());
  ScopedEnv x("XDG_CONFIG_HOME", dir.str() + "/cfg");
  // The cfg folder does not exist yet, so the answer comes from HOME alone.
  EXPECT_EQ(*DownloadsDir(), dir.str() + "/Downloads") << "no user-dirs.dirs";
  ASSERT_TRUE(MkdirAll(dir.str() + "/cfg"));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", dir.str() + "/Telechargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=relative\n", dir.str() + "/Downloads"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", dir.str() + "/Downloads"},
  };
  // The file changes on each pass, so DownloadsDir has to read it afresh. $HOME is expanded and a
  // trailing slash dropped, while a relative path or a missing key falls back to $HOME/Downloads.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(dir.str() + "/cfg/user-dirs.dirs", c.text));
    EXPECT_EQ(*DownloadsDir(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace calvane::platform
