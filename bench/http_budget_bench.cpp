// A node's HTTP port under clients that ask for big answers and never read them, each figure
// beside a baseline measured in the same run:
//
// (a) 300 clients (five addresses) each send four pipelined requests for a ~5.4 MB answer
//     (GET /coins/transfers?rows=20000) and never read, while a polite client asks every second.
//     Goals: the polite client's p99 below 50 ms; the node's memory grows by at most 512 MiB.
// (b) 64 clients of one address each ask for a ~27 MB answer (rows=100000, the most rows a
//     list gives) and never read.
//     Goal: the node's memory grows by at most 1 GiB.
//
// Baselines: the polite client's latency on the idle node just before each attack, and the
// node's resident set just before it (growth: peak resident set during the attack over it);
// and, when baseline node programs are named, the same attacks on each of them in the same
// run.
// The polite client asks four routes: GET /version and the record count (GET /blockscount,
// the count the store publishes), both answered on a socket thread without the ledger; the
// receiver's balance (GET /coins/balance/byaddress, a short ledger read on a socket thread,
// handed to a ledger worker while the ledger is held); and a short history page
// (GET /coins/transfers?rows=10, answered by a ledger worker).
//
// The ledger: 200,000 transfers of one sender, written into the node's store before it starts
// (about half a minute of signing).
//
// With baseline programs (name=path), every node gets a folder of its own with the same
// ledger, and each attack runs in rounds where each node is attacked in turn (the order
// alternating from round to round), cold (after an idle pause of kColdPause) and then warm
// (at once again); a summary gives the polite p99 of each node, cold and warm, per round.
//
// Usage: bench_http_budget [seconds per attack, default 20] [attacks to run, default ab]
//        [rounds, default 2, with baselines] [name=path-of-a-veltra-node ...]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "crypto/crypto.h"
#include "http_client_support.h"
#include "node_process.h"
#include "standin_root.h"
#include "storage/database_core.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int kRecords = 200000;
constexpr int kSmallRows = 20000;    // about 5.4 MB of JSON
constexpr int kBigRows = 100000;     // about 27 MB of JSON
constexpr size_t kPipeliners = 300;  // (a)
constexpr size_t kPipelined = 4;
constexpr size_t kPerAddress = 60;   // inside the node's share per address
constexpr size_t kBigNonReaders = 64;  // (b), one address
constexpr double kPoliteGoalMs = 50;
constexpr double kGrowthGoalA = 512;  // MiB
constexpr double kGrowthGoalB = 1024;
constexpr auto kColdPause = 10s;
constexpr size_t kPoliteRoutes = 4;

// A connection that never reads: its receive buffer as small as the system allows, so that
// the node's answers wait at the node.
int NonReader(uint16_t port, uint32_t from) { return test::ConnectLoopback(port, from, 4096); }

// The value at fraction Q of the sorted Ms; -1 when there is none.
double Quantile(std::vector<double> Ms, double Q) {
  if (Ms.empty()) return -1;
  const size_t k = std::min(Ms.size() - 1, static_cast<size_t>(static_cast<double>(Ms.size()) * Q));
  std::nth_element(Ms.begin(), Ms.begin() + static_cast<std::ptrdiff_t>(k), Ms.end());
  return Ms[k];
}

struct TPolite {
  std::vector<double> Ms;
  std::vector<double> At;  // when each ask began, in seconds from the start of what is measured
  size_t Failed = 0;
  double P99() const { return Quantile(Ms, 0.99); }
  double Median() const { return Quantile(Ms, 0.5); }
  // When the slowest ask began; -1 when there is none.
  double SlowestAt() const {
    if (Ms.empty()) return -1;
    return At[static_cast<size_t>(std::max_element(Ms.begin(), Ms.end()) - Ms.begin())];
  }
};

// What the polite client asks, and the name each is printed under. The balance's address is
// filled in once the ledger is written.
std::string GRoutes[kPoliteRoutes] = {"/version", "/blockscount", "/coins/balance/byaddress?address=",
                                      "/coins/transfers?rows=10"};
const char* const kRouteNames[kPoliteRoutes] = {"/version", "/blockscount", "balance", "/coins/transfers?rows=10"};

// The polite client: each route once per interval until stop (each route on a thread of its
// own, so that a slow answer of one does not delay the others).
void AskPolitely(uint16_t port, std::chrono::milliseconds interval, const std::atomic<bool>& stop,
                 TPolite out[kPoliteRoutes], clock_type::time_point since = clock_type::now()) {
  std::vector<std::thread> threads;
  for (size_t r = 0; r < kPoliteRoutes; ++r)
    threads.emplace_back([&, r] {
      while (!stop.load()) {
        const auto began = clock_type::now();
        const auto next = began + interval;
        const double ms = bench::TimedPoliteAsk(port, GRoutes[r]);
        if (ms < 0) {
          ++out[r].Failed;
        } else {
          out[r].Ms.push_back(ms);
          out[r].At.push_back(std::chrono::duration<double>(began - since).count());
        }
        while (!stop.load() && clock_type::now() < next) std::this_thread::sleep_for(10ms);
      }
    });
  for (auto& t : threads) t.join();
}

