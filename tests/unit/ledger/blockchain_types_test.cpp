/*
 * Checks the token's byte form and its amount text. ToBytes and From must round-trip at any
 * offset, and the field layout is fixed. Short input, or input with a negative count, is refused
 * with ERangeError. ToString and ToAmount convert between raw integer amounts and decimal text,
 * with Digits as the count of fractional places.
 */
#include "ledger/blockchain_types.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltra {
namespace {

// Sets non-zero number and address fields, so a round trip that lost or swapped one would show up.
// Only the four strings vary between calls.
TToken MakeToken(std::string ticker, std::string name, std::string description, std::string iconUrl) {
  TToken token;
  token.Id = 0x0102030405060708ULL;
  token.Ticker = std::move(ticker);
  token.Name = std::move(name);
  token.Digits = 6;
  token.ExRate = 0.125;
  token.Description = std::move(description);
  token.IconURL = std::move(iconUrl);
  token.AddressOwner = TAddress("0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  return token;
}

TEST(TokenBytes, RoundTripAdvancesOffsetByTheByteForm) {
  const std::vector<TToken> tokens = {
      MakeToken("", "", "", ""),
      MakeToken("GLD", "Gold", "A shiny token", "https://example.org/gld.png"),
      MakeToken("\xC3\xA9T", "Caf\xC3\xA9", std::string(1000, 'x'), "u"),
  };
  for (const auto& token : tokens) {
    // Behind some leading bytes, followed by a trailer, so the offset form is exercised.
    TBytes data = {0xAA, 0xBB, 0xCC};
    const TBytes form = token.ToBytes();
    data.insert(data.end(), form.begin(), form.end());
    data.push_back(0xEE);
    // From reads from this offset and must move it past exactly the token's bytes, leaving the
    // trailing 0xEE unread.
    int32_t offset = 3;
    const TToken back = TToken::From(data, offset);
    EXPECT_EQ(back, token);
    EXPECT_EQ(offset, 3 + static_cast<int32_t>(form.size()));
    // The form is 53 fixed bytes plus each string's length. The second token, for example, gives
    // 53 + 3 + 4 + 13 + 27 = 100.
    EXPECT_EQ(form.size(),
              53 + token.Ticker.size() + token.Name.size() + token.Description.size() + token.IconURL.size());
  }
}

TEST(TokenBytes, FieldOrderTickerBeforeName) {
  TToken token;
  token.Id = 7;
  token.Ticker = "abc";
  token.Name = "Z";
  token.Digits = 2;
  token.ExRate = 1.5;
  token.AddressOwner = TAddress("0x00000000000000000000000000000000000000ff");
  const TBytes form = token.ToBytes();
  // 53 fixed bytes plus 3 for the ticker and 1 for the name give 57.
  ASSERT_EQ(form.size(), 57u);
  EXPECT_EQ(TBytes(form.begin(), form.begin() + 8), (TBytes{7, 0, 0, 0, 0, 0, 0, 0}));
  // Each string is a 4-byte little-endian count followed by its bytes. Here the ticker fills bytes
  // 8 to 14 and the name bytes 15 to 19.
  EXPECT_EQ(TBytes(form.begin() + 8, form.begin() + 15), (TBytes{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(TBytes(form.begin() + 15, form.begin() + 20), (TBytes{1, 0, 0, 0, 'Z'}));
  EXPECT_EQ(form[20], 2);
  EXPECT_EQ(TBytes(form.begin() + 21, form.begin() + 29), TCode::BytesOf<double>(1.5));
  EXPECT_EQ(form.back(), 0xff);

  // An empty name still keeps its 4-byte count, so only the one character goes, giving 56.
  token.Name.clear();
  EXPECT_EQ(token.ToBytes().size(), 56u);
}

TEST(TokenBytes, TruncatedOrNegativeCountsRefusedAndOffsetKept) {
  const TBytes form = MakeToken("GLD", "Gold", "d", "u").ToBytes();
  // Every proper prefix, the empty one included, must be refused, and each refusal must leave the
  // offset where it was.
  for (size_t cut = 0; cut < form.size(); ++cut) {
    const TBytes part(form.begin(), form.begin() + cut);
    int32_t offset = 0;
    EXPECT_THROW(TToken::From(part, offset), ERangeError) << "cut at " << cut;
    EXPECT_EQ(offset, 0);
  }
  TBytes negative = form;
  negative[8] = 0xFF, negative[9] = 0xFF, negative[10] = 0xFF, negative[11] = 0xFF;  // ticker count -1
  int32_t offset = 0;
  // The rest of the form is intact, so the refusal comes from the count alone.
  EXPECT_THROW(TToken::From(negative, offset), ERangeError);
}

TEST(TokenAmounts, ToString) {
  struct Case {
    uint8_t digits;
    uint64_t amount;
    bool withName;
    std::string expected;
  };
  // Digits sets the point counting from the right: 123456 with 2 digits is 1234.56. With 0 digits
  // the point still ends the text, and the largest amount prints in full.
  const Case cases[] = {
      {8, 150000000, false, "1.50000000"},
      {8, 5, false, "0.00000005"},
      {8, 0, false, "0.00000000"},
      {0, 123, false, "123."},
      {2, 0, false, "0.00"},
      {2, 0, true, "0.00 Gold"},
      {2, 123456, true, "1234.56 Gold"},
      {8, std::numeric_limits<uint64_t>::max(), false, "184467440737.09551615"},
      {20, 1, false, "0.00000000000000000001"},
  };
  for (const auto& c : cases) {
    TToken token;
    token.Name = "Gold";
    token.Digits = c.digits;
    EXPECT_EQ(token.ToString(c.amount, c.withName), c.expected) << c.amount << " digits " << int{c.digits};
  }
}

TEST(TokenAmounts, ToAmount) {
  struct Case {
    uint8_t digits;
    std::string text;
    uint64_t expected;
  };
  // Fractional digits beyond Digits are cut, not rounded: 42.9 with 0 digits gives 42. A comma
  // works as the separator, and 2^63 - 1 raw units is accepted.
  const Case cases[] = {
      {8, "1.5", 150000000},
      {8, "12", 1200000000},
      {8, "0.123456789", 12345678},  // beyond the eighth fractional digit: dropped
      {2, "0,5", 50},
      {2, "", 0},
      {2, ".", 0},
      {0, "42", 42},
      {0, "42.9", 42},
      {8, "92233720368.54775807", 9223372036854775807ULL},
      {2, "+1.25", 125},
  };
  for (const auto& c : cases) {
    TToken token;
    token.Digits = c.digits;
    EXPECT_EQ(token.ToAmount(c.text), c.expected) << c.text;
  }
}

TEST(TokenAmounts, ToAmountRefusesNonNumbers) {
  struct Case {
    uint8_t digits;
    std::string text;
  };
  // With Digits 0 empty text is refused, although with Digits 2 it gives 0.
  const Case cases[] = {
      {2, "1.2.3"},  // a second separator stays in the text
      {2, "1,2.3"},
      {0, ""},
      {2, "abc"},
      {2, "1 "},
      {8, "92233720368.54775808"},  // one above the signed 64-bit range
      {2, "-1"},                    // amounts are never negative
      {2, "0x10"},
  };
  for (const auto& c : cases) {
    TToken token;
    token.Digits = c.digits;
    // Only an Exception carrying the integer-parse text passes. Any other exception type escapes
    // and fails the test.
    try {
      token.ToAmount(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("is not a valid integer value"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace veltra
