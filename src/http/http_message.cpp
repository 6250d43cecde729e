/*
 * Parses HTTP/1.1 requests out of a connection's raw bytes and builds the bytes of responses,
 * including the JSON refusal sent for an EHTTPError. THTTPStream::Write appends bytes and calls
 * Next. Next finds CR LF CR LF, has TRequest::Assign parse the head, and asks AnnouncedBodyLength
 * for the body size. It then waits until that many bytes are buffered before copying the body into
 * the request. FStart, FSearchFrom and FDataType carry a half-read request across calls, so the
 * stream's bytes must be fed in order.
 */
#include "http/http_message.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/app_date_utils.h"
#include "common/app_text.h"

namespace veltra {

namespace {

constexpr std::string_view CRLF = "\r\n";

// The cast keeps bytes above 127 from turning negative, so they do not count as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Splits at CR LF, at a lone CR and at a lone LF.
std::vector<std::string> SplitLines(std::string_view s) {
  // The result always holds at least one element: "a\n" gives "a" and "", and "" gives one empty
  // line.
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\r' || s[i] == '\n') {
      lines.emplace_back(s.substr(start, i - start));
      // A CR followed by LF is consumed as one break, so "a\r\nb" gives two lines, not three.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  lines.emplace_back(s.substr(start));
  return lines;
}

// Splits at every occurrence of sep, keeping empty parts.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  // "a,,b" gives "a", "", "b". The views point into s, so s must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Any status not listed, such as 400 or 404, maps to BAD_REQUEST.
const char* ErrorCodeOf(uint16_t code) {
  switch (code) {
    case 408:
      return "REQUEST_TIMEOUT";
    case 413:
      return "PAYLOAD_TOO_LARGE";
    case 431:
      return "HEADERS_TOO_LARGE";
    case 500:
      return "INTERNAL_ERROR";
    case 501:
      return "NOT_IMPLEMENTED";
    case 503:
      return "SERVICE_UNAVAILABLE";
    default:
      return "BAD_REQUEST";
  }
}

}  // namespace

// ---- value pairs ----------------------------------------------------------------------------

std::string TrimText(std::string_view s) {
  // For example, " \tab \r" gives "ab", and an all-blank text gives "".
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

TValuePair::TValuePair(std::string_view AName, std::string_view AValue)
    : Name(TrimText(AName)), Value(TrimText(AValue)) {}

void AddValuePair(TValuePairs& Pairs, std::string_view Name, std::string_view Value) {
  // Appends through the trimming constructor; an existing pair of the same name is never replaced.
  Pairs.emplace_back(Name, Value);
}

void ParseValuePairs(TValuePairs& Pairs, const std::vector<std::string>& Lines, char Separator) {
  for (const auto& line : Lines) {
    // Only the first separator splits: "Host: a:80" gives "Host" and "a:80", and "x=1=2" gives "x"
    // and "1=2".
    const size_t pos = line.find(Separator);
    if (pos == std::string::npos) continue;
    AddValuePair(Pairs, std::string_view(line).substr(0, pos), std::string_view(line).substr(pos + 1));
  }
}

std::string GetPairValue(const TValuePairs& Pairs, std::string_view Name) {
  // A linear scan where the first match wins, so of duplicate headers the earliest counts.
  for (const auto& p : Pairs)
    if (SameTextAscii(p.Name, Name)) return p.Value;
  return {};
}

std::string ValuePairsToText(const TValuePairs& Pairs) {
  std::string out;
  for (const auto& p : Pairs) {
    out += p.Name;
    out += ": ";
    out += p.Value;
    out += CRLF;
  }
  return out;
}

std::string GetContentType(const TValuePairs& Header) { return GetPairValue(Header, "Content-Type"); }

// ---- request -------------------------------------------------------------------------------

std::string URLDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 1 < s.size() && s[i + 1] == '%') {
        out += '%';
        i += 2;
        continue;
      }
      // Two characters must follow the "%": "%41" gives 'A' (4*16+1 = 65), while "%4" at the end
      // or "%zz" falls through to the throw.
      if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
        out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
        i += 3;
        continue;
      }
      throw EHTTPError(400, "Bad Request", "Invalid percent escape in the request line");
    }
    // A '+' becomes a space anywhere in the decoded text, the path included.
    out += (c == '+') ? ' ' : c;
    ++i;
  }
  return out;
}

