#include "platform/signals.h"

#include <windows.h>

#include <mutex>
#include <tuple>

#include "platform/windows_util.h"

namespace calvane::platform {

namespace {

// The one live SignalContext and the cancel it triggers; the handler runs
// on a thread of the system's, so both are read under the mutex.
std::mutex g_mu;
SignalContext* g_live = nullptr;
CancelFunc g_cancel;
std::atomic<int>* g_received = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(g_mu);
    if (!g_live) return FALSE;
    if (g_received->fetch_add(1) == 0 && g_cancel) g_cancel();
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning lets the system end the process at once; holding this
    // thread gives the program the system's grace period to save its state
    // and exit by itself.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::Notify(const Ctx& parent) {
  std::unique_ptr<SignalContext> s(new SignalContext());
  std::tie(s->ctx_, s->cancel_) = WithCancel(parent);
  {
    std::lock_guard lock(g_mu);
    if (g_live) return Fail("signal notification is already installed");
    g_live = s.get();
    g_cancel = s->cancel_;
    g_received = &s->received_;
  }
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    DWORD e = GetLastError();
    std::lock_guard lock(g_mu);
    g_live = nullptr;
    g_cancel = nullptr;
    g_received = nullptr;
    return Fail(win::SyscallError("SetConsoleCtrlHandler", e));
  }
  return s;
}

void SignalContext::Watch(int) {}

SignalContext::~SignalContext() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_live = nullptr;
    g_cancel = nullptr;
    g_received = nullptr;
  }
  if (cancel_) cancel_();
}

void IgnoreBrokenPipe() {}

void BlockBrokenPipeInThread() {}

}  // namespace calvane::platform
