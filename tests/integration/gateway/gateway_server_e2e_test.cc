// The built calvane-gateway in front of a real docker-registry, with the
// built calvane-client pulling through it: byte-identical archives, logins,
// tokens bound to their session, If-Range, the blob cache under eight
// clients at once, and two instances with one key behind nginx.
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/text.h"
#include "http/raw_conn.h"
#include "support/hostile_registry.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/eventually.h"
#include "support/silent_port.h"
#include "support/small_fs.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;
constexpr const char* kGateway = CALVANE_GATEWAY_PATH;
constexpr const char* kUser = "team";
constexpr const char* kPassword = "gateway pass/with#odd chars";

// Waits until the file holds text, up to limit; its contents either way.
std::string WaitForText(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string s = fs::exists(file) ? ReadFile(file) : "";
    if (s.find(text) != std::string::npos || std::chrono::steady_clock::now() > until) return s;
    std::this_thread::sleep_for(20ms);
  }
}

// One calvane-gateway process on a free loopback port.
class GatewayProcess {
 public:
  bool Start(const fs::path& dir, const std::string& name, const std::vector<std::string>& extra = {}) {
    log_ = dir / (name + ".log");
    std::vector<std::string> argv{kGateway, "-listen", "127.0.0.1:0", "-users", (dir / "users").string(),
                                  "-cache", (dir / (name + "-cache")).string(), "-insecure"};
    // The test registries are on loopback, which a gateway dials only when told.
    if (std::find(extra.begin(), extra.end(), "-registries") == extra.end()) {
      argv.insert(argv.end(), {"-registries", "127.0.0.1:*"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = Process::Start(argv, {}, log_.string());
    std::string log = WaitForText(log_, " (cache ");
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("listening on (https?)://127\\.0\\.0\\.1:([0-9]+)"))) {
      ADD_FAILURE() << "gateway did not start: " << log;
      return false;
    }
    scheme_ = m[1];
    port_ = std::stoi(m[2]);
    return true;
  }
  // SIGTERM, then the whole log (session lines are written when sessions end).
  std::string Stop() {
    proc_.Stop();
    return ReadFile(log_);
  }
  std::string url() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
  int port() const { return port_; }
  std::string log() const { return ReadFile(log_); }

 private:
  Process proc_;
  fs::path log_;
  std::string scheme_;
  int port_ = 0;
};

class GatewayServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"docker-registry", "skopeo", "curl", "openssl", "nginx"}) {
      ASSERT_TRUE(HaveTool(t)) << t << " is installed by scripts/install-deps.sh";
    }
    ASSERT_TRUE(reg_.Start());
    image_ = SampleImage("amd64", {3 << 20, 900000, 5 << 20});
    ASSERT_TRUE(reg_.PushImage("team/app", "v3", image_));
    relay_ = std::make_unique<TcpRelay>(reg_.port());
    ASSERT_TRUE(relay_->ok());
    ref_ = relay_->host() + "/team/app:v3";
    auto add = calvane::testing::Run({"sh", "-c", fmt::format("printf '%s\\n' '{}' | '{}' adduser '{}' {}", kPassword, kGateway,
                                            (work_.path() / "users").string(), kUser)});
    ASSERT_EQ(add.code, 0) << add.output;
  }
  ClientResult Pull(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return PullOf(ref_, args, env);
  }
  ClientResult PullOf(const std::string& ref, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> a{"pull", ref, "-insecure", "-chunk-size", "1MiB"};
    a.insert(a.end(), args.begin(), args.end());
    return RunClientBinary(kClient, a, ClientEnv(home_.str(), env), 120s);
  }
  std::vector<std::string> Via(const std::string& url, const fs::path& out, const std::string& password = kPassword) {
    return {"-o", out.string(), "-url", url, "-user", kUser, "-password", password};
  }
  fs::path Out(const std::string& name) { return work_.path() / name; }
  // A session opened with curl: the status, the body, and the session's ID
  // and token when it opened.
  struct Opened {
    int status = 0;
    std::string body, id, token;
  };
  static Opened OpenSession(const GatewayProcess& gw, const std::string& reference, const std::string& user = kUser,
                            const std::string& password = kPassword) {
    auto r = calvane::testing::Run({"curl", "-sS", "-w", "\n%{http_code}", "-u", user + ":" + password, "--data-urlencode",
                                    "reference=" + reference, "--data-urlencode", "platform=linux/amd64",
                                    gw.url() + "/api/v1/sessions"});
    Opened o;
    auto nl = r.output.rfind('\n');
    if (r.code != 0 || nl == std::string::npos) {
      ADD_FAILURE() << r.output;
      return o;
    }
    o.status = std::atoi(r.output.c_str() + nl + 1);
    o.body = r.output.substr(0, nl);
    std::smatch id, token;
    if (std::regex_search(o.body, id, std::regex("\"session_id\":\"([a-z2-7]+)\""))) o.id = id[1];
    if (std::regex_search(o.body, token, std::regex("\"download_token\":\"([^\"]+)\""))) o.token = token[1];
    return o;
  }
  // The status of a session's plan (GET), archive range (GET) or complete (POST).
  static int SessionRequest(const GatewayProcess& gw, const Opened& o, const std::string& action,
                            const std::string& user = kUser, const std::string& password = kPassword) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    if (action == "complete") {
      argv.insert(argv.end(), {"-X", "POST", "-u", user + ":" + password});
    } else {
      argv.insert(argv.end(), {"-H", "Authorization: Bearer " + o.token, "-H", "Range: bytes=0-99"});
    }
    argv.push_back(gw.url() + "/api/v1/sessions/" + o.id + "/" + action);
    return std::atoi(calvane::testing::Run(argv).output.c_str());
  }
  // A session of reference that reads its whole archive through the
  // gateway, so every blob of it reaches the cache; the session is left open.
  Opened ReadWholeArchive(const GatewayProcess& gw, const std::string& reference) {
    Opened s = OpenSession(gw, reference);
    EXPECT_EQ(s.status, 200) << s.body;
    auto r = calvane::testing::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    "Authorization: Bearer " + s.token, gw.url() + "/api/v1/sessions/" + s.id + "/archive"});
    EXPECT_EQ(r.output, "200");
    return s;
  }
  static void Complete(const GatewayProcess& gw, const Opened& s) {
    auto r = calvane::testing::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-u",
                                    std::string(kUser) + ":" + kPassword, gw.url() + "/api/v1/sessions/" + s.id + "/complete"});
    EXPECT_EQ(r.output, "200");
  }
  std::string DirectArchive() {
    auto out = Out("direct.tar");
    if (!fs::exists(out)) {
      auto r = Pull({"-o", out.string()});
      EXPECT_EQ(r.code, 0) << r.output;
    }
    return ReadFile(out);
  }

  TempDir home_, work_;
  RegistryFixture reg_;
  TestImage image_;
  std::unique_ptr<TcpRelay> relay_;
  std::string ref_;
};

