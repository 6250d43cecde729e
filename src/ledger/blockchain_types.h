#pragma once

// Query records: the values through which the ledger's state is read (tokens, one
// transaction, one block, the staking figures of an address) and the filter procedure of
// the history enumeration.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/app_date_utils.h"
#include "common/app_intf.h"
#include "common/app_types.h"
#include "crypto/crypto_types.h"

namespace veltra {

// One token of the ledger.
struct TToken {
  uint64_t Id = 0;  // index of the token's mint record; 0 stands for the native coin
  std::string Name;
  std::string Ticker;  // the key under which the state cache keeps tokens
  uint8_t Digits = 0;  // decimal places
  double ExRate = 0;   // exchange rate against the native coin; 0 without liquidity
  std::string Description;
  std::string IconURL;
  TAddress AddressOwner{};  // the minter

  // Byte form (state cache file): Id (8), Ticker, Name (coded strings), Digits (1),
  // ExRate (8, IEEE-754), Description, IconURL (coded strings), AddressOwner (20).
  TBytes ToBytes() const;
  explicit operator TBytes() const { return ToBytes(); }

  // Reads the byte form at bytes[offset] and advances offset past it. Raises ERangeError
  // when a field runs past the end of bytes or a text count is negative; offset is left
  // unchanged then.
  static TToken From(std::span<const uint8_t> bytes, int32_t& offset);

  // Amount in decimal with a point before the last Digits digits (zero-padded to at least
  // Digits + 1 digits); with withName, a space and Name follow.
  std::string ToString(uint64_t amount, bool withName) const;

  // Parses a decimal amount with an optional point or comma; digits beyond the Digits-th
  // fractional one are dropped. Text that is not a whole number after the separator is
  // removed, a negative number, or one outside the signed 64-bit range raises Exception
  // "'<text>' is not a valid integer value".
  uint64_t ToAmount(const std::string& s) const;

  bool operator==(const TToken&) const = default;
};

// One reward of a validation record.
struct TRewardInfo {
  std::string TypeName;  // the reward kind as text
  std::string Address;   // the rewarded address as text
  uint64_t Amount = 0;

  bool operator==(const TRewardInfo&) const = default;
};

// Staking figures of one address.
struct TStakingInfo {
  uint64_t RewardAmount = 0;
  int32_t Days = 0;  // whole days since the address first staked

  bool operator==(const TStakingInfo&) const = default;
};

// One ledger record as queries see it.
struct TTransactionInfo {
  uint64_t Id = 0;  // index of the record in the ledger
  uint32_t No = 0;  // the sender's sequence number
  TUnixTimestamp DateTime = 0;
  std::string TxType;  // empty for a record that queries do not show
  std::string AddressFrom;
  std::string AddressTo;
  uint64_t IndexFrom = 0;  // meaning depends on the type (a block: first record covered)
  uint64_t IndexTo = 0;    // a block: last record covered
  uint64_t Amount = 0;
  std::string Hash;  // transaction hash as hex text
  uint64_t Fee = 0;
  std::vector<TRewardInfo> Rewards;
  std::string Name;
  std::string Ticker;
  uint8_t Decimals = 0;
  std::string Description;
  std::string IconURL;

  bool operator==(const TTransactionInfo&) const = default;
};

// One block record as queries see it.
struct TBlockInfo {
  uint64_t Id = 0;  // the number under which queries list the block
  uint64_t Nonce = 0;
  uint64_t IndexTo = 0;  // last record index covered
  TUnixTimestamp DateTime = 0;
  std::string Address;  // the miner
  uint64_t Reward = 0;
  uint64_t StakeAmount = 0;
  std::string PrevHash;
  std::string Hash;

  bool operator==(const TBlockInfo&) const = default;
};

// TTxFilterPredicate (common/app_intf.h): called once per shown record, newest first;
// clearing doContinue ends the enumeration.
static_assert(std::is_same_v<TTxFilterPredicate, std::function<void(const TTransactionInfo&, bool&)>>);

}  // namespace veltra
