#pragma once

// TClientHandler: the protocol side of a connection that this node opened to one of the
// nodes in its settings (an upstream node). It answers the upstream node's key handshake,
// learns from the approval that the connection may carry requests, answers pings, and on
// exactly one approved connection of the process drives the synchronisation of the local
// ledger: it asks for the records that follow its own last one, writes what arrives into
// the ledger through the node core and asks again 500 ms later (after a growing pause when
// the ledger refused the answer).
//
// One request loop per link: a request goes out only when the last one was answered (or
// at the start of the synchronisation), and only the answer awaited leads to the next
// request. A BlockchainData frame that arrives while no request waits for its answer is
// dropped (logged at DEBUG). When the ledger's state fell behind its store (a cache update
// failed after the records were stored), the node is marked unsynchronised and no more
// records are asked for until the state has been brought up to the store.
//
// An upstream's word never stops the node: a refusal of the key (200 or 201) counts only
// while the handshake is pending (the key answer sent, no approval yet); it closes the
// connection, which connects again after RefusedReconnectPause. Later refusals are logged
// and ignored. One sample is signed per connection, before the approval. When the
// synchronising connection is lost the node core is told at once that it is no longer
// synchronised, and OnSyncLost lets the network core hand the role to another approved
// connection.
//
// A SyncRequest left unanswered for SyncAnswerTimeout closes the connection (CheckSyncAnswer,
// run by the network core's timer); the connection then reconnects as after any loss.
//
// The delayed work that reads the ledger (the SyncRequest that follows an answer, which
// carries the record count, and the catch-up of a ledger state behind its store) may wait
// for the ledger a long time, behind any write: it runs where the network core's runner puts
// it (SetLedgerRunner: a worker thread of its own), never on the timer and never under a
// lock of the network, so that no other connection's timers and no accept wait for it.
//
// The node core is reached through AppCore(); while it is empty (shutdown) every packet that
// needs it is dropped. Every log line goes through OnLog.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/net_custom_handler.h"
#include "net/net_socket_a.h"

