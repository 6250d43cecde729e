#pragma once

// A plain HTTP/1.1 client for the benchmarks that drive a node's JSON API: one keep-alive
// connection to 127.0.0.1, one request at a time, the reply read by its Content-Length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/support/loopback_client.h"
#include "common/app_exceptions.h"

namespace veltra::bench {

class THttpClient {
 public:
  explicit THttpClient(uint16_t port) : FFd(test::ConnectLoopback(port)) {
    if (FFd < 0) throw Exception("cannot connect to port " + std::to_string(port));
  }
  ~THttpClient() { ::close(FFd); }
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Sends one request and returns the status of its reply; the body is in Body().
  int Request(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!test::SendAll(FFd, request)) throw Exception("send failed");
    size_t need;
    while ((need = test::ReplySize(FData)) == std::string::npos) {
      char chunk[16384];
      const ssize_t n = ::recv(FFd, chunk, sizeof(chunk), 0);
      if (n <= 0) throw Exception("connection closed");
      FData.append(chunk, static_cast<size_t>(n));
    }
    const int status = std::atoi(FData.c_str() + 9);
    const size_t bodyAt = FData.find("\r\n\r\n") + 4;
    FBody = FData.substr(bodyAt, need - bodyAt);
    FData.erase(0, need);
    return status;
  }
  const std::string& Body() const { return FBody; }

 private:
  int FFd = -1;
  std::string FData, FBody;
};

// A port on 127.0.0.1 that nobody listens on right now.
inline uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// One GET of target on a fresh connection from a polite address (127.0.0.200), as a client
// that reads every reply would ask it: milliseconds until the whole reply was read, or a
// negative figure when it failed or was not 200.
inline double TimedPoliteAsk(uint16_t port, const std::string& target) {
  using clock_type = std::chrono::steady_clock;
  const auto start = clock_type::now();
  const int fd = test::ConnectLoopback(port, test::LoopbackHost(200));
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  bool ok = test::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buf[65536];
  while (ok && test::ReplySize(data) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ok = false;
    else data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  return ok && data.rfind("HTTP/1.1 200", 0) == 0 ? ms : -1;
}

}  // namespace veltra::bench
