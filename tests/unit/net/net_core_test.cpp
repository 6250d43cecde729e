// The network core: entries of the settings, cores of this process connected over the
// loopback interface (handshake, statistics, synchronisation, a transaction relayed upstream
// and refused there as type 51, a key presented twice), failed connections and a clean stop.

#include "net/net_core.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_ethereum_signer.h"
#include "net_handler_test_util.h"
#include "support/loopback_client.h"

namespace veltra {
namespace {

using namespace test;

TEST(NetEntryTest, HostAndPortOfAnEntry) {
  const struct {
    std::string Entry;
    std::string Host;
    uint16_t Port;
  } cases[] = {
      {"node01.example:50000", "node01.example", 50000},
      {":50000", "", 50000},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"h:65535", "h", 65535},
      {"h:65536", "h", 0},   // the low 16 bits
      {"h:65616", "h", 80},  // 65536 + 80
      {"h:-1", "h", 65535},  // a signed integer's pattern
      {"h:$C350", "h", 50000},
      {"h:0x50", "h", 80},
      {"h:+8080", "h", 8080},
      {"h:2147483647", "h", 65535},
      {"h:80:extra", "h", 80},  // the second part only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    EXPECT_EQ(HostOfEntry(c.Entry), c.Host);
    EXPECT_EQ(PortOfEntry(c.Entry), c.Port);
  }
  const struct {
    std::string Entry;
    std::string Message;
  } refused[] = {
      {"h:abc", "'abc' is not a valid integer value"},
      {"h:", "'' is not a valid integer value"},
      {"h:2147483648", "'2147483648' is not a valid integer value"},
      {"h:$100000000", "'$100000000' is not a valid integer value"},
      {"h: 80", "' 80' is not a valid integer value"},
      {"host", "'host' has no port: \"host:port\" expected"},
      {"", "'' has no port: \"host:port\" expected"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Entry);
    try {
      PortOfEntry(c.Entry);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), c.Message);
    }
  }
}

// Held slots built run by run, oldest first: each run is Count slots of one address.
struct TSlotRun {
  std::string Address;
  size_t Count;
  bool Proven;
};
std::vector<TPeerSlot> HeldSlots(const std::vector<TSlotRun>& Runs) {
  std::vector<TPeerSlot> held;
  for (const auto& run : Runs)
    for (size_t i = 0; i < run.Count; ++i) held.push_back({run.Address, run.Proven});
  return held;
}
// Runs of one slot each from Count addresses named Prefix0, Prefix1, ...
std::vector<TSlotRun> SingleSlots(const std::string& Prefix, size_t Count, bool Proven) {
  std::vector<TSlotRun> runs;
  for (size_t i = 0; i < Count; ++i) runs.push_back({Prefix + std::to_string(i), 1, Proven});
  return runs;
}
std::vector<TSlotRun> JoinRuns(std::initializer_list<std::vector<TSlotRun>> Parts) {
  std::vector<TSlotRun> runs;
  for (const auto& part : Parts) runs.insert(runs.end(), part.begin(), part.end());
  return runs;
}

constexpr auto kTake = TSlotChoice::TKind::Take;
constexpr auto kEvict = TSlotChoice::TKind::Evict;
constexpr auto kRefuse = TSlotChoice::TKind::Refuse;