void TRequest::Assign(std::string_view S) {
  std::vector<std::string> lines = SplitLines(S);
  // lines[0] always exists (see SplitLines). Decoding runs before the split at spaces, '?' and
  // '&', so an encoded space, "+", "?" or "&" separates like a literal one.
  Source = URLDecode(lines[0]);
  size_t headerLines = 0;
  // Only non-empty lines count toward MAX_HTTP_HEADER_COUNT.
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) ++headerLines;
  if (headerLines > MAX_HTTP_HEADER_COUNT)
    throw EHTTPError(431, "Request Header Fields Too Large", "Too many header lines");
  std::vector<std::string> headerText(std::make_move_iterator(lines.begin() + 1),
                                      std::make_move_iterator(lines.end()));
  ParseValuePairs(Header, headerText, ':');

  const std::vector<std::string_view> parts = SplitAt(Source, ' ');
  // Words beyond the third are ignored: "GET /a HTTP/1.1 x" gives Protocol "HTTP/1.1".
  if (parts.size() < 3) throw EHTTPError(400, "Bad Request", "Malformed request line");
  Method = std::string(parts[0]);
  Protocol = std::string(parts[2]);
  const std::string target(parts[1]);
  // Source keeps the method and target but drops the protocol.
  Source = Method + " " + target;

  // In "/p?a=1&b", Query is "/p". The part "b" has no '=' and is skipped. Text after a second '?'
  // is not read.
  const std::vector<std::string_view> pieces = SplitAt(target, '?');
  Query = std::string(pieces[0]);
  if (pieces.size() > 1) {
    std::vector<std::string> params;
    for (auto p : SplitAt(pieces[1], '&')) params.emplace_back(p);
    ParseValuePairs(Params, params, '=');
  }
}

bool TRequest::Is(std::string_view AMethod, std::string_view AQuery, std::string_view AContentType) const {
  // An empty AContentType matches a request without "Content-Type", because GetPairValue then
  // returns "".
  return SameTextAscii(Method, AMethod) && SameTextAscii(Query, AQuery) &&
         SameTextAscii(GetContentType(Header), AContentType);
}

// ---- response ------------------------------------------------------------------------------

void TResponse::ToDefault() {
  Protocol = "HTTP/1.1";
  SetResult(200, "OK");
  // The pairs are appended, so calling ToDefault twice duplicates both headers.
  AddValuePair(Header, "Server", "nginx");
  AddValuePair(Header, "Date", FormatHTTPDateNow());
}

void TResponse::SetResult(uint16_t Code, std::string_view Text) {
  ResultCode = Code;
  ResultText = std::string(Text);
}

void TResponse::SetContent(std::string_view ContentType, TBytes AContent) {
  AddValuePair(Header, "Content-Type", ContentType);
  Content = std::move(AContent);
}

std::string TResponse::HeadText() const {
  std::string head = Protocol + " " + std::to_string(ResultCode) + " " + ResultText;
  head += CRLF;
  head += ValuePairsToText(Header);
  // Every header ends in CR LF, so with this line the head ends in CR LF CR LF.
  head += CRLF;
  return head;
}

TBytes TResponse::ToBytes() const {
  const std::string head = HeadText();
  TBytes out;
  out.reserve(head.size() + Content.size());
  out.assign(head.begin(), head.end());
  out.insert(out.end(), Content.begin(), Content.end());
  return out;
}

// The qualified name calls the namespace function, not this static member again.
std::string TResponse::FormatHTTPDate(int64_t unixSeconds) { return veltra::FormatHTTPDate(unixSeconds); }

std::string TResponse::FormatHTTPDateNow() {
  // Formatted once a second per thread.
  thread_local int64_t cachedSecond = -1;
  thread_local std::string cachedText;
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // Within one second the previous text is returned; thread_local state needs no lock.
  if (now != cachedSecond) {
    cachedText = FormatHTTPDate(now);
    cachedSecond = now;
  }
  return cachedText;
}

// ---- reading requests ----------------------------------------------------------------------

size_t AnnouncedBodyLength(const TValuePairs& Header) {
  bool seen = false;
  bool tooLarge = false;
  uint64_t length = 0;
  for (const auto& h : Header) {
    if (SameTextAscii(h.Name, "Transfer-Encoding"))
      throw EHTTPError(501, "Not Implemented", "Transfer-Encoding is not supported");
    if (!SameTextAscii(h.Name, "Content-Length")) continue;
    const std::string& v = h.Value;
    // Only ASCII digits pass, so "+5" and "-1" get 400. The value is already trimmed.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw EHTTPError(400, "Bad Request", "Invalid Content-Length");
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // "over" covers both a number too big for uint64_t and one above MAX_HTTP_BODY_SIZE.
    const bool over = ec == std::errc::result_out_of_range || value > MAX_HTTP_BODY_SIZE;
    // Two over-limit values never conflict with each other. "10" and "010" parse equal and are
    // accepted, while "10" and "11" raise 400.
    if (seen && (over != tooLarge || (!over && value != length)))
      throw EHTTPError(400, "Bad Request", "Conflicting Content-Length headers");
    seen = true;
    tooLarge = over;
    length = over ? 0 : value;
  }
  // The check comes after the loop, so a conflict or a Transfer-Encoding in a later header still
  // wins with its own status.
  if (tooLarge) throw EHTTPError(413, "Payload Too Large", "Request body too large");
  return static_cast<size_t>(length);
}

