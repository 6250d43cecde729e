#include "crypto/crypto_ethereum_signer.h"

#include <cryptopp/keccak.h>
#include <secp256k1_recovery.h>

#include <cstring>

#include "crypto/crypto_internal.h"

namespace veltra {

namespace {

using TScalar = uint8_t[32];

// secp256k1 group order n and field prime p, big-endian.
constexpr TScalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                            0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr TScalar kPrime = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
// p - n
constexpr TScalar kPrimeMinusOrder = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x01, 0x45, 0x51, 0x23, 0x19, 0x50, 0xB7,
                                      0x5F, 0xC4, 0x40, 0x2D, 0xA1, 0x72, 0x2F, 0xC9, 0xBA, 0xEE};

constexpr const char* kScalarRange = "Scalar is not in the Interval [1, n - 1]";
constexpr const char* kUnknownError = "an unknown error occurred";

bool Below(const uint8_t* a, const TScalar& b) { return std::memcmp(a, b, 32) < 0; }

// out := a - b for a >= b, 32-byte big-endian.
void Subtract(const uint8_t* a, const TScalar& b, uint8_t* out) {
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int(a[i]) - int(b[i]) - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow << 8));
  }
}

void RecoverInto(std::span<const uint8_t> data, std::span<const uint8_t> sign, uint8_t (&address)[20]) {
  if (sign.size() < 65) Fail("out of range");
  uint8_t hash[32];
  Keccak256(data, hash);

  // v = 27 + i; the point R has x = r + (i div 2)·n and the y parity of i's lowest bit.
  const int i = int(sign[64]) - 27;
  if (i < -1) Fail("invalid recovery id");  // v <= 25: x would lie below r - n
  const int j = i / 2;
  const int parity = i & 1;
  uint8_t compact[64];
  const uint8_t* r = sign.data();
  const uint8_t* s = sign.data() + 32;
  int recid = parity;
  if (j == 0) {
    if (Below(r, kOrder)) {
      std::memcpy(compact, r, 32);
    } else {
      // r itself is the x of R (n <= r): the library takes r mod n with the "x = r' + n" id.
      if (!Below(r, kPrime)) Fail(kUnknownError);
      Subtract(r, kOrder, compact);
      recid |= 2;
    }
  } else if (j == 1) {
    if (!Below(r, kPrimeMinusOrder)) Fail(kUnknownError);  // x = r + n >= p
    std::memcpy(compact, r, 32);
    recid |= 2;
  } else {
    Fail(kUnknownError);  // x = r + j·n >= 2n > p
  }
  // Only s mod n enters the arithmetic.
  if (Below(s, kOrder))
    std::memcpy(compact + 32, s, 32);
  else
    Subtract(s, kOrder, compact + 32);

  const secp256k1_context* ctx = crypto_detail::Context();
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey pubkey;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact, recid) ||
      !secp256k1_ecdsa_recover(ctx, &pubkey, &sig, hash))
    Fail("invalid signature");
  uint8_t point[65];
  size_t len = sizeof(point);
  secp256k1_ec_pubkey_serialize(ctx, point, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
  crypto_detail::AddressOfPoint(point + 1, address);
}

}  // namespace

void Keccak256(std::span<const uint8_t> data, uint8_t (&out)[32]) {
  CryptoPP::Keccak_256 hasher;
  if (!data.empty()) hasher.Update(data.data(), data.size());
  hasher.Final(out);
}

TBytes Keccak256(std::span<const uint8_t> data) {
  uint8_t digest[32];
  Keccak256(data, digest);
  return TBytes(digest, digest + 32);
}

TBytes SignData(std::span<const uint8_t> data, std::span<const uint8_t> privKey) {
  const secp256k1_context* ctx = crypto_detail::Context();
  TScalar d;
  if (!crypto_detail::ScalarOf(privKey, d) || !secp256k1_ec_seckey_verify(ctx, d)) Fail(kScalarRange);
  uint8_t hash[32];
  Keccak256(data, hash);
  secp256k1_ecdsa_recoverable_signature sig;
  // Default nonce: RFC 6979 with HMAC-SHA-256; the library always yields a low s.
  const int signed_ok = secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash, d, nullptr, nullptr);
  std::memset(d, 0, sizeof(d));
  if (!signed_ok) Fail(kScalarRange);
  TBytes out(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  // Bit 1 of the library's id marks an x at or above n; v carries only the y parity.
  out[64] = static_cast<uint8_t>(27 + (recid & 1));
  return out;
}

TBytes RecoverAddress(std::span<const uint8_t> data, std::span<const uint8_t> sign) {
  uint8_t address[20];
  RecoverInto(data, sign, address);
  return TBytes(address, address + 20);
}

bool TryRecoverAddress(std::span<const uint8_t> data, std::span<const uint8_t> sign, TBytes& address) {
  address.clear();
  try {
    uint8_t out[20];
    RecoverInto(data, sign, out);
    address.assign(out, out + 20);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace veltra
