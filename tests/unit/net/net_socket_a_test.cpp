#include "net/net_socket_a.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "net_test_util.h"

namespace veltra {
namespace {

using test::BytesOf;
using test::TBytesSink;
using test::TCounter;
using test::TextOf;
using test::TLogLines;
using test::TSlot;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { Threads.Start(); }

  void TearDown() override {
    for (auto& object : Keep) object->BeforeDestruction();
    for (size_t i = 0; i < Accepted.Size(); ++i) Accepted.Take(i)->Disconnect();
    Keep.clear();
    Threads.Stop();
  }

  // A server on 127.0.0.1 and a port the system picks; accepted connections get the log
  // sink and Configure, start receiving and land in Accepted.
  std::shared_ptr<TSocketServer> NewServer(uint16_t Port = 0) {
    auto server = std::make_shared<TSocketServer>(Threads.Context());
    server->SetBindAddress("127.0.0.1");
    server->SetPort(Port);
    server->SetOnLog(Log.Sink());
    server->SetOnAccept([this](TSocket Socket) {
      auto connection = TServerConnection::Accept(std::move(Socket));
      connection->SetOnLog(Log.Sink());
      if (Configure) Configure(*connection);
      connection->BeginReceive();
      Accepted.Put(connection);
    });
    Keep.push_back(server);
    return server;
  }

  std::shared_ptr<TClientConnection> NewClient(uint16_t Port) {
    auto client = std::make_shared<TClientConnection>(Threads.Context());
    client->SetAddress("127.0.0.1");
    client->SetPort(Port);
    client->SetOnLog(Log.Sink());
    Keep.push_back(client);
    return client;
  }

  // A client connected to a new server whose connections collect what they receive in
  // ServerGot; null when it does not connect.
  std::shared_ptr<TClientConnection> ClientOfCollectingServer() {
    Configure = [this](TServerConnection& Connection) {
      Connection.SetOnReceive([this](TConnection&, const TBytes& Bytes) { ServerGot.Add(Bytes); });
    };
    auto server = NewServer();
    server->Start();
    auto client = NewClient(server->Port());
    client->SetOnConnected([this](TClientConnection&) { Connected.Inc(); });
    client->Connect();
    return Connected.WaitAtLeast(1) ? client : nullptr;
  }

  // A port on which nobody listens.
  uint16_t FreePort() {
    auto server = std::make_shared<TSocketServer>(Threads.Context());
    server->SetBindAddress("127.0.0.1");
    server->Start();
    const uint16_t port = server->Port();
    server->Stop();
    return port;
  }

