// The node's edges under unfriendly peers and surroundings, one limit per test: the frame
// limit before the key is proven, the caps on peer connections (with the shares of one
// address, and the slots newcomers take when every slot is held), peers that hold the frame budget while others need it, running out of
// descriptors, a standard output nobody reads, and a clean stop that logs no error (also a
// stop while the upstream connection is being made, and peers that connect and close at once).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "net/net_core.h"
#include "net/net_custom_handler.h"
#include "net/net_server_handler.h"
#include "node/console.h"
#include "raw_peer.h"
#include "storage/database_core.h"
#include "support/temp_dir.h"
#include "standin_root.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::AllLogs;
using test::FreeLoopbackPort;
using test::HttpRequest;
using test::Loopback;
using test::NodeSettings;
using test::PollUntil;
using test::WriteFile;

constexpr auto kPeerStartTimeout = 15s;
constexpr auto kWait = test::kPeerWait;
using test::kApproved;
using test::kBlocksCount;
using test::kResponse;
using test::kSignSample;
using test::TFrame;
using test::TRawPeer;

bool WaitForLog(const std::filesystem::path& folder, const std::string& text) {
  return PollUntil([&] { return AllLogs(folder).find(text) != std::string::npos; }, kWait);
}

// A node with a peer port and an HTTP port and no upstream node.
class PeerEdgesTest : public ::testing::Test {
 protected:
  void StartNode(const test::TNodeOptions& options = {}, const std::string& logsLevel = "info") {
    FPeerPort = FreeLoopbackPort();
    FHttpPort = FreeLoopbackPort();
    ASSERT_NE(FPeerPort, 0);
    ASSERT_NE(FHttpPort, 0);
    std::string settings = NodeSettings(Loopback(FPeerPort), "", FHttpPort);
    settings.replace(settings.find("logs_level=info"), 15, "logs_level=" + logsLevel);
    WriteFile(FDir / "settings.ini", settings);
    FNode = std::make_unique<test::TNodeProcess>(FDir.Path(), options);
    // The peer port opens last.
    ASSERT_TRUE(WaitForLog(FDir.Path(), "Server started at port: " + std::to_string(FPeerPort)))
        << AllLogs(FDir.Path()) << FNode->Stderr();
  }

  test::TTempDir FDir{"veltra-peer-edges"};
  uint16_t FPeerPort = 0, FHttpPort = 0;
  std::unique_ptr<test::TNodeProcess> FNode;
};

TEST_F(PeerEdgesTest, BeforeApprovedAFrameMayBeAsLargeAsTheKeyAnswerAndNoLarger) {
  // The close of an unproven connection is a DEBUG line.
  StartNode({}, "debug");
  {
    SCOPED_TRACE("one byte past the limit: closed as soon as the length field is in");
    TRawPeer peer(FPeerPort);
    ASSERT_TRUE(peer.Connected());
    TFrame frame;
    ASSERT_TRUE(peer.ReadType(kSignSample, frame));
    TBytes length(4);
    const int32_t over = MaxUnapprovedFrameLength + 1;
    std::memcpy(length.data(), &over, 4);
    ASSERT_TRUE(peer.Send(length));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitForLog(FDir.Path(), "Invalid frame length " + std::to_string(over) + " (allowed 9 to " +
                                            std::to_string(MaxUnapprovedFrameLength) + ")"))
        << AllLogs(FDir.Path());
  }
  {
    SCOPED_TRACE("at the limit: the key answer passes, then larger frames are served");
    TRawPeer peer(FPeerPort);
    ASSERT_TRUE(peer.Handshake(GenerateKeyPairFromPhrase("frame limit peer")));
    ASSERT_TRUE(peer.Send(test::PeerFrame(77, kBlocksCount, TBytes(1000, 'b'))));
    TFrame count;
    ASSERT_TRUE(peer.ReadType(kResponse, count));
    EXPECT_EQ(count.Id, 77u);
    EXPECT_EQ(count.Body.size(), 8u);
  }
  test::StopNode(*FNode, "node");
}

// The loopback address 127.0.0.<n>.
std::string LoopbackSource(size_t n) { return "127.0.0." + std::to_string(n); }

