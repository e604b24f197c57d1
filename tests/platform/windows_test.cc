// The Windows side of the platform folder, run under Wine by ctest.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/helper.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "platform/signals.h"
#include "platform/windows_util.h"

namespace calvane::platform {
namespace {

// Set in the environment of a child started by LockTest: the file whose
// lock the child must find taken.
constexpr const char* kProbeEnv = "CALVANE_LOCK_PROBE";
// The child's exit codes: it saw what it was started to see, or not.
constexpr int kChildSawLock = 7;
constexpr int kChildTookLock = 8;

// A fresh folder under the temporary folder, removed with what it holds.
class Folder {
 public:
  Folder() {
    auto made = MkdirTemp("", "calvane-win-test-*");
    EXPECT_TRUE(made) << made.error().message();
    path_ = made ? *made : std::string();
  }
  ~Folder() {
    if (!path_.empty()) RemoveAll(win::LongPath(path_));
  }
  const std::string& str() const { return path_; }

 private:
  static void RemoveAll(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring p = dir + L"\\" + name;
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          RemoveAll(p);
        } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(p.c_str());
        } else {
          DeleteFileW(p.c_str());
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::string path_;
};

std::string SelfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return win::Narrow(std::wstring_view(buf, n));
}

// Runs this test program again with one test and kProbeEnv=path; its exit code.
int RunChild(const std::string& test, const std::string& path, DWORD flags = 0) {
  SetEnvironmentVariableW(win::Widen(kProbeEnv).c_str(), win::Widen(path).c_str());
  std::wstring cmd = L"\"" + win::Widen(SelfPath()) + L"\" --gtest_filter=" + win::Widen(test);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(win::Widen(kProbeEnv).c_str(), nullptr);
  if (!ok) return -1;
  // Generous: a loaded machine under Wine starts processes slowly.
  DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return waited == WAIT_OBJECT_0 ? static_cast<int>(code) : -2;
}

TEST(WindowsHelperTest, AnswerExitCodeAndMissingProgram) {
  auto echo = RunHelper({"cmd", "/c", "set /p host= & echo got %host%"}, "reg.example\r\n", 100, std::chrono::seconds(120));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->exit_code, 0);
  // What the helper read from its input comes back on its output.
  EXPECT_NE(echo->out.find("got reg.example"), std::string::npos) << echo->out;
  auto code = RunHelper({"cmd", "/c", "exit", "7"}, "", 100, std::chrono::seconds(120));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->exit_code, 7);
  auto missing = RunHelper({"calvane-no-such-helper-program"}, "x", 100, std::chrono::seconds(120));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrProgramNotFound)) << missing.error().message();
}

TEST(WindowsLockTest, TheLockExcludesASecondOpenAndASecondProcess) {
  Folder dir;
  const std::string path = dir.str() + "\\ui.lock";
  auto first = File::OpenReadWrite(path, 0600);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->TryLockRange(4096, 1));
  ASSERT_TRUE(first->Write(std::string_view("9235 token\n")));

  auto second = File::OpenReadWrite(path, 0600);
  ASSERT_TRUE(second) << "the sharing modes let a second open in: " << second.error().message();
  auto held = second->TryLockRange(4096, 1);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kErrLocked)) << held.error().message();
  char line[64] = {};
  auto n = second->ReadAt(line, 0);
  ASSERT_TRUE(n) << "the lock is past the line, which stays readable";
  EXPECT_EQ(std::string(line, *n), "9235 token\n");

  EXPECT_EQ(RunChild("WindowsLockTest.ChildProbe", path), kChildSawLock);
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(RunChild("WindowsLockTest.ChildProbe", path), kChildTookLock) << "closing releases the lock";
}

