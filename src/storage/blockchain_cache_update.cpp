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
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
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
    switch (payload.TypeCode) {
      case TRANSFER_TRANSACTION:
        result.Hash = TTransfer::From(payload.Body).Hash();
        break;
      case STAKE_TRANSACTION:
        result.Hash = TStake::From(payload.Body).Hash();
        break;
      case UNSTAKE_TRANSACTION:
        result.Hash = TUnstake::From(payload.Body).Hash();
        break;
      case MIGRATE_TRANSACTION:
        result.Hash = TMigrate::From(payload.Body).Hash();
        break;
      case VALIDATE40_TRANSACTION:
        TValidate40::From(payload.Body);  // its hash is not entered
        break;
      case VALIDATE40X4_TRANSACTION:
        result.Hash = TValidate40x4::From(payload.Body).Hash();
        break;
      case MINEBLOCK_TRANSACTION:
        result.Hash = TBlock::From(payload.Body).Data.Hash;
        break;
      case VALIDATE_TRANSACTION:
        result.Hash = TValidate::From(payload.Body).Hash();
        break;
      case MINT_TRANSACTION: {
        TMint mint = TMint::From(payload.Body);
        result.Hash = mint.Hash();
        result.Record = std::move(mint);
        break;
      }
      case LIQUIDITYMINT_TRANSACTION: {
        TLiquidityMint mint = TLiquidityMint::From(payload.Body);
        result.Hash = mint.Hash();
        result.Record = std::move(mint);
        break;
      }
      case BURN_TRANSACTION: {
        TBurn burn = TBurn::From(payload.Body);
        result.Hash = burn.Hash();
        result.Record = burn;
        break;
      }
      default:  // icons and codes without effects
        break;
    }
  } catch (...) {
    result.Error = std::current_exception();
  }
  return result;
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

void TCache::Update() {
  Log(fmt::format("Updating cache from {} to {}", FCacheIndex, FDatabase->Count()), TLevel::DEBUG);
  uint64_t batchStart = FCacheIndex;  // first record of the batch being applied
  size_t i = 0;                       // position of the record within it

  auto pendingAt = [this](uint64_t start) {
    const int64_t n = FDatabase->Count() - static_cast<int64_t>(start);
    return std::min<int64_t>(std::max<int64_t>(n, 0), UpdateChunkSize);
  };
  auto read = [this](uint64_t start, int64_t n) {
    std::vector<TBytes> records = FDatabase->ReadData(static_cast<int64_t>(start), n);
    if (records.empty()) Fail(fmt::format("the store returned no record at {}", start));
    return records;
  };

  try {
    const int64_t pending = FDatabase->Count() - static_cast<int64_t>(FCacheIndex);
    if (FWorkerCount <= 1 || pending < ParallelUpdateThreshold) {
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
    } else {
      struct TChunk {
        uint64_t Start = 0;
        std::vector<TBytes> Payloads;
        std::vector<TPreparedRecord> Prepared;
      };
      // The chunks outlive the workers, which may still be preparing one when an
      // exception leaves this block.
      TChunk chunks[2];
      auto readChunk = [&](uint64_t start, TChunk& chunk) {
        chunk.Start = start;
        chunk.Payloads.clear();
        chunk.Prepared.clear();
        const int64_t n = pendingAt(start);
        if (n == 0) return false;
        chunk.Payloads = read(start, n);
        chunk.Prepared.resize(chunk.Payloads.size());
        return true;
      };
      TWorkers workers(FWorkerCount);
      TChunk* current = &chunks[0];
      TChunk* next = &chunks[1];
      bool have = readChunk(FCacheIndex, *current);
      if (have) workers.Start(current->Payloads, current->Prepared);
      while (have) {
        workers.Wait();
        const uint64_t nextStart = current->Start + current->Payloads.size();
        std::exception_ptr readError;
        bool haveNext = false;
        try {
          haveNext = readChunk(nextStart, *next);
        } catch (...) {
          readError = std::current_exception();
        }
        if (haveNext) workers.Start(next->Payloads, next->Prepared);
        batchStart = current->Start;
        for (i = 0; i < current->Payloads.size(); ++i) {
          ApplyRecord(FCacheIndex, current->Payloads[i], current->Prepared[i]);
          ++FCacheIndex;
        }
        if (readError) {
          batchStart = nextStart;
          i = 0;
          std::rethrow_exception(readError);
        }
        std::swap(current, next);
        have = haveNext;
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
