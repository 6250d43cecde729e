/*
 * Gives the fixed-size key, address and hash values their hex parsing and printing and their byte
 * hash, and links private key to public key to address. Curve and digest work is done by the
 * crypto_detail helpers and Keccak256.
 */
#include "crypto/crypto_types.h"

#include "common/app_text.h"
#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "crypto/crypto_internal.h"

namespace veltra {

namespace crypto_detail {

void ParseHexValue(std::string_view text, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  while (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  // A wrong length, such as 39 digits for a 20-byte value, returns with out still zeroed by the
  // memset above.
  if (text.size() != 2 * n) return;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    // Zeroes out again, so bytes written before a bad digit never survive.
    if (hi < 0 || lo < 0) {
      std::memset(out, 0, n);
      return;
    }
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
}

std::string ValueToHex(const uint8_t* data, size_t n) { return HexText(data, n, LOWER_HEX_DIGITS); }

size_t HashImage(const uint8_t* data, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  // Whole 8-byte words are read by memcpy, so data needs no alignment; for n = 65 that is eight
  // words, then one tail byte.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (i < n) {
    uint64_t word = 0;
    std::memcpy(&word, data + i, n - i);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

}  // namespace crypto_detail

TAddress TPublicKey::Address() const {
  if (Data[0] != 4) Fail("incorrect public Key");
  TAddress address;
  crypto_detail::AddressOfPoint(Data + 1, address.Data);
  return address;
}

TPublicKey TPrivateKey::PublicKey() const {
  TPublicKey key;
  Require(crypto_detail::PublicKeyOfScalar(Data, key.Data), "restore public key error");
  return key;
}

THashValue THashValue::Compute(std::span<const uint8_t> bytes) {
  THashValue value;
  Keccak256(bytes, value.Data);
  return value;
}

}  // namespace veltra
