/*
 * Starts child processes in process groups of their own, polls them with non-blocking waitpid and
 * ends them by signalling the group. Process keeps a child across calls, while Run sees one
 * through to its end; both go through Spawn. StartOnFreePort joins the port helpers to Process: it
 * picks a port, launches, and accepts the daemon only when /proc shows that very process
 * listening. The rest are small helpers for ports, tools and files.
 */
#include "support/process.h"

#include "support/tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace calvane::testing {

namespace {

// Goes through a map so that each name ends up once, with the entries of env written last and so
// winning. The split is at the first '=', so a value may itself contain one.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto p = kv.find('=');
    if (p != std::string::npos) all[kv.substr(0, p)] = kv.substr(p + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Returns the child's pid, or -1 when it could not be started. argv must not be empty. The pointer
// arrays borrow from argv and envs, which therefore have to outlive the posix_spawnp call.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
            const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envs = MergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves descriptors 1 and 2 without close-on-exec, so output survives the exec even when
  // out_fd itself was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a stop reaches the child's own children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets callers signal
  // kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  return pid;
}

}  // namespace

Process Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& log_path, const std::string& cwd) {
  int fd = open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  Process p;
  p.pid_ = Spawn(argv, env, fd, cwd);
  close(fd);
  if (p.pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  return p;
}

// The source gives up its pid, so its destructor does not stop the child that now belongs here.
Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first, or nothing would be left to stop or reap it.
    Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

// Also reaps: once the child has exited, its status is kept and pid_ becomes -1, so no later
// signal can hit a process that reuses the number.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls running(), which stores the status decoded below. A child killed by SIGKILL gives 128 + 9
// = 137; a Process that never started one gives -1, like a time-out.
int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  pid_t pid = pid_;
  // The negative pid addresses the whole group; the second kill reaches the child even if it has
  // left that group.
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  // -1 alone does not prove a time-out, so pid_ is checked too: it is still positive only while
  // the child has not been reaped.
  if (Wait(std::chrono::seconds(3)) == -1 && pid_ > 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    Wait(std::chrono::seconds(3));
  }
  pid_ = -1;
}

// Output goes to a temporary file rather than a pipe, so a child that writes a lot cannot block on
// a full pipe while this loop only polls. On a time-out the code is -1 and the output written so
// far is still returned.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
  char tmpl[] = "/tmp/calvane-run-XXXXXX";
  int fd = mkstemp(tmpl);
  RunResult out;
  pid_t pid = Spawn(argv, env, fd, "");
  close(fd);
  if (pid > 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        out.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        // Blocking is fine after SIGKILL, and the wait keeps the child from staying a zombie.
        waitpid(pid, &st, 0);
        out.code = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  out.output = ReadFile(tmpl);
  unlink(tmpl);
  return out;
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  // Binding to port 0 lets the kernel choose; getsockname then tells which port it chose.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool ListensOn(pid_t pid, int port) {
  // The inodes of sockets listening on the port (state 0A), then
  // whether one of them is among the process's descriptors.
  char suffix[8];
  // Port 8080 gives ":1F90", matching the end of the local address whatever the address is.
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::vector<std::string> inodes;
  // An IPv6 socket that also takes IPv4 connections is listed only in tcp6, so both tables are
  // read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, addr, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> slot >> addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (addr.ends_with(suffix) && state == "0A") inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may close between listing and reading its link; such an entry is passed over.
    std::error_code lec;
    auto target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (!lec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

// A launch that throws ends the search at once; only a daemon that does not come to listen is
// retried. Judge success by the returned value, since *error keeps the text of an earlier failed
// attempt.
std::optional<StartedDaemon> StartOnFreePort(const std::function<Process(int port)>& launch, std::string* error,
                                             std::chrono::milliseconds timeout) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    StartedDaemon d;
    d.port = FreePort();
    try {
      d.proc = launch(d.port);
    } catch (const std::exception& e) {
      *error = e.what();
      return std::nullopt;
    }
    // The child's exit also ends the wait, so a daemon that fails early does not use up the whole
    // timeout; the second running() then tells exit from success.
    bool up = Eventually([&] { return !d.proc.running() || ListensOn(d.proc.pid(), d.port); }, timeout) &&
              d.proc.running();
    if (up) return d;
    *error = "no listener on port " + std::to_string(d.port) + " after " + std::to_string(attempt + 1) + " start(s)";
    d.proc.Stop();
  }
  return std::nullopt;
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("bind a closed port: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

std::string ClosedLoopbackAddress() {
  static std::mutex mu;
  // Held by pointer because a ClosedPort can be neither copied nor moved; the list only grows, so
  // each call yields a different port.
  static std::vector<std::unique_ptr<ClosedPort>> held;
  std::lock_guard lock(mu);
  held.push_back(std::make_unique<ClosedPort>());
  return held.back()->host();
}

// Any listener satisfies this, whichever process owns it, unlike ListensOn. Each try takes a new
// socket.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

::testing::AssertionResult ToolsInstalled(std::initializer_list<std::string> names) {
  std::vector<std::string> missing;
  for (const auto& n : names) {
    if (!HaveTool(n)) missing.push_back(n);
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return ::testing::AssertionFailure() << list << " not installed (scripts/install-deps.sh installs it)";
}

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so tmpl must be writable and afterwards holds the real
  // name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "calvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace calvane::testing
