#pragma once

// Ledger records for tests and benchmarks, in two layers:
//   XxxOf(...)            the record with its fields set, unsigned, no sender, dated
//                         RECORD_DATE;
//   XxxRecord(sender, ...) that record signed by a deterministic account, as a raw record
//                         (length prefix, type code, body).
// Tests of the state cache, which checks no signature, take the unsigned records and give
// them a sender and a date of their own (SentBy).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "crypto/crypto_types.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"

namespace veltra::test {

inline constexpr TUnixTimestamp RECORD_DATE = 1700000000000;

// A deterministic account: private key n and its address.
struct TAccount {
  TPrivateKey Key;
  TAddress Address;

  explicit TAccount(uint64_t n) : Key(fmt::format("{:064x}", n)), Address(Key.PublicKey().Address()) {}
};

// Values with every byte set to fill.
inline TAddress AddressFilled(uint8_t fill) {
  TAddress a;
  std::fill(std::begin(a.Data), std::end(a.Data), fill);
  return a;
}
inline THashValue HashFilled(uint8_t fill) {
  THashValue h;
  std::fill(std::begin(h.Data), std::end(h.Data), fill);
  return h;
}

inline TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void Append(TBytes& batch, const TBytes& record) {
  batch.insert(batch.end(), record.begin(), record.end());
}

// The raw batch of payloads (each a type code and body, as the store keeps records): each
// payload behind its u32 length.
inline TBytes RawOf(const std::vector<TBytes>& records) {
  TBytes raw;
  for (const auto& record : records) {
    TCode::Append(raw, static_cast<uint32_t>(record.size()));
    raw.insert(raw.end(), record.begin(), record.end());
  }
  return raw;
}

// ---- unsigned records ------------------------------------------------------------------

struct TMintFields {
  uint32_t No = 1;
  std::string Name = "Gold coin";
  std::string Ticker = "GOLD";
  uint8_t Digits = 2;
  uint64_t Amount = 1000;
  uint64_t Fee = 10000;
  std::string Description = "A token for tests";
  std::string IconURL;
  uint64_t Liquidity = 0;  // liquidity mint only
};

// The genesis mint of the native coin "VLT": number 0, no fee, 10^15 units.
inline TMintFields GenesisMint() {
  TMintFields s;
  s.No = 0;
  s.Name = "VLT";
  s.Ticker = "VLT";
  s.Digits = 8;
  s.Amount = 1000000000000000ULL;
  s.Fee = 0;
  s.Description = "Native coin";
  return s;
}

// TMint or TLiquidityMint (which also takes s.Liquidity).
template <typename T = TMint>
T MintOf(const TMintFields& s) {
  T m;
  m.No = s.No;
  m.Name = s.Name;
  m.Ticker = s.Ticker;
  m.Digits = s.Digits;
  m.Amount = s.Amount;
  if constexpr (requires { m.Liquidity; }) m.Liquidity = s.Liquidity;
  m.Fee = s.Fee;
  m.Description = s.Description;
  m.IconURL = s.IconURL;
  m.Date = RECORD_DATE;
  return m;
}

inline TBurn BurnOf(uint32_t no, uint64_t tokenId, uint64_t amount, uint64_t fee) {
  TBurn b;
  b.No = no;
  b.TokenId = tokenId;
  b.Amount = amount;
  b.Fee = fee;
  b.Date = RECORD_DATE;
  return b;
}

inline TTransfer TransferOf(uint32_t no, const TAddress& to, uint64_t amount, uint64_t fee,
                            uint64_t tokenId = 0) {
  TTransfer t;
  t.Data.No = no;
  t.Data.TokenId = tokenId;
  t.Data.To = to;
  t.Data.Amount = amount;
  t.Data.Fee = fee;
  t.Date = RECORD_DATE;
  return t;
}

// TStake or TUnstake.
template <typename T = TStake>
T StakeOf(uint32_t no, uint64_t amount, uint64_t fee, TUnixTimestamp date = RECORD_DATE) {
  T s;
  s.Data.No = no;
  s.Data.Amount = amount;
  s.Data.Fee = fee;
  s.Date = date;
  return s;
}

inline TMigrate MigrateOf(uint32_t no, const TAddress& to, uint64_t amount) {
  TMigrate m;
  m.Data.No = no;
  m.Data.To = to;
  m.Data.Amount = amount;
  m.Date = RECORD_DATE;
  return m;
}

// A reward entry with only its address and amount set.
inline TValidateReward RewardTo(const TAddress& address, uint64_t amount) {
  TValidateReward r;
  r.Address = address;
  r.Amount = amount;
  return r;
}

inline TValidate40 Validate40Of(uint32_t no, const THashValue& txHash, const TValidateReward& reward) {
  TValidate40 v;
  v.Data.No = no;
  v.Data.TxHash = txHash;
  v.Data.Reward = reward;
  v.Date = RECORD_DATE;
  return v;
}

inline TValidate40x4 Validate40x4Of(uint32_t no, const THashValue& txHash,
                                    const std::array<TValidateReward, 4>& rewards) {
  TValidate40x4 v;
  v.Data.No = no;
  v.Data.TxHash = txHash;
  std::copy(rewards.begin(), rewards.end(), std::begin(v.Data.Rewards));
  v.Date = RECORD_DATE;
  return v;
}

inline TValidate ValidateOf(uint32_t no, const THashValue& toHash, uint64_t reward) {
  TValidate v;
  v.Data.No = no;
  v.Data.ToHash = toHash;
  v.Data.Reward = reward;
  v.Date = RECORD_DATE;
  return v;
}

inline TBlock BlockOf(const TBlockData& data) {
  TBlock b;
  b.Data = data;
  b.Date = RECORD_DATE;
  return b;
}

inline TIconData IconOf(const TBytes& png) {
  TIconData icon;
  icon.Bytes = png;
  return icon;
}

// The record from sender at date, unsigned.
template <typename T>
T SentBy(T record, const TAddress& sender, TUnixTimestamp date) {
  record.SenderAddress = sender;
  record.Date = date;
  return record;
}

// ---- signed raw records ----------------------------------------------------------------

// Signs with signer (the sender's key unless another is given).
template <typename T>
TBytes Signed(T record, const TAccount& sender, const TAccount* signer = nullptr) {
  record.SenderAddress = sender.Address;
  record.SignBy(signer ? signer->Key : sender.Key);
  return ToRawRecord(record);
}

inline TBytes MintRecord(const TAccount& sender, const TMintFields& s) { return Signed(MintOf(s), sender); }

inline TBytes LiquidityMintRecord(const TAccount& sender, const TMintFields& s) {
  return Signed(MintOf<TLiquidityMint>(s), sender);
}

inline TBytes BurnRecord(const TAccount& sender, uint32_t no, uint64_t tokenId, uint64_t amount,
                         uint64_t fee) {
  return Signed(BurnOf(no, tokenId, amount, fee), sender);
}

inline TBytes TransferRecord(const TAccount& sender, uint32_t no, const TAddress& to, uint64_t amount,
                             uint64_t fee = 10000, uint64_t tokenId = 0) {
  return Signed(TransferOf(no, to, amount, fee, tokenId), sender);
}

inline TBytes StakeRecord(const TAccount& sender, uint32_t no, uint64_t amount, uint64_t fee = 10000,
                          TUnixTimestamp date = RECORD_DATE) {
  return Signed(StakeOf<TStake>(no, amount, fee, date), sender);
}
inline TBytes UnstakeRecord(const TAccount& sender, uint32_t no, uint64_t amount, uint64_t fee = 10000) {
  return Signed(StakeOf<TUnstake>(no, amount, fee), sender);
}

inline TBytes MigrateRecord(const TAccount& sender, uint32_t no, const TAddress& to, uint64_t amount) {
  return Signed(MigrateOf(no, to, amount), sender);
}

inline TBytes Validate40Record(const TAccount& sender, uint32_t no, const THashValue& txHash,
                               const TAddress& rewardAddress, uint64_t amount) {
  return Signed(Validate40Of(no, txHash, RewardTo(rewardAddress, amount)), sender);
}

inline TBytes Validate40x4Record(const TAccount& sender, uint32_t no, const THashValue& txHash,
                                 const TAddress& rewardAddress, const uint64_t (&amounts)[4]) {
  std::array<TValidateReward, 4> rewards;
  for (size_t i = 0; i < 4; ++i) rewards[i] = RewardTo(rewardAddress, amounts[i]);
  return Signed(Validate40x4Of(no, txHash, rewards), sender);
}

inline TBytes ValidateRecord(const TAccount& sender, uint32_t no, const THashValue& toHash, uint64_t reward) {
  return Signed(ValidateOf(no, toHash, reward), sender);
}

inline TBytes BlockRecord(const TAccount& sender, const TBlockData& data) {
  return Signed(BlockOf(data), sender);
}

inline TBytes IconRecord(const TBytes& png) { return ToRawRecord(IconOf(png)); }

// The smallest icon the checks accept: PNG signature, width and height 256.
inline TBytes ValidPng() {
  TBytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                'R',  0,    0,    1,    0,    0,    0,    1,    0, 8, 6, 0,  0,   0};
  png.resize(64, 0);
  return png;
}

// A raw record of a type code that no record has.
inline TBytes UnknownRecord(uint16_t typeCode) { return MakeRawRecord(typeCode, TBytes(8, 0)); }

}  // namespace veltra::test