// Every cap at its limit and one past it, and which slot a newcomer takes when the slots are
// full.
TEST(PeerSlotRuleTest, CapsSharesAndTheSlotANewcomerTakes) {
  static_assert(MaxUnprovenPeerConnections == 8 * MaxUnprovenPeerConnectionsPerAddress);
  static_assert(MaxPeerConnections > 7 * MaxPeerConnectionsPerAddress &&
                MaxPeerConnections < 8 * MaxPeerConnectionsPerAddress);
  constexpr size_t share = MaxPeerConnectionsPerAddress, unprovenShare = MaxUnprovenPeerConnectionsPerAddress;
  // Eight addresses with their whole unproven share: every unproven slot is held.
  const auto unprovenFull = [&](size_t Count) {
    std::vector<TSlotRun> runs;
    for (size_t i = 0; i < 8; ++i) runs.push_back({"u" + std::to_string(i), i < 7 ? unprovenShare : Count, false});
    return runs;
  };
  // Seven addresses with their whole share and one with the rest of the slots, proven.
  const size_t lastRun = MaxPeerConnections - 7 * share;
  const auto allFull = [&](size_t Count) {
    std::vector<TSlotRun> runs;
    for (size_t i = 0; i < 8; ++i) runs.push_back({"p" + std::to_string(i), i < 7 ? share : Count, true});
    return runs;
  };
  const struct {
    const char* Name;
    std::vector<TSlotRun> Held;
    std::string Newcomer;
    TSlotChoice::TKind Kind;
    size_t Victim;
    TPeerCap Cap = TPeerCap::Total;  // of a refusal
  } cases[] = {
      {"nothing held", {}, "n", kTake, 0},
      {"the address one short of its share", {{"a", share, true}, {"n", share - 1, true}}, "n", kTake, 0},
      {"the address at its share", {{"n", share, true}}, "n", kRefuse, 0, TPeerCap::AddressShare},
      {"the share counts unproven slots too", {{"n", share - 2, true}, {"n", 2, false}}, "n", kRefuse, 0,
       TPeerCap::AddressShare},
      {"one short of the unproven share", {{"n", unprovenShare - 1, false}}, "n", kTake, 0},
      {"at the unproven share", {{"n", unprovenShare, false}}, "n", kRefuse, 0,
       TPeerCap::AddressUnprovenShare},
      {"proven slots leave the unproven share free", {{"n", share - unprovenShare, true}}, "n", kTake, 0},
      {"one unproven slot free", unprovenFull(unprovenShare - 1), "n", kTake, 0},
      {"every unproven slot held: the oldest of the most", unprovenFull(unprovenShare), "n", kEvict, 0},
      {"every unproven slot held: an address below the most takes too",
       JoinRuns({{{"n", 1, false}}, unprovenFull(unprovenShare - 1)}), "n", kEvict, 1},
      {"every unproven slot held: the oldest unproven of the addresses that hold the most",
       JoinRuns({{{"x", 1, false}, {"p", 3, true}}, SingleSlots("o", 3, false), unprovenFull(unprovenShare)}),
       "n", kEvict, 7},
      {"every unproven slot held by addresses of one each: the oldest",
       JoinRuns({{{"p", 2, true}}, SingleSlots("o", MaxUnprovenPeerConnections, false)}), "n", kEvict, 2},
      {"every unproven slot held by addresses of one each: one of them is refused",
       SingleSlots("o", MaxUnprovenPeerConnections, false), "o5", kRefuse, 0, TPeerCap::Unproven},
      {"one slot free", allFull(lastRun - 1), "n", kTake, 0},
      {"every slot held: the newest of the address holding the most that came last", allFull(lastRun), "n",
       kEvict, 7 * share - 1},
      {"every slot held: an address below the most takes too", allFull(lastRun), "p7", kEvict, 7 * share - 1},
      {"every slot held by addresses of one each: the one that came last",
       SingleSlots("o", MaxPeerConnections, true), "n", kEvict, MaxPeerConnections - 1},
      {"every slot held by addresses of one each: one of them is refused", SingleSlots("o", MaxPeerConnections, true),
       "o7", kRefuse, 0, TPeerCap::Total},
      {"every slot held: ties go to the address whose first slot came last",
       JoinRuns({{{"a", 1, true}, {"b", 1, true}, {"a", 2, true}, {"b", 2, true}},
                 SingleSlots("o", MaxPeerConnections - 6, true)}),
       "n", kEvict, 5},
      {"every slot held: the oldest unproven connection of the address goes first",
       JoinRuns({SingleSlots("o", MaxPeerConnections - 6, true),
                 {{"a", 2, true}, {"a", 1, false}, {"a", 1, true}, {"a", 1, false}, {"a", 1, true}}}),
       "n", kEvict, MaxPeerConnections - 4},
      {"every slot and every unproven slot held: an unproven one goes",
       JoinRuns({SingleSlots("o", MaxPeerConnections - MaxUnprovenPeerConnections, true), unprovenFull(unprovenShare)}),
       "n", kEvict, MaxPeerConnections - MaxUnprovenPeerConnections},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSlotChoice choice = ChoosePeerSlot(HeldSlots(c.Held), c.Newcomer);
    EXPECT_EQ(static_cast<int>(choice.Kind), static_cast<int>(c.Kind));
    if (c.Kind == kEvict) {
      EXPECT_EQ(choice.Victim, c.Victim);
    }
    if (c.Kind == kRefuse) {
      EXPECT_EQ(static_cast<int>(choice.Cap), static_cast<int>(c.Cap));
    }
  }
}

