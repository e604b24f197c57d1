// Shared pulls with the built calvane-client: a target pulling with -listen
// and assist nodes joining it, every process in its own working folder, all
// servers on loopback (docker-registry, tinyproxy, the gateway fixture, and
// scripted stand-ins for targets and nodes that misbehave).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "multipull/assist/assist_fixture.h"
#include "multipull/assist/node.h"
#include "multipull/assist/stand_ins.h"
#include "support/gateway_fixture.h"
#include "support/httplib.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"

namespace calvane::multipull {
namespace {

using namespace std::chrono_literals;
using namespace calvane::testing;
using assisttest::GatewayAt;
using assisttest::RangeServer;
using assisttest::ScriptedTarget;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;
// Must stay equal to the "-chunk-size 1MiB" that the pulls are started with: the chunk counts and
// offsets worked out in these tests are compared with what the clients did.
constexpr int64_t kChunk = 1048576;
// Generous bounds: a loaded two-core machine is slow, never this slow.
constexpr auto kRunLimit = 180s;

// One client process in its own working folder; its output is a log there.
class ClientProc {
 public:
  ClientProc(const std::string& home, std::map<std::string, std::string> extra = {})
      : env_(ClientEnv(home, extra)) {}
  // The child's working folder is dir_, so a relative "-o shared.tar" lands where
  // path("shared.tar") looks for it. Several clients of one test can therefore use the same output
  // name without touching each other's files.
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = Process::Start(argv, env_, log().string(), dir_.str());
  }
  int Wait(std::chrono::milliseconds limit = kRunLimit) { return proc_.Wait(limit); }
  fs::path log() const { return dir_.path() / "client.log"; }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  std::string Output() const { return ReadFile(log()); }
  // The end of the output, for failure messages (progress lines run long).
  std::string Tail(size_t n = 3000) const {
    std::string out = Output();
    return out.size() <= n ? out : "..." + out.substr(out.size() - n);
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = kRunLimit) {
    return WaitForFileText(log(), text, limit);
  }
  pid_t pid() const { return proc_.pid(); }

 private:
  std::map<std::string, std::string> env_;
  // Declared before proc_: members are destroyed in reverse order, so the process handle goes
  // first and the folder with its log after it.
  TempDir dir_;
  Process proc_;
};

// The share URL the target printed.
std::string ShareURL(ClientProc& target) {
  EXPECT_TRUE(target.WaitFor("calvane-client assist http://")) << target.Tail();
  std::smatch m;
  // The match results point into the searched string, so the output has to live in a named
  // variable until m[1] has been copied into the return value. With no complete line the function
  // returns an empty string, and callers check for that.
  std::string out = target.Output();
  if (!std::regex_search(out, m, std::regex(R"(calvane-client assist (http://\S+)\n)"))) return "";
  return m[1];
}

// The chunk count of a node's final line, -1 when it has none.
int FinishedChunks(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"(\[assist\] finished: (\d+) chunks, )"))) return -1;
  return std::stoi(m[1]);
}

// Rounds up, since the last chunk may be short: 2621440 bytes (2.5 MiB) give (2621440 + 1048575) /
// 1048576 = 3, while exactly 1048576 bytes give 1.
int64_t Chunks(int64_t total) { return (total + kChunk - 1) / kChunk; }

// The share URL's port and path ("/session/ID").
std::pair<int, std::string> PortAndPath(const std::string& url) {
  std::smatch m;
  // The whole URL has to match, otherwise port 0 comes back, which the caller asserts against.
  // Port and path are split so that a test can put a relay's address in front of the same session
  // path, or write a request line by hand.
  if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/session/\S+))"))) return {0, ""};
  return {std::stoi(m[1]), m[2]};
}

// A node stand-in's upload that sends its head and part of the body over a
// raw connection and then nothing, keeping the connection open.
class SilentUpload {
 public:
  // Announces the full length but sends only part, so the receiver is left waiting for the rest of
  // the body. A constructor cannot return a failure; sent() stays false if the socket, the connect
  // or a send fails, and the test has to check it.
  SilentUpload(int port, const std::string& path, int64_t length, const std::string& part) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string head = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
                       "\r\n\r\n";
    sent_ = SendAll(head) && SendAll(part);
  }
  // The connection lives exactly as long as the object. A test that wants the upload to hang must
  // keep the object in scope until the pull has ended.
  ~SilentUpload() {
    if (fd_ >= 0) close(fd_);
  }
  bool sent() const { return sent_; }

 private:
  bool SendAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send may take fewer bytes than offered, hence the loop from off. MSG_NOSIGNAL turns a
      // connection closed by the peer into an error return; without it SIGPIPE would end the whole
      // test process.
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool sent_ = false;
};

