#include "http/http_server.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/app_date_utils.h"
#include "common/app_text.h"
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
    case 413:
      return "PAYLOAD_TOO_LARGE";
    case 431:
      return "HEADERS_TOO_LARGE";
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

TBytes TResponse::ToBytes() const {
  std::string head = Protocol + " " + std::to_string(ResultCode) + " " + ResultText;
  head += CRLF;
  head += ValuePairsToText(Header);
  head += CRLF;
  TBytes out(head.begin(), head.end());
  out.insert(out.end(), Content.begin(), Content.end());
  return out;
}

std::string TResponse::FormatHTTPDate(int64_t unixSeconds) { return veltra::FormatHTTPDate(unixSeconds); }

std::string TResponse::FormatHTTPDateNow() {
  return FormatHTTPDate(static_cast<int64_t>(std::time(nullptr)));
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

TBytes HTTPErrorResponse(const EHTTPError& E) {
  TResponse response;
  response.ToDefault();
  response.SetResult(E.Code(), E.Reason());
  AddValuePair(response.Header, "Connection", "close");
  nlohmann::ordered_json body;
  body["error"] = ErrorCodeOf(E.Code());
  body["message"] = E.Message();
  const std::string text = body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  response.SetJsonContent(TBytes(text.begin(), text.end()));
  AddValuePair(response.Header, "Content-Length", std::to_string(response.Content.size()));
  return response.ToBytes();
}

// ---- the server ------------------------------------------------------------------------------

namespace {

// Threads of the server's own io_context (socket I/O only; nothing there blocks).
constexpr size_t HTTP_IO_THREADS = 2;
// A refused request's connection is closed this long after its error response was queued
// (closing drops what is still queued), unless the client closes it first.
constexpr std::chrono::milliseconds HTTP_REFUSED_CLOSE_DELAY{1000};

}  // namespace

// The HTTP side of one accepted connection. Received bytes are buffered on the I/O thread;
// complete requests are read and answered on a worker thread, one at a time per connection.
class THTTPHandler : public std::enable_shared_from_this<THTTPHandler> {
 public:
  THTTPHandler(std::shared_ptr<TServerConnection> Client, std::weak_ptr<THTTPServerImpl> Server,
               asio::io_context& Context)
      : FClient(std::move(Client)), FServer(std::move(Server)), FCloseTimer(Context) {}

  const std::shared_ptr<TServerConnection>& Client() const { return FClient; }
  // I/O thread.
  void OnReceive(const TBytes& Bytes);
  // Stop: no further requests are started.
  void Shut() {
    std::lock_guard guard(FMutex);
    FClosed = true;
  }
  // The server stops: no further requests are started. True when no request is being
  // answered, so that the connection may close now; otherwise the worker closes it once
  // its answer is sent (a caller woken by the stop still gets its answer).
  bool ShutForStop() {
    std::lock_guard guard(FMutex);
    FClosed = true;
    if (!FBusy) return true;
    FCloseAfterAnswer = true;
    return false;
  }

 private:
  void Process();
  void Refuse(const EHTTPError& E);

  std::shared_ptr<TServerConnection> FClient;
  std::weak_ptr<THTTPServerImpl> FServer;
  std::mutex FMutex;  // FStream, FBusy, FClosed
  THTTPStream FStream;
  bool FBusy = false;              // a worker reads and answers this connection's requests
  bool FClosed = false;            // refused, disconnected or stopped: nothing more is read
  bool FCloseAfterAnswer = false;  // stopped while answering: close once the answer is sent
  asio::steady_timer FCloseTimer;
};

class THTTPServerImpl : public std::enable_shared_from_this<THTTPServerImpl> {
 public:
  std::mutex FMutex;  // everything below
  uint16_t FPort = 0;
  TOnRequestEvent FOnRequest;
  THTTPLogEvent FOnLog;
  std::unique_ptr<TSocketThreads> FIOThreads;
  std::unique_ptr<asio::thread_pool> FWorkers;
  std::shared_ptr<TSocketServer> FServer;
  std::unordered_map<TConnection*, std::shared_ptr<THTTPHandler>> FHandlers;
  // Taken from FHandlers by Terminate, freed by Stop once no worker uses them.
  std::vector<std::shared_ptr<THTTPHandler>> FClosedHandlers;
  bool FRunning = false;

  void DoLog(const std::string& S, TLevel Level) {
    THTTPLogEvent log;
    {
      std::lock_guard guard(FMutex);
      log = FOnLog;
    }
    if (log) log(S, Level);
  }

  void DoRequest(const TRequest& Request, TResponse& Response) {
    TOnRequestEvent onRequest;
    {
      std::lock_guard guard(FMutex);
      onRequest = FOnRequest;
    }
    if (onRequest) onRequest(Request, Response);
  }

  // Hands work to the worker pool; false once the server is stopping.
  bool Post(std::function<void()> Work) {
    std::lock_guard guard(FMutex);
    if (!FRunning || !FWorkers) return false;
    asio::post(*FWorkers, std::move(Work));
    return true;
  }

  void OnAccept(TSocket Socket) {
    std::shared_ptr<TServerConnection> client = TServerConnection::Accept(std::move(Socket));
    client->SetName("HTTP " + client->Name());
    std::lock_guard guard(FMutex);
    if (!FRunning) return;  // dropping the connection closes it
    if (FHandlers.size() >= MAX_HTTP_CONNECTIONS) {
      // Closed at once: the client learns it from the closed connection.
      if (FOnLog)
        FOnLog("HTTP Server refused a connection: " + std::to_string(MAX_HTTP_CONNECTIONS) +
                   " connections are open",
               TLevel::ERROR);
      return;
    }
    auto handler = std::make_shared<THTTPHandler>(client, weak_from_this(), FIOThreads->Context());
    std::weak_ptr<THTTPHandler> weakHandler = handler;
    std::weak_ptr<THTTPServerImpl> weakServer = weak_from_this();
    client->SetOnReceive([weakHandler](TConnection&, const TBytes& Bytes) {
      if (auto h = weakHandler.lock()) h->OnReceive(Bytes);
    });
    client->SetOnDisconnect([weakServer](TConnection& Client) {
      if (auto s = weakServer.lock()) s->OnDisconnect(Client);
    });
    FHandlers.emplace(client.get(), std::move(handler));
    try {
      client->BeginReceive();
    } catch (const std::exception& e) {
      // A client gone before its first receive (its socket is already closed) must not end
      // the accept loop: only this connection is dropped.
      FHandlers.erase(client.get());
      client->SetOnDisconnect(nullptr);
      if (FOnLog) FOnLog(client->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
    }
  }

  void OnDisconnect(TConnection& Client) {
    std::shared_ptr<THTTPHandler> handler;
    {
      std::lock_guard guard(FMutex);
      const auto it = FHandlers.find(&Client);
      if (it == FHandlers.end()) return;  // already taken by Stop
      handler = std::move(it->second);
      FHandlers.erase(it);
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
    std::lock_guard guard(FMutex);
    auto io = std::make_unique<TSocketThreads>(HTTP_IO_THREADS);
    io->Start();
    auto server = std::make_shared<TSocketServer>(io->Context());
    server->SetName("HTTP Server");
    server->SetPort(FPort);
    server->SetOnLog(FOnLog);
    std::weak_ptr<THTTPServerImpl> weakServer = weak_from_this();
    server->SetOnAccept([weakServer](TSocket Socket) {
      if (auto s = weakServer.lock()) s->OnAccept(std::move(Socket));
    });
    FWorkers = std::make_unique<asio::thread_pool>(HTTP_WORKER_THREADS);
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
      FIOThreads.reset();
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
    std::unique_ptr<TSocketThreads> io;
    std::shared_ptr<TSocketServer> server;
    std::vector<std::shared_ptr<THTTPHandler>> handlers;
    {
      std::lock_guard guard(FMutex);
      workers = std::move(FWorkers);
      io = std::move(FIOThreads);
      server = std::move(FServer);
    }
    // Requests being answered finish (their sends fail on the closed connections).
    if (workers) workers->join();
    {
      std::lock_guard guard(FMutex);
      handlers = std::move(FClosedHandlers);
      FClosedHandlers.clear();
    }
    handlers.clear();
    server.reset();
    // The sockets are gone: the I/O threads may end.
    if (io) io->Stop();
  }
};

void THTTPHandler::OnReceive(const TBytes& Bytes) {
  bool post = false;
  bool overflow = false;
  {
    std::lock_guard guard(FMutex);
    if (FClosed) return;
    FStream.Append(Bytes);
    if (FStream.Buffered() > MAX_HTTP_BUFFERED_SIZE) {
      // A client that keeps sending while its request is being answered.
      FClosed = true;
      overflow = true;
    } else if (!FBusy) {
      FBusy = true;
      post = true;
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
  if (!post) return;
  auto server = FServer.lock();
  auto self = shared_from_this();
  if (!server || !server->Post([self] { self->Process(); })) {
    std::lock_guard guard(FMutex);
    FBusy = false;
  }
}

void THTTPHandler::Refuse(const EHTTPError& E) {
  if (auto server = FServer.lock())
    server->DoLog(FClient->Name() + " refused: " + std::to_string(E.Code()) + " " + E.Message(),
                  TLevel::INFO);
  FClient->Send(HTTPErrorResponse(E));
  std::weak_ptr<THTTPHandler> weak = weak_from_this();
  std::lock_guard guard(FMutex);
  FCloseTimer.expires_after(HTTP_REFUSED_CLOSE_DELAY);
  FCloseTimer.async_wait([weak](const std::error_code& Error) {
    if (Error) return;
    if (auto self = weak.lock()) self->FClient->Close();
  });
}

void THTTPHandler::Process() {
  while (true) {
    TRequest request;
    {
      std::unique_lock guard(FMutex);
      if (FClosed) {
        FBusy = false;
        if (FCloseAfterAnswer) {
          guard.unlock();
          FClient->Close();
        }
        return;
      }
      bool completed = false;
      try {
        completed = FStream.Next();
      } catch (const EHTTPError& e) {
        FClosed = true;
        FBusy = false;
        guard.unlock();
        Refuse(e);
        return;
      } catch (const std::exception&) {
        // Out of memory and the like: the connection ends without an answer.
        FClosed = true;
        FBusy = false;
        guard.unlock();
        FClient->Close();
        return;
      }
      if (!completed) {
        FBusy = false;
        return;
      }
      request = std::move(FStream.Request());
      FStream.Request() = TRequest{};
    }
    auto server = FServer.lock();
    if (!server) return;
    TResponse response;
    response.ToDefault();
    try {
      server->DoRequest(request, response);
    } catch (const std::exception& e) {
      // The request event answers its own failures; anything else ends the connection.
      server->DoLog(FClient->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
      {
        std::lock_guard guard(FMutex);
        FClosed = true;
        FBusy = false;
      }
      FClient->Close();
      return;
    } catch (...) {
      server->DoLog(FClient->Name() + " unknown failure", TLevel::ERROR);
      {
        std::lock_guard guard(FMutex);
        FClosed = true;
        FBusy = false;
      }
      FClient->Close();
      return;
    }
    AddValuePair(response.Header, "Content-Length", std::to_string(response.Content.size()));
    FClient->Send(response.ToBytes());
  }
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

size_t THTTPServer::ConnectionCount() const {
  std::lock_guard guard(FImpl->FMutex);
  return FImpl->FHandlers.size();
}

void THTTPServer::DoLog(const std::string& S, TLevel Level) { FImpl->DoLog(S, Level); }

void THTTPServer::DoRequest(const TRequest& Request, TResponse& Response) {
  FImpl->DoRequest(Request, Response);
}

}  // namespace veltra
