#pragma once

// The miner: a thread of its own that, when woken, takes the records after the last block
// (at most MINER_WINDOW of them), sums their fees as the block's reward and searches a nonce
// whose proof of work lies below the target of the node's stake. A found block goes to the
// node core (IAppCore::DoMineBlock), which signs it, checks it against the ledger and sends
// it upstream. The miner writes nothing to the ledger itself. A failed pass is followed by a
// growing pause, so that an upstream that refuses every block is not asked again at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltra {

class TBlockchainCore;

// The most records one block covers.
inline constexpr uint64_t MINER_WINDOW = 100;

// After a failed pass (the block refused, the ledger unreadable) the next pass waits
// MINER_PAUSE_FIRST, and each further failure doubles the pause up to MINER_PAUSE_LONGEST.
// A pass that ends without an error, or a ledger that grew, ends the pauses; the stop cuts a
// pause short.
inline constexpr std::chrono::milliseconds MINER_PAUSE_FIRST{1000};
inline constexpr std::chrono::milliseconds MINER_PAUSE_LONGEST{60000};
// A failure that repeats with the same message is written once; its repeats are counted and
// written as one line at most once in this interval, or earlier when the message changes, a
// pass ends without an error or the miner stops.
inline constexpr std::chrono::milliseconds MINER_REPEATS_INTERVAL{60000};

// The pauses after failed passes: the node's unless a test asks for others.
struct TMinerPauses {
  std::chrono::milliseconds First = MINER_PAUSE_FIRST;
  std::chrono::milliseconds Longest = MINER_PAUSE_LONGEST;
};

// The pause after one more failure: Pauses.First after none (Current 0), else Current
// doubled, at most Pauses.Longest.
std::chrono::milliseconds NextMinerPause(std::chrono::milliseconds Current, const TMinerPauses& Pauses);

// The lines of a failure that may repeat: the first line of a text is written, its repeats
// are counted and written as one line ("<text> (repeated N times)") once Interval has passed
// since the text's last line, or when another text comes, or at End.
class TRepeatedLine {
 public:
  using TClock = std::chrono::steady_clock;
  explicit TRepeatedLine(std::chrono::milliseconds Interval = MINER_REPEATS_INTERVAL) : FInterval(Interval) {}
  // Text happened at Now: the lines to write now, in order (none, one or two).
  std::vector<std::string> Note(const std::string& Text, TClock::time_point Now);
  // The failures are over: the line of the repeats not written yet, if any. The next Note
  // writes its text again.
  std::vector<std::string> End() { return End(true); }

 private:
  // Forget: the failures are over (else only the count starts again).
  std::vector<std::string> End(bool Forget);

  std::chrono::milliseconds FInterval;
  std::string FText;  // empty: no failure since the last End
  uint64_t FRepeats = 0;
  TClock::time_point FLastLine{};
};

class TMinerCore {
 public:
  // Keeps the ledger facade (not owned; it must outlive the miner). The first nonce is
  // random, below 2^62; nonces carry on from one search to the next. Pauses: after failed
  // passes.
  explicit TMinerCore(TBlockchainCore& BlockchainCore, TMinerPauses Pauses = {});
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
  // to mine, when the ledger changed under the search, or on an error). A pass is counted
  // when it ends, before the pause that may follow it.
  uint64_t Passes() const { return FPasses.load(); }
  // Waits until at least Count passes have ended, at most TimeoutMs; true when they have.
  bool WaitForPasses(uint64_t Count, uint32_t TimeoutMs);
  // Nonces tried since creation.
  uint64_t NoncesTried() const { return FNoncesTried.load(std::memory_order_relaxed); }

 private:
  void Mine();
  void Pass();
  // Waits out FPause after a failed pass that began with Count records in the ledger. Ends
  // at once, and clears FPause, when the ledger has grown (now or at a wake during the
  // pause); ends when the miner is stopped. A wake that finds the ledger as it was does not
  // end the pause.
  void PauseAfterFailure(int64_t Count);
  int64_t LedgerCount();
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
  // The pause before the next pass, 0 when the last pass did not fail, and the lines of the
  // failures: the mining thread's only.
  const TMinerPauses FPauses;
  std::chrono::milliseconds FPause{0};
  TRepeatedLine FFailures;

  std::atomic<uint64_t> FPasses{0};
  std::atomic<uint64_t> FNoncesTried{0};
  std::mutex FPassMutex;
  std::condition_variable FPassEvent;
};

}  // namespace veltra
