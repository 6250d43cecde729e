#pragma once

// What the endpoint groups of the JSON API share: the route handler type, the body and
// parameter readers, and the routines that write JSON replies.
//
// Body fields are read strictly: a text must be a JSON string, a number must be a JSON
// integer in the range of the wanted type. A number sent as a string, a negative number, a
// fraction or a value beyond the type's range is refused (EJSONException, "Value '<name>'
// is not ..."); nothing is wrapped or rounded.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/app_exceptions.h"
#include "common/app_intf.h"
#include "common/app_types.h"
#include "http/http_server.h"

namespace veltra {

// One route handler.
using TEndpointProc = std::function<void(const TRequest& Request, TResponse& Response)>;

// A method and path that no route serves.
class ENotSupportedException : public Exception {
  using Exception::Exception;
};

// The JSON reader's failures: a body that is not JSON, a missing field ("Value '<name>' not
// found"), a field of the wrong type or range.
class EJSONException : public Exception {
  using Exception::Exception;
};

// A valid JSON body that is not a JSON object.
class EInvalidCast : public Exception {
  using Exception::Exception;
};

// A text that is not the number it should be ("'<text>' is not a valid integer value").
class EConvertError : public Exception {
  using Exception::Exception;
};

using TJSONObject = nlohmann::json;
// Replies keep their members in the order in which they are added.
using TJSONReply = nlohmann::ordered_json;

class TEndpointsBase {
 public:
  virtual ~TEndpointsBase() = default;

  // Parses the request body as one JSON value that must be an object. An empty or
  // malformed body raises EJSONException, any other value EInvalidCast.
  static TJSONObject ParseBody(const TBytes& Data);
};

// ---- typed reads of body fields -----------------------------------------------------------
// The member itself; EJSONException "Value '<name>' not found" when absent.
const TJSONObject& ReadValue(const TJSONObject& Obj, std::string_view Name);
// A JSON string.
std::string ReadText(const TJSONObject& Obj, std::string_view Name);
// Default when absent or JSON null.
std::string ReadText(const TJSONObject& Obj, std::string_view Name, const std::string& Default);
// A JSON integer from 0 to 2^64 - 1.
uint64_t ReadUInt64(const TJSONObject& Obj, std::string_view Name);
// Default when absent.
uint64_t ReadUInt64(const TJSONObject& Obj, std::string_view Name, uint64_t Default);
// A JSON integer from 0 to 255.
uint8_t ReadUInt8(const TJSONObject& Obj, std::string_view Name);
// The text of a value that must be a JSON string.
std::string TextOf(const TJSONObject& Value, std::string_view Name);
uint64_t UInt64Of(const TJSONObject& Value, std::string_view Name);

// ---- query parameters ----------------------------------------------------------------------
// The first parameter of that name (ASCII case ignored); empty when absent.
std::string QueryParam(const TRequest& Request, std::string_view Name);
// As QueryParam; an empty or absent value raises EValidError "request parameters error".
std::string RequiredParam(const TRequest& Request, std::string_view Name);
// A decimal 32-bit signed integer; Default for anything else (also when absent).
int32_t IntParam(const TRequest& Request, std::string_view Name, int32_t Default);
// The strict conversion of a text to a signed 64-bit integer (optional sign, decimal
// digits); EConvertError "'<text>' is not a valid integer value" otherwise.
int64_t StrToInt64(const std::string& Text);

// The ticker upper-cased as the mint stores it (UpperCaseText: Unicode's simple mapping).
std::string UpperTicker(std::string_view Ticker);

// The node core for a handler; EServiceUnavailable "Not synchronized" once it is gone.
std::shared_ptr<IAppCore> Core();

// ---- list answers ----------------------------------------------------------------------------
// Rows a list route gives when "rows" is absent or not a number.
inline constexpr int32_t HTTP_DEFAULT_LIST_ROWS = 20;
// Bytes that building one row of a list answer (/coins/transfers, /coins/transfers/user,
// /blocks) holds at most: while the list is written, the node core's record of it (a
// transfer: about 420 bytes and 200 of hash and address texts) and the room of its JSON text
// (HTTP_TRANSFER_TEXT_BYTES); afterwards, with the records freed, the text twice while the
// answer is handed to the connection. A list of N rows counts N times this in the HTTP
// answers' budget before it is built, so that 200,000 rows (a 54 MB answer) fit beside one
// such answer already held.
inline constexpr size_t HTTP_LIST_ROW_BYTES = 1024;
// The most rows one list answer gives: a request for more is refused at once with 400 and
// "NOT_SUPPORTED", naming this number, before anything is built. Its build counts at most
// 100,000 x HTTP_LIST_ROW_BYTES (98 MiB), inside one address's share of the HTTP answers'
// budget, and its text (about 27 MB of transfers) inside the bytes one answer may take.
inline constexpr int64_t HTTP_MAX_LIST_ROWS = 100000;
// A list request whose rows may hold this many bytes or more (1,024 rows, never more than
// the ledger holds) is Bulk: built on the bulk workers, so that short pages are never kept
// waiting behind big builds.
inline constexpr size_t HTTP_BULK_ANSWER_BYTES = 1024 * 1024;
// The JSON text of one listed transfer without rewards (and its comma) takes at most this
// many bytes (usually about 270); the text of a list is given room for its rows at once.
inline constexpr size_t HTTP_TRANSFER_TEXT_BYTES = 340;
static_assert(HTTP_MAX_LIST_ROWS * HTTP_LIST_ROW_BYTES <= MAX_HTTP_ANSWER_BYTES_PER_ADDRESS);
static_assert(HTTP_MAX_LIST_ROWS * HTTP_TRANSFER_TEXT_BYTES < MAX_HTTP_ONE_ANSWER_BYTES);

// ---- replies -------------------------------------------------------------------------------
// Compact serialisation in pure ASCII (every character outside it as a \u escape).
TBytes JSONToBytes(const TJSONReply& Obj);
TBytes PairToJSON(const std::string& Name, const std::string& Value);
TBytes HashToJSON(const std::string& Hash);
TBytes ErrorToJSON(const std::string& Code, const std::string& Message);
// Pieces of JSON text appended to Out exactly as JSONToBytes writes the same values, for
// replies written without a JSON tree (a list's rows): a string quoted and escaped, an
// integer in decimal.
void AppendJSONString(TBytes& Out, std::string_view Text);
void AppendJSONNumber(TBytes& Out, uint64_t Value);
void AppendJSONNumber(TBytes& Out, int64_t Value);

}  // namespace veltra
