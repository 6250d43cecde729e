// A node's HTTP port under bursts of new connections: how long a polite client's request on
// a fresh connection takes right after a burst, beside the same request on the idle node
// measured in the same run (just before each burst).
//
// Bursts, each repeated for a number of rounds (the burst's connections closed between rounds):
// (1) 300 connections from five addresses, each sending four pipelined GET /version and
//     reading nothing (the shape of the answer-budget bench's first attack, on cheap answers);
// (2) 704 connections from eleven addresses (64 each: up to the node's share per address, and
//     with the polite one, inside its cap on connections), each sending one GET /version;
// (3) 704 connections to the HTTP port as in (2), silent: only the accepts and the setups of
//     the connections come before the polite client's;
// (4) 300 connections to the node's peer port from 75 addresses, silent (they never prove a
//     key; most are closed at their accept by the peer slots' caps).
// Goal: the polite client's p99 right after a burst below 50 ms.
//
// Usage: bench_http_accept [rounds per burst, default 10]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr double kPoliteGoalMs = 50;

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct TBurst {
  const char* Name;
  uint16_t Port;  // where the burst goes (the polite client always asks the HTTP port)
  size_t Connections;
  size_t PerAddress;
  size_t Pipelined;
};

void Run(const TBurst& burst, uint16_t http, int rounds) {
  std::vector<double> idle, after;
  size_t failed = 0, notConnected = 0;
  std::string asks;
  for (size_t i = 0; i < burst.Pipelined; ++i) asks += "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      const double ms = bench::TimedPoliteAsk(http, "/version");
      if (ms >= 0) idle.push_back(ms);
      std::this_thread::sleep_for(50ms);
    }
    std::vector<int> fds;
    for (size_t i = 0; i < burst.Connections; ++i) {
      const int fd = test::ConnectLoopback(burst.Port, test::LoopbackHost(20 + static_cast<uint32_t>(i / burst.PerAddress)), 4096);
      if (fd >= 0) test::SendAll(fd, asks);
      else ++notConnected;
      fds.push_back(fd);
    }
    const double ms = bench::TimedPoliteAsk(http, "/version");
    if (ms < 0) ++failed;
    else after.push_back(ms);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    // The node lets go of the burst's connections before the next round.
    std::this_thread::sleep_for(1s);
  }
  const double p99 = Quantile(after, 0.99);
  std::printf("(%s) %zu connections to the %s port from %zu addresses, %zu HTTP request(s) each, %d rounds "
              "(%zu not connected)\n",
              burst.Name, burst.Connections, burst.Port == http ? "HTTP" : "peer", (burst.Connections + burst.PerAddress - 1) / burst.PerAddress,
              burst.Pipelined, rounds, notConnected);
  std::printf("  polite GET /version  idle p50 %7.2f ms p99 %7.2f ms (%zu asks)   right after the burst p50 %7.2f ms "
              "p99 %7.2f ms max %7.2f ms (%zu asks, %zu failed)   (goal p99 below %.0f ms: %s)\n",
              Quantile(idle, 0.5), Quantile(idle, 0.99), idle.size(), Quantile(after, 0.5), p99,
              Quantile(after, 1.0), after.size(), failed, kPoliteGoalMs,
              p99 >= 0 && p99 < kPoliteGoalMs && failed == 0 ? "met" : "NOT met");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::TTempDir dir("veltra-bench-http-accept");
  const TBytes batch = test::WriteGenesisStore(dir.Path());
  test::TStandInRoot root(batch);
  const uint16_t http = test::FreeLoopbackPort();
  const uint16_t peer = test::FreeLoopbackPort();
  test::WriteFile(dir.Path() / "settings.ini",
                  test::NodeSettings(test::Loopback(peer), test::Loopback(root.Port()), http));
  test::TNodeProcess node(dir.Path());
  const auto startBy = clock_type::now() + 30s;
  while (bench::TimedPoliteAsk(http, "/version") < 0 && clock_type::now() < startBy) std::this_thread::sleep_for(50ms);
  if (clock_type::now() >= startBy) {
    std::fprintf(stderr, "the node did not start:\n%s%s\n", node.Stdout().c_str(), node.Stderr().c_str());
    return 1;
  }
  Run({"1", http, 300, 60, 4}, http, rounds);
  Run({"2", http, 704, 64, 1}, http, rounds);
  Run({"3", http, 704, 64, 0}, http, rounds);
  Run({"4", peer, 300, 4, 0}, http, rounds);
  node.Signal(SIGINT);
  node.WaitExit(test::kStopTimeout);
  return 0;
}
