/*
 * Checks the wire framing and the request layer of TCustomHandler. It covers the byte images
 * CreatePacket writes, how TFrameReader cuts a byte stream into requests, and the reader's length
 * limits, growth and shrinking. Over a loopback server/client pair, it checks that answers are
 * matched to requests by id and that failures and time-outs reach waiting callers. On the peer
 * side, a second TFrameReader decodes the frames and the answer comes from PeerAnswer. QueueTest
 * swaps the stopwatch for an atomic clock, so DoQueue sees set times; TearDown puts the stopwatch
 * back.
 */
#include "net/net_custom_handler.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "net_test_util.h"

namespace veltra {
namespace {

using test::BytesOf;
using test::TCounter;
using test::TextOf;
using test::TLogLines;
using test::TSlot;
using TRequest = TCustomHandler::TRequest;
using TFrameReader = TCustomHandler::TFrameReader;

// Reads two hex digits per byte; a trailing odd digit is ignored, and a non-hex pair makes
// std::stoi throw.
TBytes FromHex(const std::string& Hex) {
  TBytes out;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  return out;
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const auto& part : Parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TBytes LengthField(int32_t L) { return TCode::BytesOf(L); }

// ---- frame writer --------------------------------------------------------------------------

struct TFrameCase {
  // One expected frame: the id, type and body given to CreatePacket, and the exact bytes as hex.
  // Read off the cases, a frame is a little-endian 32-bit length, then an 8-byte little-endian id,
  // a 1-byte type and the body. The length counts everything after itself, so an empty body gives
  // 9.
  uint64_t Id;
  TPacketType Type;
  TBytes Body;
  std::string Hex;
};

TEST(FrameTest, WriterByteImages) {
  const TFrameCase cases[] = {
      {1,
       TPacketType::Response,
       {},
       "09000000"
       "0100000000000000"
       "01"},
      {UnsolicitedId, TPacketType::Approved, BytesOf("Passed"),
       "0f000000"
       "ffffffffffffffff"
       "02"
       "506173736564"},
      {0x0102030405060708ULL, TPacketType::SyncRequest, TCode::BytesOf(uint64_t{5}),
       "11000000"
       "0807060504030201"
       "3c"
       "0500000000000000"},
      {42, TPacketType::KeyAlreadyUsesError, BytesOf("K"),
       "0a000000"
       "2a00000000000000"
       "c9"
       "4b"},
  };
  for (const auto& c : cases) {
    // The second case's length 0x0f is 15: 8 id bytes, 1 type byte and the 6 bytes of "Passed".
    EXPECT_EQ(CreatePacket(c.Id, c.Type, c.Body), FromHex(c.Hex)) << c.Hex;
  }
  // The overload without an id must write the same bytes as an explicit UnsolicitedId.
  EXPECT_EQ(CreatePacket(TPacketType::Approved, BytesOf("Passed")), FromHex(cases[1].Hex));

  const TBytes body(100, 0xab);
  const TBytes frame = CreatePacket(7, TPacketType::Transaction, body);
  // 4 length bytes + 8 id + 1 type + 100 body = 113 bytes, and the length field holds 109. The
  // type sits at index 12 and the body starts at 13.
  ASSERT_EQ(frame.size(), 113u);
  EXPECT_EQ(TCode::ValueOf<int32_t>(frame), 109);
  EXPECT_EQ(frame[12], 50);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), frame.begin() + 13));
}

TEST(FrameTest, PacketTypeCodes) {
  const std::pair<TPacketType, int> codes[] = {
      {TPacketType::Response, 1},
      {TPacketType::Approved, 2},
      {TPacketType::Version, 4},
      {TPacketType::SignSample, 5},
      {TPacketType::BlocksCount, 6},
      {TPacketType::Ping, 7},
      {TPacketType::Transaction, 50},
      {TPacketType::ValidatedTransaction, 51},
      {TPacketType::SyncRequest, 60},
      {TPacketType::BlockchainData, 61},
      {TPacketType::InitConnectError, 200},
      {TPacketType::KeyAlreadyUsesError, 201},
  };
  // Pins the numeric codes, since they are what goes on the wire in the type byte.
  for (const auto& [type, code] : codes) EXPECT_EQ(static_cast<int>(type), code);
}

// ---- frame reader --------------------------------------------------------------------------