// A session open sent on a raw connection from source (a loopback address of
// its own, so the gateway sees another client), not waiting for the answer;
// the socket, or -1.
int SendOpen(int port, const std::string& source, const std::string& user, const std::string& password,
             const std::string& reference) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::string form = "platform=linux%2Famd64&reference=";
  for (unsigned char c : reference) form += std::isalnum(c) ? std::string(1, c) : fmt::format("%{:02X}", c);
  std::string req = fmt::format(
      "POST /api/v1/sessions HTTP/1.1\r\nHost: gw\r\nAuthorization: Basic {}\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
      calvane::Base64Encode(user + ":" + password), form.size(), form);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The statuses of the answers on fds as they come, until want of them are in
// or the limit passes; each socket's first answer counts.
std::map<int, int> CollectStatuses(const std::vector<int>& fds, size_t want, std::chrono::seconds limit) {
  std::map<int, int> counts;
  std::map<int, std::string> got;
  size_t answered = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
  while (answered < want && std::chrono::steady_clock::now() < until) {
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (auto& e : p) {
      if (e.fd < 0 || !(e.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(e.fd, buf, sizeof buf, 0);
      if (n > 0) got[e.fd].append(buf, static_cast<size_t>(n));
      std::string& text = got[e.fd];
      if (text.size() >= 12 || n <= 0) {
        counts[text.size() >= 12 ? std::atoi(text.c_str() + 9) : 0]++;
        answered++;
        e.fd = -1;  // one answer each
      }
    }
  }
  return counts;
}

// One answer read off fd: its head and as much body as Content-Length says.
std::string ReadAnswer(int fd) {
  std::string answer;
  char buf[4096];
  size_t want = std::string::npos;
  while (answer.size() < want) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    answer.append(buf, static_cast<size_t>(got));
    auto end = answer.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      // No std::regex here: attacker threads call this at once.
      const std::string field = "\r\nContent-Length: ";
      auto at = answer.substr(0, end).find(field);
      want = end + 4 + (at == std::string::npos ? 0 : std::strtoul(answer.c_str() + at + field.size(), nullptr, 10));
    }
  }
  return answer;
}

std::string Describe(const std::map<int, int>& counts) {
  std::string out;
  for (auto [status, n] : counts) out += fmt::format("{}x{} ", n, status);
  return out;
}

