// The edges of a node's HTTP port under clients that hold connections, stop half-way, ask to
// close, send what the server refuses, or submit while the upstream node stays silent. One
// node synchronised from the stand-in upstream root serves the JSON API; a root that holds
// what it is sent leaves every submission of the node waiting at a silent upstream. Every
// wait is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/web_base.h"
#include "node_process.h"
#include "standin_root.h"
#include "storage/database_core.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Alice;
using test::Bob;
using test::kAliceFunds;
using test::kReplyTimeout;
using test::kStartTimeout;
using test::kSynchronized;
using test::kSyncTimeout;
using test::Loopback;
using test::LoopbackHost;
using test::NodeSettings;
using test::TStandInRoot;
using test::WriteFile;
using clock_type = std::chrono::steady_clock;

// One connection from a chosen loopback address; every read gives up at its deadline.
class TRawClient {
 public:
  TRawClient(uint16_t port, uint32_t from = INADDR_LOOPBACK) : FFd(test::ConnectLoopback(port, from)) {}
  ~TRawClient() {
    if (FFd >= 0) ::close(FFd);
  }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return FFd >= 0; }
  bool Send(const std::string& data) { return test::SendAll(FFd, data); }

  struct TReply {
    int Status = 0;  // 0: none in time
    std::map<std::string, std::string> Headers;  // names in lower case
    std::vector<std::string> Names;             // in order
    std::string Header(const std::string& name) const {
      const auto it = Headers.find(name);
      return it == Headers.end() ? std::string() : it->second;
    }
    std::string Body;
    json Json() const { return json::parse(Body, nullptr, false); }
  };

  TReply Read(std::chrono::milliseconds timeout = kReplyTimeout) {
    TReply reply;
    const auto deadline = clock_type::now() + timeout;
    size_t end;
    while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(deadline)) return reply;
    const std::string head = FBuffer.substr(0, end);
    FBuffer.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    if (head.size() < 12) return reply;
    reply.Status = std::atoi(head.substr(9, 3).c_str());
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const size_t colon = line.find(": ");
      reply.Names.push_back(line.substr(0, colon));
      reply.Headers[test::Lower(line.substr(0, colon))] = line.substr(colon + 2);
      pos = next;
    }
    const size_t length = std::stoul(reply.Headers["content-length"]);
    while (FBuffer.size() < length)
      if (!Fill(deadline)) return {};
    reply.Body = FBuffer.substr(0, length);
    FBuffer.erase(0, length);
    return reply;
  }

  // True when the node ends the connection (within the time) with nothing more sent.
  bool ClosedByServer(std::chrono::milliseconds timeout = kReplyTimeout) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    const ssize_t n = ::recv(FFd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    pollfd p{FFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    FBuffer.append(buf, static_cast<size_t>(n));
    return true;
  }

  int FFd = -1;
  std::string FBuffer;
};

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; }

// The root and one node synchronised from it, with its HTTP API.
class HttpEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TBytes batch = test::GenesisLedger();
    {
      TDatabase store((FDir.Path() / "data").string());
      store.Open();
      store.AppendRawData(batch);
    }
    FRoot = std::make_unique<TStandInRoot>(batch);
    ASSERT_NE(FRoot->Port(), 0);
    FHttp = test::FreeLoopbackPort();
    ASSERT_NE(FHttp, 0);
    WriteFile(FDir / "settings.ini", NodeSettings("", Loopback(FRoot->Port()), FHttp));
    FNode = std::make_unique<test::TNodeProcess>(FDir.Path());
    ASSERT_TRUE(FNode->WaitForOutput(kSynchronized, kStartTimeout + kSyncTimeout))
        << FNode->Stdout() << FNode->Stderr();
    ASSERT_TRUE(FNode->WaitForOutput("HTTP Server started at port", kStartTimeout)) << FNode->Stdout();
  }
  void TearDown() override {
    if (FNode) test::StopNode(*FNode, "node");
  }

  TRawClient::TReply Ask(const std::string& request, uint32_t from = INADDR_LOOPBACK) {
    TRawClient client(FHttp, from);
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    return client.Read();
  }

  std::string TransferBody(uint64_t amount) const {
    return json({{"from", Alice().Address.ToString()},
                 {"to", Bob().Address.ToString()},
                 {"amount", amount},
                 {"private_key", Alice().Key.ToText()}})
        .dump();
  }

  test::TTempDir FDir{"veltra-http-edges"};
  std::unique_ptr<TStandInRoot> FRoot;
  uint16_t FHttp = 0;
  std::unique_ptr<test::TNodeProcess> FNode;
};

