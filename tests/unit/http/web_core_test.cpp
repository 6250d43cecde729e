#include "http/web_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/app_logs.h"
#include "http_test_client.h"
#include "storage/cache_dictionary.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

namespace veltra::test {
namespace {

TEST_F(WebCoreTest, TwentyTwoRoutes) { EXPECT_EQ(FWeb.RouteCount(), 22u); }

TEST_F(WebCoreTest, NotSynchronizedRefusesEveryPathBeforeRouting) {
  FCore->States = TAppStates();
  for (const char* target : {"/version", "/nothing", "/net/"}) {
    const TResponse r = Call("GET", target);
    EXPECT_EQ(r.ResultCode, 503);
    EXPECT_EQ(r.ResultText, "Service Unavailable");
    EXPECT_EQ(BodyOf(r), R"({"error":"SERVICE_UNAVAILABLE","message":"Not synchronized"})");
  }
  EXPECT_TRUE(FCore->Calls().empty());
  // Halted alone is not synchronised either.
  FCore->States = TAppStates(2);
  EXPECT_EQ(Call("GET", "/version").ResultCode, 503);
}

TEST_F(WebCoreTest, NoCoreMeansNotSynchronized) {
  SetAppCore(nullptr);
  EXPECT_EQ(Call("GET", "/version").ResultCode, 503);
}

TEST_F(WebCoreTest, RoutingByLowerCasedMethodAndExactPath) {
  struct {
    const char* Method;
    const char* Target;
    uint16_t Status;
  } cases[] = {
      {"GET", "/net", 200},           {"get", "/NET", 200},     {"GeT", "/Version", 200},
      {"GET", "/net/", 400},          {"OPTIONS", "/net", 400}, {"POST", "/net", 400},
      {"HEAD", "/version", 400},      {"GET", "/ne", 400},      {"GET", "/net/x", 400},
      {"GET", "/blocks?rows=5", 200}, {"GET", "//net", 400},
  };
  for (const auto& c : cases) {
    const TResponse r = Call(c.Method, c.Target);
    EXPECT_EQ(r.ResultCode, c.Status) << c.Method << " " << c.Target;
    if (c.Status == 400) {
      EXPECT_EQ(r.ResultText, "Bad Request");
      EXPECT_EQ(BodyOf(r), R"({"error":"NOT_SUPPORTED","message":"Not supported"})");
    }
  }
  EXPECT_EQ(FCore->Calls().back(), "GetLastBlocksInfo(0,5)");
}

TEST_F(WebCoreTest, EveryResponseCarriesHeadersInOrder) {
  for (const TResponse& r : {Call("GET", "/version"), Call("GET", "/missing")}) {
    std::vector<std::string> names;
    for (const auto& h : r.Header) names.push_back(h.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin",
                                               "Access-Control-Allow-Methods", "Content-Type"}));
    EXPECT_EQ(GetPairValue(r.Header, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(GetPairValue(r.Header, "Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(GetPairValue(r.Header, "Content-Type"), "application/json");
  }
}

// What a failure in a handler is answered with.
struct TErrorCase {
  const char* Name;
  std::function<void()> Raise;
  uint16_t Status;
  const char* Reason;
  const char* Code;
};

TEST_F(WebCoreTest, ErrorMapping) {
  const TErrorCase cases[] = {
      {"unavailable", [] { throw EServiceUnavailable("m1"); }, 503, "Service Unavailable",
       "SERVICE_UNAVAILABLE"},
      {"not supported", [] { throw ENotSupportedException("m2"); }, 400, "Bad Request", "NOT_SUPPORTED"},
      {"not found", [] { throw ENotFoundError("Not found"); }, 404, "Not Found", "NOT_FOUND"},
      {"require", [] { Require(false, "insufficient funds"); }, 500, "Internal Server Error", "ERROR_VALID"},
      {"timeout", [] { throw ERequestTimeout("m5"); }, 408, "Request Timeout", "REQUEST_TIMEOUT"},
      {"valid", [] { throw EValidError("m6"); }, 500, "Internal Server Error", "INTERNAL_ERROR"},
      {"key", [] { throw EKeyException("m7", 3); }, 500, "Internal Server Error", "INTERNAL_ERROR"},
      {"range", [] { throw ERangeError("m8"); }, 500, "Internal Server Error", "INTERNAL_ERROR"},
      {"plain", [] { Fail("m9"); }, 500, "Internal Server Error", "INTERNAL_ERROR"},
      {"std", [] { throw std::out_of_range("m10"); }, 500, "Internal Server Error", "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    FCore->Raise = c.Raise;
    const TResponse r = Call("GET", "/version");
    EXPECT_EQ(r.ResultCode, c.Status) << c.Name;
    EXPECT_EQ(r.ResultText, c.Reason) << c.Name;
    const auto json = JsonOf(r);
    EXPECT_EQ(json["error"], c.Code) << c.Name;
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(BodyOf(r).rfind("{\"error\":", 0), 0u) << "error comes first";
    try {
      c.Raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(json["message"], e.what()) << c.Name;
    }
  }
}

TEST_F(WebCoreTest, ErrorBodyReplacesContentSetBeforeTheFailure) {
  TResponse r;
  r.ToDefault();
  r.SetJsonContent(TBytes{'{', '}'});
  TWebCore::DoError(ENotFoundError("Not found"), r);
  EXPECT_EQ(BodyOf(r), R"({"error":"NOT_FOUND","message":"Not found"})");
  EXPECT_EQ(r.ResultCode, 404);
}

TEST_F(WebCoreTest, ErrorMessagesAreAsciiJson) {
  FCore->Raise = [] { Fail("bad \"quote\" \xc3\xa9 \n"); };
  EXPECT_EQ(BodyOf(Call("GET", "/version")),
            R"({"error":"INTERNAL_ERROR","message":"bad \"quote\" \u00e9 \n"})");
}

// A front end that keeps the log lines.
class TLinesUI : public IUI {
 public:
  void Run() override {}
  void DoTerminate() override {}
  void DoMessage(const std::string& AMessage) override {
    if (OnLine) OnLine(AMessage);
    std::lock_guard guard(FMutex);
    Lines.push_back(AMessage);
  }
  void ShowMessage(const std::string&, TProc) override {}
  void ShowException(const std::string&, TProc) override {}
  void ShowWarning(const std::string&, TProc) override {}
  void DoSynchronize(uint64_t, uint64_t) override {}
  void DataChange() override {}
  void DoConnectionFailed(const std::string&) override {}
  std::function<void(const std::string&)> OnLine;  // set before the server starts
  std::mutex FMutex;
  std::vector<std::string> Lines;
};

class WebCoreLogTest : public WebCoreTest {
 protected:
  void SetUp() override {
    WebCoreTest::SetUp();
    FUI = std::make_shared<TLinesUI>();
    SetUI(FUI);
    SetLogs(std::make_shared<TLog>(TLogLevel::LOG_INFO, (FDir / "logs").string()));
  }
  void TearDown() override {
    FWeb.Stop();
    SetLogs(nullptr);
    SetUI(nullptr);
    WebCoreTest::TearDown();
  }
  std::string AllLines() {
    std::lock_guard guard(FUI->FMutex);
    std::string all;
    for (const auto& l : FUI->Lines) all += l + "\n";
    return all;
  }
  // Asks over 127.0.0.1, as a client does: the server logs the status once it has sent it,
  // a moment after the client may have it.
  test::THTTPReply Ask(const std::string& Method, const std::string& Target, const std::string& Body = "") {
    if (FWeb.Port() == 0) FWeb.Start(0);
    TTestClient client(FWeb.Port());
    client.Send(Method + " " + Target + " HTTP/1.1\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
                Body);
    const test::THTTPReply reply = client.Read();
    const std::string line = "HTTP Response: " + std::to_string(reply.Status) + " " + reply.Reason;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (AllLines().find(line) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reply;
  }
  TTempDir FDir;
  std::shared_ptr<TLinesUI> FUI;
};

TEST_F(WebCoreLogTest, RequestErrorAndResponseLines) {
  FCore->States = TAppStates();
  EXPECT_EQ(Ask("GET", "/version").Status, 503);
  const std::string all = AllLines();
  const size_t request = all.find("HTTP Request: GET /version");
  const size_t error = all.find("EServiceUnavailable: Not synchronized");
  const size_t response = all.find("HTTP Response: 503 Service Unavailable");
  ASSERT_NE(request, std::string::npos) << all;
  ASSERT_NE(error, std::string::npos) << all;
  ASSERT_NE(response, std::string::npos) << all;
  EXPECT_LT(request, error);
  EXPECT_LT(error, response);
}

// A socket thread holds the ledger's monitor for the route's reads only, not while its lines
// wait for the log's lock: a short read on another socket thread that found the monitor taken
// that long would be handed to a worker. The lines still come in their order.
TEST_F(WebCoreLogTest, LedgerReadsOnASocketThreadLogOutsideTheMonitor) {
  FCore->Records = 7;
  std::mutex seenMutex;
  std::vector<std::string> heldAt;  // the lines written while the monitor was held
  FUI->OnLine = [&](const std::string& Line) {
    if (Line.find("HTTP ") == std::string::npos) return;
    // Another thread tries the monitor: the serving thread's own hold would let it in again.
    const bool held = std::async(std::launch::async, [&] {
                        return !TryLock(FCore->Ledger).owns_lock();
                      }).get();
    std::lock_guard guard(seenMutex);
    if (held) heldAt.push_back(Line);
  };
  for (const char* target : {"/coins/stake?address=x", "/coins/balance/byaddress?address=x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Ask("GET", target).Status, 200);
  }
  FCore->States = TAppStates();
  EXPECT_EQ(Ask("GET", "/coins/stake?address=x").Status, 503);
  FWeb.Stop();
  FUI->OnLine = nullptr;
  const std::string all = AllLines();
  const size_t request = all.rfind("HTTP Request: GET /coins/stake?address=x");
  const size_t error = all.find("EServiceUnavailable: Not synchronized");
  const size_t response = all.find("HTTP Response: 503 Service Unavailable");
  ASSERT_NE(request, std::string::npos) << all;
  EXPECT_LT(request, error) << all;
  EXPECT_LT(error, response) << all;
  std::lock_guard guard(seenMutex);
  EXPECT_TRUE(heldAt.empty()) << "written under the ledger's monitor: " << heldAt.front();
}

// The ERROR line of a failure names the failure's own class, also for classes that the error
// mapping does not tell apart (a negative "skip" on /blocks raises the list's range error).
TEST_F(WebCoreLogTest, ErrorLineNamesTheFailureClass) {
  const struct {
    std::function<void()> Raise;
    const char* Line;
  } cases[] = {
      {[] { throw EArgumentOutOfRangeException("Argument out of range"); },
       "EArgumentOutOfRangeException: Argument out of range"},
      {[] { throw EListError("List index out of bounds (3)"); }, "EListError: List index out of bounds (3)"},
      {[] { Require(false, "insufficient funds"); }, "ERequireException: insufficient funds"},
      {[] { throw EValidError("request parameters error"); }, "EValidError: request parameters error"},
      {[] { Fail("m9"); }, "Exception: m9"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard guard(FUI->FMutex);
      FUI->Lines.clear();
    }
    FCore->Raise = c.Raise;
    Call("GET", "/blocks?skip=-1");
    EXPECT_NE(AllLines().find(c.Line), std::string::npos) << AllLines();
  }
}

TEST_F(WebCoreLogTest, BodiesAndPrivateKeysNeverReachTheLog) {
  const std::string key = "5ecre7" + std::string(58, 'f');
  Ask("POST", "/coins/stake", R"({"address":"0x1","amount":1,"private_key":")" + key + "\"}");
  Ask("POST", "/coins/stake", R"({"private_key":")" + key + "\" , bad json");
  Ask("POST", "/coins/stake", R"({"address":"0x1","amount":"1","private_key":")" + key + "\"}");
  const std::string all = AllLines();
  EXPECT_NE(all.find("HTTP Response: 200 OK"), std::string::npos) << all;
  EXPECT_NE(all.find("EJSONException"), std::string::npos) << all;
  EXPECT_EQ(all.find("5ecre7"), std::string::npos) << all;
  EXPECT_EQ(all.find("private_key"), std::string::npos) << all;
}

// ---- over 127.0.0.1 ---------------------------------------------------------------------------

TEST_F(WebCoreTest, AnswersOverTheNetworkWithHeadersInOrder) {
  FWeb.Start(0);
  TTestClient client(FWeb.Port());
  client.Send("GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const THTTPReply reply = client.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, R"({"version":"1.0.0 Beta"})");
  std::vector<std::string> names;
  for (const auto& h : reply.Headers) names.push_back(h.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin",
                                      "Access-Control-Allow-Methods", "Content-Type", "Content-Length"}));
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.Body.size()));
  const std::string body = R"({"address":"a","amount":7,"private_key":"k"})";
  client.Send("POST /coins/stake HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  EXPECT_EQ(client.Read().Body, R"({"hash":")" + FCore->Hash + "\"}");
  FWeb.Stop();
}

// Short reads of the node's state are answered on the socket thread; history walks and
// signing on the ledger workers; every route that sends upstream on the submission workers.
TEST_F(WebCoreTest, EveryRouteIsAnsweredWhereItsWaitsBelong) {
  const struct {
    const char* method;
    const char* target;
    TRequestKind kind;
  } cases[] = {
      {"GET", "/version", TRequestKind::Quick},
      {"GET", "/BLOCKSCOUNT", TRequestKind::Quick},
      {"GET", "/coins/balance/byaddress?address=x", TRequestKind::Quick},
      {"GET", "/token/balance/byaddress", TRequestKind::Quick},
      {"GET", "/nothing/here", TRequestKind::Quick},
      {"OPTIONS", "/version", TRequestKind::Quick},
      {"GET", "/coins/transfers/user", TRequestKind::Ledger},
      {"GET", "/blocks", TRequestKind::Ledger},
      {"POST", "/coins/transfer/create-sign", TRequestKind::Ledger},
      {"POST", "/coins/transfer", TRequestKind::Upstream},
      {"POST", "/coins/transfer/sign", TRequestKind::Upstream},
      {"POST", "/token/mint", TRequestKind::Upstream},
  };
  for (const auto& c : cases) {
    TRequest request;
    request.Assign(std::string(c.method) + " " + c.target + " HTTP/1.1");
    EXPECT_EQ(FWeb.RequestKindOf(request), c.kind) << c.method << " " << c.target;
  }
  // Every route that sends upstream waits on the submission workers.
  size_t upstream = 0;
  for (const char* path : {"/coins/transfer", "/coins/stake", "/coins/unstake", "/coins/migrate",
                           "/coins/transfer/sign", "/token/mint", "/token/burn", "/token/transfer"}) {
    TRequest request;
    request.Assign(std::string("POST ") + path + " HTTP/1.1");
    if (FWeb.RequestKindOf(request) == TRequestKind::Upstream) ++upstream;
  }
  EXPECT_EQ(upstream, 8u);
}

// A list route asked for many rows is Bulk, from the rows whose build may hold
// HTTP_BULK_ANSWER_BYTES; its build counts the rows asked for, never more than the list can
// hold (the ledger's records, or its blocks for /blocks), times HTTP_LIST_ROW_BYTES; other
// routes count once built. Past HTTP_MAX_LIST_ROWS a list is refused at once (Quick).
TEST_F(WebCoreTest, ListRoutesCountTheRowsTheyAreAskedFor) {
  constexpr int64_t kBulkRows = HTTP_BULK_ANSWER_BYTES / HTTP_LIST_ROW_BYTES;
  FCore->Records = 1000000;
  FCore->BlocksTotal = 1000000;
  const auto bulk = std::to_string(kBulkRows);
  const auto below = std::to_string(kBulkRows - 1);
  const auto most = std::to_string(HTTP_MAX_LIST_ROWS);
  const auto pastMost = std::to_string(HTTP_MAX_LIST_ROWS + 1);
  const struct {
    std::string Target;
    int64_t Blocks;  // the blocks the ledger holds
    TRequestKind Kind;
    size_t Bound;
  } cases[] = {
      {"/coins/transfers?rows=" + below, 0, TRequestKind::Ledger, (kBulkRows - 1) * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers?rows=" + bulk, 0, TRequestKind::Bulk, kBulkRows * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers/user?address=a&rows=" + bulk, 0, TRequestKind::Bulk, kBulkRows * HTTP_LIST_ROW_BYTES},
      {"/blocks?rows=" + bulk, 1000000, TRequestKind::Bulk, kBulkRows * HTTP_LIST_ROW_BYTES},
      {"/blocks?rows=2000", kBulkRows, TRequestKind::Bulk, kBulkRows * HTTP_LIST_ROW_BYTES},
      {"/blocks?rows=2000", kBulkRows - 1, TRequestKind::Ledger, (kBulkRows - 1) * HTTP_LIST_ROW_BYTES},
      {"/blocks?rows=2000", 62, TRequestKind::Ledger, 62 * HTTP_LIST_ROW_BYTES},
      {"/blocks?hash=ab&rows=" + bulk, 0, TRequestKind::Ledger, 0},
      {"/coins/transfers", 0, TRequestKind::Ledger, 20 * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers?rows=-5", 0, TRequestKind::Ledger, 0},
      {"/coins/transfers?rows=" + most, 0, TRequestKind::Bulk, HTTP_MAX_LIST_ROWS * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers?rows=" + pastMost, 0, TRequestKind::Quick, 0},
      {"/coins/transfer?id=1", 0, TRequestKind::Ledger, 0},
      {"/version?rows=" + bulk, 0, TRequestKind::Quick, 0},
  };
  for (const auto& c : cases) {
    FCore->BlocksTotal = c.Blocks;
    TRequest request;
    request.Assign("GET " + c.Target + " HTTP/1.1");
    EXPECT_EQ(FWeb.RequestKindOf(request), c.Kind) << c.Target << " of " << c.Blocks << " blocks";
    EXPECT_EQ(FWeb.AnswerBoundOf(request), c.Bound) << c.Target << " of " << c.Blocks << " blocks";
  }
  // A list of more than the node serves is refused before any build, naming the most it serves.
  const size_t calls = FCore->Calls().size();
  FWeb.Start(0);
  TTestClient client(FWeb.Port());
  client.Send("GET /coins/transfers?rows=" + pastMost + " HTTP/1.1\r\n\r\n");
  const auto reply = client.Read();
  EXPECT_EQ(reply.Status, 400);
  EXPECT_EQ(reply.Body, R"({"error":"NOT_SUPPORTED","message":"Too many rows: at most )" + most +
                            R"( rows are listed at once"})");
  FWeb.Stop();
  EXPECT_EQ(FCore->Calls().size(), calls);
}

// Where a list is built and what its build reserves come from the counts the ledger holds,
// read without its monitor: while another thread holds the ledger (a list being built, a
// write), a socket thread deciding where a list goes and a bulk worker reserving for its
// build neither wait nor fall back to the rows asked for.
TEST_F(WebCoreTest, AListIsBoundedByWhatTheLedgerHoldsWhileAnotherThreadHoldsIt) {
  constexpr int64_t kBulkRows = HTTP_BULK_ANSWER_BYTES / HTTP_LIST_ROW_BYTES;
  const struct {
    std::string Target;
    int64_t Records, Blocks;  // what the ledger holds
    TRequestKind Kind;
    size_t Bound;
  } cases[] = {
      {"/blocks?rows=2000", 100000, 62, TRequestKind::Ledger, 62 * HTTP_LIST_ROW_BYTES},
      {"/blocks?rows=2000", 100000, kBulkRows, TRequestKind::Bulk, kBulkRows * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers?rows=20000", 300, 0, TRequestKind::Ledger, 300 * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers?rows=20000", 200000, 0, TRequestKind::Bulk, 20000 * HTTP_LIST_ROW_BYTES},
      {"/coins/transfers/user?address=a&rows=5000", kBulkRows - 1, 0, TRequestKind::Ledger,
       (kBulkRows - 1) * HTTP_LIST_ROW_BYTES},
  };
  std::promise<void> held, release;
  std::thread holder([&] {
    auto guard = Lock(FCore->Ledger);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // A look that waited for the ledger would wait for this thread: a deadlock, not a slow pass.
  auto looked = std::async(std::launch::async, [&] {
    std::vector<std::pair<TRequestKind, size_t>> seen;
    for (const auto& c : cases) {
      FCore->Records = c.Records;
      FCore->BlocksTotal = c.Blocks;
      TRequest request;
      request.Assign("GET " + c.Target + " HTTP/1.1");
      seen.emplace_back(FWeb.RequestKindOf(request), FWeb.AnswerBoundOf(request));
    }
    return seen;
  });
  const bool answered = looked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered) << "a list's bound waited for the ledger";
  const auto seen = looked.get();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(seen[i].first, c.Kind) << c.Target << " of " << c.Records << " records, " << c.Blocks << " blocks";
    EXPECT_EQ(seen[i].second, c.Bound) << c.Target << " of " << c.Records << " records, " << c.Blocks << " blocks";
  }
}

TEST_F(WebCoreTest, ABlockedRequestHoldsNeitherOtherConnectionsNorTerminate) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> first{true};
  FCore->Raise = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      gate.wait();  // like a request that waits for its upstream node
    }
  };
  FWeb.Start(0);
  TTestClient blocked(FWeb.Port());
  // A submission: it waits on a worker of its own, like one that waits for its upstream node.
  const std::string body = R"({"from":"a","to":"b","amount":1,"private_key":"k"})";
  blocked.Send("POST /coins/transfer HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  entered.get_future().wait();
  TTestClient other(FWeb.Port());
  other.Send("GET /version HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.Read().Status, 200);
  // Terminate closes every idle connection without waiting for the blocked request; the
  // blocked one gets its answer when the request ends, and is closed then.
  FWeb.Terminate();
  EXPECT_TRUE(other.ClosedByServer());
  release.set_value();
  EXPECT_EQ(blocked.Read().Status, 200);
  EXPECT_TRUE(blocked.ClosedByServer());
  FWeb.Stop();  // joins the request threads
  EXPECT_EQ(FCore->Calls().size(), 2u);
}

// A short read on a socket thread holds the ledger's monitor inside each ledger call of its
// route and no longer: as each call begins (after the request's parameters are read, between
// two calls of a route) other threads find the monitor free, so that short reads on other
// socket threads do not find it taken and go to a worker.
TEST_F(WebCoreTest, AShortReadHoldsTheLedgerOnlyInsideEachLedgerCall) {
  FCore->Records = 7;
  FCore->Balance = 42;
  std::vector<bool> takenAtEnter;  // per ledger call of the route, as it began
  FCore->OnEnter = [&] {
    takenAtEnter.push_back(
        std::async(std::launch::async, [&] { return !TryLock(FCore->Ledger).owns_lock(); }).get());
  };
  FWeb.Start(0);
  const struct {
    const char* Target;
    size_t Calls;
  } routes[] = {
      {"/token/balance/byaddress?address=x&ticker=t", 2},
      {"/coins/balance/byaddress?address=x", 1},
      {"/coins/stake?address=x", 1},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.Target);
    takenAtEnter.clear();
    TTestClient client(FWeb.Port());
    client.Send(std::string("GET ") + route.Target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Read().Status, 200);
    EXPECT_EQ(takenAtEnter, std::vector<bool>(route.Calls, false));
  }
  FWeb.Stop();
  FCore->OnEnter = nullptr;
}