// A node stand-in that joins with one lane per chunk and leases through the
// real remote client.
struct StandIn {
  explicit StandIn(const std::string& url, int lanes) {
    auto c = NewRemoteClient(url);
    EXPECT_TRUE(c) << c.error().message();
    client = *c;
    for (int i = 0; i < lanes; ++i) {
      egress::Lane l;
      l.node_id = "stand-in";
      l.id = "s" + std::to_string(i);
      l.direct = true;
      // The constructor's parameter hides the member of the same name, so this-> is needed here
      // and in the Join call.
      this->lanes.push_back(l);
    }
    auto j = client->Join(Background(), "stand-in", this->lanes);
    EXPECT_TRUE(j) << j.error().message();
    if (j) joined = *j;
  }
  // A task on lane i, asking again while the target has nothing to hand out.
  std::optional<Task> Lease(int i) {
    std::vector<std::string> ready;
    for (const auto& d : joined.upstreams) ready.push_back(d.id);
    // At most 2000 attempts with 10 ms pauses, so about 20 seconds of waiting plus the calls
    // themselves. A finished session, or an error other than "no task available", ends the wait at
    // once with no task.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto t = client->Lease(Background(), lanes[static_cast<size_t>(i)], ready, {});
      if (t) return *t;
      if (!t.error().Is(kErrNoTaskAvailable) || client->Finished()) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  RemoteClientPtr client;
  std::vector<egress::Lane> lanes;
  JoinResponse joined;
};

// A stream of given bytes.
class BytesStream : public ReadCloser {
 public:
  explicit BytesStream(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  // Nothing to release: the bytes are held in memory by r_.
  Result<void> Close() override { return Ok(); }

 private:
  StringReader r_;
};

// The data ranges of a ustar archive's entries, in order.
struct TarEntry {
  std::string name;
  int64_t offset = 0;  // of the data
  int64_t size = 0;
};
// Walks the archive header by header. Data follows its 512-byte header and is padded to a full
// block, so an entry of 700 bytes takes 512 + 1024 bytes and the next header starts 1536 bytes
// after this one.
std::vector<TarEntry> TarEntries(const std::string& tar) {
  std::vector<TarEntry> out;
  size_t off = 0;
  while (off + 512 <= tar.size()) {
    const std::string header = tar.substr(off, 512);
    // A block of zeros marks the end of a tar archive; reading on would produce entries without
    // names.
    if (header.find_first_not_of('\0') == std::string::npos) break;
    TarEntry e;
    // The name field is 100 bytes and has no terminator when it is full. In that case find gives a
    // later position or npos, both of which fall back to 100.
    e.name = header.substr(0, header.find('\0') < 100 ? header.find('\0') : 100);
    // The size is octal text in a 12-byte field at offset 124; strtoll stops at the terminator
    // behind the digits.
    e.size = std::strtoll(header.substr(124, 12).c_str(), nullptr, 8);
    e.offset = static_cast<int64_t>(off) + 512;
    out.push_back(e);
    off += 512 + static_cast<size_t>((e.size + 511) / 512 * 512);
  }
  return out;
}

// A hostile node stand-in: it leases as fast as it can on every lane and
// uploads each chunk at once from the bytes it was given, with one bit of
// layer data flipped. It downloads nothing, so it wins every race.
class BitFlipper {
 public:
  BitFlipper(const std::string& url, int lanes, const std::string& archive)
      : node_(url, lanes), archive_(archive), entries_(TarEntries(archive)) {
    for (const auto& d : node_.joined.upstreams) ready_.push_back(d.id);
    runner_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~BitFlipper() {
    runner_.request_stop();
    wake_.notify_all();
  }
  // Waits for the stand-in to stop on its own (finished or refused).
  bool WaitEnded(std::chrono::milliseconds limit = kRunLimit) {
    std::unique_lock lock(mu_);
    return wake_.wait_for(lock, limit, [&] { return ended_; });
  }
  int accepted() const { return accepted_.load(); }
  std::string last_error() {
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  void Run(const std::stop_token& stop) {
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    for (size_t i = 0; i < 200000 && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline; ++i) {
      const egress::Lane& lane = node_.lanes[i % node_.lanes.size()];
      auto task = node_.client->Lease(Background(), lane, ready_, {});
      if (!task) {
        if (!task.error().Is(kErrNoTaskAvailable)) {
          Record(task.error().message());
          break;
        }
        if (node_.client->Finished()) break;
        // The pace of a node that polls; a stop ends it at once.
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, 10ms, [&] { return stop.stop_requested(); });
        continue;
      }
      BytesStream wrong(Flipped(*task));
      if (node_.client->Upload(Background(), lane, *task, wrong)) ++accepted_;
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    wake_.notify_all();
  }
  void Record(const std::string& err) {
    std::lock_guard lock(mu_);
    last_error_ = err;
  }
  // The chunk's bytes with one bit flipped in the middle of the first layer
  // data it holds (in its middle when it holds none).
  std::string Flipped(const Task& t) const {
    std::string b = archive_.substr(static_cast<size_t>(t.offset), static_cast<size_t>(t.length));
    int64_t at = t.length / 2;
    for (const auto& e : entries_) {
      if (!e.name.ends_with(".tar.gz")) continue;
      const int64_t from = std::max(e.offset, t.offset);
      const int64_t to = std::min(e.offset + e.size, t.offset + t.length);
      if (from >= to) continue;
      at = from + (to - from) / 2 - t.offset;
      break;
    }
    b[static_cast<size_t>(at)] ^= 0x01;
    return b;
  }

  StandIn node_;
  const std::string& archive_;
  std::vector<TarEntry> entries_;
  std::vector<std::string> ready_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool ended_ = false;
  std::string last_error_;
  std::jthread runner_;  // last: it ends before the members it uses go
};

// Resident memory of a process in bytes, from /proc; -1 when unreadable.
int64_t ResidentBytes(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return -1;
  return std::stoll(m[1]) * 1024;
}

class AssistE2E : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing tool shows up as one clear
  // message instead of a string of fixture errors.
  void SetUp() override {
    for (const char* tool : {"docker-registry", "tinyproxy", "curl", "openssl"}) {
      ASSERT_TRUE(HaveTool(tool)) << tool << " is missing: scripts/install-deps.sh installs it";
    }
  }
  // A plain pull of ref into its own folder; returns the archive's bytes.
  std::string PlainPull(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    ClientProc plain(home_.str(), std::move(env));
    std::vector<std::string> a{"pull"};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"-chunk-size", "1MiB", "-o", "plain.tar"});
    plain.Start(a);
    // ASSERT macros need a void function, so a failed pull is only recorded here, and callers stop
    // on an empty result. The bytes are read before returning because the folder belongs to the
    // local client object.
    EXPECT_EQ(plain.Wait(), 0) << plain.Output();
    return ReadFile(plain.path("plain.tar"));
  }