// One address holds at most its share of the connections: past it a new connection is
// closed at once, while a client from elsewhere is served; the head deadline frees the
// share's slots of clients that never send a request.
TEST_F(HttpEdgesTest, IdleClientsHoldOnlyTheirShareAndTheHeadDeadlineFreesIt) {
  const auto start = clock_type::now();
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (size_t i = 0; i < MAX_HTTP_CONNECTIONS_PER_ADDRESS; ++i) {
    idle.push_back(std::make_unique<TRawClient>(FHttp, LoopbackHost(2)));
    ASSERT_TRUE(idle.back()->Connected());
  }
  // The last one is registered once it is answered: it sends a request half-way.
  ASSERT_TRUE(idle.back()->Send("GET /version HTTP/1.1\r\n"));
  TRawClient onePast(FHttp, LoopbackHost(2));
  EXPECT_TRUE(onePast.ClosedByServer(5s));
  const auto polite = Ask(Get("/version"), LoopbackHost(3));
  EXPECT_EQ(polite.Status, 200) << polite.Body;

  // Every held slot ends with 408 at the head deadline and is freed.
  for (auto& c : idle) {
    const auto reply = c->Read(HTTP_HEAD_TIMEOUT + kReplyTimeout);
    EXPECT_EQ(reply.Status, 408);
    EXPECT_EQ(reply.Json()["error"], "REQUEST_TIMEOUT");
  }
  EXPECT_GE(clock_type::now() - start, HTTP_HEAD_TIMEOUT);
  idle.clear();
  const auto after = Ask(Get("/version"), LoopbackHost(2));
  EXPECT_EQ(after.Status, 200) << after.Body;
}

