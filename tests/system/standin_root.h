#pragma once

// The stand-in upstream root of the system tests: a thread speaking the peer frames on a plain
// socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"

namespace veltra::test {

// One peer frame: length (header and body), request id, packet type, body.
inline TBytes PeerFrame(uint64_t id, uint8_t type, const TBytes& body) {
  TBytes frame(13);
  const int32_t length = static_cast<int32_t>(9 + body.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, &id, 8);
  frame[12] = type;
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}


// An upstream node outside this system, on a plain socket: it checks the key answer of every
// node that connects, approves it, answers record counts and synchronisation requests from a
// ledger of its own (the records it starts with), and accepts relayed batches (type 51), or
// the transactions (type 50) of a node right below it, whose first record is a transfer: it
// appends them to its ledger (until KeepLedger) and answers status 2 and the hash of that
// transfer. A test can also refuse key answers, hold synchronisation answers, grow the
// ledger and send any frame to the connected nodes. Its descriptors are closed on exec, so that the
// node processes started meanwhile hold none of its connections open.
class TStandInRoot {
 public:
  explicit TStandInRoot(TBytes ledger) : FLedger(std::move(ledger)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (FListen >= 0 && ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(FListen, 8) == 0 && ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      FPort = ntohs(addr.sin_port);
    if (::pipe2(FWake, O_CLOEXEC) != 0) FWake[0] = FWake[1] = -1;
    FThread = std::thread([this] { Run(); });
  }
  ~TStandInRoot() {
    FStop = true;
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
    FThread.join();
    for (const auto& peer : FPeers) ::close(peer.Fd);
    for (int fd : {FListen, FWake[0], FWake[1]})
      if (fd >= 0) ::close(fd);
  }
  TStandInRoot(const TStandInRoot&) = delete;
  TStandInRoot& operator=(const TStandInRoot&) = delete;

  uint16_t Port() const { return FPort; }

  // Relayed batches from now on are refused with reason (status 3), or held unanswered.
  void RefuseRelays(const std::string& reason) {
    std::lock_guard lock(FMutex);
    FRefusal = reason;
  }
  void HoldRelays() {
    std::lock_guard lock(FMutex);
    FHold = true;
  }
  // Closes every accepted connection (nodes reconnect by themselves).
  void DropPeers() {
    FDrop = true;
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
  }
  // Relayed batches from now on are answered but not added to the ledger, so that the
  // nodes below have nothing new to fetch (fetching lowers their synchronised state).
  void KeepLedger() {
    std::lock_guard lock(FMutex);
    FAppend = false;
  }

  // The next count key answers are refused with a frame of type (200 or 201) and reason
  // instead of being approved.
  void RefuseKeyAnswers(uint8_t type, const std::string& reason, int count = 1) {
    std::lock_guard lock(FMutex);
    FKeyRefusal = {type, reason, count};
  }
  // Sends a frame to every connected peer from the serving thread: unsolicited, or as a
  // request with a new id (returned) whose answer lands in TSeen::Answers.
  uint64_t SendToPeers(uint8_t type, const std::string& body, bool request = false) {
    uint64_t id = ~uint64_t{0};
    {
      std::lock_guard lock(FMutex);
      if (request) id = ++FNextRequestId;
    }
    Post([this, type, body, id] {
      for (const auto& peer : FPeers) Send(peer.Fd, id, type, Text(body));
    });
    return id;
  }
  // Synchronisation requests from now on wait unanswered until ReleaseSync, which answers
  // them (and the later ones) from the ledger as it is then.
  void HoldSync() {
    std::lock_guard lock(FMutex);
    FHoldSync = true;
  }
  void ReleaseSync() {
    Post([this] {
      {
        std::lock_guard lock(FMutex);
        FHoldSync = false;
      }
      for (auto& peer : FPeers)
        for (uint64_t n : std::exchange(peer.HeldSync, {})) AnswerSync(peer, n);
    });
  }
  // Adds raw records to the ledger served.
  void AppendToLedger(const TBytes& records) {
    Post([this, records] { FLedger.insert(FLedger.end(), records.begin(), records.end()); });
  }
  // Answers to synchronisation requests from now on hold a run of whole records from the
  // one asked for, cut at a point drawn from seed: at least one record, and no more than
  // CutAnswerLimit bytes unless the first record alone is larger.
  static constexpr size_t CutAnswerLimit = 1048576;
  void CutAnswers(uint64_t seed) {
    std::lock_guard lock(FMutex);
    FCutRandom.seed(seed);
    FCut = true;
  }
  // Answers to synchronisation requests from now on end before each of these records: an
  // answer from record n ends before the first of them above n (takes the place of CutAnswers).
  void EndAnswersBefore(std::vector<size_t> records) {
    std::lock_guard lock(FMutex);
    std::sort(records.begin(), records.end());
    FAnswerEnds = std::move(records);
  }
  // When each synchronisation request was answered, in order.
  std::vector<std::chrono::steady_clock::time_point> SyncRequestTimes() {
    std::lock_guard lock(FMutex);
    return FSyncTimes;
  }

  struct TSeen {
    std::vector<TAddress> Passed;       // proven keys' addresses, in order
    int SyncRequests = 0;               // type 60 received
    uint64_t LastSyncCount = 0;         // the count in the last one
    std::vector<TBytes> Relayed;        // bodies of type 51, in order
    std::vector<THashValue> Answered;   // the hash answered to each
    std::vector<std::string> Problems;  // anything a node of this system must not send
    std::vector<std::chrono::steady_clock::time_point> Accepts;  // every accepted connection
    std::vector<std::chrono::steady_clock::time_point> Refusals;  // every key answer refused
    std::vector<std::pair<uint64_t, TBytes>> Answers;  // answers to SendToPeers requests: id, body
  };

  // Waits until pred holds for what was seen; false when the time ran out.
  bool WaitFor(const std::function<bool(const TSeen&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, timeout, [&] { return pred(FSeen); });
  }
  TSeen Seen() {
    std::lock_guard lock(FMutex);
    return FSeen;
  }

 private:
  struct TPeerConn {
    int Fd = -1;
    TBytes Buffer;
    uint64_t SampleId = 0;
    TBytes Sample;
    std::vector<uint64_t> HeldSync;  // record counts of synchronisation requests held
  };
  struct TKeyRefusal {
    uint8_t Type = 0;
    std::string Reason;
    int Count = 0;
  };

  // Runs action on the serving thread at its next wake.
  void Post(std::function<void()> action) {
    {
      std::lock_guard lock(FMutex);
      FPosted.push_back(std::move(action));
    }
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
  }

  void AnswerSync(TPeerConn& peer, uint64_t n) {
    const auto records = ReadRawBatch(FLedger);
    TBytes data;
    if (n < records.size())
      data.assign(FLedger.begin() + static_cast<std::ptrdiff_t>(records[n].Offset),
                  FLedger.begin() + static_cast<std::ptrdiff_t>(AnswerEnd(records, n)));
    Send(peer.Fd, ~uint64_t{0}, 61, data);
  }

  static void Send(int fd, uint64_t id, uint8_t type, const TBytes& body) {
    const TBytes frame = PeerFrame(id, type, body);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  static TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

  template <typename Fn>
  void Update(Fn&& fn) {
    {
      std::lock_guard lock(FMutex);
      fn(FSeen);
    }
    FChanged.notify_all();
  }

  void Accept() {
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    TPeerConn peer;
    peer.Fd = fd;
    peer.SampleId = ++FNextId;
    peer.Sample = Text("0123456789abcdefghijABCDEFGHIJ+-");  // 32 characters to sign
    Update([](TSeen& s) { s.Accepts.push_back(std::chrono::steady_clock::now()); });
    Send(fd, peer.SampleId, 5, peer.Sample);
    FPeers.push_back(std::move(peer));
  }

  void Handle(TPeerConn& peer, uint64_t id, uint8_t type, const TBytes& body) {
    constexpr uint64_t kUnsolicited = ~uint64_t{0};
    switch (type) {
      case 1: {  // the key answer: public key (65) and signature of the sample (65)
        if (id != peer.SampleId) {
          Update([&](TSeen& s) { s.Answers.emplace_back(id, body); });
          return;
        }
        TKeyRefusal refusal;
        {
          std::lock_guard lock(FMutex);
          if (FKeyRefusal.Count > 0) {
            refusal = FKeyRefusal;
            --FKeyRefusal.Count;
          }
        }
        if (refusal.Count > 0) {
          Update([](TSeen& s) { s.Refusals.push_back(std::chrono::steady_clock::now()); });
          Send(peer.Fd, kUnsolicited, refusal.Type, Text(refusal.Reason));
          return;
        }
        TBytes signer;
        if (body.size() == 130 && TryRecoverAddress(peer.Sample, std::span(body).subspan(65), signer) &&
            TAddress(signer) == TPublicKey(std::span(body).first(65)).Address()) {
          Update([&](TSeen& s) { s.Passed.push_back(TAddress(signer)); });
          Send(peer.Fd, kUnsolicited, 2, Text("Passed"));
        } else {
          Update([&](TSeen& s) { s.Problems.push_back("refused key answer"); });
          Send(peer.Fd, kUnsolicited, 200, Text("Incorrect sign"));
        }
        return;
      }
      case 6: {
        const int64_t n = static_cast<int64_t>(ReadRawBatch(FLedger).size());
        TBytes count(8);
        std::memcpy(count.data(), &n, 8);
        Send(peer.Fd, id, 1, count);
        return;
      }
      case 60: {
        uint64_t n = 0;
        if (body.size() >= 8) std::memcpy(&n, body.data(), 8);
        bool hold = false;
        Update([&](TSeen& s) {
          ++s.SyncRequests;
          s.LastSyncCount = n;
          hold = FHoldSync;
        });
        if (hold)
          peer.HeldSync.push_back(n);
        else
          AnswerSync(peer, n);
        return;
      }
      case 50:  // a transaction of the node below, as its only upstream node sees it
      case 51: {
        TBytes answer{3};
        THashValue hash;
        std::string refusal;
        bool hold = false, append = true;
        {
          std::lock_guard lock(FMutex);
          refusal = FRefusal;
          hold = FHold;
          append = FAppend;
        }
        if (hold || !refusal.empty()) {
          Update([&](TSeen& s) {
            s.Relayed.push_back(body);
            s.Answered.push_back(hash);
          });
          if (!hold) Send(peer.Fd, id, 1, Text("\x03" + refusal));
          return;
        }
        try {
          const auto records = ReadRawBatch(body);
          if (!records.empty() && records[0].TypeCode == TTransfer::TypeCode) {
            hash = TTransfer::From(records[0].Body).Hash();
            answer = {2};
            answer.insert(answer.end(), hash.Data, hash.Data + THashValue::Size);
            if (append) FLedger.insert(FLedger.end(), body.begin(), body.end());
          }
        } catch (const std::exception&) {
        }
        if (answer[0] != 2) {
          const TBytes reason = Text("bad batch");
          answer.insert(answer.end(), reason.begin(), reason.end());
        }
        Update([&](TSeen& s) {
          s.Relayed.push_back(body);
          s.Answered.push_back(hash);
        });
        Send(peer.Fd, id, 1, answer);
        return;
      }
      default:
        Update([&](TSeen& s) { s.Problems.push_back("packet type " + std::to_string(type)); });
        TBytes refusal = Text("\x03Unsupported");
        Send(peer.Fd, id, 1, refusal);
    }
  }

  // Where the answer from record n ends in the ledger (its end unless answers are cut); notes
  // when the answer went out.
  size_t AnswerEnd(const std::vector<TRawRecord>& records, size_t n) {
    std::lock_guard lock(FMutex);
    FSyncTimes.push_back(std::chrono::steady_clock::now());
    for (const size_t end : FAnswerEnds)
      if (end > n && end < records.size()) return records[end].Offset;
    if (!FCut) return FLedger.size();
    const size_t budget = std::uniform_int_distribution<size_t>(1, CutAnswerLimit)(FCutRandom);
    size_t end = n + 1;
    while (end < records.size() && records[end].Offset + records[end].Raw.size() - records[n].Offset <= budget)
      ++end;
    return end < records.size() ? records[end].Offset : FLedger.size();
  }

  // Cuts the frames out of the buffer; false when the peer sent a length no node sends.
  bool Dispatch(TPeerConn& peer) {
    while (peer.Buffer.size() >= 4) {
      int32_t length = 0;
      std::memcpy(&length, peer.Buffer.data(), 4);
      if (length < 9) return false;
      if (peer.Buffer.size() < 4 + static_cast<size_t>(length)) return true;
      uint64_t id = 0;
      std::memcpy(&id, peer.Buffer.data() + 4, 8);
      const uint8_t type = peer.Buffer[12];
      const TBytes body(peer.Buffer.begin() + 13, peer.Buffer.begin() + 4 + length);
      peer.Buffer.erase(peer.Buffer.begin(), peer.Buffer.begin() + 4 + length);
      Handle(peer, id, type, body);
    }
    return true;
  }

  void Run() {
    while (!FStop) {
      std::vector<pollfd> fds{{FWake[0], POLLIN, 0}, {FListen, POLLIN, 0}};
      for (const auto& peer : FPeers) fds.push_back({peer.Fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (FStop) break;
      if (fds[0].revents & POLLIN) {
        char drain[16];
        (void)!::read(FWake[0], drain, sizeof(drain));
      }
      std::vector<std::function<void()>> posted;
      {
        std::lock_guard lock(FMutex);
        posted.swap(FPosted);
      }
      for (auto& action : posted) action();
      if (FDrop.exchange(false)) {
        for (const auto& peer : FPeers) ::close(peer.Fd);
        FPeers.clear();
        continue;
      }
      if (fds[1].revents & POLLIN) Accept();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it =
            std::find_if(FPeers.begin(), FPeers.end(), [&](const auto& p) { return p.Fd == fds[i].fd; });
        if (it == FPeers.end()) continue;
        uint8_t chunk[65536];
        const ssize_t r = ::recv(it->Fd, chunk, sizeof(chunk), 0);
        bool keep = r > 0;
        if (keep) {
          it->Buffer.insert(it->Buffer.end(), chunk, chunk + r);
          keep = Dispatch(*it);
        }
        if (!keep) {
          ::close(it->Fd);
          FPeers.erase(it);
        }
      }
    }
  }

  TBytes FLedger;  // the serving thread's own
  int FListen = -1;
  int FWake[2] = {-1, -1};
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false}, FDrop{false};
  uint64_t FNextId = 1000;
  std::vector<TPeerConn> FPeers;  // the serving thread's own
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FRefusal;
  bool FHold = false;
  bool FAppend = true;
  bool FHoldSync = false;
  TKeyRefusal FKeyRefusal;
  uint64_t FNextRequestId = 5000;
  std::vector<std::function<void()>> FPosted;
  TSeen FSeen;
  bool FCut = false;
  std::mt19937_64 FCutRandom;
  std::vector<size_t> FAnswerEnds;
  std::vector<std::chrono::steady_clock::time_point> FSyncTimes;
  std::thread FThread;  // last: starts after everything above exists
};


}  // namespace veltra::test
