#include "http/http_server.h"

#include <gtest/gtest.h>

#include <string>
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

TEST_F(HTTPServerTest, RefusedRequestIsAnsweredAndClosed) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nX: " + std::string(MAX_HTTP_HEAD_SIZE, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_HTTP_BODY_SIZE + 1) + "\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\n\r\n",
  };
  const int statuses[] = {431, 413, 400};
  for (size_t i = 0; i < 3; ++i) {
    TTestClient client(FServer.Port());
    client.Send(cases[i]);
    const auto reply = client.Read();
    EXPECT_EQ(reply.Status, statuses[i]);
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HTTPServerTest, ConnectionsBeyondTheLimitAreClosed) {
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (size_t i = 0; i < MAX_HTTP_CONNECTIONS; ++i) {
    clients.push_back(std::make_unique<TTestClient>(FServer.Port()));
  }
  // A request on the last one proves that every earlier accept has been registered.
  clients.back()->Send("GET /last HTTP/1.1\r\n\r\n");
  EXPECT_EQ(clients.back()->Read().Status, 200);
  EXPECT_EQ(FServer.ConnectionCount(), MAX_HTTP_CONNECTIONS);
  TTestClient extra(FServer.Port());
  EXPECT_TRUE(extra.ClosedByServer());
  clients.front().reset();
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
