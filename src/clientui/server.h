// The web side of the browser interface: the wrapper every request passes
// (security headers, host and origin checks, the entry link and the session
// cookie, the form limit), the page and fragment rendering, the event
// stream, and the handlers for tasks, folder, settings, catalog and shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "clientui/queue.h"
#include "http/server.h"

namespace calvane::clientui {

using namespace std::chrono_literals;

// Largest POST body, in bytes.
inline constexpr int64_t kFormMaxBytes = 131072;
// Silence after which the event stream sends a state anyway.
inline constexpr Duration kEventKeepAlive = 15s;
// Limit of one event write.
inline constexpr std::chrono::milliseconds kEventWriteTimeout = 10s;
// Catalog page sizes.
inline constexpr int kSearchRows = 20;
inline constexpr int kTagRows = 30;
// Most streams over all lanes.
inline constexpr int kStreamsTotalMax = 1024;
// The local cache's size in the settings, in GiB: at most 1 PiB.
inline constexpr int64_t kCacheGiBMax = int64_t{1} << 20;

inline constexpr const char* kInstanceHeader = "X-Calvane-Instance";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

namespace msg {
inline constexpr const char* kBadOrigin = "请求来源无效";
inline constexpr const char* kNoSession = "请使用客户端终端中显示的完整地址打开页面。";
inline constexpr const char* kBadForm = "提交内容过长或格式不正确。";
inline constexpr const char* kPageFailed = "页面暂时不可用，请刷新。";
inline constexpr const char* kAuthTargetChanged = "镜像已更改，请重新确认私有仓库认证信息。";
inline constexpr const char* kDirectoryUnsaved = "无法保存目录设置，请检查配置目录。";
inline constexpr const char* kBadProxies = "代理格式有误，请每行填写一个有效的代理地址。";
inline constexpr const char* kBadStreams = "请输入正整数，总并发不能超过 1024。";
inline constexpr const char* kBadCacheDir = "请填写缓存目录的完整路径。";
inline constexpr const char* kBadCacheSize = "缓存上限请填写正整数（GiB）。";
}  // namespace msg

// The lower-case hex SHA-256 of the entry token.
std::string InstanceId(std::string_view entry_token);
// At least 26 characters of the upper-case base32 alphabet.
bool WellFormedToken(std::string_view s);

struct Server {
  Queue* q = nullptr;
  std::string host;     // "127.0.0.1:PORT"
  std::string entry;    // entry token
  std::string session;  // session secret (cookie value)
  std::function<void()> cancel;  // ends the interface
  Credentials registry;          // from the environment, read once
  Ctx ctx;                       // ended during shutdown, after the queue has stopped
};

// The handler of every request; s must outlive it.
Result<http::Handler> NewHandler(Server* s);

// The proxy text of a lane list: one line per lane without the system route,
// "direct" or scheme://host, never credentials.
std::string ProxyText(const std::vector<egress::Lane>& lanes);

// Template helpers, exposed for tests.
std::string Label(std::string_view state);
std::string SizeText(int64_t n);
std::string DateText(std::string_view timestamp);
std::string LoadCommand(std::string_view path);

}  // namespace calvane::clientui