TEST_F(PeerEdgesTest, PastTheUnprovenCapANewcomerTakesTheSlotOfTheOldestUnprovenConnectionOfTheMost) {
  StartNode({}, "debug");  // the slot taken from an unproven connection is a line of churn
  // Each address takes its share of the unproven slots, the first one first.
  static_assert(MaxUnprovenPeerConnections % MaxUnprovenPeerConnectionsPerAddress == 0);
  const size_t addresses = MaxUnprovenPeerConnections / MaxUnprovenPeerConnectionsPerAddress;
  std::vector<std::unique_ptr<TRawPeer>> idle;
  for (size_t i = 0; i < MaxUnprovenPeerConnections; ++i) {
    idle.push_back(std::make_unique<TRawPeer>(FPeerPort, LoopbackSource(2 + i % addresses).c_str()));
    TFrame frame;
    ASSERT_TRUE(idle.back()->ReadType(kSignSample, frame)) << "peer " << i << " within the cap";
  }
  {
    SCOPED_TRACE("a newcomer of an address that holds its unproven share is closed at once");
    TRawPeer over(FPeerPort, LoopbackSource(2).c_str());
    ASSERT_TRUE(over.Connected());
    TFrame frame;
    EXPECT_FALSE(over.Read(frame)) << "a peer past its address's share got a frame";
    EXPECT_TRUE(over.Closed());
    // The count is logged once for the minute, with the cap that refused.
    EXPECT_TRUE(WaitForLog(FDir.Path(), "Peer connections closed at a cap: 1 at the per-address share of "
                                        "unproven slots (" +
                                            std::to_string(MaxUnprovenPeerConnectionsPerAddress) + ")"));
  }
  {
    SCOPED_TRACE("a newcomer of another address takes the slot of the oldest, and proves its key");
    const std::string source = LoopbackSource(2 + addresses);
    TRawPeer newcomer(FPeerPort, source.c_str());
    EXPECT_TRUE(newcomer.Handshake(GenerateKeyPairFromPhrase("unproven cap newcomer")));
    EXPECT_TRUE(idle.front()->WaitClosed()) << "the oldest unproven connection stays";
    EXPECT_TRUE(WaitForLog(FDir.Path(), std::string(PeerSlotTakenText) + " from " + source + ") ServerConnection_"));
    EXPECT_NE(AllLogs(FDir.Path()).find(" of " + LoopbackSource(2)), std::string::npos);
  }

  // The idle peers go; a polite peer gets its slot and is approved.
  idle.clear();
  bool served = PollUntil(
      [&] {
        TRawPeer polite(FPeerPort);
        return polite.Handshake(GenerateKeyPairFromPhrase("polite peer"));
      },
      kWait);
  EXPECT_TRUE(served);
  test::StopNode(*FNode, "node");
}

