// A node's links to its upstream nodes, against stand-in upstream roots on the loopback
// interface: no word of an upstream stops the node, the node signs only its handshake
// sample, the synchronising role moves to another approved upstream when its link is lost
// (the node answers "Not synchronized" until it is level again), a request waiting on the
// upstream is answered when the node stops, and unreachable upstreams do not flood the
// console. Every wait is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_client_handler.h"
#include "node_process.h"
#include "standin_root.h"
#include "storage/database_core.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using test::Alice;
using test::Bob;
using test::Describe;
using test::FreeLoopbackPort;
using test::HttpRequest;
using test::kReplyTimeout;
using test::kRunning;
using test::kStartTimeout;
using test::kSynchronized;
using test::kSyncTimeout;
using test::Loopback;
using test::NodeSettings;
using test::PollUntil;
using test::StopNode;
using test::THttpReply;
using test::TStandInRoot;
using test::WriteFile;

std::string TransferBody() {
  return json({{"from", Alice().Address.ToString()},
               {"to", Bob().Address.ToString()},
               {"amount", 1000000},
               {"private_key", Alice().Key.ToText()}})
      .dump();
}

int Count(const std::string& text, const std::string& part) { return test::Occurrences(text, part); }

// A node with the HTTP API whose upstream nodes are the given roots (entries may repeat).
class UpstreamLinksTest : public ::testing::Test {
 protected:
  void StartNode(const std::vector<TStandInRoot*>& roots) {
    FHttp = FreeLoopbackPort();
    ASSERT_NE(FHttp, 0);
    std::string nodes;
    for (TStandInRoot* root : roots) nodes += (nodes.empty() ? "" : ",") + Loopback(root->Port());
    WriteFile(FDir / "settings.ini", NodeSettings("", nodes, FHttp));
    FNode = std::make_unique<test::TNodeProcess>(FDir.Path());
    ASSERT_TRUE(test::Started(*FNode));
  }
  void WaitSynchronized() {
    ASSERT_TRUE(FNode->WaitForOutput(kSynchronized, kSyncTimeout)) << FNode->Stdout();
  }
  // A request answered by the root: every frame the root sent before it was handled.
  static void RoundTrip(TStandInRoot& root) {
    const uint64_t id = root.SendToPeers(7, "", true);
    ASSERT_TRUE(root.WaitFor(
        [&](const auto& s) {
          return std::any_of(s.Answers.begin(), s.Answers.end(),
                             [&](const auto& a) { return a.first == id; });
        },
        kReplyTimeout));
  }
  int Status(const std::string& target) { return HttpRequest(FHttp, "GET", target).Status; }
  void ExpectRunning() {
    EXPECT_EQ(Status("/version"), 200);
    EXPECT_EQ(FNode->Stdout().find("Node stopped"), std::string::npos) << FNode->Stdout();
  }

  test::TTempDir FDir{"veltra-upstream"};
  uint16_t FHttp = 0;
  std::unique_ptr<test::TNodeProcess> FNode;
};

// What an upstream node says or does to the node, and what the node must not do about it.
enum class TWord {
  Refuses201InHandshake,
  Sends201AfterApproval,
  Sends200AfterApproval,
  NamedTwice,
  SecondSample
};

class UpstreamWordTest : public UpstreamLinksTest, public ::testing::WithParamInterface<TWord> {};

