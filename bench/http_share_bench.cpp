// A node's HTTP answers under slow holders and lists of more rows than it serves, each figure
// beside the same run of a baseline node program (give its path):
//
// (a) 64 connections of one address each ask a 20,000-row list (about 5.5 MB) and read about
//     8 KiB of it every 25 s (enough to move TCP over a real network, so no send deadline cuts
//     them); meanwhile a polite client of another address asks a 15,000-row list every 3 s.
//     Goal: each polite list whole within 2 s.
// (b) A ledger of 260,000 transfers: GET /coins/transfers?rows=250000. Goal: a status with a
//     JSON body within 100 ms, or the whole answer.
//
// Each scenario starts a fresh node process per program (this build's first, then each
// baseline) on the same ledger, one after the other.
//
// Usage: bench_http_share [scenarios, default ab] [seconds of (a), default 60]
//                         [baseline veltra-node programs...]

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_client_support.h"
#include "node_process.h"
#include "standin_root.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int kRecordsA = 20000;
constexpr int kHolderRows = 20000;
constexpr size_t kHolders = 64;
constexpr size_t kHolderTake = 8 * 1024;
constexpr auto kHolderEvery = 25s;
constexpr int kPoliteRows = 15000;
constexpr auto kPoliteEvery = 3s;
constexpr double kPoliteGoalMs = 2000;
constexpr int kRecordsB = 260000;
constexpr int kRowsB = 250000;
constexpr double kStatusGoalMs = 100;

// The folder's node program replaced by Program ("" keeps this build's).
std::unique_ptr<test::TNodeProcess> StartNode(const std::filesystem::path& folder, const std::string& program) {
  std::filesystem::remove(folder / "veltra-node");
  if (!program.empty()) std::filesystem::copy_file(program, folder / "veltra-node");
  auto node = std::make_unique<test::TNodeProcess>(folder);
  if (!node->WaitForOutput(test::kSynchronized, 300s) || !node->WaitForOutput("HTTP Server started at port", 30s)) {
    std::fprintf(stderr, "the node did not start:\n%s%s\n", node->Stdout().c_str(), node->Stderr().c_str());
    std::exit(1);
  }
  return node;
}

void StopNode(test::TNodeProcess& node) {
  node.Signal(SIGINT);
  node.WaitExit(test::kStopTimeout);
}

std::string Name(const std::string& program) { return program.empty() ? "this build" : program; }

void RunA(const std::filesystem::path& folder, const std::string& program, uint16_t http,
          std::chrono::seconds span) {
  auto node = StartNode(folder, program);
  bench::TimedPoliteAsk(http, "/coins/transfers?rows=" + std::to_string(kPoliteRows));  // warm
  const std::string ask = "GET /coins/transfers?rows=" + std::to_string(kHolderRows) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> holders;
  for (size_t i = 0; i < kHolders; ++i) {
    const int fd = test::ConnectLoopback(http, test::LoopbackHost(30), 4096);
    if (fd >= 0) test::SendAll(fd, ask);
    holders.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::thread slow([&] {
    auto next = clock_type::now() + kHolderEvery;
    while (!stop.load()) {
      if (clock_type::now() >= next) {
        for (int fd : holders) {
          if (fd < 0) continue;
          char buf[kHolderTake];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) taken += static_cast<uint64_t>(n);
        }
        next += kHolderEvery;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // The holders' lists are built first (two bulk workers).
  std::this_thread::sleep_for(10s);
  std::vector<double> ms;
  size_t failed = 0;
  const auto start = clock_type::now();
  while (clock_type::now() - start < span) {
    const auto next = clock_type::now() + kPoliteEvery;
    const double t = bench::TimedPoliteAsk(http, "/coins/transfers?rows=" + std::to_string(kPoliteRows));
    if (t < 0) ++failed;
    else ms.push_back(t);
    std::this_thread::sleep_for(next - clock_type::now());
  }
  stop = true;
  slow.join();
  size_t closed = 0;
  for (int fd : holders) {
    if (fd < 0) continue;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || errno == ECONNRESET) ++closed;
    ::close(fd);
  }
  std::sort(ms.begin(), ms.end());
  const double worst = ms.empty() ? -1 : ms.back();
  const double median = ms.empty() ? -1 : ms[ms.size() / 2];
  std::printf("(a) %-40s polite rows=%d: %zu served (median %.1f ms, worst %.1f ms), %zu failed; "
              "holders closed by the node %zu of %zu: goal (all within %.0f ms) %s\n",
              Name(program).c_str(), kPoliteRows, ms.size(), median, worst, failed, closed, kHolders, kPoliteGoalMs,
              failed == 0 && !ms.empty() && worst <= kPoliteGoalMs ? "met" : "NOT met");
  std::fflush(stdout);
  StopNode(*node);
}

void RunB(const std::filesystem::path& folder, const std::string& program, uint16_t http) {
  auto node = StartNode(folder, program);
  for (int round = 0; round < 3; ++round) {
    const auto start = clock_type::now();
    const int fd = test::ConnectLoopback(http, test::LoopbackHost(40));
    test::SendAll(fd, "GET /coins/transfers?rows=" + std::to_string(kRowsB) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    ssize_t n = 0;
    while (test::ReplySize(data) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      data.append(buf, static_cast<size_t>(n));
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    ::close(fd);
    const bool whole = test::ReplySize(data) != std::string::npos;
    const std::string status = whole ? data.substr(9, 3) : "none";
    const size_t bodyAt = data.find("\r\n\r\n");
    const bool json = whole && bodyAt != std::string::npos && data.compare(bodyAt + 4, 1, "{") == 0;
    const bool met = whole && json && (status == "200" || ms <= kStatusGoalMs);
    std::printf("(b) %-40s rows=%d: status %s, %zu bytes, %.1f ms: goal (a JSON status within %.0f ms, or the "
                "whole answer) %s\n",
                Name(program).c_str(), kRowsB, status.c_str(), data.size(), ms, kStatusGoalMs, met ? "met" : "NOT met");
    std::fflush(stdout);
  }
  StopNode(*node);
}

// A node folder whose store holds Records transfers, with its settings; the stand-in root
// that it synchronises from.
struct TLedger {
  test::TTempDir Dir;
  std::unique_ptr<test::TStandInRoot> Root;
  uint16_t Http = 0;
  TLedger(const char* name, int records) : Dir(name) {
    std::printf("writing %d transfers...\n", records);
    std::fflush(stdout);
    const TBytes batch = test::WriteTransferStore(Dir.Path(), records, "share bench sender", "share bench receiver", 1000);
    Root = std::make_unique<test::TStandInRoot>(batch);
    Http = test::FreeLoopbackPort();
    test::WriteFile(Dir.Path() / "settings.ini", test::NodeSettings("", test::Loopback(Root->Port()), Http));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "ab";
  const auto span = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 60);
  std::vector<std::string> programs = {""};
  for (int i = 3; i < argc; ++i) programs.push_back(std::filesystem::absolute(argv[i]).string());
  if (which.find('a') != std::string::npos) {
    TLedger ledger("veltra-bench-http-share-a", kRecordsA);
    for (const auto& program : programs) RunA(ledger.Dir.Path(), program, ledger.Http, span);
  }
  if (which.find('b') != std::string::npos) {
    TLedger ledger("veltra-bench-http-share-b", kRecordsB);
    for (const auto& program : programs) RunB(ledger.Dir.Path(), program, ledger.Http);
  }
  return 0;
}
