/*
 * Runs the file functions against real files in temporary folders, and ends with a check of how
 * descriptors are classified as devices or terminals. Open File handles are used for positioned
 * access, locks and space reservation, while free functions work on paths for whole-file reads,
 * moves and folder creation. Failures are checked by error kind, and in places by exact message,
 * because callers can tell cases such as a held lock or an existing target apart only by that
 * kind.
 */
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
  // Growing the empty file to 100 bytes first gives it its final size, so the two writes can come
  // in either order. The one at 96 ends exactly at 100.
  ASSERT_TRUE(f->Truncate(100));
  EXPECT_EQ(*f->Size(), 100);
  ASSERT_TRUE(f->WriteAt(std::string_view("tail"), 96));
  ASSERT_TRUE(f->WriteAt(std::string_view("head"), 0));
  ASSERT_TRUE(f->Sync());
  char buf[8];
  // The buffer takes 8 bytes, but only 100 - 96 = 4 are left.
  EXPECT_EQ(*f->ReadAt(buf, 96), 4u) << "short only at the end";
  EXPECT_EQ(std::string(buf, 4), "tail");
  // A read that starts past the end gives zero bytes and no error.
  EXPECT_EQ(*f->ReadAt(buf, 200), 0u);
  ASSERT_TRUE(f->ReadAt(std::span<char>(buf, 4), 0));
  EXPECT_EQ(std::string(buf, 4), "head");
  ASSERT_TRUE(f->Close());
  auto whole = ReadFile(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100u);
  EXPECT_EQ(whole->substr(96), "tail");
  // A file one byte over the limit is refused, not cut short.
  EXPECT_FALSE(ReadFile(p, 99)) << "limit";
}

TEST(FilesTest, ErrorsNameOperationAndPath) {
  TempDir dir;
  auto r = ReadFile(dir.str() + "/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.str() + "/missing: no such file or directory");
  // Besides the readable message, the error keeps both the portable kind and the raw errno.
  EXPECT_TRUE(r.error().Is(kErrNotExist));
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
}

TEST(FilesTest, RangeLockExcludesOtherOpensEvenInOneProcess) {
  TempDir dir;
  std::string p = dir.str() + "/ui.lock";
  auto a = File::OpenReadWrite(p);
  // Two separate opens are the point here. Classic POSIX record locks belong to the process, so b
  // would get the range too, and closing any descriptor of the file would drop a's lock.
  auto b = File::OpenReadWrite(p);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->TryLockRange(0, 1));
  auto held = b->TryLockRange(0, 1);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kErrLocked));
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

// Where the program writes its own file, nothing but a regular file is
// opened: a link is not followed (its target stays as it was), and a FIFO
// or device is refused without waiting on it.
TEST(FilesTest, OpenRegularRefusesLinksFifosDevicesAndFolders) {
  TempDir dir;
  const std::string target = dir.str() + "/target", missing = dir.str() + "/missing";
  calvane::testing::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (dir.str() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(missing.c_str(), (dir.str() + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.str() + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string kind;  // empty: opens
  } cases[] = {
      {target, ""},
      {dir.str() + "/new", ""},
      {dir.str() + "/link", "a symbolic link"},
      {dir.str() + "/dangling", "a symbolic link"},
      {dir.str() + "/fifo", "a FIFO"},
      {"/dev/null", "a device"},
      {dir.str(), "a directory"},
  };
  for (const auto& c : cases) {
    // Each mode has its own trap: a plain read-only open of a FIFO waits for a writer, a
    // write-only one waits for a reader, and O_CREAT through a dangling link would create the
    // link's target.
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT, O_RDWR | O_CREAT}) {
      SCOPED_TRACE(c.path + " flags " + std::to_string(flags));
      // Without O_CREAT the new file cannot be opened, as it does not exist until the next round
      // creates it.
      if (c.path.ends_with("/new") && !(flags & O_CREAT)) continue;
      auto f = File::OpenRegular(c.path, flags, 0600);
      if (c.kind.empty()) {
        ASSERT_TRUE(f) << f.error().message();
        // The caller must get a descriptor in blocking mode, or later reads could fail with
        // EAGAIN.
        EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0) << "reads block again";
        continue;
      }
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(kErrNotRegular));
      EXPECT_EQ(f.error().message(), c.path + " is " + c.kind + ", not a regular file");
      // The check by path must agree with OpenRegular on every refused kind.
      auto refused = RefuseNonRegular(c.path);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Is(kErrNotRegular));
    }
  }
  EXPECT_EQ(calvane::testing::ReadFile(target), "keep");
  EXPECT_FALSE(Exists(missing)) << "a dangling link's target is never created";
  EXPECT_TRUE(RefuseNonRegular(target));
  EXPECT_TRUE(RefuseNonRegular(missing)) << "a missing path is no refusal";
}