// A polite downstream proves its key and is answered at once, every time, while eight
// addresses hold every unproven slot with connections that never answer the sample and reopen
// as soon as they are closed; and so while one address also holds every slot it may take.
TEST_F(PeerEdgesTest, APoliteDownstreamIsServedWhileOthersChurnSilentConnectionsAndOneAddressHoldsItsShare) {
  static_assert(MaxUnprovenPeerConnections % MaxUnprovenPeerConnectionsPerAddress == 0);
  const size_t churning = MaxUnprovenPeerConnections / MaxUnprovenPeerConnectionsPerAddress;
  constexpr int kTries = 3;
  for (const bool holder : {false, true}) {
    SCOPED_TRACE(holder ? "one address holds its share" : "churn only");
    StartNode({}, "debug");  // the slots taken from silent connections are lines of churn
    std::vector<std::unique_ptr<TRawPeer>> held;
    if (holder) {
      // As many approved idle connections as the node holds in all, all from one address: the
      // address's share is approved, the ones past it are closed at once.
      for (size_t i = 0; i < MaxPeerConnections; ++i) {
        auto peer = std::make_unique<TRawPeer>(FPeerPort, LoopbackSource(2).c_str());
        if (peer->Handshake(GenerateKeyPairFromPhrase("share holder " + std::to_string(i))))
          held.push_back(std::move(peer));
        else
          EXPECT_TRUE(peer->Closed()) << "holder " << i;
      }
      EXPECT_EQ(held.size(), MaxPeerConnectionsPerAddress);
    }
    std::vector<std::string> sources;
    for (size_t i = 0; i < churning; ++i) sources.push_back(LoopbackSource(3 + i));
    test::TSilentChurn churn(FPeerPort, sources, MaxUnprovenPeerConnectionsPerAddress);
    EXPECT_TRUE(PollUntil([&] { return churn.Held() == MaxUnprovenPeerConnections; }, kWait))
        << churn.Held() << " silent connections held";
    // The polite downstream's slots are taken from the silent connections (the logs of both
    // cases share a folder).
    const std::string politeSource = LoopbackSource(3 + churning);
    const auto taken = [&] {
      const std::string logs = AllLogs(FDir.Path());
      const std::string line = std::string(PeerSlotTakenText) + " from " + politeSource + ")";
      size_t n = 0;
      for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
      return n;
    };
    const size_t takenBefore = taken();
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE("try " + std::to_string(i));
      TRawPeer polite(FPeerPort, politeSource.c_str());
      TFrame count;
      EXPECT_TRUE(polite.Handshake(GenerateKeyPairFromPhrase("polite downstream " + std::to_string(i))) &&
                  polite.Send(test::PeerFrame(40 + i, kBlocksCount, {})) && polite.ReadType(kResponse, count));
      EXPECT_EQ(count.Id, static_cast<uint64_t>(40 + i));
      EXPECT_EQ(count.Body.size(), 8u);
    }
    EXPECT_TRUE(PollUntil([&] { return taken() > takenBefore; }, kWait)) << "no slot of a silent connection was taken";
    for (size_t i = 0; i < held.size(); ++i) {
      TFrame count;
      EXPECT_TRUE(held[i]->Send(test::PeerFrame(60 + i, kBlocksCount, {})) && held[i]->ReadType(kResponse, count))
          << "holder " << i << " lost its slot";
    }
    test::StopNode(*FNode, "node");
  }
}

TEST_F(PeerEdgesTest, OneAddressTakesAtMostItsShareOfTheUnprovenSlots) {
  StartNode();
  std::vector<std::unique_ptr<TRawPeer>> idle;
  for (size_t i = 0; i < MaxUnprovenPeerConnectionsPerAddress; ++i) {
    idle.push_back(std::make_unique<TRawPeer>(FPeerPort));
    TFrame frame;
    ASSERT_TRUE(idle.back()->ReadType(kSignSample, frame)) << "peer " << i << " within the share";
  }
  {
    SCOPED_TRACE("one past the share of 127.0.0.1");
    TRawPeer over(FPeerPort);
    ASSERT_TRUE(over.Connected());
    TFrame frame;
    EXPECT_FALSE(over.Read(frame)) << "a peer past its address's share got a frame";
    EXPECT_TRUE(over.Closed());
  }
  {
    SCOPED_TRACE("another address is served meanwhile");
    TRawPeer other(FPeerPort, "127.0.0.2");
    EXPECT_TRUE(other.Handshake(GenerateKeyPairFromPhrase("peer of another address")));
  }
  // One of them goes, and its slot serves the address's next peer.
  idle.pop_back();
  EXPECT_TRUE(PollUntil(
      [&] {
        TRawPeer next(FPeerPort);
        return next.Handshake(GenerateKeyPairFromPhrase("next peer of the address"));
      },
      kWait));
  test::StopNode(*FNode, "node");
}

// The bytes that the node has not read yet from its peer connections, and that the peers'
// sockets have not handed over yet (/proc/net/tcp, established sockets only).
size_t BytesInFlight(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;
    const auto portOf = [](const std::string& endpoint) {
      return static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.find(':') + 1), nullptr, 16));
    };
    const size_t colon = queues.find(':');
    const size_t tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    const size_t rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    if (portOf(local) == port) total += rx;   // the node's side
    if (portOf(remote) == port) total += tx;  // the peers' side
  }
  return total;
}