std::vector<TRequest> Feed(TFrameReader& Reader, const TBytes& Stream, size_t Chunk) {
  // Hands the stream to the reader Chunk bytes at a time and drains every complete request after
  // each append. One chunk may yield none, one or several frames.
  std::vector<TRequest> out;
  for (size_t at = 0; at < Stream.size(); at += Chunk) {
    const size_t n = std::min(Chunk, Stream.size() - at);
    Reader.Append(std::span<const uint8_t>(Stream.data() + at, n));
    TRequest request;
    while (Reader.ReadRequest(request)) out.push_back(request);
  }
  return out;
}

TEST(FrameTest, ReaderCutsFramesFromAnyChunking) {
  const TRequest sent[] = {
      {11, TPacketType::BlocksCount, {}},
      {UnsolicitedId, TPacketType::SyncRequest, BytesOf("12345")},
      {13, TPacketType::BlockchainData, TBytes(300, 0x5a)},
      {14, TPacketType::Response, BytesOf("x")},
  };
  TBytes stream;
  for (const auto& r : sent) {
    const TBytes frame = CreatePacket(r.Id, r.PacketType, r.Body);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Chunk sizes of 12, 13 and 14 fall around the 13-byte end of a header. A chunk of 1 splits
  // every field, and the whole stream at once gives all four frames in a single append.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{12}, size_t{13},
                       size_t{14}, size_t{64}, stream.size()}) {
    TFrameReader reader;
    const auto got = Feed(reader, stream, chunk);
    ASSERT_EQ(got.size(), std::size(sent)) << "chunk " << chunk;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Id, sent[i].Id);
      EXPECT_EQ(got[i].PacketType, sent[i].PacketType);
      EXPECT_EQ(got[i].Body, sent[i].Body);
    }
    // Nothing is left buffered once the last frame has been cut.
    EXPECT_EQ(reader.Size(), 0u);
  }
}

TEST(FrameTest, ReaderWaitsForTheLastByte) {
  // A 16-byte frame: 4 length, 8 id, 1 type and 3 body bytes. The appends below stop at bytes 3,
  // 13 and 15, and only the sixteenth completes it.
  const TBytes frame = CreatePacket(5, TPacketType::Ping, BytesOf("abc"));
  TFrameReader reader;
  TRequest request;
  reader.Append(std::span<const uint8_t>(frame.data(), 3));  // inside the length field
  EXPECT_FALSE(reader.ReadRequest(request));
  reader.Append(std::span<const uint8_t>(frame.data() + 3, 10));
  EXPECT_FALSE(reader.ReadRequest(request));
  reader.Append(std::span<const uint8_t>(frame.data() + 13, 2));
  EXPECT_FALSE(reader.ReadRequest(request));
  reader.Append(std::span<const uint8_t>(frame.data() + 15, 1));
  ASSERT_TRUE(reader.ReadRequest(request));
  EXPECT_EQ(TextOf(request.Body), "abc");
  // The frame is consumed, so a second read finds nothing.
  EXPECT_FALSE(reader.ReadRequest(request));
}

TEST(FrameTest, LengthFieldLimits) {
  struct TCase {
    int32_t Length;
    bool Valid;
  };
  const TCase cases[] = {
      {MinFrameLength, true},
      {MaxFrameLength, true},
      {MinFrameLength - 1, false},
      {1, false},
      {0, false},
      {-1, false},
      {INT32_MIN, false},
      {MaxFrameLength + 1, false},
      {INT32_MAX, false},
  };
  for (const auto& c : cases) {
    TFrameReader reader;
    // Nine zero bytes after the length are exactly the id and type. A frame of MinFrameLength is
    // therefore complete, while larger valid lengths must still wait.
    reader.Append(Concat({LengthField(c.Length), TBytes(9, 0)}));
    TRequest request;
    if (c.Valid) {
      // A whole header without body is a packet; a longer frame waits for its bytes.
      EXPECT_EQ(reader.ReadRequest(request), c.Length == MinFrameLength) << c.Length;
    } else {
      // The length field alone is enough to reject a frame; the reader does not wait for the body
      // first.
      EXPECT_THROW(reader.ReadRequest(request), ERangeError) << c.Length;
    }
  }
}