// "Connection: close" and HTTP/1.0 are answered and closed; the server's own refusals carry
// the same header set as any reply.
TEST_F(HttpEdgesTest, ClosingRequestsAndRefusalsCarryTheHeaderSet) {
  for (const std::string& request : {std::string("GET /version HTTP/1.1\r\nConnection: close\r\n\r\n"),
                                    std::string("GET /version HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(request);
    TRawClient client(FHttp);
    client.Send(request);
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("connection"), "close");
    EXPECT_EQ(reply.Header("access-control-allow-origin"), "*");
    EXPECT_TRUE(client.ClosedByServer());
  }
  const struct {
    std::string request;
    int status;
  } refusals[] = {
      {"GET /version HTTP/1.1\r\nX: " + std::string(MAX_HTTP_HEAD_SIZE, 'x') + "\r\n\r\n", 431},
      {"POST /coins/transfer HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_HTTP_BODY_SIZE + 1) +
           "\r\n\r\n",
       413},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"POST /coins/transfer HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  const auto normal = Ask(Get("/version"));
  ASSERT_EQ(normal.Status, 200);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.status);
    TRawClient client(FHttp);
    client.Send(r.request);
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, r.status);
    for (const char* name : {"server", "date", "access-control-allow-origin", "access-control-allow-methods",
                             "content-type", "content-length"})
      EXPECT_EQ(reply.Headers.count(name), 1u) << name;
    EXPECT_EQ(reply.Header("access-control-allow-methods"), normal.Header("access-control-allow-methods"));
    EXPECT_EQ(reply.Header("connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// An empty batch never leaves the node.
TEST_F(HttpEdgesTest, EmptyBatchesAreRefusedBeforeAnythingGoesUpstream) {
  const json toNobody = {{"from", Alice().Address.ToString()},
                         {"to", json::array()},
                         {"private_key", Alice().Key.ToText()}};
  const struct {
    std::string request;
    std::string message;
  } cases[] = {
      {Post("/coins/transfer", toNobody.dump()), "empty batch: the list of receivers is empty"},
      {Post("/coins/transfer/sign", R"({"signed_tx":""})"), "empty batch: there is no transaction to send"},
  };
  for (const auto& c : cases) {
    const auto reply = Ask(c.request);
    EXPECT_EQ(reply.Status, 500) << reply.Body;
    EXPECT_EQ(reply.Json()["message"], c.message) << reply.Body;
  }
  // No Transaction request reached the root.
  EXPECT_TRUE(FRoot->Seen().Relayed.empty());
}

// 200 submissions wait at an upstream that never answers: every GET route answers as
// usual meanwhile, and each submission ends with 408 "Timeout" at the bound on an
// upstream answer (60 s), not later.
TEST_F(HttpEdgesTest, SubmissionsAtASilentUpstreamEndIn408AndLeaveTheGetRoutesServed) {
  constexpr size_t kSubmissions = 200;
  FRoot->HoldRelays();
  const auto start = clock_type::now();
  std::vector<std::unique_ptr<TRawClient>> submitters;
  for (size_t i = 0; i < kSubmissions; ++i) {
    // Four addresses: each stays inside its share.
    submitters.push_back(std::make_unique<TRawClient>(FHttp, LoopbackHost(10 + static_cast<uint32_t>(i % 4))));
    ASSERT_TRUE(submitters.back()->Connected());
    ASSERT_TRUE(submitters.back()->Send(Post("/coins/transfer", TransferBody(1000 + i))));
  }
  ASSERT_TRUE(FRoot->WaitFor(
      [&](const auto& s) { return s.Relayed.size() >= kSubmissions; }, 30s))
      << FRoot->Seen().Relayed.size() << " submissions reached the root";

  const std::string address = Alice().Address.ToString();
  const std::vector<std::string> targets = {"/version",
                                            "/blockscount",
                                            "/net",
                                            "/coins/balance/byaddress?address=" + address,
                                            "/coins/stake?address=" + address,
                                            "/coins/transfers?rows=5",
                                            "/coins/transfers/user?address=" + address,
                                            "/blocks?rows=5",
                                            "/coins/transfer?id=1",
                                            "/keys/new"};
  for (const std::string& target : targets) {
    const auto asked = clock_type::now();
    const auto reply = Ask(Get(target));
    EXPECT_EQ(reply.Status, 200) << target << ": " << reply.Body;
    EXPECT_LT(clock_type::now() - asked, 2s) << target;
  }

  for (auto& s : submitters) {
    const auto reply = s->Read(60s + kReplyTimeout);
    EXPECT_EQ(reply.Status, 408);
    EXPECT_EQ(reply.Json(), json({{"error", "REQUEST_TIMEOUT"}, {"message", "Timeout"}})) << reply.Body;
  }
  EXPECT_LT(clock_type::now() - start, 60s + kReplyTimeout);
}

// The list routes at and past the limits of rows and skip: each answer is the one of a plain
// request it stands for (rows that are not a 32-bit number: the default page; none or fewer:
// no rows; past the records: every record, on the bulk workers from 1,024 rows on), and the
// node goes on serving.
TEST_F(HttpEdgesTest, ListRoutesAnswerRowsAndSkipAtAndPastTheirLimits) {
  const std::string address = Alice().Address.ToString();
  const std::string bulk = std::to_string(HTTP_BULK_ANSWER_BYTES / HTTP_LIST_ROW_BYTES);
  const std::string most = std::to_string(HTTP_MAX_LIST_ROWS);
  const struct {
    std::string Param;
    std::string SameAs;  // "": the default page
  } cases[] = {
      {"rows=0", "rows=-1"},
      {"rows=-2147483648", "rows=-1"},
      {"rows=" + bulk, "rows=" + std::to_string(std::stoi(bulk) - 1)},
      {"rows=" + most, "rows=" + bulk},
      {"rows=2147483648", ""},
      {"rows=9223372036854775808", ""},
      {"rows=-9223372036854775809", ""},
      {"rows=abc", ""},
      {"rows=", ""},
      {"rows=1&skip=2147483647", "rows=0"},
      {"rows=" + bulk + "&skip=2147483647", "rows=0"},
      {"rows=" + most + "&skip=9223372036854775808", "rows=" + bulk},
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/coins/transfers?", "transactions"},
      {"/coins/transfers/user?address=" + address + "&", "transactions"},
      {"/blocks?", "blocks"}};
  for (const auto& [route, list] : routes) {
    const auto all = Ask(Get(route + "rows=" + bulk));
    ASSERT_EQ(all.Status, 200) << all.Body;
    // The small ledger has transfers and no blocks.
    ASSERT_EQ(all.Json()[list].empty(), list == "blocks") << route;
    for (const auto& c : cases) {
      const auto reply = Ask(Get(route + c.Param));
      const auto same = Ask(Get(route + c.SameAs));
      EXPECT_EQ(reply.Status, 200) << route << c.Param << ": " << reply.Body;
      EXPECT_EQ(reply.Body, same.Body) << route << c.Param << " against " << route << c.SameAs;
    }
  }
  EXPECT_EQ(Ask(Get("/version")).Status, 200);
}

// A list of more rows than the node serves is refused at once with 400 and the JSON error
// naming the most it serves (never built, never a bare close), and the log says what was
// sent; the most is served.
TEST_F(HttpEdgesTest, AListPastTheMostRowsServedIsRefusedNamingTheMost) {
  const std::string most = std::to_string(HTTP_MAX_LIST_ROWS);
  const std::string message = "Too many rows: at most " + most + " rows are listed at once";
  for (const std::string route : {"/coins/transfers?", "/coins/transfers/user?address=x&", "/blocks?"}) {
    EXPECT_EQ(Ask(Get(route + "rows=" + most)).Status, 200) << route;
    for (const std::string& past : {std::to_string(HTTP_MAX_LIST_ROWS + 1), std::string("2147483647")}) {
      TRawClient client(FHttp);
      client.Send(Get(route + "rows=" + past));
      const auto reply = client.Read();
      EXPECT_EQ(reply.Status, 400) << route << past;
      EXPECT_EQ(reply.Json(), json({{"error", "NOT_SUPPORTED"}, {"message", message}})) << reply.Body;
      // The connection stays for the next request.
      client.Send(Get("/version"));
      EXPECT_EQ(client.Read().Status, 200) << route << past;
    }
  }
  EXPECT_TRUE(FNode->WaitForOutput("HTTP Response: 400 Bad Request", kReplyTimeout)) << FNode->Stdout();
}

// Clients that ask for long histories and take next to nothing of them exhaust the node's
// budget for answers (their address's share): the node refuses their answers that find no
// room with 503, while a client from another address is served. They take a few bytes now
// and then, so that the send deadline never closes them, however slowly a busy machine builds
// their answers. An answer that finds no room is refused before it is built: the node never
// builds a history only to throw it away (which took the memory and the processors that
// others need). The answers are long, so that what their builds may hold (counted before
// they start) exhausts the budget after a few builds: a machine under sanitizers takes up to
// a minute for one.
TEST(HttpAnswerBudgetTest, HoldersThatExhaustTheAnswerBudgetAreRefusedWhileAPoliteClientIsServed) {
  constexpr int kRecords = 100000;   // an answer of every record: about 27 MB, 100 MB counted while built
  constexpr size_t kHolders = 32;    // about 860 MB of answers, one address
  constexpr auto kTakeEvery = 2s;    // far inside the send deadline
  constexpr auto kCutWithin = 180s;  // the answers built on a busy machine under sanitizers
  test::TTempDir dir("veltra-http-budget");
  const TBytes batch = test::WriteTransferStore(dir.Path(), kRecords, "budget sender", "budget receiver", 1000);
  TStandInRoot root(batch);
  ASSERT_NE(root.Port(), 0);
  const uint16_t http = test::FreeLoopbackPort();
  ASSERT_NE(http, 0);
  WriteFile(dir / "settings.ini", NodeSettings("", Loopback(root.Port()), http));
  test::TNodeProcess node(dir.Path());
  ASSERT_TRUE(node.WaitForOutput(kSynchronized, kStartTimeout + kSyncTimeout)) << node.Stdout() << node.Stderr();
  ASSERT_TRUE(node.WaitForOutput("HTTP Server started at port", kStartTimeout)) << node.Stdout();

  const std::string everything = Get("/coins/transfers?rows=" + std::to_string(kRecords));
  std::vector<int> holders;
  for (size_t i = 0; i < kHolders; ++i) {
    const int fd = test::ConnectLoopback(http, LoopbackHost(7), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, everything));
    holders.push_back(fd);
  }
  auto cut = [&] {
    const std::string out = node.Stdout();
    return out.find("refused: 503 ") != std::string::npos;
  };
  // A built answer thrown away for want of room.
  const std::string thrownAway = "(the answer takes ";
  const auto start = clock_type::now();
  auto lastTake = start;
  while (!cut() && clock_type::now() - start < kCutWithin) {
    if (clock_type::now() - lastTake >= kTakeEvery) {
      for (int fd : holders) {
        char some[16384];
        (void)!::recv(fd, some, sizeof some, MSG_DONTWAIT);
      }
      lastTake = clock_type::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut()) << node.Stdout();
  EXPECT_EQ(node.Stdout().find(thrownAway), std::string::npos) << node.Stdout();

  // Meanwhile a client of another address is served, a history of a thousand records included
  // (once the ledger workers are through the holders' requests).
  const struct {
    std::string Target;
    size_t Transactions;
  } asks[] = {{"/version", 0}, {"/coins/transfers?rows=5", 5}, {"/coins/transfers?rows=1000", 1000}};
  for (const auto& ask : asks) {
    TRawClient polite(http, LoopbackHost(8));
    ASSERT_TRUE(polite.Connected());
    polite.Send(Get(ask.Target));
    const auto reply = polite.Read(kCutWithin);
    EXPECT_EQ(reply.Status, 200) << ask.Target;
    if (ask.Transactions > 0) {
      EXPECT_EQ(reply.Json()["transactions"].size(), ask.Transactions) << ask.Target;
    }
  }
  for (int fd : holders) ::close(fd);
  test::StopNode(node, "node");
}

// Waits until the node's output satisfies Done; false at the timeout.
bool WaitUntilOutput(test::TNodeProcess& Node, const std::function<bool(const std::string&)>& Done,
                     std::chrono::milliseconds Timeout) {
  const auto end = clock_type::now() + Timeout;
  while (!Done(Node.Stdout())) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A node serving a ledger of Records transfers on its own HTTP port.
class TListingNode {
 public:
  TListingNode(const char* Name, int Records) : FDir(Name) {
    const TBytes batch = test::WriteTransferStore(FDir.Path(), Records, "list sender", "list receiver", 1000);
    FRoot = std::make_unique<TStandInRoot>(batch);
    FHttp = test::FreeLoopbackPort();
    WriteFile(FDir / "settings.ini", NodeSettings("", Loopback(FRoot->Port()), FHttp));
    FNode = std::make_unique<test::TNodeProcess>(FDir.Path());
  }
  ~TListingNode() {
    if (FNode) test::StopNode(*FNode, "node");
  }
  bool Started() {
    return FRoot->Port() != 0 && FHttp != 0 && FNode->WaitForOutput(kSynchronized, kStartTimeout + kSyncTimeout) &&
           FNode->WaitForOutput("HTTP Server started at port", kStartTimeout);
  }
  uint16_t Http() const { return FHttp; }
  test::TNodeProcess& Node() { return *FNode; }

 private:
  test::TTempDir FDir;
  std::unique_ptr<TStandInRoot> FRoot;
  uint16_t FHttp = 0;
  std::unique_ptr<test::TNodeProcess> FNode;
};

// Holders that take their answers briskly enough (far above the minimum pace) yet keep most
// of them at the node: the connections of one address hold at most their share of the answers'
// budget. Two lists of every record fit in the share; a third, whose build would take the
// address past it, is refused at once with 503, "Retry-After" and the JSON error, while a
// client of another address is served a long list.
TEST(HttpAnswerBudgetTest, OneAddressHoldsAtMostItsShareWhileAnotherIsServed) {
  constexpr int kRecords = HTTP_MAX_LIST_ROWS;  // an answer of about 27 MB, 98 MiB counted while built
  constexpr auto kBuiltWithin = 180s;           // a build on a busy machine under sanitizers
  TListingNode listing("veltra-http-share", kRecords);
  ASSERT_TRUE(listing.Started()) << listing.Node().Stdout() << listing.Node().Stderr();
  const std::string everything = Get("/coins/transfers?rows=" + std::to_string(kRecords));
  std::vector<int> holders;
  std::atomic<bool> done{false};
  std::mutex holdersMutex;
  // 128 KiB a second each: eight times the minimum pace, a few minutes for a whole answer.
  std::thread reader([&] {
    while (!done) {
      {
        std::lock_guard guard(holdersMutex);
        for (int fd : holders) {
          char some[65536];
          (void)!::recv(fd, some, sizeof some, MSG_DONTWAIT);
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  for (int i = 0; i < 2; ++i) {
    const int fd = test::ConnectLoopback(listing.Http(), LoopbackHost(7), 16384);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, everything));
    // Built and going out: its first bytes arrive.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBuiltWithin).count())), 1) << i;
    std::lock_guard guard(holdersMutex);
    holders.push_back(fd);
  }
  TRawClient third(listing.Http(), LoopbackHost(7));
  third.Send(everything);
  const auto refused = third.Read();
  EXPECT_EQ(refused.Status, 503) << refused.Body;
  EXPECT_EQ(refused.Header("retry-after"), std::to_string(HTTP_BUSY_RETRY_AFTER.count()));
  EXPECT_EQ(refused.Json()["error"], "SERVICE_UNAVAILABLE") << refused.Body;
  EXPECT_TRUE(third.ClosedByServer());
  TRawClient polite(listing.Http(), LoopbackHost(8));
  polite.Send(Get("/coins/transfers?rows=15000"));
  const auto served = polite.Read(kBuiltWithin);
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.Json()["transactions"].size(), 15000u);
  EXPECT_TRUE(listing.Node().WaitForOutput("refused: 503 ", kReplyTimeout)) << listing.Node().Stdout();
  done = true;
  reader.join();
  for (int fd : holders) ::close(fd);
}

// Occurrences of What in Text.
size_t CountOf(const std::string& Text, const std::string& What) {
  size_t n = 0;
  for (size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + What.size())) ++n;
  return n;
}

// With about 100 MB of answers held by non-readers of two addresses, a long list whose build
// is under way keeps the room it reserved: a list of another address asked meanwhile, which
// the budget cannot hold beside it, is refused with 503 and "Retry-After" (or served whole,
// should it fit), and the list under way arrives whole, never a bare close. The log states
// what was sent: a 200 line for every answer whose status line went out, a refusal line for
// every 503, nothing more.
TEST(HttpAnswerBudgetTest, AListWhoseBuildIsUnderWayIsServedWholeBesideANewcomer) {
  constexpr int kRecords = HTTP_MAX_LIST_ROWS;  // answers of about 27 MB, 98 MiB counted while built
  constexpr int kNewcomerRows = 90000;           // 88 MiB counted while built: less than the list under way
  constexpr auto kBuiltWithin = 60s;
  TListingNode listing("veltra-http-underway", kRecords);
  ASSERT_TRUE(listing.Started()) << listing.Node().Stdout() << listing.Node().Stderr();
  const std::string everything = Get("/coins/transfers?rows=" + std::to_string(kRecords));
  const std::string asked = "HTTP Request: GET /coins/transfers?rows=" + std::to_string(kRecords);
  // Four non-readers, two per address, one after the other: each answer is built and left at
  // the node (some 100 MB in all, below each address's share).
  std::vector<int> holders;
  for (uint32_t i = 0; i < 4; ++i) {
    const int fd = test::ConnectLoopback(listing.Http(), LoopbackHost(20 + i % 2), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, everything));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBuiltWithin).count())), 1) << i;
    holders.push_back(fd);
  }
  // The list under way: its build has begun once the node logs its request.
  TRawClient underway(listing.Http(), LoopbackHost(22));
  underway.Send(everything);
  ASSERT_TRUE(WaitUntilOutput(listing.Node(), [&](const std::string& Out) { return CountOf(Out, asked) == 5; }, kBuiltWithin))
      << listing.Node().Stdout();
  TRawClient newcomer(listing.Http(), LoopbackHost(23));
  newcomer.Send(Get("/coins/transfers?rows=" + std::to_string(kNewcomerRows)));
  const auto refused = newcomer.Read(kBuiltWithin);
  const auto served = underway.Read(kBuiltWithin);
  ASSERT_EQ(served.Status, 200) << "the list under way got " << served.Status;
  EXPECT_EQ(served.Json()["transactions"].size(), static_cast<size_t>(kRecords));
  size_t okSent = holders.size() + 1, refusedSent = 0;
  if (refused.Status == 503) {
    ++refusedSent;
    EXPECT_EQ(refused.Header("retry-after"), std::to_string(HTTP_BUSY_RETRY_AFTER.count()));
    EXPECT_EQ(refused.Json()["error"], "SERVICE_UNAVAILABLE") << refused.Body;
  } else {
    ASSERT_EQ(refused.Status, 200) << "the newcomer got " << refused.Status;
    EXPECT_EQ(refused.Json()["transactions"].size(), static_cast<size_t>(kNewcomerRows));
    ++okSent;
  }
  for (int fd : holders) ::close(fd);
  const std::string out = listing.Node().Stdout();
  EXPECT_EQ(CountOf(out, "HTTP Response: 200 OK"), okSent) << out;
  EXPECT_EQ(CountOf(out, "refused: 503 "), refusedSent) << out;
  EXPECT_EQ(CountOf(out, "HTTP Response: 503"), 0u) << out;
}

