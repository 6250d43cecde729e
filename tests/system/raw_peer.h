#pragma once

// A peer of the system tests on a plain socket that speaks the peer frames itself: it proves a
// key, sends any bytes and reads the node's frames; and a churn of connections that never
// prove a key.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "net/net_custom_handler.h"
#include "standin_root.h"
#include "support/loopback_client.h"

namespace veltra::test {

// Bound of every wait for the node; healthy nodes need far less.
inline constexpr std::chrono::milliseconds kPeerWait{15000};

inline constexpr uint8_t kResponse = 1, kApproved = 2, kVersion = 4, kSignSample = 5, kBlocksCount = 6,
                          kSyncRequest = 60;

struct TFrame {
  uint64_t Id = 0;
  uint8_t Type = 0;
  TBytes Body;
};

// A peer on a plain socket that speaks the frames itself, from 127.0.0.1 or another loopback
// address.
class TRawPeer {
 public:
  explicit TRawPeer(uint16_t port, const char* source = "127.0.0.1") {
    in_addr from{};
    if (::inet_pton(AF_INET, source, &from) == 1) FFd = ConnectLoopback(port, ntohl(from.s_addr));
  }
  ~TRawPeer() { Close(); }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;

  bool Connected() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  bool Closed() const { return FClosed; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  bool Send(const TBytes& bytes) {
    return FFd >= 0 && ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next frame; false when the connection ended (Closed) or the time ran out.
  bool Read(TFrame& frame, std::chrono::milliseconds timeout = kPeerWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (FBuffer.size() >= 4) {
        int32_t length;
        std::memcpy(&length, FBuffer.data(), 4);
        if (length >= 9 && FBuffer.size() >= 4 + static_cast<size_t>(length)) {
          std::memcpy(&frame.Id, FBuffer.data() + 4, 8);
          frame.Type = FBuffer[12];
          frame.Body.assign(FBuffer.begin() + 13, FBuffer.begin() + 4 + length);
          FBuffer.erase(FBuffer.begin(), FBuffer.begin() + 4 + length);
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (FFd < 0 || FClosed || left.count() <= 0) return false;
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        FClosed = true;
        return false;
      }
      FBuffer.insert(FBuffer.end(), chunk, chunk + n);
    }
  }
  // Reads frames until one of type; false when none came.
  bool ReadType(uint8_t type, TFrame& frame) {
    while (Read(frame))
      if (frame.Type == type) return true;
    return false;
  }
  // Reads until the node ends the connection; false when it did not in time.
  bool WaitClosed() {
    TFrame frame;
    while (Read(frame)) {
    }
    return FClosed;
  }
  // Waits for the sample, answers it with key's proof (a frame of length field
  // MaxUnapprovedFrameLength) and waits for Approved.
  bool Handshake(const TKeyPair& key) {
    TFrame sample;
    if (!ReadType(kSignSample, sample)) return false;
    TBytes answer = key.PublicKey.ToBytes();
    const TBytes sign = SignData(sample.Body, key.PrivateKey.Bytes());
    answer.insert(answer.end(), sign.begin(), sign.end());
    TFrame approved;
    return 9 + answer.size() == static_cast<size_t>(MaxUnapprovedFrameLength) &&
           Send(PeerFrame(sample.Id, kResponse, answer)) && ReadType(kApproved, approved);
  }

 private:
  int FFd = -1;
  bool FClosed = false;
  TBytes FBuffer;
};

// Connections that never answer the key sample and reopen as soon as the node closes them:
// perAddress of them from each source address, each on a thread of its own, until destroyed.
class TSilentChurn {
 public:
  TSilentChurn(uint16_t port, const std::vector<std::string>& sources, size_t perAddress) {
    for (const std::string& source : sources)
      for (size_t i = 0; i < perAddress; ++i) FThreads.emplace_back([this, port, source] { Run(port, source); });
  }
  ~TSilentChurn() {
    FStop = true;
    for (auto& thread : FThreads) thread.join();
  }
  TSilentChurn(const TSilentChurn&) = delete;
  TSilentChurn& operator=(const TSilentChurn&) = delete;

  // Connections open now that got their sample, and all that did.
  size_t Held() const { return FHeld.load(); }
  size_t Sampled() const { return FSampled.load(); }

 private:
  void Run(uint16_t port, const std::string& source) {
    using namespace std::chrono_literals;
    while (!FStop) {
      TRawPeer peer(port, source.c_str());
      if (!peer.Connected()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      bool sampled = false;
      for (TFrame frame; !FStop && !peer.Closed();) {
        if (!peer.Read(frame, 100ms) || frame.Type != kSignSample || sampled) continue;
        sampled = true;
        ++FSampled;
        ++FHeld;
      }
      if (sampled) --FHeld;
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<size_t> FHeld{0}, FSampled{0};
  std::vector<std::thread> FThreads;
};


}  // namespace veltra::test
