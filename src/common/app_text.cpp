/*
 * Implements the shared text helpers: ASCII case changes, Unicode simple case mapping, UTF-16
 * length counting and control-character escaping. Case mapping searches runs from the included
 * tables. Text mapping decodes each UTF-8 sequence with DecodeUtf8, maps its code point and
 * re-encodes it with AppendUtf8. Bytes that do not decode are copied unchanged.
 */
#include "common/app_text.h"

namespace veltra {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, const char* prefix, uint8_t b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// A run of the case tables: every Stride-th code point from First to Last maps to itself
// plus Offset.
struct TCaseRun {
  char32_t First;
  char32_t Last;
  int32_t Offset;
  uint8_t Stride;
};

#include "common/app_text_case_table.inc"

// The runs must be sorted by First for the binary search. A code point before the first run, past
// its run's Last, or off its Stride stays as it is. For example, a run with First 0x61, Last 0x7A,
// Stride 1 and Offset -32 maps 0x62 to 0x42.
template <size_t N>
char32_t MapByRuns(const TCaseRun (&runs)[N], char32_t c) {
  // The last run that starts at or before c.
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (runs[mid].First <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return c;
  const TCaseRun& run = runs[lo - 1];
  if (c > run.Last || (c - run.First) % run.Stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run.Offset);
}

// Decodes the UTF-8 sequence at text[i]; its length in bytes, or 0 when it is not valid
// (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& c) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0 in two bytes, which is below 0x80, so
  // it is refused. Lead bytes F5-F7 decode above U+10FFFF and are refused too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

// Picks 1 to 4 bytes by the range of c. It assumes c is at most U+10FFFF, as DecodeUtf8 ensures
// for the code points it yields.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename Map>
std::string MapText(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = DecodeUtf8(text, i, c);
    // An undecodable byte is copied alone, and decoding resumes at the next byte. The output
    // therefore keeps the input's bytes wherever they cannot be mapped.
    if (n == 0) {
      out += text[i++];
      continue;
    }
    AppendUtf8(out, map(c));
    i += n;
  }
  return out;
}

}  // namespace

std::string LowerCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerCaseAscii(c);
  return out;
}

std::string UpperCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperCaseAscii(c);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerCaseAscii(a[i]) != LowerCaseAscii(b[i])) return false;
  return true;
}

char32_t UpperCaseOf(char32_t c) { return MapByRuns(UPPER_CASE_RUNS, c); }

char32_t LowerCaseOf(char32_t c) { return MapByRuns(LOWER_CASE_RUNS, c); }

std::string UpperCaseText(std::string_view text) { return MapText(text, UpperCaseOf); }

std::string LowerCaseText(std::string_view text) { return MapText(text, LowerCaseOf); }

// Counts byte by byte through Utf16Units. C3 A9 counts 1, and F0 9F 98 80 counts 2 because its
// lead byte is F0 or above.
size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += Utf16Units(static_cast<uint8_t>(c));
  return n;
}

void AppendEscapedControls(std::string& out, std::string_view text, bool keepTabs) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    // Bytes 0x80 and up also take this branch, which is where the C1 check runs. TAB takes it only
    // with keepTabs.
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
      // The remaining C0 controls and DEL, so 0x1B becomes \x1B.
      default:
        AppendHexByte(out, "\\x", b);
    }
  }
}

}  // namespace veltra