TEST_F(PeerEdgesTest, PeersThatHoldTheWholeFrameBudgetLockOutNeitherAPoliteDownstreamNorASyncingNode) {
  constexpr int kRecords = 3000;
  const TBytes records = test::WriteTransferStore(FDir.Path(), kRecords, "held sender", "held receiver", 700);
  StartNode();
  // Approved peers, each holding all but the last byte of a frame of MaxFrameLength bytes in
  // all (its length field included) that never ends: a receive buffer grows at most to the end
  // of its frame, so together they hold every byte of the budget, whatever sizes the node's
  // receives take.
  static_assert(MaxHeldFrameBytes % MaxFrameLength == 0);
  const size_t holderCount = MaxHeldFrameBytes / MaxFrameLength;
  std::vector<std::unique_ptr<TRawPeer>> holders;
  std::vector<std::thread> senders;
  for (size_t i = 0; i < holderCount; ++i) {
    holders.push_back(std::make_unique<TRawPeer>(FPeerPort, LoopbackSource(2 + i).c_str()));
    ASSERT_TRUE(holders.back()->Handshake(GenerateKeyPairFromPhrase("holder " + std::to_string(i))));
  }
  for (auto& holder : holders) {
    senders.emplace_back([&peer = *holder] {
      TBytes held(static_cast<size_t>(MaxFrameLength) - 1, 0x11);
      const int32_t length = MaxFrameLength - static_cast<int32_t>(FrameLengthSize);
      std::memcpy(held.data(), &length, 4);
      peer.Send(held);  // fails once the node closes this holder
    });
  }
  for (auto& sender : senders) sender.join();
  // The node has read what the holders sent (or closed them).
  ASSERT_TRUE(PollUntil([&] { return BytesInFlight(FPeerPort) == 0; }, kWait));
  ASSERT_EQ(AllLogs(FDir.Path()).find("Unfinished frames of all peers hold"), std::string::npos)
      << "a holder was refused before the budget was full: " << AllLogs(FDir.Path());

  // A fresh node synchronises from this one meanwhile.
  test::TTempDir dirB("veltra-peer-edges-b");
  WriteFile(dirB / "settings.ini", NodeSettings("", Loopback(FPeerPort), FreeLoopbackPort()));
  test::TNodeProcess b(dirB.Path());

  {
    SCOPED_TRACE("a polite downstream is approved and answered");
    TRawPeer polite(FPeerPort);
    TFrame count;
    EXPECT_TRUE(polite.Handshake(GenerateKeyPairFromPhrase("polite downstream")) &&
                polite.Send(test::PeerFrame(88, kBlocksCount, {})) && polite.ReadType(kResponse, count));
    EXPECT_EQ(count.Id, 88u);
    EXPECT_EQ(count.Body, TCode::BytesOf(int64_t{kRecords}));
  }
  EXPECT_TRUE(b.WaitForOutput("Blockchain synchronized from 127.0.0.1", kWait)) << b.Stdout();
  // The holders that went were cut for holding the most.
  EXPECT_TRUE(WaitForLog(FDir.Path(), PeerFramesCutText)) << AllLogs(FDir.Path());
  test::StopNode(b, "fresh node");
  test::StopNode(*FNode, "node");
  TDatabase store((dirB / "data").string());
  store.Open();
  EXPECT_EQ(store.Count(), kRecords);
  EXPECT_EQ(store.ReadRawData(0, kRecords), records);
}

