#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltra::test {

struct TTestHTTPRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;

  // Whether a header of that name (ignoring case) was sent, and its value.
  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

struct TTestHTTPReply {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// A tiny HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the tests: one
// connection at a time, one request per connection, answered by the handler with a
// Content-Length and "Connection: close".
class TTestHTTPServer {
 public:
  using THandler = std::function<TTestHTTPReply(const TTestHTTPRequest&)>;

  explicit TTestHTTPServer(THandler handler);
  ~TTestHTTPServer();
  TTestHTTPServer(const TTestHTTPServer&) = delete;
  TTestHTTPServer& operator=(const TTestHTTPServer&) = delete;

  uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // The requests served so far.
  std::vector<TTestHTTPRequest> Requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  THandler FHandler;
  int FListenFd = -1;
  int FWakeFds[2] = {-1, -1};
  uint16_t FPort = 0;
  mutable std::mutex FMutex;
  std::vector<TTestHTTPRequest> FRequests;
  std::thread FThread;
};

}  // namespace veltra::test