// Like ssh with its keys: a users file or key file that group or others can
// read stops the start, naming the file and its mode.
TEST(GatewayFiles, FilesOthersCanReadAreRefused) {
  TempDir dir;
  const fs::path users = dir.path() / "users", key = dir.path() / "token.key";
  auto add = calvane::testing::Run({"sh", "-c", fmt::format("echo pw | '{}' adduser '{}' {}", kGateway, users.string(), kUser)});
  ASSERT_EQ(add.code, 0) << add.output;
  ASSERT_EQ(calvane::testing::Run({kGateway, "genkey", key.string()}).code, 0);
  struct Case {
    fs::perms users, key;
    std::string refused;  // the message, empty when the gateway starts
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<Case> cases = {
      {owner | fs::perms::group_read | fs::perms::others_read, owner, "permissions 0644 for " + users.string() + " are too open"},
      {owner | fs::perms::group_read, owner, "permissions 0640 for " + users.string() + " are too open"},
      {owner, owner | fs::perms::others_read, "permissions 0604 for " + key.string() + " are too open"},
      {fs::perms::owner_read, fs::perms::owner_read, ""},
  };
  for (const auto& c : cases) {
    fs::permissions(users, c.users);
    fs::permissions(key, c.key);
    if (c.refused.empty()) {
      GatewayProcess gw;
      EXPECT_TRUE(gw.Start(dir.path(), "gw", {"-key", key.string()}));
      gw.Stop();
      continue;
    }
    auto r = calvane::testing::Run({kGateway, "-listen", "127.0.0.1:0", "-users", users.string(), "-key", key.string()});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(r.output, "error: " + c.refused + "\n");
  }
}

// Whether a connection has reached the port: the kernel completes it into the
// backlog even though nobody accepts, so a non-blocking accept finds it.
bool Reached(const SilentPort& port) {
  pollfd p{.fd = port.fd(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) != 1) return false;
  int fd = ::accept4(port.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A reference picks the host the gateway dials, so the gateway holds it
// against its list before dialling, and checks every address it dials:
// loopback is refused with no connection made, to a reference's registry
// and to where an allowed registry redirects alike.
TEST_F(GatewayServerE2E, RegistriesOutsideTheListAndInnerAddressesAreNeverDialled) {
  SilentPort target;
  ASSERT_FALSE(target.host().empty());
  calvane::testing::ClosedPort closed;
  const std::string port = std::to_string(target.port());
  GatewayProcess listed, any;
  ASSERT_TRUE(listed.Start(work_.path(), "listed", {"-registries", ""}));  // the default list
  ASSERT_TRUE(any.Start(work_.path(), "any", {"-registries", "*:*,*.example.com"}));
  struct Case {
    const GatewayProcess* gw;
    std::string reference, reason;
  };
  const std::vector<Case> cases = {
      {&listed, target.host() + "/x:y", "registry " + target.host() + " is not on this gateway's list"},
      {&listed, "localhost:" + port + "/x:y", "registry localhost:" + port + " is not on this gateway's list"},
      {&listed, "quay.io:" + port + "/x:y", "is not on this gateway's list"},
      {&any, target.host() + "/x:y", "127.0.0.1 is an inner address"},
      {&any, closed.host() + "/x:y", "127.0.0.1 is an inner address"},  // a closed port answers alike
      {&any, "localhost:" + port + "/x:y", "is an inner address"},
      {&any, "0.0.0.0:" + port + "/x:y", "0.0.0.0 is an inner address"},
      {&any, "[::ffff:127.0.0.1]:" + port + "/x:y", "127.0.0.1 is an inner address"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto o = OpenSession(*c.gw, c.reference);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << c.reference << ": " << o.status << " in " << took.count() << " ms\n";
    EXPECT_EQ(o.status, 403) << c.reference << ": " << o.body;
    EXPECT_NE(o.body.find(c.reason), std::string::npos) << c.reference << ": " << o.body;
    EXPECT_FALSE(Reached(target)) << c.reference;
  }

  // An allowed registry that redirects its blobs to an inner address: the
  // session opens, its blob is never fetched from there.
  HostileRegistry reg;
  ASSERT_TRUE(reg.ok());
  reg.Add("team/app", "v3", image_);
  reg.SetFault({.kind = BlobFault::kRedirect, .location = "http://" + target.host() + "/blob"});
  GatewayProcess named;
  ASSERT_TRUE(named.Start(work_.path(), "named", {"-registries", reg.host()}));
  auto o = OpenSession(named, reg.host() + "/team/app:v3");
  ASSERT_EQ(o.status, 200) << o.body;
  auto r = calvane::testing::Run({"curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer " + o.token, "-H",
                                  "Range: bytes=0-9999999", named.url() + "/api/v1/sessions/" + o.id + "/archive"});
  EXPECT_NE(r.code, 0) << "the archive breaks off where the blob would start";
  EXPECT_GE(reg.Faulted(), 1);
  EXPECT_FALSE(Reached(target));
  for (auto* gw : {&listed, &any}) {
    std::string log = gw->Stop();
    EXPECT_NE(log.find("session refused user=\"team\""), std::string::npos) << log;
  }
}

TEST_F(GatewayServerE2E, ByteIdenticalArchiveLoginAndSessionLine) {
  const std::string direct = DirectArchive();
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));

  auto out = Out("gw.tar");
  auto r = Pull(Via(gw.url(), out));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find(gw.host() + " (P1)"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out) == direct);
  ExpectArchiveOf(out, image_);

  auto wrong = Pull(Via(gw.url(), Out("wrong.tar"), "not the password"));
  EXPECT_EQ(wrong.code, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("401"), std::string::npos) << wrong.output;
  EXPECT_FALSE(fs::exists(Out("wrong.tar")));

  std::string log = gw.Stop();
  EXPECT_NE(log.find("completed user=\"team\" reference=\"" + ref_ + "\" platform=\"linux/amd64\" bytes="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("cgw1."), std::string::npos) << "no token in the log";
  // The users file holds a salted hash only.
  std::string users = ReadFile(work_.path() / "users");
  EXPECT_EQ(users.find(kPassword), std::string::npos);
  EXPECT_NE(users.find("team:pbkdf2-sha256$"), std::string::npos) << users;
}

// The gateway speaking TLS itself, with a certificate of a test CA that the
// client trusts through SSL_CERT_FILE. (-insecure is for the registry only
// and never lets a gateway's certificate go unchecked.)
TEST_F(GatewayServerE2E, PullOverHttpsWithATrustedCA) {
  const std::string direct = DirectArchive();
  std::string ca, cert, key;
  fs::create_directories(work_.path() / "tls");
  ASSERT_TRUE(MakeTestCertificates(work_.path() / "tls", &ca, &cert, &key));
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw", {"-tls-cert", cert, "-tls-key", key}));
  ASSERT_TRUE(gw.url().starts_with("https://")) << gw.url();

  auto out = Out("tls.tar");
  auto r = Pull(Via(gw.url(), out), {{"SSL_CERT_FILE", ca}});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find(gw.host() + " (P1)"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out) == direct);

  // Without the CA the gateway is not trusted and the registry serves the pull alone.
  auto untrusted = Pull(Via(gw.url(), Out("untrusted.tar")));
  ASSERT_EQ(untrusted.code, 0) << untrusted.output;
  EXPECT_EQ(untrusted.output.find(gw.host() + " (P1)"), std::string::npos) << untrusted.output;
  EXPECT_TRUE(ReadFile(Out("untrusted.tar")) == direct);

  // Plain HTTP on the TLS port is told so.
  auto plain = calvane::testing::Run({"curl", "-sS", "http://" + gw.host() + "/healthz"});
  EXPECT_NE(plain.output.find("Client sent an HTTP request to an HTTPS server."), std::string::npos) << plain.output;
  auto health = calvane::testing::Run({"curl", "-sS", "--cacert", ca, gw.url() + "/healthz"});
  EXPECT_EQ(health.output, "ok\n");
  std::string log = gw.Stop();
  EXPECT_TRUE(std::regex_search(log, std::regex("completed user=\"team\" [^\n]* bytes=[1-9][0-9]* "))) << log;
}

// Raw protocol requests with curl: a token opens only its own session, and a
// range whose If-Range names another archive gets the whole archive (200).
TEST_F(GatewayServerE2E, TokensAreBoundToTheirSessionAndIfRangeIsHonoured) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  auto open = [&]() {
    auto r = calvane::testing::Run({"curl", "-sS", "-u", std::string(kUser) + ":" + kPassword, "--data-urlencode", "reference=" + ref_,
                  "--data-urlencode", "platform=linux/amd64", gw.url() + "/api/v1/sessions"});
    EXPECT_EQ(r.code, 0) << r.output;
    std::smatch id, token;
    EXPECT_TRUE(std::regex_search(r.output, id, std::regex("\"session_id\":\"([a-z2-7]+)\""))) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, token, std::regex("\"download_token\":\"([^\"]+)\""))) << r.output;
    return std::pair<std::string, std::string>{id[1], token[1]};
  };
  auto [id_a, token_a] = open();
  auto [id_b, token_b] = open();
  ASSERT_NE(id_a, id_b);
  auto get = [&](const std::string& id, const std::string& token, std::vector<std::string> headers) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                  "-H", "Authorization: Bearer " + token};
    for (auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back(gw.url() + "/api/v1/sessions/" + id + "/archive");
    return calvane::testing::Run(argv).output;
  };
  EXPECT_EQ(get(id_a, token_a, {"Range: bytes=0-99"}), "206 100");
  EXPECT_EQ(get(id_b, token_a, {"Range: bytes=0-99"}).substr(0, 3), "403") << "a token of another session";
  EXPECT_EQ(get(id_a, token_a + "x", {"Range: bytes=0-99"}).substr(0, 3), "401");
  EXPECT_EQ(get(id_a, "", {"Range: bytes=0-99"}).substr(0, 3), "401");
  // The ETag is the quoted manifest digest.
  const std::string etag = "\"" + image_.digest + "\"";
  EXPECT_EQ(get(id_a, token_a, {"Range: bytes=0-99", "If-Range: " + etag}), "206 100");
  auto whole = get(id_a, token_a, {"Range: bytes=0-99", "If-Range: \"sha256:" + std::string(64, '0') + "\""});
  EXPECT_EQ(whole, "200 " + std::to_string(DirectArchive().size())) << "the whole archive";
}

