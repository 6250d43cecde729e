#include "common/app_text.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

TEST(AppText, ControlCharactersAreEscapedAndTabsKeptOnlyWhenAsked) {
  struct Case {
    std::string in, escaped, keepingTabs;
  };
  const Case cases[] = {
      {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\tb\\nc\\rd"},
      {"\x1B[2J\x07\x7F", "\\x1B[2J\\x07\\x7F", "\\x1B[2J\\x07\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
      {"c1 \xC2\x80\xC2\x9B", "c1 \\u0080\\u009B", "c1 \\u0080\\u009B"},  // first and 8-bit CSI
      {"nbsp \xC2\xA0 caf\xC3\xA9 \xF0\x9F\x98\x80", "nbsp \xC2\xA0 caf\xC3\xA9 \xF0\x9F\x98\x80",
       "nbsp \xC2\xA0 caf\xC3\xA9 \xF0\x9F\x98\x80"},  // printable non-ASCII stays
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string out = "head:";
    AppendEscapedControls(out, c.in);
    EXPECT_EQ(out, "head:" + c.escaped) << c.escaped;
    out.clear();
    AppendEscapedControls(out, c.in, true);
    EXPECT_EQ(out, c.keepingTabs) << c.keepingTabs;
  }
}

TEST(AppText, Utf16LengthCountsSurrogatePairsAsTwo) {
  EXPECT_EQ(Utf16Length(""), 0u);
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("caf\xC3\xA9"), 4u);         // two-byte sequence: one unit
  EXPECT_EQ(Utf16Length("\xE2\x82\xAC"), 1u);        // euro sign, three bytes
  EXPECT_EQ(Utf16Length("x\xF0\x9F\x98\x80y"), 4u);  // beyond the basic plane: two
}

// Unicode's simple case mapping: one code point to one, the same in every locale.
TEST(AppText, CaseMappingIsUnicodesSimpleMappingCodePointByCodePoint) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"abc-XYZ_09", "ABC-XYZ_09", "abc-xyz_09"},
      {"\xC3\xA6on", "\xC3\x86ON", "\xC3\xA6on"},                           // æon, ÆON
      {"\xC3\x86on", "\xC3\x86ON", "\xC3\xA6on"},                           // Æon
      {"\xC7\x86", "\xC7\x84", "\xC7\x86"},                                 // ǆ: Ǆ, one letter
      {"\xC7\x85", "\xC7\x84", "\xC7\x86"},                                 // ǅ (title case)
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},                                 // ß: no single upper letter
      {"\xC3\xBF", "\xC5\xB8", "\xC3\xBF"},                                 // ÿ: Ÿ, across blocks
      {"\xC4\xB1\xC4\xB0", "I\xC4\xB0", "\xC4\xB1i"},                       // ı İ: the simple forms
      {"\xC5\xBF", "S", "\xC5\xBF"},                                        // long s
      {"\xE1\xBE\xB3", "\xE1\xBE\xBC", "\xE1\xBE\xB3"},                     // ᾳ: ᾼ, not ΑΙ
      {"\xD1\x91\xD0\xB6", "\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6"},         // ёж
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},         // Deseret, 4 bytes
      {"\xD6\x87", "\xD6\x87", "\xD6\x87"},                                 // և: no single upper letter
      {"\xE2\x84\xAA", "\xE2\x84\xAA", "k"},                                // Kelvin sign
      // Bytes outside valid UTF-8 stay as they are.
      {"a\xFF" "b", "A\xFF" "B", "a\xFF" "b"},
      {"\xC0\xAF" "a", "\xC0\xAF" "A", "\xC0\xAF" "a"},                     // overlong
      {"\xED\xA0\x80" "a", "\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},         // surrogate
      {"a\xC3", "A\xC3", "a\xC3"},                                          // cut short
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpperCaseText(c.in), c.upper) << c.in;
    EXPECT_EQ(LowerCaseText(c.in), c.lower) << c.in;
  }
}

TEST(AppText, CaseMappingCoversTheWholeCodeSpace) {
  // ASCII and Latin-1 letters by rule; every result a valid code point.
  for (char32_t c = 'a'; c <= 'z'; ++c) EXPECT_EQ(UpperCaseOf(c), c - 32);
  for (char32_t c = 0xE0; c <= 0xFE; ++c) {
    if (c == 0xF7) continue;  // the division sign
    EXPECT_EQ(LowerCaseOf(UpperCaseOf(c)), c) << static_cast<uint32_t>(c);
  }
  size_t upper = 0, lower = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t u = UpperCaseOf(c), l = LowerCaseOf(c);
    ASSERT_LE(u, 0x10FFFFu);
    ASSERT_LE(l, 0x10FFFFu);
    ASSERT_TRUE(u == c || u < 0xD800 || u > 0xDFFF);
    upper += u != c;
    lower += l != c;
  }
  // Unicode 14: 1450 code points have a simple upper-case mapping, 1433 a lower-case one.
  EXPECT_EQ(upper, 1450u);
  EXPECT_EQ(lower, 1433u);
}

}  // namespace
}  // namespace veltra