  TLogLines Log;
  // Targets of the events, alive until the threads are joined in TearDown.
  TCounter Connected, Gone, ClientGone, ServerGone, Stopped, Accepts, LateGone, LateConnected;
  TBytesSink ServerGot, ClientGot;
  std::mutex OwnedLock;
  std::shared_ptr<TServerConnection> Owned;
  std::string OwnedName;
  TSocketThreads Threads{3};
  std::function<void(TServerConnection&)> Configure;
  TSlot<std::shared_ptr<TServerConnection>> Accepted;
  std::vector<std::shared_ptr<TAbstractSocket>> Keep;
};

TEST_F(SocketTest, ConnectAcceptSendReceiveDisconnect) {
  Configure = [&](TServerConnection& Connection) {
    Connection.SetOnReceive([&](TConnection&, const TBytes& Bytes) { ServerGot.Add(Bytes); });
    Connection.SetOnDisconnect([&](TConnection&) { ServerGone.Inc(); });
  };
  auto server = NewServer();
  server->Start();
  ASSERT_NE(server->Port(), 0);
  EXPECT_EQ(Log.Count("Server started at port: " + std::to_string(server->Port()), TLevel::INFO), 1);

  auto client = NewClient(server->Port());
  client->SetOnConnected([&](TClientConnection&) { Connected.Inc(); });
  client->SetOnReceive([&](TConnection&, const TBytes& Bytes) { ClientGot.Add(Bytes); });
  client->SetOnDisconnect([&](TConnection&) { ClientGone.Inc(); });
  client->Connect();
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  auto accepted = Accepted.Take();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(accepted->Connected());

  EXPECT_TRUE(client->Send(BytesOf("hello")));
  ASSERT_TRUE(ServerGot.WaitSize(5));
  EXPECT_EQ(TextOf(ServerGot.Get()), "hello");
  // Keep-alive is switched on for both ends (the accepted one before its first read).
  EXPECT_EQ(Log.Count("set KeepAlive: True", TLevel::DEBUG), 2);
  EXPECT_TRUE(accepted->Send(BytesOf("world!")));
  ASSERT_TRUE(ClientGot.WaitSize(6));
  EXPECT_EQ(TextOf(ClientGot.Get()), "world!");

  client->Disconnect();
  EXPECT_FALSE(client->Connected());
  ASSERT_TRUE(ServerGone.WaitAtLeast(1));
  ASSERT_TRUE(ClientGone.WaitAtLeast(1));
  EXPECT_EQ(ServerGone.Get(), 1);
  EXPECT_EQ(Connected.Get(), 1);
  EXPECT_GE(Log.Count(accepted->Name() + " received 0 bytes (closed)", TLevel::DEBUG), 1);
}

// A server told where to put its connections accepts each straight onto the context chosen
// for it, and the connection's steps run on that context's thread.
TEST_F(SocketTest, AcceptedSocketsLiveOnTheContextChosenForThem) {
  // What the pools' threads write into outlives them.
  TSlot<std::thread::id> ids;
  std::mutex lock;
  std::vector<std::pair<std::string, std::thread::id>> receivedOn;  // text, thread
  TSocketThreads pools[2] = {TSocketThreads(1), TSocketThreads(1)};
  for (auto& pool : pools) pool.Start();
  std::thread::id poolThread[2];
  for (int i = 0; i < 2; ++i) {
    asio::post(pools[i].Context(), [&ids] { ids.Put(std::this_thread::get_id()); });
    poolThread[i] = ids.Take(static_cast<size_t>(i));
  }
  constexpr int kClients = 4;
  Configure = [&](TServerConnection& Connection) {
    Connection.SetOnReceive([&](TConnection&, const TBytes& Bytes) {
      std::lock_guard guard(lock);
      receivedOn.emplace_back(TextOf(Bytes), std::this_thread::get_id());
      ServerGot.Add(Bytes);
    });
  };
  auto server = NewServer();
  std::atomic<size_t> next{0};
  server->SetAcceptContext([&]() -> asio::io_context& { return pools[next++ % 2].Context(); });
  server->Start();
  // One client at a time, so that the k-th accept is the k-th client's.
  for (int k = 0; k < kClients; ++k) {
    auto client = NewClient(server->Port());
    client->SetOnConnected([this](TClientConnection&) { Connected.Inc(); });
    client->Connect();
    ASSERT_TRUE(Connected.WaitAtLeast(k + 1));
    ASSERT_TRUE(client->Send(BytesOf(std::string(1, static_cast<char>('a' + k)))));
    ASSERT_TRUE(ServerGot.WaitSize(static_cast<size_t>(k + 1)));
  }
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(receivedOn.size(), static_cast<size_t>(kClients));
    for (int k = 0; k < kClients; ++k) {
      EXPECT_EQ(receivedOn[k].first, std::string(1, static_cast<char>('a' + k)));
      EXPECT_EQ(receivedOn[k].second, poolThread[k % 2]) << "client " << k;
    }
  }
  // The connections go before their pools do.
  for (auto& object : Keep) object->BeforeDestruction();
  for (size_t i = 0; i < Accepted.Size(); ++i) Accepted.Take(i)->Disconnect();
  Keep.clear();
  for (auto& pool : pools) pool.Stop();
}

