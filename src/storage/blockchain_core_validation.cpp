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
// outside the ledger facade's monitor (the work is pure); the walk then raises the stored outcome of each record at the place where the sequential
// check would run, so the result and the first error are those of a sequential walk.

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

// The signature check of one record body by its type; nothing for types without one.
void CheckSignOfBody(uint16_t typeCode, std::span<const uint8_t> body) {
  VisitSignedRecord(typeCode, body, [](const auto& record) { record.CheckSign(); });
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

}  // namespace

THashValue TBlockchainCore::DoValidateTransactions(TBytes Bytes, int32_t& Count, TValidateOptions Options,
                                                   const TUpdateProc& UpdateProc,
                                                   const TNoUpdateDataProc& NoUpdateDataProc, bool Sync) {
  // The pure work of the batch (signature recovery, hashing) reads no ledger state: it is
  // done before the monitor is taken, so batches of several callers are checked at once.
  const TRecordChecks checks(Bytes, !Options.Contains(TValidateOption::SkipSign));
  auto guard = Lock(*this);
  Count = 0;
  bool updating = false;  // a failure now is not one of a record
  try {
    const bool skipBalances = Options.Contains(TValidateOption::SkipBalances);
    const bool setTime = Options.Contains(TValidateOption::SetTime);
    const bool checkStakeAmount = Options.Contains(TValidateOption::CheckStakeAmount);
    const bool checkValidateReward = Options.Contains(TValidateOption::CheckValidateReward);

    THashValue Result{};
    // The state of one piece: the whole batch, or under Sync the records taken together
    // since the last cut. Reset at the start of each piece.
    TDictionary<TAddress, TBatchOut> outs;
    TDictionary<TTokenAddressPair, TWide> debits;
    TWide feeSum = 0;
    std::unordered_set<std::string> mintedTickers;
    std::unordered_set<THashValue> batchHashes;
    THashValue lastBlockHash{};
    uint64_t lastBlockEnd = 0;
    TAddress owner;
    std::string iconName;

    Log("start main validation cycle", TLevel::DEBUG);

    size_t position = 0;  // the record's place in the batch as received (icon records included)

    // Under Sync the hashes found by the search for repeats, by position, for the walk.
    std::vector<THashValue> knownHashes;
    std::vector<uint8_t> hashKnown;
    auto hashAt = [&](auto&& compute) {
      if (position < hashKnown.size() && hashKnown[position]) return knownHashes[position];
      return checks.Hash(position, compute);
    };
    if (Sync) {
      // Repeats are refused before any piece is stored: a ticker minted twice or already
      // known, a record hash twice or already in the ledger. The search stops at the first
      // record it cannot read; the walk refuses that record.
      std::unordered_set<THashValue> hashes;
      std::unordered_set<std::string> tickers;
      size_t offset = 0;
      for (position = 0; offset < Bytes.size(); ++position) {
        TRecordAt rec;
        std::string ticker;
        THashValue hash{};
        bool indexed = true;
        try {
          rec = ReadRecordAt(Bytes, offset);
          const std::span<const uint8_t> body = rec.Body;
          switch (rec.TypeCode) {
            case MINT_TRANSACTION:
              ticker = TMint::From(body).Ticker;
              break;
            case LIQUIDITYMINT_TRANSACTION:
              ticker = TLiquidityMint::From(body).Ticker;
              break;
            case VALIDATE40_TRANSACTION:  // the state does not index these records
            case ICON_TRANSACTION:
              indexed = false;
              break;
            default:
              break;
          }
          if (rec.TypeCode == MINEBLOCK_TRANSACTION) {
            hash = TBlock::From(body).Data.Hash;
          } else if (indexed) {
            hash = checks.Hash(position, [&] {
              THashValue h{};
              if (!HashOfBody(rec.TypeCode, body, h)) Fail("Unknown transaction type");
              return h;
            });
          }
        } catch (const std::exception&) {
          break;  // the walk refuses this record with its own message
        }
        Count = static_cast<int32_t>(position);
        if (!ticker.empty())
          Require(!FCache->TokenExists(ticker) && tickers.insert(ticker).second, "duplicate token");
        if (indexed) {
          Require(GetIndexOf(hash) == -1 && hashes.insert(hash).second, "duplicate transaction");
          if (knownHashes.size() <= position) {
            knownHashes.resize(position + 1);
            hashKnown.resize(position + 1, 0);
          }
          knownHashes[position] = hash;
          hashKnown[position] = 1;
        }
        offset += RAW_LENGTH_SIZE + rec.Length;
      }
      Count = 0;
      position = 0;
    }

    auto noteNo = [&](const TAddress& sender, uint32_t no) { outs.Get(sender)->MinNo(no); };
    auto addSpending = [&](uint64_t tokenId, const TAddress& address, uint64_t amount) {
      *debits.Get(TTokenAddressPair::Create(tokenId, address)) += amount;
    };
    auto signature = [&](uint16_t typeCode, std::span<const uint8_t> body) {
      checks.CheckSign(position, typeCode, body);
    };
    // indexed: the state enters the hash in its hash index (so a repeat cannot be applied).
    auto firstHash = [&](const THashValue& hash, bool indexed) {
      if (indexed)
        Require(GetIndexOf(hash) == -1 && batchHashes.insert(hash).second, "duplicate transaction");
      if (Result.IsEmpty()) Result = hash;
    };
    auto checkNewTicker = [&](const std::string& ticker) {
      Require(!FCache->TokenExists(ticker) && !mintedTickers.contains(ticker), "duplicate token");
    };
    auto setDate = [&](size_t offset, size_t dateOffset) {
      const TBytes now = TCode::BytesOf(UnixTimestamp::Now());
      std::copy(now.begin(), now.end(),
                Bytes.begin() + static_cast<ptrdiff_t>(offset + RAW_HEADER_SIZE + dateOffset));
    };

    // Under Sync: the records stored before the answer. Blocks from this index on are over
    // records of the answer.
    const uint64_t answerStart = static_cast<uint64_t>(std::max<int64_t>(0, RecordsCount()));

    size_t Offset = 0;
    for (;;) {  // one piece per pass
      const size_t pieceOffset = Offset;
      const size_t piecePosition = position;
      outs.Clear();
      debits.Clear();
      feeSum = 0;
      mintedTickers.clear();
      batchHashes.clear();
      const TBlock startBlock = GetLastBlock();
      lastBlockHash = startBlock.Data.Hash;
      lastBlockEnd = startBlock.Data.IndexTo;
      owner = GetTokenData("VLT", false).AddressOwner;
      iconName.clear();
      bool cut = false;  // the piece ends before the record at Offset
      while (Offset < Bytes.size()) {
        try {
          const TRecordAt rec = ReadRecordAt(Bytes, Offset);
          const std::span<const uint8_t> body = rec.Body;
          switch (rec.TypeCode) {
            case MINT_TRANSACTION: {
              const TMint m = TMint::From(body);
              if (SameTextAscii(m.Name, "VLT")) owner = m.SenderAddress;
              noteNo(m.SenderAddress, m.No);
              checkNewTicker(m.Ticker);
              Require(m.Amount > 0, "wrong amount");
              Require(m.Fee > 0 || RecordsCount() == 0, "wrong fee");
              CheckTokenTexts(m.Name, m.Ticker, m.Description, m.IconURL);
              addSpending(0, m.SenderAddress, m.Fee);
              feeSum += m.Fee;
              iconName = UpperCaseText(m.Ticker);
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return m.Hash(); }), true);
              mintedTickers.insert(m.Ticker);
              break;
            }
            case LIQUIDITYMINT_TRANSACTION: {
              const TLiquidityMint m = TLiquidityMint::From(body);
              if (SameTextAscii(m.Name, "VLT")) owner = m.SenderAddress;
              noteNo(m.SenderAddress, m.No);
              checkNewTicker(m.Ticker);
              Require(m.Amount > 0, "wrong amount");
              Require(m.Fee > 0, "wrong fee");
              const TWide available = AvailableBalance(m.SenderAddress);
              if (skipBalances) {
                // Records from the upstream node: judged as the ledger judged them, sum wrapping.
                Require(available >= static_cast<uint64_t>(m.Liquidity + m.Fee), "not enough VLT");
              } else {
                Require(available >= static_cast<TWide>(m.Liquidity) + m.Fee, "not enough VLT");
              }
              CheckTokenTexts(m.Name, m.Ticker, m.Description, m.IconURL);
              addSpending(0, m.SenderAddress, m.Liquidity);
              addSpending(0, m.SenderAddress, m.Fee);
              feeSum += m.Fee;
              iconName = UpperCaseText(m.Ticker);
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return m.Hash(); }), true);
              mintedTickers.insert(m.Ticker);
              break;
            }
            case BURN_TRANSACTION: {
              const TBurn b = TBurn::From(body);
              noteNo(b.SenderAddress, b.No);
              Require(b.Amount > 0, "wrong amount");
              Require(b.Fee > 0, "wrong fee");
              Require(Balance(b.SenderAddress, b.TokenId) >= b.Amount, "not enough tokens");
              const TToken token = GetTokenData(FCache->GetTokenTicker(b.TokenId), true);
              Require(token.ExRate > 0.0, "the token has no liquidity");
              addSpending(b.TokenId, b.SenderAddress, b.Amount);
              addSpending(0, b.SenderAddress, b.Fee);
              feeSum += b.Fee;
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return b.Hash(); }), true);
              break;
            }
            case TRANSFER_TRANSACTION: {
              const TTransfer t = TTransfer::From(body);
              noteNo(t.SenderAddress, t.Data.No);
              Require(!t.Data.To.IsEmpty(), "invalid address");
              Require(!(t.Data.To == t.SenderAddress), "match addresses");
              Require(t.Data.Fee > 0, "wrong fee");
              addSpending(t.Data.TokenId, t.SenderAddress, t.Data.Amount);
              addSpending(0, t.SenderAddress, t.Data.Fee);
              feeSum += t.Data.Fee;
              signature(rec.TypeCode, body);
              if (setTime) setDate(Offset, TTransfer::DateOffset);
              firstHash(hashAt([&] { return t.Hash(); }), true);
              break;
            }
            case STAKE_TRANSACTION: {
              const TStake s = TStake::From(body);
              noteNo(s.SenderAddress, s.Data.No);
              outs.Get(s.SenderAddress)->StakingInc(s.Data.Amount);
              Require(s.Data.Fee > 0, "wrong fee");
              addSpending(0, s.SenderAddress, s.Data.Amount);
              addSpending(0, s.SenderAddress, s.Data.Fee);
              feeSum += s.Data.Fee;
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return s.Hash(); }), true);
              break;
            }
            case UNSTAKE_TRANSACTION: {
              const TUnstake u = TUnstake::From(body);
              noteNo(u.SenderAddress, u.Data.No);
              Require(u.Data.Amount > 0, "wrong amount");
              Require(u.Data.Fee > 0, "wrong fee");
              outs.Get(u.SenderAddress)->UnstakingInc(u.Data.Amount);
              addSpending(0, u.SenderAddress, u.Data.Fee);
              feeSum += u.Data.Fee;
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return u.Hash(); }), true);
              break;
            }
            case MIGRATE_TRANSACTION: {
              const TMigrate m = TMigrate::From(body);
              noteNo(m.SenderAddress, m.Data.No);
              Require(m.Data.Amount > 0, "wrong amount");
              Require(!(m.Data.To == m.SenderAddress), "match addresses");
              Require(!m.Data.To.IsEmpty(), "invalid address");
              Require(m.SenderAddress == owner || m.Data.To == owner, "wrong address");
              addSpending(0, m.SenderAddress, m.Data.Amount);
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return m.Hash(); }), true);
              break;
            }
            case VALIDATE40_TRANSACTION: {
              const TValidate40 v = TValidate40::From(body);
              noteNo(v.SenderAddress, v.Data.No);
              Require(v.Data.Reward.Amount == 0, "wrong amount");
              Require(!v.Data.Reward.Address.IsEmpty(), "invalid address");
              Require(!v.Data.TxHash.IsEmpty(), "invalid txhash");
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return v.Hash(); }),
                        false);  // the state does not index these records
              break;
            }
            case VALIDATE40X4_TRANSACTION: {
              const TValidate40x4 v = TValidate40x4::From(body);
              noteNo(v.SenderAddress, v.Data.No);
              for (const auto& reward : v.Data.Rewards) {
                Require(reward.Amount > 0, "wrong amount");
                Require(!reward.Address.IsEmpty(), "invalid address");
              }
              Require(!v.Data.TxHash.IsEmpty(), "invalid txhash");
              signature(rec.TypeCode, body);
              firstHash(hashAt([&] { return v.Hash(); }), true);
              break;
            }
            case MINEBLOCK_TRANSACTION: {
              const TBlock block = TBlock::From(body);
              const TBlockData& d = block.Data;
              uint64_t stake = StakingBalance(block.SenderAddress);
              TBatchOut out;
              if (outs.TryGetValue(block.SenderAddress, out))
                stake = stake + static_cast<uint64_t>(out.Stake) - static_cast<uint64_t>(out.Unstaking);
              Require(stake >= MIN_MINING_STAKE, "low stake for mining");
              // A block covers stored records only, and its proof is checked. Under Sync a
              // block over records of the same answer is taken as its upstream took it: the
              // upstream judged it before those records were stored, without its proof.
              if (!Sync || d.IndexTo < answerStart) {
                Require(d.IndexTo < static_cast<uint64_t>(RecordsCount()),
                        "block covers records not in the ledger");
                Require(d.PrevBlockHash == lastBlockHash, "wrong prev block");
                const uint64_t start = lastBlockHash.IsEmpty() ? 0 : lastBlockEnd + 1;
                TBytes covered;
                if (d.IndexTo >= start) covered = ReadRawData(start, d.IndexTo - start + 1);
                const uint64_t fees = SumFee(covered);
                const uint64_t target = GetTarget(d.StakeAmount);
                if (checkStakeAmount) Require(d.StakeAmount == stake, "wrong stake amount");
                Require(fees == d.Reward, "wrong reward MINEBLOCK_TRANSACTION");
                Require(THashValue(GetMiningHash(d.Nonce, covered)) == d.Hash, "wrong hash");
                Require(HashToUInt64(d.Hash.Bytes()) < target, "low difficulty");
              }
              Require(d.Reward > 0, "wrong reward MINEBLOCK_TRANSACTION");
              signature(rec.TypeCode, body);
              firstHash(d.Hash, true);
              lastBlockHash = d.Hash;
              lastBlockEnd = d.IndexTo;
              break;
            }
            case VALIDATE_TRANSACTION: {
              const TValidate v = TValidate::From(body);
              noteNo(v.SenderAddress, v.Data.No);
              Require(!v.Data.ToHash.IsEmpty(), "tohash is empty");
              if (checkValidateReward)
                Require(v.Data.Reward == feeSum,
                        "wrong reward VALIDATE_TRANSACTION, Validate.Data.Reward = " +
                            std::to_string(v.Data.Reward) + ", " + "SumFee(Bytes) = " + WideToString(feeSum));
              signature(rec.TypeCode, body);
              if (setTime) setDate(Offset, TValidate::DateOffset);
              firstHash(hashAt([&] { return v.Hash(); }), true);
              break;
            }
            case ICON_TRANSACTION: {
              const TIconData icon = TIconData::From(body);
              Require(IsValidIcon(icon.Bytes), "invalid icon");
              if (NoUpdateDataProc) {
                NoUpdateDataProc(icon.Bytes, iconName);
                // The icon is kept as a file only: cut the record out and go on with the next.
                const auto first = Bytes.begin() + static_cast<ptrdiff_t>(Offset);
                Bytes.erase(first, first + static_cast<ptrdiff_t>(RAW_LENGTH_SIZE + rec.Length));
                ++Count;
                ++position;
                continue;
              }
              break;
            }
            default:
              Fail("Unknown transaction type (" + std::to_string(rec.TypeCode) + ")");
          }
          ++Count;
          ++position;
          Offset += RAW_LENGTH_SIZE + rec.Length;
        } catch (const std::exception& e) {
          // Under Sync a record that depends on earlier records of its batch is judged again
          // once they are applied: the records before it form a piece of their own. The first
          // record of a piece has nothing before it to wait for: it is refused for good.
          if (!Sync || position == piecePosition) throw;
          Log(fmt::format("Records {} to {} taken on their own before record {}: {}", piecePosition,
                          position - 1, position, e.what()),
              TLevel::DEBUG);
          cut = true;
          break;
        }
      }

      // Whole-batch checks.
      auto finalGuard = Lock(*this);
      for (const auto& entry : outs) {
        const TAddress& sender = entry.Key;
        const TBatchOut& out = entry.Value;
        if (!skipBalances)
          Require(static_cast<TWide>(StakingBalance(sender)) + out.Stake >= out.Unstaking,
                  "insufficient staking");
        // Under Sync a cut may fall between two records of one sender that their batch
        // numbered in reverse order; repeats are found by their hashes instead.
        if (out.No != 0 && !Sync) Require(GetNo(sender) < out.No, "duplicate transaction");
      }
      if (!skipBalances) {
        for (const auto& entry : debits) {
          const TTokenAddressPair& pair = entry.Key;
          const uint64_t have =
              pair.TokenId == 0 ? AvailableBalance(pair.Address) : Balance(pair.Address, pair.TokenId);
          Require(static_cast<TWide>(have) >= entry.Value, "insufficient funds");
        }
      }
      if (UpdateProc) {
        updating = true;
        try {
          if (pieceOffset == 0 && !cut) {
            UpdateProc(Bytes);
          } else {
            UpdateProc(TBytes(Bytes.begin() + static_cast<ptrdiff_t>(pieceOffset),
                              Bytes.begin() + static_cast<ptrdiff_t>(Offset)));
          }
        } catch (const std::exception& e) {
          Log(std::string("Error in UpdateProc: ") + e.what(), TLevel::ERROR);
          throw;
        }
        updating = false;
      }
      if (!cut) break;
    }  // pieces
    return Result;
  } catch (const std::exception& e) {
    // Records from the upstream node: the caller logs the refusal once, with its index.
    Log(std::string("Error in DoValidateTransactions: ") + e.what(), Sync ? TLevel::DEBUG : TLevel::ERROR);
    Log("Count = " + std::to_string(Count), TLevel::DEBUG);
    if (Sync && !updating && dynamic_cast<const Exception*>(&e) != nullptr)
      throw ERecordRefused(e.what(), static_cast<uint64_t>(Count));
    throw;
  }
}

}  // namespace veltra
