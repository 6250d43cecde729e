// The log of a node under a churn of peer connections: threads from ten loopback addresses
// connect to the peer port at a steady 70,000 connects a minute in all; each waits for the
// node's first frame (a slot taken) or the close (refused at a cap), holds a connection that
// got a slot for most of its pace (so that the addresses reach their shares and the unproven cap,
// and newcomers are refused and take slots of others) and closes it. The node logs
// at `info`. The figure is the growth of its log folder a minute. Goal: at most 1 MiB a
// minute (a 1 GiB log folder then lasts longer than a day). The churn runs twice: with silent
// connections, then with connections that each send, after the node's first frame, one piece of
// rubbish drawn by a seeded generator (a length field past the unproven limit, one below the
// smallest, a transaction that cannot be validated, a request for the records) before they close.
// With the path of another node binary as its argument the bench runs that node the same way
// right after each, as the baseline.
//
// Run: build/release/bin/bench_peer_churn [baseline veltra-node]

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net_custom_handler.h"
#include "node_process.h"
#include "standin_root.h"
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

TBytes LengthField(int32_t length) {
  TBytes field(4);
  std::memcpy(field.data(), &length, 4);
  return field;
}

// What a connection of the rubbish churn sends after the node's first frame.
const std::vector<TBytes>& Rubbish() {
  static const std::vector<TBytes> rubbish = {
      LengthField(MaxUnapprovedFrameLength + 1), LengthField(MinFrameLength - 1),
      LengthField(std::numeric_limits<int32_t>::max()),
      test::PeerFrame(7, static_cast<uint8_t>(TPacketType::Transaction), TBytes(100, 1)),
      test::PeerFrame(8, static_cast<uint8_t>(TPacketType::SyncRequest), TBytes(8, 0))};
  return rubbish;
}

// One connection: waits for the node's first byte or its close, sends what (if any), and
// holds a connection that got a byte for hold; true when a byte came.
bool ConnectOnce(uint16_t port, uint32_t from, TClock::duration hold, const TBytes* what) {
  const int fd = test::ConnectLoopback(port, from);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  uint8_t byte = 0;
  const bool served = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
  if (served && what) (void)!::send(fd, what->data(), what->size(), MSG_NOSIGNAL);
  if (served) std::this_thread::sleep_for(hold);
  ::close(fd);
  return served;
}

TRun Churn(const char* binary, bool rubbish) {
  TRun run;
  test::TTempDir dir("veltra-bench-churn");
  if (binary) fs::copy_file(binary, dir / "veltra-node");
  // Records for the requests to find.
  test::WriteTransferStore(dir.Path(), 3, "churn bench sender", "churn bench receiver", 500);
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
      std::mt19937 pick(static_cast<uint32_t>(t));
      auto next = start + period * t / threads;
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += period;
        ++connects;
        const TBytes* what = rubbish ? &Rubbish()[pick() % Rubbish().size()] : nullptr;
        served += ConnectOnce(port, from, period * 3 / 4, what);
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
  bool met = true;
  for (const bool rubbish : {false, true}) {
    std::printf(" %s connections:\n", rubbish ? "rubbish" : "silent");
    const TRun own = Churn(nullptr, rubbish);
    Print("this node", own);
    if (argc > 1) Print("baseline", Churn(argv[1], rubbish));
    met = met && own.Started &&
          own.PerMinute(static_cast<double>(own.LogBytes)) / (1024.0 * 1024.0) <= kGoalMiBPerMinute;
  }
  std::printf("  goal: at most %.0f MiB a minute at %.0f connects a minute: %s\n", kGoalMiBPerMinute,
              kConnectsPerMinute, met ? "met" : "NOT met");
  return 0;
}