TEST_F(SocketTest, ConcurrentSendsNeverInterleave) {
  constexpr size_t kBlock = 1000;
  constexpr size_t kBlocks = 300;
  auto client = ClientOfCollectingServer();
  ASSERT_TRUE(client);

  auto sender = [&](uint8_t Mark) {
    for (size_t i = 0; i < kBlocks; ++i) client->Send(TBytes(kBlock, Mark));
  };
  std::thread a(sender, uint8_t{'a'}), b(sender, uint8_t{'b'});
  a.join();
  b.join();
  ASSERT_TRUE(ServerGot.WaitSize(2 * kBlock * kBlocks));
  const TBytes got = ServerGot.Get();
  ASSERT_EQ(got.size(), 2 * kBlock * kBlocks);
  for (size_t block = 0; block < 2 * kBlocks; ++block) {
    for (size_t i = 1; i < kBlock; ++i) ASSERT_EQ(got[block * kBlock + i], got[block * kBlock]) << block;
  }
}

// Blocks larger than the socket's buffers are partly written at once and partly queued:
// whatever follows them still goes out after them.
TEST_F(SocketTest, SendsLargerThanTheSocketBuffersKeepTheirOrder) {
  const std::vector<size_t> sizes = {6u << 20, 17, 3u << 20, 1, 65536, 5u << 20, 300};
  size_t total = 0;
  for (size_t size : sizes) total += size;
  auto client = ClientOfCollectingServer();
  ASSERT_TRUE(client);

  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(client->Send(TBytes(sizes[i], static_cast<uint8_t>('a' + i))));
  ASSERT_TRUE(ServerGot.WaitSize(total));
  const TBytes got = ServerGot.Get();
  ASSERT_EQ(got.size(), total);
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    for (size_t k = 0; k < sizes[i]; ++k, ++at) ASSERT_EQ(got[at], 'a' + i) << "block " << i << " byte " << k;
  }
}

TEST_F(SocketTest, PeerCloseCompletesOnceThenClientReconnects) {
  auto server = NewServer();
  server->Start();
  auto client = NewClient(server->Port());
  client->SetReconnectInterval(20);
  client->SetOnConnected([&](TClientConnection&) { Connected.Inc(); });
  client->SetOnDisconnect([&](TConnection&) { Gone.Inc(); });
  client->Connect();
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  auto first = Accepted.Take(0);
  ASSERT_TRUE(first);
  first->Close();
  EXPECT_EQ(Log.Count(first->Name() + " closed", TLevel::DEBUG), 1);
  first->Close();  // a second close is harmless
  EXPECT_EQ(Log.Count(first->Name() + " closed", TLevel::DEBUG), 1);

  ASSERT_TRUE(Gone.WaitAtLeast(1));
  EXPECT_TRUE(Log.WaitFor(client->GetDisplayName() + " received 0 bytes (closed)"));
  ASSERT_TRUE(Connected.WaitAtLeast(2));
  EXPECT_EQ(Gone.Get(), 1);
  auto second = Accepted.Take(1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->Name(), first->Name());

  client->Disconnect();
  ASSERT_TRUE(Gone.WaitAtLeast(2));
  EXPECT_EQ(Log.Count(client->GetDisplayName() + " connecting...", TLevel::INFO), 2);
}

TEST_F(SocketTest, NamesNumberConnectionsOfBothKinds) {
  auto server = NewServer();
  EXPECT_EQ(server->Name(), "Server");
  server->Start();
  auto one = NewClient(server->Port());
  auto two = NewClient(server->Port());
  ASSERT_EQ(one->Name().rfind("Client_", 0), 0u);
  const uint64_t n = std::stoull(one->Name().substr(7));
  EXPECT_EQ(two->Name(), "Client_" + std::to_string(n + 1));
  EXPECT_EQ(one->GetDisplayName(), one->Name() + "/127.0.0.1");
  one->Connect();
  auto accepted = Accepted.Take();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->Name().rfind("ServerConnection_", 0), 0u);
  EXPECT_GT(std::stoull(accepted->Name().substr(17)), n + 1);
  EXPECT_EQ(accepted->GetDisplayName(), accepted->Name());
  EXPECT_EQ(accepted->RemoteAddress(), "");
}

