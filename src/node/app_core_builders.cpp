// The node core's transaction builders and the fee rule. Each builder fills one ledger
// record from zero, takes the sender's next sequence number, stamps the current time,
// signs the record and returns it framed as a raw record. Validation and sending happen
// elsewhere: a record built here is checked against the ledger before it leaves the node.

#include <utility>

#include "common/app_date_utils.h"
#include "common/app_exceptions.h"
#include "common/app_text.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "ledger/blockchain_types.h"
#include "node/app_core.h"
#include "storage/blockchain_core.h"

namespace veltra {

namespace {

// The signing key of a private key text and the "0x" address text it belongs to.
struct TSigner {
  TPrivateKey Key;
  TAddress Address;
  std::string AddressText;
};

// A text that is not 64 hex digits (after any "0x") gives the zero key, which has no
// public key: "restore public key error".
TSigner SignerOf(const std::string& APrKey) {
  TSigner signer;
  signer.Key = TPrivateKey(APrKey);
  signer.Address = signer.Key.PublicKey().Address();
  signer.AddressText = signer.Address.ToString();
  return signer;
}

// The sender text must be the key's own address exactly: "0x" and 40 lower-case digits.
void RequireSender(const std::string& ASender, const TSigner& signer) {
  Require(ASender == signer.AddressText, "invalid address");
}

template <typename TRecord>
TBytes SignAndFrame(TRecord& record, const TAddress& sender, const TPrivateKey& key) {
  record.SenderAddress = sender;
  record.Date = UnixTimestamp::Now();
  record.SignBy(key);
  return ToRawRecord(record);
}

// The reward kind code of a type name: "a" is 1, anything else 0.
uint8_t RewardKind(const std::string& TypeName) { return TypeName == "a" ? 1 : 0; }

}  // namespace

// ---- fees ------------------------------------------------------------------------------------

uint64_t TAppCore::CalculateFee(uint64_t Amount) {
  const uint64_t fee = Amount / 1000;
  if (fee < MIN_FEE) return MIN_FEE;
  if (fee > MAX_FEE) return MAX_FEE;
  return fee;
}

uint64_t TAppCore::CalculateMaxSendValue(uint64_t Amount) {
  // Bands: the fee cannot be paid, the fee is the minimum, a thousandth, the maximum.
  if (Amount <= MIN_FEE) return 0;
  if (Amount <= 10010000ULL) return Amount - MIN_FEE;
  if (Amount <= 100100000000ULL) return Amount * 1000 / 1001;  // the product fits 64 bits here
  return Amount - MAX_FEE;
}

// ---- sequence numbers ----------------------------------------------------------------------

uint32_t TAppCore::IncNo(const std::string& AAddress) { return FBlockchainCore->IncNo(TAddress(AAddress)); }

// ---- user-signed builders ----------------------------------------------------------------------

TBytes TAppCore::CreateTransferRawTransaction(const std::string& AAddrFrom, const std::string& AAddrTo,
                                              uint64_t AAmount, const std::string& APrKey, uint64_t TokenId) {
  const TSigner signer = SignerOf(APrKey);
  RequireSender(AAddrFrom, signer);
  TTransfer tx{};
  tx.Data.No = IncNo(signer.AddressText);
  tx.Data.TokenId = TokenId;
  tx.Data.To = TAddress(AAddrTo);  // an ill-formed text gives the zero address, which validation refuses
  tx.Data.Amount = AAmount;
  tx.Data.Fee = CalculateFee(AAmount);  // paid in the native coin, also for a token
  return SignAndFrame(tx, TAddress(AAddrFrom), signer.Key);
}

std::string TAppCore::MintTicker(const std::string& Ticker) { return UpperCaseText(Ticker); }

std::string TAppCore::MintIconURL(const std::string& Ticker, bool IsIconDefault) {
  if (IsIconDefault) return DEFAULT_ICON_URL;
  return LowerCaseText(std::string(ICON_BASE_URL) + "/" + Ticker + ".png");
}

namespace {

// The fields that a mint and a liquidity mint share.
template <typename TMintRecord>
void FillMint(TMintRecord& m, uint32_t No, const std::string& Name, const std::string& Ticker,
              const std::string& Description, uint8_t Digits, uint64_t AAmount, bool IsIconDefault) {
  m.No = No;
  m.Name = Name;
  m.Ticker = TAppCore::MintTicker(Ticker);
  m.Digits = Digits;
  m.Amount = AAmount;
  m.Fee = MINT_FEE;
  m.Description = Description;
  m.IconURL = TAppCore::MintIconURL(Ticker, IsIconDefault);
}

}  // namespace

TBytes TAppCore::CreateMintRawTransaction(const std::string& Name, const std::string& Ticker,
                                          const std::string& Description, uint8_t Digits, uint64_t AAmount,
                                          bool IsIconDefault, const std::string& APrKey) {
  const TSigner signer = SignerOf(APrKey);
  TMint m{};
  FillMint(m, IncNo(signer.AddressText), Name, Ticker, Description, Digits, AAmount, IsIconDefault);
  return SignAndFrame(m, signer.Address, signer.Key);
}

TBytes TAppCore::CreateMintLiquidityRawTransaction(const std::string& Name, const std::string& Ticker,
                                                   const std::string& Description, uint8_t Digits,
                                                   uint64_t AAmount, uint64_t ALiquidity, bool IsIconDefault,
                                                   const std::string& APrKey) {
  const TSigner signer = SignerOf(APrKey);
  TLiquidityMint m{};
  FillMint(m, IncNo(signer.AddressText), Name, Ticker, Description, Digits, AAmount, IsIconDefault);
  m.Liquidity = ALiquidity;
  return SignAndFrame(m, signer.Address, signer.Key);
}

TBytes TAppCore::CreateBurnRawTransaction(uint64_t AAmount, uint64_t ATokenID, const std::string& APrKey) {
  const TSigner signer = SignerOf(APrKey);
  TBurn b{};
  b.No = IncNo(signer.AddressText);
  b.TokenId = ATokenID;
  b.Amount = AAmount;
  b.Fee = CalculateFee(AAmount);
  return SignAndFrame(b, signer.Address, signer.Key);
}

TBytes TAppCore::CreateMigrateRawTransaction(const std::string& AAddrFrom, const std::string& AAddrTo,
                                             uint64_t AAmount, const std::string& APrKey) {
  const TSigner signer = SignerOf(APrKey);
  RequireSender(AAddrFrom, signer);
  TMigrate m{};
  m.Data.No = IncNo(signer.AddressText);
  m.Data.To = TAddress(AAddrTo);
  m.Data.Amount = AAmount;  // a migration carries no fee
  return SignAndFrame(m, TAddress(AAddrFrom), signer.Key);
}

namespace {

template <typename TStakeRecord>
TBytes BuildStakeLike(TAppCore& core, const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) {
  const TSigner signer = SignerOf(APrKey);
  RequireSender(AAddr, signer);
  TStakeRecord s{};
  s.Data.No = core.IncNo(signer.AddressText);
  s.Data.Amount = AAmount;
  s.Data.Fee = core.CalculateFee(AAmount);
  return SignAndFrame(s, TAddress(AAddr), signer.Key);
}

// One reward entry of a validation record.
TValidateReward RewardOf(const TRewardInfo& info, uint8_t kind) {
  TValidateReward reward{};
  reward.Kind = kind;
  reward.Date = UnixTimestamp::Now();
  reward.Address = TAddress(info.Address);
  reward.Amount = info.Amount;
  return reward;
}

}  // namespace

TBytes TAppCore::CreateStakeRawTransaction(const std::string& AAddr, uint64_t AAmount,
                                           const std::string& APrKey) {
  return BuildStakeLike<TStake>(*this, AAddr, AAmount, APrKey);
}

TBytes TAppCore::CreateUnstakeRawTransaction(const std::string& AAddr, uint64_t AAmount,
                                             const std::string& APrKey) {
  return BuildStakeLike<TUnstake>(*this, AAddr, AAmount, APrKey);
}

TBytes TAppCore::CreateValidate40RawTransaction(const std::string& AAddr, const std::string& TxHash,
                                                const std::vector<TRewardInfo>& Rewards,
                                                const std::string& APrKey) {
  const TSigner signer = SignerOf(APrKey);
  RequireSender(AAddr, signer);
  if (Rewards.size() == 1) {
    Require(!Rewards[0].Address.empty(), "invalid address");
    TValidate40 v{};
    v.Data.No = IncNo(signer.AddressText);
    v.Data.TxHash = THashValue(TxHash);
    v.Data.Reward = RewardOf(Rewards[0], 0);
    return SignAndFrame(v, TAddress(AAddr), signer.Key);
  }
  if (Rewards.size() == 4) {
    TValidate40x4 v{};
    v.Data.No = IncNo(signer.AddressText);
    v.Data.TxHash = THashValue(TxHash);
    for (size_t i = 0; i < 4; ++i) {
      Require(!Rewards[i].Address.empty(), "invalid address");
      v.Data.Rewards[i] = RewardOf(Rewards[i], RewardKind(Rewards[i].TypeName));
    }
    return SignAndFrame(v, TAddress(AAddr), signer.Key);
  }
  Fail("invalid rewards");
}

// ---- node-signed builders ------------------------------------------------------------------------

TBytes TAppCore::CreateMineBlockRawTransaction(const TBlockData& BlockData) {
  const TSigner signer = SignerOf(GetPrKey());
  TBlock block{};
  block.Data = BlockData;  // as the miner made it; a block takes no sequence number
  return SignAndFrame(block, signer.Address, signer.Key);
}

TBytes TAppCore::CreateValidateRawTransaction(const TBytes& Data, const THashValue& ToHash) {
  const uint64_t reward = FBlockchainCore->SumFee(Data);
  if (reward == 0) return {};  // nothing to pay: no record, no number
  // The key first, so that a node key that cannot sign uses up no number.
  const TSigner signer = SignerOf(GetPrKey());
  const std::string address = GetAddress();
  TValidate v{};
  v.Data.No = IncNo(address);
  v.Data.ToHash = ToHash;
  v.Data.Reward = reward;
  return SignAndFrame(v, TAddress(address), signer.Key);
}

}  // namespace veltra
