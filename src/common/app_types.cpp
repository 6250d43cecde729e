#include "common/app_types.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace veltra {

namespace {

// What a lead byte b0 of a multi-byte sequence asks for: the sequence length and the range
// [lo, hi] of the byte after it (the later bytes are 80-BF). False when b0 leads none.
inline bool LeadByteShape(uint8_t b0, size_t& len, uint8_t& lo, uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len;
  uint8_t lo, hi;
  if (!LeadByteShape(b0, len, lo, hi)) return 0;
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<uint8_t>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

// Number of bytes that make up the longest prefix of a valid sequence at s[i]
// (at least 1): the "maximal subpart" replaced by one U+FFFD.
size_t InvalidSubpartLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t len;
  uint8_t lo, hi;
  if (!LeadByteShape(b0, len, lo, hi)) return 1;
  size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k;
}

}  // namespace

std::string TCode::SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = ValidSequenceLength(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += InvalidSubpartLength(s, i);
    }
  }
  return out;
}

void TCode::AppendString(TBytes& out, std::string_view s) {
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw ERangeError("text too long to encode");
  Append<int32_t>(out, static_cast<int32_t>(s.size()));
  const size_t n = out.size();
  out.resize(n + s.size());
  if (!s.empty()) std::memcpy(out.data() + n, s.data(), s.size());
}

TBytes TCode::BytesOf(std::string_view s) {
  TBytes out;
  out.reserve(4 + s.size());
  AppendString(out, s);
  return out;
}

std::string TCode::StringOf(std::span<const uint8_t> bytes, int32_t& offset) {
  int32_t pos = offset;
  const int32_t len = ValueOf<int32_t>(bytes, pos);
  if (len < 0) throw ERangeError(fmt::format("negative string length ({})", len));
  CheckRange(bytes.size(), pos, static_cast<size_t>(len));
  std::string s = SanitizeUtf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + pos, static_cast<size_t>(len)));
  offset = pos + len;
  return s;
}

std::vector<std::string> TCode::TrimValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    size_t b = 0, e = v.size();
    while (b < e && static_cast<uint8_t>(v[b]) <= 0x20) ++b;
    while (e > b && static_cast<uint8_t>(v[e - 1]) <= 0x20) --e;
    out.push_back(v.substr(b, e - b));
  }
  return out;
}

void TCode::CheckRange(size_t size, int64_t offset, size_t need) {
  // Offsets are signed 32-bit: the end of the value must also stay within that range.
  if (offset < 0 || static_cast<uint64_t>(offset) > size || need > size - static_cast<size_t>(offset) ||
      static_cast<uint64_t>(offset) + need > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw ERangeError(
        fmt::format("read past the end of data (offset {}, length {}, size {})", offset, need, size));
}

size_t TCode::RandomBelow(size_t bound) {
  // Not for secrets: the order of peers only needs to vary between runs.
  thread_local std::minstd_rand gen(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<size_t> dist(0, bound - 1);
  return dist(gen);
}

}  // namespace veltra
