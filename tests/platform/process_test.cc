#include "platform/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace calvane::platform {
namespace {

#ifdef __GLIBC__
int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// In a child, as the setting is process-wide: one 8 MiB block freed first
// (which teaches glibc to keep such blocks), a round of threads that each use
// one and end (their pools stay for the next threads), then sixteen
// long-lived threads, as a server's connection threads, that each use one at
// the same time and free it. What stays resident while they live on is the
// exit code, in MiB.
TEST(ProcessTest, LargeBlocksFreedOnManyThreadsDoNotStayResident) {
  constexpr size_t kBlock = 8 * 1024 * 1024;
  constexpr int kThreads = 16;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ReturnLargeBlocksWhenFreed();
    const int64_t before = ResidentKiB();
    void* first = std::malloc(kBlock);
    std::memset(first, 1, kBlock);
    std::free(first);
    {
      std::latch together(kThreads);
      std::vector<std::jthread> earlier;
      for (int i = 0; i < kThreads; ++i) {
        earlier.emplace_back([&] {
          void* p = std::malloc(kBlock);
          std::memset(p, 1, kBlock);
          together.arrive_and_wait();
          std::free(p);
        });
      }
    }
    std::latch all_hold(kThreads), all_freed(kThreads), measured(1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        void* p = std::malloc(kBlock);
        std::memset(p, 1, kBlock);
        all_hold.arrive_and_wait();
        std::free(p);
        all_freed.count_down();
        measured.wait();
      });
    }
    all_freed.wait();
    const int64_t kept = (ResidentKiB() - before) / 1024;
    measured.count_down();
    threads.clear();
    ::_exit(static_cast<int>(std::clamp<int64_t>(kept, 0, 255)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_LT(WEXITSTATUS(status), 16) << "MiB still resident after every block was freed";
}
#endif

// Run in a child: the switch is one-way and would change the test runner.
TEST(ProcessTest, CoreDumpsOffAndNotDumpable) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &lim);
    if (!DisableCoreDumps()) ::_exit(2);
    struct rlimit now {};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(3);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: failed, 3: core limit kept, 4: still dumpable";
}

}  // namespace
}  // namespace calvane::platform