TEST(FrameTest, AReaderTakesTheLimitItIsGivenAndABudgetItsBound) {
  const struct {
    int32_t Length;
    bool Valid;
  } cases[] = {{MaxUnapprovedFrameLength, true}, {MaxUnapprovedFrameLength + 1, false}};
  for (const auto& c : cases) {
    TFrameReader reader;
    // The whole frame is present, so the only thing that can fail is the limit passed to
    // ReadRequest.
    reader.Append(Concat({LengthField(c.Length), TBytes(static_cast<size_t>(c.Length), 0)}));
    TRequest request;
    if (c.Valid) {
      EXPECT_TRUE(reader.ReadRequest(request, MaxUnapprovedFrameLength));
      // At this limit the body holds exactly KeyAnswerSize bytes, so the limit equals the header
      // plus one key answer.
      EXPECT_EQ(request.Body.size(), KeyAnswerSize);
    } else {
      EXPECT_THROW(reader.ReadRequest(request, MaxUnapprovedFrameLength), ERangeError);
    }
  }

  // The peer budgets are bound to the held-frame and queued-send limits.
  EXPECT_EQ(PeerFrameBudget().Limit(), MaxHeldFrameBytes);
  EXPECT_EQ(PeerSendBudget().Limit(), MaxQueuedSendBytes);
}

TEST(FrameTest, AReaderGrowsToTheFrameItFillsAndGivesBackMemoryItNoLongerHolds) {
  {
    SCOPED_TRACE("a frame of the largest length takes its own size, not the next power of two");
    TFrameReader reader;
    // Full size of a largest frame, length field included. One byte less is fed, so the reader
    // holds an almost complete frame.
    const size_t frame = FrameLengthSize + static_cast<size_t>(MaxFrameLength);
    TBytes chunk(ReceiveChunkSize, 0);
    const TBytes length = LengthField(MaxFrameLength);
    std::copy(length.begin(), length.end(), chunk.begin());
    size_t fed = 0;
    while (fed < frame - 1) {
      const size_t n = std::min(chunk.size(), frame - 1 - fed);
      // CapacityAfter must predict exactly what the buffer takes on the next append. It must never
      // go beyond the frame itself.
      const size_t expected = reader.CapacityAfter(n);
      EXPECT_LE(expected, frame);
      reader.Append(std::span<const uint8_t>(chunk.data(), n));
      ASSERT_EQ(reader.Capacity(), expected) << "what the budget is charged is what the buffer takes";
      fed += n;
      // Only the first chunk starts with the length field. The chunks after it are zeroed so they
      // are pure body bytes.
      std::fill(chunk.begin(), chunk.begin() + 4, 0);
    }
    TRequest request;
    EXPECT_FALSE(reader.ReadRequest(request));
    EXPECT_EQ(reader.Size(), frame - 1);
    EXPECT_LE(reader.Capacity(), frame);
  }
  // A large frame handled, then a few bytes of the next one: capacity C, Size s. The buffer
  // is kept while C <= ReaderShrinkRatio * s and shrunk to s one past it.
  struct TCase {
    size_t Held;      // s
    size_t Capacity;  // C
    bool Shrunk;
  };
  // Held bytes of half the kept capacity, so the ratio cases sit on either side of the shrink
  // point.
  const size_t s = ReaderKeptCapacity / 2;
  const TCase cases[] = {
      {s, ReaderShrinkRatio * s, false},
      {s, ReaderShrinkRatio * s + 1, true},
      {0, ReaderKeptCapacity + 1, true},
      {0, ReaderKeptCapacity, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Held) + " of " + std::to_string(c.Capacity));
    // The frame's size is chosen so that this frame plus the held bytes fill exactly the capacity
    // under test.
    const size_t frame = c.Capacity - c.Held;  // one whole frame, then the held bytes
    // This length is longer than what is held, so the held bytes never form a second complete
    // frame.
    const int32_t next = static_cast<int32_t>(c.Held + 1000);  // the frame the held bytes begin
    TBytes stream = Concat({LengthField(static_cast<int32_t>(frame - FrameLengthSize)),
                            TBytes(frame - FrameLengthSize, 0), LengthField(next), TBytes(c.Held, 0)});
    // Truncating cuts the stream to the capacity. With Held 0 the next length field is cut away
    // entirely; otherwise the held bytes are that field plus Held minus its size of body bytes.
    stream.resize(c.Capacity);
    TFrameReader reader;
    reader.Append(stream);
    // A fresh reader given one append takes exactly that many bytes.
    ASSERT_EQ(reader.Capacity(), c.Capacity);
    TRequest request;
    ASSERT_TRUE(reader.ReadRequest(request));
    ASSERT_EQ(reader.Size(), c.Held);
    reader.Compact();
    EXPECT_EQ(reader.Capacity(), c.Shrunk ? c.Held : c.Capacity);
    EXPECT_EQ(reader.Size(), c.Held);
    if (c.Held >= FrameLengthSize) {
      // What it held is still there: the next frame goes on from it.
      reader.Append(TBytes(static_cast<size_t>(next) - (c.Held - FrameLengthSize), 0));
      ASSERT_TRUE(reader.ReadRequest(request));
      EXPECT_EQ(request.Body.size(), static_cast<size_t>(next) - PacketHeaderSize);
    }
  }
}