// Eight clients of one image at once: every archive is right, and the
// gateway fetches each blob once; a later pull comes from the cache. (The
// clients also read some chunks from the registry themselves, so what the
// gateway fetched is taken from its own closing line.)
TEST_F(GatewayServerE2E, EightClientsShareOneCopyOfEachBlob) {
  const std::string direct = DirectArchive();
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  std::vector<ClientResult> results(8);
  {
    std::vector<std::jthread> pulls;
    for (int i = 0; i < 8; i++) {
      pulls.emplace_back([&, i] { results[i] = Pull(Via(gw.url(), Out(fmt::format("c{}.tar", i)))); });
    }
  }
  int64_t blobs = 0;
  for (const auto& l : image_.layers) blobs += static_cast<int64_t>(l.bytes.size());
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(results[i].code, 0) << results[i].output;
    EXPECT_TRUE(ReadFile(Out(fmt::format("c{}.tar", i))) == direct) << i;
  }
  auto again = Pull(Via(gw.url(), Out("again.tar")));
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(ReadFile(Out("again.tar")) == direct);
  std::string log = gw.Stop();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("fetched ([0-9]+) bytes from registries, ([0-9]+) blobs verified, "
                                                   "([0-9]+) cache hits")))
      << log;
  EXPECT_EQ(std::stoll(m[1]), blobs) << "each blob once, for nine pulls";
  EXPECT_EQ(std::stoi(m[2]), static_cast<int>(image_.layers.size()));
  EXPECT_GE(std::stoi(m[3]), 1) << "the last pull found the blobs on disk";
}

