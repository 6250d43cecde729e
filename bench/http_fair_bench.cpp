// The HTTP port of this build's node beside baseline node programs, all measured in the same run:
//
// (c) Bulk lists served in turn: 3 addresses x 20 clients loop on GET /coins/transfers?rows=100000,
//     each reading its answer at once (a client the node closes connects again; the lists read
//     count 200s, a 503 for want of room in the answers' budget counts as refused, and a reply
//     that ends before its whole body as cut), while a polite client of another address asks GET /coins/transfers?rows=2000 on a fresh connection every
//     500 ms. Goal: the polite list's p99 within 2 s.
// (e) What routes cost: cheap routes (GET /version, /blockscount, a balance) at 64 connections,
//     list routes (/coins/transfers?rows=20 on the ledger workers, rows=2000 on the bulk
//     workers, /blocks?rows=20) at 16, POST /coins/transfer/create-sign at 8: requests a second
//     and the node's CPU per request, in rounds where each node is measured in turn (the order
//     alternating from round to round); medians over the rounds, and in how many rounds this
//     build did at least as well. Goals: cheap routes at least as fast as the first baseline in
//     both figures; list routes and create-sign no slower than the last baseline.
// (b) A list of the blocks (GET /blocks?rows=2000: every block of the ledger, a Ledger list
//     whose bound is read from the ledger's count) at 8 connections: the node's CPU per request
//     and the p99 of the requests, cold (each measurement after an idle pause of
//     kColdPause) and warm (measured again at once), in rounds where each node is measured in
//     turn (the order alternating); medians over the rounds. Goal: no costlier and no slower
//     than the last baseline.
//
// The nodes: this build's veltra-node and each baseline program named on the command line
// (name=path), each in a folder of its own with the same ledger: the genesis mint, Alice's
// funds, 110,000 small transfers of Alice (inside her funds) and kBlocks blocks of Bob,
// written before they start.
//
// Usage: bench_http_fair [c|e|b|ce, default ce] [seconds per measurement, default 3; (c) runs
//        8 times as long] [rounds of (e) and (b), default 4] [name=path-of-a-veltra-node ...]
// With h among the letters, the nodes are held after the measurements for 100 times the
// seconds, their process ids and HTTP ports printed, for outside tools (wrk, strace, perf).

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "http_client_support.h"
#include "node_process.h"
#include "standin_root.h"
#include "storage/blockchain_core.h"
#include "storage/database_core.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t kTransfers = 110000;
constexpr int kBulkRows = 100000;
constexpr int kPoliteRows = 2000;
constexpr uint32_t kBulkAddresses = 3;
constexpr size_t kBulkClientsPerAddress = 20;
constexpr auto kPoliteInterval = 500ms;
constexpr double kPoliteGoalMs = 2000;
constexpr auto kPoliteTimeout = 60s;
constexpr uint64_t kBlocks = 62;
constexpr size_t kBlockListConnections = 8;
constexpr auto kColdPause = 10s;

using TNode = bench::TBenchNode;

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The ledger of every node: the genesis ledger, then Alice's transfers to Bob, then Bob's
// blocks (the store is opened as written; a block's proof is not checked at a replay).
TBytes WriteLedger(const std::filesystem::path& folder) {
  TBytes batch = test::GenesisLedger();
  for (uint32_t no = 1; no <= kTransfers; ++no)
    test::Append(batch, test::TransferRecord(test::Alice(), no, test::Bob().Address, 1 + no % 1000));
  const uint64_t first = kTransfers + 2;  // the genesis ledger's two records, then the transfers
  for (uint64_t b = 0; b < kBlocks; ++b) {
    TBlockData block;
    block.Nonce = b;
    block.Hash = test::HashFilled(static_cast<uint8_t>(b + 1));
    block.PrevBlockHash = b == 0 ? THashValue{} : test::HashFilled(static_cast<uint8_t>(b));
    block.IndexTo = first + b - 1;
    block.StakeAmount = MIN_MINING_STAKE;
    block.Reward = 1;
    test::Append(batch, test::BlockRecord(test::Bob(), block));
  }
  TDatabase store((folder / "data").string());
  store.Open();
  store.AppendRawData(batch);
  return batch;
}