TEST_P(UpstreamWordTest, NoWordOfAnUpstreamNodeStopsTheNodeOrGetsASecondSignature) {
  TStandInRoot root(test::GenesisLedger());
  ASSERT_NE(root.Port(), 0);
  switch (GetParam()) {
    case TWord::Refuses201InHandshake: {
      // As after a restart, while the root still holds the old connection with this key.
      root.RefuseKeyAnswers(201, "Key already in use");
      StartNode({&root});
      // The connection closes and comes back after more than the root's 5 s check.
      ASSERT_TRUE(root.WaitFor([](const auto& s) { return s.Passed.size() == 1; }, kSyncTimeout + 10s))
          << FNode->Stdout();
      WaitSynchronized();
      const auto seen = root.Seen();
      ASSERT_EQ(seen.Refusals.size(), 1u);
      ASSERT_EQ(seen.Accepts.size(), 2u);
      EXPECT_GE(seen.Accepts[1] - seen.Refusals[0], 5s);
      EXPECT_TRUE(FNode->WaitForOutput("KeyAlreadyUsesError: Key already in use", kReplyTimeout));
      EXPECT_TRUE(FNode->WaitForOutput("Connection to 127.0.0.1 closed, next attempt in 6 s", kReplyTimeout))
          << FNode->Stdout();
      break;
    }
    case TWord::Sends201AfterApproval:
    case TWord::Sends200AfterApproval: {
      StartNode({&root});
      WaitSynchronized();
      const bool is201 = GetParam() == TWord::Sends201AfterApproval;
      root.SendToPeers(is201 ? 201 : 200, is201 ? "Key already in use" : "Incorrect sign");
      RoundTrip(root);
      EXPECT_EQ(root.Seen().Accepts.size(), 1u);  // the connection stays
      const std::string line =
          is201 ? "KeyAlreadyUsesError: Key already in use" : "InitConnectError: Incorrect sign";
      EXPECT_TRUE(FNode->WaitForOutput(line + " (ignored: the connection is approved)", kReplyTimeout))
          << FNode->Stdout();
      break;
    }
    case TWord::NamedTwice: {
      StartNode({&root, &root});
      WaitSynchronized();
      RoundTrip(root);
      const THttpReply net = HttpRequest(FHttp, "GET", "/net");
      EXPECT_EQ(net.Json()["servers"], json::array({{{"name", "127.0.0.1"}, {"state", "passed"}}}))
          << Describe(net);
      EXPECT_EQ(root.Seen().Accepts.size(), 1u);
      EXPECT_EQ(root.Seen().Refusals.size(), 0u);
      break;
    }
    case TWord::SecondSample: {
      StartNode({&root});
      WaitSynchronized();
      const uint64_t sample = root.SendToPeers(5, "ABCDEFGHIJabcdefghij0123456789+-", true);
      RoundTrip(root);
      for (const auto& answer : root.Seen().Answers)
        EXPECT_NE(answer.first, sample) << "a second sample was signed";
      EXPECT_TRUE(FNode->WaitForOutput(
          "Sample from 127.0.0.1 not signed: the key of this connection was answered already", kReplyTimeout))
          << FNode->Stdout();
      break;
    }
  }
  ExpectRunning();
  EXPECT_TRUE(root.Seen().Problems.empty());
  StopNode(*FNode, "node");
}

INSTANTIATE_TEST_SUITE_P(Words, UpstreamWordTest,
                         ::testing::Values(TWord::Refuses201InHandshake, TWord::Sends201AfterApproval,
                                           TWord::Sends200AfterApproval, TWord::NamedTwice,
                                           TWord::SecondSample),
                         [](const auto& info) {
                           switch (info.param) {
                             case TWord::Refuses201InHandshake:
                               return "Refuses201InHandshake";
                             case TWord::Sends201AfterApproval:
                               return "Sends201AfterApproval";
                             case TWord::Sends200AfterApproval:
                               return "Sends200AfterApproval";
                             case TWord::NamedTwice:
                               return "NamedTwice";
                             default:
                               return "SecondSample";
                           }
                         });

// Two upstream roots: the synchronising one goes. The node answers "Not synchronized" from
// then on, the other root is asked at once, and once its records (one more than before)
// have come down the node answers again.
TEST_F(UpstreamLinksTest, TheOtherUpstreamTakesOverSynchronisationAndTheNodeWaitsUntilLevel) {
  auto first = std::make_unique<TStandInRoot>(test::GenesisLedger());
  auto second = std::make_unique<TStandInRoot>(test::GenesisLedger());
  StartNode({first.get(), second.get()});
  WaitSynchronized();
  ASSERT_TRUE(first->WaitFor([](const auto& s) { return s.Passed.size() == 1; }, kSyncTimeout));
  ASSERT_TRUE(second->WaitFor([](const auto& s) { return s.Passed.size() == 1; }, kSyncTimeout));
  EXPECT_EQ(Status("/version"), 200);
  // Only the synchronising root is asked for records.
  if (second->Seen().SyncRequests > 0) std::swap(first, second);
  ASSERT_GT(first->Seen().SyncRequests, 0);
  ASSERT_EQ(second->Seen().SyncRequests, 0);

  second->HoldSync();
  second->AppendToLedger(test::TransferRecord(Alice(), 1, Bob().Address, 1000000, 10000));
  first.reset();  // the synchronising link is lost
  ASSERT_TRUE(second->WaitFor([](const auto& s) { return s.SyncRequests > 0; }, kSyncTimeout));
  EXPECT_EQ(second->Seen().LastSyncCount, 2u);
  const THttpReply refused = HttpRequest(FHttp, "GET", "/version");
  EXPECT_EQ(refused.Status, 503) << Describe(refused);
  EXPECT_EQ(refused.Json()["message"], "Not synchronized") << Describe(refused);

  second->ReleaseSync();
  ASSERT_TRUE(PollUntil([&] { return Status("/version") == 200; }, kSyncTimeout)) << FNode->Stdout();
  const THttpReply count = HttpRequest(FHttp, "GET", "/blockscount");
  EXPECT_EQ(count.Json(), json({{"blocksCount", 3}})) << Describe(count);
  EXPECT_NE(FNode->Stdout().find("Synchronization taken over by 127.0.0.1"), std::string::npos)
      << FNode->Stdout();
  StopNode(*FNode, "node");
}