// Every slot held by approved peers of eight addresses: a newcomer of an address that holds
// fewer takes the newest slot of the address that holds the most (of those tied, the one that
// came last); one of an address at its share is closed at once. The node's own upstream link
// is no slot and stays.
TEST_F(PeerEdgesTest, WhenEverySlotIsHeldANewcomerTakesASlotOfTheAddressThatHoldsTheMost) {
  test::TStandInRoot root(TBytes{});
  FPeerPort = FreeLoopbackPort();
  FHttpPort = FreeLoopbackPort();
  WriteFile(FDir / "settings.ini", NodeSettings(Loopback(FPeerPort), Loopback(root.Port()), FHttpPort));
  FNode = std::make_unique<test::TNodeProcess>(FDir.Path());
  ASSERT_TRUE(WaitForLog(FDir.Path(), "Server started at port: " + std::to_string(FPeerPort)));
  ASSERT_TRUE(root.WaitFor([](const auto& seen) { return seen.Passed.size() == 1; }, kWait));

  // Address 2 + i / share holds the slots from i on: seven whole shares, the rest to the eighth.
  const size_t share = MaxPeerConnectionsPerAddress;
  static_assert(MaxPeerConnections > 7 * MaxPeerConnectionsPerAddress &&
                MaxPeerConnections < 8 * MaxPeerConnectionsPerAddress);
  std::vector<std::unique_ptr<TRawPeer>> peers;
  for (size_t i = 0; i < MaxPeerConnections; ++i) {
    peers.push_back(std::make_unique<TRawPeer>(FPeerPort, LoopbackSource(2 + i / share).c_str()));
    ASSERT_TRUE(peers.back()->Handshake(GenerateKeyPairFromPhrase("slot peer " + std::to_string(i))))
        << "peer " << i << " within the cap";
  }
  {
    SCOPED_TRACE("one past the share of an address");
    TRawPeer over(FPeerPort, LoopbackSource(2).c_str());
    TFrame frame;
    EXPECT_FALSE(over.Read(frame)) << "a peer past its address's share got a frame";
    EXPECT_TRUE(over.Closed());
    EXPECT_TRUE(WaitForLog(FDir.Path(), "Peer connections closed at a cap: 1 at the per-address share (" +
                                            std::to_string(share) + ")"));
  }
  const struct {
    size_t Source;  // the newcomer's address 127.0.0.<Source>
    size_t Victim;  // the peer whose slot it takes
  } newcomers[] = {{10, 7 * share - 1}, {9, 6 * share - 1}};
  std::vector<std::unique_ptr<TRawPeer>> added;
  for (const auto& c : newcomers) {
    SCOPED_TRACE("a newcomer of 127.0.0." + std::to_string(c.Source));
    added.push_back(std::make_unique<TRawPeer>(FPeerPort, LoopbackSource(c.Source).c_str()));
    EXPECT_TRUE(added.back()->Handshake(GenerateKeyPairFromPhrase("newcomer " + std::to_string(c.Source))));
    EXPECT_TRUE(peers[c.Victim]->WaitClosed()) << "peer " << c.Victim << " kept its slot";
  }
  // Nobody else went: each still answers.
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i == newcomers[0].Victim || i == newcomers[1].Victim) continue;
    TFrame count;
    ASSERT_TRUE(peers[i]->Send(test::PeerFrame(i + 1, kBlocksCount, {})) && peers[i]->ReadType(kResponse, count))
        << "peer " << i;
  }
  EXPECT_EQ(root.Seen().Accepts.size(), 1u) << "the upstream link was closed";
  test::StopNode(*FNode, "node");
}

