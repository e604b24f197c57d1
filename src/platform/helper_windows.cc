#include "platform/helper.h"

#include <windows.h>

#include <algorithm>

#include "base/clock.h"
#include "platform/windows_util.h"

namespace calvane::platform {

namespace {

// Moves what the pipe holds now into out (at most max_out kept).
bool Drain(HANDLE pipe, std::string& out, size_t max_out) {
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    char buf[4096];
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
    size_t keep = std::min(static_cast<size_t>(n), max_out - std::min(max_out, out.size()));
    out.append(buf, keep);
  }
}

}  // namespace

Result<HelperOutput> RunHelper(const std::vector<std::string>& argv, std::string_view input, size_t max_out,
                               std::chrono::milliseconds timeout) {
  if (argv.empty()) return Fail("no program to run");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE pipes[4] = {};
  if (!CreatePipe(&pipes[0], &pipes[1], &sa, 65536)) return Fail(win::SyscallError("CreatePipe", GetLastError()));
  win::Handle in_r(pipes[0]), in_w(pipes[1]);
  if (!CreatePipe(&pipes[2], &pipes[3], &sa, 65536)) return Fail(win::SyscallError("CreatePipe", GetLastError()));
  win::Handle out_r(pipes[2]), out_w(pipes[3]);
  SetHandleInformation(in_w.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle null_err(
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

  std::wstring cmd;
  for (const auto& a : argv) {
    // Plain words stay bare: cmd.exe, for one, reads its quotes its own way.
    std::wstring w = win::Widen(a);
    if (w.empty() || w.find_first_of(L" \t\"") != std::wstring::npos) w = win::QuoteArg(w);
    cmd += (cmd.empty() ? L"" : L" ") + w;
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r.get();
  si.hStdOutput = out_w.get();
  si.hStdError = null_err.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Fail(kErrProgramNotFound);
    return Fail(win::SyscallError("start " + argv[0], e));
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  in_r.Reset();
  out_w.Reset();
  null_err.Reset();
  // The input is far smaller than the pipe's buffer, so this write does not wait.
  DWORD written = 0;
  if (!input.empty()) (void)WriteFile(in_w.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  in_w.Reset();

  HelperOutput res;
  const auto deadline = Now() + timeout;
  for (;;) {
    if (!Drain(out_r.get(), res.out, max_out)) {
      // The helper closed its output: it has ended or is about to.
      break;
    }
    if (WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) {
      (void)Drain(out_r.get(), res.out, max_out);
      break;
    }
    if (Now() >= deadline) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return Fail(argv[0] + " gave no answer in time");
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now());
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return Fail(argv[0] + " gave no answer in time");
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  res.exit_code = static_cast<int>(code);
  return res;
}

}  // namespace calvane::platform