// The synchronising upstream keeps its link but leaves one synchronisation request
// unanswered: once the request has waited for the deadline the node drops that link as lost
// and answers "Not synchronized", the other approved upstream takes over and brings it level,
// and the dropped upstream is connected again after the usual pause.
TEST_F(UpstreamLinksTest, AnUpstreamThatLeavesASyncRequestUnansweredLosesTheLink) {
  using clock = std::chrono::steady_clock;
  constexpr auto kDeadline = std::chrono::milliseconds(SyncAnswerTimeout);
  auto first = std::make_unique<TStandInRoot>(test::GenesisLedger());
  auto second = std::make_unique<TStandInRoot>(test::GenesisLedger());
  StartNode({first.get(), second.get()});
  WaitSynchronized();
  ASSERT_TRUE(first->WaitFor([](const auto& s) { return s.Passed.size() == 1; }, kSyncTimeout));
  ASSERT_TRUE(second->WaitFor([](const auto& s) { return s.Passed.size() == 1; }, kSyncTimeout));
  if (second->Seen().SyncRequests > 0) std::swap(first, second);
  ASSERT_EQ(second->Seen().SyncRequests, 0);

  // The other upstream holds its answers too, so that the node's state in between shows.
  second->HoldSync();
  const int asked = first->Seen().SyncRequests;
  first->HoldSync();
  ASSERT_TRUE(first->WaitFor([&](const auto& s) { return s.SyncRequests > asked; }, kSyncTimeout));
  const auto held = clock::now();
  RoundTrip(*first);  // the link answers all the while
  EXPECT_EQ(Status("/version"), 200) << "synchronised until the deadline";

  ASSERT_TRUE(second->WaitFor([](const auto& s) { return s.SyncRequests > 0; }, kDeadline + kSyncTimeout))
      << FNode->Stdout();
  EXPECT_GE(clock::now() - held, kDeadline - 5s) << "not long before the deadline";
  EXPECT_TRUE(FNode->WaitForOutput("Close connection (no answer to the synchronization request for " +
                                       std::to_string(SyncAnswerTimeout) + " ms) 127.0.0.1",
                                   kReplyTimeout))
      << FNode->Stdout();
  const THttpReply refused = HttpRequest(FHttp, "GET", "/version");
  EXPECT_EQ(refused.Status, 503) << Describe(refused);
  EXPECT_EQ(refused.Json()["message"], "Not synchronized") << Describe(refused);
  // The dropped upstream is connected again and approves the node; it is not asked again.
  EXPECT_TRUE(first->WaitFor([](const auto& s) { return s.Passed.size() == 2; }, kSyncTimeout));

  second->ReleaseSync();
  ASSERT_TRUE(PollUntil([&] { return Status("/version") == 200; }, kSyncTimeout)) << FNode->Stdout();
  EXPECT_NE(FNode->Stdout().find("Synchronization taken over by 127.0.0.1"), std::string::npos)
      << FNode->Stdout();
  StopNode(*FNode, "node");
}

// An upstream that sends BlockchainData frames nobody asked for does not multiply the
// node's requests: the link keeps its one request loop, a request every half second.
TEST_F(UpstreamLinksTest, UnaskedBlockchainDataLeavesOneRequestLoop) {
  constexpr auto kWindow = 3s;
  // Requests one loop can send in the window: one per interval, and one for the edges.
  constexpr int kMostPerWindow = static_cast<int>(kWindow / 500ms) + 2;
  TStandInRoot root(test::GenesisLedger());
  StartNode({&root});
  WaitSynchronized();
  const auto requestsIn = [&](std::chrono::milliseconds window) {
    const int before = root.Seen().SyncRequests;
    std::this_thread::sleep_for(window);  // the window observed, not a wait for an event
    return root.Seen().SyncRequests - before;
  };
  EXPECT_LE(requestsIn(kWindow), kMostPerWindow);
  for (int i = 0; i < 3; ++i) root.SendToPeers(61, "");
  RoundTrip(root);  // the node has handled the three frames
  const int after = requestsIn(kWindow);
  EXPECT_GE(after, 1) << "the loop goes on";
  EXPECT_LE(after, kMostPerWindow) << FNode->Stdout();
  ExpectRunning();
  StopNode(*FNode, "node");
}

