/*
 * Checks the raw batch framing and the byte layouts of the field-wise records and the block. A raw
 * record is a 4-byte length, a 2-byte type code and a body, with the length counting the type code
 * and the body. ReadRawBatch and TRawBatchReader split a batch into such records and throw
 * ERangeError on any record whose length is too small or runs past the batch. The mint, liquidity
 * mint, burn, icon and block tests then pin each body's field offsets and its signed range, and
 * check that the readers refuse truncated or malformed input.
 */
#include "ledger/blockchain_data.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/crypto_ethereum_signer.h"
#include "ledger/blockchain_transactions.h"

namespace veltra {
namespace {

// Builds hand-made length fields in the byte order the first record's header shows, where 5 is
// written as 5, 0, 0, 0.
TBytes Le32(uint32_t v) { return TCode::BytesOf<uint32_t>(v); }

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Offsets follow from the sizes. Record 0 is 4 + 2 + 3 = 9 bytes and the icon with an empty body
// is 4 + 2 = 6, so record 2 starts at 15. Its 300-byte body checks a length that does not fit in
// one byte.
TEST(RawBatch, RecordsReadBackInOrderWithTheirBodies) {
  const TBytes bodyA = {1, 2, 3};
  const TBytes bodyC(300, 0x5A);
  const TBytes batch = Concat({MakeRawRecord(TRANSFER_TRANSACTION, bodyA),
                               MakeRawRecord(ICON_TRANSACTION, {}), MakeRawRecord(0xBEEF, bodyC)});
  // Header of record 0 is length 5 (2 type-code bytes plus 3 body bytes), then type code 1, then
  // the body.
  EXPECT_EQ(TBytes(batch.begin(), batch.begin() + 9), (TBytes{5, 0, 0, 0, 1, 0, 1, 2, 3}));

  const auto records = ReadRawBatch(batch);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Offset, 0u);
  EXPECT_EQ(records[0].TypeCode, TRANSFER_TRANSACTION);
  EXPECT_EQ(TBytes(records[0].Body.begin(), records[0].Body.end()), bodyA);
  EXPECT_EQ(records[0].Raw.size(), 9u);
  EXPECT_EQ(records[1].Offset, 9u);
  EXPECT_EQ(records[1].TypeCode, ICON_TRANSACTION);
  EXPECT_TRUE(records[1].Body.empty());
  EXPECT_EQ(records[2].Offset, 15u);
  EXPECT_EQ(records[2].TypeCode, 0xBEEF);  // the reader splits; deciding on codes is validation's job
  EXPECT_EQ(TBytes(records[2].Body.begin(), records[2].Body.end()), bodyC);

  // An empty batch yields no records and is not an error.
  EXPECT_TRUE(ReadRawBatch({}).empty());

