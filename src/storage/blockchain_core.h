#pragma once

// TBlockchainCore: the only way into the ledger. It owns the record store and the state
// cache built on it, and every public operation runs entirely under the object's own
// re-entrant monitor, so all reads and writes of the ledger (HTTP threads, peer threads,
// the miner) form one critical region.
//
// Three operations take a raw batch and run it through batch validation with their own
// options: DoTransaction (checks, then store and apply), DoValidation (every check,
// signatures included; nothing is stored) and WriteRawData (records from the upstream
// node: no signature and no final balance checks; store and apply).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/app_types.h"
#include "crypto/crypto_types.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_types.h"

namespace veltra {

class TDatabase;
class TCache;

// One option of batch validation; the value is its bit in TValidateOptions.
enum class TValidateOption : uint8_t {
  SkipSign = 1,             // no record's signature is examined
  SkipBalances = 2,         // no final staking and funds checks (sequence numbers still checked)
  SetTime = 4,              // transfers and fee validations get the current time as Date
  CheckStakeAmount = 8,     // a block's StakeAmount must equal its sender's stake
  CheckValidateReward = 16  // a fee validation's Reward must equal the fees before it
};

// A set of TValidateOption, held as one byte.
class TValidateOptions {
 public:
  constexpr TValidateOptions() = default;
  constexpr explicit TValidateOptions(uint8_t bits) : FBits(bits) {}
  constexpr TValidateOptions(std::initializer_list<TValidateOption> options) {
    for (auto o : options) FBits |= static_cast<uint8_t>(o);
  }
  constexpr bool Contains(TValidateOption o) const { return (FBits & static_cast<uint8_t>(o)) != 0; }
  constexpr uint8_t Bits() const { return FBits; }
  constexpr bool operator==(const TValidateOptions&) const = default;

 private:
  uint8_t FBits = 0;
};

// Receives a batch that passed validation (to be stored and applied).
using TUpdateProc = std::function<void(const TBytes& Bytes)>;
// Receives the PNG bytes of one icon record and the upper-cased ticker of the latest mint
// before it in the batch.
using TNoUpdateDataProc = std::function<void(const TBytes& Bytes, const std::string& Name)>;

// Tells from a stored record's payload (type code and body) whether a walk should build
// its transaction view.
using TRecordFilter = std::function<bool(std::span<const uint8_t> Payload)>;

// The smallest stake that may mine a block: 1,000 VLT at 8 decimals.
inline constexpr uint64_t MIN_MINING_STAKE = 100000000000ULL;
// The budget of one ReadRawData answer to a downstream node.
inline constexpr uint64_t RAW_DATA_ANSWER_SIZE = 1048576;

class TBlockchainCore : public TLockable {
 public:
  // On the "data" folder beside the program.
  TBlockchainCore();
  // On the folder PathToData joined with "data": decides the store's open, loads or
  // rebuilds the state cache on it (which may replay the whole ledger), and only then writes
  // the store's mends and the state file. A start that stops changes nothing in the folder
  // before that point, and says what it had changed after it. A state file that finds no
  // room on the disk does not stop the start: the failure is logged once, the ledger runs on
  // the state in memory, and the save is tried again every StateSaveRetryInterval until it
  // succeeds (logged once) or the facade is freed (which tries once more).
  explicit TBlockchainCore(const std::string& PathToData);
  // Ends the save's retries, frees the cache (it writes its file), then the store. The
  // owner stops every user first.
  ~TBlockchainCore();
  TBlockchainCore(const TBlockchainCore&) = delete;
  TBlockchainCore& operator=(const TBlockchainCore&) = delete;