TEST_F(PeerEdgesTest, RunningOutOfDescriptorsEndsNoAcceptLoopAndServiceResumesOnceTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens pipes of its own to check memory (UBSan's vptr check): out of
  // descriptors, it reports objects that are fine as broken. The release run covers this test.
  GTEST_SKIP() << "out of descriptors, the sanitizer runtime reports false faults";
#endif
  StartNode(test::TNodeOptions{.DescriptorLimit = 64});
  // Idle HTTP connections take every descriptor the node has.
  std::vector<std::unique_ptr<TRawPeer>> hogs;
  for (int i = 0; i < 80; ++i) hogs.push_back(std::make_unique<TRawPeer>(FHttpPort));
  ASSERT_TRUE(WaitForLog(FDir.Path(), "HTTP Server accept failed: Too many open files"))
      << AllLogs(FDir.Path());
  // A peer waits in the backlog meanwhile.
  TRawPeer peer(FPeerPort);
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(WaitForLog(FDir.Path(), "! Server accept failed: Too many open files"));

  hogs.clear();
  TFrame frame;
  EXPECT_TRUE(peer.ReadType(kSignSample, frame)) << "the waiting peer was never accepted";
  EXPECT_TRUE(PollUntil([&] { return HttpRequest(FHttpPort, "GET", "/version").Status != 0; }, kWait));
  EXPECT_TRUE(WaitForLog(FDir.Path(), "accepting again after"));
  test::StopNode(*FNode, "node");
}

TEST_F(PeerEdgesTest, AStandardOutputThatNobodyReadsHoldsUpNothing) {
  StartNode(test::TNodeOptions{.StdoutPipe = true}, "trace");
  const int out = FNode->StdoutPipe();
  ASSERT_GE(out, 0);
  // Far more lines than the pipe and the console's queue hold, each request answered.
  const auto countLines = [&] {
    const std::string logs = AllLogs(FDir.Path());
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), '\n'));
  };
  const size_t target = countLines() + 2 * MaxConsoleQueueLines;
  // Bounds the flood, not a wait for the node: the lines come as fast as requests are
  // answered, which under the sanitizers on a loaded two-core machine is a few per 10 ms.
  constexpr auto kFloodLimit = 60s;
  const auto deadline = std::chrono::steady_clock::now() + kFloodLimit;
  int requests = 0;
  while (countLines() < target && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 50; ++i, ++requests)
      ASSERT_NE(HttpRequest(FHttpPort, "GET", "/version").Status, 0) << "request " << requests;
  }
  ASSERT_GE(countLines(), target);
  {
    TRawPeer peer(FPeerPort);
    TFrame frame;
    EXPECT_TRUE(peer.ReadType(kSignSample, frame));
  }

  // The reader comes back: the banner, the count of the dropped lines once the queue has
  // drained, and the last line of a clean stop.
  std::mutex textLock;
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) {
      std::lock_guard guard(textLock);
      text.append(buf, static_cast<size_t>(n));
    }
  });
  const auto shown = [&](const std::string& part) {
    std::lock_guard guard(textLock);
    return text.find(part) != std::string::npos;
  };
  EXPECT_TRUE(PollUntil([&] { return shown(ConsoleDroppedText); }, kWait));
  FNode->Signal(SIGINT);
  EXPECT_EQ(FNode->WaitExit(test::kStopTimeout), 0);
  reader.join();
  EXPECT_TRUE(shown("Veltra Node "));
  EXPECT_TRUE(shown("Terminating node...")) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

TEST_F(PeerEdgesTest, ACleanStopWithPeersAndHttpClientsLogsNoErrorLine) {
  StartNode();
  TRawPeer passed(FPeerPort), waiting(FPeerPort);
  ASSERT_TRUE(passed.Handshake(GenerateKeyPairFromPhrase("clean stop peer")));
  TFrame frame;
  ASSERT_TRUE(waiting.ReadType(kSignSample, frame));
  // An HTTP client in the middle of its request.
  TRawPeer httpClient(FHttpPort);
  ASSERT_TRUE(httpClient.Send(TBytes{'G', 'E', 'T', ' '}));
  test::StopNode(*FNode, "node");
  const std::string logs = AllLogs(FDir.Path());
  ASSERT_NE(logs.find("Server stopped"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(" ! "), std::string::npos) << logs;
}

// Peers that connect and close at once, politely or with a reset, are no error of the node.
TEST_F(PeerEdgesTest, ABareConnectAndCloseOnThePeerPortLogsNoError) {
  StartNode({}, "debug");  // the handlers' count is a line of churn
  constexpr int kPeers = 6;
  for (int i = 0; i < kPeers; ++i) {
    TRawPeer peer(FPeerPort);
    ASSERT_TRUE(peer.Connected());
    if (i % 2 == 1) {
      const linger reset{1, 0};  // the close sends a reset
      ASSERT_EQ(::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    }
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        // Each peer's handler is counted in and out again.
        const std::string logs = AllLogs(FDir.Path());
        size_t n = 0;
        for (size_t at = logs.find("ServerHandlers: "); at != std::string::npos;
             at = logs.find("ServerHandlers: ", at + 1))
          ++n;
        return n >= 2 * kPeers && logs.rfind("ServerHandlers: 0") > logs.rfind("ServerHandlers: 1");
      },
      kWait))
      << AllLogs(FDir.Path());
  test::StopNode(*FNode, "node");
  const std::string logs = AllLogs(FDir.Path());
  EXPECT_EQ(logs.find(" ! "), std::string::npos) << logs;
}