// ---- request layer over a loopback connection ----------------------------------------------

class TTestHandler : public TCustomHandler {
 public:
  using TCustomHandler::TCustomHandler;
  TSlot<TRequest> Received;
  TSlot<bool> Matched;

 protected:
  // On disconnect, pending requests fail with "Connection lost". The callback holds only a weak
  // pointer, so it does not keep the handler alive and does nothing once the handler is freed.
  void AfterConstruction() override {
    TCustomHandler::AfterConstruction();
    std::weak_ptr<TTestHandler> weak = WeakSelf<TTestHandler>();
    FClient->SetOnDisconnect([weak](TConnection&) {
      if (auto self = weak.lock()) self->FailPendingRequests("Connection lost");
    });
  }
  void DoReceived(const TRequest& Request) override {
    // Response frames go to ProcessResponse, and whether one matched a pending id is recorded in
    // Matched. Every other packet is recorded in Received.
    if (Request.PacketType == TPacketType::Response) {
      TRequestTask task;
      Matched.Put(ProcessResponse(Request.Id, Request.Body, task));
      return;
    }
    Received.Put(Request);
  }
};

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Threads.Start();
    Server = std::make_shared<TSocketServer>(Threads.Context());
    Server->SetBindAddress("127.0.0.1");
    // Each accepted socket gets its own connection, reading into PeerReceive. The connection is
    // kept in Peer so tests can send from it and TearDown can disconnect it.
    Server->SetOnAccept([this](TSocket Socket) {
      auto connection = TServerConnection::Accept(std::move(Socket));
      connection->SetOnReceive([this](TConnection& Peer, const TBytes& Bytes) { PeerReceive(Peer, Bytes); });
      connection->BeginReceive();
      Peer.Put(connection);
    });
    Server->Start();
    Client = std::make_shared<TClientConnection>(Threads.Context());
    Client->SetAddress("127.0.0.1");
    Client->SetPort(Server->Port());
    // A long reconnect interval stops the client from coming back on its own after a test closes
    // the connection.
    Client->SetReconnectInterval(600000);
    Client->SetOnLog(Log.Sink());
    Client->SetOnConnected([this](TClientConnection&) { Connected.Inc(); });
    Handler = TCustomHandler::New<TTestHandler>(Client, nullptr);
    Handler->SetOnLog(Log.Sink());
    Client->Connect();
    // Setup waits until the client is connected and the server has accepted, so every test starts
    // with a live pair.
    ASSERT_TRUE(Connected.WaitAtLeast(1));
    ASSERT_TRUE(Peer.Take());
  }

  void TearDown() override {
    // Both ends are disconnected before the server and threads stop, so no callback runs on a
    // stopped context.
    Client->Disconnect();
    for (size_t i = 0; i < Peer.Size(); ++i) Peer.Take(i)->Disconnect();
    Server->Stop();
    Threads.Stop();
  }

  // The peer's side: frames in PeerGot, answered by PeerAnswer when it returns a body.
  void PeerReceive(TConnection& Connection, const TBytes& Bytes) {
    PeerReader.Append(Bytes);
    TRequest request;
    while (PeerReader.ReadRequest(request)) {
      PeerGot.Put(request);
      std::optional<TBytes> answer;
      {
        // PeerAnswer is read under the lock, because SetAnswer replaces it from the test thread
        // while this runs on a network thread.
        std::lock_guard guard(AnswerLock);
        if (PeerAnswer) answer = PeerAnswer(request);
      }
      // The answer echoes the request id so the handler can match it. With no answer the request
      // stays pending.
      if (answer) Connection.Send(CreatePacket(request.Id, TPacketType::Response, *answer));
    }
  }
  void SetAnswer(std::function<std::optional<TBytes>(const TRequest&)> Answer) {
    std::lock_guard guard(AnswerLock);
    PeerAnswer = std::move(Answer);
  }
  void PeerSend(const TBytes& Frame) { Peer.Take()->Send(Frame); }

  TLogLines Log;
  TCounter Connected, Gone;
  TSlot<std::shared_ptr<TServerConnection>> Peer;
  TSlot<TRequest> PeerGot;
  TFrameReader PeerReader;
  std::mutex AnswerLock;
  std::function<std::optional<TBytes>(const TRequest&)> PeerAnswer;
  TSlot<std::pair<std::string, bool>> Callbacks;
  TSocketThreads Threads{3};
  std::shared_ptr<TSocketServer> Server;
  std::shared_ptr<TClientConnection> Client;
  std::shared_ptr<TTestHandler> Handler;
};

