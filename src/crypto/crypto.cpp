#include "crypto/crypto.h"

#include <cryptopp/integer.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <bit>
#include <cstring>

#include "common/app_text.h"
#include "crypto/crypto_ethereum_signer.h"
#include "crypto/crypto_internal.h"

namespace veltra {

namespace crypto_detail {

const secp256k1_context* Context() {
  static const secp256k1_context* const context = [] {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    if (ctx == nullptr) Fail("secp256k1 context creation failed");
    // Blinding of the signing tables against side channels; results do not depend on it.
    uint8_t seed[32];
    CryptoPP::OS_GenerateRandomBlock(false, seed, sizeof(seed));
    if (!secp256k1_context_randomize(ctx, seed)) Fail("secp256k1 context randomization failed");
    return ctx;
  }();
  return context;
}

bool ScalarOf(std::span<const uint8_t> bytes, uint8_t (&out)[32]) {
  size_t skip = 0;
  while (skip < bytes.size() && bytes[skip] == 0) ++skip;
  const size_t len = bytes.size() - skip;
  if (len > 32) return false;
  std::memset(out, 0, 32);
  if (len > 0) std::memcpy(out + (32 - len), bytes.data() + skip, len);
  return true;
}

bool PublicKeyOfScalar(const uint8_t (&d)[32], uint8_t (&out)[65]) {
  const secp256k1_context* ctx = Context();
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_create(ctx, &pubkey, d)) return false;
  size_t len = sizeof(out);
  secp256k1_ec_pubkey_serialize(ctx, out, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
  return true;
}

void AddressOfPoint(const uint8_t* xy64, uint8_t (&out)[20]) {
  uint8_t digest[32];
  Keccak256(std::span<const uint8_t>(xy64, 64), digest);
  std::memcpy(out, digest + 12, 20);
}

}  // namespace crypto_detail

namespace {

std::string UpperHex(const uint8_t* data, size_t n) {
  return crypto_detail::HexText(data, n, crypto_detail::UPPER_HEX_DIGITS);
}

}  // namespace

TBytes HexToBytes(std::string_view hex) {
  TBytes bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) Fail("'$" + std::string(hex.substr(2 * i, 2)) + "' is not a valid integer value");
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return bytes;
}

std::string BytesToHex(std::span<const uint8_t> bytes) { return UpperHex(bytes.data(), bytes.size()); }

bool RestorePublicKey(std::string_view privKeyHex, std::string& pubKeyHex) {
  pubKeyHex.clear();
  try {
    uint8_t d[32];
    if (!crypto_detail::ScalarOf(HexToBytes(privKeyHex), d)) return false;
    uint8_t point[65];
    const bool ok = crypto_detail::PublicKeyOfScalar(d, point);
    std::memset(d, 0, sizeof(d));
    if (!ok) return false;
    pubKeyHex = crypto_detail::ValueToHex(point, sizeof(point));
    return true;
  } catch (const std::exception&) {
    pubKeyHex.clear();
    return false;
  }
}

bool PublicKeyToAddress(std::string_view pubKeyHex, std::string& address, std::string_view prefix) {
  const TBytes key = HexToBytes(pubKeyHex);
  if (key.size() != 64 && key.size() != 65) Fail("incorrect public Key Length");
  const uint8_t* xy = key.data();
  if (key.size() == 65) {
    if (key[0] != 4) Fail("incorrect public Key");
    ++xy;
  }
  uint8_t out[20];
  crypto_detail::AddressOfPoint(xy, out);
  address = std::string(prefix) + UpperHex(out, sizeof(out));
  return true;
}

namespace {

// Weight of the non-adjacent form of d: the one bits of (3·d) xor d, d being 32 bytes big-endian.
unsigned NafWeight(const uint8_t (&d)[32]) {
  uint64_t limbs[4];  // little-endian limbs
  for (int i = 0; i < 4; ++i) {
    uint64_t limb = 0;
    for (int k = 0; k < 8; ++k) limb = (limb << 8) | d[8 * (3 - i) + k];
    limbs[i] = limb;
  }
  unsigned weight = 0;
  uint64_t carry = 0;    // carry of d + 2·d
  uint64_t shifted = 0;  // bit shifted out of the previous limb of 2·d
  for (int i = 0; i < 4; ++i) {
    const uint64_t twice = (limbs[i] << 1) | shifted;
    shifted = limbs[i] >> 63;
    const unsigned __int128 sum = static_cast<unsigned __int128>(limbs[i]) + twice + carry;
    carry = static_cast<uint64_t>(sum >> 64);
    weight += std::popcount(static_cast<uint64_t>(sum) ^ limbs[i]);
  }
  // Bits 256 and up of 3·d, against d's zero bits there.
  weight += std::popcount(carry + shifted);
  return weight;
}

}  // namespace

TKeyPair GenerateKeyPairFromPhrase(std::string_view phrase) {
  // secp256k1's group order has 256 bits: the weight must reach 256 >> 2.
  constexpr unsigned kMinWeight = 64;

  std::string text(phrase);
  TKeyPair pair;
  for (;;) {
    uint8_t(&d)[32] = pair.PrivateKey.Data;
    CryptoPP::SHA256().CalculateDigest(d, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The digest is a signed two's-complement number: a first byte of 0x80 or more makes it
    // negative. A non-negative 256-bit value is below 2^255 and so always below n; the range
    // 1 .. n-1 thus only excludes the negative digests and zero.
    const bool negative = d[0] >= 0x80;
    bool zero = true;
    for (uint8_t b : d) zero = zero && b == 0;
    if (!negative && !zero && NafWeight(d) >= kMinWeight) break;
    // Rejected: hash the decimal text of the number next ("-..." when negative, "0" for zero).
    text = CryptoPP::IntToString(CryptoPP::Integer(d, 32, CryptoPP::Integer::SIGNED), 10);
  }
  if (!crypto_detail::PublicKeyOfScalar(pair.PrivateKey.Data, pair.PublicKey.Data))
    Fail("restore public key error");
  return pair;
}

}  // namespace veltra
