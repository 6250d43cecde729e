#pragma once

// Helpers of the protocol handler tests: a node core that records what the handlers ask of
// it, a network core and an upstream connection under the test's control, and a stand-in
// peer on a plain blocking socket that writes and reads frames byte for byte. Every wait is
// bounded.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "crypto/crypto.h"
#include "ledger/blockchain_types.h"
#include "net/net_custom_handler.h"
#include "net/net_intf.h"
#include "net_test_util.h"
#include "support/unused_app_core.h"

namespace veltra::test {

inline TKeyPair NodeKeys() {
  static const TKeyPair keys = GenerateKeyPairFromPhrase("net handler test node");
  return keys;
}

// The number of raw records in a raw batch (u32 length, then that many bytes, repeated).
inline int64_t RawRecordCount(const TBytes& Batch) {
  int64_t n = 0;
  size_t pos = 0;
  while (pos + 4 <= Batch.size()) {
    uint32_t length;
    std::memcpy(&length, Batch.data() + pos, 4);
    pos += 4 + length;
    ++n;
  }
  return n;
}

// A raw batch of Count made-up records of 10 bytes each.
inline TBytes RawBatch(int Count, uint8_t Fill = 0xAB) {
  TBytes batch;
  for (int i = 0; i < Count; ++i) {
    TCode::Append(batch, uint32_t{6});
    TCode::Append(batch, uint16_t{1});
    TCode::Append(batch, uint32_t{0});
    batch.back() = Fill;
  }
  return batch;
}

// The node core as the handlers see it. Operations the handlers never use fail.
class TFakeAppCore final : public TUnusedAppCore {
 public:
  std::atomic<int64_t> Count{0};
  std::string Version = "1.0.0";
  // Called by DoValidation; the default appends "+own" to the batch.
  std::function<TBytes(const TBytes&)> Validate = [](const TBytes& b) {
    TBytes v = b;
    for (char c : std::string("+own")) v.push_back(static_cast<uint8_t>(c));
    return v;
  };
  // Called by ReadRawData; the default gives 3 records of the index's low byte.
  std::function<TBytes(int64_t)> Read = [](int64_t index) {
    return RawBatch(3, static_cast<uint8_t>(index));
  };

  TSlot<TBytes> Written;
  TSlot<bool> SyncStates;
  TSlot<std::string> Halts;
  TSlot<int64_t> Reads;
  std::atomic<int> Updates{0};

  // The ledger's monitor as the handlers meet it: the count is read under it, so a test that
  // holds it stands for a long write. CountReads counts the reads begun.
  std::mutex Ledger;
  std::atomic<int> CountReads{0};
  int64_t RecordsCount() override {
    ++CountReads;
    std::lock_guard guard(Ledger);
    return Count.load();
  }
  TBytes ReadRawData(int64_t StartIndex) override {
    Reads.Put(StartIndex);
    return Read(StartIndex);
  }
  // When set, WriteRawData raises through it instead of writing.
  std::function<void()> WriteFault;
  void WriteRawData(const TBytes& Data) override {
    if (WriteFault) WriteFault();
    Count += RawRecordCount(Data);
    Written.Put(Data);
  }
  // When set, UpdateLedgerState raises through it.
  std::function<void()> CatchUpFault;
  std::atomic<int> CatchUps{0};
  void UpdateLedgerState() override {
    ++CatchUps;
    if (CatchUpFault) CatchUpFault();
  }
  TBytes DoValidation(const TBytes& Bytes) override { return Validate(Bytes); }
  std::string GetPrKey() override { return NodeKeys().PrivateKey.ToString(); }
  std::string GetPubKey() override { return NodeKeys().PublicKey.ToString(); }
  std::string GetAppVersion() override { return Version; }
  void StartUpdate() override { ++Updates; }
  void SetBlockchainSynchronized(bool Synchronized) override { SyncStates.Put(Synchronized); }
  void DoHalt(const std::string& Reason) override { Halts.Put(Reason); }

 private:
};

// Installs a TFakeAppCore as AppCore() for the life of the object.
class TAppCoreScope {
 public:
  TAppCoreScope() : FCore(std::make_shared<TFakeAppCore>()) { SetAppCore(FCore); }
  ~TAppCoreScope() { SetAppCore(nullptr); }
  TFakeAppCore& operator*() const { return *FCore; }
  TFakeAppCore* operator->() const { return FCore.get(); }

