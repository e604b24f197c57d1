#include "platform/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "platform/errors.h"

extern char** environ;

namespace calvane::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<HelperOutput> RunHelper(const std::vector<std::string>& argv, std::string_view input, size_t max_out,
                               std::chrono::milliseconds timeout) {
  if (argv.empty()) return Fail("no program to run");
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == ENOENT) return Fail(kErrProgramNotFound);
  if (rc != 0) return Fail(SyscallError("start " + argv[0], rc));
  in_r.Close();
  out_w.Close();
  // Non-blocking, so a helper that never reads cannot hold this process
  // past the deadline. (One that quits unread gives EPIPE where SIGPIPE is
  // ignored, as the programs do.)
  (void)::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  (void)::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);

  HelperOutput res;
  size_t written = 0;
  if (input.empty()) in_w.Close();
  const auto deadline = Now() + timeout;
  bool timed_out = false;
  while (out_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {in_w.fd, POLLOUT, 0}};
    int n = ::poll(fds, in_w.fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (in_w.fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.Close();
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) break;
      size_t keep = std::min(static_cast<size_t>(r), max_out - std::min(max_out, res.out.size()));
      res.out.append(buf, keep);
    }
  }
  out_r.Close();
  in_w.Close();
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // With its output closed the helper is about to end; one that keeps
  // running past the deadline is stopped.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return Fail(SyscallError("wait " + argv[0], errno));
    if (w == 0) {
      if (Now() >= deadline) {
        ::kill(pid, SIGKILL);
        timed_out = true;
        continue;
      }
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 0, 10);
    }
  }
  if (timed_out) return Fail(argv[0] + " gave no answer in time");
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

}  // namespace calvane::platform