TEST(WindowsLockTest, WholeFileLockLeavesTheContentsUsableByOtherOpens) {
  Folder dir;
  const std::string path = dir.str() + "\\x.tar.part";
  auto owner = File::OpenReadWrite(path, 0600);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->TryLockRange(0, 0));
  auto writer = File::OpenRegular(path, kOpenReadWrite, 0);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->WriteAt(std::string_view("chunk"), 1 << 20)) << "writes through another open go on";
  EXPECT_TRUE(writer->TryLockRange(0, 0).error().Is(kErrLocked));
  auto dup = owner->Duplicate();
  ASSERT_TRUE(dup);
  ASSERT_TRUE(owner->Close());
  EXPECT_TRUE(writer->TryLockRange(0, 0).error().Is(kErrLocked)) << "a duplicate keeps the lock";
  ASSERT_TRUE(dup->Close());
  EXPECT_TRUE(writer->TryLockRange(0, 0));
}

// Started by the test above: exits kChildSawLock when the lock is taken.
TEST(WindowsLockTest, ChildProbe) {
  const char* path = std::getenv(kProbeEnv);
  if (!path) GTEST_SKIP() << "runs only as the child of TheLockExcludesASecondOpenAndASecondProcess";
  auto f = File::OpenReadWrite(path, 0600);
  if (!f) std::exit(1);
  auto held = f->TryLockRange(4096, 1);
  std::exit(held ? kChildTookLock : held.error().Is(kErrLocked) ? kChildSawLock : 2);
}

TEST(WindowsFilesTest, MoveWithoutReplaceRefusesAnExistingFile) {
  Folder dir;
  const std::string from = dir.str() + "\\a.part", to = dir.str() + "\\a.tar";
  ASSERT_TRUE(WriteFile(from, "new"));
  ASSERT_TRUE(WriteFile(to, "old"));
  auto moved = MoveNoReplace(from, to);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(kErrExist)) << moved.error().message();
  EXPECT_EQ(*ReadFile(to), "old") << "nothing that exists is lost";
  EXPECT_EQ(*ReadFile(from), "new");
  ASSERT_TRUE(RenameReplace(from, to));
  EXPECT_EQ(*ReadFile(to), "new");
  EXPECT_FALSE(Exists(from));
}

// Reserving the part file's space must not depend on the file system
// knowing the allocation call (Wine does not); the file grows either way.
TEST(WindowsFilesTest, AllocateGrowsTheFileAndKeepsItsContents) {
  Folder dir;
  auto f = File::OpenReadWrite(dir.str() + "\\a.part");
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->WriteAt(std::string_view("data"), 0));
  constexpr int64_t kSize = 1 << 20;
  auto grown = f->Allocate(kSize);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_EQ(*f->Size(), kSize);
  char buf[4];
  ASSERT_TRUE(f->ReadAt(buf, 0));
  EXPECT_EQ(std::string(buf, 4), "data");
  ASSERT_TRUE(f->ReadAt(buf, kSize - 4));
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0')) << "the new part reads as zeros";
  ASSERT_TRUE(f->Close());
}