  // Skipping the length field leaves the type code and body, which ReadPayload splits again. A
  // single byte cannot hold a type code, so it throws.
  const TPayload payload = ReadPayload(records[0].Raw.subspan(RAW_LENGTH_SIZE));
  EXPECT_EQ(payload.TypeCode, TRANSFER_TRANSACTION);
  EXPECT_EQ(TBytes(payload.Body.begin(), payload.Body.end()), bodyA);
  EXPECT_THROW(ReadPayload(TBytes{1}), ERangeError);
}

TEST(RawBatch, MalformedBatchesRefused) {
  // A burn record of 4 + 2 + 121 = 127 bytes, used as the valid first record in the second-record
  // cases.
  const TBytes good = MakeRawRecord(BURN_TRANSACTION, TBytes(121, 1));
  struct Case {
    const char* name;
    TBytes batch;
    size_t goodRecords;  // records handed out before the refusal
  };
  // Each length must cover at least the 2-byte type code and must fit in the bytes that are left.
  // The two lengths near 2^32 would slip past a bounds check whose sum wraps around.
  const Case cases[] = {
      {"length field cut short", {1, 0, 0}, 0},
      {"length cannot hold the type code (0)", Concat({Le32(0)}), 0},
      {"length cannot hold the type code (1)", Concat({Le32(1), {1}}), 0},
      {"length runs one past the end", Concat({Le32(4), {1, 0, 9}}), 0},
      {"length near 2^32 (no wrap-around)", Concat({Le32(0xFFFFFFFF), {1, 0, 9, 9}}), 0},
      {"length 2^32 - 4 (no wrap-around)", Concat({Le32(0xFFFFFFFC), {1, 0}}), 0},
      {"second record cut short", Concat({good, {5, 0}}), 1},
      {"second record runs past", Concat({good, Le32(200), {1, 0}, TBytes(100, 0)}), 1},
  };
  for (const auto& c : cases) {
    TRawBatchReader reader(c.batch);
    TRawRecord record;
    size_t count = 0;
    // Good records are counted through Next, so the reader hands them out first and throws only on
    // reaching the bad record. The message must name the offset.
    try {
      while (reader.Next(record)) ++count;
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ERangeError& e) {
      EXPECT_NE(std::string(e.what()).find("raw record at offset"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count, c.goodRecords) << c.name;
    // ReadRawBatch refuses the same batch as a whole instead of returning the good prefix.
    EXPECT_THROW(ReadRawBatch(c.batch), ERangeError) << c.name;
  }
}

// Raw size is 4 + 2 + body size, and the length field holds size - 4. For example, a transfer is a
// 160-byte image in a 166-byte record, and a mint with empty texts is a 130-byte body in 136
// bytes.
TEST(RawRecordSizes, EveryTypeHasItsFixedWireSize) {
  struct Case {
    const char* name;
    TBytes raw;
    uint16_t typeCode;
    size_t size;
  };
  const Case cases[] = {
      {"transfer", ToRawRecord(TTransfer{}), 1, 166},
      {"mint, empty texts", ToRawRecord(TMint{}), 2, 136},
      {"stake", ToRawRecord(TStake{}), 3, 134},
      {"unstake", ToRawRecord(TUnstake{}), 4, 134},
      {"migrate", ToRawRecord(TMigrate{}), 5, 142},
      {"validate40", ToRawRecord(TValidate40{}), 6, 198},
      {"validate40x4", ToRawRecord(TValidate40x4{}), 7, 342},
      {"block", ToRawRecord(TBlock{}), 8, 206},
      {"validate", ToRawRecord(TValidate{}), 9, 158},
      {"icon, no bytes", ToRawRecord(TIconData{}), 16, 10},
      {"liquidity mint, empty texts", ToRawRecord(TLiquidityMint{}), 17, 144},
      {"burn", ToRawRecord(TBurn{}), 18, 127},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.raw.size(), c.size) << c.name;
    EXPECT_EQ(TCode::ValueOf<uint32_t>(c.raw), c.size - 4) << c.name;
    int32_t offset = 4;
    EXPECT_EQ(TCode::ValueOf<uint16_t>(c.raw, offset), c.typeCode) << c.name;
    EXPECT_TRUE(IsKnownTypeCode(c.typeCode));
  }
  // Codes outside those listed, such as 0, 10 and 19, are not known.
  EXPECT_FALSE(IsKnownTypeCode(0));
  EXPECT_FALSE(IsKnownTypeCode(10));
  EXPECT_FALSE(IsKnownTypeCode(19));
}

// Every field is set to a non-default value; the name, ticker, description and URL are 4, 3, 5 and
// 25 bytes long.
TMint FilledMint() {
  TMint mint;
  mint.SenderAddress = TAddress("0x0101010101010101010101010101010101010101");
  mint.No = 0x11223344;
  mint.Name = "Gold";
  mint.Ticker = "GLD";
  mint.Digits = 8;
  mint.Amount = 1000;
  mint.Fee = 77;
  mint.Description = "shiny";
  mint.IconURL = "https://example.org/i.png";
  mint.Date = 1700000000000;
  mint.Sign.Data[0] = 0xA1;
  mint.Sign.Data[64] = 28;
  return mint;
}

TLiquidityMint FilledLiquidityMint() {
  const TMint m = FilledMint();
  TLiquidityMint lm;
  lm.SenderAddress = m.SenderAddress;
  lm.No = m.No;
  lm.Name = m.Name;
  lm.Ticker = m.Ticker;
  lm.Digits = m.Digits;
  lm.Amount = m.Amount;
  lm.Liquidity = 0x0102030405060708ULL;
  lm.Fee = m.Fee;
  lm.Description = m.Description;
  lm.IconURL = m.IconURL;
  lm.Date = m.Date;
  lm.Sign = m.Sign;
  return lm;
}

TEST(FieldWiseRecords, MintBodyFieldByField) {
  const TMint mint = FilledMint();
  const TBytes body = mint.ToBytes();
  // With empty texts the body is 130 bytes: 20 address, 4 No, four 4-byte text counts, 1 Digits, 8
  // Amount, 8 Fee, 8 Date and 65 Sign. Adding 4 + 3 + 5 + 25 text bytes gives 167.
  ASSERT_EQ(body.size(), 130u + 4 + 3 + 5 + 25);
  int32_t offset = 0;
  EXPECT_EQ(TAddress(std::span<const uint8_t>(body).first(20)), mint.SenderAddress);
  offset = 20;
  // Fields are read in order through one advancing offset, and each text is a 4-byte count
  // followed by its bytes.
  EXPECT_EQ(TCode::ValueOf<uint32_t>(body, offset), mint.No);
  EXPECT_EQ(TCode::StringOf(body, offset), "Gold");
  EXPECT_EQ(TCode::StringOf(body, offset), "GLD");
  EXPECT_EQ(TCode::ValueOf<uint8_t>(body, offset), 8);
  EXPECT_EQ(TCode::ValueOf<uint64_t>(body, offset), 1000u);
  EXPECT_EQ(TCode::ValueOf<uint64_t>(body, offset), 77u);
  EXPECT_EQ(TCode::StringOf(body, offset), "shiny");
  EXPECT_EQ(TCode::StringOf(body, offset), mint.IconURL);
  EXPECT_EQ(TCode::ValueOf<int64_t>(body, offset), mint.Date);
  EXPECT_EQ(TSign(std::span<const uint8_t>(body).subspan(offset)), mint.Sign);

  // The signed part: everything from No to IconURL, nothing else.
  EXPECT_EQ(mint.DataForHash(), TBytes(body.begin() + 20, body.end() - 8 - 65));

  // Liquidity sits behind Amount, in the body and in the signed part.
  const TLiquidityMint lm = FilledLiquidityMint();
  const TBytes lbody = lm.ToBytes();
  ASSERT_EQ(lbody.size(), body.size() + 8);
  // Amount ends at 20 + 4 + (4 + 4) + (4 + 3) + 1 + 8 = 48. The liquidity mint matches the mint
  // byte for byte up to there, then has 8 Liquidity bytes, then the mint's remaining bytes.
  const size_t amountEnd = 20 + 4 + 8 + 7 + 1 + 8;
  EXPECT_EQ(TBytes(lbody.begin(), lbody.begin() + amountEnd), TBytes(body.begin(), body.begin() + amountEnd));
  EXPECT_EQ(TBytes(lbody.begin() + amountEnd, lbody.begin() + amountEnd + 8),
            TCode::BytesOf<uint64_t>(lm.Liquidity));
  EXPECT_EQ(TBytes(lbody.begin() + amountEnd + 8, lbody.end()), TBytes(body.begin() + amountEnd, body.end()));
  EXPECT_EQ(lm.DataForHash(), TBytes(lbody.begin() + 20, lbody.end() - 8 - 65));
}

// Burn body is 20 address, 4 No, 8 TokenId, 8 Amount, 8 Fee, 8 Date and 65 Sign, 121 bytes in all.
// Each small value puts its low byte at its field start: No at 20, TokenId at 24, Amount at 32,
// Fee at 40, Date at 48 and Sign at 56.
TEST(FieldWiseRecords, BurnBodyOffsets) {
  TBurn burn;
  burn.SenderAddress = TAddress("0x0202020202020202020202020202020202020202");
  burn.No = 3;
  burn.TokenId = 4;
  burn.Amount = 5;
  burn.Fee = 6;
  burn.Date = 7;
  burn.Sign.Data[0] = 8;
  const TBytes body = burn.ToBytes();
  ASSERT_EQ(body.size(), 121u);
  EXPECT_EQ(body[19], 2);
  EXPECT_EQ(body[20], 3);
  EXPECT_EQ(body[24], 4);
  EXPECT_EQ(body[32], 5);
  EXPECT_EQ(body[40], 6);
  EXPECT_EQ(body[48], 7);
  EXPECT_EQ(body[56], 8);
  // Signed range is 20..40, which holds No, TokenId and Amount but not Fee.
  EXPECT_EQ(burn.DataForHash(), TBytes(body.begin() + 20, body.begin() + 40));
}

TEST(FieldWiseRecords, ReadersRoundTripAndSkipTrailingBytes) {
  const TMint mint = FilledMint();
  const TLiquidityMint lm = FilledLiquidityMint();
  TBurn burn;
  burn.No = 9;
  burn.Fee = 10;
  TIconData icon;
  icon.Bytes = {0x89, 'P', 'N', 'G'};

  // From must ignore the two extra bytes, so the record read back equals the original.
  auto withTrailer = [](TBytes b) {
    b.insert(b.end(), {0xDE, 0xAD});
    return b;
  };
  EXPECT_EQ(TMint::From(withTrailer(mint.ToBytes())), mint);
  EXPECT_EQ(TLiquidityMint::From(withTrailer(lm.ToBytes())), lm);
  EXPECT_EQ(TBurn::From(withTrailer(burn.ToBytes())), burn);
  EXPECT_EQ(TIconData::From(withTrailer(icon.ToBytes())), icon);
  // An empty icon encodes as its zero count alone.
  EXPECT_EQ(TIconData{}.ToBytes(), (TBytes{0, 0, 0, 0}));
  EXPECT_TRUE(TIconData::From(TBytes{0, 0, 0, 0}).Bytes.empty());
}

// Every proper prefix of a valid body is refused, and so are counts that are negative or
// run past the body: the readers never read beyond their input.
TEST(FieldWiseRecords, TruncatedAndMalformedBodiesRefused) {
  struct Case {
    const char* name;
    TBytes body;
    std::function<void(std::span<const uint8_t>)> read;
  };
  TIconData icon;
  icon.Bytes = TBytes(30, 7);
  const Case cases[] = {
      {"mint", FilledMint().ToBytes(), [](auto b) { TMint::From(b); }},
      {"liquidity mint", FilledLiquidityMint().ToBytes(), [](auto b) { TLiquidityMint::From(b); }},
      {"burn", TBurn{}.ToBytes(), [](auto b) { TBurn::From(b); }},
      {"icon", icon.ToBytes(), [](auto b) { TIconData::From(b); }},
  };
  // Each full body reads without error, and then every prefix from 0 to size - 1 bytes must throw
  // ERangeError.
  for (const auto& c : cases) {
    ASSERT_NO_THROW(c.read(c.body)) << c.name;
    for (size_t cut = 0; cut < c.body.size(); ++cut)
      EXPECT_THROW(c.read(std::span<const uint8_t>(c.body).first(cut)), ERangeError)
          << c.name << " cut " << cut;
  }

  // Name count of the mint (at offset 24) set negative, then far past the end.
  for (const int32_t count :
       {-1, std::numeric_limits<int32_t>::min(), 1000, std::numeric_limits<int32_t>::max()}) {
    // Overwrites the 4-byte name count that follows the address and No (20 + 4 = 24); the icon's
    // count is its first 4 bytes. The count is copied in host byte order.
    TBytes body = FilledMint().ToBytes();
    std::memcpy(body.data() + 24, &count, 4);
    EXPECT_THROW(TMint::From(body), ERangeError) << count;
    TBytes iconBody = icon.ToBytes();
    std::memcpy(iconBody.data(), &count, 4);
    EXPECT_THROW(TIconData::From(iconBody), ERangeError) << count;
  }
}

TEST(FieldWiseRecords, InvalidUtf8DecodesToReplacementAndNoLongerVerifies) {
  TMint mint = FilledMint();
  mint.Name = "G\xFFld";
  // Byte 0xFF is not valid UTF-8, so reading back replaces it with the three-byte replacement
  // character. The decoded name then differs from the encoded one, and so does its hash.
  const TMint back = TMint::From(mint.ToBytes());
  EXPECT_EQ(back.Name, "G\xEF\xBF\xBDld");
  EXPECT_NE(back.DataHash(), mint.DataHash());
}

// Block image is 200 bytes. It holds the address at 0..20 and four zero bytes, then Nonce at 24,
// Hash at 32..64 and PrevBlockHash at 64..96. IndexTo sits at 96, StakeAmount at 104, Reward at
// 112 and Date at 120. Sign fills 128..193, followed by seven zero bytes.
TEST(BlockRecord, ImageOffsetsAndSignedRange) {
  TBlock block;
  block.SenderAddress = TAddress("0x0303030303030303030303030303030303030303");
  block.Data.Nonce = 0x1111111111111111ULL;
  block.Data.Hash.Data[0] = 0x22;
  block.Data.PrevBlockHash.Data[0] = 0x33;
  block.Data.IndexTo = 0x44;
  block.Data.StakeAmount = 0x55;
  block.Data.Reward = 0x66;
  block.Date = 0x77;
  block.Sign.Data[0] = 0x88;
  block.Sign.Data[64] = 0x99;
  const TBytes image = block.ToBytes();
  ASSERT_EQ(image.size(), 200u);
  const std::pair<size_t, uint8_t> expected[] = {{0, 0x03},   {24, 0x11},  {32, 0x22},  {64, 0x33},
                                                 {96, 0x44},  {104, 0x55}, {112, 0x66}, {120, 0x77},
                                                 {128, 0x88}, {192, 0x99}};
  for (const auto& [offset, value] : expected) EXPECT_EQ(image[offset], value) << offset;
  for (size_t i : {20, 21, 22, 23, 193, 194, 195, 196, 197, 198, 199}) EXPECT_EQ(image[i], 0) << i;
  // Signed range is the 96 bytes 24..120, from Nonce through Reward.
  EXPECT_EQ(block.DataForHash(), TBytes(image.begin() + 24, image.begin() + 120));
  EXPECT_EQ(TBlock::From(image).ToBytes(), image);
  // From needs all 200 bytes, so 199 bytes throw.
  EXPECT_THROW(TBlock::From(std::span<const uint8_t>(image).first(199)), ERangeError);
}

}  // namespace
}  // namespace veltra