// The node stops while an HTTP client waits for the upstream's answer to its transfer: the
// client gets an answer that says so.
TEST_F(UpstreamLinksTest, ARequestWaitingOnTheUpstreamIsAnsweredWhenTheNodeStops) {
  TStandInRoot root(test::GenesisLedger());
  root.HoldRelays();
  StartNode({&root});
  WaitSynchronized();
  auto pending = std::async(std::launch::async,
                            [&] { return HttpRequest(FHttp, "POST", "/coins/transfer", TransferBody()); });
  ASSERT_TRUE(root.WaitFor([](const auto& s) { return s.Relayed.size() == 1; }, kSyncTimeout));
  StopNode(*FNode, "node");
  ASSERT_EQ(pending.wait_for(kReplyTimeout), std::future_status::ready);
  const THttpReply reply = pending.get();
  EXPECT_EQ(reply.Status, 503) << Describe(reply);
  EXPECT_EQ(reply.Json()["message"], "Node is stopping") << Describe(reply);
}

// Twelve upstream nodes that cannot be reached: each is reported once, and the attempts
// that go on at the usual pace stay off the console. The window covers several attempts
// per host (one a second); one host that comes up is reported connected.
TEST(UpstreamOutageTest, UnreachableUpstreamsAreReportedOncePerOutage) {
  constexpr int kHosts = 12;
  constexpr auto kWindow = 4s;  // at one attempt a second, every host is tried several times
  test::TTempDir dir("veltra-outage");
  // Each port stays bound here without a listener (connections to it are refused), so that
  // no test running alongside picks it for a node of its own while this one watches.
  std::vector<uint16_t> ports;
  std::vector<int> holds;
  struct TCloseHolds {
    std::vector<int>& Fds;
    ~TCloseHolds() {
      for (int fd : Fds)
        if (fd >= 0) ::close(fd);
    }
  } closeHolds{holds};
  std::string nodes;
  while (ports.size() < static_cast<size_t>(kHosts)) {
    const int hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hold, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(FreeLoopbackPort());
    if (at.sin_port == 0 || ::bind(hold, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      ::close(hold);  // taken between the pick and this bind: pick again
      continue;
    }
    holds.push_back(hold);
    ports.push_back(ntohs(at.sin_port));
    nodes += (nodes.empty() ? "" : ",") + Loopback(ports.back());
  }
  WriteFile(dir / "settings.ini", NodeSettings("", nodes, 0));
  test::TNodeProcess node(dir.Path());
  ASSERT_TRUE(test::Started(node));
  // Every host's first attempt is reported however slowly a loaded machine gets to it; the
  // window that follows covers several more attempts per host.
  EXPECT_TRUE(PollUntil([&] { return Count(node.Stdout(), " ESocketError: ") >= kHosts; }, kSyncTimeout))
      << node.Stdout();
  std::this_thread::sleep_for(kWindow);  // the window observed, not a wait for an event

  const std::string out = node.Stdout();
  EXPECT_EQ(Count(out, " ESocketError: "), kHosts) << out;
  std::istringstream lines(out);
  std::string line;
  std::map<std::string, int> perHost;
  while (std::getline(lines, line)) {
    const size_t at = line.find("Client_");
    if (at != std::string::npos) ++perHost[line.substr(at, line.find(' ', at) - at)];
  }
  EXPECT_EQ(perHost.size(), static_cast<size_t>(kHosts)) << out;
  for (const auto& [host, n] : perHost) EXPECT_LE(n, 3) << host << "\n" << out;

  // One of them comes up: the node connects at its next attempt and says so.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(ports[0]);
  ::close(holds[0]);
  holds[0] = -1;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(node.WaitForOutput("/127.0.0.1 connected", kStartTimeout)) << node.Stdout();
  StopNode(node, "node");
  ::close(listener);
}

}  // namespace
}  // namespace veltra
