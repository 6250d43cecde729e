#pragma once

// A plain HTTP/1.1 client for the benchmarks that drive a node's JSON API: one keep-alive
// connection to 127.0.0.1, one request at a time, the reply read by its Content-Length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/app_exceptions.h"

namespace veltra::bench {

class THttpClient {
 public:
  explicit THttpClient(uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (FFd < 0 || ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      throw Exception("cannot connect to port " + std::to_string(port));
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
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(FFd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw Exception("send failed");
      sent += static_cast<size_t>(n);
    }
    size_t need = std::string::npos, headEnd = std::string::npos;
    while (need == std::string::npos || FData.size() < need) {
      char chunk[16384];
      const ssize_t n = ::recv(FFd, chunk, sizeof(chunk), 0);
      if (n <= 0) throw Exception("connection closed");
      FData.append(chunk, static_cast<size_t>(n));
      if (need == std::string::npos && (headEnd = FData.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = FData.find("Content-Length: ");
        need = headEnd + 4 + (at < headEnd ? std::strtoul(FData.c_str() + at + 16, nullptr, 10) : 0);
      }
    }
    const int status = std::atoi(FData.c_str() + 9);
    FBody = FData.substr(headEnd + 4, need - headEnd - 4);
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

}  // namespace veltra::bench
