#include "http/http_server.h"
#include "http/http_send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"

namespace veltra {
namespace {

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// ---- request heads ----------------------------------------------------------------------

struct THeadCase {
  const char* Head;
  const char* Method;
  const char* Query;
  const char* Protocol;
  const char* Source;
  std::vector<TValuePair> Params;
};

class RequestHeadTest : public ::testing::TestWithParam<THeadCase> {};

TEST_P(RequestHeadTest, ParsesRequestLine) {
  const THeadCase& c = GetParam();
  TRequest r;
  r.Assign(c.Head);
  EXPECT_EQ(r.Method, c.Method);
  EXPECT_EQ(r.Query, c.Query);
  EXPECT_EQ(r.Protocol, c.Protocol);
  EXPECT_EQ(r.Source, c.Source);
  EXPECT_EQ(r.Params, c.Params);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadTest,
    ::testing::Values(
        THeadCase{"GET /net HTTP/1.1", "GET", "/net", "HTTP/1.1", "GET /net", {}},
        // The line is decoded before it is split: an encoded space ends the path.
        THeadCase{"GET /a%20b HTTP/1.1", "GET", "/a", "b", "GET /a", {}},
        THeadCase{"GET /a+b HTTP/1.1", "GET", "/a", "b", "GET /a", {}},
        THeadCase{"GET /p?x&y=1 HTTP/1.1", "GET", "/p", "HTTP/1.1", "GET /p?x&y=1", {{"y", "1"}}},
        THeadCase{"GET /p?a=1=2 HTTP/1.1", "GET", "/p", "HTTP/1.1", "GET /p?a=1=2", {{"a", "1=2"}}},
        THeadCase{"GET /p?a=%20v%20&a=2 HTTP/1.1", "GET", "/p", "v", "GET /p?a=", {{"a", ""}}},
        THeadCase{"GET /p?a=%09v%09&b=2 HTTP/1.1",
                  "GET",
                  "/p",
                  "HTTP/1.1",
                  "GET /p?a=\tv\t&b=2",
                  {{"a", "v"}, {"b", "2"}}},
        THeadCase{"GET /p?a=1?b=2 HTTP/1.1", "GET", "/p", "HTTP/1.1", "GET /p?a=1?b=2", {{"a", "1"}}},
        THeadCase{"GET /p%3Fa%3D5 HTTP/1.1", "GET", "/p", "HTTP/1.1", "GET /p?a=5", {{"a", "5"}}},
        THeadCase{"GET /100%%25 HTTP/1.1", "GET", "/100%25", "HTTP/1.1", "GET /100%25", {}},
        THeadCase{
            "post /Coins/Stake HTTP/1.0", "post", "/Coins/Stake", "HTTP/1.0", "post /Coins/Stake", {}}));

TEST(RequestHead, HeadersInOrderTrimmedAndCaseInsensitive) {
  TRequest r;
  r.Assign(
      "POST /x HTTP/1.1\r\ncontent-length:  5 \r\nNoColon\nX-A: a:b\rContent-Length: 7\r\nContent-Type: "
      "text/x");
  const std::vector<TValuePair> expected = {
      {"content-length", "5"}, {"X-A", "a:b"}, {"Content-Length", "7"}, {"Content-Type", "text/x"}};
  EXPECT_EQ(r.Header, expected);
  EXPECT_EQ(GetPairValue(r.Header, "CONTENT-LENGTH"), "5");  // the first one wins
  EXPECT_EQ(GetPairValue(r.Header, "Missing"), "");
  EXPECT_TRUE(r.Is("post", "/X", "TEXT/X"));
  EXPECT_FALSE(r.Is("get", "/x", "text/x"));
}

TEST(RequestHead, RefusedHeads) {
  struct {
    std::string Head;
    uint16_t Code;
  } cases[] = {
      {"GET /a%2 HTTP/1.1", 400},  // percent escape cut short
      {"GET /a%zz HTTP/1.1", 400},
      {"GET /a%", 400},
      {"GET /net", 400},  // fewer than three words
      {"", 400},
      {"GET / HTTP/1.1" +
           [] {
             std::string h;
             for (size_t i = 0; i <= MAX_HTTP_HEADER_COUNT; ++i) h += "\r\nH" + std::to_string(i) + ": v";
             return h;
           }(),
       431},
  };
  for (const auto& c : cases) {
    TRequest r;
    try {
      r.Assign(c.Head);
      ADD_FAILURE() << "accepted: " << c.Head.substr(0, 40);
    } catch (const EHTTPError& e) {
      EXPECT_EQ(e.Code(), c.Code) << c.Head.substr(0, 40);
    }
  }
  // Exactly the limit of header lines is fine.
  std::string head = "GET / HTTP/1.1";
  for (size_t i = 0; i < MAX_HTTP_HEADER_COUNT; ++i) head += "\r\nH" + std::to_string(i) + ": v";
  TRequest r;
  r.Assign(head);
  EXPECT_EQ(r.Header.size(), MAX_HTTP_HEADER_COUNT);
}

// ---- the stream -----------------------------------------------------------------------

const std::string kPost = "POST /coins/stake HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";

TEST(HTTPStream, CompletesOnlyAtTheLastByteOfAnySplit) {
  for (size_t cut1 = 0; cut1 <= kPost.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= kPost.size(); cut2 += 7) {
      THTTPStream stream;
      const TBytes all = B(kPost);
      const std::span<const uint8_t> bytes(all);
      EXPECT_EQ(stream.Write(bytes.subspan(0, cut1)), cut1 == kPost.size());
      if (cut1 == kPost.size()) continue;
      EXPECT_EQ(stream.Write(bytes.subspan(cut1, cut2 - cut1)), cut2 == kPost.size());
      if (cut2 == kPost.size()) {
        EXPECT_EQ(S(stream.Request().Content), "hello");
        continue;
      }
      ASSERT_TRUE(stream.Write(bytes.subspan(cut2)));
      EXPECT_EQ(stream.Request().Method, "POST");
      EXPECT_EQ(S(stream.Request().Content), "hello");
      EXPECT_EQ(stream.Buffered(), 0u);
    }
  }
}

TEST(HTTPStream, MergedRequestsCompleteOneByOne) {
  THTTPStream stream;
  ASSERT_TRUE(stream.Write(B(kPost + "GET /net HTTP/1.1\r\n\r\n" + kPost.substr(0, 10))));
  EXPECT_EQ(S(stream.Request().Content), "hello");
  ASSERT_TRUE(stream.Next());
  EXPECT_EQ(stream.Request().Query, "/net");
  EXPECT_TRUE(stream.Request().Content.empty());
  EXPECT_FALSE(stream.Next());
  ASSERT_TRUE(stream.Write(B(kPost.substr(10))));
  EXPECT_EQ(S(stream.Request().Content), "hello");
}

TEST(HTTPStream, ShortBodyWaitsForTheMissingBytes) {
  THTTPStream stream;
  EXPECT_FALSE(stream.Write(B("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc")));
  ASSERT_TRUE(stream.Write(B("deGET")));
  EXPECT_EQ(S(stream.Request().Content), "abcde");
  EXPECT_EQ(stream.Buffered(), 3u);
}

uint16_t RefusalOf(const std::string& data) {
  THTTPStream stream;
  try {
    stream.Write(B(data));
    while (stream.Next()) {
    }
  } catch (const EHTTPError& e) {
    return e.Code();
  }
  return 0;
}

std::string HeadOfSize(size_t n) {
  std::string head = "GET / HTTP/1.1\r\nX: ";
  head += std::string(n - head.size(), 'a');
  return head;
}

TEST(HTTPStream, Limits) {
  const std::string body(MAX_HTTP_BODY_SIZE, 'b');
  struct {
    std::string Data;
    uint16_t Code;  // 0: accepted
  } cases[] = {
      {HeadOfSize(MAX_HTTP_HEAD_SIZE) + "\r\n\r\n", 0},
      {HeadOfSize(MAX_HTTP_HEAD_SIZE + 1) + "\r\n\r\n", 431},
      // Without a delimiter the head is refused once it cannot end within the limit.
      {HeadOfSize(MAX_HTTP_HEAD_SIZE + 3), 0},
      {HeadOfSize(MAX_HTTP_HEAD_SIZE + 4), 431},
      {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_HTTP_BODY_SIZE) + "\r\n\r\n" + body, 0},
      {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_HTTP_BODY_SIZE + 1) + "\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab", 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalOf(c.Data), c.Code) << c.Data.substr(0, 60);
}

