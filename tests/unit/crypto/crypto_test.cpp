/*
 * Tests the hex codec, restoring a public key from private key text, the address forms derived
 * from a public key, and key pairs derived from a phrase. Each table case runs through the
 * function under test. Its result is compared to an expected value, or the exact text of the
 * Exception it raises is compared. Restoration refuses by returning false and leaving the output
 * empty. Phrase cases are checked against fixed keys and addresses and for repeatability. A
 * separate test confirms that two phrases whose first digest is unusable get a different key.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <cstring>
#include <string>

#include "crypto/crypto_types.h"

namespace veltra {
namespace {

// Public key text that the table below expects for the scalar 1, written as "01" and in
// zero-padded forms: a 04 lead byte and 65 bytes in 130 digits.
constexpr const char* kPubOfOne =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

TEST(HexToBytes, Pairs) {
  struct TCase {
    std::string hex;
    TBytes bytes;
  };
  // An odd trailing digit is dropped rather than refused, so "0a1" gives only 0x0A and "0" gives
  // no bytes; letter case doesn't matter.
  const TCase cases[] = {
      {"", {}}, {"0", {}}, {"0a1", {0x0A}}, {"0AfF", {0x0A, 0xFF}}, {"00ff7F", {0x00, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToBytes(c.hex), c.bytes) << c.hex;

  struct TBad {
    std::string hex;
    std::string message;
  };
  // A non-hex character, including a "0x" prefix, a space or a sign, raises an Exception whose
  // text quotes the failing pair after '$'; for example, "12 3" fails on the pair " 3".
  const TBad bad[] = {
      {"0x12", "'$0x' is not a valid integer value"},
      {"12 3", "'$ 3' is not a valid integer value"},
      {"12-1", "'$-1' is not a valid integer value"},
      {"zz", "'$zz' is not a valid integer value"},
  };
  for (const auto& c : bad) {
    try {
      (void)HexToBytes(c.hex);
      // Reached only if nothing was thrown, so an input that slips through fails the test without
      // ending the loop.
      ADD_FAILURE() << c.hex;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.hex;
    }
  }
}

// Output is always upper case with two digits per byte, and it round-trips with HexToBytes.
TEST(BytesToHex, UpperCase) {
  EXPECT_EQ(BytesToHex(TBytes{}), "");
  EXPECT_EQ(BytesToHex(TBytes{0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(BytesToHex(HexToBytes("00deadbeef")), "00DEADBEEF");
}

TEST(RestorePublicKey, Cases) {
  struct TCase {
    std::string priv;
    const char* pub;  // nullptr: refused
  };
  // Private key text follows the same odd-digit rule as HexToBytes, so "010" reads as 0x01. Extra
  // leading zeros past 64 digits are accepted while the scalar stays in range. Zero, empty text,
  // the value marked n, 2^256 and non-hex text are refused.
  const TCase cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", kPubOfOne},
      {"01", kPubOfOne},
      {"010", kPubOfOne},  // a last odd digit is ignored
      {"00000000000000000000000000000000000000000000000000000000000000000001", kPubOfOne},
      {std::string(64, '0'), nullptr},
      {"", nullptr},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", nullptr},  // n
      {"01" + std::string(64, '0'), nullptr},                                         // 2^256
      {"0x01", nullptr},
      {"zz", nullptr},
  };
  for (const auto& c : cases) {
    // Seeded with text so the check below proves a refusal clears the output rather than leaving
    // it untouched.
    std::string pub = "stale";
    const bool ok = RestorePublicKey(c.priv, pub);
    EXPECT_EQ(ok, c.pub != nullptr) << c.priv;
    EXPECT_EQ(pub, c.pub ? c.pub : "") << c.priv;
  }
  // A scalar below 2^248 written as 62 digits gives the key of its 64-digit form.
  const std::string key64 = "0035bfc9e9c616612e7696a6cecc1b78e510617311d8a3c2ce6f447ed4d57b11";
  std::string a, b;
  ASSERT_TRUE(RestorePublicKey(key64, a));
  ASSERT_TRUE(RestorePublicKey(key64.substr(2), b));
  EXPECT_EQ(a, b);
  // Checks that the free function and the TPrivateKey path give the same text.
  EXPECT_EQ(a, TPrivateKey(key64).PublicKey().ToText());
}

// The key is accepted with or without its leading 04 byte, and the given prefix goes before the
// upper-case 40-digit address.
TEST(PublicKeyToAddress, Forms) {
  std::string address;
  ASSERT_TRUE(PublicKeyToAddress(kPubOfOne, address, ""));
  EXPECT_EQ(address, "7E5F4552091A69125D5DFCB7B8C2659029395BDF");
  ASSERT_TRUE(PublicKeyToAddress(std::string(kPubOfOne).substr(2), address, "0x"));
  EXPECT_EQ(address, "0x7E5F4552091A69125D5DFCB7B8C2659029395BDF");

  struct TBad {
    std::string key;
    const char* message;
  };
  // Length is checked before content. 63 or 66 bytes fail on length. A 65-byte key whose lead byte
  // is 02 passes the length check but is refused as a key.
  const TBad bad[] = {
      {"", "incorrect public Key Length"},
      {std::string(kPubOfOne).substr(4), "incorrect public Key Length"},
      {std::string(kPubOfOne) + "00", "incorrect public Key Length"},
      {"02" + std::string(kPubOfOne).substr(2), "incorrect public Key"},
  };
  for (const auto& c : bad) {
    try {
      (void)PublicKeyToAddress(c.key, address, "");
      ADD_FAILURE() << c.key;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Private keys computed by an independent implementation of the phrase derivation.
struct TPhraseCase {
  const char* phrase;
  const char* privateKey;
  const char* address;
};

// Each entry pairs a phrase with its expected private key and address. The phrase's raw bytes are
// what gets hashed, so letter case, a doubled space, word order and UTF-8 accents each give a
// different key.
const TPhraseCase kPhrases[] = {
    // The digest of the empty text is negative: the key comes from re-hashing "-...".
    {"", "7938a16007550fdcdab3c3fa10c9cada4673f13265e88c83c3110981a67d72d5",
     "2e44514b48ec3b060b0b218fa44ea0d877e19337"},
    {"abandon ability able about above absent absorb abstract absurd abuse access accident",
     "68c6ab3eba220da70c0fc012ba5f1b6107a8b5a24a4a7b7354984d6e7aa2137b",
     "706cb9e8ab8e1d8bdc752d4c13245d1cd961768c"},
    {"Abandon ability able about above absent absorb abstract absurd abuse access accident",
     "228ee0a693252b78c34ca40197dd8f9d8e01bf159ffebb39b29b50d20330d371",
     "3ebf54096d81aa0ca0cd504a12650c117649a16d"},
    {"abandon  ability able about above absent absorb abstract absurd abuse access accident",
     "32173864833c8e0abcea52116b367c193b510ca96a63b9e8bda5f206c89842a2",
     "483eba1bd31a57dfd8bfe86a3a46237a26db607d"},
    {"ability abandon able about above absent absorb abstract absurd abuse access accident",
     "3d8a18e0ca6499a53bba0ebce13de3dcc2ebb339166086141ccc300070e8b0c2",
     "b28c08d089e54b7bdd85e00877a7118618d3f1a4"},
    {"media media", "731074c011c99cd678fd0021d08d06f53d8374356fcc23c90883d98d6a3852d7",
     "ca6abe8942d03756b131cb6b67b6dcdc719d1ee0"},
    {"h\xc3\xa9llo w\xc3\xb6rld", "258be287c8d12599acaa3f50aec0998dfdd158e4da555aa2c3b2aa6b82ae177e",
     "8f294303b05800e8c859f0029989e333763c0e59"},
    // The first digest is a valid scalar of weight 63: re-hashed for too few non-zero digits.
    {"phrase 1101152", "59293894dfa2130da5076843c778a9c698ba9874c99c2b2411f4a86022b2bbdc",
     "01086fe377b50ad3980a2ea9086f3f0af863a195"},
};

class PhraseKeys : public testing::TestWithParam<TPhraseCase> {};

TEST_P(PhraseKeys, DerivesTheKeyPair) {
  const auto& c = GetParam();
  const TKeyPair pair = GenerateKeyPairFromPhrase(c.phrase);
  EXPECT_EQ(pair.PrivateKey.ToText(), c.privateKey);
  EXPECT_EQ(pair.PublicKey, pair.PrivateKey.PublicKey());
  EXPECT_EQ(pair.PublicKey.Address().ToText(), c.address);
  // A second derivation from the same phrase must give the same private key, so derivation depends
  // on nothing but the phrase.
  EXPECT_EQ(GenerateKeyPairFromPhrase(c.phrase).PrivateKey, pair.PrivateKey);
}

// Runs DerivesTheKeyPair once for each entry of kPhrases.
INSTANTIATE_TEST_SUITE_P(Crypto, PhraseKeys, testing::ValuesIn(kPhrases));

TEST(PhraseKeys, NegativeAndRejectedDigestsAreRehashed) {
  // The empty text hashes to a digest whose first byte is 0x80 or more; phrase 1101152 to an
  // accepted range but too low a weight. Neither key is its phrase's first digest.
  for (const char* phrase : {"", "phrase 1101152"}) {
    uint8_t digest[32];
    // Hashes the phrase's bytes without a terminator, the first digest derivation starts from, to
    // show the final key differs from it.
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const uint8_t*>(phrase), std::strlen(phrase));
    EXPECT_NE(GenerateKeyPairFromPhrase(phrase).PrivateKey, TPrivateKey(TBytes(digest, digest + 32)))
        << phrase;
  }
  uint8_t digest[32];
  // A null pointer with length zero hashes empty input, confirming directly that the first byte is
  // 0x80 or more, which the empty-phrase entry relies on.
  CryptoPP::SHA256().CalculateDigest(digest, nullptr, 0);
  EXPECT_GE(digest[0], 0x80);
}

}  // namespace
}  // namespace veltra
