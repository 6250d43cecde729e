#pragma once

// One HTTP/1.1 message as the server reads and writes it: the request head parsed into a
// plain record, the incremental reader of a connection's bytes (head up to CR LF CR LF, body
// by "Content-Length"), the response with its head and bytes, and the server's own refusals.
// Nothing here knows of sockets, threads or routes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_exceptions.h"
#include "common/app_types.h"

namespace veltra {

// ---- limits on what a client may send -----------------------------------------------------
// Bytes of a request head before its blank line (request line and header lines with their
// line ends). A longer head is answered 431 and the connection is closed.
inline constexpr size_t MAX_HTTP_HEAD_SIZE = 16 * 1024;
// Header lines of one request; more are answered 431 and the connection is closed.
inline constexpr size_t MAX_HTTP_HEADER_COUNT = 100;
// Bytes of one request body ("Content-Length"); a larger body is refused with 413 as soon as
// the head announces it, and the connection is closed. A token icon of at most 92,160 bytes
// travels as 184,320 hex digits, well inside this bound.
inline constexpr size_t MAX_HTTP_BODY_SIZE = 1024 * 1024;

// One header line or one query parameter.
struct TValuePair {
  std::string Name;
  std::string Value;

  TValuePair() = default;
  // Both texts trimmed of characters with codes up to 32 at both ends.
  TValuePair(std::string_view AName, std::string_view AValue);
  static TValuePair Create(std::string_view AName, std::string_view AValue) { return {AName, AValue}; }
  bool operator==(const TValuePair&) const = default;
};

using TValuePairs = std::vector<TValuePair>;

// Characters with codes up to 32 cut at both ends.
std::string TrimText(std::string_view s);

void AddValuePair(TValuePairs& Pairs, std::string_view Name, std::string_view Value);
// For each line in order: split at the first Separator (a line without one is skipped) into
// a trimmed name and value, and append the pair.
void ParseValuePairs(TValuePairs& Pairs, const std::vector<std::string>& Lines, char Separator);
// The value of the first pair whose name equals Name ignoring ASCII case; empty when none.
std::string GetPairValue(const TValuePairs& Pairs, std::string_view Name);
// Name, ": ", value and CR LF for each pair.
std::string ValuePairsToText(const TValuePairs& Pairs);
std::string GetContentType(const TValuePairs& Header);

// A request the server refuses (before it reaches the request event, or when its answer
// cannot be sent): answered with Code and Reason and a short JSON error body, then the
// connection is closed. RetryAfter, when not zero, is sent as "Retry-After".
class EHTTPError : public Exception {
 public:
  EHTTPError(uint16_t code, std::string reason, const std::string& msg,
             std::chrono::seconds retryAfter = std::chrono::seconds{0})
      : Exception(msg), FCode(code), FReason(std::move(reason)), FRetryAfter(retryAfter) {}
  uint16_t Code() const { return FCode; }
  const std::string& Reason() const { return FReason; }
  std::chrono::seconds RetryAfter() const { return FRetryAfter; }

 private:
  uint16_t FCode;
  std::string FReason;
  std::chrono::seconds FRetryAfter;
};

// URL decoding of a request line: "%" and two hex digits give that byte, "%%" gives "%",
// "+" gives a space, every other character stays. A "%" that starts neither raises
// EHTTPError 400.
std::string URLDecode(std::string_view s);

// One parsed request.
struct TRequest {
  std::string Source;    // method, one space, the request target (URL-decoded); for logging
  std::string Method;    // first word of the request line, as sent
  std::string Protocol;  // third word of the request line
  std::string Query;     // the path: the target up to its first "?"
  TValuePairs Params;    // query parameters, in order, duplicates kept
  TValuePairs Header;    // header lines, in order, duplicates kept
  TBytes Content;        // the body

