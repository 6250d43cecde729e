/*
 * Tests the Ethereum-style crypto helpers: Keccak256 digests, SignData's 65-byte signatures,
 * address recovery through RecoverAddress and TryRecoverAddress, and TPrivateKey's address for a
 * key. Fixed vectors pin exact signature bytes and addresses, and generated keys check low s and
 * both values of v. Hand-made edge signatures check how recovery treats unreduced r and s and
 * unusual v bytes, along with the failure texts. A threaded run checks that concurrent signing and
 * recovery match sequential results. Hex and Lower convert between hex text and TBytes, so results
 * compare as lower-case hex.
 */
#include "crypto/crypto_ethereum_signer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_types.h"

namespace veltra {
namespace {

TBytes Hex(const std::string& text) { return HexToBytes(text); }
std::string Lower(const TBytes& bytes) { return crypto_detail::ValueToHex(bytes.data(), bytes.size()); }

// Byte i is i * 7 + 3 cut to 8 bits, so byte 1 is 10 and byte 37 is 262 - 256 = 6, giving a fixed
// 1024-byte input.
TBytes Pattern1024() {
  TBytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

TEST(Keccak256, KnownDigests) {
  struct TCase {
    TBytes data;
    const char* digest;
  };
  const TCase cases[] = {
      {{}, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {{'a', 'b', 'c'}, "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      // X || Y of G: the digest whose last 20 bytes are the address of private key 1.
      {Hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
           "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"),
       nullptr},
  };
  // Both Keccak256 overloads are checked, and the fixed 32-byte buffer form must match the vector
  // form byte for byte.
  for (const auto& c : cases) {
    const TBytes digest = Keccak256(c.data);
    ASSERT_EQ(digest.size(), 32u);
    uint8_t fixed[32];
    Keccak256(c.data, fixed);
    EXPECT_EQ(TBytes(fixed, fixed + 32), digest);
    // An address is the last 20 of the 32 digest bytes, so the null-digest case compares bytes 12
    // to 31.
    if (c.digest)
      EXPECT_EQ(Lower(digest), c.digest);
    else
      EXPECT_EQ(Lower(TBytes(digest.begin() + 12, digest.end())), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  }
}

// Signatures computed by an independent implementation of ECDSA with RFC 6979 nonces over the
// Keccak-256 digest of the data (low s, v = 27 + parity).
struct TSignCase {
  const char* key;
  const char* data;  // hex, or "P1024" for Pattern1024()
  const char* sign;
  const char* address;
};

// Each signature is 130 hex digits, or 65 bytes, and its last two digits are v: 1b or 1c, which is
// 27 or 28. The address repeats for every row with the same key, since it depends only on the key.
const TSignCase kSignCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000001", "",
     "03925438bf9bdfed9cb8d9d9467f8fc624f389846f0db71f4f5c84b483077da62ca68cb1027ace392bc6a84fe0ba29288aa0794"
     "2f571f56201dd33c009ee38861c",
     "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
    {"0000000000000000000000000000000000000000000000000000000000000001", "616263",
     "e6cbd687d6cda3d7cf8e37214d3128a54196b42400aa1c246952a683462388561eee2ec3d64cb26e0edd6f86b19784552a39a35"
     "1ea1779cdad6717e8200932421c",
     "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "cd52448f226a599c8d61d568a6186d50bb263a2559e08c1c8389233e632d2a5839232b91d7b8974b862ff5540bae836c0879293"
     "6ebd708682413e0c8e28840861c",
     "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
    {"0000000000000000000000000000000000000000000000000000000000000002", "",
     "23f71224a161ea7c281e422f140dfd6378ac16c9159dcc5b0a7723ec46522ee04a8c34cd56b3e2896176b3004d9dd196d577dfc"
     "a98c5524e59f1727f2e18bc191b",
     "2b5ad5c4795c026514f8317c7a215e218dccd6cf"},
    {"0000000000000000000000000000000000000000000000000000000000000002", "616263",
     "53605987ae5f6b0dc56221f7fb8356a0894abfc63731fbc04208a2b0fada04b207c7de2894badd7bdb8cb392292be015de06670"
     "b494c91e5b756ce0805fea0dc1c",
     "2b5ad5c4795c026514f8317c7a215e218dccd6cf"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "",
     "1f4365919f49f7e9b8018b7526c78769cd31a28fc0cf8dc91e6a20a099c07498480cb8d4ba4ee0d2446bea06ff815bf7ce05665"
     "b00248c491d70b2039d91222c1c",
     "80c0dbf239224071c59dd8970ab9d542e3414ab2"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "ef267130fc8aaa4557e5755e80c266d47e299fa75fb8febbcfb14537cf1be0347c069cc2853343e205529b5c321fdff8e07d5bf"
     "aaa66aa453b40047fb577a8801b",
     "80c0dbf239224071c59dd8970ab9d542e3414ab2"},
    {"1e2feb89414c343c1027c4d1c386bbc4cd613e30d8f16adf91b7584a2265b1f5", "616263",
     "fbb5951e443b58d844e37554a051dbff1f6c41d1b96f3a673b98687de0bc9fa20cf83deddf2974a8ee802c5860fffc67bdee341"
     "d38279b6cbcfeaefe759772081c",
     "8b28809a20e7f8083985f5fea02f599aedcca65e"},
    {"1e2feb89414c343c1027c4d1c386bbc4cd613e30d8f16adf91b7584a2265b1f5",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "33e1128e5f46e6a7772d960195eeda8abc2599112c69dbf8614ece78bc5682cf071f3f3109f9b4ca95e391e28db2d7fc911fc25"
     "d97297f53c65300fa070d64661b",
     "8b28809a20e7f8083985f5fea02f599aedcca65e"},
    {"1e2feb89414c343c1027c4d1c386bbc4cd613e30d8f16adf91b7584a2265b1f5", "P1024",
     "5b8ffe6d60a0ea166fb991680514687c4a0be1110147e43536f26db5ea09ffd65e4819692c565f520c0fdfb20a2c3fc179ca877"
     "372dc22c134d304f8a6f8fa2e1b",
     "8b28809a20e7f8083985f5fea02f599aedcca65e"},
    {"000035bfc9e9c616612e7696a6cecc1b78e510617311d8a3c2ce6f447ed4d57b", "",
     "dc538e1a049af2721f20b25d9c8a4fbf31edf8ebd2a3ceb0796f1a3ae7b1d6ca27fe35bde1ca8bf4c2a9974a681f1bad493e84d"
     "31639e2aad8269c0892c5867f1b",
     "a06671e28203aa901bf9a8ad420dbe11fc062d58"},
    {"000035bfc9e9c616612e7696a6cecc1b78e510617311d8a3c2ce6f447ed4d57b", "616263",
     "476dcb0251e2a1bd935c4d5e944893bcc2f5dcbf2e867a5900ddae35b14ade4e7dc81162a63b10b52cbe261e35f05a103c9ca98"
     "4631948e9d51f76d1f90531ee1b",
     "a06671e28203aa901bf9a8ad420dbe11fc062d58"},
};

class SignVectors : public testing::TestWithParam<TSignCase> {};

TEST_P(SignVectors, SignIsExactAndRecovers) {
  const auto& c = GetParam();
  // The "P1024" marker selects the generated 1024-byte input, and any other text is parsed as hex,
  // with "" giving empty data.
  const TBytes data = std::string(c.data) == "P1024" ? Pattern1024() : Hex(c.data);
  const TBytes key = Hex(c.key);
  const TBytes sign = SignData(data, key);
  EXPECT_EQ(Lower(sign), c.sign);
  EXPECT_EQ(SignData(data, key), sign);  // deterministic
  EXPECT_EQ(Lower(RecoverAddress(data, sign)), c.address);
  // The address is derived two ways, recovered from the signature and computed from the key, and
  // both must equal the table.
  EXPECT_EQ(TPrivateKey(TBytes(key)).PublicKey().Address().ToText(), c.address);

  // The key given with leading zero bytes stripped, or with extra ones, is the same number.
  size_t skip = 0;
  while (key[skip] == 0) ++skip;
  // skip counts leading zero bytes, and the loop ends because every key in the table has a
  // non-zero byte. The stripped key must sign identically.
  EXPECT_EQ(SignData(data, TBytes(key.begin() + skip, key.end())), sign);
  TBytes padded(3, 0);
  padded.insert(padded.end(), key.begin(), key.end());
  // Three zero bytes in front make a 35-byte key that must still be read as the same number.
  EXPECT_EQ(SignData(data, padded), sign);

  // Other data recovers to another address.
  TBytes other = data;
  other.push_back(0);
  TBytes address;
  // Recovery over changed data may fail or yield some other address, so only a success is
  // compared.
  if (TryRecoverAddress(other, sign, address)) {
    EXPECT_NE(Lower(address), c.address);
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, SignVectors, testing::ValuesIn(kSignCases));

TEST(SignData, LowSAndParityOverManyKeys) {
  // halfN is the low-s bound. Comparing the 32-byte vectors lexicographically equals numeric
  // comparison, because both are big-endian and the same length.
  const TBytes halfN = Hex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  int parity[2] = {0, 0};
  // key[0] = i makes all 200 keys distinct and non-zero, and key[31] = i * 13 cut to 8 bits varies
  // the low byte. The data also changes with i.
  for (int i = 1; i <= 200; ++i) {
    TBytes key(32, 0);
    key[0] = static_cast<uint8_t>(i);
    key[31] = static_cast<uint8_t>(i * 13);
    const TBytes data = {static_cast<uint8_t>(i), 1, 2};
    const TBytes sign = SignData(data, key);
    ASSERT_EQ(sign.size(), 65u);
    EXPECT_LE(TBytes(sign.begin() + 32, sign.begin() + 64), halfN);  // big-endian: byte order is value order
    ASSERT_TRUE(sign[64] == 27 || sign[64] == 28);
    ++parity[sign[64] - 27];
    EXPECT_EQ(RecoverAddress(data, sign), TPrivateKey(key).PublicKey().Address().ToBytes());
  }
  // Each of the two v values must occur more than 50 times in 200 signatures, so both parities
  // really are produced.
  EXPECT_GT(parity[0], 50);
  EXPECT_GT(parity[1], 50);
}

TEST(SignData, RefusesKeysOutsideTheGroup) {
  const TBytes data = {1, 2, 3};
  // Every key here lies outside [1, n - 1]. For the 33-byte value, keeping only the low 32 bytes
  // would give 1, a valid key, so its rejection shows the whole value is checked.
  const TBytes keys[] = {
      {},
      TBytes(32, 0),
      Hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"),  // n
      TBytes(32, 0xFF),
      Hex("01000000000000000000000000000000000000000000000000000000000000000001"),  // 2^256 + 1
  };
  // Every key must throw an Exception with the interval message, and a normal return is reported
  // with the key in hex.
  for (const auto& key : keys) {
    try {
      (void)SignData(data, key);
      ADD_FAILURE() << Lower(key);
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Scalar is not in the Interval [1, n - 1]");
    }
  }
}

// Recovery of hand-made signatures, cross-checked against an independent implementation of
// the recovery arithmetic on unreduced r and s.
struct TRecoverCase {
  const char* name;
  const char* sign;
  const char* address;  // nullptr: recovery fails
  const char* message;  // expected failure text, if any
};

// These are the first 64 bytes, r and s, of the "v27" row without the v byte, and RecoveryIdTable
// appends each v to be tried.
constexpr const char* kEdgeSig0 =
    "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32f354e2b2c13d0b721b1357a6f857030fcc19022d7"
    "32d5b3"
    "cf993922981729277b";

// Rows with an address must recover to it through both functions. Rows without one must fail, and
// if they give a message, with that text. Equal addresses show equivalent inputs: "s + n" recovers
// like "small s", and r at or above n with v 27 or 28 recovers like v29 and v30.
const TRecoverCase kRecoverCases[] = {
    {"v27",
     "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32f354e2b2c13d0b721b1357a6f857030fcc19022d"
     "732d5b3cf993922981729277b1b",
     "eb4665750b1382df4aebf49e04b429aaac4d9929", nullptr},
    {"r at or above n with v 27",
     "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd03641434dc0873b6ec9d28663ca828dd5f4b3b2e4b06ce"
     "60741c7a87ce42c8218072e8c1b",
     "30b33e09f640eb216ab4fbf1cb60a3e9286e9a13", nullptr},
    {"r at or above n with v 28",
     "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd03641434dc0873b6ec9d28663ca828dd5f4b3b2e4b06ce"
     "60741c7a87ce42c8218072e8c1c",
     "38bba0ec2bf1c028cd1bac4bb2046103c2115d7f", nullptr},
    {"v29: x = r + n",
     "00000000000000000000000000000000000000000000000000000000000000024dc0873b6ec9d28663ca828dd5f4b3b2e4b06ce"
     "60741c7a87ce42c8218072e8c1d",
     "30b33e09f640eb216ab4fbf1cb60a3e9286e9a13", nullptr},
    {"v30: x = r + n",
     "00000000000000000000000000000000000000000000000000000000000000024dc0873b6ec9d28663ca828dd5f4b3b2e4b06ce"
     "60741c7a87ce42c8218072e8c1e",
     "38bba0ec2bf1c028cd1bac4bb2046103c2115d7f", nullptr},
    {"small s",
     "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32f000000000000000000000000000000000000000"
     "000000000000000000000004d1b",
     "65e10c4ff568621b16abb0195e0e77fbf735cab4", nullptr},
    {"s + n",
     "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32ffffffffffffffffffffffffffffffffebaaedce"
     "6af48a03bbfd25e8cd036418e1b",
     "65e10c4ff568621b16abb0195e0e77fbf735cab4", nullptr},
    {"s + n with v 28",
     "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32ffffffffffffffffffffffffffffffffebaaedce"
     "6af48a03bbfd25e8cd036418e1c",
     "1509df879775acbbb65795831fbdb224fb23adf4", nullptr},
    {"v29 with r = p - n: x = p",
     "000000000000000000000000000000014551231950b75fc4402da1722fc9baee354e2b2c13d0b721b1357a6f857030fcc19022d"
     "732d5b3cf993922981729277b1d",
     nullptr, "an unknown error occurred"},
    {"r = p with v 27",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f354e2b2c13d0b721b1357a6f857030fcc19022d"
     "732d5b3cf993922981729277b1b",
     nullptr, "an unknown error occurred"},
    {"r = 0",
     "0000000000000000000000000000000000000000000000000000000000000000354e2b2c13d0b721b1357a6f857030fcc19022d"
     "732d5b3cf993922981729277b1b",
     nullptr, nullptr},
    {"r = n",
     "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141354e2b2c13d0b721b1357a6f857030fcc19022d"
     "732d5b3cf993922981729277b1b",
     nullptr, nullptr},
    {"s = 0",
     "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32f000000000000000000000000000000000000000"
     "00000000000000000000000001b",
     nullptr, nullptr},
    {"s = n",
     "6b45035f7dd827c4c4d24be532df90a3170cfac9a33d7babec120c1c96ebc32ffffffffffffffffffffffffffffffffebaaedce"
     "6af48a03bbfd25e8cd03641411b",
     nullptr, nullptr},
};

class RecoverEdges : public testing::TestWithParam<TRecoverCase> {};

TEST_P(RecoverEdges, MatchesTheArithmetic) {
  const auto& c = GetParam();
  const TBytes data = {'e', 'd', 'g', 'e'};
  const TBytes sign = Hex(c.sign);
  ASSERT_EQ(sign.size(), 65u);
  // address starts non-empty, so a failed TryRecoverAddress is seen to clear it rather than merely
  // leave it unset.
  TBytes address = {1};
  const bool ok = TryRecoverAddress(data, sign, address);
  if (c.address) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(Lower(address), c.address);
    EXPECT_EQ(Lower(RecoverAddress(data, sign)), c.address);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(address.empty());
    try {
      (void)RecoverAddress(data, sign);
      ADD_FAILURE();
    } catch (const Exception& e) {
      // Rows with a null message accept any failure text.
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, RecoverEdges, testing::ValuesIn(kRecoverCases));

TEST(RecoverAddress, RecoveryIdTable) {
  const TBytes data = {'e', 'd', 'g', 'e'};
  // base is the "v27" signature, and withV swaps only its last byte.
  const TBytes base = Hex(std::string(kEdgeSig0) + "1b");
  auto withV = [&](int v) {
    TBytes sign = base;
    sign[64] = static_cast<uint8_t>(v);
    return sign;
  };
  const TBytes a27 = RecoverAddress(data, withV(27));
  const TBytes a28 = RecoverAddress(data, withV(28));
  EXPECT_EQ(Lower(a27), "eb4665750b1382df4aebf49e04b429aaac4d9929");
  EXPECT_EQ(Lower(a28), "70cc299f79d6dd5014bfca7b4a80af19a4781aa5");
  // A v byte of 26 recovers the same address as 28.
  EXPECT_EQ(RecoverAddress(data, withV(26)), a28);
  // r of this signature is far above p - n: x = r + n is no field element.
  for (int v : {29, 30, 31, 32, 100, 255}) {
    try {
      (void)RecoverAddress(data, withV(v));
      ADD_FAILURE() << v;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "an unknown error occurred") << v;
    }
  }
  TBytes address;
  // These v values make TryRecoverAddress return false rather than throw.
  for (int v : {0, 1, 24, 25}) EXPECT_FALSE(TryRecoverAddress(data, withV(v), address)) << v;

  // Bytes after the 65th are ignored.
  TBytes longer = withV(27);
  longer.insert(longer.end(), {9, 9, 9});
  // The three extra bytes after the 65th change nothing, so the result equals the v 27 address.
  EXPECT_EQ(RecoverAddress(data, longer), a27);
}

TEST(RecoverAddress, ShortSignatures) {
  const TBytes data = {1};
  // Sizes 0, 1 and 64 are all short of 65 bytes, so RecoverAddress throws "out of range" and
  // TryRecoverAddress returns false.
  for (size_t size : {0, 1, 64}) {
    try {
      (void)RecoverAddress(data, TBytes(size, 1));
      ADD_FAILURE() << size;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "out of range");
    }
    TBytes address;
    EXPECT_FALSE(TryRecoverAddress(data, TBytes(size, 1), address));
  }
}

// Expected signatures and addresses are computed on one thread first. Eight threads then repeat
// both operations over all 64 items four times and compare.
TEST(RecoverAddress, ParallelThreadsAgreeWithSequential) {
  constexpr int kItems = 64;
  std::vector<TBytes> data(kItems), signs(kItems), expected(kItems);
  for (int i = 0; i < kItems; ++i) {
    TBytes key(32, static_cast<uint8_t>(i + 1));
    data[i] = {static_cast<uint8_t>(i), 42};
    signs[i] = SignData(data[i], key);
    expected[i] = TPrivateKey(key).PublicKey().Address().ToBytes();
  }
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, indexed by t, so no two threads write the same int.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round)
        for (int i = 0; i < kItems; ++i) {
          TBytes key(32, static_cast<uint8_t>(i + 1));
          if (RecoverAddress(data[i], signs[i]) != expected[i]) ++mismatches[t];
          // Signing is repeated as well, so concurrent SignData calls must reproduce the bytes
          // computed sequentially.
          if (SignData(data[i], key) != signs[i]) ++mismatches[t];
        }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace veltra