TEST(HTTPStream, HeadLimitHoldsAcrossSmallChunks) {
  THTTPStream stream;
  const std::string head = HeadOfSize(MAX_HTTP_HEAD_SIZE + 4);
  size_t sent = 0;
  try {
    for (; sent < head.size(); ++sent) stream.Write(B(head.substr(sent, 1)));
    ADD_FAILURE() << "never refused";
  } catch (const EHTTPError& e) {
    EXPECT_EQ(e.Code(), 431);
    EXPECT_EQ(sent, MAX_HTTP_HEAD_SIZE + 3);
  }
}

// ---- responses ----------------------------------------------------------------------------

TEST(HTTPResponse, BytesAndDefaults) {
  TResponse r;
  r.ToDefault();
  ASSERT_EQ(r.Header.size(), 2u);
  EXPECT_EQ(r.Header[0], TValuePair("Server", "nginx"));
  EXPECT_EQ(r.Header[1].Name, "Date");
  EXPECT_EQ(r.Header[1].Value.size(), 29u);
  r.Header.clear();
  r.SetResult(404, "Not Found");
  r.SetJsonContent(B("{}"));
  r.SetContent("text/plain", B("xy"));
  EXPECT_EQ(S(r.ToBytes()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Type: text/plain\r\n\r\nxy");
}

TEST(HTTPResponse, DateIsIMFFixdate) {
  EXPECT_EQ(TResponse::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(TResponse::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(TResponse::FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HTTPResponse, RefusalCarriesJsonAndConnectionClose) {
  const std::string text =
      S(HTTPErrorResponse(EHTTPError(413, "Payload Too Large", "Request body too large")));
  EXPECT_EQ(text.rfind("HTTP/1.1 413 Payload Too Large\r\nServer: nginx\r\nDate: ", 0), 0u);
  const std::string body = R"({"error":"PAYLOAD_TOO_LARGE","message":"Request body too large"})";
  EXPECT_NE(text.find("\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body),
            std::string::npos);
}

}  // namespace
}  // namespace veltra

// ---- the server over 127.0.0.1 ------------------------------------------------------------

namespace veltra {
namespace {

using test::TTestClient;
using namespace std::chrono_literals;

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.SetOnRequest([](const TRequest& Request, TResponse& Response) {
      std::string text = Request.Method + " " + Request.Query + " " + GetPairValue(Request.Params, "x") +
                         " " + std::string(Request.Content.begin(), Request.Content.end());
      Response.SetContent("text/plain", TBytes(text.begin(), text.end()));
    });
    FServer.SetPort(0);
    FServer.Start();
  }
  THTTPServer FServer;
};

TEST_F(HTTPServerTest, AnswersRequestsSentInPieces) {
  TTestClient client(FServer.Port());
  client.Send("POST /p?x=1 HT");
  client.Send("TP/1.1\r\nContent-Length: 4\r\n");
  client.Send("\r\nab");
  client.Send("cd");
  const auto reply = client.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Reason, "OK");
  EXPECT_EQ(reply.Body, "POST /p 1 abcd");
  std::vector<std::string> names;
  for (const auto& h : reply.Headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
  // The connection stays open for the next request.
  client.Send("GET /q HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Read().Body, "GET /q  ");
}

TEST_F(HTTPServerTest, AnswersEveryPipelinedRequestInOrder) {
  TTestClient client(FServer.Port());
  std::string requests;
  for (int i = 0; i < 5; ++i)
    requests += "POST /p" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: 1\r\n\r\n" + std::to_string(i);
  client.Send(requests);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(client.Read().Body, "POST /p" + std::to_string(i) + "  " + std::to_string(i));
}

// Loopback source addresses, one per client "host".
constexpr uint32_t HostA = 0x7F000002, HostB = 0x7F000003, HostC = 0x7F000004;

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(HTTPServerTest, RefusedRequestIsAnsweredWithTheHeaderSetAndClosed) {
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(MAX_HTTP_HEAD_SIZE, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_HTTP_BODY_SIZE + 1) + "\r\n\r\n", 413},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TTestClient client(FServer.Port());
    client.Send(c.request);
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, c.status);
    std::vector<std::string> names;
    for (const auto& h : reply.Headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin",
                                               "Access-Control-Allow-Methods", "Connection", "Content-Type",
                                               "Content-Length"}));
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HTTPServerTest, ConnectionCloseAndHttp10AreAnsweredThenClosed) {
  const std::string requests[] = {
      "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /a HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    TTestClient client(FServer.Port());
    // A request pipelined behind it is not answered.
    client.Send(request + "GET /b HTTP/1.1\r\n\r\n");
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "GET /a  ");
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// The caps at their limits and one past: each address holds at most its share, all of them
// at most the total; a slot freed is taken again.
TEST(HTTPServerCaps, OneAddressHoldsAtMostItsShareAndTheTotalIsCapped) {
  THTTPLimits limits;
  limits.MaxConnections = 5;
  limits.MaxConnectionsPerAddress = 3;
  THTTPServer server;
  server.SetLimits(limits);
  server.SetOnRequest([](const TRequest&, TResponse&) {});
  server.SetPort(0);
  server.Start();
  auto served = [&](TTestClient& c) {
    c.Send("GET / HTTP/1.1\r\n\r\n");
    return c.Read().Status == 200;
  };
  std::vector<std::unique_ptr<TTestClient>> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(std::make_unique<TTestClient>(server.Port(), HostA));
    EXPECT_TRUE(served(*a.back())) << i;
  }
  TTestClient fourthOfA(server.Port(), HostA);
  EXPECT_TRUE(fourthOfA.ClosedByServer());
  TTestClient b1(server.Port(), HostB), b2(server.Port(), HostB);
  EXPECT_TRUE(served(b1));
  EXPECT_TRUE(served(b2));
  EXPECT_EQ(server.ConnectionCount(), 5u);
  TTestClient c1(server.Port(), HostC);
  EXPECT_TRUE(c1.ClosedByServer());
  a.front().reset();
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 4; }));
  TTestClient againA(server.Port(), HostA);
  EXPECT_TRUE(served(againA));
  server.Stop();
}

