#pragma once

// The clients of the benchmarks that drive a node's JSON API: a plain HTTP/1.1 client (one
// keep-alive connection to 127.0.0.1, one request at a time, the reply read by its
// Content-Length), a load of many connections, and the CPU a process has used.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A connection from the loopback address from, without Nagle's delay; -1 when it cannot be
// made.
inline int ConnectNoDelay(uint16_t port, uint32_t from) {
  const int fd = test::ConnectLoopback(port, from);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct TLoadResult {
  double Seconds = 0;
  uint64_t Requests = 0;
  uint64_t Errors = 0;
  double P99Ms = 0;
  double Rate() const { return Seconds > 0 ? Requests / Seconds : 0; }
};

// Drives connections from one address with one request in flight each (threads load
// threads, each with its share of the connections on one epoll set), for a warm-up and then
// for the measured span.
inline TLoadResult Load(uint16_t port, const std::string& request, std::chrono::milliseconds span, uint32_t from,
                        size_t connections = 64, size_t threads = 2) {
  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<uint64_t> counts(threads, 0), errors(threads, 0);
  std::vector<std::thread> loaders;
  for (size_t t = 0; t < threads; ++t) {
    loaders.emplace_back([&, t] {
      struct TConn {
        int Fd;
        std::string In;
        clock_type::time_point Sent;
      };
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<TConn> conns;
      conns.reserve(connections / threads);
      for (size_t i = 0; i < connections / threads; ++i) conns.push_back({ConnectNoDelay(port, from), {}, {}});
      for (size_t i = 0; i < conns.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        if (conns[i].Fd < 0) {
          ++errors[t];
          continue;
        }
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].Fd, &ev);
        conns[i].Sent = clock_type::now();
        test::SendAll(conns[i].Fd, request);
      }
      epoll_event events[64];
      char buf[65536];
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep, events, 64, 50);
        for (int k = 0; k < n; ++k) {
          TConn& c = conns[events[k].data.u64];
          const ssize_t r = ::recv(c.Fd, buf, sizeof buf, 0);
          if (r <= 0) {
            ++errors[t];
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.Fd, nullptr);
            continue;
          }
          c.In.append(buf, static_cast<size_t>(r));
          const size_t end = c.In.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const size_t at = c.In.find("Content-Length: ");
          const size_t length = at == std::string::npos || at > end ? 0 : std::strtoul(c.In.c_str() + at + 16, nullptr, 10);
          if (c.In.size() < end + 4 + length) continue;
          if (c.In.compare(9, 3, "200") != 0) ++errors[t];
          c.In.erase(0, end + 4 + length);
          const auto now = clock_type::now();
          if (measuring.load(std::memory_order_relaxed)) {
            ++counts[t];
            latencies[t].push_back(std::chrono::duration<double, std::milli>(now - c.Sent).count());
          }
          c.Sent = now;
          test::SendAll(c.Fd, request);
        }
      }
      for (auto& c : conns)
        if (c.Fd >= 0) ::close(c.Fd);
      ::close(ep);
    });
  }
  std::this_thread::sleep_for(500ms);  // warm-up
  const auto start = clock_type::now();
  measuring = true;
  std::this_thread::sleep_for(span);
  measuring = false;
  const auto end = clock_type::now();
  stop = true;
  for (auto& t : loaders) t.join();
  TLoadResult result;
  result.Seconds = std::chrono::duration<double>(end - start).count();
  std::vector<double> all;
  for (size_t t = 0; t < threads; ++t) {
    result.Requests += counts[t];
    result.Errors += errors[t];
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
  }
  if (!all.empty()) {
    const size_t k = std::min(all.size() - 1, all.size() * 99 / 100);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    result.P99Ms = all[k];
  }
  return result;
}

// CPU seconds of a process so far (user and system).
inline double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
// negative figure when it failed, was not 200 or took longer than timeout.
inline double TimedPoliteAsk(uint16_t port, const std::string& target,
                             std::chrono::seconds timeout = std::chrono::seconds(10)) {
  using clock_type = std::chrono::steady_clock;
  const auto start = clock_type::now();
  const int fd = test::ConnectLoopback(port, test::LoopbackHost(200));
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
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
