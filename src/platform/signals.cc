#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/errors.h"

namespace calvane::platform {

namespace {

// The handler only writes the signal number into a pipe (async-signal-safe);
// a watcher thread does the cancelling.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_old_int;
struct sigaction g_old_term;

// Written by the destructor to stop the watcher; no signal has number 0.
constexpr char kStopByte = 0;

void OnSignal(int signo) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char b = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::Notify(const Ctx& parent) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
  // A full pipe must never block the handler: a dropped byte only means a
  // signal that is absorbed anyway.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return Fail("signal notification is already installed");
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  int failed = 0;
  if (sigaction(SIGINT, &sa, &g_old_int) != 0) {
    failed = errno;
  } else if (sigaction(SIGTERM, &sa, &g_old_term) != 0) {
    failed = errno;
    sigaction(SIGINT, &g_old_int, nullptr);
  }
  if (failed != 0) {
    g_signal_fd.store(-1);
    close(fds[0]);
    close(fds[1]);
    return Fail(SyscallError("sigaction", failed));
  }
  std::unique_ptr<SignalContext> s(new SignalContext());
  s->read_fd_ = fds[0];
  s->write_fd_ = fds[1];
  std::tie(s->ctx_, s->cancel_) = WithCancel(parent);
  SignalContext* raw = s.get();
  s->watcher_ = std::jthread([raw, fd = fds[0]] { raw->Watch(fd); });
  return s;
}

void SignalContext::Watch(int read_fd) {
  for (;;) {
    char b = 0;
    ssize_t n = read(read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStopByte) return;
    if (received_.fetch_add(1) == 0) cancel_();
  }
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void BlockBrokenPipeInThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

SignalContext::~SignalContext() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  g_signal_fd.store(-1);
  char b = kStopByte;
  // The watcher drains the pipe, so a full pipe empties soon.
  while (write(write_fd_, &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  if (watcher_.joinable()) watcher_.join();
  close(read_fd_);
  close(write_fd_);
  if (cancel_) cancel_();
}

}  // namespace calvane::platform