// Deadlines with short values: a head, a body or an idle wait that outlasts its deadline
// ends the connection (408 for an unfinished request); bytes that trickle in do not extend
// a deadline; a request finished in time is served and the connection then waits idle.
TEST(HTTPServerDeadlines, EachPhaseEndsAtItsDeadline) {
  THTTPLimits limits;
  limits.HeadTimeout = 400ms;
  limits.BodyTimeout = 400ms;
  limits.IdleTimeout = 1200ms;
  THTTPServer server;
  server.SetLimits(limits);
  server.SetOnRequest([](const TRequest&, TResponse&) {});
  server.SetPort(0);
  server.Start();
  using clock = std::chrono::steady_clock;
  auto elapsedSince = [](clock::time_point t) { return clock::now() - t; };

  {
    SCOPED_TRACE("nothing sent");
    const auto start = clock::now();
    TTestClient client(server.Port());
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, 408);
    EXPECT_NE(reply.Body.find("Request head not received in time"), std::string::npos) << reply.Body;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_GE(elapsedSince(start), limits.HeadTimeout);
  }
  {
    SCOPED_TRACE("a head trickling in");
    TTestClient client(server.Port());
    const auto start = clock::now();
    const std::string head = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(40, 'p');
    int status = 0;
    for (char c : head) {
      client.Send(std::string(1, c));
      std::this_thread::sleep_for(20ms);
      if (elapsedSince(start) > limits.HeadTimeout + 300ms) break;
    }
    status = client.Read().Status;
    EXPECT_EQ(status, 408);
    EXPECT_LT(elapsedSince(start), limits.HeadTimeout + 1s);
  }
  {
    SCOPED_TRACE("a body that stops short");
    TTestClient client(server.Port());
    client.Send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, 408);
    EXPECT_NE(reply.Body.find("Request body not received in time"), std::string::npos) << reply.Body;
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    SCOPED_TRACE("idle after an answer");
    TTestClient client(server.Port());
    client.Send("GET /1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Read().Status, 200);
    // Past the head deadline, inside the idle one: still served.
    std::this_thread::sleep_for(limits.HeadTimeout + 200ms);
    client.Send("GET /2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Read().Status, 200);
    const auto start = clock::now();
    EXPECT_TRUE(client.ClosedByServer());  // no 408: nothing was asked
    EXPECT_GE(elapsedSince(start), limits.IdleTimeout - 100ms);
  }
  {
    SCOPED_TRACE("requests in time, for longer than the idle deadline");
    TTestClient client(server.Port());
    const auto start = clock::now();
    for (int i = 0; elapsedSince(start) < 2 * limits.IdleTimeout + limits.HeadTimeout; ++i) {
      client.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
      ASSERT_EQ(client.Read().Status, 200) << "request " << i;
      std::this_thread::sleep_for(limits.IdleTimeout / 3);
    }
  }
  server.Stop();
}

// A server whose GET /big answers Size bytes of a known pattern, with the given limits.
class TBigAnswerServer {
 public:
  TBigAnswerServer(size_t Size, const THTTPLimits& Limits) : FBody(Size, 0) {
    for (size_t i = 0; i < Size; ++i) FBody[i] = static_cast<uint8_t>('a' + i % 26);
    FServer.SetLimits(Limits);
    FServer.SetOnRequest(
        [this](const TRequest&, TResponse& Response) { Response.SetContent("text/plain", FBody); });
    FServer.SetPort(0);
    FServer.Start();
  }
  THTTPServer& Server() { return FServer; }
  std::string Body() const { return std::string(FBody.begin(), FBody.end()); }

 private:
  TBytes FBody;
  THTTPServer FServer;
};

// A reader at about 3 MB/s, far slower than the server writes, gets every byte of a 12 MiB
// answer, whether the connection closes after it ("Connection: close", HTTP/1.0) or stays
// open; the closing ones are closed once the whole answer was taken. The system buffers
// hold a few MiB at most, so an answer cut while it is still being sent shows.
TEST(HTTPServerSending, SlowReadersGetTheWholeAnswer) {
  THTTPLimits limits;
  limits.IdleTimeout = 300ms;  // far shorter than the reading: the answer is no idle time
  limits.SendTimeout = 3s;     // the reader takes bytes all the time
  TBigAnswerServer big(12u << 20, limits);
  const struct {
    const char* Name;
    std::string Request;
    bool Closes;
  } cases[] = {
      {"Connection: close", "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0", "GET /big HTTP/1.0\r\n\r\n", true},
      {"keep-alive", "GET /big HTTP/1.1\r\n\r\n", false},
  };
  struct TOutcome {
    test::THTTPReply Reply;
    bool ClosedAfter = false;
  };
  std::vector<std::future<TOutcome>> readers;
  for (const auto& c : cases)
    readers.push_back(std::async(std::launch::async, [&big, &c] {
      TTestClient client(big.Server().Port(), INADDR_LOOPBACK, 64 * 1024);
      client.Send(c.Request);
      TOutcome outcome;
      outcome.Reply = client.Read(15ms, 48 * 1024);
      if (c.Closes) outcome.ClosedAfter = client.ClosedByServer();
      return outcome;
    }));
  const std::string body = big.Body();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TOutcome outcome = readers[i].get();
    EXPECT_EQ(outcome.Reply.Status, 200);
    EXPECT_EQ(outcome.Reply.Header("Content-Length"), std::to_string(body.size()));
    ASSERT_EQ(outcome.Reply.Body.size(), body.size());
    EXPECT_TRUE(outcome.Reply.Body == body);
    if (cases[i].Closes) {
      EXPECT_TRUE(outcome.ClosedAfter);
    }
  }
  big.Server().Stop();
}

