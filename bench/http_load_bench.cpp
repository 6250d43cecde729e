// The HTTP port of a real node process under load, each figure beside a baseline measured in
// the same run:
//
// 1. Cheap routes (GET /version, /blockscount, a balance) at 64 connections beside a minimal
//    single-threaded epoll server of this program that answers every request with the very
//    bytes the node answered (a fixed body of the same size): throughput, p99 latency and
//    CPU per request (the node's process CPU; the baseline's thread CPU). Goal: at least
//    1.0x the throughput and at most 2x the CPU per request.
// 2. GET /version at 64 connections while 256 idle connections are held and 200 submissions
//    wait at an upstream that never answers, beside the same node without such clients.
//    Goal: at least 0.8x the throughput and at most 2x the p99.
//
// The load client is this program's own: a few threads, each with its share of the
// connections on one epoll set, one request in flight per connection.
//
// Usage: bench_http_load [seconds per measurement, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client_support.h"
#include "node_process.h"
#include "standin_root.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr size_t kConnections = 64;
constexpr size_t kIdleConnections = 256;
constexpr size_t kWaitingSubmissions = 200;
constexpr uint32_t kPerAddress = 64;  // stays inside the node's share per address

using test::LoopbackHost;
using test::SendAll;
using bench::TLoadResult;

// One whole reply on a fresh connection: the raw bytes (head and body).
std::string RawReply(uint16_t port, const std::string& request) {
  const int fd = bench::ConnectNoDelay(port, INADDR_LOOPBACK);
  if (fd < 0) return {};
  std::string data;
  if (SendAll(fd, request)) {
    char buf[65536];
    while (test::ReplySize(data) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return data;
}

// The minimal server: one thread, one epoll set, every complete request head answered with
// the same fixed bytes.
class TBaselineServer {
 public:
  explicit TBaselineServer(std::string reply) : FReply(std::move(reply)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 1024);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TBaselineServer() {
    FStop = true;
    FThread.join();
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }
  double Cpu() const { return FCpu.load(); }

 private:
  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = FListen;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, FListen, &ev);
    std::vector<std::string> buffers(65536);
    epoll_event events[128];
    char buf[65536];
    while (!FStop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(ep, events, 128, 20);
      for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        if (fd == FListen) {
          int c;
          while ((c = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ::close(fd);
          buffers[static_cast<size_t>(fd)].clear();
          continue;
        }
        std::string& in = buffers[static_cast<size_t>(fd)];
        in.append(buf, static_cast<size_t>(r));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          (void)!::send(fd, FReply.data(), FReply.size(), MSG_NOSIGNAL);
        }
      }
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      FCpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    ::close(ep);
  }

  std::string FReply;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<double> FCpu{0};
  std::thread FThread;
};

using test::Alice;
using test::Owner;

}  // namespace