// While a write holds the ledger's monitor, no socket thread waits for it: the routes that
// read the ledger go to a Ledger worker, so /version and /blockscount (from the count the store
// publishes) are answered on every socket thread meanwhile and new connections are accepted;
// once the write ends, every ledger read is answered.
TEST_F(WebCoreTest, SocketThreadsNeverWaitForTheLedger) {
  FCore->Records = 7;
  FCore->Balance = 42;
  FCore->Staking = 5;
  FWeb.Start(0);
  std::promise<void> held;
  std::promise<void> release;
  std::thread writer([&] {
    auto guard = Lock(FCore->Ledger);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const struct {
    const char* Target;
    const char* Body;
  } reads[] = {
      {"/coins/balance/byaddress?address=x", R"({"balance":42})"},
      {"/coins/stake?address=x", R"({"staking_balance":5})"},
      {"/token/info?ticker=t", nullptr},
  };
  // Connections are dealt out to the socket threads in turn: each thread gets two readers,
  // then two clients of each route answered meanwhile.
  const size_t perKind = 2 * HTTP_IO_THREADS;
  std::vector<std::unique_ptr<TTestClient>> readers;
  for (size_t i = 0; i < perKind; ++i) {
    readers.push_back(std::make_unique<TTestClient>(FWeb.Port()));
    readers.back()->Send(std::string("GET ") + reads[i % std::size(reads)].Target + " HTTP/1.1\r\n\r\n");
  }
  const struct {
    const char* Target;
    const char* Body;
  } meanwhile[] = {
      {"/version", nullptr},
      {"/blockscount", R"({"blocksCount":7})"},
  };
  for (size_t i = 0; i < 2 * perKind; ++i) {
    const auto& route = meanwhile[i / perKind];
    SCOPED_TRACE(route.Target);
    TTestClient client(FWeb.Port());
    client.Send(std::string("GET ") + route.Target + " HTTP/1.1\r\n\r\n");
    const THTTPReply reply = client.Read();
    EXPECT_EQ(reply.Status, 200);
    if (route.Body) {
      EXPECT_EQ(reply.Body, route.Body);
    }
  }
  release.set_value();
  writer.join();
  for (size_t i = 0; i < perKind; ++i) {
    SCOPED_TRACE(reads[i % std::size(reads)].Target);
    const THTTPReply reply = readers[i]->Read();
    EXPECT_EQ(reply.Status, 200);
    if (const char* body = reads[i % std::size(reads)].Body) {
      EXPECT_EQ(reply.Body, body);
    }
  }
  FWeb.Stop();
}

}  // namespace
}  // namespace veltra::test
