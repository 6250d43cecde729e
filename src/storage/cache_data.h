#pragma once

// The two plain records of the ledger state: the state of one address (TAssets, kept by
// the state cache) and the totals of one sender within one batch under validation (TOut).

#include <cstdint>

#include "common/app_date_utils.h"

namespace veltra {

// The state of one address. Arithmetic wraps modulo 2^64 (2^32 for the sequence numbers):
// the rules that keep the figures in range are those of batch validation.
struct TAssets {
  uint64_t Staking = 0;             // stakes added, unstakes subtracted
  uint64_t Reward = 0;              // validation, block and fee-validation rewards credited
  TUnixTimestamp FirstStaking = 0;  // date of the stake applied while this was 0
  uint32_t No = 0;                  // sequence number of the latest record applied from this sender
  uint32_t No2 = 0;                 // highest sequence number handed out or applied

  void StakingInc(uint64_t Value) { Staking += Value; }
  void StakingDec(uint64_t Value) { Staking -= Value; }
  void RewardInc(uint64_t Value) { Reward += Value; }

  void SetNo(uint32_t Value) {
    No = Value;
    if (No2 < Value) No2 = Value;
  }

  // The next sequence number for a new record of this sender.
  uint32_t IncNo() {
    if (No2 < No) No2 = No;
    No2 += 1;
    return No2;
  }

  bool operator==(const TAssets&) const = default;
};
static_assert(sizeof(TAssets) == 32);

// The totals of one sender within one batch under validation.
struct TOut {
  uint64_t Unstaking = 0;
  uint64_t Stake = 0;
  uint32_t No = 0;  // the smallest sequence number of the sender in the batch

  void StakingInc(uint64_t Value) { Stake += Value; }
  void UnstakingInc(uint64_t Value) { Unstaking += Value; }
  void MinNo(uint32_t Value) {
    if (No == 0 || Value < No) No = Value;
  }

  bool operator==(const TOut&) const = default;
};

}  // namespace veltra
