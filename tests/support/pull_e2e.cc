/*
 * Runs a client binary as a child process with its output collected in a file, builds uncompressed
 * images to pull, and checks an image archive by letting skopeo read and copy it. The relay
 * forwards TCP connections with one accepting thread and two pump threads per connection, one for
 * each direction. These threads share atomic settings and counters, and a mutex guards the lists
 * of descriptors and threads while they grow. Stopping joins the accepting thread first, then cuts
 * and joins the pumps; only after that can the relay listen again.
 */
#include "support/pull_e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"

namespace calvane::testing {

namespace {

constexpr size_t kRelayBufferBytes = 16 * 1024;
constexpr int kRelayPollMillis = 100;

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE would end the whole test process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TestImage SampleImage(const std::string& arch, std::vector<size_t> sizes) {
  std::vector<TestLayer> layers;
  // Without gzip the blob is the tar itself, so digest and diff ID are equal and the size is
  // predictable: 1000 bytes give 512 header + 1000 data + 24 padding + 1024 end blocks = 2560.
  for (size_t n : sizes) layers.push_back(RandomLayer(n, false));
  return MakeImage(ManifestKind::kOCI, arch, std::move(layers));
}

std::vector<std::string> DiffIDs(const TestImage& img) {
  std::vector<std::string> out;
  for (const auto& l : img.layers) out.push_back(l.diff_id);
  return out;
}

// Checks twice: first what skopeo reports about the archive, then the bytes it copies out. An
// ASSERT_ here only leaves this function, so the caller goes on after a failure.
void ExpectArchiveOf(const std::filesystem::path& archive, const TestImage& image) {
  auto inspect = Run({"skopeo", "inspect", "docker-archive:" + archive.string()}, {}, std::chrono::seconds(60));
  ASSERT_EQ(inspect.code, 0) << inspect.output;
  auto info = ParseJSON(inspect.output);
  ASSERT_TRUE(info) << inspect.output;
  std::vector<std::string> seen;
  for (const auto& d : (*info)["Layers"]) seen.push_back(d.get<std::string>());
  EXPECT_EQ(seen, DiffIDs(image));
  EXPECT_EQ((*info)["Architecture"], image.architecture);

  TempDir dir;
  auto layout = dir.path() / "oci";
  auto copy = Run({"skopeo", "copy", "docker-archive:" + archive.string(), "oci:" + layout.string() + ":x"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(copy.code, 0) << copy.output;
  auto index = ParseJSON(ReadFile(layout / "index.json"));
  ASSERT_TRUE(index);
  std::string md = (*index)["manifests"][0]["digest"].get<std::string>();
  // Digests read "sha256:" plus hex, and the layout names its blob files by the hex alone, so the
  // first 7 characters are cut off.
  auto manifest = ParseJSON(ReadFile(layout / "blobs/sha256" / md.substr(7)));
  ASSERT_TRUE(manifest);
  std::vector<std::string> copied;
  for (const auto& l : (*manifest)["layers"]) {
    auto blob = layout / "blobs/sha256" / l["digest"].get<std::string>().substr(7);
    std::string bytes = ReadFile(blob);
    EXPECT_EQ(Sha256Digest(bytes), l["digest"].get<std::string>());
    // skopeo may store a layer as it is or compressed; either way its tar
    // must hash to the diff ID.
    std::string media = l["mediaType"].get<std::string>();
    if (media.find("gzip") != std::string::npos) {
      auto sum = Run({"sh", "-c", "gzip -dc < '" + blob.string() + "' | sha256sum"});
      ASSERT_EQ(sum.code, 0) << sum.output;
      // sha256sum prints 64 hex digits followed by the file name; only the digits belong in the
      // digest.
      copied.push_back("sha256:" + sum.output.substr(0, 64));
    } else {
      copied.push_back(Sha256Digest(bytes));
    }
  }
  // Comparing whole vectors also checks the number and order of the layers, repeated ones
  // included.
  EXPECT_EQ(copied, DiffIDs(image));
}

std::map<std::string, std::string> ClientEnv(const std::string& home, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (const char* k : {"CALVANE_URL", "CALVANE_URLS", "CALVANE_AUTH_USER", "CALVANE_AUTH_PASSWORD",
                        "CALVANE_REGISTRY_USER", "CALVANE_REGISTRY_PASSWORD", "CALVANE_MIRRORS", "CALVANE_PROXIES",
                        "CALVANE_PROXY_FILE", "CALVANE_CATALOG_API", "CALVANE_HUB_API", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY",
                        "all_proxy", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "DOCKER_CONFIG"}) {
    // Set to empty instead of left out, because a variable missing from the map would keep the
    // value inherited from the machine that runs the tests.
    env[k] = "";
  }
  env["NO_PROXY"] = "*";
  env["no_proxy"] = "*";
  env["HOME"] = home;
  env["XDG_CONFIG_HOME"] = home + "/config";
  env["XDG_CACHE_HOME"] = home + "/cache";
  env["CALVANE_CACHE"] = "off";
  env["CALVANE_CACHE_SIZE"] = "";
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

ClientResult RunClientBinary(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  TempDir logs;
  auto log = logs.path() / "client.log";
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ClientResult r;
  auto proc = Process::Start(argv, env, log.string());
  r.code = proc.Wait(timeout);
  // A negative code means the child did not finish in time. It is stopped before the log is read,
  // so the output up to that moment is still returned.
  if (r.code < 0) proc.Stop();
  r.output = ReadFile(log);
  return r;
}

namespace {

// A socket on 127.0.0.1:port (0: any) that others of this process may bind
// too, so that a placeholder can keep the port while the listener is away.
int SharedPortSocket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Must be set before bind, and on both sockets: the listener and the placeholder can share a
  // port only if each of them has the option.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  int fd = SharedPortSocket(0);
  if (fd < 0) return;
  // Port 0 let the kernel choose, so the real number is read back here. The placeholder below then
  // binds that same number, but never listens and so receives no connections.
  if (listen(fd, 64) != 0 || (port_ = PortOf(fd)) == 0) {
    close(fd);
    return;
  }
  holder_fd_ = SharedPortSocket(port_);
  if (holder_fd_ < 0) {
    close(fd);
    return;
  }
  // Set last, since ok() and Stop() take a valid listen_fd_ to mean that everything before it
  // worked. It also has to precede the thread, which polls it.
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
  Stop();
  if (holder_fd_ >= 0) close(holder_fd_);
}

void TcpRelay::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // Once the acceptor has ended, nothing adds to fds_ or threads_ any more, so the joins and
  // closes below can walk them without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown wakes pumps waiting in poll or send but keeps the descriptor numbers reserved.
    // Closing before the joins could let a number be reused while a pump still works with it.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (int fd : fds_) close(fd);
  fds_.clear();
  // The placeholder keeps the port: connections are refused meanwhile, and
  // nothing else can take it before Start.
  close(listen_fd_);
  listen_fd_ = -1;
}

bool TcpRelay::Start() {
  if (listen_fd_ >= 0) return true;
  if (holder_fd_ < 0) return false;
  int fd = SharedPortSocket(port_);
  if (fd < 0) return false;
  if (listen(fd, 64) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpRelay::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop goes unnoticed: stopping_ is looked at again after at
    // most about 100 ms without a connection.
    if (poll(&p, 1, kRelayPollMillis) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (reset_new) {
      // Linger on with zero seconds makes close send a reset instead of an orderly end, so the
      // client sees a connection error.
      linger hard{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(client);
      ++resets;
      continue;
    }
    int target = ConnectLoopback(target_port_);
    if (target < 0) {
      close(client);
      continue;
    }
    ++connections;
    std::lock_guard lock(mu_);
    // Both descriptors stay listed until Stop closes them, even when their pumps ended long
    // before; the pumps themselves never close them.
    fds_.push_back(client);
    fds_.push_back(target);
    threads_.emplace_back([this, client, target] { Pump(client, target, false); });
    threads_.emplace_back([this, client, target] { Pump(target, client, true); });
  }
}

void TcpRelay::Pump(int from, int to, bool downstream) {
  char buf[kRelayBufferBytes];
  int64_t passed = 0;
  while (!stopping_) {
    pollfd p{from, POLLIN, 0};
    int pr = poll(&p, 1, kRelayPollMillis);
    if (pr == 0) continue;
    if (pr < 0) break;
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (downstream) {
      int64_t at = corrupt_at.load();
      // passed counts this connection's earlier bytes, so the test finds the piece holding the
      // offset. With at = 20000 and full reads of 16384, the second piece covers 16384 to 32767
      // and buf[3616] is changed.
      if (at >= 0 && passed <= at && at < passed + n) {
        int64_t expected = at;
        // Several connections may reach the offset together; the exchange lets one of them win and
        // resets the setting to -1, so the damage happens once per setting.
        if (corrupt_at.compare_exchange_strong(expected, -1)) {
          buf[at - passed] ^= 0x5a;
          ++corrupted;
        }
      }
      downstream_bytes += n;
    } else {
      upstream_bytes += n;
    }
    passed += n;
    if (downstream) {
      // Each piece waits for its own share of time, so an idle keep-alive
      // connection gathers no burst.
      int64_t rate = bytes_per_second.load();
      if (rate > 0) {
        // For example, 16384 bytes at 65536 bytes per second are held for 250000 microseconds. The
        // short sleeps let Stop interrupt a long wait.
        auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(n * 1000000 / rate);
        while (!stopping_ && std::chrono::steady_clock::now() < due) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    }
    if (!SendAll(to, buf, static_cast<size_t>(n))) break;
  }
  // Closes only the sending side, which passes on the end of this stream while the other pump can
  // still carry the opposite direction.
  shutdown(to, SHUT_WR);
}

std::vector<TarEntry> TarEntries(const std::string& tar) {
  std::vector<TarEntry> out;
  size_t at = 0;
  // Ends at the first block that starts with a zero byte, as the closing zero blocks do, or when
  // less than a full header is left.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    TarEntry e;
    e.name = std::string(tar.c_str() + at);
    e.header = static_cast<int64_t>(at);
    e.size = std::stoll(tar.substr(at + 124, 11), nullptr, 8);
    out.push_back(e);
    // Data fills whole 512-byte blocks: a size of 513 rounds up to 1024, so the next header is
    // 1536 bytes on. A size of 0 moves on by the header alone.
    at += 512 + static_cast<size_t>((e.size + 511) / 512 * 512);
  }
  return out;
}

}  // namespace calvane::testing