  // ---- forwarders ----------------------------------------------------------------------
  uint64_t Balance(const TAddress& Address, uint64_t TokenId);
  uint64_t StakingBalance(const TAddress& Address);
  uint64_t AvailableBalance(const TAddress& Address);
  TToken GetTokenData(const std::string& Name, bool Required);
  std::vector<TToken> GetTokensData();
  uint32_t GetNo(const TAddress& Address);
  uint32_t IncNo(const TAddress& Address);
  uint64_t GetRewardBalance(const TAddress& AAddress);
  int64_t RecordsCount();
  // The records the store holds and the entries of the block list (what GetLastBlocksInfo
  // lists from), as the store and the state last published them: read without the monitor,
  // so never a wait, for threads that must not wait for the ledger (what bounds a list). Each
  // is published only once what it counts can be read; a write under way may have stored
  // records the state has not applied yet.
  int64_t RecordsHeld() const noexcept;
  int64_t BlocksHeld() const noexcept;
  int32_t Valid4RecordsCount();
  // Appends one record without validation and without a cache update.
  void WriteData(const TBytes& Data);
  std::vector<TBytes> ReadData(uint64_t Index, uint64_t Count);
  // Whole records from StartIndex on, up to and including the one that crosses 1 MiB.
  TBytes ReadRawData(int64_t StartIndex);
  TBytes ReadRawData(uint64_t Index, uint64_t Count);
  // Proc runs under the facade's monitor.
  void EnumTxns(const TTxFilterPredicate& Proc);
  // The same walk over the records stored when it starts, in steps of at most
  // TCache::EnumChunkSize records (the first steps are small, so a walk that stops early
  // reads little). A step reads its records from the store without the facade's monitor
  // (the store locks itself and records below the count are never changed), offers each
  // payload to Filter when one is given, and builds views only for the records Filter
  // passes: Filter must pass every record whose view Proc could want, and a Filter that
  // raises passes the record. The monitor is held only while those views are built; Proc
  // runs outside it. Before each step the walk asks CancelRequested() and, once its
  // caller has gone, ends with EServiceUnavailable "Request cancelled".
  void EnumTxnsInSteps(const TTxFilterPredicate& Proc, const TRecordFilter& Filter = nullptr);
  TTransactionInfo GetTransactionInfo(int64_t Index);
  TTransactionInfo GetTransactionInfo(const THashValue& TxHash);
  TBlockInfo GetBlockInfo(const THashValue& Hash);
  // The monitor is held only while the block list is copied; the records are read and
  // viewed outside it (a stored record never changes).
  std::vector<TBlockInfo> GetLastBlocksInfo(int64_t Skip, int64_t Count);
  THashValue GetLastBlockHash();
  TBlock GetLastBlock();
  // -1 when no record has that hash.
  int64_t GetIndexOf(const THashValue& TxHash);

  // ---- own logic -----------------------------------------------------------------------
  // Days: whole days between the address's first stake and now, in local time; 0 when it
  // never staked. RewardAmount is always 0.
  TStakingInfo GetStakingInfo(const TAddress& AAddress);
  // The fees of the records of types 2, 1, 3 and 4 of a raw batch (wrapping at 2^64).
  uint64_t SumFee(std::span<const uint8_t> Bytes);

  // Validates with SkipSign, SetTime, CheckStakeAmount and CheckValidateReward, writes the
  // icons, stores the batch without its icon records and applies it. Result: the 32 bytes
  // of the batch's first record hash (all zero when no record has one). A block must cover
  // stored records only (its IndexTo below RecordsCount), so that its proof is checked.
  TBytes DoTransaction(const TBytes& Bytes);
  // Validates with every check, signatures included; stores nothing. Result and blocks as
  // above.
  TBytes DoValidation(const TBytes& Bytes);
  // Records from the upstream node, which it accepted batch by batch, in any cut. Validates
  // with SkipSign and SkipBalances and stores and applies them in pieces: when a record is
  // refused, the records before it are stored and applied as a piece of their own and the
  // rest is judged again from that record against the new state. A record refused as the
  // first of its piece raises ERecordRefused (the records before it stay stored). Repeats
  // (a ticker minted twice or already known, a record twice or already in the ledger) are
  // refused before anything is stored; sequence numbers do not refuse a record here. Every
  // verdict depends on the ledger alone, never on where the answers were cut: a block is
  // taken on its stake, a Reward above 0 and an IndexTo below its own index (the ledger's
  // count of records before it), without its proof, and a mint without fee
  // anywhere, as the upstream node stored them (it judged them against the store as it stood
  // before their batch, and the ledger does not say where its batches began). A failure to
  // store is logged and raised. A state behind the store is brought up to it first; a
  // failure to apply (now or after storing a piece) is logged and raised as EStateBehind,
  // and nothing more is stored until the state has been brought up.
  void WriteRawData(const TBytes& Data);
  // Applies the stored records the state has not taken yet (none: nothing). A failure is
  // logged and raised as EStateBehind; the records applied before it stay applied.
  void UpdateState();
  // True when the store holds records that the state has not taken.
  bool StateBehind();
  // Tests: runs before every cache update of WriteRawData and UpdateState, under the
  // monitor; what it raises counts as a failure of the update.
  void SetCacheUpdateHook(TProc Hook);