TEST_F(SocketTest, ListenOnAPortInUseRaises) {
  auto first = NewServer();
  first->Start();
  auto second = NewServer(first->Port());
  second->SetName("Second");
  EXPECT_THROW(second->Start(), ESocketError);
  EXPECT_FALSE(second->Listening());
  EXPECT_EQ(Log.Count("Second started at port: "), 0);
  second->Stop();  // not listening: nothing
  EXPECT_EQ(Log.Count("Second"), 0);
  EXPECT_TRUE(first->Listening());
}

TEST_F(SocketTest, StopLogsOnceAndANeverStartedServerStaysSilent) {
  auto idle = NewServer();
  idle->SetName("Idle");
  idle->Stop();
  EXPECT_EQ(Log.Count("Idle"), 0);

  auto server = NewServer();
  server->SetOnStop([&](TSocketServer&) { Stopped.Inc(); });
  server->Start();
  server->Stop();
  server->Stop();
  EXPECT_FALSE(server->Listening());
  // Stop returns once the loop has signalled its end; OnStop follows on the loop's thread.
  ASSERT_TRUE(Stopped.WaitAtLeast(1));
  EXPECT_EQ(Log.Count("Server stopped", TLevel::INFO), 1);
  EXPECT_EQ(Log.Count("Server DoStop", TLevel::DEBUG), 1);
  EXPECT_EQ(Stopped.Get(), 1);
  EXPECT_EQ(Log.Count("", TLevel::ERROR), 0) << "a stop is no failure";

  // It may listen again.
  server->Start();
  EXPECT_TRUE(server->Listening());
}