// The registry is read for what a session's ranges cover, rounded out to
// the cache's segments, and a window more only past a range that carries on
// where an earlier one of the session ended; what no range covered is not
// read.
TEST_F(GatewayServerE2E, TheRegistryIsReadForTheRangesAskedAndAWindowPastOnesThatCarryOn) {
  const std::string direct = DirectArchive();
  const std::string& layer = image_.layers[2].bytes;
  const size_t at = direct.find(layer.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  const int64_t data = static_cast<int64_t>(at);
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  Opened s = OpenSession(gw, ref_);
  ASSERT_EQ(s.status, 200) << s.body;
  // The gateway's cache segment and read-ahead window.
  constexpr int64_t kSeg = 256 << 10, kWindowBytes = 512 << 10;
  auto get = [&](int64_t first, int64_t length) {
    const fs::path out = Out("range.bin");
    auto r = calvane::testing::Run({"curl", "-sS", "-o", out.string(), "-w", "%{http_code}", "-H",
                                    "Authorization: Bearer " + s.token, "-H",
                                    fmt::format("Range: bytes={}-{}", first, first + length - 1),
                                    gw.url() + "/api/v1/sessions/" + s.id + "/archive"});
    EXPECT_EQ(r.output, "206") << first;
    EXPECT_TRUE(ReadFile(out) == direct.substr(static_cast<size_t>(first), static_cast<size_t>(length))) << first;
  };
  const int64_t a = data + 4 * kSeg + 1000;
  get(a, 100);                   // one segment
  get(a + 100, 100);             // the same segment, and the window after it
  get(data + 12 * kSeg + 5, 100);  // after a gap: one segment, no window
  const auto size = static_cast<int64_t>(layer.size());
  auto segment = [&](int64_t i) { return std::max<int64_t>(0, std::min(kSeg, size - i * kSeg)); };
  int64_t want = segment(4) + segment(12);
  for (int64_t i = 5; i <= (a + 200 + kWindowBytes - 1 - data) / kSeg; i++) want += segment(i);
  // Nobody waits for the window: a stop would cut it short. Its blocks
  // reach the blob's file (sparse until then, and there while the session
  // holds it) as it arrives.
  auto on_disk = [&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(work_.path() / "gw-cache/tmp", ec)) {
      if (f.path().filename().string().starts_with(image_.layers[2].digest.substr(7))) {
        struct stat st {};
        if (::stat(f.path().c_str(), &st) == 0) return static_cast<int64_t>(st.st_blocks) * 512;
      }
    }
    return int64_t{0};
  };
  EXPECT_TRUE(Eventually([&] { return on_disk() >= want; }, 60s)) << on_disk() << " of " << want;
  Complete(gw, s);
  std::string log = gw.Stop();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("fetched ([0-9]+) bytes from registries"))) << log;
  ASSERT_LT(data + 12 * kSeg + 105, data + size) << "the ranges lie in the layer";
  EXPECT_EQ(std::stoll(m[1]), want) << "layer of " << size << " bytes at " << data << "\n" << log;
}

// Two instances with one key behind an nginx round robin: the ranges of one
// pull spread over both, and the archive is right.
// complete ends a token: the plan, ranges and complete itself get 410 from
// then on, and the session is completed (and logged) once. A second instance
// with the same key rebuilds sessions from tokens, and those count against
// the user's cap there.
TEST_F(GatewayServerE2E, ATokenIsRefusedAfterCompleteAndRebuildsCountAgainstTheCap) {
  const fs::path key = work_.path() / "token.key";
  ASSERT_EQ(calvane::testing::Run({kGateway, "genkey", key.string()}).code, 0);
  GatewayProcess a, b;
  ASSERT_TRUE(a.Start(work_.path(), "a", {"-key", key.string()}));
  ASSERT_TRUE(b.Start(work_.path(), "b", {"-key", key.string()}));

  auto done = OpenSession(a, ref_);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(SessionRequest(a, done, "plan"), 200);
  EXPECT_EQ(SessionRequest(a, done, "archive"), 206);
  EXPECT_EQ(SessionRequest(a, done, "complete"), 200);
  for (const char* action : {"plan", "archive", "complete", "plan"}) {
    EXPECT_EQ(SessionRequest(a, done, action), 410) << action << " after complete";
  }

  // Sixteen sessions fill the cap on a; b rebuilds each from its token, and
  // then has no room for another of the user's sessions.
  std::vector<Opened> open;
  for (int i = 0; i < 16; i++) {
    open.push_back(OpenSession(a, ref_));
    ASSERT_EQ(open.back().status, 200) << open.back().body;
  }
  EXPECT_EQ(OpenSession(a, ref_).status, 429);
  for (const auto& o : open) EXPECT_EQ(SessionRequest(b, o, "archive"), 206);
  EXPECT_EQ(OpenSession(b, ref_).status, 429) << "sixteen rebuilt sessions are the user's cap";
  EXPECT_EQ(SessionRequest(b, open[0], "complete"), 200);
  EXPECT_EQ(SessionRequest(b, open[0], "plan"), 410);
  auto again = OpenSession(b, ref_);
  EXPECT_EQ(again.status, 200) << again.body;
  // Each instance revokes what it saw end: a keeps serving open[0] until its token expires.
  EXPECT_EQ(SessionRequest(a, open[0], "plan"), 200);

  std::string la = a.Stop(), lb = b.Stop();
  std::regex completed("session " + done.id + " completed ");
  EXPECT_EQ(std::distance(std::sregex_iterator(la.begin(), la.end(), completed), std::sregex_iterator()), 1) << la;
  EXPECT_NE(lb.find("session " + open[0].id + " completed "), std::string::npos) << lb;
}

// A session belongs to the user who opened it: another user's complete gets
// 404 whether the session is open or has ended, and leaves it open.
TEST_F(GatewayServerE2E, AnotherUsersCompleteFindsNoSession) {
  auto add = calvane::testing::Run({"sh", "-c", fmt::format("echo other-pw | '{}' adduser '{}' other", kGateway,
                                                            (work_.path() / "users").string())});
  ASSERT_EQ(add.code, 0) << add.output;
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  auto s = OpenSession(gw, ref_);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(SessionRequest(gw, s, "complete", "other", "other-pw"), 404);
  EXPECT_EQ(SessionRequest(gw, s, "plan"), 200) << "still open";
  EXPECT_EQ(SessionRequest(gw, s, "complete"), 200);
  EXPECT_EQ(SessionRequest(gw, s, "complete", "other", "other-pw"), 404) << "its end is nobody else's business";
  EXPECT_EQ(SessionRequest(gw, s, "complete"), 410);
  std::string log = gw.Stop();
  std::regex completed("session " + s.id + " completed user=\"team\" ");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), completed), std::sregex_iterator()), 1) << log;
}

