#include "http/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "common/app_date_utils.h"
#include "common/app_intf.h"
#include "common/app_text.h"
#include "http/http_bulk_queue.h"
#include "net/net_byte_budget.h"
#include "net/net_socket_a.h"

namespace veltra {

namespace {

constexpr std::string_view CRLF = "\r\n";

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Splits at CR LF, at a lone CR and at a lone LF.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\r' || s[i] == '\n') {
      lines.emplace_back(s.substr(start, i - start));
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
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

TValuePair::TValuePair(std::string_view AName, std::string_view AValue)
    : Name(TrimText(AName)), Value(TrimText(AValue)) {}

void AddValuePair(TValuePairs& Pairs, std::string_view Name, std::string_view Value) {
  Pairs.emplace_back(Name, Value);
}

void ParseValuePairs(TValuePairs& Pairs, const std::vector<std::string>& Lines, char Separator) {
  for (const auto& line : Lines) {
    const size_t pos = line.find(Separator);
    if (pos == std::string::npos) continue;
    AddValuePair(Pairs, std::string_view(line).substr(0, pos), std::string_view(line).substr(pos + 1));
  }
}

std::string GetPairValue(const TValuePairs& Pairs, std::string_view Name) {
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
      if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
        out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
        i += 3;
        continue;
      }
      throw EHTTPError(400, "Bad Request", "Invalid percent escape in the request line");
    }
    out += (c == '+') ? ' ' : c;
    ++i;
  }
  return out;
}

void TRequest::Assign(std::string_view S) {
  std::vector<std::string> lines = SplitLines(S);
  Source = URLDecode(lines[0]);
  size_t headerLines = 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) ++headerLines;
  if (headerLines > MAX_HTTP_HEADER_COUNT)
    throw EHTTPError(431, "Request Header Fields Too Large", "Too many header lines");
  std::vector<std::string> headerText(std::make_move_iterator(lines.begin() + 1),
                                      std::make_move_iterator(lines.end()));
  ParseValuePairs(Header, headerText, ':');

  const std::vector<std::string_view> parts = SplitAt(Source, ' ');
  if (parts.size() < 3) throw EHTTPError(400, "Bad Request", "Malformed request line");
  Method = std::string(parts[0]);
  Protocol = std::string(parts[2]);
  const std::string target(parts[1]);
  Source = Method + " " + target;

  const std::vector<std::string_view> pieces = SplitAt(target, '?');
  Query = std::string(pieces[0]);
  if (pieces.size() > 1) {
    std::vector<std::string> params;
    for (auto p : SplitAt(pieces[1], '&')) params.emplace_back(p);
    ParseValuePairs(Params, params, '=');
  }
}

bool TRequest::Is(std::string_view AMethod, std::string_view AQuery, std::string_view AContentType) const {
  return SameTextAscii(Method, AMethod) && SameTextAscii(Query, AQuery) &&
         SameTextAscii(GetContentType(Header), AContentType);
}

// ---- response ------------------------------------------------------------------------------

void TResponse::ToDefault() {
  Protocol = "HTTP/1.1";
  SetResult(200, "OK");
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

namespace {

// Status line, headers and the blank line of a response.
std::string HeadText(const TResponse& Response) {
  std::string head = Response.Protocol + " " + std::to_string(Response.ResultCode) + " " + Response.ResultText;
  head += CRLF;
  head += ValuePairsToText(Response.Header);
  head += CRLF;
  return head;
}

}  // namespace

TBytes TResponse::ToBytes() const {
  const std::string head = HeadText(*this);
  TBytes out;
  out.reserve(head.size() + Content.size());
  out.assign(head.begin(), head.end());
  out.insert(out.end(), Content.begin(), Content.end());
  return out;
}

std::string TResponse::FormatHTTPDate(int64_t unixSeconds) { return veltra::FormatHTTPDate(unixSeconds); }

std::string TResponse::FormatHTTPDateNow() {
  // Formatted once a second per thread.
  thread_local int64_t cachedSecond = -1;
  thread_local std::string cachedText;
  const auto now = static_cast<int64_t>(std::time(nullptr));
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
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw EHTTPError(400, "Bad Request", "Invalid Content-Length");
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    const bool over = ec == std::errc::result_out_of_range || value > MAX_HTTP_BODY_SIZE;
    if (seen && (over != tooLarge || (!over && value != length)))
      throw EHTTPError(400, "Bad Request", "Conflicting Content-Length headers");
    seen = true;
    tooLarge = over;
    length = over ? 0 : value;
  }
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
  FCompleted = false;
  if (FDataType == TDataType::Header) {
    const uint8_t* base = FData.data() + FStart;
    const size_t n = Buffered();
    static constexpr uint8_t Delim[] = {13, 10, 13, 10};
    const uint8_t* end = base + n;
    const uint8_t* found = std::search(base + std::min(FSearchFrom, n), end, Delim, Delim + 4);
    if (found == end) {
      if (n >= MAX_HTTP_HEAD_SIZE + 4)
        throw EHTTPError(431, "Request Header Fields Too Large", "Request head too large");
      FSearchFrom = n >= 3 ? n - 3 : 0;
      return false;
    }
    const size_t i = static_cast<size_t>(found - base);
    if (i > MAX_HTTP_HEAD_SIZE)
      throw EHTTPError(431, "Request Header Fields Too Large", "Request head too large");
    FRequest = TRequest{};
    FRequest.Assign(std::string_view(reinterpret_cast<const char*>(base), i));
    FBodyLength = AnnouncedBodyLength(FRequest.Header);
    FStart += i + 4;
    FSearchFrom = 0;
    FDataType = TDataType::Body;
  }
  if (Buffered() < FBodyLength) return false;
  const auto first = FData.begin() + static_cast<std::ptrdiff_t>(FStart);
  FRequest.Content.assign(first, first + static_cast<std::ptrdiff_t>(FBodyLength));
  FStart += FBodyLength;
  FBodyLength = 0;
  FDataType = TDataType::Header;
  FCompleted = true;
  Compact();
  return true;
}