// A reader that stops taking bytes is cut once it has taken nothing for the send deadline,
// on a connection kept alive (whose idle deadline is far off) as on one that closes after
// the answer; not before.
TEST(HTTPServerSending, AReaderThatStopsIsCutAtTheSendDeadline) {
  THTTPLimits limits;
  limits.IdleTimeout = 60s;
  limits.SendTimeout = 2s;
  TBigAnswerServer big(12u << 20, limits);
  const struct {
    const char* Name;
    const char* Request;
  } cases[] = {
      {"keep-alive", "GET /big HTTP/1.1\r\n\r\n"},
      {"Connection: close", "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n"},
  };
  using clock = std::chrono::steady_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestClient client(big.Server().Port(), INADDR_LOOPBACK, 64 * 1024);
    ASSERT_TRUE(WaitUntil([&] { return big.Server().ConnectionCount() == 1; }));
    // Taken before the request: the server sees bytes taken until the client stops (and a
    // little after, while the system's buffers fill), so the cut comes at least the deadline
    // after this; a test thread that runs late only makes the time seen longer.
    const auto asked = clock::now();
    client.Send(c.Request);
    client.ReadHeadAndStop(256 * 1024);
    // Cut, and not before the deadline; the close is seen as soon as it comes.
    ASSERT_TRUE(WaitUntil([&] { return big.Server().ConnectionCount() == 0; }, limits.SendTimeout + 15s));
    EXPECT_GE(clock::now() - asked, limits.SendTimeout);
    // The cut ends the answer: what the system's send buffer still held is dropped (a reset),
    // not delivered to the holder once it reads again, and leaves no closing socket behind.
    size_t bytes = 0;
    EXPECT_TRUE(client.DrainEndsWithReset(bytes)) << bytes << " bytes, then an orderly end";
    EXPECT_LT(bytes, big.Body().size());
  }
  big.Server().Stop();
}