// What a client behind a slow link took of one reply: its status (0: none) and how much of the
// body announced by "Content-Length" arrived before the node closed or the time ran out.
struct TPacedReply {
  int Status = 0;
  size_t Announced = 0;
  size_t Body = 0;
  bool Whole() const { return Status != 0 && Body == Announced; }
};

// Reads one reply at no more than Rate bytes a second in small steps, as a client behind a slow
// link does (its receive buffer, set small before connect, keeps the system from taking much
// more than it read).
TPacedReply ReadAtRate(int fd, size_t Rate, std::chrono::milliseconds Timeout) {
  constexpr size_t kStep = 1250;  // a tenth of a second at 100 kbit/s
  TPacedReply reply;
  std::string head;
  size_t headSize = 0;  // 0: the head is not complete yet
  size_t got = 0;
  const auto start = clock_type::now();
  while (clock_type::now() - start < Timeout) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    const size_t allowed = kStep + Rate * static_cast<size_t>(elapsed.count()) / 1000;
    if (got >= allowed) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[kStep];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, allowed - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (headSize == 0) {
      head.append(buf, static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headSize = end + 4;
      reply.Status = std::atoi(head.substr(9, 3).c_str());
      const std::string lower = test::Lower(head.substr(0, end));
      const size_t at = lower.find("content-length: ");
      if (at != std::string::npos) reply.Announced = std::stoul(lower.substr(at + 16));
    }
    reply.Body = got - headSize;
    if (reply.Body >= reply.Announced) break;
  }
  return reply;
}