void THTTPStream::Compact() {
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
  if (SameTextAscii(Request.Protocol, "HTTP/1.0")) return true;
  for (const auto& h : Request.Header) {
    if (!SameTextAscii(h.Name, "Connection")) continue;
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
  if (E.RetryAfter().count() > 0) AddValuePair(response.Header, "Retry-After", std::to_string(E.RetryAfter().count()));
  nlohmann::ordered_json body;
  body["error"] = ErrorCodeOf(E.Code());
  body["message"] = E.Message();
  const std::string text = body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  response.SetJsonContent(TBytes(text.begin(), text.end()));
  AddValuePair(response.Header, "Content-Length", std::to_string(response.Content.size()));
  return response.ToBytes();
}

bool SendBelowPace(uint64_t Taken, std::chrono::milliseconds Elapsed, const THTTPLimits& Limits) {
  if (Elapsed < Limits.SendPaceGrace || Elapsed.count() <= 0) return false;
  // Taken / seconds < pace, in whole numbers.
  return Taken * 1000 < static_cast<uint64_t>(Limits.MinSendPace) * static_cast<uint64_t>(Elapsed.count());
}

static_assert(MAX_HTTP_ONE_ANSWER_BYTES <= MaxSendQueueBytes, "an answer the server sends fits the send queue");

// ---- the server ------------------------------------------------------------------------------

namespace {

// Connections refused by the caps are logged at most once in this span, with their count.
constexpr std::chrono::seconds HTTP_REFUSAL_LOG_INTERVAL{60};

// The refusal of an answer that finds no room in the answers' budget or its address's share
// now; What says how much it needed.
EHTTPError NoRoom(const std::string& What) {
  return EHTTPError(503, "Service Unavailable",
                    "No room for the answer in the HTTP answers' budget now (" + What + "); retry later",
                    HTTP_BUSY_RETRY_AFTER);
}

}  // namespace

// The HTTP side of one accepted connection. Received bytes are buffered and read on the
// socket thread; a complete request is answered there (Quick) or on a worker of its kind,
// one at a time per connection. Between requests the connection waits under a deadline.
class THTTPHandler : public std::enable_shared_from_this<THTTPHandler> {
 public:
  THTTPHandler(std::shared_ptr<TServerConnection> Client, std::weak_ptr<THTTPServerImpl> Server,
               asio::io_context& Context, const THTTPLimits& Limits, std::string Address,
               std::shared_ptr<TSharedByteBudget> Budget)
      : FClient(std::move(Client)),
        FServer(std::move(Server)),
        FLimits(Limits),
        FAddress(std::move(Address)),
        FContext(Context),
        FBudget(std::move(Budget)),
        FTimer(Context) {}

  const std::shared_ptr<TServerConnection>& Client() const { return FClient; }
  const std::string& Address() const { return FAddress; }
  // Opens the connection's account with the answer budget and counts its send queue there;
  // before the first receive.
  void Attach() {
    std::weak_ptr<TServerConnection> weakClient = FClient;
    FAccount = FBudget->Open(
        [weakClient] {
          if (auto client = weakClient.lock()) client->CloseSoon(HTTPAnswersCutText);
        },
        FAddress);
    std::weak_ptr<THTTPHandler> weak = weak_from_this();
    FClient->SetOnQueueCharge([weak](size_t Queued) {
      auto self = weak.lock();
      return !self || self->OnQueued(Queued);
    });
  }
  // Arms the deadline of the first request's head.
  void Begin() {
    std::lock_guard guard(FMutex);
    ArmLocked();
  }
  // Socket thread.
  void OnReceive(const TBytes& Bytes);
  // Stop or disconnect: no further requests are started, no deadline fires.
  void Shut() {
    std::lock_guard guard(FMutex);
    FClosed = true;
    CancelWaitLocked();
  }
  // The server stops: no further requests are started. True when no request is being
  // answered, so that the connection may close now; otherwise the worker closes it once
  // its answer is sent (a caller woken by the stop still gets its answer).
  bool ShutForStop() {
    std::lock_guard guard(FMutex);
    FClosed = true;
    CancelWaitLocked();
    // A connection whose answer waits for its client to take it reads nothing more.
    if (!FBusy || FAwaitingDrain.load()) return true;
    FCloseAfterAnswer = true;
    return false;
  }
  // Reads and answers the requests buffered so far; First is one already read. Where tells
  // the thread this runs on: Quick for a socket thread, else the worker pool of that kind.
  void Serve(std::shared_ptr<TRequest> First, TRequestKind Where);
  // Refused, disconnected or stopped.
  bool Closed() {
    std::lock_guard guard(FMutex);
    return FClosed;
  }

 private:
  // What the connection waits for, each under its own deadline. Send: the client to take
  // an answer (looked at every HTTP_SEND_CHECK_INTERVAL, cut after the send deadline
  // without progress); Linger: the server ended the connection, the client has the whole
  // answer, and the connection is closed unless the client does so first.
  enum class TPhase : uint8_t { None, Head, Body, Idle, Send, Linger };
  // How far the client has taken what was sent.
  // TooSlow: taking it, below the minimum pace.
  enum class TSendState : uint8_t { Sent, Taking, Stalled, TooSlow };
  using TTime = std::chrono::steady_clock::time_point;

  // FMutex held: the deadline of what the connection waits for now.
  void ArmLocked();
  // FMutex held: no deadline while a request is being answered. The timer is left to run:
  // a request costs no timer operation; the wait that fires finds no phase, or a later
  // deadline that it waits for in turn.
  void DisarmLocked() { FPhase = TPhase::None; }
  // FMutex held: a timer wait fires at or before At.
  void WaitUntilLocked(TTime At);
  void CancelWaitLocked() {
    FPhase = TPhase::None;
    ++FTimerGeneration;
    FTimerAt = TTime::max();
    FTimer.cancel();
  }
  void OnTimer(uint64_t Generation);
  // FMutex held: follows the client's progress in taking what was sent. Sent: every byte
  // acknowledged; Stalled: nothing taken for the send deadline.
  TSendState CheckSendLocked(TTime Now);
  // FMutex held: an answer of Size bytes was handed to the connection; one above
  // HTTP_SMALL_ANSWER_BYTES must be taken at the minimum pace.
  void PaceLocked(size_t Size) {
    FPaceSize = Size > HTTP_SMALL_ANSWER_BYTES ? Size : 0;
    if (FPaceSize > 0) FPaceFrom = std::chrono::steady_clock::now();
  }
  // FMutex held: waits for the client to take what was sent, looking again at the interval.
  void AwaitSendLocked(TTime Now) {
    FPhase = TPhase::Send;
    FDeadline = Now + HTTP_SEND_CHECK_INTERVAL;
    WaitUntilLocked(FDeadline);
  }
  // Answers with the refusal, then ends the connection.
  void Refuse(const EHTTPError& E);
  // The same for the request being served: nothing more is read, and what was reserved for
  // its answer is given back.
  void RefuseServing(const EHTTPError& E);
  // The steps of Serve, in the order one request takes them. Each step that returns false
  // has ended the request's path: the connection was handed over, refused, failed, or waits.
  //
  // Completes the next buffered request into Request; false when none is complete (the
  // connection waits for more under its deadline), the stream refused it, or it is closed.
  bool ReadRequest(TRequest& Request);
  // Hands the request to the workers of Kind; this connection's next request is read once it
  // is answered there.
  void HandOver(THTTPServerImpl& Server, TRequest Request, TRequestKind Kind);
  // Checks that the connection is still open and, on a worker, counts what building the
  // answer may hold against the budget before any work.
  bool Reserve(THTTPServerImpl& Server, const TRequest& Request, TRequestKind Where);
  // Builds the answer through the request event (a Quick request that would wait is handed
  // to the Ledger workers).
  bool Build(THTTPServerImpl& Server, TRequest& Request, TRequestKind Where, TResponse& Response);
  // Counts the built answer at its real size and hands it to the connection.
  // Sent: the answer's bytes.
  bool SendAnswer(TResponse& Response, bool Closes, size_t& Sent);
  // The request asked to close: the connection ends once the client has taken the answer.
  void EndAfterAnswer(size_t Sent);
  // True when the answer has left the send queue already, so the next request is read here;
  // else the connection waits for its client to take it (Resume reads on).
  bool AwaitAnswerTaken(size_t Sent);
  // Under the connection's send lock: the send queue now holds Queued bytes. A growth is the
  // answer counted since it was built moving into the queue, so it always fits. Once the
  // queue is empty, the requests read while an answer waited are taken up (Resume). False
  // refuses a growth that does not fit (a refusal's few bytes when the budget is full); a
  // connection the budget cut is closing already and is let be.
  bool OnQueued(size_t Queued) {
    bool charged;
    {
      std::lock_guard guard(FChargeMutex);
      if (Queued > FQueued) FPending = 0;
      FQueued = Queued;
      charged = FBudget->Charge(*FAccount, FPending + FQueued) || FAccount->Cut();
    }
    if (Queued == 0 && FAwaitingDrain.load()) {
      std::weak_ptr<THTTPHandler> weak = weak_from_this();
      asio::post(FContext, [weak] {
        if (auto self = weak.lock()) self->Resume();
      });
    }
    return charged;
  }
  // An answer of at most Bytes is about to be built, or was built: it counts against the
  // budget until it has left the send queue (a second call replaces the first count). False
  // when the budget (or the address's share) has no room for it: what an earlier call counted
  // is given back then, so the account holds the send queue alone.
  bool ChargeAnswer(size_t Bytes) {
    std::lock_guard guard(FChargeMutex);
    FPending = Bytes;
    if (FBudget->Charge(*FAccount, FPending + FQueued)) return true;
    FPending = 0;
    FBudget->Charge(*FAccount, FQueued);  // a shrink: never refused
    return false;
  }
  // What was reserved beyond the send queue is given back: the answer was handed to the
  // connection (what the system did not take at once counts in the send queue already, from
  // when the queue grew), or it will not be sent.
  void GiveBack() {
    std::lock_guard guard(FChargeMutex);
    if (FPending == 0) return;
    FPending = 0;
    FBudget->Charge(*FAccount, FQueued);
  }
  // Bytes reserved for the answer being built.
  size_t Pending() {
    std::lock_guard guard(FChargeMutex);
    return FPending;
  }
  // The send queue ran empty while the connection waited for it: its next request is read.
  void Resume() {
    if (!FAwaitingDrain.exchange(false)) return;  // taken up already
    if (!FClient->Connected()) {
      std::lock_guard guard(FMutex);
      FBusy = false;
      return;
    }
    Serve(nullptr, TRequestKind::Quick);
  }
  // The answer is queued: shut the sending side once it is out, close once the client has
  // taken it.
  void Finish();
  void Fail() {
    {
      std::lock_guard guard(FMutex);
      FClosed = true;
      FBusy = false;
    }
    GiveBack();
    FClient->Close();
  }

  std::shared_ptr<TServerConnection> FClient;
  std::weak_ptr<THTTPServerImpl> FServer;
  const THTTPLimits FLimits;
  const std::string FAddress;
  asio::io_context& FContext;  // of the connection's socket thread
  // The server's answer budget and this connection's account with it (set by Attach).
  const std::shared_ptr<TSharedByteBudget> FBudget;
  std::shared_ptr<TSharedByteBudget::TAccount> FAccount;
  // Guards the two counts; a leaf, taken under the connection's send lock.
  std::mutex FChargeMutex;
  size_t FPending = 0;  // bytes of a built answer not yet handed to the connection
  size_t FQueued = 0;   // bytes in the connection's send queue
  // An answer waits in the send queue: the next request is read once it has left (Resume).
  std::atomic<bool> FAwaitingDrain{false};
  std::mutex FMutex;  // everything below
  THTTPStream FStream;
  bool FBusy = false;      // a request of this connection is being read or answered
  bool FClosed = false;    // refused, ended, disconnected or stopped: nothing more is read
  bool FCloseAfterAnswer = false;  // stopped while answering: close once the answer is sent
  bool FAnswered = false;  // a request was answered: an empty buffer is an idle wait
  bool FFinishing = false;     // the server ends the connection once its answer is taken
  bool FSendTracking = false;  // an answer is going out: FSendTaken and FSendProgressAt hold
  uint64_t FSendTaken = 0;     // bytes the client had acknowledged at FSendProgressAt
  TTime FSendProgressAt{};     // when the client was last seen taking bytes
  // The answer under the minimum pace: its bytes (0: none, a small answer is not paced) and
  // when it was handed to the connection.
  size_t FPaceSize = 0;
  TTime FPaceFrom{};
  TPhase FPhase = TPhase::None;
  TTime FDeadline{};               // the end of FPhase
  TTime FTimerAt = TTime::max();   // when the pending timer wait fires; max: none pending
  uint64_t FTimerGeneration = 0;   // of the pending wait; a completion of another is stale
  asio::steady_timer FTimer;
};

class THTTPServerImpl : public std::enable_shared_from_this<THTTPServerImpl> {
 public:
  std::mutex FMutex;  // everything below
  uint16_t FPort = 0;
  TOnRequestEvent FOnRequest;
  TRequestKindEvent FOnRequestKind;
  TAnswerBoundEvent FOnAnswerBound;
  THTTPLogEvent FOnLog;
  THTTPLimits FLimits;
  // The two request events as Start found them: read without the lock by the socket and
  // worker threads of that run (the events are set before Start).
  TOnRequestEvent FServingOnRequest;
  TRequestKindEvent FServingOnRequestKind;
  TAnswerBoundEvent FServingOnAnswerBound;
  std::vector<std::unique_ptr<TSocketThreads>> FIOThreads;  // the first also accepts
  size_t FNextIO = 0;  // the socket thread of the next accepted connection
  // The two pools are set and taken under FPoolsMutex as well (held alone, before FMutex):
  // Post hands work over under its shared lock, so that hand-overs from several socket
  // threads do not wait on one another, nor on FMutex, while a worker is woken.
  std::shared_mutex FPoolsMutex;
  std::unique_ptr<asio::thread_pool> FWorkers;
  std::unique_ptr<THTTPBulkQueue> FBulkWorkers;
  std::unique_ptr<asio::thread_pool> FSubmitWorkers;
  std::shared_ptr<TSocketServer> FServer;
  std::unordered_map<TConnection*, std::shared_ptr<THTTPHandler>> FHandlers;
  std::unordered_map<std::string, size_t> FAddressCounts;  // open connections per remote address
  // Taken from FHandlers by Terminate, freed by Stop once no worker uses them.
  std::vector<std::shared_ptr<THTTPHandler>> FClosedHandlers;
  // The answer budget of the running server's connections (a new one per Start; a handler
  // keeps the one it was accepted under).
  std::shared_ptr<TSharedByteBudget> FAnswerBudget;
  std::atomic<bool> FRunning{false};  // written under FMutex; Post reads it without
  size_t FRefusedSinceLog = 0;
  std::chrono::steady_clock::time_point FRefusalLogged{};

  void DoLog(const std::string& S, TLevel Level) {
    THTTPLogEvent log;
    {
      std::lock_guard guard(FMutex);
      log = FOnLog;
    }
    if (log) log(S, Level);
  }

  // Socket and worker threads of a running server.
  void Answer(const TRequest& Request, TResponse& Response) {
    if (FServingOnRequest) FServingOnRequest(Request, Response);
  }

  void DoRequest(const TRequest& Request, TResponse& Response) {
    TOnRequestEvent onRequest;
    {
      std::lock_guard guard(FMutex);
      onRequest = FOnRequest;
    }
    if (onRequest) onRequest(Request, Response);
  }

  // Worker threads of a running server.
  size_t AnswerBound(const TRequest& Request) {
    return FServingOnAnswerBound ? FServingOnAnswerBound(Request) : 0;
  }

  // Socket and worker threads of a running server.
  TRequestKind KindOf(const TRequest& Request) {
    return FServingOnRequestKind ? FServingOnRequestKind(Request) : TRequestKind::Ledger;
  }

  // Hands work of the client at Address to the workers of its kind (the bulk workers take
  // it in that address's turn); false once the server is stopping.
  bool Post(TRequestKind Kind, const std::string& Address, std::function<void()> Work) {
    std::shared_lock pools(FPoolsMutex);
    if (!FRunning) return false;
    if (Kind == TRequestKind::Bulk) {
      if (!FBulkWorkers) return false;
      FBulkWorkers->Post(Address, std::move(Work));
      return true;
    }
    asio::thread_pool* pool = Kind == TRequestKind::Upstream ? FSubmitWorkers.get() : FWorkers.get();
    if (!pool) return false;
    asio::post(*pool, std::move(Work));
    return true;
  }

  // FMutex held.
  void CountRefusal(const std::string& Why) {
    ++FRefusedSinceLog;
    const auto now = std::chrono::steady_clock::now();
    if (FRefusalLogged != std::chrono::steady_clock::time_point{} && now - FRefusalLogged < HTTP_REFUSAL_LOG_INTERVAL)
      return;
    if (FOnLog)
      FOnLog("HTTP Server refused " + std::to_string(FRefusedSinceLog) + " connection(s): " + Why, TLevel::ERROR);
    FRefusedSinceLog = 0;
    FRefusalLogged = now;
  }

  // FMutex held: the socket moved to the io_context of the next socket thread.
  TSocket DealOutLocked(TSocket Socket) {
    asio::io_context& context = FIOThreads[FNextIO]->Context();
    FNextIO = (FNextIO + 1) % FIOThreads.size();
    if (&context == &FIOThreads.front()->Context()) return Socket;
    std::error_code ec;
    const auto protocol = Socket.local_endpoint(ec).protocol();
    if (ec) return Socket;  // gone already: its first receive ends it where it is
    const auto handle = Socket.release(ec);
    if (ec) return Socket;
    TSocket moved(context);
    moved.assign(protocol, handle, ec);
    if (ec) ::close(handle);  // the connection is lost; its first receive ends it
    return moved;
  }

  void OnAccept(TSocket Accepted) {
    std::error_code ec;
    const auto remote = Accepted.remote_endpoint(ec);
    const std::string address = ec ? std::string() : remote.address().to_string();
    std::lock_guard guard(FMutex);
    if (!FRunning) return;  // dropping the connection closes it
    TSocket socket = DealOutLocked(std::move(Accepted));
    asio::io_context& context = static_cast<asio::io_context&>(socket.get_executor().context());
    std::shared_ptr<TServerConnection> client = TServerConnection::Accept(std::move(socket));
    client->SetName("HTTP " + client->Name());
    // Beyond a cap the connection is closed at once: the client learns it from the close.
    if (FHandlers.size() >= FLimits.MaxConnections) {
      CountRefusal(std::to_string(FLimits.MaxConnections) + " connections are open");
      return;
    }
    size_t& fromAddress = FAddressCounts[address];
    if (fromAddress >= FLimits.MaxConnectionsPerAddress) {
      CountRefusal(std::to_string(FLimits.MaxConnectionsPerAddress) + " connections are open from " + address);
      return;
    }
    auto handler =
        std::make_shared<THTTPHandler>(client, weak_from_this(), context, FLimits, address, FAnswerBudget);
    handler->Attach();
    std::weak_ptr<THTTPHandler> weakHandler = handler;
    std::weak_ptr<THTTPServerImpl> weakServer = weak_from_this();
    client->SetOnReceive([weakHandler](TConnection&, const TBytes& Bytes) {
      if (auto h = weakHandler.lock()) h->OnReceive(Bytes);
    });
    client->SetOnDisconnect([weakServer](TConnection& Client) {
      if (auto s = weakServer.lock()) s->OnDisconnect(Client);
    });
    FHandlers.emplace(client.get(), handler);
    ++fromAddress;
    try {
      client->BeginReceive();
      handler->Begin();
    } catch (const std::exception& e) {
      // A client gone before its first receive (its socket is already closed) must not end
      // the accept loop: only this connection is dropped.
      ForgetLocked(client.get());
      handler->Shut();
      client->SetOnDisconnect(nullptr);
      if (FOnLog) FOnLog(client->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
    }
  }

  // FMutex held: removes a connection's handler and its count; the handler, when found.
  std::shared_ptr<THTTPHandler> ForgetLocked(TConnection* Client) {
    const auto it = FHandlers.find(Client);
    if (it == FHandlers.end()) return nullptr;
    std::shared_ptr<THTTPHandler> handler = std::move(it->second);
    FHandlers.erase(it);
    const auto count = FAddressCounts.find(handler->Address());
    if (count != FAddressCounts.end() && --count->second == 0) FAddressCounts.erase(count);
    return handler;
  }

  void OnDisconnect(TConnection& Client) {
    std::shared_ptr<THTTPHandler> handler;
    {
      std::lock_guard guard(FMutex);
      handler = ForgetLocked(&Client);
      if (!handler) return;  // already taken by Stop
    }
    handler->Shut();
    // The last reference may go on a worker that still answers a request.
  }

  void Start() {
    {
      std::lock_guard guard(FMutex);
      if (FRunning) return;
    }
    Stop();  // a server that was only terminated is joined first
    std::unique_lock pools(FPoolsMutex);
    std::lock_guard guard(FMutex);
    std::vector<std::unique_ptr<TSocketThreads>> io;
    for (size_t i = 0; i < HTTP_IO_THREADS; ++i) {
      io.push_back(std::make_unique<TSocketThreads>(1));
      io.back()->Start();
    }
    auto server = std::make_shared<TSocketServer>(io.front()->Context());
    server->SetName("HTTP Server");
    server->SetPort(FPort);
    server->SetOnLog(FOnLog);
    std::weak_ptr<THTTPServerImpl> weakServer = weak_from_this();
    server->SetOnAccept([weakServer](TSocket Socket) {
      if (auto s = weakServer.lock()) s->OnAccept(std::move(Socket));
    });
    FWorkers = std::make_unique<asio::thread_pool>(HTTP_WORKER_THREADS);
    FBulkWorkers = std::make_unique<THTTPBulkQueue>(HTTP_BULK_THREADS);
    FSubmitWorkers = std::make_unique<asio::thread_pool>(HTTP_SUBMIT_THREADS);
    FServingOnRequest = FOnRequest;
    FServingOnRequestKind = FOnRequestKind;
    FServingOnAnswerBound = FOnAnswerBound;
    FAnswerBudget = std::make_shared<TSharedByteBudget>(FLimits.AnswerBudget, FLimits.AnswerBudgetPerAddress,
                                                        HTTP_SMALL_ANSWER_BYTES);
    FIOThreads = std::move(io);
    FServer = server;
    FRunning = true;
    try {
      server->Start();
    } catch (...) {
      FRunning = false;
      FServer.reset();
      server.reset();
      FWorkers->join();
      FWorkers.reset();
      FBulkWorkers->Join();
      FBulkWorkers.reset();
      FSubmitWorkers->join();
      FSubmitWorkers.reset();
      FIOThreads.clear();
      throw;
    }
    FPort = server->Port();
  }

  // Closes the listener and every connection; requests being answered may still run.
  void Terminate() {
    std::shared_ptr<TSocketServer> server;
    std::unordered_map<TConnection*, std::shared_ptr<THTTPHandler>> handlers;
    {
      std::lock_guard guard(FMutex);
      if (!FRunning) return;
      FRunning = false;
      server = FServer;
    }
    // No new connections; OnAccept refuses the ones accepted meanwhile.
    server->Stop();
    {
      std::lock_guard guard(FMutex);
      handlers = std::move(FHandlers);
      FHandlers.clear();
      FAddressCounts.clear();
    }
    for (auto& [client, handler] : handlers) {
      handler->Client()->SetOnDisconnect(nullptr);
      if (handler->ShutForStop()) handler->Client()->Disconnect();
    }
    std::lock_guard guard(FMutex);
    for (auto& [client, handler] : handlers) FClosedHandlers.push_back(std::move(handler));
  }

  // Terminate, then waits for the requests being answered and frees everything.
  void Stop() {
    Terminate();
    std::unique_ptr<asio::thread_pool> workers;
    std::unique_ptr<THTTPBulkQueue> bulkWorkers;
    std::unique_ptr<asio::thread_pool> submitWorkers;
    std::vector<std::unique_ptr<TSocketThreads>> io;
    std::shared_ptr<TSocketServer> server;
    std::vector<std::shared_ptr<THTTPHandler>> handlers;
    {
      std::unique_lock pools(FPoolsMutex);
      std::lock_guard guard(FMutex);
      workers = std::move(FWorkers);
      bulkWorkers = std::move(FBulkWorkers);
      submitWorkers = std::move(FSubmitWorkers);
      io = std::move(FIOThreads);
      server = std::move(FServer);
    }
    // Requests being answered finish (their sends fail on the closed connections).
    if (workers) workers->join();
    if (bulkWorkers) bulkWorkers->Join();
    if (submitWorkers) submitWorkers->join();
    {
      std::lock_guard guard(FMutex);
      handlers = std::move(FClosedHandlers);
      FClosedHandlers.clear();
    }
    handlers.clear();
    server.reset();
    // The sockets are gone: the I/O threads may end.
    for (auto& threads : io) threads->Stop();
  }
};

void THTTPHandler::ArmLocked() {
  TPhase phase;
  if (FStream.DataType() == THTTPStream::TDataType::Body) {
    phase = TPhase::Body;
  } else if (FStream.Buffered() > 0 || !FAnswered) {
    phase = TPhase::Head;
  } else if (FClient->QueuedBytes() > 0) {
    // The client has not taken the answer yet: no idle wait before it has. (What the
    // system's send buffer holds is looked at when the idle deadline comes.)
    phase = TPhase::Send;
  } else {
    phase = TPhase::Idle;
  }
  if (phase == TPhase::Send && FPhase != TPhase::Send) {
    AwaitSendLocked(std::chrono::steady_clock::now());
    return;
  }
  // A deadline runs from the start of its phase: bytes that trickle in do not extend it.
  if (phase != FPhase) {
    FPhase = phase;
    FDeadline = std::chrono::steady_clock::now() + (phase == TPhase::Body   ? FLimits.BodyTimeout
                                                    : phase == TPhase::Head ? FLimits.HeadTimeout
                                                                            : FLimits.IdleTimeout);
  }
  // A wait that found the connection busy is taken up again here. An idle wait after an
  // answer under the pace looks at its client once the pace's grace has passed (the answer
  // may wait in the system's buffer).
  if (phase == TPhase::Idle && FPaceSize > 0)
    WaitUntilLocked(std::min(FDeadline, FPaceFrom + FLimits.SendPaceGrace));
  else
    WaitUntilLocked(FDeadline);
}

void THTTPHandler::WaitUntilLocked(TTime At) {
  if (FTimerAt <= At) return;  // the pending wait fires first and waits on from there
  FTimerAt = At;
  const uint64_t generation = ++FTimerGeneration;
  FTimer.expires_at(At);
  std::weak_ptr<THTTPHandler> weak = weak_from_this();
  FTimer.async_wait([weak, generation](const std::error_code& Error) {
    if (Error) return;
    if (auto self = weak.lock()) self->OnTimer(generation);
  });
}

THTTPHandler::TSendState THTTPHandler::CheckSendLocked(TTime Now) {
  const TConnection::TSendProgress progress = FClient->SendProgress();
  if (progress.Outstanding == 0) {
    FSendTracking = false;
    FPaceSize = 0;
    return TSendState::Sent;
  }
  if (!FSendTracking || progress.Taken != FSendTaken) {
    FSendTracking = true;
    FSendTaken = progress.Taken;
    FSendProgressAt = Now;
  }
  if (Now - FSendProgressAt >= FLimits.SendTimeout) return TSendState::Stalled;
  if (FPaceSize > 0) {
    // What is still outstanding is of this answer (the one before it left the queue before it
    // was built; what of it the system still holds only makes this answer look slower).
    const uint64_t taken = FPaceSize - std::min(progress.Outstanding, FPaceSize);
    if (SendBelowPace(taken, std::chrono::duration_cast<std::chrono::milliseconds>(Now - FPaceFrom), FLimits))
      return TSendState::TooSlow;
  }
  return TSendState::Taking;
}

void THTTPHandler::OnTimer(uint64_t Generation) {
  TPhase phase;
  TSendState cut = TSendState::Taking;  // Stalled or TooSlow: the client is disconnected
  {
    std::lock_guard guard(FMutex);
    if (Generation != FTimerGeneration) return;
    FTimerAt = TTime::max();
    phase = FPhase;
    if (phase == TPhase::None) return;  // the next phase arms again
    const TTime now = std::chrono::steady_clock::now();
    // Idle after an answer under the pace: its client is looked at once the grace has passed.
    const bool paceDue = phase == TPhase::Idle && FPaceSize > 0 && now >= FPaceFrom + FLimits.SendPaceGrace;
    if (now < FDeadline && !paceDue) {
      WaitUntilLocked(FDeadline);
      return;
    }
    if (paceDue && now < FDeadline) {
      const TSendState state = CheckSendLocked(now);
      if (state == TSendState::Sent) {
        WaitUntilLocked(FDeadline);
        return;
      }
      if (state == TSendState::Taking) {
        AwaitSendLocked(now);
        return;
      }
      cut = state;
    } else if (phase == TPhase::Send || phase == TPhase::Idle) {
      // An answer that the client is still taking is no idle wait.
      const TSendState state = CheckSendLocked(now);
      if (state == TSendState::Taking) {
        AwaitSendLocked(now);
        return;
      }
      if (state == TSendState::Sent && phase == TPhase::Send) {
        FPhase = FFinishing ? TPhase::Linger : TPhase::Idle;
        FDeadline = now + (FFinishing ? HTTP_CLOSE_LINGER : FLimits.IdleTimeout);
        WaitUntilLocked(FDeadline);
        return;
      }
      // Stalled or too slow, or idle for the whole deadline with the answer taken: closed
      // below.
      if (state != TSendState::Sent) cut = state;
    }
    const bool stalled = cut != TSendState::Taking;
    if (phase != TPhase::Linger && !stalled) {
      // A request being read or answered ends its wait when it is done (ArmLocked).
      if (FClosed || FBusy) return;
    }
    FClosed = true;
    FPhase = TPhase::None;
  }
  if (cut != TSendState::Taking) {
    if (auto server = FServer.lock())
      server->DoLog(FClient->Name() + (cut == TSendState::Stalled
                                           ? " closed: the client took nothing of its answer for " +
                                                 std::to_string(FLimits.SendTimeout.count()) + " ms"
                                           : " closed: the client takes its answer slower than " +
                                                 std::to_string(FLimits.MinSendPace) + " bytes a second"),
                    TLevel::INFO);
    FClient->Close();
    return;
  }
  if (phase == TPhase::Linger || phase == TPhase::Idle) {
    FClient->Close();
    return;
  }
  Refuse(EHTTPError(408, "Request Timeout",
                    phase == TPhase::Body ? "Request body not received in time"
                                          : "Request head not received in time"));
}

void THTTPHandler::OnReceive(const TBytes& Bytes) {
  bool overflow = false;
  {
    std::lock_guard guard(FMutex);
    if (FClosed) return;
    FStream.Append(Bytes);
    if (FStream.Buffered() > MAX_HTTP_BUFFERED_SIZE) {
      // A client that keeps sending while its request is being answered.
      FClosed = true;
      overflow = true;
    } else if (FBusy) {
      return;  // the request being answered reads these bytes next
    } else {
      FBusy = true;
    }
  }
  if (overflow) {
    if (auto server = FServer.lock())
      server->DoLog(
          FClient->Name() + " closed: more than " + std::to_string(MAX_HTTP_BUFFERED_SIZE) + " bytes unread",
          TLevel::INFO);
    FClient->Close();
    return;
  }
  Serve(nullptr, TRequestKind::Quick);
}

void THTTPHandler::Refuse(const EHTTPError& E) {
  if (auto server = FServer.lock())
    server->DoLog(FClient->Name() + " refused: " + std::to_string(E.Code()) + " " + E.Message(),
                  TLevel::INFO);
  FClient->Send(HTTPErrorResponse(E));
  Finish();
}

void THTTPHandler::RefuseServing(const EHTTPError& E) {
  GiveBack();
  {
    std::lock_guard guard(FMutex);
    FClosed = true;
    FBusy = false;
    DisarmLocked();
  }
  Refuse(E);
}

void THTTPHandler::Finish() {
  FClient->FinishSending();
  std::lock_guard guard(FMutex);
  FClosed = true;
  FFinishing = true;
  AwaitSendLocked(std::chrono::steady_clock::now());
}

void THTTPHandler::Serve(std::shared_ptr<TRequest> First, TRequestKind Where) {
  auto server = FServer.lock();
  if (!server) {
    std::lock_guard guard(FMutex);
    FBusy = false;
    return;
  }
  TRequest request;
  // A request handed over is served where it was handed: looked at again, it could be sent
  // back (the ledger's count is read only when that needs no wait).
  bool handedOver = First != nullptr;
  if (First) {
    request = std::move(*First);
  } else if (!ReadRequest(request)) {
    return;
  }
  while (true) {
    const TRequestKind kind = handedOver ? Where : server->KindOf(request);
    handedOver = false;
    if (kind != TRequestKind::Quick && kind != Where) {
      HandOver(*server, std::move(request), kind);
      return;
    }
    if (!Reserve(*server, request, Where)) return;
    const bool closes = ClosesConnection(request);
    TResponse response;
    if (!Build(*server, request, Where, response)) return;
    size_t sent = 0;
    if (!SendAnswer(response, closes, sent)) return;
    if (closes) {
      EndAfterAnswer(sent);
      return;
    }
    if (!AwaitAnswerTaken(sent)) return;
    if (!ReadRequest(request)) return;
  }
}

bool THTTPHandler::ReadRequest(TRequest& Request) {
  std::unique_lock guard(FMutex);
  if (FClosed) {
    FBusy = false;
    if (FCloseAfterAnswer) {
      guard.unlock();
      FClient->Close();
    }
    return false;
  }
  bool completed = false;
  try {
    completed = FStream.Next();
  } catch (const EHTTPError& e) {
    guard.unlock();
    RefuseServing(e);
    return false;
  } catch (const std::exception&) {
    // Out of memory and the like: the connection ends without an answer.
    guard.unlock();
    Fail();
    return false;
  }
  if (!completed) {
    FBusy = false;
    ArmLocked();
    return false;
  }
  DisarmLocked();
  Request = std::move(FStream.Request());
  FStream.Request() = TRequest{};
  return true;
}

void THTTPHandler::HandOver(THTTPServerImpl& Server, TRequest Request, TRequestKind Kind) {
  auto self = shared_from_this();
  auto next = std::make_shared<TRequest>(std::move(Request));
  if (Server.Post(Kind, FAddress, [self, next, Kind] { self->Serve(next, Kind); })) return;
  bool close;
  {
    std::lock_guard guard(FMutex);
    FBusy = false;
    close = FCloseAfterAnswer;
  }
  if (close) FClient->Close();
}

bool THTTPHandler::Reserve(THTTPServerImpl& Server, const TRequest& Request, TRequestKind Where) {
  // A connection closed meanwhile (by its client, a deadline or the answer budget) gets no
  // answer built.
  if (FAccount->Cut() || !FClient->Connected()) {
    Fail();
    return false;
  }
  // What building the answer may hold counts before it starts: an answer that finds no room
  // costs no work.
  if (Where == TRequestKind::Quick) return true;
  const size_t bound = Server.AnswerBound(Request);
  if (bound == 0 || ChargeAnswer(bound)) return true;
  RefuseServing(NoRoom("building the answer may hold " + std::to_string(bound) + " bytes"));
  return false;
}

bool THTTPHandler::Build(THTTPServerImpl& Server, TRequest& Request, TRequestKind Where,
                         TResponse& Response) {
  Response.ToDefault();
  // A long request (a history walk) ends early once the connection is closed: the client
  // went away or the server stops.
  const TCancelScope cancel([this] { return Closed(); });
  try {
    Server.Answer(Request, Response);
    return true;
  } catch (const EAnswerElsewhere& e) {
    if (Where == TRequestKind::Quick) {
      HandOver(Server, std::move(Request), TRequestKind::Ledger);
      return false;
    }
    Server.DoLog(FClient->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
  } catch (const std::exception& e) {
    // The request event answers its own failures; anything else ends the connection.
    Server.DoLog(FClient->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
  } catch (...) {
    Server.DoLog(FClient->Name() + " unknown failure", TLevel::ERROR);
  }
  Fail();
  return false;
}

bool THTTPHandler::SendAnswer(TResponse& Response, bool Closes, size_t& Sent) {
  if (Closes) AddValuePair(Response.Header, "Connection", "close");
  AddValuePair(Response.Header, "Content-Length", std::to_string(Response.Content.size()));
  const std::string head = HeadText(Response);
  const size_t size = head.size() + Response.Content.size();
  if (size > MAX_HTTP_ONE_ANSWER_BYTES) {
    GiveBack();
    RefuseServing(EHTTPError(500, "Internal Server Error",
                             "The answer of " + std::to_string(size) + " bytes is longer than the " +
                                 std::to_string(MAX_HTTP_ONE_ANSWER_BYTES) + " bytes one answer may take"));
    return false;
  }
  // A small answer with nothing reserved counts only for what stays in the send queue (room
  // for it is always made): one that leaves at once touches nothing shared.
  const bool counted = Pending() > 0 || size > HTTP_SMALL_ANSWER_BYTES;
  if (counted && !ChargeAnswer(size)) {
    RefuseServing(NoRoom("the answer takes " + std::to_string(size) + " bytes"));
    return false;
  }
  if (size <= HTTP_SMALL_ANSWER_BYTES) {
    TBytes bytes;
    bytes.reserve(size);
    bytes.assign(head.begin(), head.end());
    bytes.insert(bytes.end(), Response.Content.begin(), Response.Content.end());
    FClient->Send(std::move(bytes));
  } else {
    // The body moves into the send queue: the answer is never held twice.
    FClient->Send(TBytes(head.begin(), head.end()));
    FClient->Send(std::move(Response.Content));
  }
  TBytes().swap(Response.Content);
  GiveBack();
  Sent = size;
  return true;
}

void THTTPHandler::EndAfterAnswer(size_t Sent) {
  {
    std::lock_guard guard(FMutex);
    FClosed = true;
    FBusy = false;
    PaceLocked(Sent);
  }
  Finish();
}

bool THTTPHandler::AwaitAnswerTaken(size_t Sent) {
  std::lock_guard guard(FMutex);
  FAnswered = true;
  PaceLocked(Sent);
  // The next request is read once this answer has left the send queue: a client that
  // pipelines and does not read holds one answer, not one per request.
  FAwaitingDrain = true;
  if (!FClosed && FClient->QueuedBytes() > 0) {
    AwaitSendLocked(std::chrono::steady_clock::now());
    return false;
  }
  // The queue ran empty meanwhile: read on here, unless Resume took it up already.
  return FAwaitingDrain.exchange(false);
}

// ---- THTTPServer -----------------------------------------------------------------------------

THTTPServer::THTTPServer() : FImpl(std::make_shared<THTTPServerImpl>()) {}

THTTPServer::~THTTPServer() { Stop(); }

uint16_t THTTPServer::Port() const {
  std::lock_guard guard(FImpl->FMutex);
  return FImpl->FPort;
}

void THTTPServer::SetPort(uint16_t Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FPort = Value;
}

void THTTPServer::Start() { FImpl->Start(); }

void THTTPServer::Stop() { FImpl->Stop(); }

void THTTPServer::Terminate() { FImpl->Terminate(); }

void THTTPServer::SetOnRequest(TOnRequestEvent Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FOnRequest = std::move(Value);
}

void THTTPServer::SetOnLog(THTTPLogEvent Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FOnLog = std::move(Value);
}

void THTTPServer::SetOnRequestKind(TRequestKindEvent Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FOnRequestKind = std::move(Value);
}

void THTTPServer::SetOnAnswerBound(TAnswerBoundEvent Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FOnAnswerBound = std::move(Value);
}

void THTTPServer::SetLimits(const THTTPLimits& Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FLimits = Value;
}

size_t THTTPServer::ConnectionCount() const {
  std::lock_guard guard(FImpl->FMutex);
  return FImpl->FHandlers.size();
}

size_t THTTPServer::AnswerBytesHeld() const {
  std::lock_guard guard(FImpl->FMutex);
  return FImpl->FAnswerBudget ? FImpl->FAnswerBudget->Held() : 0;
}

void THTTPServer::DoLog(const std::string& S, TLevel Level) { FImpl->DoLog(S, Level); }

void THTTPServer::DoRequest(const TRequest& Request, TResponse& Response) {
  FImpl->DoRequest(Request, Response);
}

}  // namespace veltra
