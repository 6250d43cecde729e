#pragma once

// TNetCore: the peer network's facade. It builds the peer registry from the settings (one
// outgoing connection per configured node, in random order, and one listening server per
// configured port), puts a protocol handler on every outgoing connection at its first
// connect and on every accepted connection, frees accepted connections' handlers when they
// go, runs every handler's delayed work from one timer thread every 100 ms, and answers the
// handlers' and the node core's questions (INetCore) and the /net statistics.
//
// Threads: Create, Start, Stop and the destructor run on one thread (the main thread). The
// timer thread runs ProcessQueues; the peer's socket threads run the accept and connection
// events and all packet handling; the worker thread runs the handlers' delayed work that
// reads the ledger (the synchronisation request after an answer, the catch-up of a ledger
// state behind its store), which may wait for the ledger long, behind any write, so that it
// holds up neither the timer nor an accept. Stop ends the timer thread and the worker and
// joins them, closes every connection and frees every handler; the destructor then joins the
// socket threads before anything they use goes away.
//
// Lock order: the core's lock, then a handler's queue lock, then a handler's own lock, then
// a connection's send lock. The core's lock is never held while a connection or the ledger
// is waited for, nor is a handler's queue lock (the timer takes both).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/app_intf.h"
#include "net/net_client_handler.h"
#include "net/net_intf.h"
#include "net/net_peer.h"
#include "net/net_server_handler.h"

namespace veltra {

// Milliseconds between two runs of every handler's delayed work.
inline constexpr uint32_t NetTimerInterval = 100;
// The failure of a request that waited on an upstream node when the network stopped.
inline constexpr char NodeStoppingText[] = "Node is stopping";
// The slots of accepted peer connections (ChoosePeerSlot): the connections held at once, and
// among them those whose peer has not proven its key yet.
inline constexpr size_t MaxPeerConnections = 125;
inline constexpr size_t MaxUnprovenPeerConnections = 32;
// The share of one remote address: of all slots, proven or not (no few hosts hold every
// slot), and of the unproven slots (one client cannot take every unproven slot).
inline constexpr size_t MaxPeerConnectionsPerAddress = 16;
inline constexpr size_t MaxUnprovenPeerConnectionsPerAddress = 4;
// The reason logged for a connection closed because a newcomer took its slot.
inline constexpr char PeerSlotTakenText[] = "slot taken by a newcomer";
// Connections closed at a cap are logged with their counts, per cap, at most once per this
// interval.
inline constexpr std::chrono::milliseconds RefusedLogInterval{60000};

// One held slot of an accepted peer connection as the slot rule sees it.
struct TPeerSlot {
  std::string Address;  // the remote address
  bool Proven = false;  // the peer has proven its key
};

// The cap at which the slot rule refuses a newcomer: its address's share of all slots or of
// the unproven ones, or (when its address holds as many as any other) the unproven or the
// total cap.
enum class TPeerCap { AddressShare, AddressUnprovenShare, Unproven, Total };
inline constexpr size_t PeerCapCount = 4;

// What the slot rule makes of a newcomer.
struct TSlotChoice {
  enum class TKind { Take, Evict, Refuse };
  TKind Kind = TKind::Take;
  // Evict: the held slot whose connection is closed for the newcomer.
  size_t Victim = 0;
  // Refuse: the cap that refused it.
  TPeerCap Cap = TPeerCap::Total;
};

// The slot rule of the peer port: where a connection newly accepted from Address goes, given
// the slots held now (Held, oldest first). Refused when its address holds its share of all
// slots or of the unproven ones. When every unproven slot is held, it takes the slot of the
// oldest unproven connection among the addresses that hold the most unproven slots; when every
// slot is held, a slot of the address that holds the most slots (of those tied, the one that
// came last, so the peers that have held their slots longest go last; within it its oldest
// unproven connection, else its newest). A newcomer takes a slot only from an address that
// holds more than its own address (else it is refused), so no set of addresses keeps every
// other address out, and a churn of connections that never prove their keys takes from the
// addresses that hold the most, not from a peer that proves its key at once.
TSlotChoice ChoosePeerSlot(const std::vector<TPeerSlot>& Held, const std::string& Address);

// Where the network core reads its configuration, at each Start: the upstream nodes
// ("host:port" entries) and the listening entries ("[host]:port"; the host is ignored, the
// port is opened on all local interfaces).
struct TNetSettings {
  std::function<std::vector<std::string>()> Nodes;
  std::function<std::vector<std::string>()> Servers;
};

// The port of a "host:port" entry: the text after the first ':' up to the next one, read
// as a 32-bit integer (decimal with an optional sign, or hexadecimal after "$" or "0x"),
// of which the low 16 bits count. An entry without ':' or with a port text that is no such
// integer raises an Exception naming the entry.
uint16_t PortOfEntry(const std::string& Entry);
// The host of a "host:port" entry: the text before the first ':'.
std::string HostOfEntry(const std::string& Entry);

class TNetCore : public INetCore, public TLockable {
 public:
  // Nothing is opened; the peer's socket threads are running idle.
  explicit TNetCore(TNetSettings Settings, size_t ThreadCount = DefaultSocketThreads);
  // Stop, then the socket threads are joined.
  ~TNetCore() override;
  TNetCore(const TNetCore&) = delete;
  TNetCore& operator=(const TNetCore&) = delete;

