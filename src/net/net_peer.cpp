/*
 * Builds, starts and stops the node's listening servers, outgoing connections and accepted
 * connections, and wires each one to default handlers that call back into the peer. Accepted
 * connections echo whatever they receive and remove themselves from their list when they
 * disconnect. Outgoing connections log what arrives. Every handler captures this, so the
 * destructor clears the three lists before it stops the thread pool.
 */
#include "net/net_peer.h"

#include <cstdio>

namespace veltra {

// The pool starts at construction, so sockets created on Context() have threads to run their
// completions.
TPeer::TPeer(size_t ThreadCount) : FThreads(ThreadCount) { FThreads.Start(); }

TPeer::~TPeer() {
  DoLog("Peer destroying", TLevel::DEBUG);
  // Clearing frees each item through its BeforeDestruction (a disconnect or stop) while the pool
  // still runs.
  FServers.Clear();
  FClients.Clear();
  FServerConnections.Clear();
  // The default handlers use this object: no completion may run once it goes.
  FThreads.Stop();
  DoLog("Peer destroy", TLevel::DEBUG);
}

TLogEvent TPeer::OnLog() const {
  std::lock_guard guard(FLogLock);
  return FOnLog;
}

void TPeer::SetOnLog(TLogEvent Value) {
  std::lock_guard guard(FLogLock);
  FOnLog = std::move(Value);
}

TLogEvent TPeer::Logger() {
  // The lambda captures this, so servers and connections that keep it must not outlive the peer.
  return [this](const std::string& S, TLevel Level) { DoLog(S, Level); };
}

void TPeer::DoLog(const std::string& S, TLevel Level) {
  if (TLogEvent log = OnLog()) {
    log(S, Level);
    return;
  }
  // The lock serialises the stdout fallback, so lines from different threads do not interleave.
  auto guard = Lock(*this);
  std::fwrite(S.data(), 1, S.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::shared_ptr<TSocketServer> TPeer::AddServer(uint16_t Port) {
  auto server = std::make_shared<TSocketServer>(Context());
  FServers.Add(server);
  server->SetPort(Port);
  server->SetOnStop([this](TSocketServer& Server) { ServerStopped(Server); });
  server->SetOnAccept([this](TSocket Socket) { AcceptConnection(std::move(Socket)); });
  server->SetOnLog(Logger());
  return server;
}

std::shared_ptr<TClientConnection> TPeer::AddClient(const std::string& Address, uint16_t Port) {
  auto client = std::make_shared<TClientConnection>(Context());
  FClients.Add(client);
  client->SetAddress(Address);
  client->SetPort(Port);
  client->SetOnReceive([this](TConnection& Client, const TBytes& Bytes) { ClientReceived(Client, Bytes); });
  client->SetOnDisconnect([this](TConnection& Client) { ClientClosed(Client); });
  client->SetOnLog(Logger());
  return client;
}

void TPeer::Start() {
  FStarted = true;
  DoLog("Peer started", TLevel::INFO);
  for (const auto& server : FServers.Items()) server->Start();
  for (const auto& client : FClients.Items()) client->Connect();
}

void TPeer::Stop() {
  // The exchange makes a second Stop, or a Stop before Start, do nothing.
  if (!FStarted.exchange(false)) return;
  for (const auto& server : FServers.Items()) server->Stop();
  for (const auto& client : FClients.Items()) client->Disconnect();
  for (const auto& connection : FServerConnections.Items()) connection->Disconnect();
  DoLog("Peer stopped", TLevel::INFO);
}

void TPeer::ServerStopped(TSocketServer&) {}

void TPeer::AcceptConnection(TSocket Socket) {
  DoLog("+ServerConnection", TLevel::TRACE);
  // BeginReceive comes last, once the list owns the connection and its events are set.
  auto connection = TServerConnection::Accept(std::move(Socket));
  FServerConnections.Add(connection);
  connection->SetOnReceive([this](TConnection& Client, const TBytes& Bytes) { EchoReceived(Client, Bytes); });
  connection->SetOnDisconnect([this](TConnection& Client) { ServerConnectionClosed(Client); });
  connection->SetOnLog(Logger());
  connection->BeginReceive();
}

void TPeer::ServerConnectionClosed(TConnection& Client) {
  DoLog("-ServerConnection", TLevel::TRACE);
  auto* connection = dynamic_cast<TServerConnection*>(&Client);
  // Only accepted connections are kept in FServerConnections, so any other connection fails the
  // Require check.
  Require(connection != nullptr, "Trying to disconnect non server connection!", 0);
  FServerConnections.Remove(connection);
}

void TPeer::EchoReceived(TConnection& Client, const TBytes& Bytes) { Client.Send(Bytes); }

void TPeer::ClientReceived(TConnection&, const TBytes& Bytes) {
  DoLog("<" + std::string(Bytes.begin(), Bytes.end()), TLevel::INFO);
}

void TPeer::ClientClosed(TConnection&) {}

}  // namespace veltra