// One user floods the gateway with 300 session opens for a registry that
// takes connections and never answers. Opens in progress count against that
// user's cap, so all but 16 are refused at once (or, past the connection
// cap, dropped); the gateway stays up for
// /healthz and another user pulls through it meanwhile.
TEST_F(GatewayServerE2E, OneUsersFloodLeavesTheGatewayToOthers) {
  const std::string direct = DirectArchive();
  auto add = calvane::testing::Run({"sh", "-c", fmt::format("echo flood-pw | '{}' adduser '{}' flood", kGateway,
                                                            (work_.path() / "users").string())});
  ASSERT_EQ(add.code, 0) << add.output;
  SilentPort hang;
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  std::vector<int> flood;
  for (int i = 0; i < 300; i++) {
    int fd = SendOpen(gw.port(), "127.0.0.2", "flood", "flood-pw", hang.host() + "/x:y");
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  auto refused = CollectStatuses(flood, 300 - 16, 120s);
  std::cout << "flood answers: " << Describe(refused) << "\n";
  // Past the connection cap the server turns newcomers away (503, or
  // dropped unanswered: 0).
  int turned_away = 0;
  for (auto [status, n] : refused) turned_away += status == 200 ? 0 : n;
  EXPECT_GE(turned_away, 300 - 16) << Describe(refused);
  EXPECT_GE(refused[429], 1) << Describe(refused);
  EXPECT_EQ(refused[200], 0);
  ASSERT_TRUE(calvane::testing::Eventually([&] { return Reached(hang); }, 60s)) << "opens are waiting on the registry";

  auto health = calvane::testing::Run({"curl", "-sS", "-w", " %{http_code}", gw.url() + "/healthz"});
  EXPECT_EQ(health.output, "ok\n 200");
  auto out = Out("team.tar");
  auto r = Pull(Via(gw.url(), out));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find(gw.host() + " (P1)"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out) == direct);
  for (int fd : flood) ::close(fd);
  std::string log = gw.Stop();
  EXPECT_NE(log.find("completed user=\"team\""), std::string::npos) << log;
}

// 64 connections from one address guess team's password. Failed logins are
// limited (429 with Retry-After, no hash), hashes run on two threads taken
// in turn by address, so another user's login from another address goes
// through while the guessing runs.
TEST_F(GatewayServerE2E, GuessedPasswordsAreLimitedAndOthersLogInMeanwhile) {
  auto add = calvane::testing::Run({"sh", "-c", fmt::format("echo other-pw | '{}' adduser '{}' other", kGateway,
                                                            (work_.path() / "users").string())});
  ASSERT_EQ(add.code, 0) << add.output;
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, wrong{0}, limited{0}, other{0};
  std::mutex mu;
  std::condition_variable checked;  // a guess was hashed, or the test is done
  std::string limited_answer;        // a 429 for failed logins
  {
    std::vector<std::jthread> attackers;
    for (int i = 0; i < 64; i++) {
      attackers.emplace_back([&, i] {
        // Bounded: the test stops it, and so does its share of 4000 guesses.
        for (int n = 0; !stop && n < 4000 / 64; n++) {
          int fd = SendOpen(gw.port(), "127.0.0.2", kUser, fmt::format("guess {} {}", i, n), ref_);
          if (fd < 0) continue;
          sent++;
          std::string answer = ReadAnswer(fd);
          ::close(fd);
          std::unique_lock lk(mu);
          if (answer.starts_with("HTTP/1.1 401")) {
            wrong++;
            checked.notify_all();
          } else if (answer.ends_with("too many failed logins\n")) {
            limited++;
            limited_answer = answer;
          } else if (answer.ends_with("too many logins waiting\n")) {
            // Try again once a hash is done, so the guesses keep coming
            // without running through their bound first.
            limited++;
            const int seen = wrong;
            checked.wait(lk, [&] { return stop || wrong != seen; });
          } else {
            other++;
          }
        }
      });
    }
    // While the guesses are being hashed, another user logs in (a complete
    // of no session: the login, then 404).
    ASSERT_TRUE(calvane::testing::Eventually([&] { return wrong.load() >= 1; }, 120s));
    auto login = calvane::testing::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-X", "POST",
                                        "-u", "other:other-pw", gw.url() + "/api/v1/sessions/none/complete"});
    std::cout << "another user's login during the guessing: " << login.output << " s (status, seconds)\n";
    EXPECT_TRUE(login.output.starts_with("404 ")) << login.output;
    EXPECT_TRUE(calvane::testing::Eventually(
        [&] {
          std::lock_guard lk(mu);
          return !limited_answer.empty();
        },
        120s));
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    checked.notify_all();
  }
  std::cout << "guesses: " << sent << " sent, " << wrong << " checked and wrong, " << limited << " limited, " << other
            << " other\n";
  // Ten failures for the user, plus those already waiting for a hash.
  EXPECT_LE(wrong.load(), 10 + 8 + 2);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(std::regex_search(limited_answer, std::regex("\r\nRetry-After: [1-9][0-9]*\r\n"))) << limited_answer;
  // The user's own login is limited too while the guessing lasts; another address is not spared either.
  auto own = calvane::testing::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-u",
                                    std::string(kUser) + ":" + kPassword, gw.url() + "/api/v1/sessions/none/complete"});
  EXPECT_EQ(own.output, "429");
}

