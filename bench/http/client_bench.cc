// Downloads a large body from a loopback server through http::Client into a
// discarding writer, then the same with the curl command-line tool, and
// prints both throughputs and the client's CPU time per GiB.
//
//   http_client_bench [GiB] [rounds]
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "http/client.h"

namespace {

using calvane::Clock;

// PatternStream-style repetition on the server: bodies are sent by passing over this 64 MiB file
// again and again, so a 1 GiB body takes 16 passes. Keep it a multiple of the 1 MiB block in the
// constructor, since the fill loop only writes whole blocks.
constexpr size_t kSourceBytes = 64 * 1024 * 1024;
constexpr size_t kReadBufferBytes = 1024 * 1024;
constexpr int64_t kGiB = 1024 * 1024 * 1024;

// Serves every request with `total` bytes sent from an in-memory file with
// sendfile, so the server costs little next to the client.
class BlastServer {
 public:
  explicit BlastServer(int64_t total) : total_(total) {
    // sendfile needs a file descriptor as its source; a memfd gives one whose pages stay in
    // memory, so no disk speed enters the figures.
    src_ = memfd_create("bench-body", 0);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (size_t off = 0; off < kSourceBytes; off += block.size()) {
      if (::write(src_, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 here, so bind picks a free one and getsockname below reads back which.
    // URL() depends on that value.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Loop and Serve use fd_ and src_ as soon as they run. The socket is
    // already listening, so a client may connect the moment the constructor returns.
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the accept thread is joined first, so conns_ can no longer grow while it is
  // walked, and the descriptors are closed only after the threads using them have ended.
  ~BlastServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::close(src_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/blob", port_); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit bounds how long an idle accept loop takes to notice stop_.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // One thread per connection: the client keeps its connection alive while curl runs.
      conns_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  // Answers requests one after another on a kept-alive connection until the peer closes, a send
  // fails or stop_ is seen between requests. The request itself is not parsed: the blank line
  // ending its head is enough, whatever the method or path.
  void Serve(int c) {
    for (;;) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (stop_ || poll(&p, 1, 100) < 0) return;
        // No events means the poll timed out; go round again so stop_ is checked.
        if (p.revents == 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total_);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the process.
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
      int64_t left = total_;
      while (left > 0) {
        // With an explicit offset, sendfile leaves the descriptor's own file position alone, so
        // several connection threads can share src_. Each pass starts at 0 again: a 100 MiB body
        // is sent as 64 MiB, then 36 MiB.
        off_t off = 0;
        size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kSourceBytes)));
        while (want > 0) {
          ssize_t n = sendfile(c, src_, &off, want);
          if (n <= 0) return;
          // sendfile may send less than asked; it has already advanced off, so only the counts
          // need adjusting before the next call.
          want -= static_cast<size_t>(n);
          left -= n;
        }
      }
    }
  }

  int64_t total_;
  int src_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// User plus system time of the calling thread alone. The server's threads run in the same process
// and must not be charged to the client; work done on any other thread is left out too.
double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// cpu_s covers the whole body; main divides it by the body size to get seconds per GiB.
struct Run {
  double bytes_per_s = 0;
  double cpu_s = 0;
};

// Times one request from before Do until the end of the body, so connection setup counts when one
// is needed. Any failure ends the process, so a returned Run always stands for a complete body.
Run OurClient(calvane::http::Client& client, const std::string& url, int64_t total) {
  std::vector<char> buf(kReadBufferBytes);
  double cpu0 = ThreadCPUSeconds();
  auto start = Clock::now();
  auto resp = client.Do(calvane::Background(), calvane::http::Request{.url = url});
  if (!resp) {
    fmt::print(stderr, "client: {}\n", resp.error().message());
    std::exit(1);
  }
  calvane::DiscardWriter sink;
  int64_t got = 0;
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      // The end of the body arrives as an error value, kErrEOF; anything else is a real failure.
      if (!n.error().Is(calvane::kErrEOF)) {
        fmt::print(stderr, "client: {}\n", n.error().message());
        std::exit(1);
      }
      break;
    }
    (void)sink.Write(std::span<const char>(buf.data(), *n));
    got += static_cast<int64_t>(*n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate below is computed from total, so a short body would otherwise look faster than it
  // was.
  if (got != total) {
    fmt::print(stderr, "client: got {} of {} bytes\n", got, total);
    std::exit(1);
  }
  return Run{static_cast<double>(total) / secs, ThreadCPUSeconds() - cpu0};
}

// The kernel adds a child's time here only once it has ended and been waited for, so the second
// reading in CurlTool has to come after pclose. The shell that popen starts is included.
double ChildrenCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Throughput of the curl tool; its CPU time goes to *cpu_s.
double CurlTool(const std::string& url, double* cpu_s) {
  double cpu0 = ChildrenCPUSeconds();
  // With the body sent to /dev/null, the only text on the pipe is curl's own average speed in
  // bytes per second.
  std::string cmd = "curl -s -o /dev/null -w '%{speed_download}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char out[128] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  // fread does not terminate the text; the read above left one byte free for this. Empty output
  // makes atof return 0.
  out[n] = 0;
  pclose(p);
  *cpu_s = ChildrenCPUSeconds() - cpu0;
  return std::atof(out);
}

}  // namespace

int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Fractions work: 0.5 GiB gives 536870912 bytes.
  int64_t total = static_cast<int64_t>(gib * static_cast<double>(kGiB));
  BlastServer server(total);
  calvane::http::Client client(calvane::http::TransportOptions{});
  // The CPU figure is a minimum, so it starts high enough for the first round to replace it.
  double best_ours = 0, best_curl = 0, best_cpu = 1e9;
  for (int i = 0; i < rounds; ++i) {
    Run r = OurClient(client, server.URL(), total);
    double curl_cpu = 0;
    double c = CurlTool(server.URL(), &curl_cpu);
    // Each best is kept on its own, so the summary line may combine figures from different rounds.
    best_ours = std::max(best_ours, r.bytes_per_s);
    best_curl = std::max(best_curl, c);
    best_cpu = std::min(best_cpu, r.cpu_s / (static_cast<double>(total) / static_cast<double>(kGiB)));
    double per_gib = static_cast<double>(total) / static_cast<double>(kGiB);
    fmt::print("round {}: client {:.0f} MiB/s, curl {:.0f} MiB/s, CPU per GiB: client {:.3f} s, curl tool {:.3f} s\n",
               i + 1, r.bytes_per_s / 1048576.0, c / 1048576.0, r.cpu_s / per_gib, curl_cpu / per_gib);
  }
  fmt::print("body {:.2f} GiB, best of {}: client {:.0f} MiB/s, curl {:.0f} MiB/s, ratio {:.1f}%, client CPU {:.3f} s/GiB\n",
             gib, rounds, best_ours / 1048576.0, best_curl / 1048576.0,
             best_curl > 0 ? 100.0 * best_ours / best_curl : 0.0, best_cpu);
  return 0;
}