namespace veltra {

// Milliseconds between an answer to a synchronisation request and the next request.
inline constexpr uint64_t SyncRequestInterval = 500;
// Milliseconds a synchronisation request waits for its answer. An upstream node that keeps
// its link but leaves a request unanswered longer loses the link as a lost one: the node is
// not synchronised until another approved node (or this one, after its reconnect interval)
// has brought it level. The time the node spends handling what arrived does not count.
inline constexpr uint64_t SyncAnswerTimeout = 60000;
// After an answer the ledger refused, the same records are asked for again after a pause
// that starts here and doubles with each refusal in a row, up to the last (milliseconds).
inline constexpr uint64_t SyncRetryFirstDelay = 1000;
inline constexpr uint64_t SyncRetryMaxDelay = 60000;

// The pause after a refusal that follows one paused by Last (0: none before it).
uint64_t NextSyncRetryDelay(uint64_t Last);
// The sample an accepting node of this network sends for signing: exactly this many
// characters, each one of SignSampleAlphabet. The node signs nothing else with its key:
// the signature is made over the Keccak-256 digest of the sample, as a ledger record's is,
// so a peer must not be able to choose what is signed.
inline constexpr size_t SignSampleSize = 32;
inline constexpr char SignSampleAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-/*_";

// True when Sample is a sample this node agrees to sign.
bool IsSignSample(const TBytes& Sample);

// Milliseconds before a refused connection connects again: longer than the upstream's
// 5 s check that drops the old connection still holding this key, doubled with every
// refusal in a row up to the maximum. An approval returns the connection to its usual
// reconnect interval.
inline constexpr uint32_t RefusedReconnectFirstPause = 6000;
inline constexpr uint32_t RefusedReconnectMaxPause = 60000;
// The pause after one more refusal, given the pause after the last one (0: none so far).
uint32_t RefusedReconnectPause(uint32_t Previous);

class TClientHandler : public TCustomHandler {
 public:
  // Use TCustomHandler::New<TClientHandler>(Client, NetCore). The receiver name is the
  // connection's address; the handler starts reset.
  TClientHandler(std::shared_ptr<TClientConnection> Client, INetCore* NetCore);
  // Gives up the synchronisation role if it holds it.
  ~TClientHandler() override;

  // State None, the pending requests failed, the receive buffer and the delayed work
  // emptied, the synchronised flag and the signed sample forgotten (the node core is not
  // told).
  void Reset();
  // True when this handler drives the synchronisation of the process.
  bool IsSyncHandler() const;
  bool Synchronized() const { return FSynchronized.load(); }
  // The pause before the last request that followed a refused answer; 0 once an answer
  // was taken again (or none was refused since the last reset).
  uint64_t SyncRetryDelay() const { return FSyncRetryDelay.load(); }
  uint64_t SyncRequestCount() const { return FSyncRequestCount.load(); }
  // Changes the synchronised flag; a change is passed on to the node core.
  void SetSynchronized(bool Value);
  // Sends a SyncRequest with the local record count, when this handler drives the
  // synchronisation and the node core is there. Reads the count on the calling thread (it
  // may wait for the ledger), then sends unless the link was reset meanwhile.
  void SendSyncRequest();

  // Takes the synchronisation role when this connection is approved and nobody holds it,
  // and starts synchronising; false otherwise. A link that closes meanwhile never keeps
  // the role.
  bool TakeSyncRole();
  // Tests: runs inside TakeSyncRole between the look at the link's state and the claim of
  // the role (none: nothing).
  static void SetSyncRoleClaimHook(std::function<void(TClientHandler&)> Hook);
  // True while a SyncRequest waits for its answer.
  bool SyncAnswerAwaited() const { return FSyncAnswerAwaited.load(); }
  // Closes the connection when a SyncRequest has waited more than SyncAnswerTimeout() for
  // its answer while the node was not busy with what arrived (with a log line); true when it
  // did. Called by the network core's timer.
  bool CheckSyncAnswer();
  uint64_t SyncAnswerTimeout() const { return FSyncAnswerTimeout.load(); }
  void SetSyncAnswerTimeout(uint64_t Value) { FSyncAnswerTimeout.store(Value); }
  // Where the delayed work that reads the ledger runs (the SyncRequest after an answer, the
  // catch-up of the ledger state): the runner is given the work and runs it, one piece after
  // another, on a thread of its own (none: on the timer, inline). Set once, before the
  // connection starts.
  void SetLedgerRunner(std::function<void(TProc)> Value) { FLedgerRunner = std::move(Value); }
  // Called (on the connection's thread) after this handler gave up the synchronisation
  // role because its connection was lost. Set once, before the connection starts.
  void SetOnSyncLost(TProc Value) { FOnSyncLost = std::move(Value); }

  // The connection's events.
  void DoClientConnected();
  void DoClientDisconnect();

  // The handler that drives the synchronisation of the process, or none (tests).
  static TClientHandler* SyncHandler();

 protected:
  friend class TCustomHandler;  // New calls AfterConstruction
  void AfterConstruction() override;
  void DoReceived(const TRequest& Request) override;

 private:
  void DoApproved(const TRequest& Request);
  void DoVersion(const TRequest& Request);
  void DoSignSample(const TRequest& Request);
  void DoBlockchainData(const TRequest& Request);
  void DoRefused(const TRequest& Request);
  void StartSync();
  // SendSyncRequest for the queue's Generation: the count is read outside every lock of the
  // network, and the request goes out (and its answer is awaited from then on) only while the
  // queue is still of Generation (no reset since).
  void SendSyncRequestIn(uint64_t Generation);
  // Runs Work, due in the delayed-work queue, on the ledger runner with the queue's generation
  // (the one the task was queued in: a reset empties the queue).
  void RunLedgerWork(void (TClientHandler::*Work)(uint64_t Generation));
  // Brings the ledger's state up to its store, then asks for more records; tries again
  // after a growing pause while it cannot. Runs on the ledger runner's thread; what it
  // queues or sends counts only while the queue is still of Generation (no reset since).
  void CatchUpState(uint64_t Generation);
  // Queues CatchUpState after Delay: the first of a series (nothing when one is queued), or
  // Again from the one that failed.
  void QueueCatchUp(uint64_t Delay, bool Again = false);

  TClientConnection& Connection() const;

  std::atomic<bool> FSynchronized{false};
  std::atomic<uint64_t> FSyncRequestCount{0};
  // A SyncRequest was sent and its answer has not arrived; cleared by a reset.
  std::atomic<bool> FSyncAnswerAwaited{false};
  std::atomic<uint64_t> FSyncRequestTime{0};  // StopwatchMilliseconds of the last SyncRequest
  std::atomic<uint64_t> FSyncAnswerTimeout{veltra::SyncAnswerTimeout};
  std::function<void(TProc)> FLedgerRunner;
  // A catch-up of the ledger state is queued; no SyncRequest goes out meanwhile.
  std::atomic<bool> FCatchUpQueued{false};
  // The key answer of this connection was sent; cleared by a reset.
  std::atomic<bool> FSampleSigned{false};
  // The pause of the last refusal in a row (0: none since the last approval).
  std::atomic<uint32_t> FRefusedPause{0};
  // The connection's reconnect interval before the refusals began.
  std::atomic<uint32_t> FUsualReconnectInterval{DefaultReconnectInterval};
  TProc FOnSyncLost;
  std::atomic<uint64_t> FSyncRetryDelay{0};
  std::string FLastRefusal;  // the receive thread's own: the refusal last logged as an error
  std::string FLastCatchUpFailure;  // the catch-up's own (one at a time): the failure last logged as an error
};

}  // namespace veltra