TEST(FilesTest, DuplicateKeepsTheLockAfterTheOriginalCloses) {
  TempDir dir;
  std::string p = dir.str() + "/out.part";
  auto a = File::OpenReadWrite(p);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->TryLockRange(0, 0));
  // A duplicate shares the open file with the original, and the lock belongs to that open file. It
  // therefore lasts until both are closed, whereas b below is a separate open and has to compete
  // for it.
  auto copy = a->Duplicate();
  ASSERT_TRUE(copy) << copy.error().message();
  ASSERT_TRUE(a->Close());
  auto b = File::OpenReadWrite(p);
  ASSERT_TRUE(b);
  auto held = b->TryLockRange(0, 0);
  ASSERT_FALSE(held) << "the copy still holds the lock";
  EXPECT_TRUE(held.error().Is(kErrLocked));
  ASSERT_TRUE(copy->Close());
  EXPECT_TRUE(b->TryLockRange(0, 0)) << "the last copy releases it";
}

TEST(FilesTest, AllocateReservesBlocksAndKeepsContents) {
  TempDir dir;
  auto f = File::OpenReadWrite(dir.str() + "/part");
  ASSERT_TRUE(f);
  constexpr int64_t kSize = 4 << 20;
  ASSERT_TRUE(f->Truncate(kSize));
  // This small write lets the test see that reserving space leaves existing bytes alone.
  ASSERT_TRUE(f->WriteAt(std::string_view("data"), 1000));
  auto sparse = f->AllocatedBytes();
  ASSERT_TRUE(sparse);
  ASSERT_TRUE(f->Allocate(kSize)) << "the test folder's file system reserves space";
  auto reserved = f->AllocatedBytes();
  ASSERT_TRUE(reserved);
  EXPECT_GE(*reserved, kSize);
  // Equality is allowed, since a file system may have given the file all its blocks before the
  // reservation.
  EXPECT_GE(*reserved, *sparse);
  EXPECT_EQ(*f->Size(), kSize) << "the size is unchanged";
  char buf[4];
  ASSERT_TRUE(f->ReadAt(buf, 1000));
  EXPECT_EQ(std::string(buf, 4), "data");
  auto free = FreeSpace(dir.str());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
  EXPECT_FALSE(FreeSpace(dir.str() + "/missing/x"));
}

TEST(FilesTest, MoveNoReplaceRefusesExistingTarget) {
  TempDir dir;
  std::string from = dir.str() + "/a", to = dir.str() + "/b";
  ASSERT_TRUE(WriteFile(from, "new"));
  ASSERT_TRUE(WriteFile(to, "old"));
  // A refused move must leave both files as they were, which the next checks confirm before
  // RenameReplace overwrites the target.
  auto r = MoveNoReplace(from, to);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrExist));
  EXPECT_EQ(*ReadFile(from), "new");
  EXPECT_EQ(*ReadFile(to), "old");
  ASSERT_TRUE(RenameReplace(from, to));
  EXPECT_EQ(*ReadFile(to), "new");
  EXPECT_FALSE(Exists(from));
  // The previous rename freed the name in from, so the same call now succeeds in the other
  // direction.
  ASSERT_TRUE(MoveNoReplace(to, from));
  EXPECT_EQ(*ReadFile(from), "new");
  EXPECT_FALSE(Exists(to));
  // Neither path exists at this point, so the error can only be about the missing source.
  EXPECT_TRUE(MoveNoReplace(dir.str() + "/none", to).error().Is(kErrNotExist));
}

TEST(FilesTest, MkdirAllAndCreateTemp) {
  TempDir dir;
  std::string deep = dir.str() + "/x/y/z";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  ASSERT_TRUE(MkdirAll(deep + "/", 0700)) << "existing folder is fine";
  struct stat st;
  // The outermost new folder is checked, because the mode must apply to the parents created on the
  // way and not just to the last one.
  ASSERT_EQ(stat((dir.str() + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFile(deep + "/file", ""));
  EXPECT_FALSE(MkdirAll(deep + "/file")) << "a file is no folder";
  // A file in the middle of the path fails just as one at its end does.
  EXPECT_FALSE(MkdirAll(deep + "/file/sub"));

  // The star is replaced by a part that differs on each call, so the same pattern gives two files.
  auto t1 = CreateTemp(deep, "ui.json.*.tmp");
  auto t2 = CreateTemp(deep, "ui.json.*.tmp");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1->path(), t2->path());
  std::string name = t1->path().substr(deep.size() + 1);
  EXPECT_TRUE(name.starts_with("ui.json.") && name.ends_with(".tmp")) << name;
  ASSERT_EQ(fstat(t1->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(t1->Write(std::string_view("x")));
  // A pattern with a slash is refused, which keeps the file inside the given folder.
  EXPECT_FALSE(CreateTemp(deep, "a/b*"));
  // Without a star the name still begins with the given text.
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
  // /dev/null is a character device but no terminal, so the two checks must differ on it.
  EXPECT_TRUE(IsCharDevice(null_fd));
  EXPECT_FALSE(IsTerminal(null_fd));
  EXPECT_FALSE(IsCharDevice(file_fd));
  EXPECT_FALSE(IsCharDevice(fds[1]));
  // A width of zero stands for a descriptor that is no terminal.
  EXPECT_EQ(TerminalWidth(file_fd), 0);
  EXPECT_EQ(TerminalWidth(fds[1]), 0);
  for (int fd : {null_fd, file_fd, fds[0], fds[1]}) close(fd);
}

}  // namespace
}  // namespace calvane::platform