  // Whether the start's save of the state file is still to be done (it found no room).
  bool StateSaveDue();
  // One more try of that save, under the monitor: true when the state file is saved (or
  // nothing was due), false when it still cannot be. A success is logged once, and so is a
  // failure of another kind than the one logged before.
  bool RetryStateSave();
  // The time between two tries of a state file's save that found no room on the disk.
  static constexpr std::chrono::seconds StateSaveRetryInterval{15};

  // Enters the monitor for a short read unless a long operation (a write, a validation, a
  // catch-up of the state, a list build: a history walk's step, the block list) holds it or
  // waits for it: the guard is then empty at once, and the caller answers elsewhere. Another
  // short read that holds the monitor (a balance, a token) is tried ShortReadSpins times at
  // most, without yielding the processor: a few microseconds, never a wait behind a build.
  // For threads that must never wait for the ledger (the HTTP socket threads).
  std::unique_lock<std::recursive_mutex> TryLockForShortRead();
  static constexpr int ShortReadSpins = 64;

 private:
  // Enters the monitor for an operation: waiting as long as it takes, or, inside a
  // TShortReadScope of the calling thread, as TryLockForShortRead does, raising ELedgerBusy
  // when that finds the monitor taken.
  std::unique_lock<std::recursive_mutex> Enter();

  // Marks a long operation on the monitor (a write, a list build) from before it waits for
  // the monitor until after it has left it (nested marks count).
  class TLongHold {
   public:
    explicit TLongHold(TBlockchainCore& Core) : FCore(Core) { FCore.FLongHolds.fetch_add(1); }
    ~TLongHold() { FCore.FLongHolds.fetch_sub(1); }
    TLongHold(const TLongHold&) = delete;
    TLongHold& operator=(const TLongHold&) = delete;

   private:
    TBlockchainCore& FCore;
  };
  std::atomic<int> FLongHolds{0};

  // Batch validation: walks the batch once, checks every record against the state and
  // against the records before it, runs the whole-batch checks and hands the batch to
  // UpdateProc. It also refuses what the state update cannot take: a ticker minted twice or
  // already known, a record hash twice or already in the ledger. Sync: records from the
  // upstream node, taken in pieces as WriteRawData says.
  THashValue DoValidateTransactions(TBytes Bytes, int32_t& Count, TValidateOptions Options,
                                    const TUpdateProc& UpdateProc, const TNoUpdateDataProc& NoUpdateDataProc,
                                    bool Sync);

  // Under the monitor: the cache update of the sync path, through the test hook.
  void UpdateCache();

  // Runs RetryStateSave every StateSaveRetryInterval until it succeeds or the facade ends.
  void RetryStateSaveLoop();
  void StopStateSaveRetries();

  std::unique_ptr<TDatabase> FDatabase;
  std::unique_ptr<TCache> FCache;
  TProc FCacheUpdateHook;  // the monitor

  // The retries of a save that found no room.
  std::thread FSaveRetries;
  std::mutex FSaveRetryLock;
  std::condition_variable FSaveRetryWake;
  bool FSaveRetryStop = false;     // FSaveRetryLock
  bool FSaveFailedForRoom = true;  // the monitor: the kind of the last failure logged
  int FSaveTries = 0;              // the monitor: failed tries of the save so far
};

}  // namespace veltra