// A client behind a 100 kbit/s link (12.5 KB/s, taken steadily) is served a list of about 1 MB
// whole, as the first request of a fresh connection and right after a small request on a
// kept-alive one, and its connection goes on serving: the minimum pace is far below the link
// and is checked alike wherever the answer falls on its connection (the list fits in the
// system's buffers, so it leaves the send queue at once). Meanwhile a client that holds such a
// list, taking 8 KiB every 25 s (never stopping for the send deadline), is cut by the pace,
// not before a whole window has passed, and a client that reads the list at once is served.
// A connection the node closes gets its close only behind the bytes the system holds for it,
// so a cut reader would still get its list whole, but never the answer to its next request.
TEST(HttpAnswerBudgetTest, SlowLinksAreServedWholeWhileAHolderIsCut) {
  constexpr int kRecords = 3800;     // an answer of about 1 MB
  constexpr size_t kLinkRate = 12500;  // bytes a second
  constexpr int kReceiveBuffer = 4096;
  constexpr size_t kHolderTake = 8 * 1024;
  constexpr auto kHolderEvery = 25s;
  constexpr auto kServedWithin = 150s;  // 80 s at the link's rate, and a busy machine
  // The holder is cut once a whole pace window has passed; this long it is followed.
  constexpr auto kHolderCutWithin = HTTP_SEND_PACE_WINDOW + 60s;
  TListingNode listing("veltra-http-slow-link", kRecords);
  ASSERT_TRUE(listing.Started()) << listing.Node().Stdout() << listing.Node().Stderr();
  const std::string list = Get("/coins/transfers?rows=" + std::to_string(kRecords));

  // The list, then whether the connection still answers a small request.
  struct TSlowLink {
    TPacedReply List;
    bool ServesOn = false;
  };
  auto slowLink = [&](uint32_t Host, bool SmallFirst) {
    TSlowLink link;
    const int fd = test::ConnectLoopback(listing.Http(), LoopbackHost(Host), kReceiveBuffer);
    if (fd < 0) return link;
    if (!SmallFirst || (test::SendAll(fd, Get("/version")) && ReadAtRate(fd, kLinkRate, kReplyTimeout).Whole())) {
      if (test::SendAll(fd, list)) link.List = ReadAtRate(fd, kLinkRate, kServedWithin);
      link.ServesOn = link.List.Whole() && test::SendAll(fd, Get("/version")) &&
                      ReadAtRate(fd, kLinkRate, kReplyTimeout).Status == 200;
    }
    ::close(fd);
    return link;
  };
  auto fresh = std::async(std::launch::async, slowLink, 11, false);
  auto keptAlive = std::async(std::launch::async, slowLink, 12, true);
  // The holder: cut, not before the pace's window has passed since it asked. Once the log
  // has a cut, the holder takes what its system holds at once: its own connection then ends.
  const std::string cutLine = " closed: the client takes its answer slower than ";
  struct THolder {
    std::chrono::milliseconds CutAfter{};
    bool Closed = false;
  };
  auto holder = std::async(std::launch::async, [&] {
    THolder h;
    const int fd = test::ConnectLoopback(listing.Http(), LoopbackHost(13), kReceiveBuffer);
    if (fd < 0 || !test::SendAll(fd, list)) return h;
    const auto asked = clock_type::now();
    auto lastTake = asked - kHolderEvery;
    while (clock_type::now() - asked < kHolderCutWithin) {
      if (listing.Node().Stdout().find(cutLine) != std::string::npos) {
        h.CutAfter = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked);
        const auto drainBy = clock_type::now() + kReplyTimeout;
        while (!h.Closed && clock_type::now() < drainBy) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) != 1) continue;
          char some[65536];
          const ssize_t n = ::recv(fd, some, sizeof some, 0);
          h.Closed = n == 0 || (n < 0 && errno == ECONNRESET);
        }
        break;
      }
      if (clock_type::now() - lastTake >= kHolderEvery) {
        std::string some(kHolderTake, '\0');
        (void)!::recv(fd, some.data(), some.size(), MSG_DONTWAIT);
        lastTake = clock_type::now();
      }
      std::this_thread::sleep_for(250ms);
    }
    ::close(fd);
    return h;
  });

  TRawClient reader(listing.Http(), LoopbackHost(10));
  reader.Send(list);
  EXPECT_EQ(reader.Read(kServedWithin).Json()["transactions"].size(), static_cast<size_t>(kRecords));
  for (auto* link : {&fresh, &keptAlive}) {
    const TSlowLink served = link->get();
    EXPECT_EQ(served.List.Status, 200);
    EXPECT_GT(served.List.Announced, 900'000u);
    EXPECT_TRUE(served.List.Whole()) << served.List.Body << " of " << served.List.Announced << " bytes";
    EXPECT_TRUE(served.ServesOn) << (link == &fresh ? "fresh" : "kept alive");
  }
  const THolder held = holder.get();
  EXPECT_TRUE(held.Closed) << "the holder was not cut; cut after " << held.CutAfter.count() << " ms";
  EXPECT_GE(held.CutAfter, HTTP_SEND_PACE_WINDOW);
  // The one cut is the holder's.
  const std::string out = listing.Node().Stdout();
  EXPECT_EQ(out.find(cutLine), out.rfind(cutLine)) << out;
}

}  // namespace
}  // namespace veltra