// Waits until the node answers GET /version with 200 (it is synchronised).
bool Ready(const TNode& node) {
  const auto by = clock_type::now() + 120s;
  while (clock_type::now() < by) {
    if (bench::TimedPoliteAsk(node.Http, "/version") >= 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// How one reply ended: whole with its status (a refusal says "Connection: close", and the
// connection ends after it), or cut before its whole body came.
struct TReply {
  bool Whole = false;
  int Status = 0;
  bool Closes = false;
};

// Reads one reply on fd, keeping only its head.
TReply ReadReply(int fd, std::vector<char>& buffer) {
  TReply reply;
  std::string head;
  size_t headEnd;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return reply;
    head.append(buffer.data(), static_cast<size_t>(n));
  }
  const std::string_view start(head.data(), headEnd + 4);
  if (start.size() > 12) reply.Status = std::atoi(head.c_str() + 9);  // "HTTP/1.1 200"
  reply.Closes = start.find("Connection: close") != std::string_view::npos;
  size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const size_t at = start.find(name);
    if (at != std::string_view::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  }
  size_t have = head.size() - (headEnd + 4);
  while (have < length) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), length - have), 0);
    if (n <= 0) return reply;
    have += static_cast<size_t>(n);
  }
  reply.Whole = true;
  return reply;
}

