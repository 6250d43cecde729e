#pragma once

// Signed raw records for the ledger facade's tests and benchmark: one builder per record
// type, each returning the raw record (length prefix, type code, body).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "crypto/crypto_types.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"

namespace veltra::test {

// A deterministic account: private key n and its address.
struct TAccount {
  TPrivateKey Key;
  TAddress Address;

  explicit TAccount(uint64_t n) : Key(fmt::format("{:064x}", n)), Address(Key.PublicKey().Address()) {}
};

inline TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void Append(TBytes& batch, const TBytes& record) {
  batch.insert(batch.end(), record.begin(), record.end());
}

// Signs with signer (the sender's key unless another is given).
template <typename T>
TBytes Signed(T record, const TAccount& sender, const TAccount* signer = nullptr) {
  record.SenderAddress = sender.Address;
  record.SignBy(signer ? signer->Key : sender.Key);
  return ToRawRecord(record);
}

struct TMintSpec {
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

inline TBytes MintRecord(const TAccount& sender, const TMintSpec& s) {
  TMint m;
  m.No = s.No;
  m.Name = s.Name;
  m.Ticker = s.Ticker;
  m.Digits = s.Digits;
  m.Amount = s.Amount;
  m.Fee = s.Fee;
  m.Description = s.Description;
  m.IconURL = s.IconURL;
  m.Date = 1700000000000;
  return Signed(m, sender);
}

inline TBytes LiquidityMintRecord(const TAccount& sender, const TMintSpec& s) {
  TLiquidityMint m;
  m.No = s.No;
  m.Name = s.Name;
  m.Ticker = s.Ticker;
  m.Digits = s.Digits;
  m.Amount = s.Amount;
  m.Liquidity = s.Liquidity;
  m.Fee = s.Fee;
  m.Description = s.Description;
  m.IconURL = s.IconURL;
  m.Date = 1700000000000;
  return Signed(m, sender);
}

inline TBytes BurnRecord(const TAccount& sender, uint32_t no, uint64_t tokenId, uint64_t amount,
                         uint64_t fee) {
  TBurn b;
  b.No = no;
  b.TokenId = tokenId;
  b.Amount = amount;
  b.Fee = fee;
  b.Date = 1700000000000;
  return Signed(b, sender);
}

inline TTransfer TransferOf(uint32_t no, const TAddress& to, uint64_t amount, uint64_t fee,
                            uint64_t tokenId = 0) {
  TTransfer t;
  t.Data.No = no;
  t.Data.TokenId = tokenId;
  t.Data.To = to;
  t.Data.Amount = amount;
  t.Data.Fee = fee;
  t.Date = 1700000000000;
  return t;
}

inline TBytes TransferRecord(const TAccount& sender, uint32_t no, const TAddress& to, uint64_t amount,
                             uint64_t fee = 10000, uint64_t tokenId = 0) {
  return Signed(TransferOf(no, to, amount, fee, tokenId), sender);
}

template <typename T>
TBytes StakeLike(const TAccount& sender, uint32_t no, uint64_t amount, uint64_t fee, TUnixTimestamp date) {
  T s;
  s.Data.No = no;
  s.Data.Amount = amount;
  s.Data.Fee = fee;
  s.Date = date;
  return Signed(s, sender);
}
inline TBytes StakeRecord(const TAccount& sender, uint32_t no, uint64_t amount, uint64_t fee = 10000,
                          TUnixTimestamp date = 1700000000000) {
  return StakeLike<TStake>(sender, no, amount, fee, date);
}
inline TBytes UnstakeRecord(const TAccount& sender, uint32_t no, uint64_t amount, uint64_t fee = 10000) {
  return StakeLike<TUnstake>(sender, no, amount, fee, 1700000000000);
}

inline TBytes MigrateRecord(const TAccount& sender, uint32_t no, const TAddress& to, uint64_t amount) {
  TMigrate m;
  m.Data.No = no;
  m.Data.To = to;
  m.Data.Amount = amount;
  m.Date = 1700000000000;
  return Signed(m, sender);
}

inline THashValue HashFilled(uint8_t fill) {
  THashValue h;
  std::fill(std::begin(h.Data), std::end(h.Data), fill);
  return h;
}

inline TBytes Validate40Record(const TAccount& sender, uint32_t no, const THashValue& txHash,
                               const TAddress& rewardAddress, uint64_t amount) {
  TValidate40 v;
  v.Data.No = no;
  v.Data.TxHash = txHash;
  v.Data.Reward.Address = rewardAddress;
  v.Data.Reward.Amount = amount;
  v.Date = 1700000000000;
  return Signed(v, sender);
}

inline TBytes Validate40x4Record(const TAccount& sender, uint32_t no, const THashValue& txHash,
                                 const TAddress& rewardAddress, const uint64_t (&amounts)[4]) {
  TValidate40x4 v;
  v.Data.No = no;
  v.Data.TxHash = txHash;
  for (int i = 0; i < 4; ++i) {
    v.Data.Rewards[i].Address = rewardAddress;
    v.Data.Rewards[i].Amount = amounts[i];
  }
  v.Date = 1700000000000;
  return Signed(v, sender);
}

inline TBytes ValidateRecord(const TAccount& sender, uint32_t no, const THashValue& toHash, uint64_t reward) {
  TValidate v;
  v.Data.No = no;
  v.Data.ToHash = toHash;
  v.Data.Reward = reward;
  v.Date = 1700000000000;
  return Signed(v, sender);
}

inline TBytes BlockRecord(const TAccount& sender, const TBlockData& data) {
  TBlock b;
  b.Data = data;
  b.Date = 1700000000000;
  return Signed(b, sender);
}

inline TBytes IconRecord(const TBytes& png) {
  TIconData icon;
  icon.Bytes = png;
  return ToRawRecord(icon);
}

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
