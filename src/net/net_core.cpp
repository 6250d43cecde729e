/*
 * Runs the node's network side: it connects out to the nodes named in the settings, listens on the
 * configured ports, and keeps one handler per connection, a TClientHandler for each outgoing link
 * and a TServerHandler for each accepted one. Two threads of its own serve the handlers: a timer
 * that every NetTimerInterval runs the queues and checks of all handlers under the core's lock,
 * and a worker that runs, one at a time and outside every network lock, the ledger work client
 * handlers hand it. Accepted connections are given slots by ChoosePeerSlot, which may refuse the
 * newcomer or evict an older connection. Start wires clients, servers, peer, worker and timer in
 * that order; Stop takes them down so that no thread still uses a handler when it is freed.
 */
#include "net/net_core.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <utility>

#include "common/app_exceptions.h"

#include "common/app_logs.h"
#include "common/app_text.h"

namespace veltra {

namespace {

// Never returns: Fail ends the parse, so callers need no value after it.
[[noreturn]] void InvalidInteger(const std::string& Text) {
  Fail("'" + Text + "' is not a valid integer value");
}

// A 32-bit integer text: decimal with an optional sign, or hexadecimal after "$" or "0x"
// (up to 8 digits, taken as the 32-bit pattern).
int32_t StrToInt(const std::string& Text) {
  // Examples: "$FFFFFFFF" gives -1 (the 32-bit pattern), "-0x1" gives -1, "-2147483648" gives
  // INT32_MIN, while "2147483648" is rejected at the final range check.
  size_t i = 0;
  bool negative = false;
  if (i < Text.size() && (Text[i] == '-' || Text[i] == '+')) negative = Text[i++] == '-';
  bool hex = false;
  if (i < Text.size() && Text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < Text.size() && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // An empty text, a lone sign or a hex prefix with no digits is rejected here.
  if (i >= Text.size()) InvalidInteger(Text);
  int64_t value = 0;
  for (; i < Text.size(); ++i) {
    const int digit = hex ? HexDigitValue(Text[i]) : (Text[i] >= '0' && Text[i] <= '9' ? Text[i] - '0' : -1);
    if (digit < 0) InvalidInteger(Text);
    value = value * (hex ? 16 : 10) + digit;
    // Checked per digit so the int64 never overflows; the decimal bound is 2^31 rather than 2^31-1
    // so that a negative text can reach INT32_MIN.
    if (value > (hex ? int64_t{0xFFFFFFFF} : int64_t{0x80000000})) InvalidInteger(Text);
  }
  // Hex digits above 0x7FFFFFFF wrap to negative before any sign is applied, so "-$FFFFFFFF" gives
  // 1.
  if (hex) value = static_cast<int32_t>(static_cast<uint32_t>(value));
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) InvalidInteger(Text);
  return static_cast<int32_t>(value);
}

}  // namespace

// Without a colon the whole entry is the host.
std::string HostOfEntry(const std::string& Entry) { return Entry.substr(0, Entry.find(':')); }

// The port is the text between the first colon and the next one ("host:8080:x" gives "8080"); the
// parsed value keeps only its low 16 bits, so "70000" gives 4464 and "-1" gives 65535.
uint16_t PortOfEntry(const std::string& Entry) {
  const size_t colon = Entry.find(':');
  if (colon == std::string::npos) Fail("'" + Entry + "' has no port: \"host:port\" expected");
  const size_t next = Entry.find(':', colon + 1);
  const std::string port =
      Entry.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return static_cast<uint16_t>(static_cast<uint32_t>(StrToInt(port)) & 0xFFFFu);
}

// The random engine is seeded once here and used by GetAnyServer under the core's lock.
TNetCore::TNetCore(TNetSettings Settings, size_t ThreadCount)
    : FSettings(std::move(Settings)),
      FPeer(std::make_unique<TPeer>(ThreadCount)),
      FRandom(std::random_device{}()) {
  FPeer->SetOnLog(&TNetCore::DoLog);
}

// Stop runs first so the timer and worker have ended and the handlers are gone before the peer's
// threads are joined.
TNetCore::~TNetCore() {
  Stop();
  // Joins the socket threads: nothing of this object is used once they are gone.
  FPeer.reset();
}

void TNetCore::DoLog(const std::string& S, TLevel Level) { Log(S, Level); }

void TNetCore::Start() {
  FStopping.store(false);
  // Nodes and Servers are optional callbacks; the node list is shuffled so the upstreams are not
  // always connected in the same order.
  std::vector<std::string> nodes = FSettings.Nodes ? FSettings.Nodes() : std::vector<std::string>{};
  TCode::Shuffle(nodes);
  std::vector<std::pair<std::string, uint16_t>> added;
  for (const std::string& entry : nodes) {
    const uint16_t port = PortOfEntry(entry);
    // A node named twice is connected once: a second connection with the same key would
    // only be refused by it.
    const auto target = std::make_pair(HostOfEntry(entry), port);
    // Duplicates are compared by host and port, so "a:1" and "a:1:x" count as one node.
    if (std::find(added.begin(), added.end(), target) != added.end()) continue;
    added.push_back(target);
    auto client = FPeer->AddClient(HostOfEntry(entry), port);
    client->SetOnConnected([this](TClientConnection& Sender) { ClientConnected(Sender); });
    client->SetOnDisconnect([this](TConnection& Sender) { ClientConnectionFailed(Sender); });
    client->SetOnLog(&TNetCore::DoLog);
  }
  const std::vector<std::string> servers =
      FSettings.Servers ? FSettings.Servers() : std::vector<std::string>{};
  for (const std::string& entry : servers) {
    auto server = FPeer->AddServer(PortOfEntry(entry));
    server->SetOnAccept([this](TSocket Socket) { AcceptConnection(std::move(Socket)); });
    server->SetOnLog(&TNetCore::DoLog);
  }
  // With no upstream nodes at all, the UI is told of a change right away.
  if (FPeer->Clients().Count() == 0) {
    if (auto ui = UI()) ui->DataChange();
  }
  FPeer->Start();
  {
    std::lock_guard guard(FWorkerLock);
    // Both stop flags are cleared before their threads start, so a Start after a Stop runs the
    // loops again.
    FWorkerStop = false;
  }
  FWorker = std::thread([this] { WorkerLoop(); });
  {
    std::lock_guard guard(FTimerLock);
    FTimerStop = false;
  }
  FTimer = std::thread([this] { TimerLoop(); });
}

// Work handed in after StopWorker is dropped without running.
void TNetCore::RunOnWorker(TProc Work) {
  {
    std::lock_guard guard(FWorkerLock);
    if (FWorkerStop) return;
    FWorkerQueue.push_back(std::move(Work));
  }
  FWorkerEvent.notify_all();
}

void TNetCore::WorkerLoop() {
  std::unique_lock guard(FWorkerLock);
  while (true) {
    // The stop flag wins over a non-empty queue: work still queued at the stop is not run.
    FWorkerEvent.wait(guard, [this] { return FWorkerStop || !FWorkerQueue.empty(); });
    if (FWorkerStop) break;
    TProc work = std::move(FWorkerQueue.front());
    FWorkerQueue.pop_front();
    // The lock is released while work runs, so RunOnWorker can queue more meanwhile and work may
    // take long.
    guard.unlock();
    try {
      if (work) work();
    } catch (const std::exception& E) {
      DoLog("Network worker exception: " + std::string(E.what()), TLevel::ERROR);
    }
    work = nullptr;  // what it holds goes here, not under the lock
    guard.lock();
  }
}

void TNetCore::StopWorker() {
  // The dropped work is moved into a local queue and destroyed when this method returns, after the
  // join and outside the lock.
  std::deque<TProc> dropped;
  {
    std::lock_guard guard(FWorkerLock);
    FWorkerStop = true;
    dropped.swap(FWorkerQueue);
  }
  FWorkerEvent.notify_all();
  if (FWorker.joinable()) FWorker.join();
}

void TNetCore::TimerLoop() {
  std::unique_lock guard(FTimerLock);
  while (!FTimerStop) {
    // Returns true only when woken by the stop; otherwise a pass runs after each interval.
    if (FTimerEvent.wait_for(guard, std::chrono::milliseconds(NetTimerInterval),
                             [this] { return FTimerStop; }))
      break;
    guard.unlock();
    // The pass runs without the timer's lock so StopTimer can set the flag meanwhile; an exception
    // is logged and the loop goes on.
    try {
      ProcessQueues();
    } catch (const std::exception& E) {
      DoLog("Network timer exception: " + std::string(E.what()), TLevel::ERROR);
    }
    guard.lock();
  }
}

void TNetCore::StopTimer() {
  {
    std::lock_guard guard(FTimerLock);
    FTimerStop = true;
  }
  FTimerEvent.notify_all();
  // A pass that began before the stop ends before anything it uses is freed.
  if (FTimer.joinable()) FTimer.join();
}

void TNetCore::ProcessQueues() {
  // The core's lock is held across every handler's checks; only client handlers have their sync
  // answers checked.
  auto guard = Lock(*this);
  // With no new refusal, this only flushes the refusal counts once their log interval has passed.
  NoteRefused(std::nullopt);
  for (const auto& handler : FClientHandlers) {
    handler->DoQueue();
    handler->CheckFrameProgress();
    handler->CheckSyncAnswer();
  }
  for (const auto& handler : FServerHandlers) {
    handler->DoQueue();
    handler->CheckFrameProgress();
  }
}

void TNetCore::Stop() {
  // Callers waiting on an upstream answer are told first, while their own connections
  // (HTTP clients, downstream nodes) are still there to hear it.
  FStopping.store(true);
  // ClientHandlers copies the list under the lock, so the failures are raised without holding it.
  for (const auto& handler : ClientHandlers()) handler->FailPendingRequests(NodeStoppingText);
  StopTimer();
  // After the timer, which hands it work; the work that runs is waited for.
  StopWorker();
  {
    auto guard = Lock(*this);
    // Cleared receive callbacks keep any later receive step from reaching a handler that is about
    // to be freed.
    for (const auto& handler : FClientHandlers) handler->Client()->SetOnReceive(nullptr);
    for (const auto& handler : FServerHandlers) handler->Client()->SetOnReceive(nullptr);
  }
  FPeer->Stop();
  FPeer->Clients().Clear();
  FPeer->Servers().Clear();
  std::vector<std::shared_ptr<TClientHandler>> clients;
  std::vector<std::shared_ptr<TServerHandler>> servers;
  {
    auto guard = Lock(*this);
    // The lists are emptied under the lock; everything after works on the local copies.
    clients.swap(FClientHandlers);
    servers.swap(FServerHandlers);
  }
  // Outside the core's lock: a receive step that waits for the lock finishes first.
  for (const auto& handler : servers) {
    // The disconnect callback is dropped first so ServerConnectionClosed is not entered for a
    // handler already taken off the list.
    handler->Client()->SetOnDisconnect(nullptr);
    handler->Client()->Disconnect();
  }
  clients.clear();
  servers.clear();
}

void TNetCore::ClientConnected(TClientConnection& Sender) {
  auto connection = std::static_pointer_cast<TClientConnection>(Sender.shared_from_this());
  // A new handler is made on each connect event and given its sync hand-over and ledger runner
  // before the core's list can reach it.
  auto handler = TCustomHandler::New<TClientHandler>(connection, this);
  handler->SetOnLog(&TNetCore::DoLog);
  handler->SetOnSyncLost([this] { HandOverSync(); });
  handler->SetLedgerRunner([this](TProc Work) { RunOnWorker(std::move(Work)); });
  auto guard = Lock(*this);
  FClientHandlers.push_back(std::move(handler));
}

void TNetCore::ClientConnectionFailed(TConnection& Sender) {
  if (auto ui = UI()) ui->DoConnectionFailed(static_cast<TClientConnection&>(Sender).Address());
}

// The checks run in order: the address's total share, its unproven share, the global unproven cap,
// then the total cap. With an unproven cap of 2, Held = [A unproven, B proven, B unproven] and
// newcomer C: unproven is 2, A and B each hold one unproven slot, C holds none, so slot 0 (A) is
// evicted.
TSlotChoice ChoosePeerSlot(const std::vector<TPeerSlot>& Held, const std::string& Address) {
  // What each address holds, and where its first slot lies.
  struct TShare {
    size_t All = 0, Unproven = 0, First = 0;
  };
  std::map<std::string, TShare> shares;
  size_t unproven = 0;
  for (size_t i = 0; i < Held.size(); ++i) {
    const auto [it, added] = shares.try_emplace(Held[i].Address);
    // First is the index of the address's first slot in Held, which lists the oldest connection
    // first.
    if (added) it->second.First = i;
    ++it->second.All;
    if (!Held[i].Proven) {
      ++it->second.Unproven;
      ++unproven;
    }
  }
  const auto found = shares.find(Address);
  // An address not yet held counts as holding nothing.
  const TShare own = found == shares.end() ? TShare{} : found->second;
  const auto refuse = [](TPeerCap Cap) { return TSlotChoice{TSlotChoice::TKind::Refuse, 0, Cap}; };
  if (own.All >= MaxPeerConnectionsPerAddress) return refuse(TPeerCap::AddressShare);
  if (own.Unproven >= MaxUnprovenPeerConnectionsPerAddress) return refuse(TPeerCap::AddressUnprovenShare);

  if (unproven >= MaxUnprovenPeerConnections) {
    // The oldest unproven connection of the addresses that hold the most unproven slots.
    size_t most = 0;
    for (const auto& [address, share] : shares) most = std::max(most, share.Unproven);
    // A newcomer whose address already holds as many unproven slots as the most is refused rather
    // than evicting someone else.
    if (own.Unproven >= most) return refuse(TPeerCap::Unproven);
    for (size_t i = 0; i < Held.size(); ++i)
      if (!Held[i].Proven && shares[Held[i].Address].Unproven == most) return {TSlotChoice::TKind::Evict, i};
  }

  if (Held.size() >= MaxPeerConnections) {
    // Of the addresses that hold the most slots, the one whose first slot came last.
    size_t most = 0;
    for (const auto& [address, share] : shares) most = std::max(most, share.All);
    if (own.All >= most) return refuse(TPeerCap::Total);
    const std::string* chosen = nullptr;
    size_t first = 0;
    for (const auto& [address, share] : shares) {
      // Addresses differ, so no two share a First; among the top holders the one with the largest
      // First wins.
      if (share.All != most || (chosen && share.First < first)) continue;
      chosen = &address;
      first = share.First;
    }
    // Its oldest unproven connection, else its newest.
    size_t victim = first;
    for (size_t i = first; i < Held.size(); ++i) {
      if (Held[i].Address != *chosen) continue;
      victim = i;
      if (!Held[i].Proven) break;
    }
    return {TSlotChoice::TKind::Evict, victim};
  }
  return {TSlotChoice::TKind::Take};
}

// Proven means the handler's state is Passed; the caller holds the core's lock, as
// AcceptConnection does.
TSlotChoice TNetCore::ChooseSlot(const std::string& Address) const {
  std::vector<TPeerSlot> held;
  held.reserve(FServerHandlers.size());
  for (const auto& handler : FServerHandlers)
    held.push_back({handler->RemoteHost(), handler->State() == TConnectionState::Passed});
  return ChoosePeerSlot(held, Address);
}

// Counts are kept until logged; a log line goes out at most once per RefusedLogInterval, and the
// first one at once because the zero time point marks that none was logged yet.
void TNetCore::NoteRefused(std::optional<TPeerCap> Cap) {
  if (Cap) ++FRefused[static_cast<size_t>(*Cap)];
  if (std::all_of(FRefused.begin(), FRefused.end(), [](uint64_t Count) { return Count == 0; })) return;
  const auto now = std::chrono::steady_clock::now();
  if (FRefusedLogged != std::chrono::steady_clock::time_point{} && now - FRefusedLogged < RefusedLogInterval)
    return;
  static constexpr struct {
    const char* Name;
    size_t Limit;
  } caps[PeerCapCount] = {{"the per-address share", MaxPeerConnectionsPerAddress},
                          {"the per-address share of unproven slots", MaxUnprovenPeerConnectionsPerAddress},
                          {"the unproven cap", MaxUnprovenPeerConnections},
                          {"the total cap", MaxPeerConnections}};
  std::string counts;
  for (size_t i = 0; i < PeerCapCount; ++i) {
    if (FRefused[i] == 0) continue;
    counts += (counts.empty() ? "" : ", ") + std::to_string(FRefused[i]) + " at " + caps[i].Name + " (" +
              std::to_string(caps[i].Limit) + ")";
  }
  DoLog("Peer connections closed at a cap: " + counts, TLevel::INFO);
  FRefused.fill(0);
  FRefusedLogged = now;
}

void TNetCore::AcceptConnection(TSocket Socket) {
  std::error_code error;
  const asio::ip::tcp::endpoint remote = Socket.remote_endpoint(error);
  // When the endpoint cannot be read, the address is empty and every such connection shares that
  // one address's slots.
  const std::string address = error ? std::string() : remote.address().to_string();
  // The connection whose slot the newcomer takes: closed outside the core's lock, and freed
  // when this step ends.
  std::shared_ptr<TServerHandler> evicted;
  // Declared before the guard, so it runs after the lock is released when the step ends; it still
  // runs when the newcomer fails after an eviction.
  auto closeEvicted = Defer([&] {
    if (!evicted) return;
    DoLog("Close connection (" + std::string(PeerSlotTakenText) + " from " + address + ") " +
              evicted->ReceiverName() + " of " + evicted->RemoteHost(),
          evicted->ChurnLevel());
    evicted->Client()->Close();
  });
  std::shared_ptr<TServerHandler> handler;
  // The slot is chosen and taken under one hold of the core's lock: the accepts of other
  // listeners, on other threads, see it taken.
  auto guard = Lock(*this);
  const TSlotChoice choice = ChooseSlot(address);
  if (choice.Kind == TSlotChoice::TKind::Refuse) {
    std::error_code ignored;
    Socket.close(ignored);
    NoteRefused(choice.Cap);
    return;
  }
  if (choice.Kind == TSlotChoice::TKind::Evict) {
    // The victim leaves the list under the lock, so other accepts no longer count its slot.
    evicted = FServerHandlers[choice.Victim];
    FServerHandlers.erase(FServerHandlers.begin() + static_cast<std::ptrdiff_t>(choice.Victim));
  }
  try {
    auto connection = TServerConnection::Accept(std::move(Socket));
    connection->SetOnDisconnect([this](TConnection& Sender) { ServerConnectionClosed(Sender); });
    connection->SetOnLog(&TNetCore::DoLog);
    handler = TCustomHandler::New<TServerHandler>(connection, this);
    handler->SetOnLog(&TNetCore::DoLog);
    handler->SetRemoteHost(address);
    handler->SetFrameBudget(&PeerFrameBudget());
    handler->SetSendBudget(&PeerSendBudget());
    FServerHandlers.push_back(handler);
    DoLog("ServerHandlers: " + std::to_string(FServerHandlers.size()), TLevel::DEBUG);
    // The node speaks first (its version and the sample to sign), before the connection's
    // first receive step, which may read a broken frame and close it at once.
    handler->Start();
    connection->BeginReceive();
  } catch (const std::exception& E) {
    // A connection that failed on its way in (reset by its peer at once) goes; the server
    // keeps accepting.
    DoLog("Accept connection failed: " + std::string(E.what()), TLevel::ERROR);
    // A failure before the handler existed added nothing to the list.
    if (!handler) return;
    std::erase(FServerHandlers, handler);
    DoLog("ServerHandlers: " + std::to_string(FServerHandlers.size()), TLevel::DEBUG);
  }
}

void TNetCore::ServerConnectionClosed(TConnection& Sender) {
  // Handlers are matched by connection pointer; one already evicted or swapped out by Stop is not
  // found and nothing happens.
  if (!AppCore()) return;  // shutting down: Stop frees the handlers
  std::shared_ptr<TServerHandler> handler;
  {
    auto guard = Lock(*this);
    for (auto it = FServerHandlers.begin(); it != FServerHandlers.end(); ++it) {
      if ((*it)->Client().get() != &Sender) continue;
      handler = std::move(*it);
      FServerHandlers.erase(it);
      // Only approved connections are logged as lost.
      if (handler->State() == TConnectionState::Passed)
        DoLog("Connection " + handler->ReceiverName() + " lost", TLevel::INFO);
      DoLog("ServerHandlers: " + std::to_string(FServerHandlers.size()), handler->ChurnLevel());
      break;
    }
  }
  // The handler (and with it the connection, once this step ends) goes here.
}

std::vector<std::shared_ptr<TClientHandler>> TNetCore::GetPassedClientHandlers() {
  auto guard = Lock(*this);
  std::vector<std::shared_ptr<TClientHandler>> passed;
  for (const auto& handler : FClientHandlers)
    if (handler->State() == TConnectionState::Passed) passed.push_back(handler);
  return passed;
}

// The passed list is copied under the lock and the pick made under it again, so a returned handler
// may have closed meanwhile, but it stays alive through its shared pointer.
std::shared_ptr<IConnection> TNetCore::GetAnyServer(bool Required) {
  const auto passed = GetPassedClientHandlers();
  if (passed.empty()) {
    if (Required) Fail("No connected clients");
    return nullptr;
  }
  auto guard = Lock(*this);
  std::uniform_int_distribution<size_t> pick(0, passed.size() - 1);
  return passed[pick(FRandom)];
}

// The first approved connection that takes the role ends the search; during a stop nobody takes
// it.
void TNetCore::HandOverSync() {
  if (FStopping.load()) return;
  for (const auto& handler : GetPassedClientHandlers())
    if (handler->TakeSyncRole()) return;
}

TBytes TNetCore::SendRequestToAnyServer(TPacketType PacketType, const TBytes& Body) {
  if (FStopping.load()) throw EServiceUnavailable(NodeStoppingText);
  std::shared_ptr<IConnection> connection = GetAnyServer(true);
  DoLog("Send transaction to " + connection->ReceiverName(), TLevel::INFO);
  try {
    return connection->DoRequest(PacketType, Body);
  } catch (const ERequestTimeout&) {
    throw;
  } catch (const Exception&) {
    // The answer will not come because the node stops, not because the upstream refused.
    if (FStopping.load()) throw EServiceUnavailable(NodeStoppingText);
    throw;
  }
}

bool TNetCore::ServerConnectionExists(const TPublicKey& PubKey) {
  auto guard = Lock(*this);
  for (const auto& handler : FServerHandlers) {
    // The first handler with this key is pinged and ends the search.
    if (handler->PubKey() == PubKey) {
      handler->Ping();
      return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<IConnection>> TNetCore::GetValidators(const TPublicKey& IgnorePubKey) {
  std::vector<std::shared_ptr<IConnection>> validators;
  std::string text;
  {
    auto guard = Lock(*this);
    for (const auto& handler : FServerHandlers) {
      const TPublicKey key = handler->PubKey();
      // Skipped: handlers without a key, with the ignored key, or not yet approved; the log and
      // the shuffle happen outside the lock.
      if (key.IsEmpty() || key == IgnorePubKey || handler->State() != TConnectionState::Passed) continue;
      text += " " + handler->ShortAddress();
      validators.push_back(handler);
    }
  }
  DoLog("Validators list:" + text, TLevel::INFO);
  TCode::Shuffle(validators);
  return validators;
}

// Reports the outgoing links (the upstream servers); GetClientsStats reports the accepted ones.
std::vector<TNetNode> TNetCore::GetServerStats() {
  auto guard = Lock(*this);
  std::vector<TNetNode> nodes;
  for (const auto& handler : FClientHandlers) nodes.push_back({handler->ReceiverName(), handler->State()});
  return nodes;
}

std::vector<TNetNode> TNetCore::GetClientsStats() {
  auto guard = Lock(*this);
  std::vector<TNetNode> nodes;
  for (const auto& handler : FServerHandlers) nodes.push_back({handler->ReceiverName(), handler->State()});
  return nodes;
}

std::vector<std::shared_ptr<TClientHandler>> TNetCore::ClientHandlers() {
  auto guard = Lock(*this);
  return FClientHandlers;
}

std::vector<std::shared_ptr<TServerHandler>> TNetCore::ServerHandlers() {
  auto guard = Lock(*this);
  return FServerHandlers;
}

}  // namespace veltra
