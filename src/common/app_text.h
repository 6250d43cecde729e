#pragma once

// Small text helpers shared by the log, the console front end and the record checks.
// Texts are UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra {

// UTF-16 code units of the UTF-8 sequence led by b: 0 for a continuation byte, 2 for a
// lead byte of a code point beyond the basic plane (a surrogate pair), else 1.
inline size_t Utf16Units(uint8_t b) {
  if ((b & 0xC0) == 0x80) return 0;
  return b >= 0xF0 ? 2 : 1;
}

// Length of a UTF-8 text in UTF-16 code units (text holds valid UTF-8).
size_t Utf16Length(std::string_view text);

// Appends text to out with every control character escaped, so that it can neither start
// a line of its own nor drive a terminal: LF, CR and TAB become \n, \r and \t, the other
// C0 controls and DEL \xHH, the C1 controls U+0080-U+009F \u00HH (upper-case hex digits).
// With keepTabs, TAB is appended as it is. text holds valid UTF-8.
void AppendEscapedControls(std::string& out, std::string_view text, bool keepTabs = false);

// ASCII letters change case; every other byte stays.
inline char LowerCaseAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperCaseAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerCaseAscii(std::string_view text);
std::string UpperCaseAscii(std::string_view text);
// Equal texts when ASCII letters are compared without case.
bool SameTextAscii(std::string_view a, std::string_view b);

// The value of a hex digit of either case, or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode's simple case mapping of one code point (one code point to one code point, the same
// in every locale): letters without a single-code-point counterpart, such as U+00DF, stay.
char32_t UpperCaseOf(char32_t c);
char32_t LowerCaseOf(char32_t c);

// The text with every code point mapped by UpperCaseOf / LowerCaseOf ("\u00E6on" gives
// "\u00C6ON"). Bytes that are not part of valid UTF-8 are kept as they are.
std::string UpperCaseText(std::string_view text);
std::string LowerCaseText(std::string_view text);

}  // namespace veltra