  // A pull shared with nodes: a TLS registry holding demo/app:v1, reached
  // through a front relay when front_speed is positive (bytes a second per
  // connection, from the target on), the archive of a plain pull, and the
  // target pulling it with -listen, the given -c and 1 MiB chunks.
  struct SharedPull {
    RegistryFixture reg;
    std::unique_ptr<TcpRelay> front;
    std::map<std::string, std::string> trust;
    std::string plain;
    std::unique_ptr<ClientProc> target;
    std::string url;
  };
  ::testing::AssertionResult Share(SharedPull& s, std::vector<size_t> layers, int64_t front_speed,
                                   const std::string& streams) {
    if (!s.reg.Start({.tls = true})) return ::testing::AssertionFailure() << "registry did not start";
    if (!s.reg.PushImage("demo/app", "v1", SampleImage("amd64", std::move(layers)))) {
      return ::testing::AssertionFailure() << "push failed";
    }
    std::string host = s.reg.host();
    if (front_speed > 0) {
      s.front = std::make_unique<TcpRelay>(s.reg.port());
      if (!s.front->ok()) return ::testing::AssertionFailure() << "front relay did not start";
      host = s.front->host();
    }
    const std::string ref = host + "/demo/app:v1";
    s.trust = {{"SSL_CERT_FILE", s.reg.ca_file()}};
    s.plain = PlainPull({ref}, s.trust);
    if (s.plain.empty()) return ::testing::AssertionFailure() << "plain pull failed";
    if (s.front) s.front->bytes_per_second = front_speed;
    s.target = std::make_unique<ClientProc>(home_.str(), s.trust);
    s.target->Start({"pull", ref, "-listen", "127.0.0.1:0", "-c", streams, "-chunk-size", "1MiB", "-o", "shared.tar"});
    s.url = ShareURL(*s.target);
    if (s.url.empty()) return ::testing::AssertionFailure() << "no share URL: " << s.target->Tail();
    return ::testing::AssertionSuccess();
  }

