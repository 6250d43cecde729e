/*
 * Tests the fixed-size key, hash, address and signature types: parsing from text and bytes, their
 * text forms, the raw image TCode reads and writes, equality and hashing as container keys,
 * key-to-address derivation and hash computation. Malformed text parses to an all-zero value
 * instead of throwing. A byte vector of the wrong size raises ERequireException. Expected values
 * are built apart from the code under test, such as address bytes decoded pair by pair.
 */
#include "crypto/crypto_types.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/app_types.h"

namespace veltra {
namespace {

// Address that KeysAndAddresses derives from kPublicKeyOfOne.
constexpr const char* kAddr = "7e5f4552091a69125d5dfcb7b8c2659029395bdf";
constexpr const char* kPublicKeyOfOne =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

struct TTextCase {
  std::string text;
  bool valid;  // parses to the address kAddr, otherwise to zero
};

TEST(CryptoTypes, AddressFromText) {
  const std::string a = kAddr;
  std::string upper = a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string badDigit = a;
  badDigit[17] = 'g';
  // Any number of lower-case "0x" prefixes is stripped and hex case is ignored. An upper-case
  // "0X", a wrong length, a non-hex digit or a prefix other than "0x" leaves the address zero.
  const TTextCase cases[] = {
      {a, true},
      {"0x" + a, true},
      {"0x0x" + a, true},
      {"0x0x0x" + a, true},
      {upper, true},
      {"0x" + upper, true},
      {"0X" + a, false},
      {"0x", false},
      {"", false},
      {a.substr(1), false},
      {a + "0", false},
      {"0x" + a.substr(1), false},
      {badDigit, false},
      {" " + a.substr(1), false},
      {"x0" + a.substr(2), false},
      {"00x" + a.substr(1), false},
  };
  // Builds the expected bytes with std::stoi rather than through the parser under test.
  TAddress expected;
  for (size_t i = 0; i < 20; ++i)
    expected.Data[i] = static_cast<uint8_t>(std::stoi(a.substr(2 * i, 2), nullptr, 16));
  for (const auto& c : cases) {
    const TAddress value(c.text);
    if (c.valid) {
      EXPECT_EQ(value, expected) << c.text;
      // ToString always gives lower case with a single "0x", whatever form was parsed.
      EXPECT_EQ(value.ToString(), "0x" + a) << c.text;
    } else {
      EXPECT_TRUE(value.IsEmpty()) << c.text;
      EXPECT_EQ(value.ToString(), "0x0000000000000000000000000000000000000000") << c.text;
    }
  }
}

TEST(CryptoTypes, TextFormsOfEveryInstance) {
  const std::string key(64, 'A');
  // ToText gives lower case without a prefix. THashValue also accepts "0x". A private key one
  // digit short parses to empty rather than throwing.
  EXPECT_EQ(TPrivateKey(key).ToText(), std::string(64, 'a'));
  EXPECT_EQ(THashValue("0x" + key).ToText(), std::string(64, 'a'));
  EXPECT_TRUE(TPrivateKey(key.substr(1)).IsEmpty());  // one digit missing
  EXPECT_EQ(TPublicKey(kPublicKeyOfOne).ToText(), kPublicKeyOfOne);
  // Text for a public key must include its 04 lead byte; the 128-digit form without it parses to
  // empty.
  EXPECT_TRUE(TPublicKey(std::string(kPublicKeyOfOne).substr(2)).IsEmpty());
  const TAddress a(kAddr);
  EXPECT_EQ(a.ToText(), kAddr);
  // ShortName is the last six hex digits in lower case, so "...395bdf" gives "395bdf".
  EXPECT_EQ(a.ShortName(), "395bdf");
  EXPECT_EQ(TAddress("0x00000000000000000000000000000000001a2b3c").ShortName(), "1a2b3c");
}

TEST(CryptoTypes, FromBytesNeedsExactSize) {
  const TBytes twenty(20, 0xAB);
  const TAddress a(twenty);
  EXPECT_EQ(a.ToBytes(), twenty);
  // Every size but 20, including zero, raises "incorrect bytes". THashValue and TPublicKey
  // likewise take only 32 and 65 bytes.
  for (size_t size : {0, 19, 21, 32}) {
    try {
      TAddress bad{TBytes(size, 1)};
      ADD_FAILURE() << "accepted " << size << " bytes";
    } catch (const ERequireException& e) {
      EXPECT_STREQ(e.what(), "incorrect bytes");
    }
  }
  EXPECT_THROW(THashValue(TBytes(31)), ERequireException);
  EXPECT_THROW(TPublicKey(TBytes(64)), ERequireException);
  EXPECT_EQ(TPublicKey(TBytes(65, 7)).ToBytes(), TBytes(65, 7));
}

TEST(CryptoTypes, SignFromBytes) {
  // Unlike the other types, a signature accepts an empty vector and gives the default value; any
  // other size must be 65.
  EXPECT_EQ(TSign(TBytes{}), TSign());
  const TBytes image(65, 0x5A);
  EXPECT_EQ(TSign(image).ToBytes(), image);
  for (size_t size : {1, 64, 66}) {
    try {
      TSign bad{TBytes(size, 1)};
      ADD_FAILURE() << "accepted " << size << " bytes";
    } catch (const ERequireException& e) {
      EXPECT_STREQ(e.what(), "invalid sign size");
    }
  }
}

TEST(CryptoTypes, MemoryImagesAreTheBytes) {
  const TAddress a(kAddr);
  // TCode's image of an address is exactly its 20 bytes with no header, and ValueOf moves the
  // offset past them.
  const TBytes image = TCode::BytesOf(a);
  EXPECT_EQ(image, a.ToBytes());
  int32_t offset = 0;
  EXPECT_EQ(TCode::ValueOf<TAddress>(image, offset), a);
  EXPECT_EQ(offset, 20);

  // The pair's image is 32 bytes: the token id least significant byte first, then the 20 address
  // bytes, then 4 zero bytes. For example, 0x0102030405060708 becomes 08 07 … 01.
  const auto pair = TTokenAddressPair::Create(0x0102030405060708ull, a);
  const TBytes p = TCode::BytesOf(pair);
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(TBytes(p.begin(), p.begin() + 8), (TBytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(TBytes(p.begin() + 8, p.begin() + 28), a.ToBytes());
  EXPECT_EQ(TBytes(p.begin() + 28, p.end()), TBytes(4, 0));
  EXPECT_EQ(TCode::ValueOf<TTokenAddressPair>(p), pair);
}

TEST(CryptoTypes, EqualityAndHashKeys) {
  const TAddress a(kAddr);
  TAddress b = a;
  EXPECT_EQ(a, b);
  // Flipping one bit of the last byte must break equality, so comparison covers the last byte too.
  b.Data[19] ^= 1;
  EXPECT_NE(a, b);

  EXPECT_EQ(TTokenAddressPair::Create(0, a), TTokenAddressPair::Create(0, a));
  EXPECT_NE(TTokenAddressPair::Create(0, a), TTokenAddressPair::Create(1, a));
  EXPECT_NE(TTokenAddressPair::Create(0, a), TTokenAddressPair::Create(0, b));

  // Values that differ in any single byte should spread over hash buckets.
  std::unordered_set<size_t> hashes;
  // Each key has a single 1 at a different one of the 65 positions; 65 distinct hashes show each
  // byte changes the hash.
  for (size_t i = 0; i < 65; ++i) {
    TPublicKey k;
    k.Data[i] = 1;
    hashes.insert(std::hash<TPublicKey>()(k));
  }
  EXPECT_EQ(hashes.size(), 65u);
  std::unordered_map<TTokenAddressPair, int> balances;
  // 100 token ids with one address must remain 100 distinct map keys.
  for (uint64_t token = 0; token < 100; ++token) balances[TTokenAddressPair::Create(token, a)] = int(token);
  EXPECT_EQ(balances.size(), 100u);
  EXPECT_EQ(balances[TTokenAddressPair::Create(42, a)], 42);
}

TEST(CryptoTypes, KeysAndAddresses) {
  const TPrivateKey one("0000000000000000000000000000000000000000000000000000000000000001");
  EXPECT_EQ(one.PublicKey().ToText(), kPublicKeyOfOne);
  EXPECT_EQ(one.PublicKey().Address().ToString(), std::string("0x") + kAddr);

  // The default key, text that parses to zero, the value marked n and all-f digits each make
  // PublicKey raise "restore public key error".
  const TPrivateKey cases[] = {
      TPrivateKey(),
      TPrivateKey(std::string(63, '1')),                                                // malformed: all zero
      TPrivateKey("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"),  // n
      TPrivateKey(std::string(64, 'f')),
  };
  for (const auto& key : cases) {
    try {
      (void)key.PublicKey();
      ADD_FAILURE() << key.ToText();
    } catch (const ERequireException& e) {
      EXPECT_STREQ(e.what(), "restore public key error");
    }
  }

  TPublicKey bad(kPublicKeyOfOne);
  // A lead byte of 03 instead of 04, or a default key, makes Address raise "incorrect public Key".
  bad.Data[0] = 3;
  for (const auto& key : {bad, TPublicKey()}) {
    try {
      (void)key.Address();
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "incorrect public Key");
    }
  }
}

TEST(CryptoTypes, HashCompute) {
  // Fixed digests of empty input and of "abc" pin down the hash THashValue::Compute applies.
  EXPECT_EQ(THashValue::Compute({}).ToText(),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  const TBytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(THashValue::Compute(abc).ToText(),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

}  // namespace
}  // namespace veltra
