// Batch validation of TBlockchainCore: the node's rules for a raw batch.
//
// The batch is walked once, record by record; each record is checked by its type against
// the state cache and against what earlier records of the same batch did. Running totals
// per sender, per (token, address) and of fees feed the checks that need the whole batch
// (stakes, sequence numbers, funds). The first broken rule raises and ends the call.
//
// Sums that decide whether a balance suffices are kept exact (128-bit): a batch whose
// debits add up past 2^64 fails the funds rule it would break instead of wrapping past it.
//
// Signatures are recovered, and record hashes computed, in parallel before the walk and
// outside the ledger facade's monitor (the work is pure); the walk then raises the stored
// outcome of each record at the place where the sequential check would run, so the result
// and the first error are those of a sequential walk.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/app_date_utils.h"
#include "common/app_logs.h"
#include "common/app_text.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "ledger/icon_utils.h"
#include "storage/blockchain_cache.h"
#include "storage/blockchain_core.h"
#include "storage/blockchain_pow.h"
#include "storage/cache_dictionary.h"
#include "storage/database_core.h"

namespace veltra {

namespace {

using TWide = unsigned __int128;

// The totals of one sender within the batch. Stake and Unstaking are exact sums; the
// block rule takes them modulo 2^64, as the state does.
struct TBatchOut {
  TWide Unstaking = 0;
  TWide Stake = 0;
  uint32_t No = 0;  // the smallest sequence number of the sender in the batch