// Newcomers as the rule sees them over time: a slot that a newcomer takes is held from then
// on; an evicted connection's address comes back at once.
class TSlotModel {
 public:
  explicit TSlotModel(const std::vector<TSlotRun>& Runs) {
    for (const auto& slot : HeldSlots(Runs)) FHeld.push_back({slot, FNext++});
  }
  // The newcomer's slot number (0 when it was refused); Evicted gets the evicted slot's address.
  uint64_t Arrive(const std::string& Address, bool Proven, std::string* Evicted = nullptr) {
    std::vector<TPeerSlot> held;
    for (const auto& [slot, number] : FHeld) held.push_back(slot);
    const TSlotChoice choice = ChoosePeerSlot(held, Address);
    if (choice.Kind == kRefuse) return 0;
    if (choice.Kind == kEvict) {
      if (Evicted) *Evicted = FHeld[choice.Victim].first.Address;
      FEvicted.push_back(FHeld[choice.Victim].second);
      FHeld.erase(FHeld.begin() + static_cast<std::ptrdiff_t>(choice.Victim));
    }
    FHeld.push_back({{Address, Proven}, FNext});
    return FNext++;
  }
  bool Holds(uint64_t Number) const {
    return std::any_of(FHeld.begin(), FHeld.end(), [&](const auto& held) { return held.second == Number; });
  }
  size_t Size() const { return FHeld.size(); }

 private:
  std::vector<std::pair<TPeerSlot, uint64_t>> FHeld;
  std::vector<uint64_t> FEvicted;
  uint64_t FNext = 1;
};

TEST(PeerSlotRuleTest, AChurnOfSilentConnectionsTakesNoSlotOfAPeerThatProvesItsKeyNorOfLongHeldPeers) {
  {
    SCOPED_TRACE("every unproven slot held by eight churning addresses");
    std::vector<TSlotRun> runs;
    for (int i = 0; i < 8; ++i) runs.push_back({"c" + std::to_string(i), MaxUnprovenPeerConnectionsPerAddress, false});
    TSlotModel model(runs);
    const uint64_t polite = model.Arrive("polite", false);
    ASSERT_NE(polite, 0u) << "the polite peer found no slot";
    std::string back = "c0";
    for (int i = 0; i < 10000; ++i) {
      std::string evicted;
      if (model.Arrive(back, false, &evicted) != 0 && !evicted.empty()) back = evicted;
      ASSERT_TRUE(model.Holds(polite)) << "after " << i << " churns";
    }
    EXPECT_EQ(model.Size(), MaxUnprovenPeerConnections);
  }
  {
    SCOPED_TRACE("every slot held: long-held peers of one slot each, the rest taken by churning addresses");
    constexpr size_t kHonest = MaxPeerConnections - 24;
    std::vector<TSlotRun> runs = SingleSlots("h", kHonest, true);
    for (int i = 0; i < 8; ++i) runs.push_back({"c" + std::to_string(i), 3, i % 2 == 0});
    TSlotModel model(runs);
    ASSERT_EQ(model.Size(), MaxPeerConnections);
    for (int i = 0; i < 10000; ++i) {
      model.Arrive("c" + std::to_string(i % 8), i % 3 == 0);
      model.Arrive("fresh" + std::to_string(i % 5), false);
    }
    for (uint64_t honest = 1; honest <= kHonest; ++honest) EXPECT_TRUE(model.Holds(honest)) << "slot " << honest;
  }
}

// The front end as the network core sees it.
class TFakeUI final : public IUI {
 public:
  std::atomic<int> DataChanges{0};
  TSlot<std::string> Failed;

  void Run() override {}
  void DoTerminate() override {}
  void DoMessage(const std::string&) override {}
  void ShowMessage(const std::string&, TProc) override {}
  void ShowException(const std::string&, TProc) override {}
  void ShowWarning(const std::string&, TProc) override {}
  void DoSynchronize(uint64_t, uint64_t) override {}
  void DataChange() override { ++DataChanges; }
  void DoConnectionFailed(const std::string& Address) override { Failed.Put(Address); }
};

class NetCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUI(FUI); }
  void TearDown() override {
    FCores.clear();
    SetUI(nullptr);
  }

  TNetCore& Core(std::vector<std::string> Nodes, std::vector<std::string> Servers) {
    FCores.push_back(
        std::make_unique<TNetCore>(TNetSettings{[=] { return Nodes; }, [=] { return Servers; }}, 2));
    return *FCores.back();
  }

  static uint16_t PortOf(TNetCore& Core) { return Core.Peer().Servers().ToArray().at(0)->Port(); }
  static std::string Upstream(TNetCore& Core) { return "127.0.0.1:" + std::to_string(PortOf(Core)); }

  static bool Passed(const std::vector<TNetNode>& Nodes, size_t Count) {
    if (Nodes.size() != Count) return false;
    for (const auto& n : Nodes)
      if (n.State != TConnectionState::Passed) return false;
    return true;
  }

  TAppCoreScope FCore;
  std::shared_ptr<TFakeUI> FUI = std::make_shared<TFakeUI>();
  std::vector<std::unique_ptr<TNetCore>> FCores;
};

TEST_F(NetCoreTest, WithoutUpstreamNodesNothingIsSentAndTheFrontEndIsToldOnce) {
  TNetCore& core = Core({}, {});
  core.Stop();  // never started: nothing
  core.Start();
  EXPECT_EQ(FUI->DataChanges.load(), 1);
  EXPECT_EQ(core.GetAnyServer(false), nullptr);
  for (auto call : {std::function<void()>([&] { core.GetAnyServer(true); }), std::function<void()>([&] {
                      core.SendRequestToAnyServer(TPacketType::Transaction, {1});
                    })}) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), "No connected clients");
    }
  }
  EXPECT_TRUE(core.GetServerStats().empty());
  EXPECT_TRUE(core.GetClientsStats().empty());
  EXPECT_FALSE(core.ServerConnectionExists(NodeKeys().PublicKey));
  core.Stop();
  core.Stop();
}

TEST_F(NetCoreTest, AnInvalidEntryStopsTheStart) {
  EXPECT_THROW(Core({"127.0.0.1:abc"}, {}).Start(), Exception);
  EXPECT_THROW(Core({}, {"no port"}).Start(), Exception);
  EXPECT_EQ(FUI->DataChanges.load(), 0);
}

TEST_F(NetCoreTest, FailedConnectsAreReportedUntilTheFirstConnect) {
  TNetCore& closed = Core({}, {"127.0.0.1:0"});
  closed.Start();
  const std::string entry = Upstream(closed);
  closed.Stop();  // nobody listens there any more
  TNetCore& core = Core({entry}, {});
  core.Start();
  EXPECT_EQ(FUI->Failed.Take(0), "127.0.0.1");
  EXPECT_TRUE(core.ClientHandlers().empty());
  EXPECT_EQ(FUI->DataChanges.load(), 1);  // the first core has no upstream node
}

TEST_F(NetCoreTest, ConnectedNodesPassTheHandshakeSynchroniseAndRelayTransactions) {
  // root <- middle <- leaf: the leaf sends a transaction to the middle node, which validates
  // it and relays it to the root as type 51; the root, a node of this system, refuses it.
  TNetCore& root = Core({}, {":0"});
  root.Start();
  TNetCore& middle = Core({Upstream(root)}, {"127.0.0.1:0"});
  middle.Start();
  TNetCore& leaf = Core({Upstream(middle)}, {});
  leaf.Start();

  ASSERT_TRUE(
      Eventually([&] { return Passed(leaf.GetServerStats(), 1) && Passed(middle.GetServerStats(), 1); }));
  ASSERT_TRUE(
      Eventually([&] { return Passed(middle.GetClientsStats(), 1) && Passed(root.GetClientsStats(), 1); }));
  EXPECT_EQ(leaf.GetServerStats()[0].Name, "127.0.0.1");
  const std::string shortAddress = NodeKeys().PublicKey.Address().ShortName();
  const std::string accepted = middle.GetClientsStats()[0].Name;
  EXPECT_TRUE(accepted.starts_with("ServerConnection_")) << accepted;
  EXPECT_TRUE(accepted.ends_with("/" + shortAddress)) << accepted;

  // One of the two outgoing connections synchronises; the ledgers are level at once.
  EXPECT_TRUE(FCore->SyncStates.Take(0));

  FCore->Validate = [](const TBytes& b) {
    TBytes v = b;
    v.push_back(0xEE);
    return v;
  };
  try {
    leaf.SendRequestToAnyServer(TPacketType::Transaction, RawBatch(1));
    ADD_FAILURE() << "no failure";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Unsupported");
  }
  // The middle node itself has no validator below it but the leaf.
  EXPECT_EQ(middle.GetValidators(TPublicKey()).size(), 1u);
  EXPECT_TRUE(middle.GetValidators(NodeKeys().PublicKey).empty());

  // The leaf goes: the middle node frees its handler.
  leaf.Stop();
  EXPECT_TRUE(Eventually([&] { return middle.GetClientsStats().empty(); }));
  EXPECT_TRUE(leaf.GetServerStats().empty());
}

