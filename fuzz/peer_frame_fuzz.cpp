// Peer frames arrive from any node that connects, or that this node connects to. The frame
// reader must cut the same packets from a byte stream whatever the chunking, refuse a bad
// length field with ERangeError at the same frame, and never read outside its buffer. The
// packets then reach both protocol sides (an accepting and a connecting handler, on
// connections that are never connected, with a stand-in node core and network core): no
// packet may crash, leak or hang them, whatever their state.
//
// Input: byte 0 picks the chunk sizes, byte 1 the circumstances (Flags below), the rest is
// the byte stream. In the stream, an answer (type 1) whose id is below 16 is taken as
// relative to the ids of the accepting handler's own requests (1: Version, 2: SignSample,
// 3: Ping), and an answer whose body is "SIGN" is replaced by a correct key answer over the
// sample, so the handshake can pass.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../tests/support/unused_app_core.h"
#include "common/app_intf.h"
#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "ledger/blockchain_types.h"
#include "net/net_client_handler.h"
#include "net/net_custom_handler.h"
#include "net/net_server_handler.h"

namespace {

using namespace veltra;
using TRequest = TCustomHandler::TRequest;

void Check(bool condition) {
  if (!condition) std::abort();
}

enum Flags : uint8_t {
  PingFirst = 1,       // the accepting handler pings before the stream arrives
  KeyInUse = 2,        // another connection carries the key
  UpstreamMask = 12,   // 0: no upstream node, 4: answers 2, 8: answers 3, 12: answers late
  NoCore = 16,         // the node core is gone (shutdown)
  RefuseBatches = 32,  // the node core refuses every transaction batch
  RefuseRecords = 64,  // the node core refuses every synchronised batch
};

const TKeyPair& PeerKeys() {
  static const TKeyPair keys = GenerateKeyPairFromPhrase("peer frame fuzz");
  return keys;
}

TBytes BytesOf(const std::string& s) { return TBytes(s.begin(), s.end()); }

[[noreturn]] void NotUsed() { Fail("not used by the peer protocol"); }

class TFuzzAppCore final : public test::TUnusedAppCore {
 public:
  uint8_t Mode = 0;
  int64_t Count = 3;

  int64_t RecordsCount() override { return Count; }
  TBytes ReadRawData(int64_t StartIndex) override {
    return TBytes(static_cast<size_t>(StartIndex % 64), 0xAB);
  }
  void WriteRawData(const TBytes& Data) override {
    if (Mode & RefuseRecords) Fail("records do not fit");
    Count += static_cast<int64_t>(Data.size() % 5);
  }
  TBytes DoValidation(const TBytes& Bytes) override {
    if (Mode & RefuseBatches) Require(false, "invalid transaction");
    TBytes v = Bytes;
    v.push_back(0x77);
    return v;
  }
  std::string GetPrKey() override { return PeerKeys().PrivateKey.ToString(); }
  std::string GetPubKey() override { return PeerKeys().PublicKey.ToString(); }
  std::string GetAppVersion() override { return "1.0.0"; }
  void StartUpdate() override {}
  void SetBlockchainSynchronized(bool) override {}
  void DoHalt(const std::string&) override {}
};

// The upstream connection a relayed batch goes to: answers at once or holds the callback.
class TFuzzUpstream final : public IConnection {
 public:
  uint8_t Mode = 0;
  std::vector<TRequestCallback> Held;

  TBytes DoRequest(TPacketType, const TBytes&) override { NotUsed(); }
  void SendRequest(TPacketType, const TBytes& Body, std::shared_ptr<IWait>,
                   TRequestCallback CallbackProc) override {
    switch (Mode & UpstreamMask) {
      case 4:
        CallbackProc(TBytes(32, Body.empty() ? 0 : Body[0]), true);
        break;
      case 8:
        CallbackProc(BytesOf("refused upstream"), false);
        break;
      default:
        Held.push_back(std::move(CallbackProc));
        break;
    }
  }
  std::string ReceiverName() override { return "upstream"; }
  TConnectionState State() override { return TConnectionState::Passed; }
};

class TFuzzNetCore final : public INetCore {
 public:
  uint8_t Mode = 0;
  std::shared_ptr<TFuzzUpstream> Upstream = std::make_shared<TFuzzUpstream>();