void THTTPStream::Append(std::span<const uint8_t> Bytes) {
  FData.insert(FData.end(), Bytes.begin(), Bytes.end());
}

bool THTTPStream::Write(std::span<const uint8_t> Bytes) {
  Append(Bytes);
  return Next();
}

bool THTTPStream::Next() {
  // Cleared on every call, so Completed reflects only the latest call.
  FCompleted = false;
  if (FDataType == TDataType::Header) {
    const uint8_t* base = FData.data() + FStart;
    const size_t n = Buffered();
    static constexpr uint8_t Delim[] = {13, 10, 13, 10};
    const uint8_t* end = base + n;
    const uint8_t* found = std::search(base + std::min(FSearchFrom, n), end, Delim, Delim + 4);
    if (found == end) {
      // A head of exactly MAX_HTTP_HEAD_SIZE bytes plus its 4-byte delimiter still fits. Once that
      // many bytes hold no delimiter, no head within the limit can follow.
      if (n >= MAX_HTTP_HEAD_SIZE + 4)
        throw EHTTPError(431, "Request Header Fields Too Large", "Request head too large");
      // Backs off 3 bytes so a delimiter split across writes is still found: with n = 10 ending in
      // "\r\n\r", the next search starts at 7.
      FSearchFrom = n >= 3 ? n - 3 : 0;
      return false;
    }
    const size_t i = static_cast<size_t>(found - base);
    if (i > MAX_HTTP_HEAD_SIZE)
      throw EHTTPError(431, "Request Header Fields Too Large", "Request head too large");
    // Assign expects a default record.
    FRequest = TRequest{};
    FRequest.Assign(std::string_view(reinterpret_cast<const char*>(base), i));
    FBodyLength = AnnouncedBodyLength(FRequest.Header);
    FStart += i + 4;
    FSearchFrom = 0;
    FDataType = TDataType::Body;
  }
  // A head announcing 0 bytes completes in the same call. Otherwise the stream waits in Body
  // state.
  if (Buffered() < FBodyLength) return false;
  const auto first = FData.begin() + static_cast<std::ptrdiff_t>(FStart);
  // Bytes after the body stay buffered for a pipelined request. Write completes only one request,
  // so the caller calls Next again for the rest.
  FRequest.Content.assign(first, first + static_cast<std::ptrdiff_t>(FBodyLength));
  FStart += FBodyLength;
  FBodyLength = 0;
  FDataType = TDataType::Header;
  FCompleted = true;
  Compact();
  return true;
}

void THTTPStream::Compact() {
  // Erases only once the consumed part is at least half the buffer: with 100 bytes, FStart 40
  // keeps them and FStart 50 erases.
  if (FStart == 0) return;
  if (FStart == FData.size()) {
    FData.clear();
    FStart = 0;
  } else if (FStart >= FData.size() / 2) {
    FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
}

void AddCrossOriginHeaders(TResponse& Response) {
  AddValuePair(Response.Header, "Access-Control-Allow-Origin", "*");
  AddValuePair(Response.Header, "Access-Control-Allow-Methods", "GET, POST");
}

bool ClosesConnection(const TRequest& Request) {
  // HTTP/1.0 closes even with a "Connection: keep-alive" header.
  if (SameTextAscii(Request.Protocol, "HTTP/1.0")) return true;
  for (const auto& h : Request.Header) {
    if (!SameTextAscii(h.Name, "Connection")) continue;
    // "keep-alive, Close" closes, since tokens are trimmed and compared ignoring case.
    for (std::string_view token : SplitAt(h.Value, ','))
      if (SameTextAscii(TrimText(token), "close")) return true;
  }
  return false;
}

TBytes HTTPErrorResponse(const EHTTPError& E) {
  TResponse response;
  response.ToDefault();
  response.SetResult(E.Code(), E.Reason());
  AddCrossOriginHeaders(response);
  AddValuePair(response.Header, "Connection", "close");
  // Only a positive number of seconds is sent.
  if (E.RetryAfter().count() > 0) AddValuePair(response.Header, "Retry-After", std::to_string(E.RetryAfter().count()));
  nlohmann::ordered_json body;
  body["error"] = ErrorCodeOf(E.Code());
  body["message"] = E.Message();
  // The dump is compact with non-ASCII escaped, and invalid UTF-8 in the message is replaced
  // instead of raising.
  const std::string text = body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  response.SetJsonContent(TBytes(text.begin(), text.end()));
  // Added last, after SetJsonContent has put "Content-Type" and the body in place.
  AddValuePair(response.Header, "Content-Length", std::to_string(response.Content.size()));
  return response.ToBytes();
}

}  // namespace veltra
