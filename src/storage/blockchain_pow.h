#pragma once

// Proof of work of block records: a block's Hash is the SHA-256 digest of its Nonce followed
// by the raw records it covers, and that digest, read as a number, must lie below a target
// that grows with the miner's stake. Pure routines, callable from any thread.

#include <cstdint>
#include <limits>
#include <span>

#include "common/app_types.h"

namespace veltra {

// The added part of every target: a stake of 0 still finds a nonce about once in 16.8 million tries.
inline constexpr uint64_t MINING_TARGET_BASE = 0xFFF0000000ULL;

// Writes the first count bytes of source into destination in reverse order:
// destination[count - 1 - i] = source[i]. Both must hold at least count bytes.
void ReverseBytes(const uint8_t* source, uint8_t count, uint8_t* destination);

// The first 8 bytes of a hash read as a big-endian unsigned number (byte 0 most significant).
// A hash shorter than 8 bytes is read as if padded with zero bytes at its end.
uint64_t HashToUInt64(std::span<const uint8_t> hash);

// StakeAmount + 0xFFF0000000, wrapping at 2^64.
constexpr uint64_t GetTarget(uint64_t StakeAmount) { return StakeAmount + MINING_TARGET_BASE; }

// The first record the block after the last one covers: 0 while the ledger has no block,
// else the record after the last block's IndexTo. Never wraps: a last block that claims the
// largest index leaves the next block nothing to cover, not the ledger's first records again.
constexpr uint64_t NextBlockStart(bool NoBlockYet, uint64_t LastIndexTo) {
  if (NoBlockYet) return 0;
  return LastIndexTo == std::numeric_limits<uint64_t>::max() ? LastIndexTo : LastIndexTo + 1;
}

// SHA-256 of the 8 little-endian bytes of Nonce followed by Data: 32 bytes.
TBytes GetMiningHash(uint64_t Nonce, std::span<const uint8_t> Data);

}  // namespace veltra
