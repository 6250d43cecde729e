#pragma once

// A blocking HTTP client on 127.0.0.1 for the server tests; every read gives up after
// kTimeoutSeconds, so a test never hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_client.h"

namespace veltra::test {

struct THTTPReply {
  int Status = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : Headers)
      if (n == name) return v;
    return {};
  }
};

class TTestClient {
 public:
  static constexpr int kTimeoutSeconds = 10;

  // From: the loopback address the connection comes from (any of 127.0.0.0/8), in host order.
  // ReceiveBuffer: the socket's receive buffer in bytes (0: the system's), which bounds what
  // the server can push ahead of a slow reader.
  explicit TTestClient(uint16_t port, uint32_t from = INADDR_LOOPBACK, int ReceiveBuffer = 0) {
    FFd = ConnectLoopback(port, from, ReceiveBuffer);
    if (FFd < 0) throw std::runtime_error("connect");
    SetTimeout(std::chrono::seconds(kTimeoutSeconds));
  }
  ~TTestClient() {
    if (FFd >= 0) ::close(FFd);
  }
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  // Every read and send gives up after this long instead (a server that takes long to start
  // its answer, such as a node built with sanitizers on a busy machine).
  void SetTimeout(std::chrono::seconds Timeout) {
    timeval tv{static_cast<time_t>(Timeout.count()), 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void Send(const std::string& data) {
    if (!SendAll(FFd, data)) throw std::runtime_error("send");
  }

  // One response with its Content-Length body; Status 0 when the connection ended first.
  // Between receives the client waits Pause and takes at most Chunk bytes a receive (a slow
  // reader); then Body holds what came before the connection ended, when it ended early.
  THTTPReply Read(std::chrono::milliseconds Pause = std::chrono::milliseconds(0), size_t Chunk = 65536) {
    THTTPReply reply;
    size_t end;
    while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(Chunk)) return reply;
    const std::string head = FBuffer.substr(0, end);
    FBuffer.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    const std::string status = head.substr(0, pos);
    reply.Status = std::stoi(status.substr(9, 3));
    reply.Reason = status.substr(13);
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const size_t colon = line.find(": ");
      reply.Headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    const size_t length = std::stoul(reply.Header("Content-Length"));
    while (FBuffer.size() < length) {
      if (Pause.count() > 0) std::this_thread::sleep_for(Pause);
      if (!Fill(Chunk)) {
        if (Pause.count() == 0) return {};
        break;
      }
    }
    reply.Body = FBuffer.substr(0, std::min(length, FBuffer.size()));
    FBuffer.erase(0, reply.Body.size());
    return reply;
  }

  // Reads the head of a response and at most Bytes of what follows, then reads no more.
  void ReadHeadAndStop(size_t Bytes) {
    while (FBuffer.find("\r\n\r\n") == std::string::npos || FBuffer.size() < Bytes)
      if (!Fill(65536)) return;
  }

  // Reads on until the connection ends; true when it ends with a reset (ECONNRESET), false
  // when it ends with the server's orderly close or the time limit. Bytes counts what came.
  bool DrainEndsWithReset(size_t& Bytes) {
    Bytes = FBuffer.size();
    FBuffer.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n > 0) {
        Bytes += static_cast<size_t>(n);
        continue;
      }
      return n < 0 && errno == ECONNRESET;
    }
  }

  // True when the server closes the connection (within the time limit) with nothing more sent.
  bool ClosedByServer() {
    char c;
    const ssize_t n = ::recv(FFd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill(size_t Max = 65536) {
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, Max), 0);
    if (n <= 0) return false;
    FBuffer.append(buf, static_cast<size_t>(n));
    return true;
  }

  int FFd = -1;
  std::string FBuffer;
};

}  // namespace veltra::test