TEST_F(GatewayServerE2E, TwoInstancesWithOneKeyBehindNginx) {
  const std::string direct = DirectArchive();
  const fs::path key = work_.path() / "token.key";
  auto gen = calvane::testing::Run({kGateway, "genkey", key.string()});
  ASSERT_EQ(gen.code, 0) << gen.output;
  GatewayProcess a, b;
  ASSERT_TRUE(a.Start(work_.path(), "a", {"-key", key.string()}));
  ASSERT_TRUE(b.Start(work_.path(), "b", {"-key", key.string()}));
  const int port = FreePort();
  const fs::path conf = work_.path() / "nginx.conf";
  WriteFile(conf, fmt::format(R"(daemon off;
error_log {0}/nginx-error.log;
pid {0}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/nginx-body;
  proxy_temp_path {0}/nginx-proxy;
  upstream gateways {{ server 127.0.0.1:{1}; server 127.0.0.1:{2}; }}
  server {{
    listen 127.0.0.1:{3};
    location / {{ proxy_pass http://gateways; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }}
  }}
}}
)",
                              work_.str(), a.port(), b.port(), port));
  Process nginx = Process::Start({"nginx", "-p", work_.str(), "-c", conf.string()}, {},
                                 (work_.path() / "nginx.out").string());
  ASSERT_TRUE(WaitForPort(port)) << ReadFile(work_.path() / "nginx.out");

  auto out = Out("lb.tar");
  auto r = Pull(Via(fmt::format("http://127.0.0.1:{}", port), out));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(ReadFile(out) == direct);
  nginx.Stop();
  // Each instance served part of the ranges: each wrote a session line with bytes.
  std::regex served("session [a-z2-7]+ [a-z]+ user=\"team\" [^\n]* bytes=([1-9][0-9]*) ");
  std::string la = a.Stop(), lb = b.Stop();
  EXPECT_TRUE(std::regex_search(la, served)) << la;
  EXPECT_TRUE(std::regex_search(lb, served)) << lb;
}

// A gateway's answers to requests that make no sense: ranges it cannot read
// get the whole archive, a range starting at its end or a suffix of no bytes
// gets 416 with the size, and a request whose framing is ambiguous gets 400
// and the end of its connection.
TEST_F(GatewayServerE2E, MalformedRangesGetTheWholeArchiveAndAmbiguousRequestsClose) {
  const std::string total = std::to_string(DirectArchive().size());
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw"));
  auto s = OpenSession(gw, ref_);
  ASSERT_EQ(s.status, 200) << s.body;
  auto get = [&](const std::string& range) {
    const fs::path head = Out("head.txt");
    auto r = calvane::testing::Run({"curl", "-s", "-o", "/dev/null", "-D", head.string(), "-w", "%{http_code} %{size_download}",
                                    "-H", "Authorization: Bearer " + s.token, "-H", "Range: " + range,
                                    gw.url() + "/api/v1/sessions/" + s.id + "/archive"});
    return std::pair{r.output, ReadFile(head)};
  };
  for (std::string range : {"bytes=5-2", "bytes=abc", "items=0-1", "bytes=0-1,5-6"}) {
    auto [got, head] = get(range);
    EXPECT_EQ(got, "200 " + total) << range;
    EXPECT_EQ(head.find("Content-Range"), std::string::npos) << range << "\n" << head;
  }
  EXPECT_EQ(get("bytes=0-9").first, "206 10");
  for (std::string range : {"bytes=" + total + "-", std::string("bytes=-0")}) {
    auto [none, head] = get(range);
    EXPECT_EQ(none.substr(0, 3), "416") << range;
    EXPECT_NE(head.find("Content-Range: bytes */" + total + "\r\n"), std::string::npos) << range << "\n" << head;
  }

  int fd = calvane::http::Dial(gw.port());
  const std::string two = "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nx=1&"
                          "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  auto answer = calvane::http::ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(answer.data.starts_with("HTTP/1.1 400 ")) << answer.data;
  EXPECT_EQ(answer.data.find("ok\n"), std::string::npos) << "nothing after it is read: " << answer.data;
  gw.Stop();
}

