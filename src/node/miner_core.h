#pragma once

// The miner: a thread of its own that, when woken, takes the records after the last block
// (at most MINER_WINDOW of them), sums their fees as the block's reward and searches a nonce
// whose proof of work lies below the target of the node's stake. A found block goes to the
// node core (IAppCore::DoMineBlock), which signs it, checks it against the ledger and sends
// it upstream. The miner writes nothing to the ledger itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace veltra {

class TBlockchainCore;

// The most records one block covers.
inline constexpr uint64_t MINER_WINDOW = 100;

class TMinerCore {
 public:
  // Keeps the ledger facade (not owned; it must outlive the miner). The first nonce is
  // random, below 2^62; nonces carry on from one search to the next.
  explicit TMinerCore(TBlockchainCore& BlockchainCore);
  // Stops the mining thread and waits for it.
  ~TMinerCore();
  TMinerCore(const TMinerCore&) = delete;
  TMinerCore& operator=(const TMinerCore&) = delete;

  // Starts the mining thread, which sleeps until the first DataChange. Does nothing while
  // the thread already runs.
  void Start();
  // Asks the mining thread to end without waiting for it: a sleeping thread wakes and
  // ends, a search ends before its next nonce. The owner calls it before it stops the
  // network core, so that a block submission waiting for its upstream answer is failed by
  // the network's shutdown instead of holding up the join.
  void Terminate();
  // Terminate, then waits until the mining thread has ended. Not from the mining thread.
  void Stop();
  // Wakes the mining thread when it runs (the ledger became synchronised).
  void DataChange();

  bool Active() const { return FActive.load(); }
  // Passes run since creation (a pass ends when it found a block, when there is nothing
  // to mine, when the ledger changed under the search, or on an error).
  uint64_t Passes() const { return FPasses.load(); }
  // Waits until at least Count passes have ended, at most TimeoutMs; true when they have.
  bool WaitForPasses(uint64_t Count, uint32_t TimeoutMs);
  // Nonces tried since creation.
  uint64_t NoncesTried() const { return FNoncesTried.load(std::memory_order_relaxed); }

 private:
  void Mine();
  void Pass();
  // Clears the event; unless Always, only when no wake came since the pass began (a pass
  // that read the ledger before a change must not sleep through it).
  void Suspend(bool Always = false);
  void Resume();
  // Blocks until the event is signalled; true then.
  bool WaitForResume();

  TBlockchainCore& FBlockchainCore;
  std::thread FTask;
  std::atomic<bool> FActive{false};
  // The wake event: manual reset, created clear. Signalled: mine; clear: sleep.
  std::mutex FMutex;
  std::condition_variable FEvent;
  bool FSignalled = false;
  // Wakes so far, and their number when the current pass began.
  uint64_t FWakes = 0;
  uint64_t FPassWakes = 0;
  // The next nonce to try; touched only by the mining thread after construction.
  uint64_t FNonce = 0;

  std::atomic<uint64_t> FPasses{0};
  std::atomic<uint64_t> FNoncesTried{0};
  std::mutex FPassMutex;
  std::condition_variable FPassEvent;
};

}  // namespace veltra
