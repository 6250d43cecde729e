#pragma once

// Hex conversions, public keys from private keys, addresses from public keys, and the
// key pair derived from a seed phrase.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/app_types.h"
#include "crypto/crypto_types.h"

namespace veltra {

// (length div 2) bytes read pairwise from the text; a last odd character is ignored and no
// "0x" prefix is recognised. A pair that is not two hex digits raises an Exception
// "'$xy' is not a valid integer value".
TBytes HexToBytes(std::string_view hex);

// Every byte as two upper-case hex digits.
std::string BytesToHex(std::span<const uint8_t> bytes);

// pubKeyHex := the 130 lower-case hex digits of G·d (04 || X || Y), d being the private key
// text read as an unsigned big-endian number of any length. Answers false with pubKeyHex
// empty for a text that is not hex or a d outside 1 .. n-1; never raises.
bool RestorePublicKey(std::string_view privKeyHex, std::string& pubKeyHex);

// address := prefix followed by 40 upper-case hex digits: the last 20 bytes of the Keccak-256
// digest of X || Y. pubKeyHex holds 64 bytes (X || Y) or 65 bytes (4 || X || Y); other
// lengths raise "incorrect public Key Length", a 65-byte key not beginning with 4 raises
// "incorrect public Key". Answers true.
bool PublicKeyToAddress(std::string_view pubKeyHex, std::string& address, std::string_view prefix);

// A secp256k1 key pair: Q = G·d.
struct TKeyPair {
  TPublicKey PublicKey;
  TPrivateKey PrivateKey;
};

// The key pair of a seed phrase: the same text always gives the same pair. The text is hashed
// as it is (any text, the empty one included, gives a pair).
TKeyPair GenerateKeyPairFromPhrase(std::string_view phrase);

}  // namespace veltra
