#pragma once

// Key, address, hash and signature values. Every value is a plain fixed-size byte image:
// it is copied, compared, hashed and stored by its bytes alone, and its memory image is at
// the same time its file and wire form (TCode::Append / TCode::ValueOf write and read it).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/app_types.h"

namespace veltra {

namespace crypto_detail {
// Parses text into out[0..n): every leading "0x" (lower-case x only) is dropped, then the
// text must be exactly 2n hex digits of either case; anything else leaves out all zero.
void ParseHexValue(std::string_view text, uint8_t* out, size_t n);
// 2n lower-case hex digits, no prefix.
std::string ValueToHex(const uint8_t* data, size_t n);
// Mixes every byte of an image into one hash (8-byte words, tail included).
size_t HashImage(const uint8_t* data, size_t n);
}  // namespace crypto_detail

// Generic fixed-size byte value over N bytes. TSelf is the concrete instance, so values of
// different instances of the same size never compare or convert into each other.
template <size_t N, typename TSelf>
struct TData {
  static constexpr size_t Size = N;

  uint8_t Data[N]{};

  TData() = default;
  // From text: hex with optional "0x" prefixes; malformed text gives the all-zero value.
  explicit TData(std::string_view text) { crypto_detail::ParseHexValue(text, Data, N); }
  explicit TData(const char* text) : TData(std::string_view(text)) {}
  explicit TData(const std::string& text) : TData(std::string_view(text)) {}
  // From bytes: exactly N bytes, otherwise ERequireException "incorrect bytes".
  explicit TData(std::span<const uint8_t> bytes) {
    Require(bytes.size() == N, "incorrect bytes");
    std::memcpy(Data, bytes.data(), N);
  }
  explicit TData(const TBytes& bytes) : TData(std::span<const uint8_t>(bytes)) {}

  // 2N lower-case hex digits, no prefix.
  std::string ToText() const { return crypto_detail::ValueToHex(Data, N); }
  // A new array of exactly N bytes.
  TBytes ToBytes() const { return TBytes(Data, Data + N); }
  std::span<const uint8_t, N> Bytes() const { return std::span<const uint8_t, N>(Data); }
  // True when all N bytes are zero.
  bool IsEmpty() const {
    for (size_t i = 0; i < N; ++i)
      if (Data[i] != 0) return false;
    return true;
  }
  size_t Hash() const { return crypto_detail::HashImage(Data, N); }

  friend bool operator==(const TSelf& a, const TSelf& b) { return std::memcmp(a.Data, b.Data, N) == 0; }
};

struct TPublicKey;

// Account address: the last 20 bytes of the Keccak-256 digest of a public key's X || Y.
struct TAddress : TData<20, TAddress> {
  using TData::TData;
  // "0x" followed by 40 lower-case hex digits.
  std::string ToString() const { return "0x" + ToText(); }
  // The last 6 of the 40 hex digits, without prefix.
  std::string ShortName() const { return ToText().substr(34, 6); }
};

// Uncompressed secp256k1 point: 4 || X || Y, big-endian coordinates.
struct TPublicKey : TData<65, TPublicKey> {
  using TData::TData;
  std::string ToString() const { return ToText(); }
  // The key's address. A key whose first byte is not 4 raises "incorrect public Key".
  TAddress Address() const;
};

// secp256k1 private scalar, 32 bytes big-endian.
struct TPrivateKey : TData<32, TPrivateKey> {
  using TData::TData;
  std::string ToString() const { return ToText(); }
  // G·d. A scalar of 0 or at or above the group order raises "restore public key error".
  TPublicKey PublicKey() const;
};

// Keccak-256 digest: transaction ids and block hashes.
struct THashValue : TData<32, THashValue> {
  using TData::TData;
  std::string ToString() const { return ToText(); }
  // Keccak-256 of the bytes.
  static THashValue Compute(std::span<const uint8_t> bytes);
};

// Recoverable signature r || s || v: r and s 32 bytes big-endian each, v = 27 + recovery id.
struct TSign {
  static constexpr size_t Size = 65;

  uint8_t Data[65]{};

  TSign() = default;
  // An empty array gives the all-zero signature; any other must hold exactly 65 bytes,
  // otherwise ERequireException "invalid sign size".
  explicit TSign(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    Require(bytes.size() == Size, "invalid sign size");
    std::memcpy(Data, bytes.data(), Size);
  }
  explicit TSign(const TBytes& bytes) : TSign(std::span<const uint8_t>(bytes)) {}

  TBytes ToBytes() const { return TBytes(Data, Data + Size); }
  std::span<const uint8_t, 65> Bytes() const { return std::span<const uint8_t, 65>(Data); }
  size_t Hash() const { return crypto_detail::HashImage(Data, Size); }

  friend bool operator==(const TSign& a, const TSign& b) { return std::memcmp(a.Data, b.Data, Size) == 0; }
};

// Key of one token balance: token id (0 = the native coin), holder, and a zero filler so
// that all 32 bytes are defined. Little-endian image: 8 + 20 + 4 bytes.
struct TTokenAddressPair {
  uint64_t TokenId = 0;
  TAddress Address;
  int32_t EmptyFill = 0;

  static TTokenAddressPair Create(uint64_t tokenId, const TAddress& address) {
    TTokenAddressPair pair;
    pair.TokenId = tokenId;
    pair.Address = address;
    pair.EmptyFill = 0;
    return pair;
  }
  size_t Hash() const { return crypto_detail::HashImage(reinterpret_cast<const uint8_t*>(this), 32); }

  friend bool operator==(const TTokenAddressPair& a, const TTokenAddressPair& b) {
    return std::memcmp(&a, &b, sizeof(TTokenAddressPair)) == 0;
  }
};

static_assert(sizeof(TAddress) == 20 && std::is_trivially_copyable_v<TAddress>);
static_assert(sizeof(TPublicKey) == 65 && std::is_trivially_copyable_v<TPublicKey>);
static_assert(sizeof(TPrivateKey) == 32 && std::is_trivially_copyable_v<TPrivateKey>);
static_assert(sizeof(THashValue) == 32 && std::is_trivially_copyable_v<THashValue>);
static_assert(sizeof(TSign) == 65 && std::is_trivially_copyable_v<TSign>);
static_assert(sizeof(TTokenAddressPair) == 32 && std::is_trivially_copyable_v<TTokenAddressPair>);
static_assert(std::is_standard_layout_v<TTokenAddressPair>);
static_assert(offsetof(TTokenAddressPair, TokenId) == 0);
static_assert(offsetof(TTokenAddressPair, Address) == 8);
static_assert(offsetof(TTokenAddressPair, EmptyFill) == 28);

}  // namespace veltra

template <>
struct std::hash<veltra::TAddress> {
  size_t operator()(const veltra::TAddress& v) const noexcept { return v.Hash(); }
};
template <>
struct std::hash<veltra::TPublicKey> {
  size_t operator()(const veltra::TPublicKey& v) const noexcept { return v.Hash(); }
};
template <>
struct std::hash<veltra::TPrivateKey> {
  size_t operator()(const veltra::TPrivateKey& v) const noexcept { return v.Hash(); }
};
template <>
struct std::hash<veltra::THashValue> {
  size_t operator()(const veltra::THashValue& v) const noexcept { return v.Hash(); }
};
template <>
struct std::hash<veltra::TSign> {
  size_t operator()(const veltra::TSign& v) const noexcept { return v.Hash(); }
};
template <>
struct std::hash<veltra::TTokenAddressPair> {
  size_t operator()(const veltra::TTokenAddressPair& v) const noexcept { return v.Hash(); }
};