TEST_F(SocketTest, AFailedAcceptPausesAndTheServerAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to look at memory: out of descriptors, it reports objects
  // that are fine as broken. The release run covers this test.
  GTEST_SKIP() << "out of descriptors, the sanitizer runtime reports false faults";
#endif
  auto server = NewServer();
  server->SetOnStop([&](TSocketServer&) { Stopped.Inc(); });
  server->Start();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server->Port());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  auto closeClient = Defer([client] { ::close(client); });

  // No descriptor left for the accepted socket: the lowest free one is at the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto restore = Defer([saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
  // A close that an earlier test left to a socket thread may free a lower descriptor
  // meanwhile: take every one still free below the limit.
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  auto closeFillers = Defer([&fillers] {
    for (const int fd : fillers) ::close(fd);
  });

  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(Log.WaitFor("Server accept failed: Too many open files; accepting again every " +
                          std::to_string(AcceptRetryDelay) + " ms"));
  ::setrlimit(RLIMIT_NOFILE, &saved);

  // The connection waited in the backlog and is accepted now; the failures were logged once.
  ASSERT_TRUE(Accepted.Take());
  ASSERT_TRUE(Log.WaitFor("Server accepting again after "));
  EXPECT_EQ(Log.Count("accept failed", TLevel::ERROR), 1);
  EXPECT_TRUE(server->Listening());
  EXPECT_EQ(Stopped.Get(), 0);
  EXPECT_EQ(Log.Count("Server DoComplete"), 0);
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64 || saved.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = saved.rlim_max - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(RaiseDescriptorLimit(), static_cast<uint64_t>(saved.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SocketTest, ExceptionInOnAcceptStopsTheServer) {
  auto server = NewServer();
  server->SetOnAccept([](TSocket) { throw EValidError("accept refused"); });
  server->SetOnStop([&](TSocketServer&) { Stopped.Inc(); });
  server->Start();
  const uint16_t port = server->Port();
  auto client = NewClient(port);
  client->SetReconnectInterval(60000);
  client->Connect();
  ASSERT_TRUE(Stopped.WaitAtLeast(1));
  EXPECT_EQ(Log.Count("Server EValidError: accept refused", TLevel::ERROR), 1);
  EXPECT_EQ(Log.Count("Server DoComplete", TLevel::DEBUG), 1);
  EXPECT_EQ(Log.Count("Server DoStop", TLevel::DEBUG), 1);
  EXPECT_FALSE(server->Listening());

  // Nothing listens on the port any more.
  auto late = NewClient(port);
  late->SetReconnectInterval(60000);
  late->SetOnConnected([&](TClientConnection&) { LateConnected.Inc(); });
  late->SetOnDisconnect([&](TConnection&) { LateGone.Inc(); });
  late->Connect();
  ASSERT_TRUE(LateGone.WaitAtLeast(1));
  EXPECT_EQ(LateConnected.Get(), 0);
}

TEST_F(SocketTest, RefusedConnectLogsAndRetriesUntilDisconnect) {
  const uint16_t port = FreePort();
  auto client = NewClient(port);
  client->SetReconnectInterval(20);
  client->SetOnDisconnect([&](TConnection&) { Gone.Inc(); });
  client->Connect();
  ASSERT_TRUE(Gone.WaitAtLeast(3));
  const std::string name = client->GetDisplayName();
  // One outage: the first attempt is reported, the ones after it go to DEBUG.
  EXPECT_EQ(Log.Count(name + " connecting...", TLevel::INFO), 1);
  EXPECT_EQ(Log.Count(name + " ESocketError: ", TLevel::ERROR), 1);
  EXPECT_GE(Log.Count(name + " connecting...", TLevel::DEBUG), 2);
  EXPECT_GE(Log.Count(name + " ESocketError: ", TLevel::DEBUG), 2);
  EXPECT_GE(Log.Count(name + " DoDisconnect", TLevel::DEBUG), 3);
  EXPECT_EQ(Log.Count(name + " closed"), 0);  // never Connected
  client->Disconnect();
  const int attempts = Log.Count(name + " connecting...");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several intervals
  EXPECT_EQ(Log.Count(name + " connecting..."), attempts);
}

// An outage is reported once at ERROR; the attempt that connects ends it at INFO, and the
// next outage is reported again.
TEST_F(SocketTest, AnOutageIsReportedOnceAndItsEndAtInfo) {
  const uint16_t port = FreePort();
  auto client = NewClient(port);
  client->SetReconnectInterval(20);
  client->SetOnDisconnect([&](TConnection&) { Gone.Inc(); });
  client->SetOnConnected([&](TClientConnection&) { Connected.Inc(); });
  client->Connect();
  ASSERT_TRUE(Gone.WaitAtLeast(2));
  const std::string name = client->GetDisplayName();
  auto server = NewServer(port);
  server->Start();
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  EXPECT_EQ(Log.Count(name + " connected", TLevel::INFO), 1);
  EXPECT_EQ(Log.Count(name + " ESocketError: ", TLevel::ERROR), 1);
  // The server goes: the lost connection and the refused attempts after it are a new outage.
  const int before = Gone.Get();
  auto accepted = Accepted.Take(0);
  ASSERT_NE(accepted, nullptr);
  server->Stop();
  accepted->Disconnect();
  ASSERT_TRUE(Gone.WaitAtLeast(before + 3));
  EXPECT_EQ(Log.Count(name + " ESocketError: ", TLevel::ERROR), 2);
  client->Disconnect();
}

TEST_F(SocketTest, DisconnectReturnsAtOnceWhenIdleAndALaterConnectWorks) {
  auto never = NewClient(1);
  never->Disconnect();  // never connected: returns at once

  auto server = NewServer();
  server->Start();
  const uint16_t port = server->Port();
  server->Stop();

  auto client = NewClient(port);
  client->SetReconnectInterval(600000);
  client->SetOnDisconnect([&](TConnection&) { Gone.Inc(); });
  client->SetOnConnected([&](TClientConnection&) { Connected.Inc(); });
  client->Connect();
  ASSERT_TRUE(Gone.WaitAtLeast(1));
  client->Disconnect();  // cuts the reconnect wait short

  auto again = NewServer(port);
  again->Start();
  // A Connect is ignored until the loop that the Disconnect ended has left its last step.
  const std::string connecting = client->GetDisplayName() + " connecting...";
  ASSERT_TRUE(test::Eventually([&] {
    client->Connect();
    return Log.Count(connecting) == 2;
  }));
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  EXPECT_TRUE(Accepted.Take());
}

TEST_F(SocketTest, DisconnectRightAfterConnectEndsTheAttempt) {
  auto server = NewServer();
  server->Start();
  for (int i = 0; i < 30; ++i) {
    auto client = NewClient(server->Port());
    client->SetReconnectInterval(20);
    client->Connect();
    client->Disconnect();  // before, during or after the connect: it ends for good
    EXPECT_FALSE(client->Connected());
  }
  // No client tries again: every attempt logged one "connecting...".
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& object : Keep) {
    if (auto client = std::dynamic_pointer_cast<TClientConnection>(object)) {
      EXPECT_EQ(Log.Count(client->GetDisplayName() + " connecting..."), 1);
      EXPECT_FALSE(client->Connected());
    }
  }
}