  void StakingInc(uint64_t Value) { Stake += Value; }
  void UnstakingInc(uint64_t Value) { Unstaking += Value; }
  void MinNo(uint32_t Value) {
    if (No == 0 || Value < No) No = Value;
  }
};

std::string WideToString(TWide value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The text rules of both mint records, in this order.
void CheckTokenTexts(const std::string& Name, const std::string& Ticker, const std::string& Description,
                     const std::string& IconURL) {
  const size_t name = Utf16Length(Name), ticker = Utf16Length(Ticker);
  const size_t description = Utf16Length(Description), iconUrl = Utf16Length(IconURL);
  Require(name >= 3 && name <= 32, "invalid token name length");
  Require(ticker >= 3 && ticker <= 8, "invalid token ticker length");
  Require(description >= 10 && description <= 255, "invalid token description length");
  Require(iconUrl <= 128, "invalid token icon URL length");
}

// One record of the batch as read at its place: its type and body.
struct TRecordAt {
  uint32_t Length = 0;  // L: the bytes behind the prefix
  uint16_t TypeCode = 0;
  std::span<const uint8_t> Body;
};

// Reads the record at offset; ERangeError when its prefix, type code or length do not fit.
TRecordAt ReadRecordAt(std::span<const uint8_t> batch, size_t offset) {
  const size_t remaining = batch.size() - offset;
  if (remaining < RAW_LENGTH_SIZE)
    throw ERangeError("raw record at offset " + std::to_string(offset) + ": length field cut short");
  TRecordAt rec;
  std::memcpy(&rec.Length, batch.data() + offset, sizeof(rec.Length));
  if (rec.Length < TYPE_CODE_SIZE)
    throw ERangeError("raw record at offset " + std::to_string(offset) + ": length " +
                      std::to_string(rec.Length) + " cannot hold a type code");
  if (rec.Length > remaining - RAW_LENGTH_SIZE)
    throw ERangeError("raw record at offset " + std::to_string(offset) + ": length " +
                      std::to_string(rec.Length) + " runs past the end of the batch");
  std::memcpy(&rec.TypeCode, batch.data() + offset + RAW_LENGTH_SIZE, sizeof(rec.TypeCode));
  rec.Body = batch.subspan(offset + RAW_HEADER_SIZE, rec.Length - TYPE_CODE_SIZE);
  return rec;
}

// The transaction hash of one record body by its type; false for types without one (a
// block is known by the hash it carries, an icon has none).
bool HashOfBody(uint16_t typeCode, std::span<const uint8_t> body, THashValue& hash) {
  if (typeCode == MINEBLOCK_TRANSACTION) return false;  // not even read
  return VisitSignedRecord(typeCode, body, [&](const auto& record) {
    if constexpr (HasTxHash<std::remove_cvref_t<decltype(record)>>) hash = record.Hash();
  });
}

// Records per thread below which the pure work of a batch stays on the calling thread.
constexpr size_t PARALLEL_SIGN_THRESHOLD = 4;
constexpr size_t PARALLEL_HASH_THRESHOLD = 256;

// The cores of the machine, asked once: the C library reads a system file at every call,
// which would cost more than the checks of a one-record batch.
size_t CoreCount() {
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

// The pure work of every record of the batch, done ahead of the walk by position (icon
// records included): the outcome of its signature check (empty when it holds, else the
// exception the check raised) and its transaction hash. The records are independent of
// one another, so they are shared among up to one thread per core. The pre-walk stops at
// the first record it cannot read; the sequential walk raises there before it needs any
// later result.
class TRecordChecks {
 public:
  TRecordChecks(std::span<const uint8_t> batch, bool checkSigns) : FCheckSigns(checkSigns) {
    struct TJob {
      size_t Position;
      uint16_t TypeCode;
      std::span<const uint8_t> Body;
    };
    std::vector<TJob> jobs;
    size_t offset = 0;
    size_t position = 0;
    try {
      while (offset < batch.size()) {
        const TRecordAt rec = ReadRecordAt(batch, offset);
        if (rec.TypeCode != ICON_TRANSACTION) jobs.push_back({position, rec.TypeCode, rec.Body});
        offset += RAW_LENGTH_SIZE + rec.Length;
        ++position;
      }
    } catch (const std::exception&) {
      // the walk raises the same error at this record
    }
    const size_t workers =
        std::min(CoreCount(), jobs.size() / (checkSigns ? PARALLEL_SIGN_THRESHOLD : PARALLEL_HASH_THRESHOLD));
    if (!checkSigns && workers <= 1) return;  // the walk hashes as it goes

    FSignErrors.resize(position);
    FHashes.resize(position);
    FState.assign(position, 0);
    auto run = [&](const TJob& job) {
      uint8_t state = Done;
      try {
        if (checkSigns) CheckSignOfBody(job.TypeCode, job.Body);
      } catch (...) {
        FSignErrors[job.Position] = std::current_exception();
      }
      try {
        if (HashOfBody(job.TypeCode, job.Body, FHashes[job.Position])) state |= Hashed;
      } catch (...) {
        // a body that cannot be read: the walk raises when it reads it
      }
      FState[job.Position] = state;
    };
    if (workers <= 1) {
      for (const auto& job : jobs) run(job);
      return;
    }
    std::atomic<size_t> next{0};
    constexpr size_t chunk = 16;
    auto worker = [&] {
      for (;;) {
        const size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= jobs.size()) return;
        const size_t last = std::min(jobs.size(), first + chunk);
        for (size_t i = first; i < last; ++i) run(jobs[i]);
      }
    };
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
    worker();
  }

  // Raises the signature outcome of the record at position; checks the record here when
  // the pre-walk did not reach it. Nothing when signatures are not checked.
  void CheckSign(size_t position, uint16_t typeCode, std::span<const uint8_t> body) const {
    if (!FCheckSigns) return;
    if (position >= FState.size() || !(FState[position] & Done)) {
      CheckSignOfBody(typeCode, body);
      return;
    }
    if (FSignErrors[position]) std::rethrow_exception(FSignErrors[position]);
  }

  // The hash of the record at position, or compute() when the pre-walk has none.
  template <typename TCompute>
  THashValue Hash(size_t position, TCompute&& compute) const {
    if (position < FState.size() && (FState[position] & Hashed)) return FHashes[position];
    return compute();
  }

 private:
  static constexpr uint8_t Done = 1, Hashed = 2;
  bool FCheckSigns;
  std::vector<std::exception_ptr> FSignErrors;
  std::vector<THashValue> FHashes;
  std::vector<uint8_t> FState;
};

// The checks of one call of DoValidateTransactions, step by step: the search for repeats
// (records from the upstream node only), the walk of each piece record by record, and the
// checks of each piece as a whole before it is handed on. Every step raises at the first
// broken rule; Count tells how far the walk came.
class TBatchValidator {
 public:
  TBatchValidator(TBlockchainCore& core, TCache& cache, TBytes& bytes, int32_t& count,
                  TValidateOptions options, const TUpdateProc& updateProc,
                  const TNoUpdateDataProc& noUpdateDataProc, bool sync, const TRecordChecks& checks,
                  bool& updating)
      : FCore(core),
        FCache(cache),
        FBytes(bytes),
        FCount(count),
        FUpdateProc(updateProc),
        FNoUpdateDataProc(noUpdateDataProc),
        FSync(sync),
        FSkipBalances(options.Contains(TValidateOption::SkipBalances)),
        FSetTime(options.Contains(TValidateOption::SetTime)),
        FCheckStakeAmount(options.Contains(TValidateOption::CheckStakeAmount)),
        FCheckValidateReward(options.Contains(TValidateOption::CheckValidateReward)),
        FChecks(checks),
        FUpdating(updating) {}

  // The whole batch, piece by piece (one piece unless a record from the upstream node waits
  // for the records before it); the first record hash.
  THashValue Run() {
    Log("start main validation cycle", TLevel::DEBUG);
    if (FSync) ScanRepeats();
    for (;;) {
      const size_t pieceOffset = FOffset;
      StartPiece();
      const bool cut = WalkPiece();
      CheckPiece();
      HandOn(pieceOffset, cut);
      if (!cut) return FResult;
    }
  }

 private:
  // Records from the upstream node: repeats are refused before any piece is stored, a
  // ticker minted twice or already known, a record hash twice or already in the ledger. The
  // search stops at the first record it cannot read; the walk refuses that record. The
  // hashes it finds are kept for the walk.
  void ScanRepeats() {
    std::unordered_set<THashValue> hashes;
    std::unordered_set<std::string> tickers;
    size_t offset = 0;
    for (FPosition = 0; offset < FBytes.size(); ++FPosition) {
      TRecordAt rec;
      std::string ticker;
      THashValue hash{};
      bool indexed = true;
      try {
        rec = ReadRecordAt(FBytes, offset);
        indexed = ReadRepeatKeys(rec, ticker, hash);
      } catch (const std::exception&) {
        break;  // the walk refuses this record with its own message
      }
      FCount = static_cast<int32_t>(FPosition);
      if (!ticker.empty())
        Require(!FCache.TokenExists(ticker) && tickers.insert(ticker).second, "duplicate token");
      if (indexed) {
        Require(FCore.GetIndexOf(hash) == -1 && hashes.insert(hash).second, "duplicate transaction");
        if (FKnownHashes.size() <= FPosition) {
          FKnownHashes.resize(FPosition + 1);
          FHashKnown.resize(FPosition + 1, 0);
        }
        FKnownHashes[FPosition] = hash;
        FHashKnown[FPosition] = 1;
      }
      offset += RAW_LENGTH_SIZE + rec.Length;
    }
    FCount = 0;
    FPosition = 0;
  }

  // The ticker a record mints and the hash under which the state indexes it; false when the
  // state does not index it. Raises when the record cannot be read.
  bool ReadRepeatKeys(const TRecordAt& rec, std::string& ticker, THashValue& hash) const {
    switch (rec.TypeCode) {
      case MINT_TRANSACTION:
        ticker = TMint::From(rec.Body).Ticker;
        break;
      case LIQUIDITYMINT_TRANSACTION:
        ticker = TLiquidityMint::From(rec.Body).Ticker;
        break;
      case VALIDATE40_TRANSACTION:  // the state does not index these records
      case ICON_TRANSACTION:
        return false;
      case MINEBLOCK_TRANSACTION:
        hash = TBlock::From(rec.Body).Data.Hash;
        return true;
      default:
        break;
    }
    hash = FChecks.Hash(FPosition, [&] {
      THashValue h{};
      if (!HashOfBody(rec.TypeCode, rec.Body, h)) Fail("Unknown transaction type");
      return h;
    });
    return true;
  }

  // The state of a piece starts afresh from the ledger as it now stands.
  void StartPiece() {
    FPiecePosition = FPosition;
    FPieceKept = 0;
    FOuts.Clear();
    FDebits.Clear();
    FFeeSum = 0;
    FMintedTickers.clear();
    FBatchHashes.clear();
    const TBlock startBlock = FCore.GetLastBlock();
    FLastBlockHash = startBlock.Data.Hash;
    FLastBlockEnd = startBlock.Data.IndexTo;
    FOwner = FCore.GetTokenData("VLT", false).AddressOwner;
    FIconName.clear();
  }

  // Checks the records of the piece from FOffset on; true when the piece ends before a
  // record that waits for the records before it (records from the upstream node only).
  bool WalkPiece() {
    while (FOffset < FBytes.size()) {
      try {
        const TRecordAt rec = ReadRecordAt(FBytes, FOffset);
        const bool kept = CheckRecord(rec);
        ++FCount;
        ++FPosition;
        if (kept) {
          FOffset += RAW_LENGTH_SIZE + rec.Length;
          ++FPieceKept;
        }
      } catch (const std::exception& e) {
        // Under Sync a record that depends on earlier records of its batch is judged again
        // once they are applied: the records before it form a piece of their own. The first
        // record of a piece has nothing before it to wait for: it is refused for good.
        if (!FSync || FPosition == FPiecePosition) throw;
        Log(fmt::format("Records {} to {} taken on their own before record {}: {}", FPiecePosition,
                        FPosition - 1, FPosition, e.what()),
            TLevel::DEBUG);
        return true;
      }
    }
    return false;
  }

  // The rules of one record by its type; false when the record was cut out of the batch.
  bool CheckRecord(const TRecordAt& rec) {
    switch (rec.TypeCode) {
      case MINT_TRANSACTION:
        CheckMint(TMint::From(rec.Body), rec);
        return true;
      case LIQUIDITYMINT_TRANSACTION:
        CheckLiquidityMint(TLiquidityMint::From(rec.Body), rec);
        return true;
      case BURN_TRANSACTION:
        CheckBurn(TBurn::From(rec.Body), rec);
        return true;
      case TRANSFER_TRANSACTION:
        CheckTransfer(TTransfer::From(rec.Body), rec);
        return true;
      case STAKE_TRANSACTION:
        CheckStake(TStake::From(rec.Body), rec);
        return true;
      case UNSTAKE_TRANSACTION:
        CheckUnstake(TUnstake::From(rec.Body), rec);
        return true;
      case MIGRATE_TRANSACTION:
        CheckMigrate(TMigrate::From(rec.Body), rec);
        return true;
      case VALIDATE40_TRANSACTION:
        CheckValidate40(TValidate40::From(rec.Body), rec);
        return true;
      case VALIDATE40X4_TRANSACTION:
        CheckValidate40x4(TValidate40x4::From(rec.Body), rec);
        return true;
      case MINEBLOCK_TRANSACTION:
        CheckBlock(TBlock::From(rec.Body), rec);
        return true;
      case VALIDATE_TRANSACTION:
        CheckValidate(TValidate::From(rec.Body), rec);
        return true;
      case ICON_TRANSACTION:
        return CheckIcon(TIconData::From(rec.Body), rec);
      default:
        Fail("Unknown transaction type (" + std::to_string(rec.TypeCode) + ")");
    }
  }

  // ---- the rules of each record type -----------------------------------------------------

  void CheckMint(const TMint& m, const TRecordAt& rec) {
    StartMint(m);
    // A mint without fee is the first batch's, judged against an empty store. Under Sync it
    // is taken anywhere: nothing in the ledger says where its upstream's first batch ended.
    Require(m.Fee > 0 || FSync || FCore.RecordsCount() == 0, "wrong fee");
    CheckTokenTexts(m.Name, m.Ticker, m.Description, m.IconURL);
    EndMint(m, rec);
  }

  void CheckLiquidityMint(const TLiquidityMint& m, const TRecordAt& rec) {
    StartMint(m);
    Require(m.Fee > 0, "wrong fee");
    const TWide available = FCore.AvailableBalance(m.SenderAddress);
    if (FSkipBalances) {
      // Records from the upstream node: judged as the ledger judged them, sum wrapping.
      Require(available >= static_cast<uint64_t>(m.Liquidity + m.Fee), "not enough VLT");
    } else {
      Require(available >= static_cast<TWide>(m.Liquidity) + m.Fee, "not enough VLT");
    }
    CheckTokenTexts(m.Name, m.Ticker, m.Description, m.IconURL);
    AddSpending(0, m.SenderAddress, m.Liquidity);
    EndMint(m, rec);
  }

  // The first rules of both mint records: the owner, the number, a new ticker, an amount.
  template <typename TAnyMint>
  void StartMint(const TAnyMint& m) {
    if (SameTextAscii(m.Name, "VLT")) FOwner = m.SenderAddress;
    NoteNo(m.SenderAddress, m.No);
    CheckNewTicker(m.Ticker);
    Require(m.Amount > 0, "wrong amount");
  }

  // The last steps of both mint records: the fee, the icon name, the signature and the hash.
  template <typename TAnyMint>
  void EndMint(const TAnyMint& m, const TRecordAt& rec) {
    AddSpending(0, m.SenderAddress, m.Fee);
    FFeeSum += m.Fee;
    FIconName = UpperCaseText(m.Ticker);
    Signature(rec);
    FirstHash(HashAt([&] { return m.Hash(); }), true);
    FMintedTickers.insert(m.Ticker);
  }

  void CheckBurn(const TBurn& b, const TRecordAt& rec) {
    NoteNo(b.SenderAddress, b.No);
    Require(b.Amount > 0, "wrong amount");
    Require(b.Fee > 0, "wrong fee");
    Require(FCore.Balance(b.SenderAddress, b.TokenId) >= b.Amount, "not enough tokens");
    const TToken token = FCore.GetTokenData(FCache.GetTokenTicker(b.TokenId), true);
    Require(token.ExRate > 0.0, "the token has no liquidity");
    AddSpending(b.TokenId, b.SenderAddress, b.Amount);
    AddSpending(0, b.SenderAddress, b.Fee);
    FFeeSum += b.Fee;
    Signature(rec);
    FirstHash(HashAt([&] { return b.Hash(); }), true);
  }

  void CheckTransfer(const TTransfer& t, const TRecordAt& rec) {
    NoteNo(t.SenderAddress, t.Data.No);
    Require(!t.Data.To.IsEmpty(), "invalid address");
    Require(!(t.Data.To == t.SenderAddress), "match addresses");
    Require(t.Data.Fee > 0, "wrong fee");
    AddSpending(t.Data.TokenId, t.SenderAddress, t.Data.Amount);
    AddSpending(0, t.SenderAddress, t.Data.Fee);
    FFeeSum += t.Data.Fee;
    Signature(rec);
    if (FSetTime) SetDate(TTransfer::DateOffset);
    FirstHash(HashAt([&] { return t.Hash(); }), true);
  }

  void CheckStake(const TStake& s, const TRecordAt& rec) {
    NoteNo(s.SenderAddress, s.Data.No);
    FOuts.Get(s.SenderAddress)->StakingInc(s.Data.Amount);
    Require(s.Data.Fee > 0, "wrong fee");
    AddSpending(0, s.SenderAddress, s.Data.Amount);
    AddSpending(0, s.SenderAddress, s.Data.Fee);
    FFeeSum += s.Data.Fee;
    Signature(rec);
    FirstHash(HashAt([&] { return s.Hash(); }), true);
  }

  void CheckUnstake(const TUnstake& u, const TRecordAt& rec) {
    NoteNo(u.SenderAddress, u.Data.No);
    Require(u.Data.Amount > 0, "wrong amount");
    Require(u.Data.Fee > 0, "wrong fee");
    FOuts.Get(u.SenderAddress)->UnstakingInc(u.Data.Amount);
    AddSpending(0, u.SenderAddress, u.Data.Fee);
    FFeeSum += u.Data.Fee;
    Signature(rec);
    FirstHash(HashAt([&] { return u.Hash(); }), true);
  }

  void CheckMigrate(const TMigrate& m, const TRecordAt& rec) {
    NoteNo(m.SenderAddress, m.Data.No);
    Require(m.Data.Amount > 0, "wrong amount");
    Require(!(m.Data.To == m.SenderAddress), "match addresses");
    Require(!m.Data.To.IsEmpty(), "invalid address");
    Require(m.SenderAddress == FOwner || m.Data.To == FOwner, "wrong address");
    AddSpending(0, m.SenderAddress, m.Data.Amount);
    Signature(rec);
    FirstHash(HashAt([&] { return m.Hash(); }), true);
  }

  void CheckValidate40(const TValidate40& v, const TRecordAt& rec) {
    NoteNo(v.SenderAddress, v.Data.No);
    Require(v.Data.Reward.Amount == 0, "wrong amount");
    Require(!v.Data.Reward.Address.IsEmpty(), "invalid address");
    Require(!v.Data.TxHash.IsEmpty(), "invalid txhash");
    Signature(rec);
    FirstHash(HashAt([&] { return v.Hash(); }), false);  // the state does not index these records
  }

  void CheckValidate40x4(const TValidate40x4& v, const TRecordAt& rec) {
    NoteNo(v.SenderAddress, v.Data.No);
    for (const auto& reward : v.Data.Rewards) {
      Require(reward.Amount > 0, "wrong amount");
      Require(!reward.Address.IsEmpty(), "invalid address");
    }
    Require(!v.Data.TxHash.IsEmpty(), "invalid txhash");
    Signature(rec);
    FirstHash(HashAt([&] { return v.Hash(); }), true);
  }

  void CheckBlock(const TBlock& block, const TRecordAt& rec) {
    const TBlockData& d = block.Data;
    uint64_t stake = FCore.StakingBalance(block.SenderAddress);
    TBatchOut out;
    if (FOuts.TryGetValue(block.SenderAddress, out))
      stake = stake + static_cast<uint64_t>(out.Stake) - static_cast<uint64_t>(out.Unstaking);
    Require(stake >= MIN_MINING_STAKE, "low stake for mining");
    // A block covers stored records only, and its proof is checked. Under Sync a block is
    // taken on its stake and its Reward, as its upstream stored it: an upstream may have
    // judged it before the records it covers were stored (they came in its own batch),
    // without its proof, and nothing in the ledger tells where its batches began. So the
    // verdict depends on the ledger alone, never on where the upstream's answers were cut;
    // the follower takes its upstream's signatures and balances the same way. Its own index
    // is such a bound: a block covers records before it only, wherever its batch began.
    if (FSync) {
      Require(d.IndexTo < OwnIndex(), "block covers records at or past its own index");
    } else {
      CheckProof(d, stake);
    }
    Require(d.Reward > 0, "wrong reward MINEBLOCK_TRANSACTION");
    Signature(rec);
    FirstHash(d.Hash, true);
    FLastBlockHash = d.Hash;
    FLastBlockEnd = d.IndexTo;
  }

  // The index the record being checked takes in the ledger: the records stored, then those of
  // the piece before it that stay in the batch.
  uint64_t OwnIndex() const { return static_cast<uint64_t>(FCore.RecordsCount()) + FPieceKept; }

  // The proof of a block over stored records: it follows the last block, its Reward is the
  // fees of the records it covers and its hash is their proof of work for its stake.
  void CheckProof(const TBlockData& d, uint64_t stake) {
    Require(d.IndexTo < static_cast<uint64_t>(FCore.RecordsCount()),
            "block covers records not in the ledger");
    Require(d.PrevBlockHash == FLastBlockHash, "wrong prev block");
    const uint64_t start = NextBlockStart(FLastBlockHash.IsEmpty(), FLastBlockEnd);
    TBytes covered;
    if (d.IndexTo >= start) covered = FCore.ReadRawData(start, d.IndexTo - start + 1);
    const uint64_t fees = FCore.SumFee(covered);
    const uint64_t target = GetTarget(d.StakeAmount);
    if (FCheckStakeAmount) Require(d.StakeAmount == stake, "wrong stake amount");
    Require(fees == d.Reward, "wrong reward MINEBLOCK_TRANSACTION");
    Require(THashValue(GetMiningHash(d.Nonce, covered)) == d.Hash, "wrong hash");
    Require(HashToUInt64(d.Hash.Bytes()) < target, "low difficulty");
  }

  void CheckValidate(const TValidate& v, const TRecordAt& rec) {
    NoteNo(v.SenderAddress, v.Data.No);
    Require(!v.Data.ToHash.IsEmpty(), "tohash is empty");
    if (FCheckValidateReward)
      Require(v.Data.Reward == FFeeSum,
              "wrong reward VALIDATE_TRANSACTION, Validate.Data.Reward = " + std::to_string(v.Data.Reward) +
                  ", " + "SumFee(Bytes) = " + WideToString(FFeeSum));
    Signature(rec);
    if (FSetTime) SetDate(TValidate::DateOffset);
    FirstHash(HashAt([&] { return v.Hash(); }), true);
  }

  // False when the icon went to the icon procedure and its record was cut out of the batch.
  bool CheckIcon(const TIconData& icon, const TRecordAt& rec) {
    Require(IsValidIcon(icon.Bytes), "invalid icon");
    if (!FNoUpdateDataProc) return true;
    FNoUpdateDataProc(icon.Bytes, FIconName);
    // The icon is kept as a file only: cut the record out and go on with the next.
    const auto first = FBytes.begin() + static_cast<ptrdiff_t>(FOffset);
    FBytes.erase(first, first + static_cast<ptrdiff_t>(RAW_LENGTH_SIZE + rec.Length));
    return false;
  }

  // ---- the checks of a whole piece -------------------------------------------------------

  // Stakes, sequence numbers and funds of the piece against the ledger.
  void CheckPiece() {
    auto guard = Lock(FCore);
    for (const auto& entry : FOuts) {
      const TAddress& sender = entry.Key;
      const TBatchOut& out = entry.Value;
      if (!FSkipBalances)
        Require(static_cast<TWide>(FCore.StakingBalance(sender)) + out.Stake >= out.Unstaking,
                "insufficient staking");
      // Under Sync a cut may fall between two records of one sender that their batch
      // numbered in reverse order; repeats are found by their hashes instead.
      if (out.No != 0 && !FSync) Require(FCore.GetNo(sender) < out.No, "duplicate transaction");
    }
    if (!FSkipBalances) {
      for (const auto& entry : FDebits) {
        const TTokenAddressPair& pair = entry.Key;
        const uint64_t have = pair.TokenId == 0 ? FCore.AvailableBalance(pair.Address)
                                                : FCore.Balance(pair.Address, pair.TokenId);
        Require(static_cast<TWide>(have) >= entry.Value, "insufficient funds");
      }
    }
  }

  // The piece from pieceOffset (the whole batch when it is one piece) to the update procedure.
  void HandOn(size_t pieceOffset, bool cut) {
    if (!FUpdateProc) return;
    FUpdating = true;
    try {
      if (pieceOffset == 0 && !cut) {
        FUpdateProc(FBytes);
      } else {
        FUpdateProc(TBytes(FBytes.begin() + static_cast<ptrdiff_t>(pieceOffset),
                           FBytes.begin() + static_cast<ptrdiff_t>(FOffset)));
      }
    } catch (const std::exception& e) {
      Log(std::string("Error in UpdateProc: ") + e.what(), TLevel::ERROR);
      throw;
    }
    FUpdating = false;
  }

  // ---- steps shared by the record types --------------------------------------------------

  void NoteNo(const TAddress& sender, uint32_t no) { FOuts.Get(sender)->MinNo(no); }
  void AddSpending(uint64_t tokenId, const TAddress& address, uint64_t amount) {
    *FDebits.Get(TTokenAddressPair::Create(tokenId, address)) += amount;
  }
  void Signature(const TRecordAt& rec) const { FChecks.CheckSign(FPosition, rec.TypeCode, rec.Body); }
  // indexed: the state enters the hash in its hash index (so a repeat cannot be applied).
  void FirstHash(const THashValue& hash, bool indexed) {
    if (indexed)
      Require(FCore.GetIndexOf(hash) == -1 && FBatchHashes.insert(hash).second, "duplicate transaction");
    if (FResult.IsEmpty()) FResult = hash;
  }
  void CheckNewTicker(const std::string& ticker) const {
    Require(!FCache.TokenExists(ticker) && !FMintedTickers.contains(ticker), "duplicate token");
  }
  // Writes the current time into the Date of the record at FOffset.
  void SetDate(size_t dateOffset) {
    const TBytes now = TCode::BytesOf(UnixTimestamp::Now());
    std::copy(now.begin(), now.end(),
              FBytes.begin() + static_cast<ptrdiff_t>(FOffset + RAW_HEADER_SIZE + dateOffset));
  }
  // The hash of the record at FPosition: found by the search for repeats or ahead of the
  // walk, else compute().
  template <typename TCompute>
  THashValue HashAt(TCompute&& compute) const {
    if (FPosition < FHashKnown.size() && FHashKnown[FPosition]) return FKnownHashes[FPosition];
    return FChecks.Hash(FPosition, compute);
  }

  TBlockchainCore& FCore;
  TCache& FCache;
  TBytes& FBytes;  // the batch; icon records are cut out of it and dates written into it
  int32_t& FCount;
  const TUpdateProc& FUpdateProc;
  const TNoUpdateDataProc& FNoUpdateDataProc;
  const bool FSync, FSkipBalances, FSetTime, FCheckStakeAmount, FCheckValidateReward;
  const TRecordChecks& FChecks;
  bool& FUpdating;  // the update procedure runs: a failure now is not one of a record

  THashValue FResult{};
  size_t FOffset = 0;    // of the record being checked
  size_t FPosition = 0;  // the record's place in the batch as received (icon records included)
  // Under Sync the hashes found by the search for repeats, by position, for the walk.
  std::vector<THashValue> FKnownHashes;
  std::vector<uint8_t> FHashKnown;

  // The state of one piece: the whole batch, or under Sync the records taken together since
  // the last cut. Reset at the start of each piece.
  size_t FPiecePosition = 0;
  uint64_t FPieceKept = 0;  // records of the piece checked so far that stay in the batch
  TDictionary<TAddress, TBatchOut> FOuts;
  TDictionary<TTokenAddressPair, TWide> FDebits;
  TWide FFeeSum = 0;
  std::unordered_set<std::string> FMintedTickers;
  std::unordered_set<THashValue> FBatchHashes;
  THashValue FLastBlockHash{};
  uint64_t FLastBlockEnd = 0;
  TAddress FOwner;
  std::string FIconName;
};

}  // namespace

THashValue TBlockchainCore::DoValidateTransactions(TBytes Bytes, int32_t& Count, TValidateOptions Options,
                                                   const TUpdateProc& UpdateProc,
                                                   const TNoUpdateDataProc& NoUpdateDataProc, bool Sync) {
  // The pure work of the batch (signature recovery, hashing) reads no ledger state: it is
  // done before the monitor is taken, so batches of several callers are checked at once.
  const TRecordChecks checks(Bytes, !Options.Contains(TValidateOption::SkipSign));
  const TLongHold hold(*this);
  auto guard = Enter();
  Count = 0;
  bool updating = false;
  try {
    TBatchValidator validator(*this, *FCache, Bytes, Count, Options, UpdateProc, NoUpdateDataProc, Sync,
                              checks, updating);
    return validator.Run();
  } catch (const std::exception& e) {
    // The caller logs the refusal as it sees it: the synchronising side once, with its index;
    // an HTTP request, a peer's transaction or the miner with their own lines. A refusal here
    // at ERROR would let any peer write an error line with every transaction frame it sends.
    Log(std::string("Error in DoValidateTransactions: ") + e.what(), TLevel::DEBUG);
    Log("Count = " + std::to_string(Count), TLevel::DEBUG);
    if (Sync && !updating && dynamic_cast<const Exception*>(&e) != nullptr)
      throw ERecordRefused(e.what(), static_cast<uint64_t>(Count));
    throw;
  }
}

}  // namespace veltra
