/*
 * Runs every signed record type through signing, verification, hashing and serialization with one
 * fixed key. Filled<T> sets each type's own fields, and Signed<T> adds the key's address and a
 * date and then calls SignBy. The typed tests check CheckSign's messages and that DataHash is
 * Keccak256 of DataForHash, with Hash, where a type has it, adding the signature. They also check
 * that Date stays outside the signature and that From reads back what ToBytes wrote. The
 * fixed-layout tests flip single bytes to find each image's signed range and pin the field offsets
 * of the transfer, validate and migrate images.
 */
#include "ledger/blockchain_transactions.h"

#include <gtest/gtest.h>

#include <span>
#include <type_traits>

#include "crypto/crypto_ethereum_signer.h"
#include "support/ledger_builders.h"

namespace veltra {
namespace {

using test::AddressFilled;
using test::HashFilled;

// Every signature in these tests is made with this key. KeyAddress is the address CheckSign is
// expected to recover from those signatures, so the two must stay a matching pair.
const TPrivateKey& Key() {
  static const TPrivateKey key("0000000000000000000000000000000000000000000000000000000000000001");
  return key;
}
const TAddress& KeyAddress() {
  static const TAddress address("0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  return address;
}

// Rewards differ by index: Kind is the low bit of n, and Date, Address and Amount all carry n, so
// the layout test can tell the four TValidate40x4 slots apart.
TValidateReward RewardOf(uint8_t n) {
  TValidateReward r;
  r.Kind = n & 1;
  r.Date = 1000 + n;
  r.Address = AddressFilled(0x40 + n);
  r.Amount = 500 + n;
  return r;
}

// Records of every signed type with every field set (gap bytes zero, as builders leave them).
template <typename T>
T Filled();
// Filled leaves SenderAddress, Date and Sign unset; Signed fills them in.
template <>
TTransfer Filled() {
  TTransfer t;
  t.Data.No = 0x01020304;
  t.Data.TokenId = 0x1111111111111111ULL;
  t.Data.To = AddressFilled(0xAB);
  t.Data.Amount = 0x2222222222222222ULL;
  t.Data.Fee = 0x3333333333333333ULL;
  return t;
}
template <>
TStake Filled() {
  TStake t;
  t.Data.No = 5;
  t.Data.Amount = 100000000000ULL;
  t.Data.Fee = 10000;
  return t;
}
template <>
TUnstake Filled() {
  TUnstake t;
  t.Data.No = 5;
  t.Data.Amount = 100000000000ULL;
  t.Data.Fee = 10000;
  return t;
}
// No fee is set because a migration's signed data is No, To and Amount only, as the layout test
// checks.
template <>
TMigrate Filled() {
  TMigrate t;
  t.Data.No = 6;
  t.Data.To = AddressFilled(0xCD);
  t.Data.Amount = 42;
  return t;
}
template <>
TValidate40 Filled() {
  TValidate40 t;
  t.Data.No = 7;
  t.Data.TxHash = HashFilled(0x77);
  t.Data.Reward = RewardOf(1);
  return t;
}
template <>
TValidate40x4 Filled() {
  TValidate40x4 t;
  t.Data.No = 8;
  t.Data.TxHash = HashFilled(0x88);
  for (uint8_t i = 0; i < 4; ++i) t.Data.Rewards[i] = RewardOf(i);
  return t;
}
template <>
TValidate Filled() {
  TValidate t;
  t.Data.No = 9;
  t.Data.ToHash = HashFilled(0x99);
  t.Data.Reward = 123456;
  return t;
}
template <>
TBlock Filled() {
  TBlock t;
  t.Data.Nonce = 10;
  t.Data.Hash = HashFilled(0x0A);
  t.Data.PrevBlockHash = HashFilled(0x0B);
  t.Data.IndexTo = 11;
  t.Data.StakeAmount = 12;
  t.Data.Reward = 13;
  return t;
}
template <>
TMint Filled() {
  TMint t;
  t.No = 14;
  t.Name = "Gold";
  t.Ticker = "GLD";
  t.Digits = 8;
  t.Amount = 15;
  t.Fee = 16;
  t.Description = "d";
  t.IconURL = "u";
  return t;
}
template <>
TLiquidityMint Filled() {
  TLiquidityMint t;
  t.No = 17;
  t.Name = "Silver";
  t.Ticker = "SLV";
  t.Digits = 2;
  t.Amount = 18;
  t.Liquidity = 19;
  t.Fee = 20;
  return t;
}
template <>
TBurn Filled() {
  TBurn t;
  t.No = 21;
  t.TokenId = 22;
  t.Amount = 23;
  t.Fee = 24;
  return t;
}

template <typename T>
T Signed() {
  T t = Filled<T>();
  // CheckSign passes only when the recovered address equals SenderAddress. Date is set to a fixed
  // value even though it is not signed.
  t.SenderAddress = KeyAddress();
  t.Date = 1700000000123;
  t.SignBy(Key());
  return t;
}

template <typename T>
std::string CheckSignError(const T& t) {
  try {
    t.CheckSign();
    return {};
  } catch (const ERequireException& e) {
    return e.what();
  }
}

template <typename T>
TBytes TxHashInput(const T& t) {
  TBytes data = t.DataForHash();
  data.insert(data.end(), t.Sign.Data, t.Sign.Data + 65);
  return data;
}

// A change to one signed field of each type (for the fixed types a byte of Data; for the
// field-wise ones a field).
template <typename T>
void ChangeSignedField(T& t) {
  // Mints and liquidity mints get a longer name. A type with a top-level TokenId (TBurn in this
  // list) gets Amount changed, because its Fee is unsigned. Fixed types get the low bit of the
  // last Data byte flipped, which lies inside the signed block.
  if constexpr (requires { t.Name; }) {
    t.Name += "x";
  } else if constexpr (requires { t.TokenId; }) {
    t.Amount += 1;
  } else {
    reinterpret_cast<uint8_t*>(&t.Data)[T::DataSize - 1] ^= 1;
  }
}

template <typename T>
class SignedRecordTest : public ::testing::Test {};
using SignedTypes = ::testing::Types<TTransfer, TStake, TUnstake, TMigrate, TValidate40, TValidate40x4,
                                     TValidate, TBlock, TMint, TLiquidityMint, TBurn>;
TYPED_TEST_SUITE(SignedRecordTest, SignedTypes);

TYPED_TEST(SignedRecordTest, SignCheckAndHashes) {
  using T = TypeParam;
  const T t = Signed<T>();
  EXPECT_EQ(CheckSignError(t), "");
  // The recovery byte of each signature is 27 or 28.
  EXPECT_TRUE(t.Sign.Data[64] == 27 || t.Sign.Data[64] == 28);
  EXPECT_EQ(t.DataHash(), THashValue(Keccak256(t.DataForHash())));
  if constexpr (requires { t.Hash(); }) {
    EXPECT_EQ(t.Hash(), THashValue(Keccak256(TxHashInput(t))));
  }

  // The signature is SignData over the 32 DataHash bytes (hashed once more inside).
  EXPECT_EQ(t.Sign, TSign(SignData(t.DataHash().Bytes(), Key().Bytes())));

  // The image read back is the same record and still verifies.
  const T back = T::From(t.ToBytes());
  EXPECT_EQ(back.ToBytes(), t.ToBytes());
  EXPECT_EQ(CheckSignError(back), "");
}

// Changing Date alone must leave DataHash, Hash and the signature check unchanged.
TYPED_TEST(SignedRecordTest, DateIsOutsideTheSignature) {
  using T = TypeParam;
  const T t = Signed<T>();
  T moved = t;
  moved.Date = 42;
  EXPECT_EQ(moved.DataHash(), t.DataHash());
  if constexpr (requires { t.Hash(); }) {
    EXPECT_EQ(moved.Hash(), t.Hash());
  }
  EXPECT_EQ(CheckSignError(moved), "");
}

TYPED_TEST(SignedRecordTest, WrongSignerSignatureOrDataRefused) {
  using T = TypeParam;
  constexpr bool kFieldWiseOrBlock = std::is_same_v<T, TMint> || std::is_same_v<T, TLiquidityMint> ||
                                     std::is_same_v<T, TBurn> || std::is_same_v<T, TBlock>;
  // Field-wise records and the block report a failed recovery as "wrong sign", while the other
  // fixed types add "can not recover".
  const std::string cannotRecover = kFieldWiseOrBlock ? "wrong sign" : "wrong sign, can not recover";
  const T t = Signed<T>();

  T otherSender = t;
  otherSender.SenderAddress = AddressFilled(0x01);
  EXPECT_EQ(CheckSignError(otherSender), "wrong sign, address differs");

  // A default signature, a recovery byte of 35 and a record that was never signed all fail at
  // recovery rather than at the address comparison.
  T zeroSign = t;
  zeroSign.Sign = TSign();
  EXPECT_EQ(CheckSignError(zeroSign), cannotRecover);

  T badV = t;
  badV.Sign.Data[64] = 35;
  EXPECT_EQ(CheckSignError(badV), cannotRecover);

  T changed = t;
  ChangeSignedField(changed);
  EXPECT_NE(changed.DataHash(), t.DataHash());
  const std::string error = CheckSignError(changed);
  // A changed field either recovers some other address or none at all, so either message is
  // accepted.
  EXPECT_TRUE(error == "wrong sign, address differs" || error == cannotRecover) << error;

  // A record that was never signed does not pass.
  T unsigned_ = Filled<T>();
  unsigned_.SenderAddress = KeyAddress();
  EXPECT_EQ(CheckSignError(unsigned_), cannotRecover);
}

TYPED_TEST(SignedRecordTest, VisitSignedRecordReadsTheTypeOfItsCode) {
  using T = TypeParam;
  const T t = Signed<T>();
  const TBytes body = t.ToBytes();
  int visits = 0;
  // VisitSignedRecord reads the body as the type named by the code, calls the visitor once and
  // returns true.
  const bool read = VisitSignedRecord(T::TypeCode, body, [&](auto&& record) {
    ++visits;
    using TRead = std::remove_cvref_t<decltype(record)>;
    EXPECT_TRUE((std::is_same_v<TRead, T>)) << TRead::TypeCode;
    if constexpr (std::is_same_v<TRead, T>) {
      EXPECT_EQ(record.ToBytes(), body);
    }
  });
  EXPECT_TRUE(read);
  EXPECT_EQ(visits, 1);
  // Every type in this list except TBlock carries a transaction hash.
  EXPECT_EQ(HasTxHash<T>, !(std::is_same_v<T, TBlock>));
  // Half a body throws instead of reaching the visitor.
  EXPECT_THROW(VisitSignedRecord(T::TypeCode, std::span(body).first(body.size() / 2), [](auto&&) {}),
               ERangeError);
}

TEST(SignedRecords, VisitSignedRecordReadsNothingForIconsAndUnknownCodes) {
  for (const uint16_t code : {ICON_TRANSACTION, uint16_t{0}, uint16_t{10}, uint16_t{19}, uint16_t{0xFFFF}}) {
    bool visited = false;
    // Icons and unknown codes return false without reading, so even an empty body does not throw.
    EXPECT_FALSE(VisitSignedRecord(code, {}, [&](auto&&) { visited = true; })) << code;
    EXPECT_FALSE(visited) << code;
  }
}

// Mints and the block return the recovered signer directly, and a default signature makes recovery
// throw.
TEST(SignedRecords, RecoverAddressOfMintsAndBlock) {
  EXPECT_EQ(Signed<TMint>().RecoverAddress(), KeyAddress());
  EXPECT_EQ(Signed<TLiquidityMint>().RecoverAddress(), KeyAddress());
  EXPECT_EQ(Signed<TBlock>().RecoverAddress(), KeyAddress());
  TBlock block = Signed<TBlock>();
  block.Sign = TSign();
  EXPECT_THROW(block.RecoverAddress(), Exception);
}

// Fee can be lowered after signing without changing either hash or breaking the check. The signed
// part is 20 bytes: 4 No, 8 TokenId and 8 Amount.
TEST(SignedRecords, BurnFeeIsOutsideTheSignature) {
  const TBurn burn = Signed<TBurn>();
  TBurn cheaper = burn;
  cheaper.Fee = 1;
  EXPECT_EQ(cheaper.DataHash(), burn.DataHash());
  EXPECT_EQ(cheaper.Hash(), burn.Hash());
  EXPECT_EQ(CheckSignError(cheaper), "");
  EXPECT_EQ(burn.DataForHash().size(), 20u);
}

TEST(SignedRecords, SignByRefusesAnInvalidKey) {
  TTransfer t = Filled<TTransfer>();
  // A default-constructed key is refused by SignBy.
  EXPECT_THROW(t.SignBy(TPrivateKey()), Exception);
}

// Which bytes of each fixed image are signed: exactly the data block at 24 .. 24 + N.
template <typename T>
void ExpectSignedRange(const char* name) {
  // Flips the high bit of each byte in turn. Only bytes in 24 .. 24 + DataSize change DataHash,
  // and those bytes plus the 65 at SignOffset must break the check. Other bytes from 20 on,
  // including gaps, Date and trailing zeros, must leave it passing. The first 20 address bytes are
  // not asserted here.
  const T t = Signed<T>();
  const TBytes image = t.ToBytes();
  ASSERT_EQ(image.size(), T::RecordSize) << name;
  for (size_t i = 0; i < image.size(); ++i) {
    TBytes mutated = image;
    mutated[i] ^= 0x80;
    const T m = T::From(mutated);
    const bool inData = i >= 24 && i < 24 + T::DataSize;
    EXPECT_EQ(m.DataHash() != t.DataHash(), inData) << name << " byte " << i;
    if (inData || (i >= T::SignOffset && i < T::SignOffset + 65)) {
      EXPECT_NE(CheckSignError(m), "") << name << " byte " << i;
    } else if (i >= 20) {  // Fill, Date and trailing zeros: outside everything
      EXPECT_EQ(CheckSignError(m), "") << name << " byte " << i;
    }
  }
}

TEST(FixedRecords, SignedRangeIsTheDataBlock) {
  ExpectSignedRange<TTransfer>("transfer");
  ExpectSignedRange<TStake>("stake");
  ExpectSignedRange<TUnstake>("unstake");
  ExpectSignedRange<TMigrate>("migrate");
  ExpectSignedRange<TValidate40>("validate40");
  ExpectSignedRange<TValidate40x4>("validate40x4");
  ExpectSignedRange<TValidate>("validate");
  ExpectSignedRange<TBlock>("block");
}

TEST(FixedRecords, TransferImageAndZeroGaps) {
  const TTransfer t = Signed<TTransfer>();
  const TBytes image = t.ToBytes();
  ASSERT_EQ(image.size(), 160u);
  // Transfer image is 160 bytes: address 0..20, No at 24, TokenId at 32 and To at 40..60. Amount
  // sits at 64, Fee at 72, Date at 80 and Sign at 88..153. The gaps 20..24, 28..32 and 60..64 and
  // the tail 153..160 are zero.
  const std::pair<size_t, size_t> zeroGaps[] = {{20, 24}, {28, 32}, {60, 64}, {153, 160}};
  for (const auto& [from, to] : zeroGaps)
    for (size_t i = from; i < to; ++i) EXPECT_EQ(image[i], 0) << i;
  EXPECT_EQ(TAddress(std::span<const uint8_t>(image).first(20)), KeyAddress());
  EXPECT_EQ(TCode::ValueOf<uint32_t>(std::span<const uint8_t>(image).subspan(24)), 0x01020304u);
  EXPECT_EQ(TCode::ValueOf<uint64_t>(std::span<const uint8_t>(image).subspan(32)), 0x1111111111111111ULL);
  EXPECT_EQ(TAddress(std::span<const uint8_t>(image).subspan(40, 20)), AddressFilled(0xAB));
  EXPECT_EQ(TCode::ValueOf<uint64_t>(std::span<const uint8_t>(image).subspan(64)), 0x2222222222222222ULL);
  EXPECT_EQ(TCode::ValueOf<uint64_t>(std::span<const uint8_t>(image).subspan(72)), 0x3333333333333333ULL);
  EXPECT_EQ(TCode::ValueOf<int64_t>(std::span<const uint8_t>(image).subspan(80)), t.Date);
  EXPECT_EQ(TSign(std::span<const uint8_t>(image).subspan(88, 65)), t.Sign);
  // Signed block is 24..80, 56 bytes, and the gaps 28..32 and 60..64 fall inside it.
  EXPECT_EQ(t.DataForHash(), TBytes(image.begin() + 24, image.begin() + 80));

  // A received image keeps its gap bytes: a non-zero byte at 28 is signed data.
  TBytes gap28 = image;
  // From keeps the gap byte as it was read, so ToBytes returns it and the signed hash changes.
  gap28[28] = 1;
  const TTransfer g = TTransfer::From(gap28);
  EXPECT_EQ(g.ToBytes(), gap28);
  EXPECT_NE(g.DataHash(), t.DataHash());
  EXPECT_NE(CheckSignError(g), "");
  TBytes tail155 = image;
  // Byte 155 is in the trailing zeros, outside both the signed block and the signature, so the
  // hashes and the check are unchanged.
  tail155[155] = 1;
  const TTransfer h = TTransfer::From(tail155);
  EXPECT_EQ(h.DataHash(), t.DataHash());
  EXPECT_EQ(h.Hash(), t.Hash());
  EXPECT_EQ(CheckSignError(h), "");
}

// Both types share the same image and Hash; only the low type-code byte at raw offset 4 tells them
// apart.
TEST(FixedRecords, StakeAndUnstakeDifferOnlyInTypeCode) {
  const TStake s = Signed<TStake>();
  const TUnstake u = Signed<TUnstake>();
  EXPECT_EQ(s.ToBytes(), u.ToBytes());
  EXPECT_EQ(s.Hash(), u.Hash());
  TBytes rs = ToRawRecord(s), ru = ToRawRecord(u);
  ASSERT_EQ(rs.size(), ru.size());
  EXPECT_EQ(rs[4], STAKE_TRANSACTION);
  EXPECT_EQ(ru[4], UNSTAKE_TRANSACTION);
  rs[4] = ru[4];
  EXPECT_EQ(rs, ru);
}

TEST(FixedRecords, ValidateLayouts) {
  const TValidate40x4 v4 = Signed<TValidate40x4>();
  const TBytes image = v4.ToBytes();
  ASSERT_EQ(image.size(), 336u);
  // Rewards are 48-byte slots starting at 64. Each slot holds Kind at +0, 7 zero bytes, Date at
  // +8, Address at +16..36, 4 zero bytes and Amount at +40. The fourth slot ends at 256, where
  // Date begins, and TxHash sits at 28..60.
  const size_t starts[] = {64, 112, 160, 208};
  for (uint8_t i = 0; i < 4; ++i) {
    const TValidateReward r = RewardOf(i);
    const size_t at = starts[i];
    EXPECT_EQ(image[at], r.Kind);
    for (size_t k = 1; k < 8; ++k) EXPECT_EQ(image[at + k], 0);
    EXPECT_EQ(TCode::ValueOf<int64_t>(std::span<const uint8_t>(image).subspan(at + 8)), r.Date);
    EXPECT_EQ(TAddress(std::span<const uint8_t>(image).subspan(at + 16, 20)), r.Address);
    for (size_t k = 36; k < 40; ++k) EXPECT_EQ(image[at + k], 0);
    EXPECT_EQ(TCode::ValueOf<uint64_t>(std::span<const uint8_t>(image).subspan(at + 40)), r.Amount);
  }
  EXPECT_EQ(TCode::ValueOf<int64_t>(std::span<const uint8_t>(image).subspan(256)), v4.Date);
  EXPECT_EQ(THashValue(std::span<const uint8_t>(image).subspan(28, 32)), HashFilled(0x88));

  const TBytes v1 = Signed<TValidate40>().ToBytes();
  // TValidate40 has one reward slot at 64, so its amount is at 64 + 40 = 104.
  EXPECT_EQ(TCode::ValueOf<uint64_t>(std::span<const uint8_t>(v1).subspan(104)), RewardOf(1).Amount);
  const TBytes vf = Signed<TValidate>().ToBytes();
  EXPECT_EQ(THashValue(std::span<const uint8_t>(vf).subspan(28, 32)), HashFilled(0x99));
  EXPECT_EQ(TCode::ValueOf<uint64_t>(std::span<const uint8_t>(vf).subspan(64)), 123456u);

  // A migration signs No, To and Amount only: 32 bytes, no fee.
  const TMigrate m = Signed<TMigrate>();
  // Expected signed bytes are 4 No + 20 To + 8 Amount = 32.
  TBytes expected = TCode::BytesOf<uint32_t>(6);
  const TBytes to = AddressFilled(0xCD).ToBytes();
  expected.insert(expected.end(), to.begin(), to.end());
  const TBytes amount = TCode::BytesOf<uint64_t>(42);
  expected.insert(expected.end(), amount.begin(), amount.end());
  EXPECT_EQ(m.DataForHash(), expected);
}

TEST(FixedRecords, ShortImagesRefusedLongerOnesTruncated) {
  // The 336-byte image is the longest, so its prefixes serve every type. Each From gets one byte
  // fewer than its image size: 160, 128, 136, 192, 336 and 152.
  const TBytes image = Signed<TValidate40x4>().ToBytes();
  auto span = std::span<const uint8_t>(image);
  EXPECT_THROW(TTransfer::From(span.first(159)), ERangeError);
  EXPECT_THROW(TStake::From(span.first(127)), ERangeError);
  EXPECT_THROW(TMigrate::From(span.first(135)), ERangeError);
  EXPECT_THROW(TValidate40::From(span.first(191)), ERangeError);
  EXPECT_THROW(TValidate40x4::From(span.first(335)), ERangeError);
  EXPECT_THROW(TValidate::From(span.first(151)), ERangeError);
  // An empty span is refused like any other short one.
  EXPECT_THROW(TTransfer::From({}), ERangeError);
  // Bytes beyond the image belong to no field.
  EXPECT_EQ(TTransfer::From(span).ToBytes(), TBytes(image.begin(), image.begin() + 160));
}

}  // namespace
}  // namespace veltra
