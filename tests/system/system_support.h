#pragma once

// Helpers of the system tests that talk to node processes: starting and stopping a node,
// settings texts, the accounts of a served ledger, a plain HTTP/1.1 client and bounded
// polling.

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include <sstream>

#include <gtest/gtest.h>

#include "crypto/crypto_types.h"
#include "node_process.h"
#include "storage/database_core.h"
#include "support/ledger_builders.h"
#include "support/loopback_client.h"

namespace veltra::test {

// Bounds for a sanitizer build on a busy machine; a healthy node starts, synchronises a few
// records and stops in about a second, and answers a request in well under one.
inline constexpr std::chrono::seconds kStartTimeout{60};
inline constexpr std::chrono::seconds kSyncTimeout{30};
inline constexpr std::chrono::seconds kStopTimeout{60};
inline constexpr std::chrono::seconds kReplyTimeout{15};

// The last line of a node's start, and the line of its first synchronisation.
inline constexpr const char* kRunning = "successfully read";
inline constexpr const char* kSynchronized = "Blockchain synchronized from 127.0.0.1";

inline std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline std::string NodeSettings(const std::string& listenTo, const std::string& nodes, uint16_t httpPort) {
  return "[connections]\nlisten_to=" + listenTo + "\nnodes=" + nodes +
         "\n[http]\nenabled=" + (httpPort != 0 ? "y" : "n") + "\nport=" + std::to_string(httpPort) +
         "\n[settings]\nauto_update=n\nlogs_level=info\n[miner]\nenabled=n\n";
}


// ---- a plain HTTP/1.1 client --------------------------------------------------------------

struct THttpReply {
  int Status = 0;                              // 0: no reply in time
  std::string Reason;                          // the status line's reason
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  nlohmann::json Json() const { return nlohmann::json::parse(Body, nullptr, false); }
};

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request on a fresh connection; reads the head and "Content-Length" bytes of body.
inline THttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "") {
  THttpReply reply;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!SendAll(fd, request)) {
    ::close(fd);
    return reply;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  std::string data;
  size_t headEnd = std::string::npos, need = std::string::npos;
  while (need == std::string::npos || data.size() < need) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[4096];
    const ssize_t r = ::recv(fd, chunk, sizeof(chunk), 0);
    if (r <= 0) break;
    data.append(chunk, static_cast<size_t>(r));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::istringstream head(data.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      if (line.size() < 12 || !line.starts_with("HTTP/1.1 ")) break;
      reply.Status = std::atoi(line.substr(9, 3).c_str());
      reply.Reason = line.size() > 13 ? line.substr(13) : "";
      if (!reply.Reason.empty() && reply.Reason.back() == '\r') reply.Reason.pop_back();
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.Headers.emplace(Lower(line.substr(0, colon)), value);
      }
      const auto length = reply.Headers.find("content-length");
      need = headEnd + 4 +
             (length == reply.Headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10));
    }
  }
  ::close(fd);
  if (need == std::string::npos || data.size() < need) return THttpReply{};
  reply.Body = data.substr(headEnd + 4, need - headEnd - 4);
  return reply;
}

// Asks cond again every 20 ms until it holds; false when the time ran out first.
inline bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A field of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB (0 when it cannot be read).
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// How many times part stands in text (overlaps counted).
inline int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

inline std::string Describe(const THttpReply& r) { return std::to_string(r.Status) + " " + r.Reason + " " + r.Body; }

inline bool IsLowerHex(const std::string& s, size_t digits) {
  return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}


// The address a node made for itself on its first start, as its settings pin it.
inline TAddress NodeAddress(const std::filesystem::path& folder) {
  std::istringstream settings(ReadAll(folder / "settings.ini"));
  std::string line;
  while (std::getline(settings, line))
    if (line.starts_with("address=")) return TAddress(line.substr(8));
  return TAddress();
}

// Success when node ran through its start (kRunning) and, when peerPort is not 0, opened its
// peer port; else what it wrote so far.
inline ::testing::AssertionResult Started(TNodeProcess& node, uint16_t peerPort = 0) {
  if (!node.WaitForOutput(kRunning, kStartTimeout))
    return ::testing::AssertionFailure() << "no start: " << node.Stdout() << node.Stderr();
  if (peerPort != 0 && !node.WaitForOutput("started at port: " + std::to_string(peerPort), kStartTimeout))
    return ::testing::AssertionFailure() << "no peer port " << peerPort << ": " << node.Stdout();
  return ::testing::AssertionSuccess();
}

// The records of the store in folder/data, as the node wrote them; count, when given, gets
// their number.
inline TBytes StoreBytes(const std::filesystem::path& folder, int64_t* count = nullptr) {
  TDatabase store((folder / "data").string());
  store.Open();
  const int64_t n = store.Count();
  if (count) *count = n;
  return n > 0 ? store.ReadRawData(0, n) : TBytes{};
}

// ---- the accounts of a served ledger ------------------------------------------------------

// The genesis holder and two wallets.
inline const TAccount& Owner() {
  static const TAccount a(0x7101);
  return a;
}
inline const TAccount& Alice() {
  static const TAccount a(0x7102);
  return a;
}
inline const TAccount& Bob() {
  static const TAccount a(0x7103);
  return a;
}
inline constexpr uint64_t kAliceFunds = 2000000000;  // what the genesis holder gave Alice
inline constexpr uint64_t kAliceFee = 2000000;       // its fee: amount div 1000

// The genesis mint of the native coin and one transfer of kAliceFunds from its holder to Alice.
inline TBytes GenesisLedger() {
  return Concat({MintRecord(Owner(), GenesisMint()), TransferRecord(Owner(), 1, Alice().Address, kAliceFunds, kAliceFee)});
}

// Writes the genesis ledger into folder/data as the node stores it; returns the ledger.
inline TBytes WriteGenesisStore(const std::filesystem::path& folder) {
  const TBytes batch = GenesisLedger();
  TDatabase store((folder / "data").string());
  store.Open();
  store.AppendRawData(batch);
  return batch;
}

// Stops a node with SIGINT and expects a clean end.
inline void StopNode(TNodeProcess& node, const char* name) {
  node.Signal(SIGINT);
  EXPECT_EQ(node.WaitExit(kStopTimeout), 0) << name << ": " << node.Stderr();
  EXPECT_EQ(node.Stderr(), "") << name;
  EXPECT_NE(node.Stdout().find("Terminating node..."), std::string::npos) << name << ": " << node.Stdout();
}

}  // namespace veltra::test