 private:
  std::shared_ptr<TFakeAppCore> FCore;
};

// An upstream connection under the test's control: it keeps what is sent on it and lets
// the test complete the request.
class TFakeUpstream final : public IConnection {
 public:
  struct TSent {
    TPacketType PacketType{};
    TBytes Body;
    TRequestCallback Callback;
  };
  TSlot<std::shared_ptr<TSent>> Sent;

  TBytes DoRequest(TPacketType, const TBytes&) override { Fail("not used"); }
  void SendRequest(TPacketType PacketType, const TBytes& Body, std::shared_ptr<IWait>,
                   TRequestCallback CallbackProc) override {
    Sent.Put(std::make_shared<TSent>(TSent{PacketType, Body, std::move(CallbackProc)}));
  }
  std::string ReceiverName() override { return "upstream"; }
  TConnectionState State() override { return TConnectionState::Passed; }
};

// The network core as a server handler sees it.
class TFakeNetCore final : public INetCore {
 public:
  std::atomic<bool> KeyExists{false};
  std::shared_ptr<TFakeUpstream> Upstream;  // none: "No connected clients"
  TSlot<TPublicKey> KeyQueries;

  bool ServerConnectionExists(const TPublicKey& PubKey) override {
    KeyQueries.Put(PubKey);
    return KeyExists.load();
  }
  TBytes SendRequestToAnyServer(TPacketType, const TBytes&) override { Fail("not used"); }
  std::vector<std::shared_ptr<IConnection>> GetValidators(const TPublicKey&) override { return {}; }
  std::shared_ptr<IConnection> GetAnyServer(bool Required) override {
    if (!Upstream && Required) Fail("No connected clients");
    return Upstream;
  }
};

// One received frame.
struct TFrame {
  uint64_t Id = 0;
  uint8_t Type = 0;
  TBytes Body;
};

inline TBytes Frame(uint64_t Id, TPacketType Type, const TBytes& Body) {
  return CreatePacket(Id, Type, Body);
}
inline TBytes Frame(TPacketType Type, const TBytes& Body) { return CreatePacket(Type, Body); }

// The other end of a connection: a plain blocking socket.
class TTestPeer {
 public:
  explicit TTestPeer(asio::ip::tcp::socket Socket) : FSocket(std::move(Socket)) {}
  TTestPeer(asio::io_context& Context, uint16_t Port) : FSocket(Context) {
    FSocket.connect({asio::ip::address_v4::loopback(), Port});
  }

  void Send(const TBytes& Bytes) { asio::write(FSocket, asio::buffer(Bytes)); }

  // The next frame; false when none arrives in time or the connection ends.
  bool Read(TFrame& Result) {
    TBytes head;
    if (!ReadExactly(FrameHeaderSize, head)) return false;
    int32_t length;
    std::memcpy(&length, head.data(), 4);
    if (length < MinFrameLength) return false;
    std::memcpy(&Result.Id, head.data() + 4, 8);
    Result.Type = head[12];
    return ReadExactly(static_cast<size_t>(length) - PacketHeaderSize, Result.Body);
  }
  TFrame Read() {
    TFrame f;
    EXPECT_TRUE(Read(f)) << "no frame arrived";
    return f;
  }
  // True when the other side closes the connection (in time).
  bool WaitClosed() {
    TBytes rest;
    while (true) {
      const int r = PollRead();
      if (r <= 0) return false;
      uint8_t buf[4096];
      std::error_code ec;
      const size_t n = FSocket.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return true;
    }
  }
  void Close() {
    std::error_code ec;
    FSocket.close(ec);
  }

 private:
  int PollRead() {
    pollfd p{FSocket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(WaitLimit.count()));
  }
  bool ReadExactly(size_t N, TBytes& Out) {
    Out.assign(N, 0);
    size_t got = 0;
    while (got < N) {
      if (PollRead() <= 0) return false;
      std::error_code ec;
      const size_t n = FSocket.read_some(asio::buffer(Out.data() + got, N - got), ec);
      if (ec || n == 0) return false;
      got += n;
    }
    return true;
  }

  asio::ip::tcp::socket FSocket;
};

// The stopwatch of the delayed-work queue under the test's control.
class TManualStopwatch {
 public:
  TManualStopwatch() {
    SetStopwatch([this] { return FNow.load(); });
  }
  ~TManualStopwatch() { SetStopwatch(nullptr); }
  void Advance(uint64_t Ms) { FNow += Ms; }
  uint64_t Now() const { return FNow.load(); }

 private:
  std::atomic<uint64_t> FNow{1000};
};

}  // namespace veltra::test
