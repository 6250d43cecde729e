#pragma once

// TPeer: the registry of the node's sockets. It holds the listening servers, the outgoing
// connections and the connections its own accept handler took, creates them with default
// event handlers, starts and stops them, and owns them through three TSafeLists. It also
// owns the pool of threads that runs their completions (Threads()): every socket of the
// peer network is created on Context(), and the pool is joined when the peer is destroyed,
// after its lists are freed. Whoever keeps connections of the peer's context elsewhere
// (protocol handlers) frees them before the peer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/app_types.h"
#include "net/net_list.h"
#include "net/net_socket_a.h"

namespace veltra {

class TPeer : public TLockable {
 public:
  explicit TPeer(size_t ThreadCount = DefaultSocketThreads);
  ~TPeer();
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  asio::io_context& Context() { return FThreads.Context(); }
  TSocketThreads& Threads() { return FThreads; }

  TSafeList<TSocketServer>& Servers() { return FServers; }
  TSafeList<TClientConnection>& Clients() { return FClients; }
  TSafeList<TServerConnection>& ServerConnections() { return FServerConnections; }
  bool Started() const { return FStarted; }
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent Value);

  // A server on Port with the peer's default OnStop, OnAccept and OnLog; the list owns it,
  // the caller may replace its events.
  std::shared_ptr<TSocketServer> AddServer(uint16_t Port);
  // An outgoing connection to Address:Port with the default OnReceive, OnDisconnect and
  // OnLog (OnConnected unset); the list owns it.
  std::shared_ptr<TClientConnection> AddClient(const std::string& Address, uint16_t Port);

  // Every server listens (in order), then every client connects. A server that cannot
  // listen raises; the ones after it are not started.
  void Start();
  // Only when started: servers stop, client connections and accepted connections are
  // disconnected for good. The objects stay in their lists.
  void Stop();

  // With OnLog set: passes S and Level on; otherwise prints S as one line on stdout.
  void DoLog(const std::string& S, TLevel Level);

  // The default handlers.
  void ServerStopped(TSocketServer& Server);
  void AcceptConnection(TSocket Socket);
  void ServerConnectionClosed(TConnection& Client);
  void EchoReceived(TConnection& Client, const TBytes& Bytes);
  void ClientReceived(TConnection& Client, const TBytes& Bytes);
  void ClientClosed(TConnection& Client);

 private:
  TLogEvent Logger();

  // Declared first: destroyed last, after the lists have freed their sockets.
  TSocketThreads FThreads;
  TSafeList<TSocketServer> FServers;
  TSafeList<TClientConnection> FClients;
  TSafeList<TServerConnection> FServerConnections;
  std::atomic<bool> FStarted{false};
  mutable std::mutex FLogLock;
  TLogEvent FOnLog;
};

}  // namespace veltra