int main(int argc, char** argv) {
  const auto span = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
  test::TTempDir dir("veltra-bench-http");
  const TBytes batch = test::WriteGenesisStore(dir.Path());
  test::TStandInRoot root(batch);
  const uint16_t http = test::FreeLoopbackPort();
  std::string settings = test::NodeSettings("", test::Loopback(root.Port()), http);
  // BENCH_LOGS_NONE=1: the node logs nothing (the share of the log in the figures).
  if (std::getenv("BENCH_LOGS_NONE")) settings.replace(settings.find("logs_level=info"), 15, "logs_level=none");
  test::WriteFile(dir.Path() / "settings.ini", settings);
  test::TNodeProcess node(dir.Path());
  // Ready once synchronised: GET /version is answered 200 (503 before).
  const auto startBy = clock_type::now() + 20s;
  while (RawReply(http, "GET /version HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200", 0) != 0 &&
         clock_type::now() < startBy)
    std::this_thread::sleep_for(50ms);
  if (clock_type::now() >= startBy) {
    std::fprintf(stderr, "the node did not start:\n%s%s\n", node.Stdout().c_str(), node.Stderr().c_str());
    return 1;
  }

  const std::string address = Alice().Address.ToString();
  const std::vector<std::string> routes = {"/version", "/blockscount", "/coins/balance/byaddress?address=" + address};
  std::printf("Cheap routes at %zu connections, %.1f s each: the node beside a minimal epoll server\n",
              kConnections, span.count() / 1000.0);
  std::printf("%-34s %12s %12s %8s %9s %9s %10s %10s %8s\n", "route", "node req/s", "base req/s", "ratio",
              "node p99", "base p99", "node us/r", "base us/r", "ratio");
  for (const auto& route : routes) {
    const std::string request = "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string reply = RawReply(http, request);
    const double nodeCpu0 = bench::ProcessCpu(node.Pid());
    const TLoadResult n = bench::Load(http, request, span, LoopbackHost(20));
    const double nodeCpu = bench::ProcessCpu(node.Pid()) - nodeCpu0;
    TBaselineServer baseline(reply);
    const double baseCpu0 = baseline.Cpu();
    const TLoadResult b = bench::Load(baseline.Port(), request, span, LoopbackHost(20));
    const double baseCpu = baseline.Cpu() - baseCpu0;
    // CPU per request over the whole load (warm-up included) is close enough to the share of
    // the measured span: both sides are measured the same way.
    const double nodeUs = n.Requests ? 1e6 * nodeCpu / (n.Rate() * (n.Seconds + 0.5)) : 0;
    const double baseUs = b.Requests ? 1e6 * baseCpu / (b.Rate() * (b.Seconds + 0.5)) : 0;
    std::printf("%-34.34s %12.0f %12.0f %7.2fx %7.2fms %7.2fms %10.1f %10.1f %7.2fx%s\n", route.c_str(), n.Rate(),
                b.Rate(), b.Rate() > 0 ? n.Rate() / b.Rate() : 0, n.P99Ms, b.P99Ms, nodeUs, baseUs,
                baseUs > 0 ? nodeUs / baseUs : 0, n.Errors + b.Errors ? " (errors)" : "");
  }

  // GET /version while idle clients and waiting submissions hold connections.
  const std::string version = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const TLoadResult quiet = bench::Load(http, version, span, LoopbackHost(20));
  root.HoldRelays();
  std::vector<int> held;
  for (size_t i = 0; i < kIdleConnections; ++i) held.push_back(bench::ConnectNoDelay(http, LoopbackHost(30 + static_cast<uint32_t>(i / kPerAddress))));
  const std::string body = nlohmann::json({{"from", address},
                                           {"to", Owner().Address.ToString()},
                                           {"amount", 1000},
                                           {"private_key", Alice().Key.ToText()}})
                               .dump();
  const std::string submit = "POST /coins/transfer HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t i = 0; i < kWaitingSubmissions; ++i) {
    const int fd = bench::ConnectNoDelay(http, LoopbackHost(40 + static_cast<uint32_t>(i / kPerAddress)));
    if (fd >= 0) SendAll(fd, submit);
    held.push_back(fd);
  }
  const bool waiting = root.WaitFor(
      [](const auto& s) { return s.Relayed.size() >= kWaitingSubmissions; }, 20s);
  const TLoadResult busy = bench::Load(http, version, span, LoopbackHost(20));
  const size_t refused = static_cast<size_t>(std::count(held.begin(), held.end(), -1));
  std::printf("\nGET /version at %zu connections: quiet node beside %zu idle connections + %zu submissions "
              "waiting upstream (%s, %zu not connected)\n",
              kConnections, kIdleConnections, kWaitingSubmissions, waiting ? "all at the upstream" : "NOT all waiting",
              refused);
  std::printf("%-10s %12s %10s\n", "", "req/s", "p99");
  std::printf("%-10s %12.0f %8.2fms\n", "quiet", quiet.Rate(), quiet.P99Ms);
  std::printf("%-10s %12.0f %8.2fms%s\n", "held", busy.Rate(), busy.P99Ms, busy.Errors ? " (errors)" : "");
  std::printf("ratio      %11.2fx %9.2fx   (goal >= 0.8x throughput, <= 2x p99)\n",
              quiet.Rate() > 0 ? busy.Rate() / quiet.Rate() : 0, quiet.P99Ms > 0 ? busy.P99Ms / quiet.P99Ms : 0);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  node.Signal(SIGINT);
  node.WaitExit(20s);
  return 0;
}
