// The browser interface's download queue: a persistent list of tasks, run one
// pull at a time, with the list kept in a history file so it survives
// restarts. Every change wakes the open pages through the broker.
//
// One mutex guards the whole queue. The pull runs on its own thread outside
// the lock; its progress and its end come back through update and finish,
// which take the lock. The broker is called under the lock: it never blocks.
// A pull thread that has ended is joined by the next pull, add, action or
// live (which an open page calls after every change), or by stop, so no
// finished thread keeps its stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "egress/lane.h"
#include "multipull/engine/progress.h"
#include "multipull/pull/pull.h"
#include "upstream/gateway.h"
#include "sse/broker.h"

namespace calvane::clientui {

// Task states.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kPausing = "pausing";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kRepairing = "repairing";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDone = "done";

// The broker topic of the interface and its wake-up events.
inline constexpr const char* kTopic = "ui";
inline constexpr const char* kEventChange = "change";
inline constexpr const char* kEventProgress = "progress";

inline constexpr const char* kDefaultPlatform = "linux/amd64";

// Messages of the queue, shown on the page as they are.
namespace msg {
inline constexpr const char* kBadImage = "请检查镜像名，名称须为小写，例如 ubuntu:24.04。";
inline constexpr const char* kBadPlatform = "请选择支持的镜像平台。";
inline constexpr const char* kHalfCredentials = "请同时填写仓库用户名和密码。";
inline constexpr const char* kBadDirectory = "请输入完整的本机目录路径。";
inline constexpr const char* kDirectoryNotWritable = "保存目录不可写，请更换目录。";
inline constexpr const char* kStopping = "客户端正在退出。";
inline constexpr const char* kPathInUse = "已有任务使用此路径，请查看任务列表。";
inline constexpr const char* kOutputTaken = "目标文件已存在或不可用，请更换目录。";
inline constexpr const char* kTaskGone = "任务已移除。";
inline constexpr const char* kNeedsAuth = "请补充该任务的仓库认证信息。";
inline constexpr const char* kStaleAction = "任务状态已更新，请重新选择操作。";
inline constexpr const char* kHistoryBroken = "历史记录损坏，已保留原文件。重新添加相同任务可恢复下载。";
inline constexpr const char* kHistoryUnsaved = "无法保存任务列表，请检查配置目录的写入权限。";
inline constexpr const char* kProblemExists = "同名文件已存在，未覆盖。请更换目录后重新添加。";
inline constexpr const char* kProblemFiles = "无法写入文件或保存进度，请检查权限和可用空间。";
inline constexpr const char* kProblemPlatform = "此镜像不支持所选平台，请更换平台。";
inline constexpr const char* kProblemDenied = "访问被拒绝，请检查仓库权限和认证信息。";
inline constexpr const char* kProblemNotFound = "没有找到镜像，请检查名称和版本。";
inline constexpr const char* kProblemDigest = "镜像完整性校验失败，请重试。";
inline constexpr const char* kProblemInsecure =
    "仓库使用 HTTP 或证书无法校验。如信任此仓库，请勾选“允许 HTTP / 不校验证书”后重新添加。";
inline constexpr const char* kProblemOther = "下载失败，请检查镜像名称、版本和网络后重试。";
// Around the host that does not answer.
inline constexpr const char* kProblemUnreachableBefore = "无法连接 ";
inline constexpr const char* kProblemUnreachableAfter = "，请检查网络、代理设置和仓库地址后重试。";
}  // namespace msg

struct Credentials {
  std::string user;
  std::string password;
};

// A source as a task's pull last saw it, for the details of a task that
// stopped: its name, whether it was disabled, its newest failure.
struct SourceLine {
  std::string name;
  bool disabled = false;
  std::string error;  // no secrets, controls escaped
};

struct Task {
  // Written to the history file.
  std::string id;
  std::string image;
  std::string platform;
  std::string output;
  std::string state;
  bool is_private = false;
  // Plain HTTP and unchecked certificates allowed for its registry.
  bool insecure = false;
  int64_t saved = 0;
  int64_t total = 0;
  Time finished{};
  // The last failure: the page's message and the error line, without secrets.
  std::string problem;
  std::string reason;
  // Memory only.
  // When it joined the queue: queued tasks run in this order, while the
  // list (and the page) keep the order of creation.
  uint64_t turn = 0;
  Credentials auth;
  bool saved_login = false;  // none given, and a login the Docker client saved is used
  multipull::Progress progress;
  // The sources of its last pull once that ended; empty while one runs.
  std::vector<SourceLine> sources;
};

struct History {
  std::string directory;
  std::string platform;
  std::vector<std::shared_ptr<Task>> tasks;  // in the order of creation
};

struct Network {
  std::vector<egress::Lane> lanes;
  std::string mirrors;
  int streams = 0;
  // The local blob store every pull of the queue shares; empty: none.
  std::string cache_dir;
  int64_t cache_size = blobstore::kDefaultCapBytes;
};

struct LiveState {
  uint64_t revision = 0;
  std::string id;
  std::string state;
  multipull::Progress progress;
  bool stopping = false;
};
Json LiveStateJson(const LiveState& s);

using PullFunc = std::function<Result<void>(const Ctx& ctx, multipull::PullOptions opts)>;
// The login the Docker client saved for an image's registry, if any.
using SavedLoginFunc = std::function<std::optional<Credentials>(std::string_view image)>;

// What add answers: the task's ID (also for a path conflict) and the error.
struct AddResult {
  std::string id;
  Error err;
};

class Queue {
 public:
  ~Queue();  // stop()
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  AddResult Add(std::string_view image, std::string_view platform, std::string_view folder,
                const std::string& user, const std::string& password, bool insecure = false);
  // action is "pause", "resume", "retry" or "remove". A retry with an
  // image or a platform other than the task's moves the failed task to that
  // archive first (in the same folder).
  Error Action(const std::string& id, std::string_view action, const std::string& user, const std::string& password,
               std::string_view platform = {}, std::optional<std::string> image = std::nullopt);
  void Stop();
  LiveState live();

