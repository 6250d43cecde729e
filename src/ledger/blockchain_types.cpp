/*
 * Converts a token between its fields and its byte form, and an amount between integer units and
 * decimal text scaled by the token's Digits. ToBytes and From write and read the fields in the
 * same order (Ticker before Name), so a change to one must be made in the other too.
 */
#include "ledger/blockchain_types.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace veltra {

TBytes TToken::ToBytes() const {
  TBytes out;
  // The reserve is only a size hint; the coded strings add their own lengths.
  out.reserve(53 + Ticker.size() + Name.size() + Description.size() + IconURL.size());
  TCode::Append<uint64_t>(out, Id);
  TCode::AppendString(out, Ticker);
  TCode::AppendString(out, Name);
  TCode::Append<uint8_t>(out, Digits);
  TCode::Append<double>(out, ExRate);
  TCode::AppendString(out, Description);
  TCode::AppendString(out, IconURL);
  TCode::Append<TAddress>(out, AddressOwner);
  return out;
}

TToken TToken::From(std::span<const uint8_t> bytes, int32_t& offset) {
  // The fields are read through a local position and offset is written only after the last one, so
  // a read that raises midway leaves offset where it was.
  int32_t pos = offset;
  TToken token;
  token.Id = TCode::ValueOf<uint64_t>(bytes, pos);
  token.Ticker = TCode::StringOf(bytes, pos);
  token.Name = TCode::StringOf(bytes, pos);
  token.Digits = TCode::ValueOf<uint8_t>(bytes, pos);
  token.ExRate = TCode::ValueOf<double>(bytes, pos);
  token.Description = TCode::StringOf(bytes, pos);
  token.IconURL = TCode::StringOf(bytes, pos);
  token.AddressOwner = TCode::ValueOf<TAddress>(bytes, pos);
  offset = pos;
  return token;
}

std::string TToken::ToString(uint64_t amount, bool withName) const {
  std::string text = std::to_string(amount);
  // Worked case with Digits 2: amount 5 gives "5", padded to "005", then the point goes before the
  // last two digits: "0.05".
  if (text.size() < size_t{Digits} + 1) text.insert(0, size_t{Digits} + 1 - text.size(), '0');
  text.insert(text.size() - Digits, 1, '.');
  if (withName) text += " " + Name;
  return text;
}

uint64_t TToken::ToAmount(const std::string& s) const {
  std::string text = s;
  size_t intLength = text.size();
  const size_t separator = text.find_first_of(".,");
  if (separator != std::string::npos) {
    intLength = separator;
    text.erase(separator, 1);
  }
  // Worked case with Digits 2: "1.239" loses its point to give "1239" with intLength 1, gains
  // "00", and is cut to 3 characters: "123". "7" becomes "700".
  text.append(Digits, '0');
  text.resize(intLength + Digits);

  // A whole number in the signed 64-bit range; amounts cannot be negative.
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // Empty text is refused here. Because from_chars also accepts a minus sign, the digit test on
  // the first character is what refuses "-0", whose value is not below zero.
  if (first == last || error != std::errc() || end != last || value < 0 ||
      !std::isdigit(static_cast<unsigned char>(*first)))
    Fail(fmt::format("'{}' is not a valid integer value", text));
  return static_cast<uint64_t>(value);
}

}  // namespace veltra
