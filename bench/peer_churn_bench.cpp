// The log of a node under a churn of peer connections: threads from ten loopback addresses
// connect to the peer port at a steady 70,000 connects a minute in all; each waits for the
// node's first frame (a slot taken) or the close (refused at a cap), holds a connection that
// got a slot for most of its pace (so that the addresses reach their shares and the unproven cap,
// and newcomers are refused and take slots of others) and closes it. The node logs
// at `info`. The figure is the growth of its log folder a minute. Goal: at most 1 MiB a
// minute (a 1 GiB log folder then lasts longer than a day). With the path of another node
// binary as its argument the bench runs that node the same way right after, as the baseline.
//
// Run: build/release/bin/bench_peer_churn [baseline veltra-node]

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kAddresses = 10;
constexpr int kThreadsPerAddress = 8;
constexpr double kConnectsPerMinute = 70000;
constexpr auto kChurnTime = 30s;
constexpr double kGoalMiBPerMinute = 1.0;

uint64_t LogBytes(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / "logs", ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

struct TRun {
  bool Started = false;
  uint64_t Connects = 0, Served = 0;
  double Seconds = 0;
  uint64_t LogBytes = 0;
  double PerMinute(double Count) const { return Seconds > 0 ? Count * 60 / Seconds : 0; }
};

// One connection: waits for the node's first byte or its close, and holds a connection that
// got a byte for hold; true when a byte came.
bool ConnectOnce(uint16_t port, uint32_t from, TClock::duration hold) {
  const int fd = test::ConnectLoopback(port, from);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  uint8_t byte = 0;
  const bool served = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
  if (served) std::this_thread::sleep_for(hold);
  ::close(fd);
  return served;
}

TRun Churn(const char* binary) {
  TRun run;
  test::TTempDir dir("veltra-bench-churn");
  if (binary) fs::copy_file(binary, dir / "veltra-node");
  const uint16_t port = test::FreeLoopbackPort();
  test::WriteFile(dir / "settings.ini", test::NodeSettings(test::Loopback(port), "", 0));
  test::TNodeProcess node(dir.Path());
  if (!node.WaitForOutput("started at port: " + std::to_string(port), 60s)) {
    std::fprintf(stderr, "the node did not start\n%s", node.Stderr().c_str());
    return run;
  }
  run.Started = true;
  std::this_thread::sleep_for(1s);
  const uint64_t before = LogBytes(dir.Path());
  constexpr int threads = kAddresses * kThreadsPerAddress;
  const auto period = std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(60.0 * threads / kConnectsPerMinute));
  std::atomic<uint64_t> connects{0}, served{0};
  const auto start = TClock::now();
  const auto end = start + kChurnTime;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const uint32_t from = test::LoopbackHost(2 + t % kAddresses);
      auto next = start + period * t / threads;
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += period;
        ++connects;
        served += ConnectOnce(port, from, period * 3 / 4);
      }
    });
  }
  for (auto& w : workers) w.join();
  run.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
  // What the churn left to write is written.
  std::this_thread::sleep_for(2s);
  run.LogBytes = LogBytes(dir.Path()) - before;
  run.Connects = connects.load();
  run.Served = served.load();
  node.Signal(SIGINT);
  node.WaitExit(test::kStopTimeout);
  return run;
}

void Print(const char* name, const TRun& run) {
  if (!run.Started) {
    std::printf("  %-10s the node did not start\n", name);
    return;
  }
  const double mib = run.PerMinute(static_cast<double>(run.LogBytes)) / (1024.0 * 1024.0);
  char lasts[32] = "for ever";
  if (mib > 0) std::snprintf(lasts, sizeof lasts, "%.1f h", 1024.0 / mib / 60.0);
  std::printf(
      "  %-10s %7.0f connects a minute (%5.1f %% took a slot); log %8.3f MiB (%9.1f KiB) a minute, "
      "%6.1f bytes a connect; a 1 GiB log folder lasts %s\n",
      name, run.PerMinute(static_cast<double>(run.Connects)),
      run.Connects ? 100.0 * static_cast<double>(run.Served) / static_cast<double>(run.Connects) : 0.0, mib,
      mib * 1024, run.Connects ? static_cast<double>(run.LogBytes) / static_cast<double>(run.Connects) : 0.0,
      lasts);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("peer churn: %d addresses x %d threads, %.0f connects a minute for %lld s, node at info\n",
              kAddresses, kThreadsPerAddress, kConnectsPerMinute, static_cast<long long>(kChurnTime.count()));
  const TRun own = Churn(nullptr);
  Print("this node", own);
  if (argc > 1) Print("baseline", Churn(argv[1]));
  const double mib = own.PerMinute(static_cast<double>(own.LogBytes)) / (1024.0 * 1024.0);
  std::printf("  goal: at most %.0f MiB a minute at %.0f connects a minute: %s\n", kGoalMiBPerMinute,
              kConnectsPerMinute, own.Started && mib <= kGoalMiBPerMinute ? "met" : "NOT met");
  return 0;
}
