#pragma once

// Shared pieces of the crypto area; not for use outside src/crypto.

#include <cstdint>

#include <secp256k1.h>

namespace veltra::crypto_detail {

// The process-wide secp256k1 context: created once on first use, read-only afterwards and so
// shared by all threads without a lock.
const secp256k1_context* Context();

// out := 4 || X || Y of G·d for the 32-byte big-endian scalar d; false when d is 0 or >= n.
bool PublicKeyOfScalar(const uint8_t (&d)[32], uint8_t (&out)[65]);

// out := the last 20 bytes of Keccak-256 of the 64 coordinate bytes X || Y.
void AddressOfPoint(const uint8_t* xy64, uint8_t (&out)[20]);

}  // namespace veltra::crypto_detail

#include <span>

namespace veltra::crypto_detail {

// An unsigned big-endian number of any length as 32 bytes; false when it needs more.
bool ScalarOf(std::span<const uint8_t> bytes, uint8_t (&out)[32]);

}  // namespace veltra::crypto_detail

#include <string>

namespace veltra::crypto_detail {

inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";
inline constexpr char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";

// 2n hex digits of data[0..n), high nibble first, from digits (one of the two tables above).
inline std::string HexText(const uint8_t* data, size_t n, const char* digits) {
  std::string text(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = digits[data[i] >> 4];
    text[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return text;
}

}  // namespace veltra::crypto_detail