TEST_F(NetCoreTest, ASecondConnectionWithAKeyInUseIsRefusedAndTheFirstIsPinged) {
  TNetCore& root = Core({}, {":0"});
  root.Start();
  TNetCore& first = Core({Upstream(root)}, {});
  first.Start();
  // Approved on both ends: the root marks the connection passed before its approval reaches
  // the first node.
  ASSERT_TRUE(
      Eventually([&] { return Passed(root.GetClientsStats(), 1) && Passed(first.GetServerStats(), 1); }));

  TNetCore& second = Core({Upstream(root)}, {});
  second.Start();
  // The refused connection closes and waits longer than the root's check before it comes
  // back; the node goes on. The first one answered the ping.
  ASSERT_TRUE(Eventually([&] {
    const auto handlers = second.ClientHandlers();
    return handlers.size() == 1 &&
           std::static_pointer_cast<TClientConnection>(handlers[0]->Client())->ReconnectInterval() ==
               RefusedReconnectFirstPause;
  }));
  EXPECT_TRUE(Eventually([&] { return root.GetClientsStats().size() == 1; }));
  EXPECT_EQ(FCore->Halts.Size(), 0u);
  EXPECT_NE(second.GetServerStats().at(0).State, TConnectionState::Passed);
  EXPECT_TRUE(Passed(first.GetServerStats(), 1));
  EXPECT_TRUE(root.ServerConnectionExists(NodeKeys().PublicKey));
  EXPECT_FALSE(root.ServerConnectionExists(GenerateKeyPairFromPhrase("nobody").PublicKey));
}

TEST_F(NetCoreTest, ANodeNamedTwiceIsConnectedOnce) {
  TNetCore& root = Core({}, {":0"});
  root.Start();
  const std::string entry = Upstream(root);
  TNetCore& core = Core({entry, entry,
                         "127.0.0.1:0x" +
                             [&] {
                               char hex[8];
                               std::snprintf(hex, sizeof hex, "%x", PortOf(root));
                               return std::string(hex);
                             }()},
                        {});
  core.Start();
  EXPECT_EQ(core.Peer().Clients().Count(), 1u);
  ASSERT_TRUE(Eventually([&] { return Passed(core.GetServerStats(), 1); }));
  EXPECT_TRUE(Passed(root.GetClientsStats(), 1));
  EXPECT_EQ(FCore->Halts.Size(), 0u);
}

// Two listeners accept at the same time on two socket threads: a burst from one address,
// spread over both ports, still gets at most the address's share of the unproven slots. A
// connection that gets a slot is sent the node's first frame; the others are closed.
TEST_F(NetCoreTest, ABurstOverTwoListenersGetsOneAddressNoMoreThanItsUnprovenShare) {
  TNetCore& core = Core({}, {":0", ":0"});
  core.Start();
  const auto servers = core.Peer().Servers().ToArray();
  ASSERT_EQ(servers.size(), 2u);
  constexpr size_t kBurst = 4 * MaxUnprovenPeerConnectionsPerAddress;
  for (int burst = 0; burst < 100; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    // One thread a listener, both connecting at once.
    std::vector<int> fds(kBurst, -1);
    {
      std::vector<std::jthread> threads;
      for (size_t s = 0; s < 2; ++s)
        threads.emplace_back([&, s] {
          for (size_t i = s; i < kBurst; i += 2) fds[i] = ConnectLoopback(servers[s]->Port());
        });
    }
    size_t served = 0;
    for (const int fd : fds) {
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(WaitLimit.count())), 1) << "neither served nor closed";
      uint8_t byte;
      served += ::recv(fd, &byte, 1, 0) == 1;
    }
    // Fewer only when a slot's key verification time ran out during the burst.
    EXPECT_GE(served, 1u);
    EXPECT_LE(served, MaxUnprovenPeerConnectionsPerAddress);
    EXPECT_LE(core.ServerHandlers().size(), MaxUnprovenPeerConnectionsPerAddress);
    for (const int fd : fds) ::close(fd);
    ASSERT_TRUE(Eventually([&] { return core.ServerHandlers().empty(); }));
  }
}