void RunFairness(TNode& node, std::chrono::milliseconds span) {
  std::atomic<bool> stop{false};
  // refused: answered 503 (no room in the answers' budget now), the connection closed after
  // it; cut: the connection ended before a whole reply.
  std::atomic<uint64_t> lists{0}, refused{0}, cut{0};
  const std::string ask = "GET /coins/transfers?rows=" + std::to_string(kBulkRows) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::thread> loopers;
  for (uint32_t a = 0; a < kBulkAddresses; ++a)
    for (size_t i = 0; i < kBulkClientsPerAddress; ++i)
      loopers.emplace_back([&, a] {
        std::vector<char> buffer(256 * 1024);
        int fd = -1;
        while (!stop.load()) {
          if (fd < 0) {
            fd = test::ConnectLoopback(node.Http, test::LoopbackHost(60 + a));
            if (fd < 0) {
              std::this_thread::sleep_for(10ms);
              continue;
            }
            timeval tv{static_cast<time_t>(kPoliteTimeout.count()), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          }
          const TReply reply = test::SendAll(fd, ask) ? ReadReply(fd, buffer) : TReply{};
          if (!reply.Whole) ++cut;
          else if (reply.Status == 200) ++lists;
          else if (reply.Status == 503) ++refused;
          if (reply.Whole && !reply.Closes) continue;
          ::close(fd);
          fd = -1;
        }
        if (fd >= 0) ::close(fd);
      });
  std::this_thread::sleep_for(3s);  // the loops fill the bulk workers' queue
  const double cpu0 = bench::ProcessCpu(node.Process->Pid());
  const uint64_t lists0 = lists.load();
  std::vector<double> polite;
  size_t failed = 0;
  const auto start = clock_type::now();
  const std::string target = "/coins/transfers?rows=" + std::to_string(kPoliteRows);
  while (clock_type::now() - start < span) {
    const auto next = clock_type::now() + kPoliteInterval;
    const double ms = bench::TimedPoliteAsk(node.Http, target, kPoliteTimeout);
    if (ms < 0) ++failed;
    else polite.push_back(ms);
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const double cpu = bench::ProcessCpu(node.Process->Pid()) - cpu0;
  const uint64_t built = lists.load() - lists0;
  stop = true;
  // Each client ends once its list in flight has come (or its read timed out).
  for (auto& t : loopers) t.join();
  const double p99 = Quantile(polite, 0.99);
  std::printf("%-12s polite rows=%d: %3zu asks, %zu failed, p50 %8.1f ms, p99 %8.1f ms, max %8.1f ms "
              "(goal p99 <= %.0f ms: %s); rows=%d lists read %5.1f/s (%llu refused 503, %llu cut), node CPU %5.2f cores\n",
              node.Name.c_str(), kPoliteRows, polite.size(), failed, Quantile(polite, 0.5), p99,
              polite.empty() ? -1 : *std::max_element(polite.begin(), polite.end()), kPoliteGoalMs,
              p99 >= 0 && p99 <= kPoliteGoalMs && failed == 0 ? "met" : "NOT met", kBulkRows,
              static_cast<double>(built) / seconds, static_cast<unsigned long long>(refused.load()),
              static_cast<unsigned long long>(cut.load()), cpu / seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(3s);  // the node lets go of what the load held
}

struct TRoute {
  std::string Name;
  std::string Request;
  size_t Connections;
  bool Cheap;
};

struct TFigures {
  std::vector<double> Rate, UsPerRequest;
};

void RunCosts(std::vector<TNode>& nodes, std::chrono::milliseconds span, int rounds) {
  const std::string alice = test::Alice().Address.ToString();
  const std::string body = R"({"from":")" + alice + R"(","to":")" + test::Bob().Address.ToString() +
                           R"(","amount":1000,"private_key":")" + test::Alice().Key.ToText() + R"("})";
  const auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
  const std::vector<TRoute> routes = {
      {"/version", get("/version"), 64, true},
      {"/blockscount", get("/blockscount"), 64, true},
      {"balance", get("/coins/balance/byaddress?address=" + alice), 64, true},
      {"/coins/transfers?rows=20", get("/coins/transfers?rows=20"), 16, false},
      {"/coins/transfers?rows=2000", get("/coins/transfers?rows=2000"), 16, false},
      {"/blocks?rows=20", get("/blocks?rows=20"), 16, false},
      {"create-sign", "POST /coins/transfer/create-sign HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body,
       8, false},
  };
  std::printf("\n(e) %d rounds of %.1f s per route and node; medians (this build at least as good in k of n rounds)\n",
              rounds, span.count() / 1000.0);
  std::printf("%-28s %-12s %12s %10s %9s %9s\n", "route", "node", "req/s", "us CPU/req", "req/s ok", "CPU ok");
  for (const TRoute& route : routes) {
    std::vector<TFigures> figures(nodes.size());
    std::vector<std::vector<size_t>> better(nodes.size(), std::vector<size_t>(2, 0));
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> rate(nodes.size()), us(nodes.size());
      for (size_t k = 0; k < nodes.size(); ++k) {
        const size_t i = r % 2 == 0 ? k : nodes.size() - 1 - k;
        const double cpu0 = bench::ProcessCpu(nodes[i].Process->Pid());
        const bench::TLoadResult n = bench::Load(nodes[i].Http, route.Request, span, test::LoopbackHost(20),
                                                 route.Connections);
        const double cpu = bench::ProcessCpu(nodes[i].Process->Pid()) - cpu0;
        rate[i] = n.Errors ? 0 : n.Rate();
        // CPU over the whole load, warm-up included, per request at the measured rate.
        us[i] = n.Requests ? 1e6 * cpu / (n.Rate() * (n.Seconds + 0.5)) : 0;
        figures[i].Rate.push_back(rate[i]);
        figures[i].UsPerRequest.push_back(us[i]);
      }
      for (size_t i = 1; i < nodes.size(); ++i) {
        better[i][0] += rate[0] >= rate[i];
        better[i][1] += us[0] <= us[i];
      }
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      const double rate = Quantile(figures[i].Rate, 0.5), us = Quantile(figures[i].UsPerRequest, 0.5);
      if (i == 0) {
        std::printf("%-28.28s %-12s %12.0f %10.1f\n", route.Name.c_str(), nodes[i].Name.c_str(), rate, us);
        continue;
      }
      const double ownRate = Quantile(figures[0].Rate, 0.5), ownUs = Quantile(figures[0].UsPerRequest, 0.5);
      std::printf("%-28.28s %-12s %12.0f %10.1f %4zu of %d %4zu of %d   this build %+.1f %% req/s, %+.1f %% CPU/req\n",
                  "", nodes[i].Name.c_str(), rate, us, better[i][0], rounds, better[i][1], rounds,
                  100 * (ownRate / rate - 1), 100 * (ownUs / us - 1));
    }
    std::fflush(stdout);
  }
}