  // The clients of one test share this home folder; googletest builds a new fixture object for
  // each test, so nothing carries over to the next.
  TempDir home_;
};

TEST_F(AssistE2E, TwoNodesOneThroughTinyproxyFillAReceiveOnlyTarget) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto image = SampleImage("amd64", {4000000, 3500000, 2600000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  // Every connection to the registry goes through a front that can slow it.
  TcpRelay front(reg.port());
  ASSERT_TRUE(front.ok());
  const std::string ref = front.host() + "/demo/app:v1";
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", reg.ca_file()}};
  const std::string plain = PlainPull({ref}, trust);
  ASSERT_FALSE(plain.empty());

  // Slow enough that the second node joins while most chunks are open.
  front.bytes_per_second = 2 * kChunk;
  ClientProc target(home_.str(), trust);
  target.Start({"pull", ref, "-listen", "127.0.0.1:0", "-c", "0", "-chunk-size", "1MiB", "-o", "shared.tar"});
  const std::string url = ShareURL(target);
  ASSERT_FALSE(url.empty()) << target.Tail();

  std::string err;
  auto proxy = Tinyproxy::Start({.connect_ports = {front.port()}}, &err);
  ASSERT_TRUE(proxy) << err;
  ClientProc via_proxy(home_.str(), trust);
  via_proxy.Start({"assist", url, "-proxies", proxy->url(), "-node-id", "via-proxy"});
  ASSERT_TRUE(via_proxy.WaitFor(" READY (")) << via_proxy.Output();
  ClientProc direct(home_.str(), trust);
  direct.Start({"assist", " " + url + "/ ", "-c", "2", "-node-id", "direct"});

  ASSERT_EQ(target.Wait(), 0) << target.Tail();
  ASSERT_EQ(via_proxy.Wait(), 0) << via_proxy.Output();
  ASSERT_EQ(direct.Wait(), 0) << direct.Output();
  EXPECT_TRUE(ReadFile(target.path("shared.tar")) == plain) << "the shared pull's archive differs from a plain pull";
  // One line on how fast the lease route answered, before the closing lines.
  EXPECT_TRUE(std::regex_search(target.Output(),
                                std::regex("\nassist: [0-9]+ lease answers, median [0-9.]+ ms, p99 [0-9.]+ ms\npulled ")))
      << target.Tail();

  const std::string joined = "[assist] joined " + ref + " (linux/amd64, ";
  for (auto* node : {&via_proxy, &direct}) {
    const std::string out = node->Output();
    EXPECT_TRUE(out.starts_with(joined)) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << "no running lines off a terminal: " << out;
    EXPECT_TRUE(out.ends_with("/s)\n")) << out;
    EXPECT_GE(FinishedChunks(out), 1) << out;
  }
  EXPECT_THAT(via_proxy.Output(), HasSubstr("with 1 lane(s) across 1 upstream(s)\n[assist] lane 127.0.0.1 -> "));
  EXPECT_THAT(direct.Output(), HasSubstr("with 2 lane(s) across 1 upstream(s)\n"));
  EXPECT_EQ(FinishedChunks(via_proxy.Output()) + FinishedChunks(direct.Output()),
            Chunks(static_cast<int64_t>(plain.size())))
      << "a receive-only target gets every chunk from its nodes, each once";
  EXPECT_TRUE(WaitForFileText(proxy->log_path(), "CONNECT 127.0.0.1:" + std::to_string(front.port())))
      << proxy->Log();
  EXPECT_FALSE(fs::exists(target.path("shared.tar.part")));
}

// One stream of the target and one node work on the same pull through a gateway. A hook then
// freezes the target at its completion step, which gives a fixed moment for a late node to arrive.
TEST_F(AssistE2E, OwnStreamsThroughASlowFrontAndANodeBothDeliver) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {6000000, 5000000, 4500000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  GatewayFixture gw;
  ASSERT_TRUE(gw.Start({.registry_host = reg.host(), .registry_insecure = true}));
  TcpRelay front(std::stoi(gw.host().substr(gw.host().rfind(':') + 1)));
  ASSERT_TRUE(front.ok());
  // The reference names a closed port: only the gateway serves it.
  const std::string ref = "127.0.0.1:1/demo/app:v1";
  const std::vector<std::string> gateway{"-url", "http://" + front.host(), "-user", gw.user(), "-password",
                                         gw.password()};
  std::vector<std::string> plain_args{ref};
  plain_args.insert(plain_args.end(), gateway.begin(), gateway.end());
  const std::string plain = PlainPull(plain_args);
  ASSERT_FALSE(plain.empty());

  // The target's completion step is held until the late node has been
  // turned away: the session is finished then, but still answering.
  std::promise<void> completing, release;
  auto completing_seen = completing.get_future();
  // The hook is stored as a copyable callable, and a plain future cannot be copied; a shared one
  // can, and can also be waited on more than once.
  auto released = release.get_future().share();
  std::once_flag once;
  GatewayBehavior b;
  b.on_complete = [&, released] {
    // Setting a promise twice throws, so call_once covers the case that the hook runs again.
    std::call_once(once, [&] { completing.set_value(); });
    // The wait is bounded, so the gateway's handler gets free even if the test never reaches
    // release.set_value().
    released.wait_for(kRunLimit);
  };
  // Installed after the plain pull, whose own completion would otherwise be held until the limit.
  gw.SetBehavior(b);

  front.bytes_per_second = kChunk;
  ClientProc target(home_.str());
  std::vector<std::string> args{"pull", ref, "-listen", "127.0.0.1:0", "-c", "1", "-chunk-size", "1MiB", "-o",
                                "shared.tar"};
  args.insert(args.end(), gateway.begin(), gateway.end());
  target.Start(args);
  const std::string url = ShareURL(target);
  ASSERT_FALSE(url.empty()) << target.Tail();
  ClientProc node(home_.str());
  // Gets neither the gateway's address nor its login on the command line, only the share URL.
  node.Start({"assist", url});

  ASSERT_EQ(completing_seen.wait_for(kRunLimit), std::future_status::ready) << target.Tail();
  ClientProc late(home_.str());
  late.Start({"assist", url, "-node-id", "late"});
  EXPECT_EQ(late.Wait(), 1) << late.Output();
  EXPECT_EQ(late.Output(), "error: target download already finished\n");
  // The order matters. Released before the late node has exited, the target could be gone and the
  // node would report a connection error; waiting for the target first would only stall in the
  // hook.
  release.set_value();

  ASSERT_EQ(target.Wait(), 0) << target.Tail();
  ASSERT_EQ(node.Wait(), 0) << node.Output();
  EXPECT_TRUE(ReadFile(target.path("shared.tar")) == plain) << "the shared pull's archive differs from a plain pull";
  const int from_node = FinishedChunks(node.Output());
  EXPECT_GE(from_node, 1) << node.Output();
  // Strictly fewer than all chunks: together with the lower bound of 1 this shows that both sides
  // delivered.
  EXPECT_LT(from_node, Chunks(static_cast<int64_t>(plain.size()))) << "the target's own stream delivered none";
  EXPECT_THAT(node.Output(), HasSubstr("with 4 lane(s) across 1 upstream(s)\n"));
  EXPECT_THAT(target.Output(), HasSubstr(" N:2")) << "the progress line counts the node";
}

// Two images in one archive with -listen: a session per image, each with
// that image's own plan. A node that joins one image fetches ranges of that
// image's archive as for a pull of it alone; the target lands them in the
// bundle, and the archive equals a plain bundle pull.
TEST_F(AssistE2E, ANodeOfOneImageHelpsABundleToThePlainBundlesBytes) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", SampleImage("amd64", {4000000, 3000000})));
  ASSERT_TRUE(reg.PushImage("demo/tool", "v1", SampleImage("amd64", {2500000, 1500000})));
  TcpRelay front(reg.port());
  ASSERT_TRUE(front.ok());
  const std::string one = front.host() + "/demo/app:v1", two = front.host() + "/demo/tool:v1";
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", reg.ca_file()}};
  const std::string plain = PlainPull({one, two}, trust);
  ASSERT_FALSE(plain.empty());

  front.bytes_per_second = kChunk;
  ClientProc target(home_.str(), trust);
  target.Start({"pull", one, two, "-listen", "127.0.0.1:0", "-c", "1", "-chunk-size", "1MiB", "-o", "shared.tar"});
  ASSERT_TRUE(target.WaitFor("  " + two + " (linux/amd64):\n  calvane-client assist http://")) << target.Tail();
  const std::string shared = target.Output();
  std::vector<std::string> urls;
  const std::regex line(R"(calvane-client assist (http://\S+)\n)");
  for (auto it = std::sregex_iterator(shared.begin(), shared.end(), line); it != std::sregex_iterator(); ++it) {
    urls.push_back((*it)[1]);
  }
  ASSERT_EQ(urls.size(), 2u) << shared;
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_THAT(shared, HasSubstr("one command per image:\n  " + one + " (linux/amd64):\n  calvane-client assist " +
                                urls[0] + "\n"));
  ClientProc node(home_.str(), trust);
  node.Start({"assist", urls[0]});

  ASSERT_EQ(target.Wait(), 0) << target.Tail();
  ASSERT_EQ(node.Wait(), 0) << node.Output();
  EXPECT_TRUE(ReadFile(target.path("shared.tar")) == plain) << "the shared bundle differs from a plain bundle pull";
  EXPECT_TRUE(node.Output().starts_with("[assist] joined " + one + " (linux/amd64, ")) << node.Output();
  EXPECT_GE(FinishedChunks(node.Output()), 1) << node.Output();
  EXPECT_THAT(target.Output(), HasSubstr(" lease answers, median ")) << target.Tail();
  // A node's range landing at the wrong place would be repaired, and said.
  EXPECT_EQ(target.Output().find("warning:"), std::string::npos) << target.Tail();
  EXPECT_FALSE(fs::exists(target.path("shared.tar.part")));
}

// Two nodes fail in different ways, one by dying and one by keeping its connection open without
// sending. The target has to finish within the run limit with the right bytes both times a chunk
// is left half delivered.
TEST_F(AssistE2E, NodeKilledMidUploadAndASilentUploadDoNotHoldThePull) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto image = SampleImage("amd64", {3000000, 3000000, 2500000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  TcpRelay front(reg.port());
  ASSERT_TRUE(front.ok());
  const std::string ref = front.host() + "/demo/app:v1";
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", reg.ca_file()}};
  // The same pull at the same speed without any node, for the record.
  front.bytes_per_second = kChunk;
  auto plain_start = std::chrono::steady_clock::now();
  const std::string plain = PlainPull({ref, "-c", "2"}, trust);
  const double plain_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - plain_start).count();
  ASSERT_FALSE(plain.empty());

  ClientProc target(home_.str(), trust);
  target.Start({"pull", ref, "-listen", "127.0.0.1:0", "-c", "2", "-chunk-size", "1MiB", "-o", "shared.tar"});
  const std::string url = ShareURL(target);
  const auto [port, path] = PortAndPath(url);
  ASSERT_GT(port, 0) << url;
  const auto started = std::chrono::steady_clock::now();

  // A node whose uploads pass a relay that counts them; it is killed once
  // an upload is under way.
  TcpRelay to_target(port);
  ASSERT_TRUE(to_target.ok());
  ClientProc doomed(home_.str(), trust);
  // Same session path, but the relay's address, so the node's traffic towards the target can be
  // counted from outside the node.
  doomed.Start({"assist", "http://" + to_target.host() + path, "-c", "1", "-node-id", "doomed"});
  // Polls for up to 12000 x 10 ms, about two minutes. 256 KiB is a quarter of a full chunk, so the
  // kill falls inside an upload body and not after it.
  for (int i = 0; i < 12000 && to_target.upstream_bytes.load() < 256 * 1024; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(to_target.upstream_bytes.load(), 256 * 1024) << doomed.Output();
  ASSERT_EQ(kill(doomed.pid(), SIGKILL), 0);
  // A death by signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(doomed.Wait(), 128 + SIGKILL);

  // A stand-in that sends half a chunk and then stays silent on an open
  // connection.
  StandIn silent(url, 1);
  auto task = silent.Lease(0);
  ASSERT_TRUE(task) << "the pull ended before the stand-in could lease";
  // The half that is sent holds the right bytes, so the only thing wrong with this upload is that
  // it stops.
  const std::string half = plain.substr(static_cast<size_t>(task->offset), static_cast<size_t>(task->length / 2));
  // The task id becomes one path segment and is escaped for that. The object stays in scope until
  // the test ends, so the target cannot be helped by the connection closing.
  SilentUpload upload(port, path + "/tasks/" + http::PathEscape(task->id), task->length, half);
  ASSERT_TRUE(upload.sent());

  ASSERT_EQ(target.Wait(), 0) << target.Tail();
  EXPECT_TRUE(ReadFile(target.path("shared.tar")) == plain) << "the shared pull's archive differs from a plain pull";
  // For the record only, never asserted.
  std::cout << "plain pull at the same speed: " << plain_seconds << " s; shared pull with a killed node and a "
            << "silent upload: " << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s (from the share URL on)\n";
}

TEST_F(AssistE2E, WrongBytesUploadedForALayerChunkAndAHeaderChunkAreRepaired) {
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start({.tls = true}));
  auto image = SampleImage("amd64", {3500000, 2500000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  const std::string ref = reg.host() + "/demo/app:v1";
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", reg.ca_file()}};
  const std::string plain = PlainPull({ref}, trust);
  ASSERT_FALSE(plain.empty());
  const int chunks = static_cast<int>(Chunks(static_cast<int64_t>(plain.size())));

  // A chunk wholly inside the last layer, and chunk 0, whose first bytes are
  // the config's tar header. The last layer does not reach chunk 0, so
  // repairing that layer leaves chunk 0 as it is.
  auto entries = TarEntries(plain);
  std::optional<TarEntry> layer;
  for (const auto& e : entries) {
    // Each match overwrites the one before, which leaves the last layer of the archive.
    if (e.name.ends_with(".tar.gz")) layer = e;
  }
  ASSERT_TRUE(layer) << "no layer entry";
  // Rounds up to the first chunk that starts inside the layer. A layer at 3600000 gives 4, and
  // chunk 4 begins at 4194304; the next line checks that it also ends inside the layer.
  const int layer_chunk = static_cast<int>((layer->offset + kChunk - 1) / kChunk);
  ASSERT_LE((layer_chunk + 1) * kChunk, layer->offset + layer->size) << "no chunk lies inside " << layer->name;
  ASSERT_GE(layer->offset, kChunk);
  // Counts every chunk the layer touches, including edge chunks shared with neighbours. From
  // 3600000 to 6100000 that is chunks 3, 4 and 5, so 5 - 3 + 1 = 3, the number expected in the
  // warning.
  const int64_t layer_chunks = (layer->offset + layer->size - 1) / kChunk - layer->offset / kChunk + 1;

  ClientProc target(home_.str(), trust);
  target.Start({"pull", ref, "-listen", "127.0.0.1:0", "-c", "0", "-chunk-size", "1MiB", "-o", "shared.tar"});
  const std::string url = ShareURL(target);
  ASSERT_FALSE(url.empty()) << target.Tail();

  // Joins before any other node, with as many lanes as there are chunks, so it can hold each lease
  // it gets until both wanted chunks have turned up.
  StandIn liar(url, chunks);
  std::vector<std::pair<int, Task>> held;
  std::optional<Task> header, in_layer;
  for (int i = 0; i < chunks && !(header && in_layer); ++i) {
    auto t = liar.Lease(i);
    ASSERT_TRUE(t) << "lease " << i;
    if (t->chunk_index == 0) {
      header = t;
    } else if (t->chunk_index == layer_chunk) {
      in_layer = t;
    } else {
      // Chunks that are not wanted are kept with their lane number, because they are given back
      // later on the lane that leased them.
      held.emplace_back(i, *t);
    }
  }
  ASSERT_TRUE(header && in_layer);
  auto wrong = [&](const Task& t, int64_t at) {
    std::string b = plain.substr(static_cast<size_t>(t.offset), static_cast<size_t>(t.length));
    // Flipping one bit always changes the byte and keeps the length, so only a check of the
    // content can notice it.
    b[static_cast<size_t>(at)] ^= 0x20;
    return b;
  };
  // One byte of the first tar header's name, and one byte in the middle of
  // the layer's chunk.
  BytesStream bad_header(wrong(*header, 3));
  auto header_up = liar.client->Upload(Background(), liar.lanes[0], *header, bad_header);
  EXPECT_FALSE(header_up) << "wrong header bytes were taken as they came";
  BytesStream bad_layer(wrong(*in_layer, in_layer->length / 2));
  EXPECT_TRUE(liar.client->Upload(Background(), liar.lanes[1], *in_layer, bad_layer))
      << "layer bytes are checked by the layer's digest, after the last chunk";
  for (const auto& [lane, t] : held) {
    EXPECT_TRUE(liar.client->Fail(Background(), liar.lanes[static_cast<size_t>(lane)], t, Error::New("gave up")));
  }

  ClientProc node(home_.str(), trust);
  // Started only after the wrong bytes are in. As the target has no streams of its own, the chunks
  // returned, refused or found bad are all left to this node.
  node.Start({"assist", url, "-node-id", "honest"});
  ASSERT_EQ(target.Wait(), 0) << target.Tail();
  ASSERT_EQ(node.Wait(), 0) << node.Tail();
  EXPECT_TRUE(ReadFile(target.path("shared.tar")) == plain) << "the shared pull's archive differs from a plain pull";
  // Exactly one layer is named: the wrong header chunk was refused at upload and never reached the
  // digest check.
  EXPECT_THAT(target.Output(), HasSubstr("warning: 1 layer(s) failed SHA-256 check; re-downloading " +
                                         std::to_string(layer_chunks) + " affected chunk(s)\n"));
}

TEST_F(AssistE2E, NodeThatFlipsABitInEveryUploadBesideAnHonestOneEndsWithTheRightArchive) {
  // The honest sources are slow, so the liar gets most chunks first.
  SharedPull s;
  ASSERT_TRUE(Share(s, {2500000, 2200000, 1900000}, kChunk, "1"));
  BitFlipper liar(s.url, 4, s.plain);
  ClientProc honest(home_.str(), s.trust);
  honest.Start({"assist", s.url, "-c", "2", "-node-id", "honest"});

  ASSERT_EQ(s.target->Wait(), 0) << s.target->Tail();
  EXPECT_TRUE(ReadFile(s.target->path("shared.tar")) == s.plain) << "the shared pull's archive differs from a plain pull";
  EXPECT_EQ(honest.Wait(), 0) << honest.Tail();
  EXPECT_GE(liar.accepted(), 2) << "the liar's chunks were never taken, so nothing was shown";
  EXPECT_THAT(s.target->Output(), HasSubstr("layer(s) failed SHA-256 check; re-downloading"));
  // Every chunk it delivered was in a corrupt layer: it gets no more work.
  ASSERT_TRUE(liar.WaitEnded());
  EXPECT_THAT(liar.last_error(), HasSubstr("target HTTP 403 Forbidden: node refused \"stand-in\""));
}

TEST_F(AssistE2E, LeaseHoarderThatLeavesHoldsItsChunksForSecondsNotMinutes) {
  // A receive-only target: nodes deliver everything.
  SharedPull s;
  ASSERT_TRUE(Share(s, {3000000, 2500000}, 0, "0"));
  const int64_t chunks = Chunks(static_cast<int64_t>(s.plain.size()));

  // One lane leases every chunk, a second one the backup of each as soon as
  // it may (the primaries must be a few seconds old), so no lease is left
  // for anyone; then the node is never heard of again.
  StandIn hoarder(s.url, 2);
  std::vector<std::string> ready;
  for (const auto& d : hoarder.joined.upstreams) ready.push_back(d.id);
  int64_t primaries = 0;
  for (int64_t i = 0; i < chunks + 5; ++i) {
    auto t = hoarder.client->Lease(Background(), hoarder.lanes[0], ready, {});
    if (!t) break;
    ++primaries;
  }
  ASSERT_EQ(primaries, chunks);
  int64_t backups = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = hoarder.client->Lease(Background(), hoarder.lanes[1], ready, {});
        if (t && t->is_backup) ++backups;
        return backups == chunks;
      },
      60s))
      << backups << " backups of " << chunks;
  const auto left = std::chrono::steady_clock::now();

