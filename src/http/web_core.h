#pragma once

// The node's JSON API: the HTTP server, the three endpoint groups and the route table.
// Every request is logged, gets the two cross-origin headers, is refused with 503 while the
// node is not synchronised, is routed by its lower-cased method and path (400 when no
// route serves it), and any failure becomes a status with a JSON body {"error","message"}.
// The status is logged by the server once it has been sent ("HTTP Response: ").

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http_server.h"
#include "http/web_base.h"
#include "http/web_coin.h"
#include "http/web_node.h"
#include "http/web_token.h"

namespace veltra {

// The status, reason and "error" code that a failure is answered with.
struct THTTPErrorMapping {
  uint16_t Status;
  const char* Reason;
  const char* Code;
};

class TWebCore {
 public:
  // Builds the server (not listening yet), the endpoint groups and the 22 routes.
  TWebCore();
  // Stops the server and waits for every request being handled.
  ~TWebCore();
  TWebCore(const TWebCore&) = delete;
  TWebCore& operator=(const TWebCore&) = delete;

  // Listens on all interfaces at Port (0: a port the system chooses); raises when it cannot.
  void Start(uint16_t Port);
  // No further requests; every connection closed and freed; waits for the requests being
  // answered.
  void Stop();
  // No further requests; every connection closed; does not wait for the requests being
  // answered (the node core ends them by stopping the network, then frees this object).
  void Terminate();
  // The port listened on.
  uint16_t Port() const;

  // "<method> <path>" lower-cased (ASCII letters).
  static std::string GetEndpointKey(std::string_view Method, std::string_view Path);
  // Handles one request; the server's request event. Raises only EAnswerElsewhere, on a
  // socket thread, for a route that reads the ledger while another thread holds it.
  void DoRequest(const TRequest& Request, TResponse& Response);
  // Turns a failure into the response's status and JSON error body, and logs it.
  static void DoError(const std::exception& E, TResponse& Response);
  static THTTPErrorMapping ErrorMappingOf(const std::exception& E);
  // The failure's class name for the log ("ERequireException", ...).
  static std::string ExceptionClassName(const std::exception& E);

  // Where a request is answered: Quick for short reads of the node's state (and for a
  // request no route serves), Ledger for routes that may hold the ledger for long (history
  // walks, signing), Upstream for routes that wait for an upstream node's answer. A Quick
  // route that reads the ledger enters the ledger's monitor only when that needs no wait; on
  // a socket thread that finds it busy, DoRequest raises EAnswerElsewhere (before anything is
  // logged) and the server hands the request to a Ledger worker. A list asked for more than
  // HTTP_MAX_LIST_ROWS is Quick (refused at once); one whose rows, as far as the list holds
  // them, may hold HTTP_BULK_ANSWER_BYTES is Bulk.
  TRequestKind RequestKindOf(const TRequest& Request) const;
  // The rows a list route is asked for ("rows", 20 by default; 0 for a route that lists
  // nothing, or /blocks asked for one block by its hash).
  int64_t ListedRows(const TRequest& Request) const;
  // What building the answer may hold at most (the server's answer-bound event): the rows
  // asked for, never more than the list can hold (the ledger's blocks for /blocks, its
  // records for the others), times HTTP_LIST_ROW_BYTES; 0 for other routes and for a list
  // of more than HTTP_MAX_LIST_ROWS (refused at once).
  size_t AnswerBoundOf(const TRequest& Request) const;
  // Rows, never more than the list of the request's route can hold, from the counts the
  // ledger publishes (read without its monitor: never a wait, on any thread).
  int64_t HeldRows(const TRequest& Request, int64_t Rows) const;

  size_t RouteCount() const { return FEndpoints.size(); }
  THTTPServer& Server() { return *FServer; }

 private:
  struct TRoute {
    TEndpointProc Proc;
    TRequestKind Kind;
    bool ReadsLedger;  // a Quick route whose handler reads the ledger
    bool Lists;        // a route whose answer lists "rows" records
  };
  void AddRoute(std::string_view Method, std::string_view Path, TEndpointProc Proc, TRequestKind Kind,
                bool Reads = false, bool Lists = false);

  std::unique_ptr<THTTPServer> FServer;
  std::unique_ptr<TNodeEndpoints> FNodeEndpoints;
  std::unique_ptr<TCoinEndpoints> FCoinEndpoints;
  std::unique_ptr<TTokenEndpoints> FTokenEndpoints;
  // Filled by the constructor, only read afterwards.
  std::unordered_map<std::string, TRoute> FEndpoints;
};

}  // namespace veltra