TEST(WindowsFilesTest, AnOutputThatCannotBeReplacedIsFoundBeforehand) {
  Folder dir;
  const std::string out = dir.str() + "\\x.tar";
  EXPECT_TRUE(CheckReplaceable(out)) << "a missing output is fine";
  ASSERT_TRUE(WriteFile(out, "kept"));
  EXPECT_TRUE(CheckReplaceable(out));
  {
    // Another program's open that shares reading only.
    win::Handle held(CreateFileW(win::LongPath(out).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    auto r = CheckReplaceable(out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("x.tar is open in another program"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(CheckReplaceable(out)) << "closed again";
  ASSERT_TRUE(SetFileAttributesW(win::LongPath(out).c_str(), FILE_ATTRIBUTE_READONLY));
  auto r = CheckReplaceable(out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrPermission)) << r.error().message();
  EXPECT_NE(r.error().message().find("x.tar is read-only"), std::string::npos) << r.error().message();
  ASSERT_TRUE(SetFileAttributesW(win::LongPath(out).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(*ReadFile(out), "kept");
}

TEST(WindowsFilesTest, ChineseAndLongPathsRoundTrip) {
  Folder dir;
  // UTF-8 inside, UTF-16 at the system: the folder's name as the system lists it.
  const std::string name = "\xe5\xbc\xa0\xe4\xb8\x89";  // 张三
  const std::string sub = dir.str() + "\\" + name + "\\Downloads";
  ASSERT_TRUE(MkdirAll(sub, 0700));
  ASSERT_TRUE(WriteFile(sub + "\\x.tar", "archive"));
  EXPECT_EQ(*ReadFile(sub + "\\x.tar"), "archive");
  EXPECT_FALSE(MkdirAll(sub + "\\x.tar", 0700)) << "a file is no folder";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((win::Widen(dir.str()) + L"\\*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  bool found = false;
  do {
    found = found || std::wstring(fd.cFileName) == L"\u5f20\u4e09";
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  EXPECT_TRUE(found) << "the name reached the system as UTF-16";

  // Past MAX_PATH (260): 300 characters.
  std::string deep = dir.str();
  while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
  ASSERT_TRUE(MkdirAll(deep, 0700));
  ASSERT_TRUE(WriteFile(deep + "\\x.tar", "deep"));
  EXPECT_EQ(*ReadFile(deep + "\\x.tar"), "deep");
  EXPECT_TRUE(IsDir(deep));
  auto free = FreeSpace(deep);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
}

TEST(WindowsFilesTest, DeviceNamesAreRefused) {
  Folder dir;
  for (std::string name : {"CON", "nul", "aux.tar", "COM1", "lpt9.tar", "Con .tar", "CONOUT$"}) {
    const std::string path = dir.str() + "\\" + name;
    auto r = RefuseNonRegular(path);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(kErrNotRegular)) << name << ": " << r.error().message();
    auto f = File::OpenRegular(path, kOpenReadWrite | kOpenCreate, 0600);
    ASSERT_FALSE(f) << name;
    EXPECT_TRUE(f.error().Is(kErrNotRegular)) << name;
  }
  EXPECT_FALSE(RefuseNonRegular("\\\\.\\PhysicalDrive0"));
  // A name in a folder that does not exist yet is no device either.
  for (std::string name : {"console.tar", "nul1.tar", "com10.tar", "x.tar", "missing\\x.tar"}) {
    EXPECT_TRUE(RefuseNonRegular(dir.str() + "\\" + name)) << name << " is an ordinary name";
  }
}

// The folder CALVANE_REPARSE_DIR holds "x.tar", a link to the folder
// "target" that ctest made beforehand (Wine shows a Unix link to a folder as
// a reparse point and has no CreateSymbolicLinkW of its own).
TEST(WindowsFilesTest, AReparsePointAtTheOutputIsRefused) {
  const char* dir = std::getenv("CALVANE_REPARSE_DIR");
  if (!dir) GTEST_SKIP() << "CALVANE_REPARSE_DIR names no folder with a link";
  const std::string link = std::string(dir) + "\\x.tar";
  ASSERT_TRUE(GetFileAttributesW(win::LongPath(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  auto r = RefuseNonRegular(link);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotRegular)) << r.error().message();
  EXPECT_NE(r.error().message().find("a symbolic link"), std::string::npos) << r.error().message();
  for (int flags : {kOpenReadWrite, kOpenReadWrite | kOpenCreate, kOpenWriteOnly | kOpenCreate | kOpenTruncate}) {
    auto f = File::OpenRegular(link, flags, 0600);
    ASSERT_FALSE(f) << flags;
    EXPECT_TRUE(f.error().Is(kErrNotRegular)) << f.error().message();
  }
  EXPECT_TRUE(IsDir(std::string(dir) + "\\target")) << "the link's target is left alone";
}

TEST(WindowsPathsTest, DrivesSharesAndBothSeparators) {
  struct Case {
    std::string in, clean;
    bool absolute;
    std::string base;
  } cases[] = {
      {"C:\\Users\\a\\Downloads\\", "C:\\Users\\a\\Downloads", true, ""},
      {"C:/Users/a/./b/../Downloads", "C:\\Users\\a\\Downloads", true, "Downloads"},
      {"C:\\..\\x", "C:\\x", true, "x"},
      {"C:\\", "C:\\", true, ""},
      {"c:x\\y", "c:x\\y", false, "y"},
      {"\\\\host\\share\\dir\\..\\f.tar", "\\\\host\\share\\f.tar", true, "f.tar"},
      {"\\Users\\a", "\\Users\\a", false, "a"},
      {"a/../..", "..", false, ".."},
      {"", ".", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(IsAbsolutePath(c.in), c.absolute) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("C:\\Users\\a\\Downloads", "x.tar"), "C:\\Users\\a\\Downloads\\x.tar");
  EXPECT_EQ(JoinPath("C:\\", "x.tar"), "C:\\x.tar");
}

TEST(WindowsFoldersTest, KnownFoldersAreFound) {
  auto home = UserHomeDir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_TRUE(IsDir(*home)) << *home;
  auto roaming = UserConfigDir();
  ASSERT_TRUE(roaming) << roaming.error().message();
  EXPECT_TRUE(IsDir(*roaming)) << *roaming;
  EXPECT_NE(roaming->find("Roaming"), std::string::npos) << *roaming;
  auto local = UserCacheDir();
  ASSERT_TRUE(local);
  EXPECT_NE(*local, *roaming) << "part files stay on this machine";
  auto downloads = DownloadsDir();
  ASSERT_TRUE(downloads) << downloads.error().message();
  EXPECT_TRUE(downloads->ends_with("Downloads")) << *downloads;
}

// A secret line from a pipe whose writer has closed it, as --password-stdin
// gets it from a script: the line without its CR LF, or all there was.
TEST(WindowsSecretTest, ALineFromAPipe) {
  for (auto [input, want] : {std::pair<std::string, std::string>{"s3cret\r\nnext", "s3cret"},
                             {"s3cret\n", "s3cret"},
                             {"no line end", "no line end"}}) {
    SCOPED_TRACE(input);
    int fds[2];
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
    ASSERT_EQ(_write(fds[1], input.data(), static_cast<unsigned>(input.size())), static_cast<int>(input.size()));
    _close(fds[1]);
    auto r = ReadSecretLine(fds[0]);
    _close(fds[0]);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, want);
  }
}

// Ctrl+C in a console of its own (the test itself may run without one).
TEST(WindowsSignalsTest, TheConsoleHandlerRunsTheCancelPath) {
  EXPECT_EQ(RunChild("WindowsSignalsTest.ChildConsole", "ctrl-c", CREATE_NEW_CONSOLE), kChildSawLock);
}

// Started by the test above in a new console: exits kChildSawLock when Ctrl+C
// cancelled the context exactly once and a second one was absorbed.
TEST(WindowsSignalsTest, ChildConsole) {
  if (!std::getenv(kProbeEnv)) GTEST_SKIP() << "runs only as the child of TheConsoleHandlerRunsTheCancelPath";
  auto s = SignalContext::Notify(Background());
  if (!s) std::exit(1);
  const Ctx& ctx = (*s)->ctx();
  if (ctx->Done()) std::exit(2);
  // Ctrl+C goes to every process of this console: this one.
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) std::exit(3);
  // The handler runs on a thread of the system's; a generous bound for its cancel.
  if (!ctx->WaitFor(std::chrono::minutes(2))) std::exit(4);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) std::exit(3);
  for (int i = 0; i < 12000 && (*s)->received() < 2; ++i) Sleep(10);
  std::exit((*s)->received() == 2 ? kChildSawLock : 5);
}

}  // namespace
}  // namespace calvane::platform
