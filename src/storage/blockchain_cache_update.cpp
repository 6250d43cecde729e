// Applying store records to the state.
//
// Each record is applied whole or not at all: everything that could refuse it (a ticker
// or hash already entered, a burned token that does not exist, a payload too short for
// its type) is checked before the first change. The applied count advances per record,
// so a failing record leaves the state exactly at the record before it.
//
// A long run of records is applied in a pipeline: the records' hashes (the costly part)
// are computed on worker threads one chunk ahead, and the effects are applied on the
// calling thread in record order, so the state is that of a plain sequential walk.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/app_logs.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_cache.h"

namespace veltra {

// What can be worked out for a record without the state: its type, its parsed fields
// (field-wise records) and its hash; or the failure to read it.
struct TCache::TPreparedRecord {
  uint16_t TypeCode = 0;
  THashValue Hash{};
  TTokenAddressPair Recipient{};  // a transfer's credited balance, looked up ahead of the apply
  std::variant<std::monostate, TMint, TLiquidityMint, TBurn> Record;
  std::exception_ptr Error;
};

// Worker threads that prepare one chunk of records at a time.
class TCache::TWorkers {
 public:
  explicit TWorkers(unsigned count) {
    FThreads.reserve(count);
    for (unsigned i = 0; i < count; ++i) FThreads.emplace_back([this] { Loop(); });
  }

  // Abandons the parts of a chunk not yet started and joins the threads.
  ~TWorkers() {
    {
      std::lock_guard lock(FMutex);
      FStop = true;
      FNext = FTotal;
    }
    FWork.notify_all();
    for (std::thread& thread : FThreads) thread.join();
  }

  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // Starts preparing payloads into out (out has one element per payload). Both must stay
  // in place until Wait returns or the workers are destroyed.
  void Start(const std::vector<TBytes>& payloads, std::vector<TPreparedRecord>& out) {
    {
      std::lock_guard lock(FMutex);
      FPayloads = &payloads;
      FOut = &out;
      FNext = 0;
      FDone = 0;
      FTotal = payloads.size();
    }
    FWork.notify_all();
  }

  void Wait() {
    std::unique_lock lock(FMutex);
    FDoneCv.wait(lock, [this] { return FDone == FTotal; });
  }

 private:
  static constexpr size_t PartSize = 64;

  void Loop() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FWork.wait(lock, [this] { return FStop || FNext < FTotal; });
      if (FNext >= FTotal) return;  // stopping
      const size_t begin = FNext;
      const size_t end = std::min(FTotal, begin + PartSize);
      FNext = end;
      const std::vector<TBytes>& payloads = *FPayloads;
      std::vector<TPreparedRecord>& out = *FOut;
      lock.unlock();
      for (size_t i = begin; i < end; ++i) out[i] = Prepare(payloads[i]);
      lock.lock();
      FDone += end - begin;
      if (FDone == FTotal) FDoneCv.notify_all();
    }
  }

  std::mutex FMutex;
  std::condition_variable FWork;
  std::condition_variable FDoneCv;
  const std::vector<TBytes>* FPayloads = nullptr;
  std::vector<TPreparedRecord>* FOut = nullptr;
  size_t FNext = 0;
  size_t FDone = 0;
  size_t FTotal = 0;
  bool FStop = false;
  std::vector<std::thread> FThreads;
};

// ---- arithmetic -------------------------------------------------------------------------

