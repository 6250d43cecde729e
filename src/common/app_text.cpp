#include "common/app_text.h"

namespace veltra {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, const char* prefix, uint8_t b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += Utf16Units(static_cast<uint8_t>(c));
  return n;
}

void AppendEscapedControls(std::string& out, std::string_view text, bool keepTabs) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b >= 0x20 && b != 0x7F) || (keepTabs && b == '\t')) {
      // C1 controls U+0080-U+009F are C2 80 - C2 9F in UTF-8.
      if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
        AppendHexByte(out, "\\u00", static_cast<uint8_t>(text[i + 1]));
        ++i;
        continue;
      }
      out += static_cast<char>(b);
      continue;
    }
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendHexByte(out, "\\x", b);
    }
  }
}

}  // namespace veltra
