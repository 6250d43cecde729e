// Views of stored records as transactions and blocks, and the queries built on them.

#include <algorithm>

#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_cache.h"

namespace veltra {

namespace {

constexpr const char* NativeTicker = "VLT";
constexpr uint8_t NativeDecimals = 8;

// Built once, on the first call, from a default-constructed address. It is the "from" side of
// mints and rewards and the "to" side of unstakes.
const std::string& ZeroAddressText() {
  static const std::string text = TAddress{}.ToString();
  return text;
}

void SetNative(TTransactionInfo& info) {
  info.Ticker = NativeTicker;
  info.Decimals = NativeDecimals;
}

// Shared by TMint and TLiquidityMint, so both must carry these fields. A mint is shown as coming
// from the zero address to its sender. Its ticker and decimals come from the minted token's own
// fields, not from SetNative.
template <typename TMintRecord>
void FillMint(TTransactionInfo& info, const TMintRecord& mint) {
  info.TxType = "mint";
  info.No = mint.No;
  info.DateTime = mint.Date;
  info.AddressFrom = ZeroAddressText();
  info.AddressTo = mint.SenderAddress.ToString();
  info.Amount = mint.Amount;
  info.Fee = mint.Fee;
  info.Hash = mint.Hash().ToText();
  info.Name = mint.Name;
  info.Ticker = mint.Ticker;
  info.Decimals = mint.Digits;
  info.Description = mint.Description;
  info.IconURL = mint.IconURL;
}

// Kinds 0 and 1 map to short letters. Any other kind gives an empty string, and that reward is
// still listed, with an empty kind.
std::string RewardKindText(uint8_t kind) {
  switch (kind) {
    case 0:
      return "v";
    case 1:
      return "a";
    default:
      return {};
  }
}

}  // namespace

// For a type code outside the switch, only Id is set and TxType stays empty.
// ToTransactionInfoOrRaise, EnumTxns and EnumTxnsInSteps all read an empty TxType as "not a
// transaction".
TTransactionInfo TCache::ToTransactionInfo(uint64_t Index, std::span<const uint8_t> Data) const {
  TTransactionInfo info;
  info.Id = Index;
  const TPayload payload = ReadPayload(Data);
  const std::span<const uint8_t> body = payload.Body;
  // A token's ticker and decimals from its id (empty and 0 for an id without a token).
  auto setToken = [&](uint64_t tokenId) {
    info.Ticker = GetTokenTicker(tokenId);
    info.Decimals = GetTokenData(info.Ticker, false).Digits;
  };

  switch (payload.TypeCode) {
    case MINT_TRANSACTION:
      FillMint(info, TMint::From(body));
      break;
    case LIQUIDITYMINT_TRANSACTION: {
      const TLiquidityMint mint = TLiquidityMint::From(body);
      FillMint(info, mint);
      // IndexFrom is reused here to carry the pool's liquidity value. For a burn it carries the
      // token id instead.
      info.IndexFrom = mint.Liquidity;
      break;
    }
    case BURN_TRANSACTION: {
      const TBurn burn = TBurn::From(body);
      info.TxType = "burn";
      info.No = burn.No;
      info.DateTime = burn.Date;
      info.AddressFrom = burn.SenderAddress.ToString();
      // A burn has no receiver, so the sender is shown on both sides.
      info.AddressTo = info.AddressFrom;
      info.Amount = burn.Amount;
      info.Fee = burn.Fee;
      info.IndexFrom = burn.TokenId;
      info.Hash = burn.Hash().ToText();
      setToken(burn.TokenId);
      break;
    }
    case TRANSFER_TRANSACTION: {
      const TTransfer tx = TTransfer::From(body);
      info.TxType = "transfer";
      info.No = tx.Data.No;
      info.DateTime = tx.Date;
      info.AddressFrom = tx.SenderAddress.ToString();
      info.AddressTo = tx.Data.To.ToString();
      info.Amount = tx.Data.Amount;
      info.Fee = tx.Data.Fee;
      info.Hash = tx.Hash().ToText();
      setToken(tx.Data.TokenId);
      break;
    }
    case STAKE_TRANSACTION:
    case UNSTAKE_TRANSACTION: {
      const TStake tx = TStake::From(body);  // the two share one layout
      // Stake and unstake differ only in how they are shown. A stake goes from the sender to
      // itself; an unstake goes from the sender to the zero address.
      const bool stake = payload.TypeCode == STAKE_TRANSACTION;
      info.TxType = stake ? "stake" : "unstake";
      info.No = tx.Data.No;
      info.DateTime = tx.Date;
      info.AddressFrom = tx.SenderAddress.ToString();
      info.AddressTo = stake ? info.AddressFrom : ZeroAddressText();
      info.Amount = tx.Data.Amount;
      info.Fee = tx.Data.Fee;
      info.Hash = tx.Hash().ToText();
      SetNative(info);
      break;
    }
    case MIGRATE_TRANSACTION: {
      const TMigrate tx = TMigrate::From(body);
      info.TxType = "migrate";
      info.No = tx.Data.No;
      info.DateTime = tx.Date;
      info.AddressFrom = tx.SenderAddress.ToString();
      info.AddressTo = tx.Data.To.ToString();
      info.Amount = tx.Data.Amount;
      info.Hash = tx.Hash().ToText();
      SetNative(info);
      break;
    }
    case VALIDATE40_TRANSACTION: {
      const TValidate40 tx = TValidate40::From(body);
      info.TxType = "validate";
      info.No = tx.Data.No;
      info.DateTime = tx.Date;
      info.AddressFrom = ZeroAddressText();
      info.AddressTo = tx.Data.Reward.Address.ToString();
      info.Amount = tx.Data.Reward.Amount;
      info.Hash = tx.Hash().ToText();
      SetNative(info);
      break;
    }
    case VALIDATE40X4_TRANSACTION: {
      const TValidate40x4 tx = TValidate40x4::From(body);
      info.TxType = "validate4";
      info.No = tx.Data.No;
      info.DateTime = tx.Date;
      info.AddressFrom = ZeroAddressText();
      // The first reward is the headline receiver and amount. Every reward, that one included, is
      // also listed in Rewards.
      info.AddressTo = tx.Data.Rewards[0].Address.ToString();
      info.Amount = tx.Data.Rewards[0].Amount;
      info.Hash = tx.Hash().ToText();
      SetNative(info);
      for (const TValidateReward& reward : tx.Data.Rewards)
        info.Rewards.push_back(
            TRewardInfo{RewardKindText(reward.Kind), reward.Address.ToText(), reward.Amount});
      break;
    }
    case MINEBLOCK_TRANSACTION: {
      const TBlock block = TBlock::From(body);
      info.TxType = "block";
      info.DateTime = block.Date;
      info.AddressFrom = ZeroAddressText();
      info.AddressTo = block.SenderAddress.ToString();
      info.Amount = block.Data.Reward;
      // The first record after those the previous block covers; 0 for the first block.
      try {
        // GetBlockInfo throws ENotFoundError when the previous hash is not indexed. Example: a
        // previous block with IndexTo 99 gives IndexFrom 100.
        info.IndexFrom = GetBlockInfo(block.Data.PrevBlockHash).IndexTo + 1;
      } catch (const ENotFoundError&) {
        info.IndexFrom = 0;
      }
      info.IndexTo = block.Data.IndexTo;
      info.Hash = block.Data.Hash.ToText();
      SetNative(info);
      break;
    }
    case VALIDATE_TRANSACTION: {
      const TValidate tx = TValidate::From(body);
      info.TxType = "validate";
      info.DateTime = tx.Date;
      info.AddressFrom = ZeroAddressText();
      info.AddressTo = tx.SenderAddress.ToString();
      info.Amount = tx.Data.Reward;
      info.Hash = tx.Hash().ToText();
      SetNative(info);
      break;
    }
    default:  // icons and codes that are no transaction
      break;
  }
  return info;
}

// Gives false for type codes that are no transaction, with both addresses left zero. A side that a
// type lacks stays the zero address, as in ToTransactionInfo.
bool TCache::TxAddresses(std::span<const uint8_t> Data, TAddress& From, TAddress& To) {
  // The same table as ToTransactionInfo, read from the fields alone.
  const TPayload payload = ReadPayload(Data);
  const std::span<const uint8_t> body = payload.Body;
  // Both are reset first, so neither keeps a caller's earlier value on any path.
  From = TAddress{};
  To = TAddress{};
  switch (payload.TypeCode) {
    case MINT_TRANSACTION:
      To = TMint::From(body).SenderAddress;
      return true;
    case LIQUIDITYMINT_TRANSACTION:
      To = TLiquidityMint::From(body).SenderAddress;
      return true;
    case BURN_TRANSACTION:
      From = To = TBurn::From(body).SenderAddress;
      return true;
    case TRANSFER_TRANSACTION: {
      const TTransfer tx = TTransfer::From(body);
      From = tx.SenderAddress;
      To = tx.Data.To;
      return true;
    }
    case STAKE_TRANSACTION:
      From = To = TStake::From(body).SenderAddress;
      return true;
    case UNSTAKE_TRANSACTION:
      From = TStake::From(body).SenderAddress;
      return true;
    case MIGRATE_TRANSACTION: {
      const TMigrate tx = TMigrate::From(body);
      From = tx.SenderAddress;
      To = tx.Data.To;
      return true;
    }
    case VALIDATE40_TRANSACTION:
      To = TValidate40::From(body).Data.Reward.Address;
      return true;
    case VALIDATE40X4_TRANSACTION:
      To = TValidate40x4::From(body).Data.Rewards[0].Address;
      return true;
    case MINEBLOCK_TRANSACTION:
      To = TBlock::From(body).SenderAddress;
      return true;
    case VALIDATE_TRANSACTION:
      To = TValidate::From(body).SenderAddress;
      return true;
    default:  // icons and codes that are no transaction
      return false;
  }
}

TTransactionInfo TCache::ToTransactionInfoOrRaise(uint64_t Index, std::span<const uint8_t> Data) const {
  TTransactionInfo info = ToTransactionInfo(Index, Data);
  // Turns the "not a transaction" view into the same error that a missing index or hash gives.
  if (info.TxType.empty()) throw ENotFoundError("Not found");
  return info;
}

// A VALIDATE40X4 record counts as a block that covers up to the next record: at Index 500, IndexTo
// is 501. It gets a zero address and a zero previous hash. Any other type code gives a TBlockInfo
// with only Id set.
TBlockInfo TCache::ToBlockInfo(uint64_t Index, std::span<const uint8_t> Data) const {
  TBlockInfo info;
  info.Id = Index;
  const TPayload payload = ReadPayload(Data);
  if (payload.TypeCode == MINEBLOCK_TRANSACTION) {
    const TBlock block = TBlock::From(payload.Body);
    info.Nonce = block.Data.Nonce;
    info.IndexTo = block.Data.IndexTo;
    info.StakeAmount = block.Data.StakeAmount;
    info.Reward = block.Data.Reward;
    info.DateTime = block.Date;
    info.Address = block.SenderAddress.ToText();
    info.PrevHash = block.Data.PrevBlockHash.ToText();
    info.Hash = block.Data.Hash.ToText();
  } else if (payload.TypeCode == VALIDATE40X4_TRANSACTION) {
    const TValidate40x4 tx = TValidate40x4::From(payload.Body);
    info.IndexTo = Index + 1;
    info.DateTime = tx.Date;
    info.Address = TAddress{}.ToText();
    info.PrevHash = THashValue{}.ToText();
    info.Hash = tx.Hash().ToText();
  }
  return info;
}

TTransactionInfo TCache::GetTransactionInfo(int64_t Index) const {
  // -1 is what GetTransactionIndexByHash gives for an unknown hash. The hash overload below
  // therefore ends in this same throw.
  if (Index == -1 || Index >= FDatabase->Count()) throw ENotFoundError("Not found");
  // A negative index other than -1 reaches the store, which refuses it.
  const TBytes payload = FDatabase->Read(Index);
  return ToTransactionInfoOrRaise(static_cast<uint64_t>(Index), payload);
}

TTransactionInfo TCache::GetTransactionInfo(const THashValue& TxHash) const {
  return GetTransactionInfo(GetTransactionIndexByHash(TxHash));
}

TBlockInfo TCache::GetBlockInfo(const THashValue& Hash) const {
  const int64_t index = GetTransactionIndexByHash(Hash);
  if (index == -1) throw ENotFoundError("Not found");
  // The record's type is not checked here. A hash of a record that is no block yields a TBlockInfo
  // with only Id set.
  const TBytes payload = FDatabase->Read(index);
  return ToBlockInfo(static_cast<uint64_t>(index), payload);
}

std::vector<TBlockInfo> TCache::GetLastBlocksInfo(int64_t Skip, int64_t Count) const {
  const std::vector<int64_t> indexes = LastBlockIndexes(Skip, Count);
  std::vector<TBlockInfo> result;
  result.reserve(indexes.size());
  for (const int64_t index : indexes)
    result.push_back(ToBlockInfo(static_cast<uint64_t>(index), FDatabase->Read(index)));
  return result;
}

// Walks FBlocks backward from its end. Example: n=10, Skip=3, Count=4 takes entries 6, 5, 4, 3.
// With Skip=8 and Count=5, only entries 1 and 0 remain, so two are returned. The Skip >= n test
// comes first, so Count <= 0 or a full skip returns empty before a negative skip is checked.
std::vector<int64_t> TCache::LastBlockIndexes(int64_t Skip, int64_t Count) const {
  std::vector<int64_t> result;
  if (Count <= 0) return result;  // no rows to return
  const int64_t n = FBlocks.Count();
  if (Skip >= n) return result;  // every block skipped
  // A negative skip names an entry past the end of the block list.
  if (Skip < 0) throw EArgumentOutOfRangeException("Argument out of range");
  // The reserve matches the exact number of rows the loop can yield: min(4, 10-3) = 4 in the
  // example above.
  result.reserve(static_cast<size_t>(std::min(Count, n - Skip)));
  for (int64_t i = n - Skip - 1; i >= 0 && Count > 0; --i, --Count)
    result.push_back(FBlocks[static_cast<size_t>(i)]);
  return result;
}

TBlock TCache::GetLastBlock() const {
  // An empty last-block hash means no block has been recorded yet, and a default TBlock is
  // returned.
  if (FLastBlockHash.IsEmpty()) return TBlock{};
  const int64_t index = GetTransactionIndexByHash(FLastBlockHash);
  // A last-block hash that the index does not hold, or a record of any other type, means state and
  // store disagree, and Require stops the call.
  Require(index != -1, "Blockchain corrupted");
  const TBytes data = FDatabase->Read(index);
  const TPayload payload = ReadPayload(data);
  if (payload.TypeCode == MINEBLOCK_TRANSACTION) return TBlock::From(payload.Body);
  Require(payload.TypeCode == VALIDATE40X4_TRANSACTION, "Blockchain corrupted");
  // The next block covers the records from IndexTo + 1 on.
  TBlock block{};
  block.Data.IndexTo = static_cast<uint64_t>(index) + 1;
  block.Data.Hash = FLastBlockHash;
  return block;
}

void TCache::EnumTxns(const TTxFilterPredicate& Proc) const {
  // Newest first, one bounded chunk of records in memory at a time.
  bool doContinue = true;
  // With 2500 records and a chunk size of 1000, the chunks read are [1500,2500), then [500,1500),
  // then [0,500).
  for (int64_t end = FDatabase->Count(); end > 0 && doContinue;) {
    const int64_t start = std::max<int64_t>(0, end - EnumChunkSize);
    const std::vector<TBytes> records = FDatabase->ReadData(start, end - start);
    // The post-decrement test counts a size_t down to 0 without wrapping. Proc can clear
    // doContinue, which ends both loops at once, even in the middle of a chunk.
    for (size_t i = records.size(); i-- > 0 && doContinue;) {
      // start + i is the record's index in the store, so Id matches what GetTransactionInfo(Index)
      // would give.
      const TTransactionInfo info = ToTransactionInfo(static_cast<uint64_t>(start) + i, records[i]);
      // Records that are no transaction are skipped without reaching Proc.
      if (!info.TxType.empty()) Proc(info, doContinue);
    }
    end = start;
  }
}

}  // namespace veltra
