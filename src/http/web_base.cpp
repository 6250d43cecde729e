/*
 * Reads typed values out of parsed JSON bodies and query parameters, and writes JSON reply bytes.
 * Each Read* function finds the member and passes it to TextOf or UIntOf, which check the JSON
 * type before converting; a missing, mistyped or out-of-range value raises the node's exception
 * naming the field. The Append* functions write reply pieces straight into a byte buffer, in the
 * same form as JSONToBytes, for replies built without a JSON tree.
 */
#include "http/web_base.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/app_text.h"

namespace veltra {

namespace {

const TJSONObject* FindMember(const TJSONObject& Obj, std::string_view Name) {
  const auto it = Obj.find(Name);
  return it == Obj.end() ? nullptr : &*it;
}

[[noreturn]] void NotA(std::string_view Name, const char* what) {
  throw EJSONException("Value '" + std::string(Name) + "' is not " + what);
}

// ReadUInt8 with 300 passes the type check as number_unsigned but fails against Max 255; with -1
// it fails the type check as number_integer.
uint64_t UIntOf(const TJSONObject& Value, std::string_view Name, uint64_t Max, const char* what) {
  // A non-negative integer parses as number_unsigned; negatives are number_integer and
  // fractions or values beyond 2^64 - 1 are number_float.
  if (!Value.is_number_unsigned()) NotA(Name, what);
  const uint64_t v = Value.get<uint64_t>();
  if (v > Max) NotA(Name, what);
  return v;
}

}  // namespace

TJSONObject TEndpointsBase::ParseBody(const TBytes& Data) {
  TJSONObject value;
  try {
    // An empty body also raises parse_error here and so becomes EJSONException.
    value = TJSONObject::parse(Data.begin(), Data.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own text quotes the bytes it read; the body may carry a private key,
    // so only the position is reported.
    throw EJSONException("Invalid JSON body at byte " + std::to_string(e.byte));
  }
  // A body such as "[1]" or "5" parses but is refused here.
  if (!value.is_object()) throw EInvalidCast("Invalid class typecast: the JSON body is not an object");
  return value;
}

const TJSONObject& ReadValue(const TJSONObject& Obj, std::string_view Name) {
  const TJSONObject* v = FindMember(Obj, Name);
  if (!v) throw EJSONException("Value '" + std::string(Name) + "' not found");
  return *v;
}

std::string TextOf(const TJSONObject& Value, std::string_view Name) {
  if (!Value.is_string()) NotA(Name, "a string");
  return Value.get<std::string>();
}

uint64_t UInt64Of(const TJSONObject& Value, std::string_view Name) {
  return UIntOf(Value, Name, std::numeric_limits<uint64_t>::max(), "an unsigned 64-bit integer");
}

std::string ReadText(const TJSONObject& Obj, std::string_view Name) {
  return TextOf(ReadValue(Obj, Name), Name);
}

std::string ReadText(const TJSONObject& Obj, std::string_view Name, const std::string& Default) {
  const TJSONObject* v = FindMember(Obj, Name);
  // JSON null counts as absent here, whereas the defaulted ReadUInt64 below takes only absence: a
  // null there reaches UInt64Of and raises.
  if (!v || v->is_null()) return Default;
  return TextOf(*v, Name);
}

uint64_t ReadUInt64(const TJSONObject& Obj, std::string_view Name) {
  return UInt64Of(ReadValue(Obj, Name), Name);
}

uint64_t ReadUInt64(const TJSONObject& Obj, std::string_view Name, uint64_t Default) {
  const TJSONObject* v = FindMember(Obj, Name);
  if (!v) return Default;
  return UInt64Of(*v, Name);
}

uint8_t ReadUInt8(const TJSONObject& Obj, std::string_view Name) {
  // The narrowing cannot lose bits, since UIntOf has already refused anything above 255.
  return static_cast<uint8_t>(UIntOf(ReadValue(Obj, Name), Name, 255, "an unsigned 8-bit integer"));
}

std::string QueryParam(const TRequest& Request, std::string_view Name) {
  return GetPairValue(Request.Params, Name);
}

std::string RequiredParam(const TRequest& Request, std::string_view Name) {
  std::string v = QueryParam(Request, Name);
  // An empty value counts as absent, so "?name=" raises as well.
  if (v.empty()) throw EValidError("request parameters error");
  return v;
}

int32_t IntParam(const TRequest& Request, std::string_view Name, int32_t Default) {
  const std::string text = QueryParam(Request, Name);
  if (text.empty()) return Default;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // The dereference is reached only with non-empty text; "+12" gives 12, and a lone "+" leaves
  // first == last and gives Default.
  if (*first == '+') ++first;  // from_chars takes "-" but not "+"
  int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // Trailing characters ("12a", ptr != last) or a value out of int32 range (result_out_of_range)
  // give Default rather than raising.
  if (ec != std::errc() || ptr != last || first == last) return Default;
  return value;
}

int64_t StrToInt64(const std::string& Text) {
  const char* first = Text.data();
  const char* last = Text.data() + Text.size();
  // The empty check comes before the dereference; empty text then fails the check below and
  // raises.
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || ptr != last)
    throw EConvertError("'" + Text + "' is not a valid integer value");
  return value;
}

std::string UpperTicker(std::string_view Ticker) { return UpperCaseText(Ticker); }

std::shared_ptr<IAppCore> Core() {
  auto core = AppCore();
  // AppCore yields null once the core is gone, which handlers see as this exception.
  if (!core) throw EServiceUnavailable("Not synchronized");
  return core;
}

TBytes JSONToBytes(const TJSONReply& Obj) {
  const std::string text = Obj.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return TBytes(text.begin(), text.end());
}

TBytes PairToJSON(const std::string& Name, const std::string& Value) {
  TJSONReply obj = TJSONReply::object();
  obj[Name] = Value;
  return JSONToBytes(obj);
}

TBytes HashToJSON(const std::string& Hash) { return PairToJSON("hash", Hash); }

TBytes ErrorToJSON(const std::string& Code, const std::string& Message) {
  TJSONReply obj = TJSONReply::object();
  obj["error"] = Code;
  obj["message"] = Message;
  return JSONToBytes(obj);
}

void AppendJSONString(TBytes& Out, std::string_view Text) {
  // Printable ASCII other than the quote and the backslash is written as it is; a string
  // with anything else (rare in a reply) is escaped by the JSON library itself.
  const bool plain = std::all_of(Text.begin(), Text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  });
  if (!plain) {
    const std::string text = TJSONReply(Text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    Out.insert(Out.end(), text.begin(), text.end());
    return;
  }
  Out.push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(Text.data());
  Out.insert(Out.end(), bytes, bytes + Text.size());
  Out.push_back('"');
}

namespace {

template <typename T>
void AppendDecimal(TBytes& Out, T Value) {
  // 24 chars always suffice: uint64 max has 20 digits, and int64 min is 19 digits plus the sign.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, Value).ptr;
  Out.insert(Out.end(), text, end);
}

}  // namespace

void AppendJSONNumber(TBytes& Out, uint64_t Value) { AppendDecimal(Out, Value); }

void AppendJSONNumber(TBytes& Out, int64_t Value) { AppendDecimal(Out, Value); }

}  // namespace veltra