// A server whose GET /<n> answers n bytes of body (the head comes on top), with the given
// answer budget; nothing else times out during a test.
class TSizedAnswerServer {
 public:
  explicit TSizedAnswerServer(size_t Budget) {
    THTTPLimits limits;
    limits.AnswerBudget = Budget;
    limits.IdleTimeout = 120s;
    limits.SendTimeout = 120s;
    FServer.SetLimits(limits);
    FServer.SetOnRequest([](const TRequest& Request, TResponse& Response) {
      Response.SetContent("text/plain", TBytes(std::stoul(Request.Query.substr(1)), 'x'));
    });
    FServer.SetPort(0);
    FServer.Start();
  }
  THTTPServer& Server() { return FServer; }
  // An answer's last write is counted off a little after its client has it: waits until no
  // answer is counted. False if one still is after the wait.
  bool WaitUntilNothingHeld() {
    return WaitUntil([&] { return FServer.AnswerBytesHeld() == 0; });
  }
  static std::string Ask(size_t Body) { return "GET /" + std::to_string(Body) + " HTTP/1.1\r\n\r\n"; }
  // The bytes of the head of an answer with a body of that size (measured once; only the
  // digits of its Content-Length vary).
  size_t HeadSize(size_t Body) {
    if (FHeadWithoutLength == 0) {
      TTestClient client(FServer.Port());
      client.Send(Ask(1));
      const auto reply = client.Read();
      FHeadWithoutLength = std::string("HTTP/1.1 200 OK\r\n\r\n").size() - 1;
      for (const auto& [name, value] : reply.Headers) FHeadWithoutLength += name.size() + 2 + value.size() + 2;
      // The measuring answer leaves the budget as the tests that follow expect it: empty.
      WaitUntilNothingHeld();
    }
    return FHeadWithoutLength + std::to_string(Body).size();
  }
  // The body that makes a whole answer of Bytes.
  size_t BodyOfAnswer(size_t Bytes) {
    size_t body = Bytes - HeadSize(Bytes);
    while (body + HeadSize(body) < Bytes) ++body;
    while (body + HeadSize(body) > Bytes) --body;
    return body;
  }
  // What the connections hold once it stops changing (a client that does not read leaves
  // the rest of its answer at the server).
  size_t SettledHeld() {
    size_t last = FServer.AnswerBytesHeld();
    for (int still = 0; still < 20;) {
      std::this_thread::sleep_for(10ms);
      const size_t now = FServer.AnswerBytesHeld();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }

 private:
  THTTPServer FServer;
  size_t FHeadWithoutLength = 0;
};

// The refusal of an answer that finds no room in the budget: 503 with "Retry-After" and the
// JSON error body, then the connection is closed.
void ExpectNoRoom(TTestClient& Client, const test::THTTPReply& Reply) {
  EXPECT_EQ(Reply.Status, 503);
  EXPECT_EQ(Reply.Header("Retry-After"), std::to_string(HTTP_BUSY_RETRY_AFTER.count()));
  EXPECT_EQ(Reply.Header("Content-Type"), "application/json");
  EXPECT_TRUE(Reply.Body.starts_with(R"({"error":"SERVICE_UNAVAILABLE","message":")")) << Reply.Body;
  EXPECT_TRUE(Client.ClosedByServer());
}

// One answer at the budget is served whole; one byte past it is refused with 503 (nothing of
// it is sent), and the server goes on serving.
TEST(HTTPServerAnswerBudget, AnAnswerAtTheBudgetIsServedAndOneBytePastItIsRefused) {
  constexpr size_t kBudget = 1u << 20;
  TSizedAnswerServer sized(kBudget);
  const struct {
    size_t Answer;
    bool Served;
  } cases[] = {{kBudget, true}, {kBudget + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    const size_t body = sized.BodyOfAnswer(c.Answer);
    ASSERT_EQ(body + sized.HeadSize(body), c.Answer);
    ASSERT_TRUE(sized.WaitUntilNothingHeld()) << sized.Server().AnswerBytesHeld();
    TTestClient client(sized.Server().Port());
    client.Send(TSizedAnswerServer::Ask(body));
    const auto reply = client.Read();
    if (c.Served) {
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Body.size(), body);
    } else {
      ExpectNoRoom(client, reply);
    }
  }
  EXPECT_TRUE(sized.WaitUntilNothingHeld()) << sized.Server().AnswerBytesHeld();
  TTestClient after(sized.Server().Port());
  after.Send(TSizedAnswerServer::Ask(10));
  EXPECT_EQ(after.Read().Body, std::string(10, 'x'));
}

// A client that does not read holds what the system did not take of its answer. An answer
// that brings the total to the budget fits beside it; one byte more is refused with 503,
// whether the holder holds more than the new answer or less: an answer whose status line has
// gone out is never cut to make room.
TEST(HTTPServerAnswerBudget, PastTheBudgetANewAnswerIsRefusedAndNoHolderIsCut) {
  constexpr size_t kBudget = 48u << 20;
  TSizedAnswerServer sized(kBudget);
  const struct {
    const char* Name;
    int64_t PastBudget;  // the new answer brings the total this far past the budget
    bool NewIsBigger;    // the new answer is larger than what the holder holds
    bool NewServed;
  } cases[] = {
      {"at the budget", 0, false, true},
      {"one byte past, the holder holds more", 1, false, false},
      {"one byte past, the new answer is bigger", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(WaitUntil([&] { return sized.Server().ConnectionCount() == 0; }));
    ASSERT_EQ(sized.Server().AnswerBytesHeld(), 0u);
    // The holder's answer: two thirds of the budget, or a third when the new one is bigger.
    TTestClient holder(sized.Server().Port(), HostA, 4096);
    const size_t holderBody = sized.BodyOfAnswer(c.NewIsBigger ? kBudget / 3 : 2 * kBudget / 3);
    holder.Send(TSizedAnswerServer::Ask(holderBody));
    // Built and sent as far as the system takes it: its first bytes arrive.
    holder.ReadHeadAndStop(1);
    const size_t held = sized.SettledHeld();
    ASSERT_GT(held, kBudget / 4);
    const size_t answer = static_cast<size_t>(static_cast<int64_t>(kBudget - held) + c.PastBudget);
    ASSERT_EQ(answer > held, c.NewIsBigger);
    const size_t body = sized.BodyOfAnswer(answer);
    ASSERT_EQ(body + sized.HeadSize(body), answer);
    TTestClient asker(sized.Server().Port(), HostB);
    asker.Send(TSizedAnswerServer::Ask(body));
    const auto reply = asker.Read();
    if (c.NewServed) {
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Body.size(), body);
    } else {
      ExpectNoRoom(asker, reply);
    }
    // The served answer's last write is counted off a little after the client has it.
    EXPECT_TRUE(WaitUntil([&] {
      return sized.Server().AnswerBytesHeld() == held && sized.Server().ConnectionCount() == (c.NewServed ? 2u : 1u);
    })) << sized.Server().AnswerBytesHeld() << " held, " << held << " before";
    // The holder gets its whole answer once it reads.
    EXPECT_EQ(holder.Read().Body.size(), holderBody);
  }
  ASSERT_TRUE(WaitUntil([&] { return sized.Server().ConnectionCount() == 0; }));
  EXPECT_EQ(sized.Server().AnswerBytesHeld(), 0u);
}

// An answer whose build is under way keeps what it reserved: a newcomer whose reservation
// would take the budget past its limit is refused with 503 (nothing of it is built), never
// by cutting the build, which is then served whole. The log states what each client got:
// one 200 and one refusal with 503.
TEST(HTTPServerAnswerBudget, ABuildUnderWayKeepsItsRoomAndANewcomerIsRefused) {
  constexpr size_t kBudget = 8u << 20;
  constexpr size_t kBuildBound = 6u << 20, kBuildAnswer = 5u << 20;
  constexpr size_t kNewBound = 4u << 20;
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool building = false, open = false;
  std::atomic<int> newBuilt{0};
  std::mutex logMutex;
  std::vector<std::string> lines;
  THTTPServer server;
  THTTPLimits limits;
  limits.AnswerBudget = kBudget;
  limits.IdleTimeout = 120s;
  server.SetLimits(limits);
  server.SetOnLog([&](const std::string& S, TLevel) {
    std::lock_guard guard(logMutex);
    lines.push_back(S);
  });
  server.SetOnRequestKind([](const TRequest&) { return TRequestKind::Ledger; });
  server.SetOnAnswerBound([&](const TRequest& Request) { return Request.Query == "/build" ? kBuildBound : kNewBound; });
  server.SetOnRequest([&](const TRequest& Request, TResponse& Response) {
    if (Request.Query == "/build") {
      std::unique_lock lock(gateMutex);
      building = true;
      gateChanged.notify_all();
      gateChanged.wait(lock, [&] { return open; });
      Response.SetContent("text/plain", TBytes(kBuildAnswer, 'b'));
      return;
    }
    ++newBuilt;
    Response.SetContent("text/plain", TBytes{'n'});
  });
  server.SetPort(0);
  server.Start();
  TTestClient builder(server.Port(), HostA);
  builder.Send("GET /build HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, 10s, [&] { return building; }));
  }
  TTestClient newcomer(server.Port(), HostB);
  newcomer.Send("GET /new HTTP/1.1\r\n\r\n");
  ExpectNoRoom(newcomer, newcomer.Read());
  EXPECT_EQ(newBuilt.load(), 0);
  {
    std::lock_guard guard(gateMutex);
    open = true;
  }
  gateChanged.notify_all();
  const auto reply = builder.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body.size(), kBuildAnswer);
  EXPECT_TRUE(WaitUntil([&] { return server.AnswerBytesHeld() == 0; }));
  server.Stop();
  std::lock_guard guard(logMutex);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  auto count = [&](const std::string& What) {
    size_t n = 0;
    for (size_t at = all.find(What); at != std::string::npos; at = all.find(What, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("HTTP Response: 200 OK"), 1u) << all;
  EXPECT_EQ(count("refused: 503 "), 1u) << all;
  EXPECT_EQ(count("HTTP Response: "), 1u) << all;
}

// A client that pipelines requests and does not read holds one answer: the next request is
// built once the answer before it has left the send queue. Once it reads, it gets every
// answer whole and in order.
TEST(HTTPServerAnswerBudget, APipeliningClientHoldsOneAnswerAtATime) {
  constexpr size_t kBody = 4u << 20;
  TSizedAnswerServer sized(MAX_HTTP_ANSWER_BYTES);
  TTestClient client(sized.Server().Port(), INADDR_LOOPBACK, 4096);
  std::string asks;
  for (int i = 0; i < 4; ++i) asks += TSizedAnswerServer::Ask(kBody + i);
  client.Send(asks);
  client.ReadHeadAndStop(1);
  EXPECT_LE(sized.SettledHeld(), kBody + 1024);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.Read().Body.size(), kBody + i) << i;
  EXPECT_TRUE(sized.WaitUntilNothingHeld()) << sized.Server().AnswerBytesHeld();
}

// Clients that go away while their answers wait in line for a bulk worker, are being built
// (counted at their bound), or are half sent leave nothing counted: after many of them, the
// budget is whole again and an answer at the budget is served.
TEST(HTTPServerAnswerBudget, ClientsThatLeaveMidAnswerGiveTheirCountBack) {
  constexpr size_t kBudget = 64u << 20;
  // More than the system takes of an answer that the client does not read (a socket's send
  // buffer grows to 4 MB by default), so that a half-sent answer keeps a part counted.
  constexpr size_t kAnswer = 8u << 20;
  constexpr size_t kBound = kAnswer;
  constexpr int kClients = 3 * static_cast<int>(HTTP_BULK_THREADS);
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  int building = 0;
  THTTPServer server;
  THTTPLimits limits;
  limits.AnswerBudget = kBudget;
  limits.IdleTimeout = 120s;
  limits.SendTimeout = 120s;
  server.SetLimits(limits);
  server.SetOnRequestKind([](const TRequest& Request) {
    return Request.Query.starts_with("/bulk") ? TRequestKind::Bulk : TRequestKind::Quick;
  });
  server.SetOnAnswerBound([](const TRequest& Request) { return Request.Query.starts_with("/bulk") ? kBound : 0; });
  server.SetOnRequest([&](const TRequest& Request, TResponse& Response) {
    if (Request.Query.starts_with("/bulk")) {
      std::unique_lock lock(gateMutex);
      ++building;
      gateChanged.notify_all();
      gateChanged.wait(lock, [&] { return open; });
      Response.SetContent("text/plain", TBytes(kAnswer, 'x'));
      return;
    }
    Response.SetContent("text/plain", TBytes(std::stoul(Request.Query.substr(1)), 'x'));
  });
  server.SetPort(0);
  server.Start();
  for (const bool halfSent : {false, true}) {
    SCOPED_TRACE(halfSent ? "half sent" : "in line and mid-build");
    {
      std::unique_lock lock(gateMutex);
      open = halfSent;
      building = 0;
    }
    std::vector<std::unique_ptr<TTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TTestClient>(server.Port(), HostA + static_cast<uint32_t>(i % 3), 4096));
      clients.back()->Send("GET /bulk HTTP/1.1\r\n\r\n");
    }
    if (halfSent) {
      for (auto& client : clients) client->ReadHeadAndStop(1);
    } else {
      std::unique_lock lock(gateMutex);
      ASSERT_TRUE(gateChanged.wait_for(lock, 10s, [&] { return building == static_cast<int>(HTTP_BULK_THREADS); }));
    }
    EXPECT_GT(server.AnswerBytesHeld(), 0u);
    clients.clear();
    {
      std::lock_guard lock(gateMutex);
      open = true;
    }
    gateChanged.notify_all();
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0 && server.AnswerBytesHeld() == 0; }, 15s))
        << server.AnswerBytesHeld() << " held, " << server.ConnectionCount() << " connections";
  }
  // The whole budget is there for one answer.
  TTestClient last(server.Port(), HostC);
  const size_t body = kBudget - 256;
  last.Send("GET /" + std::to_string(body) + " HTTP/1.1\r\n\r\n");
  const auto reply = last.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body.size(), body);
  server.Stop();
}

