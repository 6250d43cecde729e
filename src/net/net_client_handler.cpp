#include "net/net_client_handler.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <mutex>

#include "common/app_exceptions.h"
#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"

namespace veltra {

namespace {

// The client handler that drives the synchronisation of the process. Only compared and
// swapped, never followed: a handler gives the role up before it goes away.
std::atomic<TClientHandler*> GSyncHandler{nullptr};

std::mutex GSyncRoleClaimHookLock;
std::function<void(TClientHandler&)> GSyncRoleClaimHook;  // tests only; GSyncRoleClaimHookLock

std::string TextOf(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

}  // namespace

uint64_t NextSyncRetryDelay(uint64_t Last) {
  if (Last == 0) return SyncRetryFirstDelay;
  return Last >= SyncRetryMaxDelay / 2 ? SyncRetryMaxDelay : Last * 2;
}

bool IsSignSample(const TBytes& Sample) {
  if (Sample.size() != SignSampleSize) return false;
  for (uint8_t c : Sample) {
    if (c == 0 || std::strchr(SignSampleAlphabet, c) == nullptr) return false;
  }
  return true;
}

uint32_t RefusedReconnectPause(uint32_t Previous) {
  if (Previous < RefusedReconnectFirstPause) return RefusedReconnectFirstPause;
  return Previous >= RefusedReconnectMaxPause / 2 ? RefusedReconnectMaxPause : Previous * 2;
}

TClientHandler::TClientHandler(std::shared_ptr<TClientConnection> Client, INetCore* NetCore)
    : TCustomHandler(Client, NetCore) {
  SetReceiverName(Client->Address());
  Reset();
}

TClientHandler::~TClientHandler() {
  TClientHandler* self = this;
  GSyncHandler.compare_exchange_strong(self, nullptr);
}

TClientHandler* TClientHandler::SyncHandler() { return GSyncHandler.load(); }

TClientConnection& TClientHandler::Connection() const { return static_cast<TClientConnection&>(*FClient); }

void TClientHandler::AfterConstruction() {
  TCustomHandler::AfterConstruction();
  std::weak_ptr<TClientHandler> weak = WeakSelf<TClientHandler>();
  Connection().SetOnConnected([weak](TClientConnection&) {
    if (auto self = weak.lock()) self->DoClientConnected();
  });
  Connection().SetOnDisconnect([weak](TConnection&) {
    if (auto self = weak.lock()) self->DoClientDisconnect();
  });
}

void TClientHandler::Reset() {
  SetState(TConnectionState::None);
  // Callers waiting on this connection learn at once that their answer will not come.
  FailPendingRequests("Connection lost");
  ClearData();
  ClearQueue();
  FSynchronized.store(false);
  FSampleSigned.store(false);
  FSyncRetryDelay.store(0);
  FSyncAnswerAwaited.store(false);
  FCatchUpQueued.store(false);
}

bool TClientHandler::IsSyncHandler() const { return GSyncHandler.load() == this; }

void TClientHandler::SetSynchronized(bool Value) {
  if (FSynchronized.exchange(Value) == Value) return;
  if (Value) DoLog("Blockchain synchronized from " + ReceiverName(), TLevel::INFO);
  if (auto core = AppCore()) core->SetBlockchainSynchronized(Value);
}

void TClientHandler::SendSyncRequest() { SendSyncRequestIn(QueueGeneration()); }

void TClientHandler::SendSyncRequestIn(uint64_t Generation) {
  // While the ledger state is behind its store nothing more is asked for.
  if (!IsSyncHandler() || FCatchUpQueued.load() || QueueGeneration() != Generation) return;
  auto core = AppCore();
  if (!core) return;
  // May wait behind a write: no lock of the network is held here.
  const uint64_t count = static_cast<uint64_t>(core->RecordsCount());
  // The request carries the count read just now, and its answer is awaited from now on; a
  // link reset meanwhile has started a loop of its own.
  RunInQueueGeneration(Generation, [&] {
    if (!IsSyncHandler() || FCatchUpQueued.load()) return;
    FSyncRequestCount.store(count);
    FSyncRequestTime.store(StopwatchMilliseconds());
    FSyncAnswerAwaited.store(true);
    SendResponse(TPacketType::SyncRequest, TCode::BytesOf(count));
  });
}

void TClientHandler::RunLedgerWork(void (TClientHandler::*Work)(uint64_t Generation)) {
  // Run by a due task, under the queue lock: the queue is still of the generation the task
  // was queued in.
  const uint64_t generation = QueueGeneration();
  if (!FLedgerRunner) return (this->*Work)(generation);
  // Off the timer, which every other connection's deadlines need.
  std::weak_ptr<TClientHandler> weak = WeakSelf<TClientHandler>();
  FLedgerRunner([weak, Work, generation] {
    if (auto self = weak.lock()) (self.get()->*Work)(generation);
  });
}

void TClientHandler::DoClientConnected() { Reset(); }

void TClientHandler::DoClientDisconnect() {
  // The link is marked closed before the role is looked at: a TakeSyncRole that claims the
  // role after this look sees the closed link and gives the role back.
  SetState(TConnectionState::None);
  TClientHandler* self = this;
  const bool wasSyncHandler = GSyncHandler.compare_exchange_strong(self, nullptr);
  Reset();
  if (!wasSyncHandler) return;
  // The ledger stops moving with the lost link: the node is not synchronised until an
  // approved upstream node has brought it level again.
  DoLog("Synchronization from " + ReceiverName() + " lost", TLevel::INFO);
  if (auto core = AppCore()) core->SetBlockchainSynchronized(false);
  if (FOnSyncLost) FOnSyncLost();
}

void TClientHandler::SetSyncRoleClaimHook(std::function<void(TClientHandler&)> Hook) {
  std::lock_guard guard(GSyncRoleClaimHookLock);
  GSyncRoleClaimHook = std::move(Hook);
}

bool TClientHandler::CheckSyncAnswer() {
  if (!FSyncAnswerAwaited.load()) return false;
  const uint64_t now = StopwatchMilliseconds();
  const uint64_t sent = FSyncRequestTime.load();
  const uint64_t timeout = FSyncAnswerTimeout.load();
  if (now <= sent || now - sent <= timeout) return false;
  // The answer may have arrived and wait for the node: that is the node's time.
  if (BusyWithReceived()) return false;
  if (!FSyncAnswerAwaited.exchange(false)) return false;
  DoLog(fmt::format("Close connection (no answer to the synchronization request for {} ms) {}", timeout,
                    ReceiverName()),
        TLevel::INFO);
  Connection().Close();
  return true;
}

bool TClientHandler::TakeSyncRole() {
  if (State() != TConnectionState::Passed) return false;
  std::function<void(TClientHandler&)> hook;
  {
    std::lock_guard guard(GSyncRoleClaimHookLock);
    hook = GSyncRoleClaimHook;
  }
  if (hook) hook(*this);
  TClientHandler* none = nullptr;
  if (!GSyncHandler.compare_exchange_strong(none, this)) return false;
  // The link may have closed between the look at its state and the claim; its disconnect
  // then found no role to give up. Give the role back so that it never rests on a closed
  // link (the disconnect marks the link closed before it looks at the role).
  if (State() != TConnectionState::Passed) {
    TClientHandler* self = this;
    GSyncHandler.compare_exchange_strong(self, nullptr);
    return false;
  }
  DoLog("Synchronization taken over by " + ReceiverName(), TLevel::INFO);
  // The node core learns of the level again from this handler's first empty answer.
  FSynchronized.store(false);
  StartSync();
  return true;
}

void TClientHandler::StartSync() {
  DoLog("Send count request for synchronization to " + ReceiverName(), TLevel::INFO);
  SendRequest(TPacketType::BlocksCount, {}, nullptr, nullptr);
  DoLog("Send synchronize blockchain request to " + ReceiverName(), TLevel::INFO);
  SendSyncRequest();
}

void TClientHandler::DoReceived(const TRequest& Request) {
  // A refused connection is closing: what it still delivers is dropped.
  if (State() == TConnectionState::Failed) return;
  switch (Request.PacketType) {
    case TPacketType::Response: {
      TRequestTask task;
      ProcessResponse(Request.Id, Request.Body, task);
      break;
    }
    case TPacketType::Approved:
      DoApproved(Request);
      break;
    case TPacketType::Version:
      DoVersion(Request);
      break;
    case TPacketType::SignSample:
      DoSignSample(Request);
      break;
    case TPacketType::Ping:
      DoLog("Ping " + ReceiverName(), TLevel::INFO);
      SendResponse(Request.Id, TPacketType::Response, {});
      break;
    case TPacketType::BlockchainData:
      DoBlockchainData(Request);
      break;
    case TPacketType::InitConnectError:
    case TPacketType::KeyAlreadyUsesError:
      DoRefused(Request);
      break;
    default:
      break;  // not a packet for this side: no answer
  }
}

void TClientHandler::DoApproved(const TRequest& Request) {
  DoLog(fmt::format("Server {} approved the connection: {}", ReceiverName(), TextOf(Request.Body)),
        TLevel::INFO);
  SetState(TConnectionState::Passed);
  if (FRefusedPause.exchange(0) != 0) Connection().SetReconnectInterval(FUsualReconnectInterval.load());
  TClientHandler* none = nullptr;
  // The role may already be this handler's when it was handed over during a reconnect.
  if (!GSyncHandler.compare_exchange_strong(none, this) && none != this) return;
  StartSync();
}

void TClientHandler::DoVersion(const TRequest& Request) {
  const std::string version = TextOf(Request.Body);
  DoLog(fmt::format("Server {} is version {}", ReceiverName(), version), TLevel::INFO);
  auto core = AppCore();
  if (core && core->GetAppVersion() != version) core->StartUpdate();
}

void TClientHandler::DoSignSample(const TRequest& Request) {
  if (State() == TConnectionState::Passed || FSampleSigned.load()) {
    DoLog("Sample from " + ReceiverName() + " not signed: the key of this connection was answered already",
          TLevel::ERROR);
    return;
  }
  DoLog("Send signed received sample to " + ReceiverName(), TLevel::INFO);
  auto core = AppCore();
  if (!core) return;
  if (!IsSignSample(Request.Body)) {
    DoLog(fmt::format("Sample of {} bytes from {} not signed: a sample is {} characters of letters, digits "
                      "and \"+-/*_\"",
                      Request.Body.size(), ReceiverName(), SignSampleSize),
          TLevel::ERROR);
    return;
  }
  TBytes answer = HexToBytes(core->GetPubKey());
  const TBytes sign = SignData(Request.Body, HexToBytes(core->GetPrKey()));
  answer.insert(answer.end(), sign.begin(), sign.end());
  FSampleSigned.store(true);
  SendResponse(Request.Id, TPacketType::Response, answer);
}

void TClientHandler::DoBlockchainData(const TRequest& Request) {
  if (!IsSyncHandler()) return;
  auto core = AppCore();
  if (!core) return;
  if (!FSyncAnswerAwaited.exchange(false)) {
    // Only the answer to the request sent keeps the loop going: one loop per link.
    DoLog(fmt::format("Blockchain data from {} not asked for ({} bytes): dropped", ReceiverName(),
                      Request.Body.size()),
          TLevel::DEBUG);
    return;
  }
  const int64_t count = core->RecordsCount();
  uint64_t delay = SyncRequestInterval;
  if (count >= 0 && static_cast<uint64_t>(count) == FSyncRequestCount.load()) {
    if (!Request.Body.empty()) {
      DoLog(fmt::format("Received blockchain data from {} ({} bytes)", ReceiverName(), Request.Body.size()),
            TLevel::INFO);
      SetSynchronized(false);
      try {
        core->WriteRawData(Request.Body);
        FSyncRetryDelay.store(0);
        FLastRefusal.clear();
      } catch (const EStateBehind& e) {
        // Records may be stored that the state has not taken: nothing more is asked for
        // until the state is level with the store, and meanwhile the node is not
        // synchronised (also when this handler's flag was already down after a reset).
        DoLog(fmt::format("Synchronization from {} waits: the ledger state is behind its store ({})",
                          ReceiverName(), e.what()),
              TLevel::INFO);
        FSynchronized.store(false);
        core->SetBlockchainSynchronized(false);
        FSyncRetryDelay.store(0);
        QueueCatchUp(SyncRequestInterval);
        return;
      } catch (const std::exception& e) {
        // The node stays unsynchronised and keeps the connection; the same records are
        // asked for again after a growing pause. A refusal is logged once as an error.
        delay = NextSyncRetryDelay(FSyncRetryDelay.load());
        FSyncRetryDelay.store(delay);
        const auto* refused = dynamic_cast<const ERecordRefused*>(&e);
        const std::string refusal =
            refused ? fmt::format("Blockchain data from {} refused at record {} (ledger index {}): {}",
                                  ReceiverName(), refused->RecordIndex(), core->RecordsCount(), e.what())
                    : fmt::format("Blockchain data from {} not written: {}", ReceiverName(), e.what());
        DoLog(refusal + fmt::format(" (asked again in {} ms)", delay),
              refusal == FLastRefusal ? TLevel::DEBUG : TLevel::ERROR);
        FLastRefusal = refusal;
      }
    } else {
      FSyncRetryDelay.store(0);
      FLastRefusal.clear();
      SetSynchronized(true);
    }
  } else {
    DoLog("Blockchain data ignored", TLevel::INFO);
  }
  std::weak_ptr<TClientHandler> weak = WeakSelf<TClientHandler>();
  AddQueueTask(
      [weak] {
        if (auto self = weak.lock()) self->RunLedgerWork(&TClientHandler::SendSyncRequestIn);
      },
      delay);
}

void TClientHandler::QueueCatchUp(uint64_t Delay, bool Again) {
  if (!Again && FCatchUpQueued.exchange(true)) return;  // one catch-up at a time
  std::weak_ptr<TClientHandler> weak = WeakSelf<TClientHandler>();
  AddQueueTask(
      [weak] {
        if (auto self = weak.lock()) self->RunLedgerWork(&TClientHandler::CatchUpState);
      },
      Delay);
}

void TClientHandler::CatchUpState(uint64_t Generation) {
  // A reset since the catch-up was queued has ended it (and cleared FCatchUpQueued).
  if (QueueGeneration() != Generation) return;
  auto core = AppCore();
  if (!IsSyncHandler() || !core) {
    RunInQueueGeneration(Generation, [this] { FCatchUpQueued.store(false); });
    return;
  }
  try {
    core->UpdateLedgerState();
  } catch (const std::exception& e) {
    const uint64_t delay = NextSyncRetryDelay(FSyncRetryDelay.load());
    const std::string failure = std::string("Ledger state not brought up to its store: ") + e.what();
    RunInQueueGeneration(Generation, [&] {
      FSyncRetryDelay.store(delay);
      DoLog(failure + fmt::format(" (tried again in {} ms)", delay),
            failure == FLastCatchUpFailure ? TLevel::DEBUG : TLevel::ERROR);
      QueueCatchUp(delay, true);
    });
    FLastCatchUpFailure = failure;
    return;
  }
  FLastCatchUpFailure.clear();
  // The next request goes out unless the link was reset meanwhile (a new link starts its
  // own loop). Its count is read outside the queue lock, which the timer needs.
  RunInQueueGeneration(Generation, [this] {
    FSyncRetryDelay.store(0);
    FCatchUpQueued.store(false);
    DoLog("Ledger state level with its store: synchronization from " + ReceiverName() + " goes on",
          TLevel::INFO);
  });
  SendSyncRequestIn(Generation);
}

void TClientHandler::DoRefused(const TRequest& Request) {
  const std::string reason = TextOf(Request.Body);
  const char* prefix =
      Request.PacketType == TPacketType::InitConnectError ? "InitConnectError: " : "KeyAlreadyUsesError: ";
  if (!FSampleSigned.load() || State() != TConnectionState::None) {
    // Only the answer to this connection's key can be refused.
    DoLog(
        prefix + reason + " (ignored: " +
            (State() == TConnectionState::Passed ? "the connection is approved" : "no key answer was sent") +
            ")",
        TLevel::INFO);
    return;
  }
  DoLog(prefix + reason, TLevel::ERROR);
  SetState(TConnectionState::Failed);
  // The upstream node may still hold an older connection with this key until its check
  // drops it: connect again after a pause longer than that check, longer with each refusal.
  const uint32_t previous = FRefusedPause.load();
  if (previous == 0) FUsualReconnectInterval.store(Connection().ReconnectInterval());
  const uint32_t pause = RefusedReconnectPause(previous);
  FRefusedPause.store(pause);
  Connection().SetReconnectInterval(pause);
  DoLog(fmt::format("Connection to {} closed, next attempt in {} s", ReceiverName(), pause / 1000),
        TLevel::INFO);
  Connection().Close();
}

}  // namespace veltra