  ClientProc honest(home_.str(), s.trust);
  honest.Start({"assist", s.url, "-node-id", "honest"});
  // Far below the 300 s a lease of unknown speed would otherwise run.
  ASSERT_EQ(s.target->Wait(150s), 0) << s.target->Tail();
  EXPECT_TRUE(ReadFile(s.target->path("shared.tar")) == s.plain) << "the shared pull's archive differs from a plain pull";
  EXPECT_EQ(honest.Wait(), 0) << honest.Tail();
  EXPECT_EQ(FinishedChunks(honest.Output()), chunks) << honest.Output();
  // For the record only, never asserted.
  std::cout << "pull finished " << std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count()
            << " s after the hoarder left\n";
}

TEST_F(AssistE2E, FortyThousandJoinsLeaveTheTargetSmallAndAnHonestNodeStillFinishes) {
  SharedPull s;
  ASSERT_TRUE(Share(s, {1500000}, 0, "0"));
  const auto [port, path] = PortAndPath(s.url);
  ASSERT_GT(port, 0) << s.url;
  const int64_t before = ResidentBytes(s.target->pid());

  // 40,000 joins of distinct nodes, 50 lanes each, over four kept-alive
  // connections.
  auto body = [](int node) {
    std::string lanes;
    for (int l = 0; l < 50; ++l) lanes += (l ? "," : "") + fmt::format(R"({{"id":"lane-{}","direct":true}})", l);
    return fmt::format(R"({{"version":1,"node_id":"joiner-{}","lanes":[{}]}})", node, lanes);
  };
  constexpr int kThreads = 4;
  constexpr int kJoins = 40000;
  std::atomic<int> joined{0}, refused{0}, other{0};
  const auto joins_started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> joiners;
    for (int th = 0; th < kThreads; ++th) {
      joiners.emplace_back([&, th, port = port, path = path] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        // Head and body go out in two writes; without this each join would
        // wait for a delayed acknowledgement.
        c.set_tcp_nodelay(true);
        c.set_read_timeout(60, 0);
        for (int i = th; i < kJoins; i += kThreads) {
          auto r = c.Post(path + "/join", body(i), "application/json");
          if (r && r->status == 200) {
            ++joined;
          } else if (r && r->status == 429) {
            ++refused;
          } else {
            ++other;
          }
        }
      });
    }
  }
  const auto joins_ended = std::chrono::steady_clock::now();
  const int64_t after = ResidentBytes(s.target->pid());
  // A joiner is forgotten once silent for 30 s, so each 30 s of joining
  // (a slow build takes that long) may admit another 256.
  const auto windows = 1 + (joins_ended - joins_started) / kAssistLaneSilence;
  EXPECT_GE(joined.load(), kAssistMaxNodes);
  EXPECT_LE(joined.load(), kAssistMaxNodes * windows);
  EXPECT_EQ(joined.load() + refused.load(), kJoins);
  EXPECT_EQ(other.load(), 0);
  ASSERT_GT(after, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and history are no measure of the target's.
  EXPECT_LT(after, 64 << 20) << "resident memory after the joins";
#endif
  std::cout << "target resident memory: " << before / 1024 << " KiB before, " << after / 1024
            << " KiB after 40,000 joins\n";

  // Once every joiner has been silent for 30 s, a new node finds room: the
  // joiners are forgotten when it asks.
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = c.Post(path + "/join", R"({"version":1,"node_id":"prober","lanes":[{"id":"a","direct":true}]})",
                        "application/json");
        return r && r->status == 200 && std::chrono::steady_clock::now() - joins_ended >= kAssistLaneSilence;
      },
      150s))
      << "no room for a new node long after the joins";
  ClientProc honest(home_.str(), s.trust);
  honest.Start({"assist", s.url, "-node-id", "honest"});
  ASSERT_EQ(s.target->Wait(), 0) << s.target->Tail();
  EXPECT_TRUE(ReadFile(s.target->path("shared.tar")) == s.plain) << "the shared pull's archive differs from a plain pull";
  EXPECT_EQ(honest.Wait(), 0) << honest.Tail();
}

