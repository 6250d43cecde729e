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

}  // namespace veltra
