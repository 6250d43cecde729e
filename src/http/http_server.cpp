#include "http/http_server.h"

#include <atomic>
#include <memory>
#include <vector>

#include "common/app_intf.h"
#include "http/http_connection.h"
#include "http/http_server_impl.h"

namespace veltra {

namespace {

// Connections refused by the caps are logged at most once in this span, with their count.
constexpr std::chrono::seconds HTTP_REFUSAL_LOG_INTERVAL{60};

}  // namespace

bool THTTPServerImpl::Post(TRequestKind Kind, const std::string& Address, std::function<void()> Work) {
  std::shared_lock pools(FPoolsMutex);
  if (!FRunning) return false;
  if (Kind == TRequestKind::Bulk) {
    if (!FBulkWorkers) return false;
    FBulkWorkers->Post(Address, std::move(Work));
    return true;
  }
  THTTPWorkerPool* pool = Kind == TRequestKind::Upstream ? FSubmitWorkers.get() : FWorkers.get();
  if (!pool) return false;
  pool->Post(std::move(Work));
  return true;
}

void THTTPServerImpl::CountRefusal(const std::string& Why) {
  ++FRefusedSinceLog;
  const auto now = std::chrono::steady_clock::now();
  if (FRefusalLogged != std::chrono::steady_clock::time_point{} && now - FRefusalLogged < HTTP_REFUSAL_LOG_INTERVAL)
    return;
  if (FOnLog)
    FOnLog("HTTP Server refused " + std::to_string(FRefusedSinceLog) + " connection(s): " + Why, TLevel::ERROR);
  FRefusedSinceLog = 0;
  FRefusalLogged = now;
}

void THTTPServerImpl::OnAccept(TSocket Accepted) {
  std::error_code ec;
  const auto remote = Accepted.remote_endpoint(ec);
  const std::string address = ec ? std::string() : remote.address().to_string();
  std::lock_guard guard(FMutex);
  if (!FRunning) return;  // dropping the connection closes it
  // The socket was accepted onto the io_context of its socket thread.
  asio::io_context& context = static_cast<asio::io_context&>(Accepted.get_executor().context());
  std::shared_ptr<TServerConnection> client = TServerConnection::Accept(std::move(Accepted));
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
    // The first head's deadline runs from here; the first receive step runs on the
    // connection's own thread.
    handler->Begin();
    client->BeginReceive();
  } catch (const std::exception& e) {
    // A failure while the connection is set up (a client gone before its first receive ends
    // through that step instead) must not end the accept loop: only this connection is dropped.
    ForgetLocked(client.get());
    handler->Shut();
    client->SetOnDisconnect(nullptr);
    if (FOnLog) FOnLog(client->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
  }
}

std::shared_ptr<THTTPHandler> THTTPServerImpl::ForgetLocked(TConnection* Client) {
  const auto it = FHandlers.find(Client);
  if (it == FHandlers.end()) return nullptr;
  std::shared_ptr<THTTPHandler> handler = std::move(it->second);
  FHandlers.erase(it);
  const auto count = FAddressCounts.find(handler->Address());
  if (count != FAddressCounts.end() && --count->second == 0) FAddressCounts.erase(count);
  return handler;
}

void THTTPServerImpl::OnDisconnect(TConnection& Client) {
  std::shared_ptr<THTTPHandler> handler;
  {
    std::lock_guard guard(FMutex);
    handler = ForgetLocked(&Client);
    if (!handler) return;  // already taken by Stop
  }
  handler->Shut();
  // The last reference may go on a worker that still answers a request.
}

void THTTPServerImpl::Start() {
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
  // Connections are dealt out to the socket threads in turn, each accepted straight onto its
  // thread's io_context (the pool outlives the listener: Stop ends the accepts first).
  std::vector<asio::io_context*> contexts;
  for (const auto& threads : io) contexts.push_back(&threads->Context());
  auto next = std::make_shared<std::atomic<size_t>>(0);
  server->SetAcceptContext([contexts, next]() -> asio::io_context& {
    return *contexts[next->fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  });
  FWorkers = std::make_unique<THTTPWorkerPool>(HTTP_WORKER_THREADS);
  FBulkWorkers = std::make_unique<THTTPBulkQueue>(HTTP_BULK_THREADS);
  FSubmitWorkers = std::make_unique<THTTPWorkerPool>(HTTP_SUBMIT_THREADS);
  FServingOnRequest = FOnRequest;
  FServingOnRequestKind = FOnRequestKind;
  FServingOnAnswerBound = FOnAnswerBound;
  FServingOnLog = FOnLog;
  FServingOnAnswerBytes = FOnAnswerBytes;
  FAnswerBudget =
      THTTPAnswerAccount::NewBudget(FLimits.AnswerBudget, FLimits.AnswerBudgetPerAddress, HTTP_SMALL_ANSWER_BYTES);
  FIOThreads = std::move(io);
  FServer = server;
  FRunning = true;
  try {
    server->Start();
  } catch (...) {
    FRunning = false;
    FServer.reset();
    server.reset();
    FWorkers->Join();
    FWorkers.reset();
    FBulkWorkers->Join();
    FBulkWorkers.reset();
    FSubmitWorkers->Join();
    FSubmitWorkers.reset();
    FIOThreads.clear();
    throw;
  }
  FPort = server->Port();
}

void THTTPServerImpl::Terminate() {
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

void THTTPServerImpl::Stop() {
  Terminate();
  std::unique_ptr<THTTPWorkerPool> workers;
  std::unique_ptr<THTTPBulkQueue> bulkWorkers;
  std::unique_ptr<THTTPWorkerPool> submitWorkers;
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
  if (workers) workers->Join();
  if (bulkWorkers) bulkWorkers->Join();
  if (submitWorkers) submitWorkers->Join();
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

void THTTPServer::SetOnAnswerBytes(TAnswerBytesEvent Value) {
  std::lock_guard guard(FImpl->FMutex);
  FImpl->FOnAnswerBytes = std::move(Value);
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
