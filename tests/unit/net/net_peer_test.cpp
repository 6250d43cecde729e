/*
 * Tests TPeer through a fixture whose peer sends its log lines to a capturing sink and which
 * counts client connections. The tests check that Start and Stop log only once each, and that a
 * client's text is logged by the server side and its connection is registered. They also check
 * that Stop closes sockets but keeps the server and client objects, that a port clash aborts
 * Start, and that the default closed-connection handler refuses clients. A separate test shows
 * DoLog writing to stdout when no sink is set.
 */
#include "net/net_peer.h"

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace veltra {
namespace {

using test::BytesOf;
using test::Eventually;
using test::TCounter;
using test::TLogLines;

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() { Peer->SetOnLog(Log.Sink()); }
  // Resets the peer in the destructor body, before any member is destroyed, so its threads are
  // gone while the log sink and counter they may call into still exist.
  ~PeerTest() override { Peer.reset(); }

  std::shared_ptr<TSocketServer> AddLocalServer() {
    // Port 0 lets the system choose a free port, which the tests read back through Port() after
    // the server starts.
    auto server = Peer->AddServer(0);
    server->SetBindAddress("127.0.0.1");
    return server;
  }

  TLogLines Log;
  TCounter Connected;
  std::unique_ptr<TPeer> Peer = std::make_unique<TPeer>(2);
};

TEST_F(PeerTest, StopBeforeStartAndASecondStopDoNothing) {
  Peer->Stop();
  EXPECT_TRUE(Log.Lines().empty());
  Peer->Start();
  EXPECT_TRUE(Peer->Started());
  Peer->Stop();
  Peer->Stop();
  EXPECT_FALSE(Peer->Started());
  EXPECT_EQ(Log.Count("Peer started", TLevel::INFO), 1);
  EXPECT_EQ(Log.Count("Peer stopped", TLevel::INFO), 1);
}

TEST_F(PeerTest, DefaultsEchoToClientsThatLogWhatTheyReceive) {
  auto server = AddLocalServer();
  server->Start();  // to learn the port; Start of the peer leaves it listening
  auto client = Peer->AddClient("127.0.0.1", server->Port());
  client->SetOnConnected([this](TClientConnection&) { Connected.Inc(); });
  Peer->Start();
  // This wait is bounded, so a connection that never happens fails the test instead of hanging it.
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  EXPECT_EQ(Log.Count("Server started at port: "), 1);

  client->Send(BytesOf("ping!"));
  ASSERT_TRUE(Log.WaitFor("<ping!"));
  EXPECT_EQ(Log.Count("<ping!", TLevel::INFO), 1);
  EXPECT_EQ(Log.Count("+ServerConnection", TLevel::TRACE), 1);
  EXPECT_EQ(Peer->ServerConnections().Count(), 1);

  // The accepted connection leaves the registry when its client goes.
  client->Disconnect();
  // The accepted connection is removed from the registry asynchronously, so the count is polled
  // until it reaches zero.
  EXPECT_TRUE(Eventually([&] { return Peer->ServerConnections().Count() == 0; }));
  EXPECT_TRUE(Log.WaitFor("-ServerConnection"));
}

TEST_F(PeerTest, StopClosesEverythingAndKeepsTheObjects) {
  auto server = AddLocalServer();
  server->Start();
  auto client = Peer->AddClient("127.0.0.1", server->Port());
  client->SetOnConnected([this](TClientConnection&) { Connected.Inc(); });
  Peer->Start();
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  ASSERT_TRUE(Eventually([&] { return Peer->ServerConnections().Count() == 1; }));
  Peer->Stop();
  EXPECT_FALSE(server->Listening());
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(Peer->Servers().Count(), 1);
  EXPECT_EQ(Peer->Clients().Count(), 1);
  EXPECT_EQ(Log.Count("Peer stopped", TLevel::INFO), 1);
}

TEST_F(PeerTest, AServerThatCannotListenStopsTheStart) {
  auto first = AddLocalServer();
  first->Start();
  // Reuses the first server's port, so this server cannot listen. Start throws, but the peer still
  // reports Started, and the server added after it never listens.
  auto second = Peer->AddServer(first->Port());
  second->SetBindAddress("127.0.0.1");
  auto third = AddLocalServer();
  EXPECT_THROW(Peer->Start(), ESocketError);
  EXPECT_TRUE(Peer->Started());
  EXPECT_FALSE(third->Listening());
  Peer->Stop();
  EXPECT_FALSE(first->Listening());
}

TEST_F(PeerTest, OnlyServerConnectionsCanBeClosedByTheDefaultHandler) {
  // Port 1 is never connected to; the client is only an object to pass to the handler.
  auto client = Peer->AddClient("127.0.0.1", 1);
  try {
    Peer->ServerConnectionClosed(*client);
    ADD_FAILURE() << "no exception";
  } catch (const ERequireException& E) {
    EXPECT_EQ(std::string(E.what()), "Trying to disconnect non server connection!");
    EXPECT_EQ(E.Code(), 0);
  }
  EXPECT_EQ(Peer->Clients().Count(), 1);
}

TEST(PeerLogTest, WithoutOnLogTheBareTextGoesToStdout) {
  // No SetOnLog is called, so DoLog prints the bare text and a newline, without any level.
  TPeer peer(1);
  testing::internal::CaptureStdout();
  peer.DoLog("plain line", TLevel::ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain line\n");
}

}  // namespace
}  // namespace veltra