TEST_F(RequestTest, AnswersAreMatchedById) {
  auto callback = [this](const std::string& Tag) {
    return [this, Tag](const TBytes& Data, bool Success) {
      Callbacks.Put({Tag + ":" + TextOf(Data), Success});
    };
  };
  Handler->SendRequest(TPacketType::BlocksCount, {}, nullptr, callback("first"));
  Handler->SendRequest(TPacketType::Ping, {}, nullptr, callback("second"));
  const TRequest first = PeerGot.Take(0);
  const TRequest second = PeerGot.Take(1);
  EXPECT_EQ(first.PacketType, TPacketType::BlocksCount);
  EXPECT_EQ(second.PacketType, TPacketType::Ping);
  // Each request takes a new, larger id.
  EXPECT_GT(second.Id, first.Id);
  EXPECT_EQ(Handler->PendingRequestCount(), 2u);

  // Answered in the other order; an answer to an id nobody waits for changes nothing.
  PeerSend(CreatePacket(second.Id, TPacketType::Response, BytesOf("2")));
  // An id nobody waits for, and a repeat of an answered id, must make ProcessResponse return false
  // and fire no callback.
  PeerSend(CreatePacket(second.Id + 1000, TPacketType::Response, BytesOf("stray")));
  PeerSend(CreatePacket(first.Id, TPacketType::Response, BytesOf("1")));
  PeerSend(CreatePacket(first.Id, TPacketType::Response, BytesOf("again")));  // duplicate
  EXPECT_EQ(Callbacks.Take(0), std::make_pair(std::string("second:2"), true));
  EXPECT_EQ(Callbacks.Take(1), std::make_pair(std::string("first:1"), true));
  EXPECT_TRUE(Handler->Matched.Take(0));
  EXPECT_FALSE(Handler->Matched.Take(1));
  EXPECT_TRUE(Handler->Matched.Take(2));
  EXPECT_FALSE(Handler->Matched.Take(3));
  // Only the two real answers fired callbacks.
  EXPECT_EQ(Callbacks.Size(), 2u);
  EXPECT_EQ(Handler->PendingRequestCount(), 0u);
}

TEST_F(RequestTest, DoRequestReadsStatusOfTransactionAnswers) {
  struct TCase {
    TPacketType Type;
    TBytes Answer;
    bool Success;
    TBytes Data;  // the returned bytes, or the exception's message
  };
  const TBytes hash(32, 0x11);
  const TCase cases[] = {
      {TPacketType::Transaction, Concat({{2}, hash}), true, hash},
      {TPacketType::Transaction, Concat({{3}, BytesOf("insufficient funds")}), false,
       BytesOf("insufficient funds")},
      {TPacketType::Transaction, {}, false, {}},
      {TPacketType::Transaction, {2}, true, {}},
      {TPacketType::Transaction, Concat({{7}, BytesOf("odd")}), false, BytesOf("odd")},
      {TPacketType::ValidatedTransaction, Concat({{2}, hash}), true, hash},
      {TPacketType::ValidatedTransaction, Concat({{3}, BytesOf("Unsupported")}), false,
       BytesOf("Unsupported")},
      // Other types carry their body unchanged.
      {TPacketType::BlocksCount, {2, 3, 0, 0, 0, 0, 0, 0}, true, {2, 3, 0, 0, 0, 0, 0, 0}},
      {TPacketType::Ping, {}, true, {}},
  };
  for (const auto& c : cases) {
    // Each case's answer is installed before its request goes out, and DoRequest returns before
    // the next case replaces it.
    SetAnswer([&](const TRequest&) { return std::optional<TBytes>(c.Answer); });
    if (c.Success) {
      EXPECT_EQ(Handler->DoRequest(c.Type, BytesOf("body")), c.Data);
    } else {
      try {
        Handler->DoRequest(c.Type, BytesOf("body"));
        ADD_FAILURE() << "no exception";
      } catch (const ERequestTimeout&) {
        ADD_FAILURE() << "time-out";
      } catch (const Exception& E) {
        EXPECT_EQ(std::string(E.what()), TextOf(c.Data));
      }
    }
  }
  EXPECT_EQ(Handler->PendingRequestCount(), 0u);
  // The request body reached the peer unchanged.
  EXPECT_EQ(TextOf(PeerGot.Take(0).Body), "body");
}