  sse::Broker& broker() { return broker_; }
  // Set once before the queue is used: tasks added without a login use the
  // saved one, looked up again when each pull starts.
  void SetSavedLogins(SavedLoginFunc f) { saved_logins_ = std::move(f); }

  // For the web side: the lock and what it guards.
  std::mutex& mu() { return mu_; }
  const History& HistoryLocked() const { return history_; }
  const std::string& WarningLocked() const { return warning_; }
  uint64_t RevisionLocked() const { return revision_; }
  const Network& NetworkLocked() const { return network_; }
  void SetNetworkLocked(Network n) { network_ = std::move(n); }
  void SetDirectoryLocked(std::string dir) { history_.directory = std::move(dir); }
  const std::vector<multipull::GatewayConfig>& gateways() const { return gateways_; }
  const std::shared_ptr<Task>& ActiveLocked() const { return active_; }
  Error SaveLocked();

 private:
  friend Result<std::unique_ptr<Queue>> NewQueue(const std::string&, const std::string&,
                                                 std::vector<multipull::GatewayConfig>, std::vector<egress::Lane>,
                                                 PullFunc);
  Queue() = default;
  void StartLocked();
  void ChangedLocked();
  void Update(const std::shared_ptr<Task>& t, const multipull::Progress& p);
  void Finish(const std::shared_ptr<Task>& t, const Error& err);
  void JoinEnded();
  std::shared_ptr<Task> FindLocked(const std::string& id) const;
  // The task holding output, other than except: one that may still write it.
  std::shared_ptr<Task> HolderLocked(const std::string& output, const Task* except) const;

  std::mutex mu_;
  History history_;
  std::string path_;
  std::string warning_;
  Network network_;
  std::vector<multipull::GatewayConfig> gateways_;
  sse::Broker broker_;
  uint64_t revision_ = 0;
  uint64_t turns_ = 0;
  std::shared_ptr<Task> active_;
  CancelFunc cancel_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // running pull threads, joined by stop
  std::vector<std::thread> ended_;    // past their last use of the lock; joined by the next caller
  PullFunc pull_;
  SavedLoginFunc saved_logins_;
};

// Loads the history file (a broken one is set aside), turns unfinished
// tasks into paused ones and makes the queue. pull empty: multipull::RunPull.
Result<std::unique_ptr<Queue>> NewQueue(const std::string& history_path, const std::string& download_dir,
                                        std::vector<multipull::GatewayConfig> gateways,
                                        std::vector<egress::Lane> lanes, PullFunc pull = {});

// The cleaned folder, created and probed for writing; errors carry the page's message.
Result<std::string> CheckDirectory(std::string_view folder);
// Fails when path cannot take a new archive.
Result<void> CheckOutput(const std::string& path);
// The page's message for a failed pull of image (whose registry is named
// when it does not answer).
std::string Problem(const Error& err, std::string_view image = {});
// Whether the registry asked for a login or refused the one given.
bool LoginRefused(const Error& err);
// The error line kept for a failed task: control characters escaped, no
// password of password or of a URL's user info.
std::string ReasonLine(const Error& err, const std::string& password);
std::string ReasonLine(std::string_view line, const std::string& password);
// 26 upper-case base32 characters from 128 random bits.
Result<std::string> NewToken();

}  // namespace calvane::clientui