// One flipped byte in a cached blob, then a restart: the blob is hashed
// again, found damaged, removed with one line and fetched again, and the
// pull is right. A pull that comes before the check has run gets sound
// bytes as well.
TEST_F(GatewayServerE2E, ADamagedBlobOnDiskIsFoundAtRestartAndFetchedAgain) {
  const std::string direct = DirectArchive();
  const fs::path cache = work_.path() / "shared-cache";
  const TestLayer& big = image_.layers[2];
  const fs::path blob = cache / "blobs/sha256" / big.digest.substr(7);
  auto flip = [&] {
    std::string bytes = ReadFile(blob);
    ASSERT_EQ(bytes.size(), big.bytes.size());
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(blob, bytes);
  };
  {
    GatewayProcess gw;
    ASSERT_TRUE(gw.Start(work_.path(), "first", {"-cache", cache.string()}));
    auto r = Pull(Via(gw.url(), Out("first.tar")));
    ASSERT_EQ(r.code, 0) << r.output;
    // The client reads some chunks from the registry itself: every blob
    // reaches the cache this way.
    Complete(gw, ReadWholeArchive(gw, ref_));
    gw.Stop();
  }
  flip();
  {
    GatewayProcess gw;
    ASSERT_TRUE(gw.Start(work_.path(), "second", {"-cache", cache.string()}));
    std::string log = WaitForText(work_.path() / "second.log", "found at start");
    EXPECT_NE(log.find("blob cache: checked 3 blobs found at start, 1 damaged and removed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("blob cache: " + big.digest + " on disk has digest sha256:"), std::string::npos) << log;
    auto r = Pull(Via(gw.url(), Out("second.tar")));
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(gw.host() + " (P1)"), std::string::npos) << r.output;
    EXPECT_TRUE(ReadFile(Out("second.tar")) == direct);
    // The gateway reads only what it serves, and the client took some
    // chunks from the registry: a whole read brings the rest.
    Complete(gw, ReadWholeArchive(gw, ref_));
    // The gateway may answer before it has stored what it read.
    EXPECT_TRUE(Eventually([&] { return ReadFile(blob) == big.bytes; }, 60s)) << "stored again from the registry";
    log = gw.Stop();
    EXPECT_NE(log.find(", 1 digest mismatches"), std::string::npos) << log;
  }
  EXPECT_TRUE(ReadFile(blob) == big.bytes) << "stored again from the registry";
  flip();
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "third", {"-cache", cache.string()}));
  auto r = Pull(Via(gw.url(), Out("third.tar")));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(ReadFile(Out("third.tar")) == direct);
  Complete(gw, ReadWholeArchive(gw, ref_));
  EXPECT_TRUE(Eventually([&] { return ReadFile(blob) == big.bytes; }, 60s));
  gw.Stop();
  EXPECT_TRUE(ReadFile(blob) == big.bytes);
}

// Three pulls at once hold blobs over the cap while they run; the cache is
// back under it once they have ended, without another blob coming in.
TEST_F(GatewayServerE2E, TheCacheIsBackUnderItsCapAfterConcurrentPulls) {
  TestImage trio = SampleImage("amd64", {1500000, 1500000, 1500000});
  ASSERT_TRUE(reg_.PushImage("team/trio", "v1", trio));
  const std::string ref = relay_->host() + "/team/trio:v1";
  auto direct = PullOf(ref, {"-o", Out("trio.tar").string()});
  ASSERT_EQ(direct.code, 0) << direct.output;
  const int64_t cap = 2 << 20;
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw", {"-cache-size", "2MiB"}));
  auto on_disk = [&] {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(work_.path() / "gw-cache/blobs/sha256", ec)) n += static_cast<int64_t>(f.file_size(ec));
    return n;
  };
  // One more session that has read every blob holds them all while the pulls run.
  auto whole = ReadWholeArchive(gw, ref);
  int64_t blobs = 0;
  for (const auto& l : trio.layers) blobs += static_cast<int64_t>(l.bytes.size());
  ASSERT_GT(blobs, cap);
  EXPECT_TRUE(Eventually([&] { return on_disk() == blobs; }, 60s)) << on_disk() << " bytes cached";
  std::vector<ClientResult> results(3);
  {
    std::vector<std::jthread> pulls;
    for (int i = 0; i < 3; i++) {
      pulls.emplace_back([&, i] { results[i] = PullOf(ref, Via(gw.url(), Out(fmt::format("t{}.tar", i)))); });
    }
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(results[i].code, 0) << results[i].output;
    EXPECT_TRUE(ReadFile(Out(fmt::format("t{}.tar", i))) == ReadFile(Out("trio.tar"))) << i;
  }
  Complete(gw, whole);
  EXPECT_TRUE(Eventually([&] { return on_disk() <= cap; }, 60s)) << on_disk() << " bytes cached";
  gw.Stop();
}

// The cache on a small disk of its own that cannot hold the image: pulls
// still get it byte for byte, the fetch that met the full disk leaves no
// .part file and one line, /healthz tells, and a later small image is
// cached again.
TEST_F(GatewayServerE2E, AFullCacheDiskStillServesPulls) {
  SmallFs disk(6 << 20);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  const std::string direct = DirectArchive();
  TestImage small = SampleImage("amd64", {6500});
  ASSERT_TRUE(reg_.PushImage("team/small", "v1", small));
  const std::string small_ref = relay_->host() + "/team/small:v1";
  GatewayProcess gw;
  ASSERT_TRUE(gw.Start(work_.path(), "gw", {"-cache", disk.path().string()}));
  std::vector<ClientResult> results(2);
  {
    std::vector<std::jthread> pulls;
    for (int i = 0; i < 2; i++) {
      pulls.emplace_back([&, i] { results[i] = Pull(Via(gw.url(), Out(fmt::format("f{}.tar", i)))); });
    }
  }
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(results[i].code, 0) << results[i].output;
    EXPECT_NE(results[i].output.find(gw.host() + " (P1)"), std::string::npos) << results[i].output;
    EXPECT_TRUE(ReadFile(Out(fmt::format("f{}.tar", i))) == direct) << i;
  }
  EXPECT_NE(gw.log().find("; serving it from the registry without caching\n"), std::string::npos) << gw.log();
  auto health = [&] { return calvane::testing::Run({"curl", "-sS", gw.url() + "/healthz"}).output; };
  EXPECT_EQ(health(), "degraded: blob cache disk full\n");
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(disk.path() / "tmp"); }, 60s)) << "no .part file is left";

  auto r = PullOf(small_ref, Via(gw.url(), Out("small.tar")));
  ASSERT_EQ(r.code, 0) << r.output;
  ExpectArchiveOf(Out("small.tar"), small);
  EXPECT_TRUE(fs::exists(disk.path() / "blobs/sha256" / small.layers[0].digest.substr(7)));
  EXPECT_TRUE(Eventually([&] { return health() == "ok\n"; }, 60s)) << health();
  gw.Stop();
}

}  // namespace