TEST_F(RequestTest, TimeOutRaisesAndALateAnswerIsHarmless) {
  // With a 50 request timeout and no answer set, DoRequest must give up.
  Handler->SetRequestTimeout(50);
  try {
    Handler->DoRequest(TPacketType::Transaction, BytesOf("tx"));
    ADD_FAILURE() << "no exception";
  } catch (const ERequestTimeout& E) {
    EXPECT_EQ(std::string(E.what()), "Timeout");
  }
  // After a time-out the request is still pending, so a late answer is matched rather than taken
  // as stray.
  EXPECT_EQ(Handler->PendingRequestCount(), 1u);  // the entry waits for a late answer
  const TRequest sent = PeerGot.Take(0);
  PeerSend(CreatePacket(sent.Id, TPacketType::Response, Concat({{2}, TBytes(32, 1)})));
  EXPECT_TRUE(Handler->Matched.Take(0));
  EXPECT_EQ(Handler->PendingRequestCount(), 0u);
}

TEST_F(RequestTest, LostConnectionFailsWaitingCallersAtOnce) {
  // DoRequest blocks until an answer or failure arrives, so it runs on another thread while the
  // test closes the connection.
  auto waiting = std::async(std::launch::async,
                            [this] { return Handler->DoRequest(TPacketType::Transaction, BytesOf("tx")); });
  PeerGot.Take(0);  // the request is out and pending
  // Closing the server side disconnects the client. The handler's disconnect hook then fails the
  // waiting call long before any time-out.
  Peer.Take()->Close();
  ASSERT_EQ(waiting.wait_for(test::WaitLimit), std::future_status::ready);
  try {
    waiting.get();
    ADD_FAILURE() << "no exception";
  } catch (const ERequestTimeout&) {
    ADD_FAILURE() << "time-out";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), "Connection lost");
  }
  EXPECT_EQ(Handler->PendingRequestCount(), 0u);

  // A request on the closed connection fails at once: its frame cannot go out.
  try {
    // A request made after the close fails when its frame is sent, and it leaves no pending entry
    // behind.
    Handler->DoRequest(TPacketType::BlocksCount, {});
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), "Connection closed");
  }
  EXPECT_EQ(Handler->PendingRequestCount(), 0u);
}

TEST_F(RequestTest, FreeingTheHandlerFailsItsPendingRequests) {
  Handler->SendRequest(TPacketType::Ping, {}, nullptr, [this](const TBytes& Data, bool Success) {
    Callbacks.Put({TextOf(Data), Success});
  });
  PeerGot.Take(0);
  // Dropping the last reference to the handler runs its callback with failure and the text
  // "Connection closed".
  Handler.reset();
  EXPECT_EQ(Callbacks.Take(0), std::make_pair(std::string("Connection closed"), false));
}

