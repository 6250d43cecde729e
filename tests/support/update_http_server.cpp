/*
 * Runs a loopback HTTP/1.1 server on its own thread for tests, recording each request and
 * answering it through a caller-supplied handler. The constructor binds a system-chosen port,
 * opens a wake pipe and starts Serve, which polls the listening socket and the pipe. Each accepted
 * connection is handled fully on that thread: the request head is parsed, stored under FMutex for
 * Requests(), passed to the handler, and the reply is written before the socket closes.
 */
#include "update_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace veltra::test {

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127, which a plain char would
// pass as negative.
std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Only the end loses a carriage return, which is enough for the CRLF-split lines HandleConnection
// passes in.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a peer that has gone fail with an error instead of raising
    // SIGPIPE; any failure or zero-byte send ends the write silently.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool TTestHTTPRequest::HasHeader(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (Lower(key) == Lower(name)) return true;
  return false;
}

// The first matching header wins; an absent header and an empty value both give an empty string,
// so HasHeader tells them apart.
std::string TTestHTTPRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (Lower(key) == Lower(name)) return value;
  return {};
}

TTestHTTPServer::TTestHTTPServer(THandler handler) : FHandler(std::move(handler)) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, and getsockname below reads back the one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(FWakeFds, O_CLOEXEC) != 0) {
    ::close(FListenFd);
    throw std::runtime_error("test server: cannot listen");
  }
  FPort = ntohs(addr.sin_port);
  // The thread starts only after every descriptor and FPort are set, since Serve uses them at
  // once.
  FThread = std::thread([this] { Serve(); });
}

TTestHTTPServer::~TTestHTTPServer() {
  const char stop = 1;
  // One byte on the pipe makes Serve's poll return. The join waits for any connection in progress,
  // handler included, so the descriptors are closed only once the thread no longer uses them.
  [[maybe_unused]] const ssize_t n = ::write(FWakeFds[1], &stop, 1);
  FThread.join();
  ::close(FListenFd);
  ::close(FWakeFds[0]);
  ::close(FWakeFds[1]);
}

std::string TTestHTTPServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

std::vector<TTestHTTPRequest> TTestHTTPServer::Requests() const {
  std::lock_guard lock(FMutex);
  return FRequests;
}

void TTestHTTPServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakeFds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before the listener, so after a stop no waiting connection is
    // served.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      HandleConnection(fd);
      ::close(fd);
    }
  }
}

void TTestHTTPServer::HandleConnection(int fd) {
  std::string head;
  char buffer[4096];
  // Only the head is read; any body bytes received with it are dropped by the resize below.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));

  TTestHTTPRequest request;
  size_t lineStart = 0;
  bool first = true;
  // Using <= parses the last line, which has no CRLF: for "GET / HTTP/1.1\r\nHost: x", the Host
  // line ends at head.size(), and lineStart then moves past it.
  while (lineStart <= head.size()) {
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    const std::string_view line(head.data() + lineStart, lineEnd - lineStart);
    if (first) {
      const size_t sp1 = line.find(' ');
      const size_t sp2 = line.find(' ', sp1 + 1);
      request.Method = std::string(line.substr(0, sp1));
      request.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      first = false;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      request.Headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                   std::string(Trim(line.substr(colon + 1))));
    }
    lineStart = lineEnd + 2;
  }
  {
    // The request is stored before the handler runs, and the handler runs without the lock.
    std::lock_guard lock(FMutex);
    FRequests.push_back(request);
  }

  const TTestHTTPReply reply = FHandler(request);
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.Status) + (reply.Reason.empty() ? "" : " " + reply.Reason) + "\r\n";
  for (const auto& [name, value] : reply.Headers) out += name + ": " + value + "\r\n";
  // A 304 reply gets neither Content-Length nor body.
  if (reply.Status != 304) out += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (reply.Status != 304) out += reply.Body;
  WriteAll(fd, out);
}

}  // namespace veltra::test