TEST_F(SocketTest, DisconnectInsideOwnReceiveHandlerDoesNotWait) {
  auto server = NewServer();
  server->Start();
  auto client = NewClient(server->Port());
  client->SetOnConnected([&](TClientConnection&) { Connected.Inc(); });
  client->SetOnReceive([](TConnection& Client, const TBytes&) { Client.Disconnect(); });
  client->SetOnDisconnect([&](TConnection&) { Gone.Inc(); });
  client->Connect();
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  auto accepted = Accepted.Take();
  ASSERT_TRUE(accepted);
  accepted->Send(BytesOf("x"));
  ASSERT_TRUE(Gone.WaitAtLeast(1));
  EXPECT_TRUE(Log.WaitFor(client->GetDisplayName() + " Disconnect... leave"));
  EXPECT_FALSE(client->Connected());
  // Disconnected for good: no new attempt follows.
  EXPECT_EQ(Log.Count(client->GetDisplayName() + " connecting..."), 1);
}

// A send on a closed connection returns false and logs: at DEBUG when the peer closed it
// (its going is no error of the node) or the node disconnected it for good (a stop that a
// receive handler still sending races with), at ERROR when the node closed it otherwise.
TEST_F(SocketTest, SendAfterThePeerWentLogsAndReturns) {
  Configure = [&](TServerConnection& Connection) {
    Connection.SetOnDisconnect([&](TConnection&) { ServerGone.Inc(); });
  };
  auto server = NewServer();
  server->Start();
  auto client = NewClient(server->Port());
  client->Connect();
  auto accepted = Accepted.Take();
  ASSERT_TRUE(accepted);
  client->Disconnect();
  ASSERT_TRUE(ServerGone.WaitAtLeast(1));
  EXPECT_FALSE(accepted->Send(BytesOf("late")));
  const std::string closedText = " ESocketError: Unable to send data when connection is closed";
  EXPECT_EQ(Log.Count(accepted->Name() + closedText, TLevel::DEBUG), 1);
  EXPECT_EQ(Log.Count(accepted->Name() + closedText, TLevel::ERROR), 0);

  auto second = NewClient(server->Port());
  second->Connect();
  auto closedHere = Accepted.Take(1);
  ASSERT_TRUE(closedHere);
  closedHere->Close();
  ASSERT_TRUE(ServerGone.WaitAtLeast(2));
  EXPECT_FALSE(closedHere->Send(BytesOf("late")));
  EXPECT_EQ(Log.Count(closedHere->Name() + closedText, TLevel::ERROR), 1);

  auto third = NewClient(server->Port());
  third->Connect();
  auto disconnected = Accepted.Take(2);
  ASSERT_TRUE(disconnected);
  disconnected->Disconnect();
  ASSERT_TRUE(ServerGone.WaitAtLeast(3));
  EXPECT_FALSE(disconnected->Send(BytesOf("late")));
  EXPECT_EQ(Log.Count(disconnected->Name() + closedText, TLevel::DEBUG), 1);
  EXPECT_EQ(Log.Count(disconnected->Name() + closedText, TLevel::ERROR), 0);
}