// What building an answer may hold counts before the build starts: a bound at the budget is
// built (and counts at the bound meanwhile); one byte past it is refused with 503 without
// building anything. Afterwards the answer counts at its real size, and nothing once sent.
TEST(HTTPServerAnswerBudget, ABuildCountsAtItsBoundBeforeItStarts) {
  constexpr size_t kBudget = 1u << 20;
  THTTPLimits limits;
  limits.AnswerBudget = kBudget;
  THTTPServer server;
  server.SetLimits(limits);
  server.SetOnRequestKind([](const TRequest&) { return TRequestKind::Ledger; });
  server.SetOnAnswerBound(
      [](const TRequest& Request) { return static_cast<size_t>(std::stoul(Request.Query.substr(1))); });
  std::atomic<size_t> built{0};
  std::atomic<size_t> heldWhileBuilding{0};
  server.SetOnRequest([&](const TRequest&, TResponse& Response) {
    ++built;
    heldWhileBuilding = server.AnswerBytesHeld();
    Response.SetContent("text/plain", TBytes{'o', 'k'});
  });
  server.SetPort(0);
  server.Start();
  const struct {
    size_t Bound;
    bool Built;
  } cases[] = {{kBudget, true}, {kBudget + 1, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bound);
    built = 0;
    heldWhileBuilding = 0;
    TTestClient client(server.Port());
    client.Send("GET /" + std::to_string(c.Bound) + " HTTP/1.1\r\n\r\n");
    const auto reply = client.Read();
    EXPECT_EQ(built.load(), c.Built ? 1u : 0u);
    if (c.Built) {
      EXPECT_EQ(reply.Body, "ok");
      EXPECT_EQ(heldWhileBuilding.load(), c.Bound);
    } else {
      ExpectNoRoom(client, reply);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.AnswerBytesHeld() == 0; }));
  }
  server.Stop();
}

// A build that fits at its bound but whose real answer does not fit is refused with 503,
// and what its bound held is given back at once: while the refused connection is still open
// (it closes a moment after its client has the refusal), it holds nothing.
TEST(HTTPServerAnswerBudget, AnAnswerRefusedAtItsRealSizeGivesItsBoundBack) {
  constexpr size_t kBudget = 1u << 20;
  THTTPLimits limits;
  limits.AnswerBudget = kBudget;
  limits.IdleTimeout = 120s;
  THTTPServer server;
  server.SetLimits(limits);
  server.SetOnRequestKind([](const TRequest&) { return TRequestKind::Ledger; });
  server.SetOnAnswerBound([](const TRequest&) { return kBudget / 2; });
  server.SetOnRequest(
      [](const TRequest&, TResponse& Response) { Response.SetContent("text/plain", TBytes(kBudget, 'x')); });
  server.SetPort(0);
  server.Start();
  TTestClient client(server.Port());
  client.Send("GET /big HTTP/1.1\r\n\r\n");
  const auto reply = client.Read();
  EXPECT_EQ(reply.Status, 503);
  // The connection lingers at least HTTP_CLOSE_LINGER after the refusal was taken.
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(server.AnswerBytesHeld(), 0u);
  server.Stop();
}

