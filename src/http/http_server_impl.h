#pragma once

// The server behind THTTPServer: the listener and the socket threads, the connections dealt
// out to them with their caps (in all and per address), the worker pools that requests are
// handed to, and the answer budget of a run. Its connections (THTTPHandler) reach it through
// a weak pointer.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/http_bulk_queue.h"
#include "http/http_server.h"
#include "http/http_worker_pool.h"
#include "net/net_byte_budget.h"
#include "net/net_socket_a.h"

namespace veltra {

class THTTPHandler;

class THTTPServerImpl : public std::enable_shared_from_this<THTTPServerImpl> {
 public:
  std::mutex FMutex;  // everything below
  uint16_t FPort = 0;
  TOnRequestEvent FOnRequest;
  TRequestKindEvent FOnRequestKind;
  TAnswerBoundEvent FOnAnswerBound;
  TAnswerBytesEvent FOnAnswerBytes;
  THTTPLogEvent FOnLog;
  THTTPLimits FLimits;
  // The request events and the log as Start found them: read without the lock by the socket
  // and worker threads of that run (the events are set before Start).
  TOnRequestEvent FServingOnRequest;
  TRequestKindEvent FServingOnRequestKind;
  TAnswerBoundEvent FServingOnAnswerBound;
  THTTPLogEvent FServingOnLog;
  TAnswerBytesEvent FServingOnAnswerBytes;
  std::vector<std::unique_ptr<TSocketThreads>> FIOThreads;  // the first also accepts
  // The two pools are set and taken under FPoolsMutex as well (held alone, before FMutex):
  // Post hands work over under its shared lock, so that hand-overs from several socket
  // threads do not wait on one another, nor on FMutex, while a worker is woken.
  std::shared_mutex FPoolsMutex;
  std::unique_ptr<THTTPWorkerPool> FWorkers;
  std::unique_ptr<THTTPBulkQueue> FBulkWorkers;
  std::unique_ptr<THTTPWorkerPool> FSubmitWorkers;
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

  // Socket and worker threads of a running server: a line about a request being served.
  void LogServing(const std::string& S, TLevel Level) {
    if (FServingOnLog) FServingOnLog(S, Level);
  }

  // Socket and worker threads of a running server: an answer's bytes are made (tests).
  void AnswerBytes(const TResponse& Response, bool HeadSent) {
    if (FServingOnAnswerBytes) FServingOnAnswerBytes(Response, HeadSent);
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
  bool Post(TRequestKind Kind, const std::string& Address, std::function<void()> Work);

  // FMutex held.
  void CountRefusal(const std::string& Why);

  void OnAccept(TSocket Accepted);

  // FMutex held: removes a connection's handler and its count; the handler, when found.
  std::shared_ptr<THTTPHandler> ForgetLocked(TConnection* Client);

  void OnDisconnect(TConnection& Client);

  void Start();

  // Closes the listener and every connection; requests being answered may still run.
  void Terminate();

  // Terminate, then waits for the requests being answered and frees everything.
  void Stop();
};

}  // namespace veltra