TEST_F(RequestTest, PacketsReachDoReceivedInOrderAndABadLengthClosesTheConnection) {
  Client->SetOnDisconnect([this](TConnection&) { Gone.Inc(); });
  // Two good frames followed by a length one past the maximum, all in a single send. Both good
  // frames must be handed on before the bad length drops the connection.
  PeerSend(Concat({CreatePacket(TPacketType::Approved, BytesOf("Passed")),
                   CreatePacket(9, TPacketType::SignSample, BytesOf("sample")),
                   LengthField(MaxFrameLength + 1), TBytes(20, 0)}));
  const TRequest approved = Handler->Received.Take(0);
  const TRequest sample = Handler->Received.Take(1);
  EXPECT_EQ(approved.Id, UnsolicitedId);
  EXPECT_EQ(TextOf(approved.Body), "Passed");
  EXPECT_EQ(sample.Id, 9u);
  EXPECT_EQ(sample.PacketType, TPacketType::SignSample);
  ASSERT_TRUE(Gone.WaitAtLeast(1));
  EXPECT_EQ(
      Log.Count("ERangeError: Invalid frame length " + std::to_string(MaxFrameLength + 1), TLevel::ERROR), 1);
  // Nothing after the bad length reaches DoReceived.
  EXPECT_EQ(Handler->Received.Size(), 2u);
}

TEST_F(RequestTest, DoRequestIsRefusedOnANetworkThread) {
  // Shared so the posted lambda and the test both keep the slot alive.
  auto refused = std::make_shared<TSlot<bool>>();
  // Runs DoRequest on a network thread, where waiting for an answer would block the thread that
  // must deliver it. It has to throw ERequireException and send nothing.
  asio::post(Threads.Context(), [handler = Handler, refused] {
    try {
      handler->DoRequest(TPacketType::BlocksCount, {});
      refused->Put(false);
    } catch (const ERequireException&) {
      refused->Put(true);
    }
  });
  EXPECT_TRUE(refused->Take());
  EXPECT_EQ(Handler->PendingRequestCount(), 0u);
}

TEST(RequestIdTest, ProcessWideAndRising) {
  const uint64_t a = NextRequestId();
  const uint64_t b = NextRequestId();
  EXPECT_GE(a, 1u);
  // Ids come from one counter and rise by one per call.
  EXPECT_EQ(b, a + 1);
}

// ---- delayed work ----------------------------------------------------------------------------

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DoQueue reads time from Now, so the tests move the clock by hand.
    SetStopwatch([this] { return Now.load(); });
    Handler = TCustomHandler::New<TTestHandler>(
        std::make_shared<TServerConnection>(Context, TSocket(Context)), nullptr);
    Handler->SetOnLog(Log.Sink());
  }
  void TearDown() override { SetStopwatch(nullptr); }

  std::atomic<uint64_t> Now{1000};
  asio::io_context Context;
  TLogLines Log;
  std::shared_ptr<TTestHandler> Handler;
};

TEST_F(QueueTest, TaskRunsOnceAfterItsDelayHasPassed) {
  int runs = 0;
  Handler->AddQueueTask([&] { ++runs; }, 500);
  // Added at 1000 with a 500 delay, the task is due only once time is past 1500, not at 1500.
  Now = 1500;  // exactly the delay: not yet
  Handler->DoQueue();
  EXPECT_EQ(runs, 0);
  Now = 1501;
  Handler->DoQueue();
  EXPECT_EQ(runs, 1);
  Now = 5000;
  Handler->DoQueue();
  // A task that has run is removed and never runs again.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Handler->QueueCount(), 0u);
}

TEST_F(QueueTest, DueTasksRunNewestFirstAndAFailingTaskIsLoggedAndDropped) {
  std::string order;
  Handler->AddQueueTask([&] { order += "a"; }, 0);
  Handler->AddQueueTask([] { throw EValidError("boom"); }, 0);
  Handler->AddQueueTask([&] { order += "c"; }, 0);
  Handler->AddQueueTask([&] { order += "later"; }, 10000);
  Handler->AddQueueTask(
      [&] {
        order += "e";
        Handler->AddQueueTask([&] { order += "f"; }, 0);  // queued while the queue runs
      },
      0);
  Now = 1001;
  Handler->DoQueue();
  // Due tasks run newest first: e, c, the throwing task, then a. The throw is logged and the rest
  // still run.
  EXPECT_EQ(order, "eca");
  EXPECT_EQ(Log.Count("Execute queue proc exception: boom", TLevel::ERROR), 1);
  // Left in the queue: the 10000-delay task, and f, which was added while the queue ran and waits
  // for the next DoQueue.
  EXPECT_EQ(Handler->QueueCount(), 2u);
  Now = 1002;
  Handler->DoQueue();
  EXPECT_EQ(order, "ecaf");
  // Only the 10000-delay task remains.
  EXPECT_EQ(Handler->QueueCount(), 1u);
}

}  // namespace
}  // namespace veltra
