// Interrupt (SIGINT) and termination (SIGTERM) requests as the cancellation
// of one process context.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace calvane::platform {

// While it lives, SIGINT and SIGTERM cancel ctx(). The first signal cancels;
// later ones are absorbed, so a second Ctrl-C does not kill a command that is
// still saving its state. Destroying it puts the previous handlers back.
// Only one may exist at a time in a process.
class SignalContext {
 public:
  static Result<std::unique_ptr<SignalContext>> Notify(const Ctx& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Ctx& ctx() const { return ctx_; }
  // Number of signals received so far.
  int received() const { return received_.load(); }

 private:
  SignalContext() = default;
  void Watch(int read_fd);

  Ctx ctx_;
  CancelFunc cancel_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<int> received_{0};
  std::jthread watcher_;
};

// A write to a closed pipe or socket becomes an error of that write instead
// of ending the process (SIGPIPE is ignored; Windows has no such signal).
void IgnoreBrokenPipe();
// Blocks SIGPIPE in the calling thread, for libraries that write to sockets
// without asking for no signal (nothing to do on Windows).
void BlockBrokenPipeInThread();

}  // namespace calvane::platform