// The connections of one address hold at most their share of the budget together: an answer
// that brings the address to its share is served beside the one it holds; one byte more is
// refused with 503 though the budget has room, and another address is served meanwhile.
TEST(HTTPServerAnswerBudget, OneAddressHoldsAtMostItsShare) {
  constexpr size_t kBudget = 48u << 20;
  constexpr size_t kShare = 24u << 20;
  THTTPLimits limits;
  limits.AnswerBudget = kBudget;
  limits.AnswerBudgetPerAddress = kShare;
  limits.IdleTimeout = 120s;
  limits.SendTimeout = 120s;
  limits.SendPaceWindow = 120s;
  THTTPServer server;
  server.SetLimits(limits);
  server.SetOnRequestKind([](const TRequest&) { return TRequestKind::Ledger; });
  // The bound is the whole answer: what the address holds while the second is built is known.
  server.SetOnAnswerBound([](const TRequest& Request) { return static_cast<size_t>(std::stoul(Request.Query.substr(1))); });
  server.SetOnRequest([](const TRequest& Request, TResponse& Response) {
    Response.SetContent("text/plain", TBytes(std::stoul(Request.Query.substr(1)) / 2, 'x'));
  });
  server.SetPort(0);
  server.Start();
  for (const int64_t past : {0, 1}) {
    SCOPED_TRACE(past);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0 && server.AnswerBytesHeld() == 0; }));
    TTestClient holder(server.Port(), HostA, 4096);
    holder.Send("GET /" + std::to_string(kShare) + " HTTP/1.1\r\n\r\n");
    holder.ReadHeadAndStop(1);
    // The bound gave way to the answer waiting in the queue (counted whole until it is out).
    ASSERT_TRUE(WaitUntil([&] { return server.AnswerBytesHeld() == kShare / 2; }))
        << server.AnswerBytesHeld();
    const size_t held = server.AnswerBytesHeld();
    const size_t bound = static_cast<size_t>(static_cast<int64_t>(kShare - held) + past);
    TTestClient asker(server.Port(), HostA);
    asker.Send("GET /" + std::to_string(bound) + " HTTP/1.1\r\n\r\n");
    const auto reply = asker.Read();
    if (past == 0) {
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Body.size(), bound / 2);
    } else {
      ExpectNoRoom(asker, reply);
      TTestClient other(server.Port(), HostB);
      other.Send("GET /" + std::to_string(bound) + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(other.Read().Body.size(), bound / 2);
    }
  }
  server.Stop();
}

// The minimum pace, at the limit and one byte short of it, and within its window.
TEST(HTTPServerAnswerBudget, AnAnswerTakenBelowThePaceIsCut) {
  THTTPLimits limits;
  limits.MinSendPace = 1000;
  limits.SendPaceWindow = 10s;
  const struct {
    uint64_t Taken;
    std::chrono::milliseconds Elapsed;
    bool Cut;
  } cases[] = {
      {20000, 20s, false},  // at the pace
      {19999, 20s, true},   // one byte short
      {0, 9999ms, false},   // nothing taken, within the window
      {9999, 10s, true},    // a whole window has passed
  };
  for (const auto& c : cases)
    EXPECT_EQ(SendBelowPace(c.Taken, c.Elapsed, limits), c.Cut) << c.Taken << " in " << c.Elapsed.count() << " ms";
}

// Bulk requests (big builds) run on a share of workers of their own: at most
// HTTP_BULK_THREADS at once, one more waits in line, and Ledger and Quick requests are
// answered meanwhile.
TEST(HTTPServerKinds, BulkRequestsTakeTheirShareOfWorkersOnly) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<size_t> building{0};
  THTTPServer server;
  server.SetOnRequestKind([](const TRequest& Request) {
    if (Request.Query == "/bulk") return TRequestKind::Bulk;
    if (Request.Query == "/walk") return TRequestKind::Ledger;
    return TRequestKind::Quick;
  });
  server.SetOnRequest([&](const TRequest& Request, TResponse& Response) {
    if (Request.Query == "/bulk") {
      ++building;
      gate.wait();
    }
    Response.SetContent("text/plain", TBytes{'o', 'k'});
  });
  server.SetPort(0);
  server.Start();
  std::vector<std::unique_ptr<TTestClient>> bulk;
  for (size_t i = 0; i <= HTTP_BULK_THREADS; ++i) {
    bulk.push_back(std::make_unique<TTestClient>(server.Port(), HostC + 1));
    bulk.back()->Send("GET /bulk HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return building.load() == HTTP_BULK_THREADS; }));
  for (const char* path : {"/quick", "/walk"}) {
    TTestClient client(server.Port(), HostC);
    client.Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Read().Body, "ok") << path;
  }
  // The one past the share has waited in line all along.
  EXPECT_EQ(building.load(), HTTP_BULK_THREADS);
  release.set_value();
  for (auto& b : bulk) EXPECT_EQ(b->Read().Body, "ok");
  EXPECT_EQ(building.load(), HTTP_BULK_THREADS + 1);
  server.Stop();
}

// The bulk workers take requests address by address: with every bulk worker busy, one
// address queues many big builds, then another address asks one; that one is built among
// the next HTTP_BULK_THREADS builds (after at most one more of the first address), not
// behind all of them.
TEST(HTTPServerKinds, BulkRequestsAreBuiltAddressByAddress) {
  constexpr size_t kQueued = 20;  // waiting requests of the first address
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> built;  // the "from" of each build, in the order they started
  std::set<std::string> handed;    // bulk requests read so far (a worker reads the kind again)
  THTTPServer server;
  server.SetOnRequestKind([&](const TRequest& Request) {
    std::lock_guard guard(mutex);
    handed.insert(GetPairValue(Request.Params, "i"));
    return TRequestKind::Bulk;
  });
  server.SetOnRequest([&](const TRequest& Request, TResponse& Response) {
    {
      std::lock_guard guard(mutex);
      built.push_back(GetPairValue(Request.Params, "from"));
    }
    gate.wait();
    Response.SetContent("text/plain", TBytes{'o', 'k'});
  });
  server.SetPort(0);
  server.Start();
  std::vector<std::unique_ptr<TTestClient>> clients;
  const auto ask = [&](uint32_t From, const char* Name) {
    clients.push_back(std::make_unique<TTestClient>(server.Port(), From));
    clients.back()->Send(std::string("GET /bulk?from=") + Name + "&i=" + std::to_string(clients.size()) +
                         " HTTP/1.1\r\n\r\n");
  };
  const auto handedCount = [&] {
    std::lock_guard guard(mutex);
    return handed.size();
  };
  for (size_t i = 0; i < HTTP_BULK_THREADS; ++i) ask(HostA, "a");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(mutex);
    return built.size() == HTTP_BULK_THREADS;
  }));
  for (size_t i = 0; i < kQueued; ++i) ask(HostA, "a");
  ASSERT_TRUE(WaitUntil([&] { return handedCount() == HTTP_BULK_THREADS + kQueued; }));
  ask(HostB, "b");
  ASSERT_TRUE(WaitUntil([&] { return handedCount() == HTTP_BULK_THREADS + kQueued + 1; }));
  release.set_value();
  for (auto& c : clients) EXPECT_EQ(c->Read().Body, "ok");
  std::lock_guard guard(mutex);
  ASSERT_EQ(built.size(), HTTP_BULK_THREADS + kQueued + 1);
  const size_t b = static_cast<size_t>(std::find(built.begin(), built.end(), "b") - built.begin());
  EXPECT_LT(b, 2 * HTTP_BULK_THREADS) << "built after " << b << " builds of the other address";
  server.Stop();
}