TEST_F(AssistE2E, NodeReportingTheRegistryDisabledDoesNotTakeItFromTheTarget) {
  // Slow enough that the report lands while the target's own stream works.
  SharedPull s;
  ASSERT_TRUE(Share(s, {3000000, 2500000}, kChunk, "1"));
  StandIn reporter(s.url, 1);
  std::string direct;
  for (const auto& d : reporter.joined.upstreams) {
    if (d.type == kUpstreamTypeDirect) direct = d.id;
  }
  ASSERT_FALSE(direct.empty()) << "the registry is not advertised";
  egress::GatewayStatus st;
  st.upstream_disabled = true;
  st.state = egress::HealthState::kDisabled;
  st.last_error = "registry answered 401";
  reporter.client->ReportLaneStatus(Background(), reporter.lanes[0], direct, st);
  // The reporter itself is no longer given it.
  auto lease = reporter.client->Lease(Background(), reporter.lanes[0], {direct}, {});
  ASSERT_FALSE(lease) << "leased chunk " << lease->chunk_index;
  EXPECT_TRUE(lease.error().Is(kErrNoTaskAvailable)) << lease.error().message();

  ASSERT_EQ(s.target->Wait(), 0) << s.target->Tail();
  EXPECT_TRUE(ReadFile(s.target->path("shared.tar")) == s.plain) << "the shared pull's archive differs from a plain pull";
  EXPECT_THAT(s.target->Output(), ::testing::Not(HasSubstr("all upstreams disabled")));
}

