#pragma once

// The raw side of the tests' and benchmarks' clients on the loopback interface: a TCP
// connection from a chosen loopback address, sending a whole buffer, and where the first
// HTTP/1.1 reply in the bytes read so far ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veltra::test {

// The loopback address of simulated client host n (127.0.0.n and on: all of 127.0.0.0/8
// reach a server on 127.0.0.1), in host order.
inline uint32_t LoopbackHost(uint32_t n) { return 0x7F000000u + n; }

// A blocking TCP connection to 127.0.0.1:port, closed on exec, from the loopback address from
// (host order; INADDR_LOOPBACK leaves the choice of source to the kernel); -1 when it cannot
// be made. receiveBuffer: the socket's receive buffer in bytes (0: the system's), set before
// the connection is made; it bounds what a server can push ahead of a slow reader.
inline int ConnectLoopback(uint16_t port, uint32_t from = INADDR_LOOPBACK, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if ((from != INADDR_LOOPBACK && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of data; false when the connection took less (or failed).
inline bool SendAll(int fd, std::string_view data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The size of the first whole HTTP/1.1 reply at the start of data (its head and
// "Content-Length" bytes of body), or std::string::npos while data holds less.
inline size_t ReplySize(std::string_view data) {
  const size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::string::npos;
  size_t length = 0;
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t line = data.find("\r\n"); line < headEnd; line = data.find("\r\n", line + 2)) {
    if (line + kName.size() > headEnd) break;
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      const char c = data[line + i];
      match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kName[i];
    }
    if (match) {
      length = std::strtoul(std::string(data.substr(line + kName.size(), headEnd - line - kName.size())).c_str(),
                            nullptr, 10);
      break;
    }
  }
  const size_t size = headEnd + 4 + length;
  return data.size() >= size ? size : std::string::npos;
}

}  // namespace veltra::test
