// A node whose peer slots are under siege: one address opens as many approved idle connections
// as the node holds in all, then eight other addresses hold every unproven slot with
// connections that never answer the key sample and reopen as soon as they are closed.
// Meanwhile a polite downstream of yet another address connects again and again: each try
// proves its key and asks for the record count. The figure is the time from its connect to
// the answer, over every try; the baseline, from the same run, is the same polite downstream
// on the same node while it is idle. Goal: every try under the siege is approved and answered
// within 10 s.
//
// Run: build/release/bin/bench_peer_slots   (starts build/.../veltra-node in a temporary folder)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_core.h"
#include "node_process.h"
#include "raw_peer.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kTries = 20;
constexpr auto kTryPause = 250ms;  // between two tries of the polite downstream
constexpr auto kGoal = 10s;
constexpr size_t kChurningAddresses = MaxUnprovenPeerConnections / MaxUnprovenPeerConnectionsPerAddress;

std::string Source(size_t n) { return "127.0.0." + std::to_string(n); }

// One try of the polite downstream: the seconds from its connect to the answer of its
// record count (a negative figure when it was not approved or not answered).
double PoliteTry(uint16_t port, int number) {
  const auto start = TClock::now();
  test::TRawPeer polite(port, Source(3 + kChurningAddresses).c_str());
  test::TFrame count;
  const bool served = polite.Handshake(GenerateKeyPairFromPhrase("slots bench polite " + std::to_string(number))) &&
                      polite.Send(test::PeerFrame(7, test::kBlocksCount, {})) &&
                      polite.ReadType(test::kResponse, count) && count.Id == 7;
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  return served ? seconds : -seconds;
}

struct TTries {
  std::vector<double> Seconds;  // served tries
  int Failed = 0;
  int WithinGoal = 0;
};

TTries RunTries(uint16_t port, int first) {
  TTries tries;
  for (int i = 0; i < kTries; ++i) {
    const double s = PoliteTry(port, first + i);
    if (s < 0) {
      ++tries.Failed;
    } else {
      tries.Seconds.push_back(s);
      tries.WithinGoal += s <= std::chrono::duration<double>(kGoal).count();
    }
    std::this_thread::sleep_for(kTryPause);
  }
  std::sort(tries.Seconds.begin(), tries.Seconds.end());
  return tries;
}

void PrintTries(const char* name, const TTries& tries) {
  const auto& s = tries.Seconds;
  if (s.empty()) {
    std::printf("  %-44s none of %d served\n", name, kTries);
    return;
  }
  std::printf("  %-44s %2zu of %d served; min %8.2f ms, median %8.2f ms, max %8.2f ms\n", name, s.size(), kTries,
              s.front() * 1000, s[s.size() / 2] * 1000, s.back() * 1000);
}

}  // namespace

int main() {
  test::TTempDir dir("veltra-bench-slots");
  const uint16_t port = test::FreeLoopbackPort();
  test::WriteFile(dir / "settings.ini",
                  test::NodeSettings(test::Loopback(port), "", 0));
  test::TNodeProcess node(dir.Path());
  if (!node.WaitForOutput("started at port: " + std::to_string(port), 60s)) {
    std::fprintf(stderr, "the node did not start\n%s", node.Stderr().c_str());
    return 1;
  }

  const TTries idle = RunTries(port, 0);

  // The siege: one address asks for every slot, then the churn of silent connections.
  std::vector<std::unique_ptr<test::TRawPeer>> held;
  for (size_t i = 0; i < MaxPeerConnections; ++i) {
    auto peer = std::make_unique<test::TRawPeer>(port, Source(2).c_str());
    if (peer->Handshake(GenerateKeyPairFromPhrase("slots bench holder " + std::to_string(i))))
      held.push_back(std::move(peer));
  }
  std::vector<std::string> sources;
  for (size_t i = 0; i < kChurningAddresses; ++i) sources.push_back(Source(3 + i));
  size_t sampled = 0;
  TTries siege;
  double siegeSeconds = 0;
  bool full = false;
  {
    test::TSilentChurn churn(port, sources, MaxUnprovenPeerConnectionsPerAddress);
    full = test::PollUntil([&] { return churn.Held() == MaxUnprovenPeerConnections; }, 30s);
    const size_t before = churn.Sampled();
    const auto start = TClock::now();
    siege = RunTries(port, kTries);
    siegeSeconds = std::chrono::duration<double>(TClock::now() - start).count();
    sampled = churn.Sampled() - before;
  }

  std::printf("peer slots: %zu approved idle connections asked for from one address (%zu approved); %zu addresses "
              "churning %zu silent connections each (every unproven slot held: %s)\n",
              MaxPeerConnections, held.size(), kChurningAddresses, MaxUnprovenPeerConnectionsPerAddress,
              full ? "yes" : "NO");
  std::printf("  polite downstream, connect to the answer of its record count, %d tries %lld ms apart:\n", kTries,
              static_cast<long long>(kTryPause.count()));
  PrintTries("baseline: the idle node", idle);
  PrintTries("under the siege", siege);
  std::printf("  silent connections opened during the siege tries: %zu (%.0f a second)\n", sampled,
              siegeSeconds > 0 ? static_cast<double>(sampled) / siegeSeconds : 0.0);
  const bool met = siege.WithinGoal == kTries;
  std::printf("  served within %lld s under the siege: %d of %d (goal: every try): %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kGoal).count()), siege.WithinGoal,
              kTries, met ? "met" : "NOT met");
  held.clear();
  node.Signal(SIGINT);
  node.WaitExit(test::kStopTimeout);
  return 0;
}
