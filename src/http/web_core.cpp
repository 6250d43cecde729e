#include "http/web_core.h"

#include <optional>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "common/app_text.h"
#include "net/net_socket_a.h"

namespace veltra {

namespace {

// Marks a Quick route whose handler reads the ledger.
constexpr bool ReadsLedger = true;
// Marks a route whose answer lists "rows" records (a Ledger route; Bulk for many rows).
constexpr bool Lists = true;

template <typename TGroup>
TEndpointProc Bind(TGroup* group, void (TGroup::*method)(const TRequest&, TResponse&)) {
  return
      [group, method](const TRequest& Request, TResponse& Response) { (group->*method)(Request, Response); };
}

}  // namespace

TWebCore::TWebCore()
    : FServer(std::make_unique<THTTPServer>()),
      FNodeEndpoints(std::make_unique<TNodeEndpoints>()),
      FCoinEndpoints(std::make_unique<TCoinEndpoints>()),
      FTokenEndpoints(std::make_unique<TTokenEndpoints>()) {
  FServer->SetOnLog([](const std::string& S, TLevel Level) { Log(S, Level); });
  FServer->SetOnRequest(
      [this](const TRequest& Request, TResponse& Response) { DoRequest(Request, Response); });
  FServer->SetOnRequestKind([this](const TRequest& Request) { return RequestKindOf(Request); });
  FServer->SetOnAnswerBound([this](const TRequest& Request) { return AnswerBoundOf(Request); });

  FEndpoints.reserve(100);
  TNodeEndpoints* node = FNodeEndpoints.get();
  TCoinEndpoints* coin = FCoinEndpoints.get();
  TTokenEndpoints* token = FTokenEndpoints.get();
  AddRoute("get", "/net", Bind(node, &TNodeEndpoints::DoNetStats), TRequestKind::Quick);
  AddRoute("get", "/version", Bind(node, &TNodeEndpoints::Version), TRequestKind::Quick);
  AddRoute("get", "/keys/new", Bind(node, &TNodeEndpoints::DoNewKeys), TRequestKind::Ledger);
  AddRoute("post", "/keys/recover", Bind(node, &TNodeEndpoints::DoRecoverKeys), TRequestKind::Ledger);
  AddRoute("get", "/blockscount", Bind(node, &TNodeEndpoints::BlocksCount), TRequestKind::Quick);
  AddRoute("get", "/coins/transfer", Bind(coin, &TCoinEndpoints::GetCoinTransferInfo), TRequestKind::Ledger);
  AddRoute("post", "/coins/transfer", Bind(coin, &TCoinEndpoints::DoCoinTransfer), TRequestKind::Upstream);
  AddRoute("post", "/coins/stake", Bind(coin, &TCoinEndpoints::DoCoinStake), TRequestKind::Upstream);
  AddRoute("get", "/coins/stake", Bind(coin, &TCoinEndpoints::GetCoinStake), TRequestKind::Quick,
           ReadsLedger);
  AddRoute("post", "/coins/unstake", Bind(coin, &TCoinEndpoints::DoCoinUnstake), TRequestKind::Upstream);
  AddRoute("post", "/coins/migrate", Bind(coin, &TCoinEndpoints::DoMigrate), TRequestKind::Upstream);
  AddRoute("get", "/coins/balance/byaddress", Bind(coin, &TCoinEndpoints::GetCoinBalance),
           TRequestKind::Quick, ReadsLedger);
  AddRoute("post", "/coins/transfer/create-sign", Bind(coin, &TCoinEndpoints::CreateSignedTx),
           TRequestKind::Ledger);
  AddRoute("post", "/coins/transfer/sign", Bind(coin, &TCoinEndpoints::DoCoinSignedTransfer),
           TRequestKind::Upstream);
  AddRoute("get", "/coins/transfers", Bind(coin, &TCoinEndpoints::GetCoinTransferHistory),
           TRequestKind::Ledger, !ReadsLedger, Lists);
  AddRoute("get", "/coins/transfers/user", Bind(coin, &TCoinEndpoints::GetCoinTransferHistoryUser),
           TRequestKind::Ledger, !ReadsLedger, Lists);
  AddRoute("get", "/blocks", Bind(coin, &TCoinEndpoints::GetBlockInfo), TRequestKind::Ledger, !ReadsLedger, Lists);
  AddRoute("post", "/token/mint", Bind(token, &TTokenEndpoints::DoTokenMint), TRequestKind::Upstream);
  AddRoute("post", "/token/burn", Bind(token, &TTokenEndpoints::DoTokenBurn), TRequestKind::Upstream);
  AddRoute("post", "/token/transfer", Bind(token, &TTokenEndpoints::DoTokenTransfer), TRequestKind::Upstream);
  AddRoute("get", "/token/balance/byaddress", Bind(token, &TTokenEndpoints::GetTokenBalance),
           TRequestKind::Quick, ReadsLedger);
  AddRoute("get", "/token/info", Bind(token, &TTokenEndpoints::GetTokenInfo), TRequestKind::Quick,
           ReadsLedger);
}

TWebCore::~TWebCore() {
  // The server goes first: its worker threads call the endpoint groups.
  FServer.reset();
}

void TWebCore::AddRoute(std::string_view Method, std::string_view Path, TEndpointProc Proc, TRequestKind Kind,
                        bool Reads, bool Lists) {
  FEndpoints.emplace(GetEndpointKey(Method, Path), TRoute{std::move(Proc), Kind, Reads, Lists});
}

TRequestKind TWebCore::RequestKindOf(const TRequest& Request) const {
  // A request no route serves is refused at once.
  const auto it = FEndpoints.find(GetEndpointKey(Request.Method, Request.Query));
  if (it == FEndpoints.end()) return TRequestKind::Quick;
  const int64_t rows = ListedRows(Request);
  // Too many rows: refused at once. Many rows, as far as the ledger holds them: built on the
  // bulk workers.
  if (rows > HTTP_MAX_LIST_ROWS) return TRequestKind::Quick;
  if (rows > 0 && static_cast<uint64_t>(rows) * HTTP_LIST_ROW_BYTES >= HTTP_BULK_ANSWER_BYTES &&
      static_cast<uint64_t>(HeldRows(Request, rows)) * HTTP_LIST_ROW_BYTES >= HTTP_BULK_ANSWER_BYTES)
    return TRequestKind::Bulk;
  return it->second.Kind;
}

int64_t TWebCore::HeldRows(const TRequest& Request, int64_t Rows) const {
  auto core = AppCore();
  if (!core) return Rows;
  // The counts the ledger publishes, read without its monitor: no thread waits here, not a
  // socket thread deciding where a list is built, nor a worker bounding its build while
  // another list is built.
  // /blocks lists from the blocks, the other list routes from every record.
  const int64_t held = SameTextAscii(Request.Query, "/blocks") ? core->BlocksHeld() : core->RecordsHeld();
  return std::min(Rows, std::max<int64_t>(held, 0));
}

int64_t TWebCore::ListedRows(const TRequest& Request) const {
  const auto it = FEndpoints.find(GetEndpointKey(Request.Method, Request.Query));
  if (it == FEndpoints.end() || !it->second.Lists) return 0;
  if (SameTextAscii(Request.Query, "/blocks") && !QueryParam(Request, "hash").empty()) return 0;
  return std::max<int64_t>(0, IntParam(Request, "rows", HTTP_DEFAULT_LIST_ROWS));
}

size_t TWebCore::AnswerBoundOf(const TRequest& Request) const {
  const int64_t rows = ListedRows(Request);
  if (rows <= 0 || rows > HTTP_MAX_LIST_ROWS) return 0;
  return static_cast<size_t>(HeldRows(Request, rows)) * HTTP_LIST_ROW_BYTES;
}

void TWebCore::Start(uint16_t Port) {
  FServer->SetPort(Port);
  FServer->Start();
}

void TWebCore::Stop() { FServer->Stop(); }

void TWebCore::Terminate() { FServer->Terminate(); }

uint16_t TWebCore::Port() const { return FServer->Port(); }

std::string TWebCore::GetEndpointKey(std::string_view Method, std::string_view Path) {
  std::string key;
  key.reserve(Method.size() + 1 + Path.size());
  key.append(Method).append(" ").append(Path);
  for (char& c : key) c = LowerCaseAscii(c);
  return key;
}

void TWebCore::DoRequest(const TRequest& Request, TResponse& Response) {
  const auto it = FEndpoints.find(GetEndpointKey(Request.Method, Request.Query));
  // The node core is gone while the node shuts down: nothing is served then either.
  auto core = AppCore();
  // A socket thread never waits for the ledger: each ledger read of the route enters the
  // monitor only when that needs no wait and holds it for that read alone; a read that finds
  // the monitor taken (by a write, a list build, or another read past a few tries) sends the
  // request to a Ledger worker, where it waits as a history walk does.
  std::optional<TShortReadScope> shortReads;
  if (core && it != FEndpoints.end() && it->second.ReadsLedger && IsSocketThread()) shortReads.emplace();
  // The request line is written once the route has read the ledger, and only when it is
  // answered here: a request sent to a worker is logged there.
  bool logged = false;
  const auto logRequest = [&] {
    if (logged) return;
    logged = true;
    Log("HTTP Request: " + Request.Source, TLevel::INFO);
  };
  if (!shortReads) logRequest();
  AddCrossOriginHeaders(Response);
  try {
    if (!core || !core->GetAppStates().Contains(TAppState::Synchronized))
      throw EServiceUnavailable("Not synchronized");
    if (it == FEndpoints.end()) throw ENotSupportedException("Not supported");
    if (ListedRows(Request) > HTTP_MAX_LIST_ROWS)
      throw ENotSupportedException("Too many rows: at most " + std::to_string(HTTP_MAX_LIST_ROWS) +
                                   " rows are listed at once");
    it->second.Proc(Request, Response);
    logRequest();
  } catch (const ELedgerBusy& e) {
    if (shortReads) throw EAnswerElsewhere(e.what());
    logRequest();
    DoError(e, Response);
  } catch (const std::exception& e) {
    logRequest();
    DoError(e, Response);
  } catch (...) {
    logRequest();
    DoError(Exception("Unknown error"), Response);
  }
  // The server logs the status once it has sent it ("HTTP Response: ").
}

THTTPErrorMapping TWebCore::ErrorMappingOf(const std::exception& E) {
  if (dynamic_cast<const EServiceUnavailable*>(&E))
    return {503, "Service Unavailable", "SERVICE_UNAVAILABLE"};
  if (dynamic_cast<const ENotSupportedException*>(&E)) return {400, "Bad Request", "NOT_SUPPORTED"};
  if (dynamic_cast<const ENotFoundError*>(&E)) return {404, "Not Found", "NOT_FOUND"};
  if (dynamic_cast<const ERequireException*>(&E)) return {500, "Internal Server Error", "ERROR_VALID"};
  if (dynamic_cast<const ERequestTimeout*>(&E)) return {408, "Request Timeout", "REQUEST_TIMEOUT"};
  return {500, "Internal Server Error", "INTERNAL_ERROR"};
}

std::string TWebCore::ExceptionClassName(const std::exception& E) { return veltra::ExceptionClassName(E); }

void TWebCore::DoError(const std::exception& E, TResponse& Response) {
  // A request whose client has gone, or that the node's stop ended, is no failure of the node.
  Log(ExceptionClassName(E) + ": " + E.what(), CancelRequested() ? TLevel::INFO : TLevel::ERROR);
  const THTTPErrorMapping m = ErrorMappingOf(E);
  Response.SetResult(m.Status, m.Reason);
  Response.SetJsonContent(ErrorToJSON(m.Code, E.what()));
}

}  // namespace veltra