double TCache::LiquidityExRate(uint64_t Amount, uint8_t Digits, uint64_t Liquidity) {
  // 10^(8 - Digits); for Digits above 8 the power is below 1 and truncates to 0.
  static constexpr uint64_t Power[9] = {100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
  const uint64_t p = Digits <= 8 ? Power[Digits] : 0;
  const uint64_t d = Amount * p;  // wraps modulo 2^64
  if (d == 0) return 0;           // such a token cannot be burned
  return static_cast<double>(Liquidity) / static_cast<double>(d);
}

uint64_t TCache::BurnCredit(uint64_t Amount, double ExRate) {
  const double product = static_cast<double>(Amount) * ExRate;
  if (!(product > 0)) return 0;  // not a number, zero or negative
  if (product >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(product);  // truncated toward zero
}

// ---- one record -------------------------------------------------------------------------

TCache::TPreparedRecord TCache::Prepare(std::span<const uint8_t> Payload) noexcept {
  TPreparedRecord result;
  try {
    const TPayload payload = ReadPayload(Payload);
    result.TypeCode = payload.TypeCode;
    // Icons and codes without effects read nothing here.
    VisitSignedRecord(payload.TypeCode, payload.Body, [&](auto&& record) {
      using TRecord = std::remove_cvref_t<decltype(record)>;
      if constexpr (std::is_same_v<TRecord, TBlock>) {
        result.Hash = record.Data.Hash;
      } else if constexpr (!std::is_same_v<TRecord, TValidate40>) {  // a validate40 hash is not entered
        result.Hash = record.Hash();
      }
      if constexpr (std::is_same_v<TRecord, TTransfer>)
        result.Recipient = TTokenAddressPair::Create(record.Data.TokenId, record.Data.To);
      if constexpr (std::is_same_v<TRecord, TMint> || std::is_same_v<TRecord, TLiquidityMint> ||
                    std::is_same_v<TRecord, TBurn>)
        result.Record = std::move(record);  // field-wise records are applied from here
    });
  } catch (...) {
    result.Error = std::current_exception();
  }
  return result;
}

std::string TCache::WhereTheLoadedStateDisagrees() const {
  const uint64_t count = FCacheIndex;
  const uint64_t last = std::min<uint64_t>(count, static_cast<uint64_t>(FDatabase->Count()));
  for (uint64_t i = last; i-- > (count > StateWitnessSearch ? count - StateWitnessSearch : 0);) {
    const TPreparedRecord record = Prepare(FDatabase->Read(static_cast<int64_t>(i)));
    if (record.Error || record.Hash == THashValue{}) continue;  // no hash to witness its place
    const int64_t entered = GetTransactionIndexByHash(record.Hash);
    if (entered == static_cast<int64_t>(i)) return "";
    return fmt::format("the saved state in {} counts {} records, but record {} of the data files is not the one it "
                       "counts there: its hash {} is {}",
                       FCacheFileName, count, i, record.Hash.ToText(),
                       entered < 0 ? std::string("not in the state") : "that of the state's record " + std::to_string(entered));
  }
  return "";
}

void TCache::CheckNewHash(const THashValue& Hash) const {
  if (FHashes.ContainsKey(Hash)) throw EListError("Duplicates not allowed");
}

void TCache::ApplyRecord(uint64_t idx, std::span<const uint8_t> Payload, TPreparedRecord& Prepared) {
  if (Prepared.Error) std::rethrow_exception(Prepared.Error);
  const std::span<const uint8_t> body = Payload.subspan(TYPE_CODE_SIZE);
  const THashValue& hash = Prepared.Hash;
  const auto index = static_cast<int64_t>(idx);

  switch (Prepared.TypeCode) {
    case MINT_TRANSACTION:
    case LIQUIDITYMINT_TRANSACTION: {
      TToken token;
      TAddress sender;
      uint32_t no = 0;
      uint64_t amount = 0, fee = 0, liquidity = 0;
      const bool withLiquidity = Prepared.TypeCode == LIQUIDITYMINT_TRANSACTION;
      auto fill = [&](const auto& mint) {
        token.Id = idx;
        token.Name = mint.Name;
        token.Ticker = mint.Ticker;
        token.Digits = mint.Digits;
        token.Description = mint.Description;
        token.IconURL = mint.IconURL;
        token.AddressOwner = mint.SenderAddress;
        sender = mint.SenderAddress;
        no = mint.No;
        amount = mint.Amount;
        fee = mint.Fee;
      };
      if (const auto* mint = std::get_if<TMint>(&Prepared.Record)) {
        fill(*mint);
      } else {
        const auto& liquidityMint = std::get<TLiquidityMint>(Prepared.Record);
        fill(liquidityMint);
        liquidity = liquidityMint.Liquidity;
        token.ExRate = LiquidityExRate(liquidityMint.Amount, liquidityMint.Digits, liquidityMint.Liquidity);
      }
      if (FTokens.ContainsKey(token.Ticker)) throw EListError("Duplicates not allowed");
      CheckNewHash(hash);
      const std::string ticker = token.Ticker;
      FTokens.Add(ticker, token);
      FTokenTickers.emplace(idx, ticker);
      FAssets.Get(sender)->SetNo(no);
      FBalances.IncTokenBalance(idx, sender, amount);
      FBalances.DecTokenBalance(0, sender, fee);
      if (withLiquidity) FBalances.DecTokenBalance(0, sender, liquidity);
      FHashes.Add(hash, index);
      break;
    }
    case BURN_TRANSACTION: {
      const TBurn& burn = std::get<TBurn>(Prepared.Record);
      const TToken token = GetTokenData(GetTokenTicker(burn.TokenId), true);
      CheckNewHash(hash);
      const TAddress& sender = burn.SenderAddress;
      FAssets.Get(sender)->SetNo(burn.No);
      FBalances.DecTokenBalance(0, sender, burn.Fee);
      FBalances.DecTokenBalance(burn.TokenId, sender, burn.Amount);
      FBalances.IncTokenBalance(0, sender, BurnCredit(burn.Amount, token.ExRate));
      FHashes.Add(hash, index);
      break;
    }
    case TRANSFER_TRANSACTION: {
      const TTransfer tx = TTransfer::From(body);
      CheckNewHash(hash);
      FAssets.Get(tx.SenderAddress)->SetNo(tx.Data.No);
      FBalances.DecTokenBalance(0, tx.SenderAddress, tx.Data.Fee);
      FBalances.DecTokenBalance(tx.Data.TokenId, tx.SenderAddress, tx.Data.Amount);
      FBalances.IncTokenBalance(tx.Data.TokenId, tx.Data.To, tx.Data.Amount);
      FHashes.Add(hash, index);
      break;
    }
    case STAKE_TRANSACTION: {
      const TStake tx = TStake::From(body);
      CheckNewHash(hash);
      TAssets* assets = FAssets.Get(tx.SenderAddress);
      if (assets->FirstStaking == 0) assets->FirstStaking = tx.Date;
      assets->StakingInc(tx.Data.Amount);
      assets->SetNo(tx.Data.No);
      FBalances.DecTokenBalance(0, tx.SenderAddress, tx.Data.Fee);
      FHashes.Add(hash, index);
      break;
    }
    case UNSTAKE_TRANSACTION: {
      const TUnstake tx = TUnstake::From(body);
      CheckNewHash(hash);
      TAssets* assets = FAssets.Get(tx.SenderAddress);
      assets->StakingDec(tx.Data.Amount);
      assets->SetNo(tx.Data.No);
      FBalances.DecTokenBalance(0, tx.SenderAddress, tx.Data.Fee);
      FHashes.Add(hash, index);
      break;
    }
    case MIGRATE_TRANSACTION: {
      const TMigrate tx = TMigrate::From(body);
      CheckNewHash(hash);
      FAssets.Get(tx.SenderAddress)->SetNo(tx.Data.No);
      FBalances.DecTokenBalance(0, tx.SenderAddress, tx.Data.Amount);
      FBalances.IncTokenBalance(0, tx.Data.To, tx.Data.Amount);
      FHashes.Add(hash, index);
      break;
    }
    case VALIDATE40_TRANSACTION: {
      const TValidate40 tx = TValidate40::From(body);
      const TValidateReward& reward = tx.Data.Reward;
      FAssets.Get(tx.SenderAddress)->SetNo(tx.Data.No);
      FAssets.Get(reward.Address)->RewardInc(reward.Amount);
      FBalances.IncTokenBalance(0, reward.Address, reward.Amount);
      break;
    }
    case VALIDATE40X4_TRANSACTION: {
      const TValidate40x4 tx = TValidate40x4::From(body);
      CheckNewHash(hash);
      FValid4TxCount = static_cast<int32_t>(static_cast<uint32_t>(FValid4TxCount) + 1u);
      FAssets.Get(tx.SenderAddress)->SetNo(tx.Data.No);
      for (const TValidateReward& reward : tx.Data.Rewards) {
        FBalances.IncTokenBalance(0, reward.Address, reward.Amount);
        FAssets.Get(reward.Address)->RewardInc(reward.Amount);
      }
      FLastBlockHash = hash;
      FHashes.Add(hash, index);
      break;
    }
    case MINEBLOCK_TRANSACTION: {
      const TBlock block = TBlock::From(body);
      CheckNewHash(hash);
      FBalances.IncTokenBalance(0, block.SenderAddress, block.Data.Reward);
      FHashes.Add(hash, index);
      FAssets.Get(block.SenderAddress)->RewardInc(block.Data.Reward);
      FBlocks.Add(index);
      FLastBlockHash = hash;
      break;
    }
    case VALIDATE_TRANSACTION: {
      const TValidate tx = TValidate::From(body);
      CheckNewHash(hash);
      TAssets* assets = FAssets.Get(tx.SenderAddress);
      assets->SetNo(tx.Data.No);
      assets->RewardInc(tx.Data.Reward);
      FBalances.IncTokenBalance(0, tx.SenderAddress, tx.Data.Reward);
      FHashes.Add(hash, index);
      break;
    }
    default:  // icons and codes without effects: only the applied count moves
      break;
  }
}

// ---- the walk ---------------------------------------------------------------------------

namespace {
// Keeps the warming look-ups from being optimised away.
std::atomic<size_t> WarmSink{0};
}  // namespace

void TCache::Update() {
  Log(fmt::format("Updating cache from {} to {}", FCacheIndex, FDatabase->Count()), TLevel::DEBUG);
  uint64_t batchStart = FCacheIndex;  // first record of the batch being applied
  size_t i = 0;                       // position of the record within it
  // Whatever was applied, even before a failure, is a change the cache file must get, and
  // the blocks applied are published.
  struct TChangeMark {
    TCache& Cache;
    uint64_t From;
    ~TChangeMark() {
      if (Cache.FCacheIndex != From) Cache.FChanged = true;
      Cache.PublishBlocks();
    }
  } changeMark{*this, FCacheIndex};

  auto pendingAt = [this](uint64_t start) {
    const int64_t n = FDatabase->Count() - static_cast<int64_t>(start);
    return std::min<int64_t>(std::max<int64_t>(n, 0), UpdateChunkSize);
  };
  auto read = [this](uint64_t start, int64_t n) {
    std::vector<TBytes> records = FDatabase->ReadData(static_cast<int64_t>(start), n);
    if (records.empty()) Fail(fmt::format("the store returned no record at {}", start));
    return records;
  };

  // Touches the hash slots a chunk will look up, before it is applied: the look-ups are
  // independent of each other, so their cache misses overlap instead of stalling the
  // apply one record at a time. Changes nothing.
  auto warmHashes = [this](const std::vector<TPreparedRecord>& prepared) {
    size_t found = 0;
    for (const TPreparedRecord& record : prepared) {
      found += FHashes.ContainsKey(record.Hash);
      if (record.TypeCode == TRANSFER_TRANSACTION) found += FBalances.ContainsKey(record.Recipient);
    }
    WarmSink.store(found, std::memory_order_relaxed);
  };

  try {
    const int64_t pending = FDatabase->Count() - static_cast<int64_t>(FCacheIndex);
    // Room for a long run of record hashes at once, instead of doubling step by step.
    if (pending >= ParallelUpdateThreshold && FHashes.Count() + pending > FHashes.GrowThreshold())
      FHashes.SetCapacity(FHashes.Count() + pending);
    if (FWorkerCount > 1 && pending >= ParallelUpdateThreshold) {
      // A feeder thread reads the chunks in order and has the workers hash them; this
      // thread applies them in order. At most two prepared chunks wait in between.
      struct TChunk {
        uint64_t Start = 0;
        std::vector<TBytes> Payloads;
        std::vector<TPreparedRecord> Prepared;
        std::exception_ptr ReadError;
      };
      const uint64_t end = static_cast<uint64_t>(FDatabase->Count());
      const uint64_t first = FCacheIndex;
      std::mutex queueMutex;
      std::condition_variable queueChanged;
      std::deque<TChunk> queue;
      bool feederDone = false;
      bool stop = false;
      TWorkers workers(FWorkerCount);
      std::thread feeder([&] {
        for (uint64_t start = first; start < end;) {
          TChunk chunk;
          chunk.Start = start;
          try {
            chunk.Payloads =
                read(start, std::min<int64_t>(static_cast<int64_t>(end - start), UpdateChunkSize));
            chunk.Prepared.resize(chunk.Payloads.size());
            workers.Start(chunk.Payloads, chunk.Prepared);
            workers.Wait();
          } catch (...) {
            chunk.ReadError = std::current_exception();
          }
          start += chunk.Payloads.size();
          const bool failed = chunk.ReadError != nullptr;
          {
            std::unique_lock lock(queueMutex);
            queueChanged.wait(lock, [&] { return stop || queue.size() < 2; });
            if (stop) break;
            queue.push_back(std::move(chunk));
          }
          queueChanged.notify_all();
          if (failed) break;
        }
        {
          std::lock_guard lock(queueMutex);
          feederDone = true;
        }
        queueChanged.notify_all();
      });
      const TDefer joinFeeder([&] {
        {
          std::lock_guard lock(queueMutex);
          stop = true;
        }
        queueChanged.notify_all();
        feeder.join();
      });
      for (;;) {
        TChunk chunk;
        {
          std::unique_lock lock(queueMutex);
          queueChanged.wait(lock, [&] { return !queue.empty() || feederDone; });
          if (queue.empty()) break;
          chunk = std::move(queue.front());
          queue.pop_front();
        }
        queueChanged.notify_all();
        batchStart = chunk.Start;
        i = 0;
        if (chunk.ReadError) std::rethrow_exception(chunk.ReadError);
        warmHashes(chunk.Prepared);
        for (; i < chunk.Payloads.size(); ++i) {
          ApplyRecord(FCacheIndex, chunk.Payloads[i], chunk.Prepared[i]);
          ++FCacheIndex;
        }
      }
    }
    // The records left (all of them on the sequential path).
    for (int64_t n; (n = pendingAt(FCacheIndex)) > 0;) {
      batchStart = FCacheIndex;
      i = 0;
      const std::vector<TBytes> records = read(FCacheIndex, n);
      for (; i < records.size(); ++i) {
        TPreparedRecord prepared = Prepare(records[i]);
        ApplyRecord(FCacheIndex, records[i], prepared);
        ++FCacheIndex;
      }
    }
    FUpdateFailed = false;
  } catch (const std::exception& e) {
    FUpdateFailed = true;
    Log(std::string("Cache update exception: ") + e.what(), TLevel::ERROR);
    Log(fmt::format("Cache index: {}", batchStart), TLevel::ERROR);
    Log(fmt::format("I = {}", i), TLevel::ERROR);
    throw;
  }
}

}  // namespace veltra