// Quick requests are answered on the socket thread; requests of the other kinds wait on
// workers of their own, so that every submission worker waiting takes nothing from the
// other kinds.
TEST(HTTPServerKinds, WaitingSubmissionsTakeNoWorkerFromOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<size_t> waiting{0};
  THTTPServer server;
  server.SetOnRequestKind([](const TRequest& Request) {
    if (Request.Query == "/submit") return TRequestKind::Upstream;
    if (Request.Query == "/walk") return TRequestKind::Ledger;
    return TRequestKind::Quick;
  });
  server.SetOnRequest([&](const TRequest& Request, TResponse& Response) {
    if (Request.Query == "/submit") {
      ++waiting;
      gate.wait();
    }
    Response.SetContent("text/plain", TBytes{'o', 'k'});
  });
  server.SetPort(0);
  server.Start();
  // Every submission worker busy, and one more submission waiting in line.
  std::vector<std::unique_ptr<TTestClient>> submitters;
  for (size_t i = 0; i <= HTTP_SUBMIT_THREADS; ++i) {
    // Spread over enough addresses that no share is exhausted.
    submitters.push_back(std::make_unique<TTestClient>(server.Port(), HostC + 1 + static_cast<uint32_t>(i % 8)));
    submitters.back()->Send("POST /submit HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == HTTP_SUBMIT_THREADS; }));
  for (const char* path : {"/quick", "/walk"}) {
    TTestClient client(server.Port(), HostC);
    client.Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Read().Body, "ok") << path;
  }
  release.set_value();
  for (auto& s : submitters) EXPECT_EQ(s->Read().Body, "ok");
  server.Stop();
}

// Requests of several connections handed to the workers at once (both socket threads hand
// over): each is answered on its own connection; a stop among them ends every connection,
// answered or closed, and the server serves again after a restart.
TEST(HTTPServerKinds, HandOversOfManyConnectionsAreAnsweredAndAStopAmongThemEndsCleanly) {
  constexpr int kClients = 8;
  constexpr int kBeforeStop = 100;      // answers each client gets before the stop
  constexpr int kMostRequests = 20000;  // a bound on each client's loop
  THTTPServer server;
  server.SetOnRequestKind([](const TRequest&) { return TRequestKind::Ledger; });
  server.SetOnRequest([](const TRequest& Request, TResponse& Response) {
    Response.SetContent("text/plain", Request.Content);
  });
  server.SetPort(0);
  server.Start();
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      TTestClient client(server.Port());
      for (int i = 0; i < kMostRequests; ++i) {
        const std::string body = std::to_string(c) + ":" + std::to_string(i);
        try {
          client.Send("POST /work HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        } catch (const std::exception&) {
          return;  // closed by the stop
        }
        const auto reply = client.Read();
        if (reply.Status == 0) return;  // closed by the stop
        if (reply.Status != 200 || reply.Body != body) ++wrong;
        if (++answered[c] == kBeforeStop) ++ready;
      }
    });
  EXPECT_TRUE(WaitUntil([&] { return ready.load() == kClients; }, 20s));
  server.Stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int c = 0; c < kClients; ++c) {
    EXPECT_GE(answered[c], kBeforeStop) << c;
    EXPECT_LT(answered[c], kMostRequests) << c;  // ended by the stop, not by the bound
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
  server.SetPort(0);  // the old port may have gone to another socket meanwhile
  server.Start();
  TTestClient client(server.Port());
  client.Send("POST /work HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(client.Read().Body, "ok");
  server.Stop();
}

// A failure that escapes the serving of a request (a failed allocation as the answer's bytes
// are made, on a socket thread or a worker of any kind) ends that connection only: with a 500
// and the JSON error when nothing of the answer was sent yet, else closed after its head. It
// is logged once, and the server goes on serving.
TEST(HTTPServerFailures, AFailureEscapingARequestEndsItsConnectionOnly) {
  const struct {
    const char* Name;
    TRequestKind Kind;
    size_t Body;    // above HTTP_SMALL_ANSWER_BYTES: sent as its head, then its body
    bool HeadSent;  // the failure comes after the head went out
  } cases[] = {
      {"quick", TRequestKind::Quick, 10, false},
      {"ledger worker", TRequestKind::Ledger, 10, false},
      {"bulk worker", TRequestKind::Bulk, 10, false},
      {"submission worker", TRequestKind::Upstream, 10, false},
      {"ledger worker, a long answer", TRequestKind::Ledger, 2 * HTTP_SMALL_ANSWER_BYTES, false},
      {"ledger worker, after the head", TRequestKind::Ledger, 2 * HTTP_SMALL_ANSWER_BYTES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mutex logMutex;
    std::vector<std::string> lines;
    THTTPServer server;
    server.SetOnLog([&](const std::string& S, TLevel) {
      std::lock_guard guard(logMutex);
      lines.push_back(S);
    });
    server.SetOnRequestKind([&](const TRequest&) { return c.Kind; });
    server.SetOnRequest([&](const TRequest& Request, TResponse& Response) {
      Response.SetContent("text/plain", TBytes(Request.Query == "/fail" ? c.Body : 2, 'x'));
    });
    server.SetOnAnswerBytes([&](const TResponse& Response, bool HeadSent) {
      if (Response.Content.size() == c.Body && HeadSent == c.HeadSent) throw std::bad_alloc();
    });
    server.SetPort(0);
    server.Start();
    TTestClient failing(server.Port());
    failing.Send("GET /fail HTTP/1.1\r\n\r\n");
    const auto reply = failing.Read();
    if (c.HeadSent) {
      EXPECT_EQ(reply.Status, 0);  // the head arrived, the body did not: closed
    } else {
      EXPECT_EQ(reply.Status, 500);
      EXPECT_TRUE(reply.Body.starts_with(R"({"error":"INTERNAL_ERROR","message":")")) << reply.Body;
    }
    EXPECT_TRUE(failing.ClosedByServer());
    TTestClient next(server.Port());
    next.Send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(next.Read().Body, "xx");
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1 && server.AnswerBytesHeld() == 0; }));
    server.Stop();
    std::lock_guard guard(logMutex);
    size_t logged = 0;
    std::string all;
    for (const auto& l : lines) {
      all += l + "\n";
      if (l.find("bad_alloc") != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, 1u) << all;
  }
}

TEST_F(HTTPServerTest, StopClosesConnectionsAndStartListensAgain) {
  const uint16_t port = FServer.Port();
  TTestClient old(port);
  old.Send("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(old.Read().Status, 200);
  FServer.Stop();
  EXPECT_TRUE(old.ClosedByServer());
  EXPECT_EQ(FServer.ConnectionCount(), 0u);
  FServer.SetPort(port);
  FServer.Start();
  EXPECT_EQ(FServer.Port(), port);
  TTestClient client(port);
  client.Send("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Read().Body, "GET /b  ");
}

TEST(HTTPServer, PortInUseRaises) {
  THTTPServer first;
  first.SetPort(0);
  first.Start();
  THTTPServer second;
  second.SetPort(first.Port());
  EXPECT_ANY_THROW(second.Start());
  second.Stop();
}

}  // namespace
}  // namespace veltra