// Samples the node's resident set until stop; the peak in KiB.
class TPeakSampler {
 public:
  explicit TPeakSampler(pid_t pid) : FPid(pid), FPeak(test::StatusKiB(pid, "VmRSS")) {
    FThread = std::thread([this] {
      while (!FStop.load()) {
        FPeak = std::max(FPeak.load(), test::StatusKiB(FPid, "VmRSS"));
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  long Stop() {
    FStop = true;
    FThread.join();
    return FPeak.load();
  }

 private:
  pid_t FPid;
  std::atomic<long> FPeak;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

struct TAttack {
  const char* Name;
  size_t Clients;
  size_t Pipelined;
  int Rows;
  size_t PerAddress;
  double GrowthGoal;
  bool PoliteGoal;
};

// The polite asks of each route under the attack.
struct TRunFigures {
  TPolite Busy[kPoliteRoutes];
  double P99(size_t Route) const { return Busy[Route].Failed ? -1 : Busy[Route].P99(); }
};

TRunFigures Run(const TAttack& attack, test::TNodeProcess& node, uint16_t http, std::chrono::milliseconds span,
                const std::string& name = "") {
  // Baseline: the polite client on the idle node, ten times a second.
  TPolite idle[kPoliteRoutes];
  {
    std::atomic<bool> stop{false};
    std::thread t([&] { AskPolitely(http, 100ms, stop, idle); });
    std::this_thread::sleep_for(3s);
    stop = true;
    t.join();
  }
  std::this_thread::sleep_for(500ms);
  const long before = test::StatusKiB(node.Pid(), "VmRSS");
  TPeakSampler sampler(node.Pid());
  const std::string ask = "GET /coins/transfers?rows=" + std::to_string(attack.Rows) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string asks;
  for (size_t i = 0; i < attack.Pipelined; ++i) asks += ask;
  std::vector<int> fds;
  const auto start = clock_type::now();
  for (size_t i = 0; i < attack.Clients; ++i) {
    const int fd = NonReader(http, test::LoopbackHost(20 + static_cast<uint32_t>(i / attack.PerAddress)));
    if (fd >= 0) test::SendAll(fd, asks);
    fds.push_back(fd);
  }
  TPolite busy[kPoliteRoutes];
  std::atomic<bool> stop{false};
  std::thread polite([&] { AskPolitely(http, 1000ms, stop, busy, start); });
  while (clock_type::now() - start < span) std::this_thread::sleep_for(100ms);
  stop = true;
  polite.join();
  const long peak = sampler.Stop();
  // How many non-readers the node closed meanwhile: what they were sent ends in a close.
  size_t closed = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || errno == ECONNRESET) ++closed;
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  const double growth = static_cast<double>(peak - before) / 1024.0;
  std::printf("\n(%s)%s%s %zu clients x %zu pipelined requests for rows=%d, never reading, %.0f s "
              "(%zu not connected, %zu closed by the node by the end)\n",
              attack.Name, name.empty() ? "" : " ", name.c_str(), attack.Clients, attack.Pipelined, attack.Rows, span.count() / 1000.0,
              static_cast<size_t>(std::count(fds.begin(), fds.end(), -1)), closed);
  std::printf("  node RSS before %8.1f MiB, peak during %8.1f MiB: growth %8.1f MiB (goal at most %.0f MiB): %s\n",
              before / 1024.0, peak / 1024.0, growth, attack.GrowthGoal, growth <= attack.GrowthGoal ? "met" : "NOT met");
  TRunFigures figures{};
  for (size_t r = 0; r < kPoliteRoutes; ++r) {
    const double p99 = busy[r].P99();
    std::printf("  polite %-26s idle p99 %8.2f ms (%zu asks)   attacked p99 %8.2f ms, median %6.2f ms, slowest "
                "at %5.2f s (%zu asks, %zu failed)%s\n",
                kRouteNames[r], idle[r].P99(), idle[r].Ms.size(), p99, busy[r].Median(), busy[r].SlowestAt(),
                busy[r].Ms.size(), busy[r].Failed,
                !attack.PoliteGoal ? ""
                : p99 >= 0 && p99 < kPoliteGoalMs && busy[r].Failed == 0 ? "   (goal below 50 ms: met)"
                                                                          : "   (goal below 50 ms: NOT met)");
    figures.Busy[r] = std::move(busy[r]);
  }
  std::fflush(stdout);
  // The node lets go of what the attack held before the next one.
  std::this_thread::sleep_for(3s);
  return figures;
}

using TNode = bench::TBenchNode;

// Each attack on every node in turn, cold and warm, in rounds; then the polite p99s side by side.
void RunBeside(std::vector<TNode>& nodes, const std::vector<TAttack>& attacks, std::chrono::milliseconds span,
               int rounds) {
  for (const TAttack& attack : attacks) {
    // [node][cold, warm][round]
    std::vector<std::vector<std::vector<TRunFigures>>> figures(nodes.size(),
                                                               std::vector<std::vector<TRunFigures>>(2));
    for (int round = 0; round < rounds; ++round)
      for (size_t k = 0; k < nodes.size(); ++k) {
        const size_t i = round % 2 == 0 ? k : nodes.size() - 1 - k;
        std::this_thread::sleep_for(kColdPause);
        for (size_t warm = 0; warm < 2; ++warm)
          figures[i][warm].push_back(Run(attack, *nodes[i].Process, nodes[i].Http, span,
                                         nodes[i].Name + (warm ? " warm" : " cold") + " round " +
                                             std::to_string(round + 1)));
      }
    std::printf("\n(%s) polite p99 in ms under the attack, per round (-1: an ask failed)\n", attack.Name);
    for (size_t r = 0; r < kPoliteRoutes; ++r)
      for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t warm = 0; warm < 2; ++warm) {
          std::printf("  %-26s %-12s %-5s", kRouteNames[r], nodes[i].Name.c_str(), warm ? "warm" : "cold");
          for (const TRunFigures& f : figures[i][warm]) std::printf(" %8.2f", f.P99(r));
          std::printf("\n");
        }
    // The median ask of each run, and over every round: the asks of all rounds pooled (their
    // p99 and median), the median of the rounds' p99s, and the first ask after the attack began.
    std::printf("\n(%s) polite median in ms under the attack, per round; then over the rounds: pooled p99, "
                "pooled median, median of the p99s, median of the first asks\n",
                attack.Name);
    for (size_t r = 0; r < kPoliteRoutes; ++r)
      for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t warm = 0; warm < 2; ++warm) {
          std::printf("  %-26s %-12s %-5s", kRouteNames[r], nodes[i].Name.c_str(), warm ? "warm" : "cold");
          std::vector<double> pooled, p99s, firsts;
          for (const TRunFigures& f : figures[i][warm]) {
            const TPolite& p = f.Busy[r];
            std::printf(" %8.2f", p.Median());
            pooled.insert(pooled.end(), p.Ms.begin(), p.Ms.end());
            p99s.push_back(f.P99(r));
            if (!p.Ms.empty()) firsts.push_back(p.Ms.front());
          }
          std::printf("   | %8.2f %8.2f %8.2f %8.2f\n", Quantile(pooled, 0.99), Quantile(pooled, 0.5),
                      Quantile(p99s, 0.5), Quantile(firsts, 0.5));
        }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto span = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 20.0)));
  const std::string which = argc > 2 ? argv[2] : "ab";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  test::TTempDir dir("veltra-bench-http-budget");
  std::printf("writing %d transfers...\n", kRecords);
  std::fflush(stdout);
  const std::filesystem::path ledger = dir.Path() / "ledger";
  std::filesystem::create_directories(ledger);
  const TBytes batch = test::WriteTransferStore(ledger, kRecords, "budget bench sender", "budget bench receiver", 1000);
  GRoutes[2] += GenerateKeyPairFromPhrase("budget bench receiver").PublicKey.Address().ToString();
  test::TStandInRoot root(batch);
  std::vector<TNode> nodes = bench::StartNodesBeside(dir.Path(), ledger, root.Port(), argc, argv, 4);
  for (TNode& node : nodes) {
    if (!node.Process->WaitForOutput(test::kSynchronized, 120s) ||
        !node.Process->WaitForOutput("HTTP Server started at port", 30s)) {
      std::fprintf(stderr, "%s did not start:\n%s%s\n", node.Name.c_str(), node.Process->Stdout().c_str(),
                   node.Process->Stderr().c_str());
      return 1;
    }
    // Warm the store's pages and the allocator with one of each answer.
    bench::TimedPoliteAsk(node.Http, "/coins/transfers?rows=" + std::to_string(kBigRows));
    bench::TimedPoliteAsk(node.Http, "/coins/transfers?rows=" + std::to_string(kSmallRows));
  }
  std::vector<TAttack> attacks;
  if (which.find('a') != std::string::npos)
    attacks.push_back({"a", kPipeliners, kPipelined, kSmallRows, kPerAddress, kGrowthGoalA, true});
  if (which.find('b') != std::string::npos)
    attacks.push_back({"b", kBigNonReaders, 1, kBigRows, kBigNonReaders, kGrowthGoalB, false});
  if (nodes.size() == 1) {
    for (const TAttack& attack : attacks) Run(attack, *nodes[0].Process, nodes[0].Http, span);
  } else {
    RunBeside(nodes, attacks, span, rounds);
  }
  for (TNode& node : nodes) {
    node.Process->Signal(SIGINT);
    node.Process->WaitExit(test::kStopTimeout);
  }
  return 0;
}