// (b): /blocks?rows=2000, cold and warm, each node in turn.
void RunBlockList(std::vector<TNode>& nodes, std::chrono::milliseconds span, int rounds) {
  const std::string request = "GET /blocks?rows=2000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::printf("\n(b) /blocks?rows=2000 (%llu blocks) at %zu connections, %d rounds of %.1f s per node, cold (after "
              "%lld s idle) and warm; medians\n",
              static_cast<unsigned long long>(kBlocks), kBlockListConnections, rounds, span.count() / 1000.0,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kColdPause).count()));
  // [node][cold, warm]
  std::vector<std::vector<TFigures>> figures(nodes.size(), std::vector<TFigures>(2));
  std::vector<std::vector<std::vector<double>>> p99(nodes.size(), std::vector<std::vector<double>>(2));
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < nodes.size(); ++k) {
      const size_t i = r % 2 == 0 ? k : nodes.size() - 1 - k;
      std::this_thread::sleep_for(kColdPause);
      for (size_t warm = 0; warm < 2; ++warm) {
        const double cpu0 = bench::ProcessCpu(nodes[i].Process->Pid());
        const bench::TLoadResult n =
            bench::Load(nodes[i].Http, request, span, test::LoopbackHost(20), kBlockListConnections);
        const double cpu = bench::ProcessCpu(nodes[i].Process->Pid()) - cpu0;
        figures[i][warm].Rate.push_back(n.Errors ? 0 : n.Rate());
        figures[i][warm].UsPerRequest.push_back(n.Requests ? 1e6 * cpu / (n.Rate() * (n.Seconds + 0.5)) : 0);
        p99[i][warm].push_back(n.P99Ms);
      }
    }
  std::printf("%-12s %-5s %10s %12s %10s\n", "node", "", "req/s", "us CPU/req", "p99 ms");
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t warm = 0; warm < 2; ++warm)
      std::printf("%-12s %-5s %10.0f %12.1f %10.2f\n", nodes[i].Name.c_str(), warm ? "warm" : "cold",
                  Quantile(figures[i][warm].Rate, 0.5), Quantile(figures[i][warm].UsPerRequest, 0.5),
                  Quantile(p99[i][warm], 0.5));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "ce";
  const auto span = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 2 ? std::atof(argv[2]) : 3.0)));
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 4;
  test::TTempDir dir("veltra-bench-http-fair");
  std::printf("writing %u transfers...\n", kTransfers);
  std::fflush(stdout);
  const std::filesystem::path ledger = dir.Path() / "ledger";
  std::filesystem::create_directories(ledger);
  const TBytes batch = WriteLedger(ledger);
  test::TStandInRoot root(batch);
  std::vector<TNode> nodes = bench::StartNodesBeside(dir.Path(), ledger, root.Port(), argc, argv, 4);
  for (TNode& node : nodes)
    if (!Ready(node)) {
      std::fprintf(stderr, "%s did not start:\n%s%s\n", node.Name.c_str(), node.Process->Stdout().c_str(),
                   node.Process->Stderr().c_str());
      return 1;
    }
  if (which.find('c') != std::string::npos) {
    std::printf("\n(c) %u addresses x %zu clients looping on rows=%d lists, %.0f s a node\n", kBulkAddresses,
                kBulkClientsPerAddress, kBulkRows, 8 * span.count() / 1000.0);
    for (TNode& node : nodes) RunFairness(node, 8 * span);
  }
  if (which.find('e') != std::string::npos) RunCosts(nodes, span, rounds);
  if (which.find('b') != std::string::npos) RunBlockList(nodes, span, rounds);
  if (which.find('h') != std::string::npos) {
    for (const TNode& node : nodes)
      std::printf("holding %-12s pid %d, HTTP port %u\n", node.Name.c_str(), static_cast<int>(node.Process->Pid()),
                  node.Http);
    std::fflush(stdout);
    std::this_thread::sleep_for(100 * span);
  }
  for (TNode& node : nodes) {
    node.Process->Signal(SIGINT);
    node.Process->WaitExit(test::kStopTimeout);
  }
  return 0;
}