// The synchronising upstream goes: the node is at once no longer synchronised, the other
// approved upstream takes the role and brings the node level again.
TEST_F(NetCoreTest, TheSynchronisingRoleMovesToAnotherApprovedUpstream) {
  TNetCore& first = Core({}, {":0"});
  first.Start();
  TNetCore& second = Core({}, {":0"});
  second.Start();
  TNetCore& leaf = Core({Upstream(first), Upstream(second)}, {});
  leaf.Start();
  ASSERT_TRUE(Eventually([&] { return Passed(leaf.GetServerStats(), 2); }));
  EXPECT_TRUE(FCore->SyncStates.Take(0));
  TClientHandler* sync = TClientHandler::SyncHandler();
  ASSERT_NE(sync, nullptr);
  const uint16_t syncPort = static_cast<TClientConnection&>(*sync->Client()).Port();
  TNetCore& gone = syncPort == PortOf(first) ? first : second;
  gone.Stop();
  EXPECT_FALSE(FCore->SyncStates.Take(1));
  EXPECT_TRUE(FCore->SyncStates.Take(2));
  TClientHandler* now = TClientHandler::SyncHandler();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, sync);
  EXPECT_EQ(now->State(), TConnectionState::Passed);
}

// The ledger state fell behind its store and its catch-up waits for the ledger for seconds:
// meanwhile the node accepts connections, and their deadlines keep their times: a connection
// that never proves its key is closed at the key deadline, one that does not answer a ping
// at the ping deadline. Once the catch-up is done the synchronisation goes on.
TEST_F(NetCoreTest, AStateCatchUpHoldsUpNoOtherConnection) {
  using clock = std::chrono::steady_clock;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
  TNetCore& core = Core({"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())}, {"127.0.0.1:0"});
  core.Start();
  TTestPeer upstream(acceptor.accept());
  upstream.Send(Frame(TPacketType::Approved, BytesOf("Passed")));
  TFrame sync;
  do {
    ASSERT_TRUE(upstream.Read(sync));
  } while (sync.Type != static_cast<uint8_t>(TPacketType::SyncRequest));

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  // However the test ends, the catch-up is let go (the core stops after the test's body).
  auto letGo = Defer([release] {
    try {
      release->set_value();
    } catch (const std::future_error&) {
    }
  });
  FCore->WriteFault = [] { throw EStateBehind("2 of 4 stored records applied: Input/output error"); };
  auto caughtUp = std::make_shared<std::atomic<bool>>(false);
  FCore->CatchUpFault = [gate, caughtUp] {
    // Held for the whole test, at most a minute.
    gate.wait_for(std::chrono::seconds(60));
    caughtUp->store(true);
  };
  upstream.Send(Frame(TPacketType::BlockchainData, RawBatch(2)));
  ASSERT_TRUE(Eventually([&] { return FCore->CatchUps.load() == 1; }));

  // A newcomer is accepted and asked for its key at once; it never answers, and is closed
  // at the key deadline.
  const auto connected = clock::now();
  TTestPeer silent(context, PortOf(core));
  EXPECT_EQ(silent.Read().Type, static_cast<uint8_t>(TPacketType::Version));
  EXPECT_EQ(silent.Read().Type, static_cast<uint8_t>(TPacketType::SignSample));
  // A peer that proves its key, then stops answering: a second connection with the same
  // key has the node ping it, and it is closed at the ping deadline.
  const auto keyAnswer = [](const TFrame& Sample) {
    TBytes answer = NodeKeys().PublicKey.ToBytes();
    const TBytes sign = SignData(Sample.Body, NodeKeys().PrivateKey.ToBytes());
    answer.insert(answer.end(), sign.begin(), sign.end());
    return Frame(Sample.Id, TPacketType::Response, answer);
  };
  TTestPeer proven(context, PortOf(core));
  proven.Read();
  proven.Send(keyAnswer(proven.Read()));
  EXPECT_EQ(proven.Read().Type, static_cast<uint8_t>(TPacketType::Approved));
  TTestPeer twin(context, PortOf(core));
  twin.Read();
  const TFrame twinSample = twin.Read();
  const auto pinged = clock::now();
  twin.Send(keyAnswer(twinSample));
  EXPECT_EQ(twin.Read().Type, static_cast<uint8_t>(TPacketType::KeyAlreadyUsesError));
  EXPECT_EQ(proven.Read().Type, static_cast<uint8_t>(TPacketType::Ping));

  EXPECT_TRUE(silent.WaitClosed());
  const auto keyClosed = clock::now();
  EXPECT_TRUE(proven.WaitClosed());
  const auto pingClosed = clock::now();
  EXPECT_FALSE(caughtUp->load()) << "closed only once the catch-up ended";
  // Not before the deadlines either.
  EXPECT_GE(keyClosed - connected, std::chrono::milliseconds(KeyVerificationTimeout));
  EXPECT_GE(pingClosed - pinged, std::chrono::milliseconds(PingTimeout));

  // Done: the state is level and the next request goes out from the store's count.
  FCore->WriteFault = nullptr;
  FCore->Count = 4;
  release->set_value();
  ASSERT_TRUE(upstream.Read(sync));
  EXPECT_EQ(sync.Type, static_cast<uint8_t>(TPacketType::SyncRequest));
  EXPECT_EQ(TCode::ValueOf<uint64_t>(sync.Body), 4u);
}

// A write of another path (a large submission, a validation) that holds the fake ledger's
// monitor on a thread of its own, from Hold until Release (or its end).
class TLedgerWriter {
 public:
  explicit TLedgerWriter(std::mutex& Ledger)
      : FThread([this, &Ledger] {
          {
            std::unique_lock lock(FLock);
            FEvent.wait(lock, [this] { return FHold || FEnd; });
            if (FEnd) return;
          }
          // The ledger first, then the writer's own lock, as everywhere.
          std::lock_guard held(Ledger);
          std::unique_lock lock(FLock);
          FHeld = true;
          FEvent.notify_all();
          FEvent.wait(lock, [this] { return FEnd; });
        }) {}
  ~TLedgerWriter() {
    Release();
    FThread.join();
  }
  TLedgerWriter(const TLedgerWriter&) = delete;
  TLedgerWriter& operator=(const TLedgerWriter&) = delete;

  // True once the monitor is held.
  bool Hold() {
    std::unique_lock lock(FLock);
    FHold = true;
    FEvent.notify_all();
    return FEvent.wait_for(lock, WaitLimit, [this] { return FHeld; });
  }
  void Release() {
    {
      std::lock_guard lock(FLock);
      FEnd = true;
    }
    FEvent.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FEvent;
  bool FHold = false;  // FLock
  bool FHeld = false;  // FLock
  bool FEnd = false;   // FLock
  std::thread FThread;
};

// The synchronisation request becomes due while another write holds the ledger for as long
// as it takes: after an answer (false), or after a catch-up of the state (true).
class NetCoreLedgerHeldTest : public NetCoreTest, public ::testing::WithParamInterface<bool> {};

// The request waits for the ledger where it holds up no other connection: meanwhile the node
// accepts connections, and their key and ping deadlines keep their times. Once the write is
// done the request goes out with the count stored then, its answer is awaited from then on,
// and the link keeps one request loop.
TEST_P(NetCoreLedgerHeldTest, ASyncRequestWaitingForTheLedgerHoldsUpNoOtherConnection) {
  const bool afterCatchUp = GetParam();
  TManualStopwatch clock;
  TLedgerWriter writer(FCore->Ledger);
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
  TNetCore& core = Core({"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())}, {"127.0.0.1:0"});
  core.Start();
  TTestPeer upstream(acceptor.accept());
  upstream.Send(Frame(TPacketType::Approved, BytesOf("Passed")));
  TFrame frame;
  do {
    ASSERT_TRUE(upstream.Read(frame));
  } while (frame.Type != static_cast<uint8_t>(TPacketType::SyncRequest));
  ASSERT_EQ(core.ClientHandlers().size(), 1u);
  const std::shared_ptr<TClientHandler> handler = core.ClientHandlers()[0];

  if (afterCatchUp) {
    FCore->WriteFault = [] { throw EStateBehind("2 of 4 stored records applied: Input/output error"); };
    // The state is brought level; the write comes before the count is read.
    FCore->CatchUpFault = [&writer] { writer.Hold(); };
    upstream.Send(Frame(TPacketType::BlockchainData, RawBatch(2)));
  } else {
    upstream.Send(Frame(TPacketType::BlockchainData, {}));
  }
  ASSERT_TRUE(Eventually([&] { return handler->QueueCount() == 1; }));
  const int reads = FCore->CountReads.load();
  if (!afterCatchUp) {
    ASSERT_TRUE(writer.Hold());
  }
  clock.Advance(SyncRequestInterval + 1);
  ASSERT_TRUE(Eventually([&] { return FCore->CountReads.load() > reads; })) << "the request is due";

  // A newcomer is accepted and asked for its key; it never answers.
  TTestPeer silent(context, PortOf(core));
  ASSERT_TRUE(silent.Read(frame)) << "accepted while the ledger is held";
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::Version));
  ASSERT_TRUE(silent.Read(frame));
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::SignSample));
  // A peer that proves its key, then stops answering: a second connection with the same key
  // has the node ping it.
  const auto keyAnswer = [](const TFrame& Sample) {
    TBytes answer = NodeKeys().PublicKey.ToBytes();
    const TBytes sign = SignData(Sample.Body, NodeKeys().PrivateKey.ToBytes());
    answer.insert(answer.end(), sign.begin(), sign.end());
    return Frame(Sample.Id, TPacketType::Response, answer);
  };
  TTestPeer proven(context, PortOf(core));
  ASSERT_TRUE(proven.Read(frame));
  ASSERT_TRUE(proven.Read(frame));
  proven.Send(keyAnswer(frame));
  ASSERT_TRUE(proven.Read(frame));
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::Approved));
  TTestPeer twin(context, PortOf(core));
  ASSERT_TRUE(twin.Read(frame));
  ASSERT_TRUE(twin.Read(frame));
  twin.Send(keyAnswer(frame));
  ASSERT_TRUE(twin.Read(frame));
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::KeyAlreadyUsesError));
  ASSERT_TRUE(proven.Read(frame));
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::Ping));
  // Both deadlines pass while the ledger is still held.
  clock.Advance(std::max(KeyVerificationTimeout, PingTimeout) + 1);
  EXPECT_TRUE(silent.WaitClosed()) << "at the key deadline";
  EXPECT_TRUE(proven.WaitClosed()) << "at the ping deadline";

  // The write goes on past the answer deadline, and ends with records stored.
  EXPECT_FALSE(handler->SyncAnswerAwaited()) << "nothing sent while the count waits";
  clock.Advance(SyncAnswerTimeout + 1);
  FCore->Count = 9;
  writer.Release();
  ASSERT_TRUE(upstream.Read(frame));
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::SyncRequest));
  EXPECT_EQ(TCode::ValueOf<uint64_t>(frame.Body), 9u);
  // Awaited from when it was sent: far from its deadline.
  EXPECT_FALSE(handler->CheckSyncAnswer());
  EXPECT_TRUE(handler->SyncAnswerAwaited());
  // One loop: no other request before the answer to a ping.
  upstream.Send(Frame(778, TPacketType::Ping, {}));
  ASSERT_TRUE(upstream.Read(frame));
  EXPECT_EQ(frame.Type, static_cast<uint8_t>(TPacketType::Response));
  EXPECT_EQ(frame.Id, 778u);
  EXPECT_TRUE(handler->Client()->Connected());
}

