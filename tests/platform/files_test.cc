#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/errors.h"
#include "support/process.h"

namespace calvane::platform {
namespace {

using calvane::testing::TempDir;

TEST(FilesTest, PositionedReadsWritesSizeAndSync) {
  TempDir dir;
  std::string p = dir.str() + "/part";
  auto f = File::OpenReadWrite(p);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Truncate(100));
  EXPECT_EQ(*f->Size(), 100);
  ASSERT_TRUE(f->WriteAt(std::string_view("tail"), 96));
  ASSERT_TRUE(f->WriteAt(std::string_view("head"), 0));
  ASSERT_TRUE(f->Sync());
  char buf[8];
  EXPECT_EQ(*f->ReadAt(buf, 96), 4u) << "short only at the end";
  EXPECT_EQ(std::string(buf, 4), "tail");
  EXPECT_EQ(*f->ReadAt(buf, 200), 0u);
  ASSERT_TRUE(f->ReadAt(std::span<char>(buf, 4), 0));
  EXPECT_EQ(std::string(buf, 4), "head");
  ASSERT_TRUE(f->Close());
  auto whole = ReadFile(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100u);
  EXPECT_EQ(whole->substr(96), "tail");
  EXPECT_FALSE(ReadFile(p, 99)) << "limit";
}

TEST(FilesTest, ErrorsNameOperationAndPath) {
  TempDir dir;
  auto r = ReadFile(dir.str() + "/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.str() + "/missing: no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
}

TEST(FilesTest, RangeLockExcludesOtherOpensEvenInOneProcess) {
  TempDir dir;
  std::string p = dir.str() + "/ui.lock";
  auto a = File::OpenReadWrite(p);
  auto b = File::OpenReadWrite(p);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->TryLockRange(0, 1));
  auto held = b->TryLockRange(0, 1);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(ErrLocked));
  EXPECT_TRUE(b->TryLockRange(1, 1)) << "other ranges are free";
  {
    // Closing another descriptor of the same file keeps a's lock.
    auto c = File::Open(p);
    ASSERT_TRUE(c);
  }
  EXPECT_FALSE(b->TryLockRange(0, 1));
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(b->TryLockRange(0, 1)) << "closing releases";
}

TEST(FilesTest, MoveNoReplaceRefusesExistingTarget) {
  TempDir dir;
  std::string from = dir.str() + "/a", to = dir.str() + "/b";
  ASSERT_TRUE(WriteFile(from, "new"));
  ASSERT_TRUE(WriteFile(to, "old"));
  auto r = MoveNoReplace(from, to);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrExist));
  EXPECT_EQ(*ReadFile(from), "new");
  EXPECT_EQ(*ReadFile(to), "old");
  ASSERT_TRUE(RenameReplace(from, to));
  EXPECT_EQ(*ReadFile(to), "new");
  EXPECT_FALSE(Exists(from));
  ASSERT_TRUE(MoveNoReplace(to, from));
  EXPECT_EQ(*ReadFile(from), "new");
  EXPECT_FALSE(Exists(to));
  EXPECT_TRUE(MoveNoReplace(dir.str() + "/none", to).error().Is(ErrNotExist));
}

TEST(FilesTest, MkdirAllAndCreateTemp) {
  TempDir dir;
  std::string deep = dir.str() + "/x/y/z";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  ASSERT_TRUE(MkdirAll(deep + "/", 0700)) << "existing folder is fine";
  struct stat st;
  ASSERT_EQ(stat((dir.str() + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFile(deep + "/file", ""));
  EXPECT_FALSE(MkdirAll(deep + "/file/sub"));

  auto t1 = CreateTemp(deep, "ui.json.*.tmp");
  auto t2 = CreateTemp(deep, "ui.json.*.tmp");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1->path(), t2->path());
  std::string name = t1->path().substr(deep.size() + 1);
  EXPECT_TRUE(name.starts_with("ui.json.") && name.ends_with(".tmp")) << name;
  ASSERT_EQ(fstat(t1->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(t1->Write(std::string_view("x")));
  EXPECT_FALSE(CreateTemp(deep, "a/b*"));
  auto plain = CreateTemp(deep, "state");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->path().starts_with(deep + "/state"));
}

TEST(ConsoleTest, CharacterDevicesAndWidth) {
  TempDir dir;
  int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_TRUE(WriteFile(dir.str() + "/f", "x"));
  int file_fd = open((dir.str() + "/f").c_str(), O_RDONLY);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(IsCharDevice(null_fd));
  EXPECT_FALSE(IsTerminal(null_fd));
  EXPECT_FALSE(IsCharDevice(file_fd));
  EXPECT_FALSE(IsCharDevice(fds[1]));
  EXPECT_EQ(TerminalWidth(file_fd), 0);
  EXPECT_EQ(TerminalWidth(fds[1]), 0);
  for (int fd : {null_fd, file_fd, fds[0], fds[1]}) close(fd);
}

}  // namespace
}  // namespace calvane::platform