// A churn of peer connections at `info`: connections that take a slot, lose it to a newcomer
// or are refused at a cap write no line each, only the count of the refused once a minute;
// a peer that proves its key is logged when it is approved and when it is lost.
TEST_F(PeerEdgesTest, AtInfoAChurnOfPeerConnectionsWritesNoLinePerConnection) {
  StartNode();
  const size_t before = AllLogs(FDir.Path()).size();
  // Each round, ten addresses open two more connections each than their unproven share (so
  // that past the unproven cap newcomers take slots of others), and every one is either sent
  // a frame or closed before all are closed.
  constexpr size_t kAddresses = 10, kRounds = 10, kPerAddress = MaxUnprovenPeerConnectionsPerAddress + 2;
  static_assert(kAddresses * MaxUnprovenPeerConnectionsPerAddress > MaxUnprovenPeerConnections);
  size_t served = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<TRawPeer>> peers;
    for (size_t i = 0; i < kAddresses * kPerAddress; ++i) {
      peers.push_back(std::make_unique<TRawPeer>(FPeerPort, LoopbackSource(2 + i % kAddresses).c_str()));
      TFrame frame;
      served += peers.back()->Read(frame);
    }
  }
  ASSERT_GT(served, kRounds * MaxUnprovenPeerConnections);
  {
    TRawPeer polite(FPeerPort, LoopbackSource(2 + kAddresses).c_str());
    ASSERT_TRUE(polite.Handshake(GenerateKeyPairFromPhrase("peer approved after the churn")));
  }
  EXPECT_TRUE(WaitForLog(FDir.Path(), " lost")) << "no line of the approved peer lost";
  const std::string logs = AllLogs(FDir.Path()).substr(before);
  EXPECT_NE(logs.find("Connection ServerConnection_"), std::string::npos) << logs;
  EXPECT_NE(logs.find(" passed"), std::string::npos) << logs;
  EXPECT_LT(std::count(logs.begin(), logs.end(), '\n'), 10) << logs;
  test::StopNode(*FNode, "node");
}

// Unproven peers that misbehave in each of the cheap ways, at `info`: a length field past the
// limit or below the smallest, a transaction that cannot be validated, a request for the
// records. Each is one of a churn and writes no line of its own; the same fault from an
// approved peer still does.
TEST_F(PeerEdgesTest, AtInfoUnprovenPeersThatBreakTheFramesOrSendRubbishWriteNoLinePerConnection) {
  test::WriteTransferStore(FDir.Path(), 3, "churn store sender", "churn store receiver", 500);
  StartNode();
  const auto lengthField = [](int32_t length) {
    TBytes field(4);
    std::memcpy(field.data(), &length, 4);
    return field;
  };
  const TBytes mixes[] = {lengthField(MaxUnapprovedFrameLength + 1), lengthField(MinFrameLength - 1),
                          lengthField(std::numeric_limits<int32_t>::max()),
                          test::PeerFrame(7, static_cast<uint8_t>(TPacketType::Transaction), TBytes(100, 1)),
                          test::PeerFrame(8, test::kSyncRequest, TBytes(8, 0))};
  constexpr size_t kAddresses = 10, kRounds = 4;
  const size_t before = AllLogs(FDir.Path()).size();
  size_t sent = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kAddresses * std::size(mixes); ++i) {
      TRawPeer peer(FPeerPort, LoopbackSource(2 + i % kAddresses).c_str());
      TFrame frame;
      if (!peer.ReadType(kSignSample, frame) || !peer.Send(mixes[i % std::size(mixes)])) continue;
      ++sent;
      // The rubbish is handled (the connection closed, or the request answered) before the next
      // comes.
      peer.Read(frame, 2s);
    }
  }
  ASSERT_GT(sent, kRounds * kAddresses);
  {
    TRawPeer approved(FPeerPort, LoopbackSource(2 + kAddresses).c_str());
    ASSERT_TRUE(approved.Handshake(GenerateKeyPairFromPhrase("approved peer that breaks the frames")));
    ASSERT_TRUE(approved.Send(lengthField(MaxFrameLength + 1)));
    EXPECT_TRUE(approved.WaitClosed());
  }
  EXPECT_TRUE(WaitForLog(FDir.Path(), "Invalid frame length " + std::to_string(MaxFrameLength + 1)))
      << "the approved peer's broken frame is logged";
  const std::string logs = AllLogs(FDir.Path()).substr(before);
  EXPECT_LT(std::count(logs.begin(), logs.end(), '\n'), 10) << logs.substr(0, 4000);
  test::StopNode(*FNode, "node");
}