TEST_F(SocketTest, AcceptedConnectionFreedInItsOwnDisconnectEvent) {
  auto server = NewServer();
  server->SetOnAccept([&](TSocket Socket) {
    auto connection = TServerConnection::Accept(std::move(Socket));
    connection->SetOnLog(Log.Sink());
    connection->SetOnDisconnect([&](TConnection&) {
      std::lock_guard guard(OwnedLock);
      Owned.reset();  // the last owner lets go inside the event
    });
    {
      std::lock_guard guard(OwnedLock);
      Owned = connection;
      OwnedName = connection->Name();
    }
    connection->BeginReceive();
    Accepts.Inc();
  });
  server->Start();
  auto client = NewClient(server->Port());
  client->Connect();
  ASSERT_TRUE(Accepts.WaitAtLeast(1));
  client->Disconnect();
  ASSERT_TRUE(Log.WaitFor(OwnedName + " destroy"));
  EXPECT_EQ(Log.Count(OwnedName + " closed"), 1);
}

TEST_F(SocketTest, QuietConnectionHasNoReceiveTimeout) {
  Configure = [&](TServerConnection& Connection) {
    Connection.SetOnReceive([&](TConnection&, const TBytes& Bytes) { ServerGot.Add(Bytes); });
  };
  auto server = NewServer();
  server->Start();
  auto client = NewClient(server->Port());
  client->SetOnConnected([&](TClientConnection&) { Connected.Inc(); });
  client->SetOnDisconnect([&](TConnection&) { Gone.Inc(); });
  client->Connect();
  ASSERT_TRUE(Connected.WaitAtLeast(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Gone.Get(), 0);
  EXPECT_TRUE(client->Send(BytesOf("still here")));
  ASSERT_TRUE(ServerGot.WaitSize(10));
  EXPECT_EQ(TextOf(ServerGot.Get()), "still here");
}

TEST_F(SocketTest, SendQueueIsBoundedForAPeerThatDoesNotRead) {
  Configure = [&](TServerConnection& Connection) {
    Connection.SetOnDisconnect([&](TConnection&) { ServerGone.Inc(); });
  };
  auto server = NewServer();
  server->Start();
  // A raw peer that never reads.
  asio::io_context context;
  asio::ip::tcp::socket raw(context);
  raw.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  auto accepted = Accepted.Take();
  ASSERT_TRUE(accepted);

  // The socket takes what fits in its buffers at once; the rest waits in the queue.
  EXPECT_TRUE(accepted->Send(TBytes(MaxSendQueueBytes, 7)));
  const size_t waiting = accepted->QueuedBytes();
  ASSERT_GT(waiting, 0u);
  EXPECT_TRUE(accepted->Send(TBytes(MaxSendQueueBytes - waiting, 7)));  // at the limit
  EXPECT_EQ(accepted->QueuedBytes(), MaxSendQueueBytes);
  EXPECT_TRUE(accepted->Connected());
  EXPECT_FALSE(accepted->Send(TBytes(1, 7)));  // one past it
  EXPECT_EQ(Log.Count(accepted->Name() + " ESocketError: Send queue full", TLevel::ERROR), 1);
  ASSERT_TRUE(ServerGone.WaitAtLeast(1));
  EXPECT_FALSE(accepted->Connected());
}

TEST(TEventTest, ManualReset) {
  TEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  event.Set();
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_TRUE(event.WaitFor(0));  // stays set
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  std::thread setter([&] { event.Set(); });
  event.WaitFor();
  setter.join();
  EXPECT_TRUE(event.IsSet());
}

TEST(ExceptionClassNameTest, NamesWithoutNamespace) {
  EXPECT_EQ(ExceptionClassName(ESocketError("x")), "ESocketError");
  EXPECT_EQ(ExceptionClassName(ERequireException("x", 0)), "ERequireException");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
}

}  // namespace
}  // namespace veltra
