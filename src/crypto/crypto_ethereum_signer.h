#pragma once

// Keccak-256, recoverable secp256k1 signing (RFC 6979 nonce, low s) and recovery of the
// signer's address. Everything here is safe to call from any number of threads at once.

#include <cstdint>
#include <span>

#include "common/app_types.h"

namespace veltra {

// Original Keccak-256 (pad byte 0x01, not SHA3-256): 32 bytes.
TBytes Keccak256(std::span<const uint8_t> data);
// The same digest written to out (no allocation).
void Keccak256(std::span<const uint8_t> data, uint8_t (&out)[32]);

// Signs the Keccak-256 digest of data (data is hashed here: callers that pass a digest sign the
// digest of that digest). privKey is an unsigned big-endian number of any length that must lie
// in 1 .. n-1, otherwise an Exception "Scalar is not in the Interval [1, n - 1]" is raised.
// Result: 65 bytes r || s || v, s never above n/2, v = 27 + recovery parity. Deterministic.
TBytes SignData(std::span<const uint8_t> data, std::span<const uint8_t> privKey);

// The 20-byte address of the key that signed the Keccak-256 digest of data. Only the first 65
// bytes of sign are read; fewer raise "out of range". v = 27/28 give recovery ids 0/1, 29/30
// give 2/3, 26 recovers as 28; other v and signatures without a signer raise an Exception.
TBytes RecoverAddress(std::span<const uint8_t> data, std::span<const uint8_t> sign);

// RecoverAddress that answers false (address empty) instead of raising.
bool TryRecoverAddress(std::span<const uint8_t> data, std::span<const uint8_t> sign, TBytes& address);

}  // namespace veltra
