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

}  // namespace
}  // namespace veltra