  // Parses a request head (the bytes before CR LF CR LF) into this default record. A bad
  // percent escape, a request line of fewer than three words or more than
  // MAX_HTTP_HEADER_COUNT header lines raise EHTTPError.
  void Assign(std::string_view S);
  // Method, Query and the "Content-Type" header each equal the texts ignoring ASCII case.
  bool Is(std::string_view AMethod, std::string_view AQuery, std::string_view AContentType) const;
};

// One response.
struct TResponse {
  std::string Protocol;
  uint16_t ResultCode = 0;
  std::string ResultText;
  TValuePairs Header;  // sent in this order
  TBytes Content;

  // "HTTP/1.1", 200 "OK", headers "Server" = "nginx" and "Date" = now.
  void ToDefault();
  void SetResult(uint16_t Code, std::string_view Text);
  // Appends a "Content-Type" header (a second call appends a second one) and replaces Content.
  void SetContent(std::string_view ContentType, TBytes AContent);
  void SetJsonContent(TBytes AContent) { SetContent("application/json", std::move(AContent)); }
  // Status line, headers and the blank line.
  std::string HeadText() const;
  // Status line, headers, blank line, body.
  TBytes ToBytes() const;

  // IMF-fixdate of a UTC time in whole seconds since 1970: "Sun, 06 Nov 1994 08:49:37 GMT".
  static std::string FormatHTTPDate(int64_t unixSeconds);
  // The same of the current time.
  static std::string FormatHTTPDateNow();
};

// The incremental request reader of one connection.
class THTTPStream {
 public:
  enum class TDataType : uint8_t { Header, Body };

  // Appends the bytes, then completes at most one request (Next). Raises EHTTPError for a
  // request that breaks a limit or cannot be parsed; the stream is then unusable.
  bool Write(std::span<const uint8_t> Bytes);
  // Completes the next request from the bytes already buffered. True when one was
  // completed: it is in Request() until the next call.
  bool Next();
  // Appends the bytes without looking at them.
  void Append(std::span<const uint8_t> Bytes);

  bool Completed() const { return FCompleted; }
  const TRequest& Request() const { return FRequest; }
  TRequest& Request() { return FRequest; }
  size_t Buffered() const { return FData.size() - FStart; }
  TDataType DataType() const { return FDataType; }

 private:
  void Compact();

  bool FCompleted = false;
  TBytes FData;
  size_t FStart = 0;       // bytes before it are consumed
  size_t FSearchFrom = 0;  // where the next look for CR LF CR LF starts (relative to FStart)
  TDataType FDataType = TDataType::Header;
  size_t FBodyLength = 0;
  TRequest FRequest;
};

// The body length that a head announces: 0 without "Content-Length". Every "Content-Length"
// header must be the same decimal number; anything else raises EHTTPError 400, and a body
// above MAX_HTTP_BODY_SIZE raises EHTTPError 413. A "Transfer-Encoding" header raises
// EHTTPError 501 (bodies are delimited by "Content-Length" only).
size_t AnnouncedBodyLength(const TValuePairs& Header);

// The two cross-origin headers that every response carries, appended in this order:
// "Access-Control-Allow-Origin" = "*", "Access-Control-Allow-Methods" = "GET, POST".
void AddCrossOriginHeaders(TResponse& Response);
// True when the connection ends after the answer to this request: HTTP/1.0, or a
// "Connection" header naming "close".
bool ClosesConnection(const TRequest& Request);

// The complete response to a refused request: status, the "Server", "Date", the two
// cross-origin headers, "Connection: close", "Content-Type" and "Content-Length", and the body
// {"error":"BAD_REQUEST","message":...} (or REQUEST_TIMEOUT, PAYLOAD_TOO_LARGE,
// HEADERS_TOO_LARGE, INTERNAL_ERROR, NOT_IMPLEMENTED, SERVICE_UNAVAILABLE); "Retry-After"
// before the body's headers when the refusal names one.
TBytes HTTPErrorResponse(const EHTTPError& E);

}  // namespace veltra