  // Builds the network from the settings and starts it: one outgoing connection per
  // distinct host and port of the node list. An invalid entry or a port that cannot be
  // listened on raises; the timer is then not started.
  void Start();
  // Stops and frees every connection and handler. Requests waiting on an upstream node
  // fail first, with EServiceUnavailable NodeStoppingText, and so do the ones sent from
  // then on. A second call does nothing.
  void Stop();

  // Writes S at Level to the process log.
  static void DoLog(const std::string& S, TLevel Level);

  // INetCore
  bool ServerConnectionExists(const TPublicKey& PubKey) override;
  TBytes SendRequestToAnyServer(TPacketType PacketType, const TBytes& Body) override;
  std::vector<std::shared_ptr<IConnection>> GetValidators(const TPublicKey& IgnorePubKey) override;
  std::shared_ptr<IConnection> GetAnyServer(bool Required) override;

  // One entry per client handler (the connections this node opened), in registry order.
  std::vector<TNetNode> GetServerStats();
  // One entry per server handler (the connections other nodes opened to this node).
  std::vector<TNetNode> GetClientsStats();

  // The peer registry (tests: the listening port that the system chose).
  TPeer& Peer() { return *FPeer; }
  // Snapshots of the two registries.
  std::vector<std::shared_ptr<TClientHandler>> ClientHandlers();
  std::vector<std::shared_ptr<TServerHandler>> ServerHandlers();

  // The timer step: every handler's due delayed work, client handlers first, and the close
  // of connections whose unfinished frame has stalled or whose synchronisation request has
  // gone unanswered too long.
  void ProcessQueues();
  // Runs Work on the worker thread, after the work given before it (dropped when the core
  // is stopping or stopped). For work that may wait for the ledger.
  void RunOnWorker(TProc Work);

 private:
  void ClientConnected(TClientConnection& Sender);
  void ClientConnectionFailed(TConnection& Sender);
  void AcceptConnection(TSocket Socket);
  void ServerConnectionClosed(TConnection& Sender);
  // The slot rule for a connection accepted from Address, over the server handlers held now
  // (the core's lock held).
  TSlotChoice ChooseSlot(const std::string& Address) const;
  // Counts a connection closed at Cap (when given) and logs what is counted once the
  // interval since the last such line has passed. The core's lock held.
  void NoteRefused(std::optional<TPeerCap> Cap);
  std::vector<std::shared_ptr<TClientHandler>> GetPassedClientHandlers();
  // The synchronising connection was lost: another approved one takes the role.
  void HandOverSync();
  void TimerLoop();
  void StopTimer();
  void WorkerLoop();
  // Ends the worker after the work it is running; the work not begun is dropped.
  void StopWorker();

  TNetSettings FSettings;
  std::unique_ptr<TPeer> FPeer;
  std::vector<std::shared_ptr<TClientHandler>> FClientHandlers;  // the core's lock
  std::vector<std::shared_ptr<TServerHandler>> FServerHandlers;  // the core's lock
  std::mt19937_64 FRandom;                                       // the core's lock
  std::atomic<bool> FStopping{false};                            // from Stop until the next Start
  std::array<uint64_t, PeerCapCount> FRefused{};                 // the core's lock; per cap, not yet logged
  std::chrono::steady_clock::time_point FRefusedLogged{};        // the core's lock

  std::mutex FTimerLock;
  std::condition_variable FTimerEvent;
  bool FTimerStop = false;  // FTimerLock
  std::thread FTimer;

  std::mutex FWorkerLock;
  std::condition_variable FWorkerEvent;
  std::deque<TProc> FWorkerQueue;  // FWorkerLock
  bool FWorkerStop = true;         // FWorkerLock
  std::thread FWorker;
};

}  // namespace veltra