  bool ServerConnectionExists(const TPublicKey&) override { return (Mode & KeyInUse) != 0; }
  TBytes SendRequestToAnyServer(TPacketType, const TBytes&) override { NotUsed(); }
  std::vector<std::shared_ptr<IConnection>> GetValidators(const TPublicKey&) override { return {}; }
  std::shared_ptr<IConnection> GetAnyServer(bool Required) override {
    if ((Mode & UpstreamMask) == 0) {
      if (Required) Fail("No connected clients");
      return nullptr;
    }
    return Upstream;
  }
};

// Chunk sizes from 1 to 16 bytes drawn from a seed.
class TChunks {
 public:
  explicit TChunks(uint8_t Seed) : FState(Seed * 2654435761u + 1) {}
  size_t Next() {
    FState = FState * 1103515245u + 12345u;
    return 1 + (FState >> 16) % 16;
  }

 private:
  uint32_t FState;
};

struct TOutcome {
  std::vector<TRequest> Packets;
  bool Refused = false;
  size_t Consumed = 0;
};

// Reads the stream appended in chunks (Chunked) or at once.
TOutcome ReadFrames(std::span<const uint8_t> stream, bool Chunked, uint8_t Seed) {
  TOutcome out;
  TCustomHandler::TFrameReader reader;
  TChunks chunks(Seed);
  size_t appended = 0;
  try {
    for (size_t pos = 0; pos < stream.size() || pos == 0;) {
      const size_t n = Chunked ? std::min(chunks.Next(), stream.size() - pos) : stream.size();
      reader.Append(stream.subspan(pos, n));
      appended += n;
      pos += n;
      TRequest request;
      while (reader.ReadRequest(request)) {
        out.Consumed += FrameHeaderSize + request.Body.size();
        out.Packets.push_back(request);
      }
      Check(out.Consumed + reader.Size() == appended);
      if (n == 0) break;
    }
  } catch (const ERangeError&) {
    out.Refused = true;
  }
  return out;
}

void Receive(TCustomHandler& Handler, TConnection& Connection, const TBytes& Stream, uint8_t Seed,
             bool& Closed) {
  TChunks chunks(Seed);
  for (size_t pos = 0; pos < Stream.size() && !Closed;) {
    const size_t n = std::min(chunks.Next(), Stream.size() - pos);
    try {
      Handler.ClientReceive(Connection, TBytes(Stream.begin() + static_cast<std::ptrdiff_t>(pos),
                                               Stream.begin() + static_cast<std::ptrdiff_t>(pos + n)));
    } catch (const std::exception&) {
      Closed = true;  // the socket layer logs it and closes the connection
    }
    pos += n;
  }
}

struct TGlobals {
  asio::io_context Context;
  std::shared_ptr<TFuzzAppCore> Core = std::make_shared<TFuzzAppCore>();
  TFuzzNetCore Net;
  uint64_t Now = 1000;
  TGlobals() {
    SetStopwatch([this] { return Now; });
    (void)PeerKeys();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TGlobals g;
  if (size < 2) return 0;
  const uint8_t seed = data[0];
  const uint8_t mode = data[1];
  const std::span<const uint8_t> stream(data + 2, size - 2);

  // ---- the frame reader, whole and in chunks ----
  const TOutcome whole = ReadFrames(stream, false, seed);
  const TOutcome pieces = ReadFrames(stream, true, seed);
  Check(whole.Refused == pieces.Refused && whole.Consumed == pieces.Consumed);
  Check(whole.Packets.size() == pieces.Packets.size());
  size_t offset = 0;
  for (size_t i = 0; i < whole.Packets.size(); ++i) {
    const TRequest& a = whole.Packets[i];
    const TRequest& b = pieces.Packets[i];
    Check(a.Id == b.Id && a.PacketType == b.PacketType && a.Body == b.Body);
    // A packet written again is the frame it was read from.
    const TBytes frame = CreatePacket(a.Id, a.PacketType, a.Body);
    Check(std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += frame.size();
  }

  // ---- the two protocol sides ----
  g.Core->Mode = mode;
  g.Core->Count = 3;
  g.Net.Mode = mode;
  g.Net.Upstream->Mode = mode;
  SetAppCore((mode & NoCore) ? nullptr : g.Core);

  TSocket socket(g.Context);
  socket.open(asio::ip::tcp::v4());  // open, never connected: sends are queued and never leave
  auto serverConnection = TServerConnection::Accept(std::move(socket));
  auto server = TCustomHandler::New<TServerHandler>(serverConnection, &g.Net);
  auto clientConnection = std::make_shared<TClientConnection>(g.Context);
  clientConnection->SetAddress("upstream.invalid");
  auto client = TCustomHandler::New<TClientHandler>(clientConnection, &g.Net);
  server->SetOnLog([](const std::string&, TLevel) {});
  client->SetOnLog([](const std::string&, TLevel) {});

  const uint64_t base = NextRequestId();
  server->Start();
  if (mode & PingFirst) server->Ping();
  const TBytes sample = server->BytesForSign();

  // The stream again, with relative answer ids and "SIGN" answers made real.
  TBytes relayed;
  bool signedSample = false;  // the first answer to the sample is a correct one
  bool sampleAnswered = false;
  bool refusal = false;
  for (const TRequest& p : whole.Packets) {
    TRequest q = p;
    if (q.PacketType == TPacketType::Response && q.Id < 16) q.Id += base;
    if (q.PacketType == TPacketType::Response && q.Body == BytesOf("SIGN") && !sample.empty()) {
      q.Body = PeerKeys().PublicKey.ToBytes();
      const TBytes sign = SignData(sample, PeerKeys().PrivateKey.ToBytes());
      q.Body.insert(q.Body.end(), sign.begin(), sign.end());
    }
    if (q.PacketType == TPacketType::Response && q.Id == base + 2 && !sampleAnswered && !sample.empty()) {
      sampleAnswered = true;
      signedSample = p.Body == BytesOf("SIGN");
    }
    refusal = refusal || q.PacketType == TPacketType::InitConnectError ||
              q.PacketType == TPacketType::KeyAlreadyUsesError;
    const TBytes frame = CreatePacket(q.Id, q.PacketType, q.Body);
    relayed.insert(relayed.end(), frame.begin(), frame.end());
  }

  bool serverClosed = false;
  bool clientClosed = false;
  Receive(*server, *serverConnection, relayed, seed, serverClosed);
  Receive(*client, *clientConnection, relayed, seed, clientClosed);

  // The handshake passes exactly when the sample got a correct answer and the key is free.
  const bool passed = server->State() == TConnectionState::Passed;
  Check(passed == !server->PubKey().IsEmpty());
  if (!serverClosed) Check(passed == (signedSample && !(mode & KeyInUse)));
  if (client->State() == TConnectionState::Failed) Check(refusal);

  // The deadlines pass: the key check, the ping check and the next synchronisation request.
  g.Now += 6000;
  server->DoQueue();
  client->DoQueue();
  Check(server->QueueCount() == 0);

  // Answers that come after the accepting handler is gone are dropped.
  std::vector<TRequestCallback> held = std::move(g.Net.Upstream->Held);
  g.Net.Upstream->Held.clear();
  server.reset();
  client.reset();
  for (auto& callback : held) callback(BytesOf("late"), true);
  serverConnection.reset();
  clientConnection.reset();
  g.Context.restart();
  g.Context.poll();
  SetAppCore(nullptr);
  return 0;
}