// The node against scripted targets: how each protocol failure ends it.
TEST_F(AssistE2E, ProtocolFailuresEndTheNodeAsTheyShould) {
  const std::string archive = assisttest::Pattern(4 * 65536, 9);
  RangeServer ranges(archive);
  const std::string join_ok =
      ScriptedTarget::JoinAnswer(1, static_cast<int64_t>(archive.size()), 65536, {GatewayAt(ranges.url())});
  Task task{"task:e:1:1", 1, 65536, 65536, "gw1", false};
  const std::string task_json = EncodeJSON(TaskToJson(task)) + "\n";

  // Answers 410 to every lease after the first upload.
  auto lease_once_then_finish = [&](ScriptedTarget& s) {
    s.On("POST /lease", [&s, task_json](http::ServerRequest& req, http::ServerResponse& resp) {
      DiscardWriter sink;
      (void)Copy(sink, req.body());
      if (s.Hits("PUT /tasks") > 0) {
        resp.status = 410;
        return;
      }
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      resp.body = task_json;
    });
    s.On("POST /lane-status", ScriptedTarget::Answer(204));
    s.On("POST /tasks/fail", ScriptedTarget::Answer(204));
  };

  ScriptedTarget v2, stale, broken, none;
  v2.On("POST /join", ScriptedTarget::Answer(200, ScriptedTarget::JoinAnswer(2, 10, 4, {}), "application/json"));
  stale.On("POST /join", ScriptedTarget::Answer(200, join_ok, "application/json"));
  lease_once_then_finish(stale);
  stale.On("PUT /tasks", ScriptedTarget::Answer(409, "stale task lease \"task:e:1:1\"\n"));
  broken.On("POST /join", ScriptedTarget::Answer(200, join_ok, "application/json"));
  lease_once_then_finish(broken);
  broken.On("PUT /tasks", ScriptedTarget::Answer(500, "write part file: no space left on device\n"));

  struct Case {
    std::string name;
    std::string url;
    int code;
    std::string ends;
  } cases[] = {
      {"wrong session", none.url().substr(0, none.url().size() - 1) + "other", 1,
       "error: target HTTP 404 Not Found: 404 page not found\n"},
      {"version mismatch", v2.url(), 1, "error: target protocol version 2, want 1\n"},
      {"409 stale lease: dropped, the node goes on", stale.url(), 0,
       "[assist] finished: 0 chunks, 0B (avg 0B/s)\n"},
      {"500 from the target", broken.url(), 1,
       "[assist] finished: 0 chunks, 0B (avg 0B/s)\nerror: target HTTP 500 Internal Server Error: write part file: "
       "no space left on device\n"},
  };
  for (const auto& c : cases) {
    ClientProc node(home_.str());
    node.Start({"assist", c.url, "-proxies", "direct", "-c", "1", "-node-id", "n"});
    EXPECT_EQ(node.Wait(), c.code) << c.name << "\n" << node.Output();
    EXPECT_TRUE(node.Output().ends_with(c.ends)) << c.name << "\n" << node.Output();
  }
  EXPECT_EQ(stale.Hits("POST /lease"), 2) << "after the 409 the node leased again and heard 410";
  EXPECT_EQ(broken.Hits("PUT /tasks"), 1);
}

}  // namespace
}  // namespace calvane::multipull