// Peers that send a broken frame (an HTTP request) with their connect and go at once, closed
// or reset, at `info`: the node may find one gone while it greets it (its version and the
// sample to sign) or before its first read, and each is still one of a churn that writes no
// line, least of all an error.
TEST_F(PeerEdgesTest, AtInfoPeersThatSendABrokenFrameWithTheirConnectAndGoWriteNoLine) {
  StartNode();
  const size_t before = AllLogs(FDir.Path()).size();
  const std::string rubbish = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr size_t kAddresses = 3, kPeers = 300;
  for (size_t i = 0; i < kPeers; ++i) {
    TRawPeer peer(FPeerPort, LoopbackSource(2 + i % kAddresses).c_str());
    if (!peer.Connected()) continue;
    if (i % 2 == 1) {
      const linger reset{1, 0};  // the close sends a reset
      ASSERT_EQ(::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    }
    ASSERT_EQ(::send(peer.Fd(), rubbish.data(), rubbish.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rubbish.size()));
  }
  {
    TRawPeer approved(FPeerPort, LoopbackSource(2 + kAddresses).c_str());
    ASSERT_TRUE(approved.Handshake(GenerateKeyPairFromPhrase("peer approved after the broken frames")));
  }
  EXPECT_TRUE(WaitForLog(FDir.Path(), " lost")) << "no line of the approved peer lost";
  const std::string logs = AllLogs(FDir.Path()).substr(before);
  EXPECT_EQ(logs.find(" ! "), std::string::npos) << logs.substr(0, 4000);
  EXPECT_LT(std::count(logs.begin(), logs.end(), '\n'), 10) << logs.substr(0, 4000);
  test::StopNode(*FNode, "node");
}

// A node stopped while its upstream connection is being made: the attempt cut short by the
// stop is no error. The upstream's listener has a full backlog, so the attempt hangs until
// the stop; the stops right after the start catch the attempt at other points.
TEST(UpstreamConnectStopTest, AStopWhileTheUpstreamConnectionIsBeingMadeLogsNoError) {
  // A listener that takes no more connections: its one backlog place is filled, and the
  // kernel drops the handshakes that follow.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(filler, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(at);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  const uint16_t hanging = ntohs(at.sin_port);
  test::TStandInRoot root(TBytes{});

  const struct {
    uint16_t Upstream;
    std::chrono::milliseconds StopAfter;  // 0: once the attempt has begun
  } cases[] = {{hanging, 0ms}, {root.Port(), 30ms}, {root.Port(), 60ms}, {root.Port(), 90ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE("upstream " + std::to_string(c.Upstream) + ", stop after " + std::to_string(c.StopAfter.count()) +
                 " ms");
    test::TTempDir dir("veltra-connect-stop");
    WriteFile(dir / "settings.ini", NodeSettings("", Loopback(c.Upstream), 0));
    test::TNodeProcess node(dir.Path());
    if (c.StopAfter.count() == 0) {
      ASSERT_TRUE(node.WaitForOutput("connecting...", kWait)) << node.Stdout() << node.Stderr();
      std::this_thread::sleep_for(100ms);  // the attempt is under way, not a wait for an event
    } else {
      ASSERT_TRUE(node.WaitForOutput("Node is running.", kWait)) << node.Stdout() << node.Stderr();
      std::this_thread::sleep_for(c.StopAfter);
    }
    test::StopNode(node, "node");
    const std::string logs = AllLogs(dir.Path());
    EXPECT_EQ(logs.find(" ! "), std::string::npos) << logs;
  }
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace veltra
