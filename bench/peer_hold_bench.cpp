// A node under peers that hold its buffers: five approved peers each hold 16 MiB - 1 of a frame
// that never ends, and eight approved peers ask for records again and again and never read.
// Meanwhile a fresh node synchronises the node's 20,000 records and a polite downstream is
// approved and answered. The baseline, from the same run: the same synchronisation from the
// same node while it is quiet. Goals: the synchronisation under the attack takes at most twice
// the quiet time; the node's memory grows by at most 192 MiB (peak resident set during the
// attack over the resident set just before it; VmHWM shown beside it).
//
// Run: build/release/bin/bench_peer_hold   (starts build/.../veltra-node in temporary folders)

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "raw_peer.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kRecords = 20000;
constexpr int kHolders = 5;
constexpr int kNonReaders = 8;
constexpr auto kAskInterval = 20ms;  // between two requests of a peer that never reads
constexpr auto kSyncLimit = 300s;
constexpr double kTimeGoal = 2.0;
constexpr double kMemoryGoalMiB = 192.0;

// A fresh node that synchronises from port; the seconds until it reports itself synchronised
// (a negative figure when it did not within kSyncLimit).
double TimeSync(uint16_t port, const std::string& name) {
  test::TTempDir dir("veltra-bench-hold-" + name);
  test::WriteFile(dir / "settings.ini",
                  "[connections]\nlisten_to=\nnodes=" + test::Loopback(port) +
                      "\n[http]\nenabled=n\n[settings]\nauto_update=n\nlogs_level=info\n[miner]\nenabled=n\n");
  const auto start = TClock::now();
  test::TNodeProcess node(dir.Path());
  const bool synced = node.WaitForOutput("Blockchain synchronized from", kSyncLimit);
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  node.Signal(SIGINT);
  node.WaitExit(test::kStopTimeout);
  return synced ? seconds : -seconds;
}

}  // namespace

int main() {
  test::TTempDir dir("veltra-bench-hold");
  const uint16_t port = test::FreeLoopbackPort();
  test::WriteTransferStore(dir.Path(), kRecords, "hold bench sender", "hold bench receiver", 1000);
  test::WriteFile(dir / "settings.ini",
                  test::NodeSettings(test::Loopback(port), "", 0));
  test::TNodeProcess node(dir.Path());
  if (!node.WaitForOutput("started at port: " + std::to_string(port), 60s)) {
    std::fprintf(stderr, "the node did not start\n%s", node.Stderr().c_str());
    return 1;
  }

  const double quiet = TimeSync(port, "quiet");
  std::this_thread::sleep_for(500ms);
  const long before = test::StatusKiB(node.Pid(), "VmRSS");
  const long hwmBefore = test::StatusKiB(node.Pid(), "VmHWM");
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const long now = test::StatusKiB(node.Pid(), "VmRSS");
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(20ms);
    }
  });

  // The attack: holders first, then the peers that ask and never read.
  std::vector<std::unique_ptr<test::TRawPeer>> holders, nonReaders;
  int approved = 0;
  for (int i = 0; i < kHolders + kNonReaders; ++i) {
    auto peer = std::make_unique<test::TRawPeer>(port, ("127.0.0." + std::to_string(2 + i % 8)).c_str());
    approved += peer->Handshake(GenerateKeyPairFromPhrase("hold bench attacker " + std::to_string(i)));
    (i < kHolders ? holders : nonReaders).push_back(std::move(peer));
  }
  std::vector<std::thread> attackers;
  for (auto& holder : holders) {
    attackers.emplace_back([&peer = *holder] {
      TBytes held(static_cast<size_t>(MaxFrameLength) - 1, 0x11);
      const int32_t length = MaxFrameLength;
      std::memcpy(held.data(), &length, sizeof(length));
      peer.Send(held);  // fails once the node closes this holder
    });
  }
  for (auto& reader : nonReaders) {
    attackers.emplace_back([&peer = *reader, &done] {
      const TBytes ask = test::PeerFrame(~uint64_t{0}, test::kSyncRequest, TCode::BytesOf(uint64_t{0}));
      while (!done.load() && peer.Send(ask)) std::this_thread::sleep_for(kAskInterval);
    });
  }
  std::this_thread::sleep_for(1s);  // the holders' bytes are in, the queues growing

  // A polite downstream, then a fresh node, while the attack goes on.
  bool politeServed = false;
  {
    test::TRawPeer polite(port);
    test::TFrame count;
    politeServed = polite.Handshake(GenerateKeyPairFromPhrase("hold bench polite")) &&
                   polite.Send(test::PeerFrame(7, test::kBlocksCount, {})) &&
                   polite.ReadType(test::kResponse, count) && count.Id == 7;
  }
  const double attacked = TimeSync(port, "attacked");
  done = true;
  for (auto& t : attackers) t.join();
  sampler.join();
  const long hwm = test::StatusKiB(node.Pid(), "VmHWM");

  const double growth = static_cast<double>(peak.load() - before) / 1024.0;
  const double ratio = quiet > 0 && attacked > 0 ? attacked / quiet : -1;
  std::printf("peer hold: %d holders of %d bytes of an unfinished frame, %d peers asking every %lld ms and never "
              "reading (%d of %d approved)\n",
              kHolders, MaxFrameLength - 1, kNonReaders, static_cast<long long>(kAskInterval.count()), approved,
              kHolders + kNonReaders);
  std::printf("  baseline: sync of %d records from the quiet node   %7.2f s\n", kRecords, quiet);
  std::printf("  sync of %d records under the attack               %7.2f s (%.2fx, goal at most %.1fx): %s\n",
              kRecords, attacked, ratio, kTimeGoal, ratio > 0 && ratio <= kTimeGoal ? "met" : "NOT met");
  std::printf("  polite downstream approved and answered: %s\n", politeServed ? "yes" : "NO");
  std::printf("  node RSS before the attack %8.1f MiB, peak during it %8.1f MiB\n", static_cast<double>(before) / 1024.0,
              static_cast<double>(peak.load()) / 1024.0);
  std::printf("  memory growth                %8.1f MiB (goal at most %.0f MiB): %s\n", growth, kMemoryGoalMiB,
              growth <= kMemoryGoalMiB ? "met" : "NOT met");
  std::printf("  VmHWM before %8.1f MiB, after %8.1f MiB (+%.1f MiB)\n", static_cast<double>(hwmBefore) / 1024.0,
              static_cast<double>(hwm) / 1024.0, static_cast<double>(hwm - hwmBefore) / 1024.0);
  holders.clear();
  nonReaders.clear();
  node.Signal(SIGINT);
  node.WaitExit(test::kStopTimeout);
  return 0;
}