INSTANTIATE_TEST_SUITE_P(Due, NetCoreLedgerHeldTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "AfterACatchUp" : "AfterAnAnswer";
                         });

// A request waiting on an upstream node when the network stops fails as "service
// unavailable", and so does one sent after the stop.
TEST_F(NetCoreTest, AStopFailsWaitingRequestsAsTheNodeStopping) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
  TNetCore& core = Core({"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())}, {});
  core.Start();
  TTestPeer peer(acceptor.accept());
  peer.Send(Frame(TPacketType::Approved, BytesOf("Passed")));
  ASSERT_TRUE(Eventually([&] { return Passed(core.GetServerStats(), 1); }));
  auto answer = std::async(
      std::launch::async, [&] { return core.SendRequestToAnyServer(TPacketType::Transaction, RawBatch(1)); });
  TFrame request;
  do {
    ASSERT_TRUE(peer.Read(request));
  } while (request.Type != static_cast<uint8_t>(TPacketType::Transaction));
  core.Stop();
  ASSERT_EQ(answer.wait_for(WaitLimit), std::future_status::ready);
  EXPECT_THROW(
      {
        try {
          answer.get();
        } catch (const EServiceUnavailable& E) {
          EXPECT_EQ(E.Message(), NodeStoppingText);
          throw;
        }
      },
      EServiceUnavailable);
  EXPECT_THROW(core.SendRequestToAnyServer(TPacketType::Transaction, RawBatch(1)), EServiceUnavailable);
}

}  // namespace
}  // namespace veltra
