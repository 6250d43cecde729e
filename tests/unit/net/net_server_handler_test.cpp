// The accepting side of the peer protocol, driven by a stand-in downstream node on a plain
// socket: the handshake with its refusals and deadlines, the record count, the records
// served for synchronisation, the relay of transactions and the refusal of everything else.

#include "net/net_server_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "net_handler_test_util.h"

namespace veltra {
namespace {

using namespace test;

TBytes Concat(TBytes A, const TBytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TBytes LengthField(int32_t L) { return TCode::BytesOf(L); }

// Asks Cond again every 5 ms until it holds, for at most WaitLimit.
template <typename TCond>
bool PollFor(TCond Cond) {
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TBytes Status(uint8_t S, const TBytes& Data) { return Concat(TBytes{S}, Data); }

class ServerHandlerTest : public ::testing::Test {
 protected:
  struct TLink {
    std::shared_ptr<TServerHandler> Handler;
    std::unique_ptr<TTestPeer> Peer;
    TFrame Version;
    TFrame Sample;
  };

  void SetUp() override {
    FThreads.Start();
    FServer = std::make_shared<TSocketServer>(FThreads.Context());
    FServer->SetBindAddress("127.0.0.1");
    FServer->SetPort(0);
    FServer->SetOnAccept([this](TSocket Socket) {
      auto connection = TServerConnection::Accept(std::move(Socket));
      auto handler = TCustomHandler::New<TServerHandler>(connection, &FNet);
      handler->SetOnLog(FLog.Sink());
      {
        std::lock_guard guard(FOwnedLock);
        FOwned.push_back(handler);
      }
      connection->BeginReceive();
      handler->Start();
      FAccepted.Put(handler);
    });
    FServer->Start();
  }

  void TearDown() override {
    FServer->Stop();
    {
      std::lock_guard guard(FOwnedLock);
      FOwned.clear();
    }
    FServer.reset();
    FThreads.Stop();
  }

  // A new downstream connection, with the two requests that open the handshake read.
  TLink Open() {
    TLink link;
    link.Peer = std::make_unique<TTestPeer>(FPeerContext, FServer->Port());
    link.Handler = FAccepted.Take(FAcceptedCount++).lock();
    EXPECT_TRUE(link.Handler);
    link.Version = link.Peer->Read();
    link.Sample = link.Peer->Read();
    return link;
  }

  void Free(const std::shared_ptr<TServerHandler>& Handler) {
    std::lock_guard guard(FOwnedLock);
    std::erase(FOwned, Handler);
  }

  // The key answer of the node's own key over the link's sample.
  static TBytes KeyAnswer(const TLink& Link, const TKeyPair& Keys = NodeKeys()) {
    return Concat(Keys.PublicKey.ToBytes(), SignData(Link.Sample.Body, Keys.PrivateKey.ToBytes()));
  }

  // Answers the sample with the node's key and reads the approval.
  void Pass(TLink& Link) {
    Link.Peer->Send(Frame(Link.Sample.Id, TPacketType::Response, KeyAnswer(Link)));
    const TFrame approved = Link.Peer->Read();
    ASSERT_EQ(approved.Type, static_cast<uint8_t>(TPacketType::Approved));
  }

  // The record count asked and read: proves every earlier packet was handled.
  int64_t AskCount(TLink& Link) {
    Link.Peer->Send(Frame(4242, TPacketType::BlocksCount, {}));
    const TFrame answer = Link.Peer->Read();
    EXPECT_EQ(answer.Id, 4242u);
    EXPECT_EQ(answer.Type, static_cast<uint8_t>(TPacketType::Response));
    return answer.Body.size() == 8 ? TCode::ValueOf<int64_t>(answer.Body) : -1;
  }

  // A budget of a test: it outlives every handler, even those of a test that fails early.
  std::unique_ptr<TSharedByteBudget> FBudget;
  TAppCoreScope FCore;
  TManualStopwatch FClock;
  TFakeNetCore FNet;
  TLogLines FLog;
  TSocketThreads FThreads{2};
  std::shared_ptr<TSocketServer> FServer;
  std::mutex FOwnedLock;
  std::vector<std::shared_ptr<TServerHandler>> FOwned;
  TSlot<std::weak_ptr<TServerHandler>> FAccepted;
  size_t FAcceptedCount = 0;
  asio::io_context FPeerContext;
};

TEST_F(ServerHandlerTest, StartSendsTheVersionAndARandomSample) {
  FCore->Version = "4.1.101";
  TLink a = Open();
  TLink b = Open();
  EXPECT_EQ(a.Version.Type, static_cast<uint8_t>(TPacketType::Version));
  EXPECT_EQ(TextOf(a.Version.Body), "4.1.101");
  EXPECT_NE(a.Version.Id, UnsolicitedId);
  EXPECT_EQ(a.Sample.Type, static_cast<uint8_t>(TPacketType::SignSample));
  EXPECT_NE(a.Sample.Id, a.Version.Id);
  EXPECT_TRUE(IsSignSample(a.Sample.Body)) << TextOf(a.Sample.Body);
  EXPECT_EQ(a.Sample.Body, a.Handler->BytesForSign());
  EXPECT_NE(a.Sample.Body, b.Sample.Body);
  EXPECT_EQ(a.Handler->State(), TConnectionState::None);
  EXPECT_TRUE(a.Handler->ReceiverName().starts_with("ServerConnection_"));
  EXPECT_EQ(FLog.Count("Send version and sample for signature to ServerConnection_"), 2);
}

TEST_F(ServerHandlerTest, KeyAnswersArePassedOrRefused) {
  const TKeyPair other = GenerateKeyPairFromPhrase("another node");
  struct TCase {
    const char* Name;
    std::function<TBytes(const TLink&)> Answer;
    bool KeyInUse;
    TPacketType Reply;
    std::string Text;
  };
  const TCase cases[] = {
      {"own key", [](const TLink& l) { return KeyAnswer(l); }, false, TPacketType::Approved, "Passed"},
      {"signed by another key",
       [&](const TLink& l) {
         return Concat(NodeKeys().PublicKey.ToBytes(), SignData(l.Sample.Body, other.PrivateKey.ToBytes()));
       },
       false, TPacketType::InitConnectError, "Incorrect sign"},
      {"another sample signed",
       [](const TLink&) {
         return Concat(NodeKeys().PublicKey.ToBytes(),
                       SignData(BytesOf(std::string(32, 'A')), NodeKeys().PrivateKey.ToBytes()));
       },
       false, TPacketType::InitConnectError, "Incorrect sign"},
      {"64 bytes",
       [](const TLink& l) {
         TBytes b = KeyAnswer(l);
         b.resize(64);
         return b;
       },
       false, TPacketType::InitConnectError, "incorrect bytes"},
      {"key without signature", [](const TLink&) { return NodeKeys().PublicKey.ToBytes(); }, false,
       TPacketType::InitConnectError, "Incorrect sign"},
      {"key that is no point",
       [](const TLink& l) {
         TBytes b = KeyAnswer(l);
         b[0] = 5;
         return b;
       },
       false, TPacketType::InitConnectError, "incorrect public Key"},
      {"key already in use", [](const TLink& l) { return KeyAnswer(l); }, true,
       TPacketType::KeyAlreadyUsesError, "Key already in use"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FNet.KeyExists = c.KeyInUse;
    TLink link = Open();
    const std::string name = link.Handler->ReceiverName();
    link.Peer->Send(Frame(link.Sample.Id, TPacketType::Response, c.Answer(link)));
    const TFrame reply = link.Peer->Read();
    EXPECT_EQ(reply.Type, static_cast<uint8_t>(c.Reply));
    EXPECT_EQ(reply.Id, UnsolicitedId);
    EXPECT_EQ(TextOf(reply.Body), c.Text);
    const bool passed = c.Reply == TPacketType::Approved;
    EXPECT_EQ(link.Handler->State(), passed ? TConnectionState::Passed : TConnectionState::None);
    EXPECT_EQ(link.Handler->PubKey().IsEmpty(), !passed);
    if (passed) {
      const std::string shortAddress = NodeKeys().PublicKey.Address().ShortName();
      EXPECT_EQ(link.Handler->PubKey(), NodeKeys().PublicKey);
      EXPECT_EQ(link.Handler->ShortAddress(), shortAddress);
      EXPECT_EQ(link.Handler->ReceiverName(), name + "/" + shortAddress);
      EXPECT_EQ(FLog.Count("Connection " + name + "/" + shortAddress + " passed"), 1);
    } else {
      EXPECT_EQ(link.Handler->ReceiverName(), name);
    }
    // A second answer to the same sample matches nothing and changes nothing.
    link.Peer->Send(Frame(link.Sample.Id, TPacketType::Response, KeyAnswer(link)));
    EXPECT_EQ(AskCount(link), 0);
    EXPECT_EQ(link.Handler->State(), passed ? TConnectionState::Passed : TConnectionState::None);
  }
}

TEST_F(ServerHandlerTest, KeyCheckClosesConnectionsWithoutAProvenKeyAfterFiveSeconds) {
  TLink silent = Open();
  TLink refused = Open();
  TLink passed = Open();
  Pass(passed);
  refused.Peer->Send(Frame(refused.Sample.Id, TPacketType::Response, TBytes(10, 1)));
  EXPECT_EQ(refused.Peer->Read().Type, static_cast<uint8_t>(TPacketType::InitConnectError));

  FClock.Advance(KeyVerificationTimeout);
  for (auto* link : {&silent, &refused, &passed}) link->Handler->DoQueue();
  // Not before the deadline has passed.
  EXPECT_EQ(AskCount(silent), 0);
  EXPECT_EQ(AskCount(refused), 0);
  FClock.Advance(1);
  for (auto* link : {&silent, &refused, &passed}) link->Handler->DoQueue();
  EXPECT_TRUE(silent.Peer->WaitClosed());
  EXPECT_TRUE(refused.Peer->WaitClosed());
  EXPECT_EQ(AskCount(passed), 0);
  EXPECT_EQ(FLog.Count("Close connection (key verification time expired) ServerConnection_"), 2);
}

TEST_F(ServerHandlerTest, RecordCountAndRecordsAreServedWithinBoundsWithoutHandshake) {
  FCore->Count = 10;
  TLink link = Open();
  EXPECT_EQ(AskCount(link), 10);

  struct TCase {
    const char* Name;
    TBytes Body;
    bool Data;
    int64_t From;
  };
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const TCase cases[] = {
      {"first record", TCode::BytesOf(uint64_t{0}), true, 0},
      {"last record", TCode::BytesOf(uint64_t{9}), true, 9},
      {"at the count", TCode::BytesOf(uint64_t{10}), false, 0},
      {"past the count", TCode::BytesOf(uint64_t{11}), false, 0},
      {"negative as signed", TCode::BytesOf(huge), false, 0},
      {"longer body: first 8 bytes", Concat(TCode::BytesOf(uint64_t{3}), TBytes{7}), true, 3},
  };
  size_t reads = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    link.Peer->Send(Frame(TPacketType::SyncRequest, c.Body));
    const TFrame answer = link.Peer->Read();
    EXPECT_EQ(answer.Type, static_cast<uint8_t>(TPacketType::BlockchainData));
    EXPECT_EQ(answer.Id, UnsolicitedId);
    if (c.Data) {
      EXPECT_EQ(FCore->Reads.Take(reads++), c.From);
      EXPECT_EQ(answer.Body, RawBatch(3, static_cast<uint8_t>(c.From)));
    } else {
      EXPECT_TRUE(answer.Body.empty());
    }
  }
  EXPECT_EQ(FCore->Reads.Size(), reads);
  EXPECT_EQ(FLog.Count("Send blockchain data to ServerConnection_"), 3);

  // A request shorter than 8 bytes gets no answer: the count asked after it comes first.
  link.Peer->Send(Frame(TPacketType::SyncRequest, TBytes(7, 0)));
  EXPECT_EQ(AskCount(link), 10);
}

TEST_F(ServerHandlerTest, BeforeTheKeyIsProvenFramesAreOnlyAsLargeAsTheKeyAnswer) {
  const TBytes atLimit(KeyAnswerSize, 'k');
  const TBytes overLimit(KeyAnswerSize + 1, 'k');
  {
    SCOPED_TRACE("at the limit before Approved");
    TLink link = Open();
    link.Peer->Send(Frame(11, TPacketType::Ping, atLimit));
    EXPECT_EQ(link.Peer->Read().Id, 11u);
  }
  {
    SCOPED_TRACE("one past the limit before Approved");
    TLink link = Open();
    link.Peer->Send(Frame(12, TPacketType::Ping, overLimit));
    EXPECT_TRUE(link.Peer->WaitClosed());
  }
  {
    SCOPED_TRACE("after Approved");
    TLink link = Open();
    Pass(link);
    link.Peer->Send(Frame(13, TPacketType::Ping, TBytes(100000, 'k')));
    EXPECT_EQ(link.Peer->Read().Id, 13u);
  }
}

TEST_F(ServerHandlerTest, WhenTheFrameBudgetRunsShortTheBiggestHolderIsCutNeverASmallRequest) {
  FBudget = std::make_unique<TSharedByteBudget>(100);
  TSharedByteBudget& budget = *FBudget;
  TLink first = Open(), second = Open(), third = Open(), fourth = Open();
  for (TLink* link : {&first, &second, &third, &fourth}) {
    link->Handler->SetFrameBudget(&budget);
    link->Handler->Client()->SetOnLog(FLog.Sink());
  }
  // Frames that never end (of a length taken before the key is proven): the length field and
  // some of the body.
  const auto partial = [](size_t bytes) {
    return Concat(LengthField(MaxUnapprovedFrameLength), TBytes(bytes - 4, 0));
  };
  first.Peer->Send(partial(60));
  EXPECT_TRUE(PollFor([&] { return budget.Held() == 60; }));
  second.Peer->Send(partial(40));  // at the bound
  EXPECT_TRUE(PollFor([&] { return budget.Held() == 100; }));
  // One past it: a small whole request is served, and the biggest holder goes.
  third.Peer->Send(Frame(31, TPacketType::BlocksCount, {}));
  EXPECT_EQ(third.Peer->Read().Id, 31u);
  EXPECT_TRUE(first.Peer->WaitClosed());
  EXPECT_TRUE(PollFor([&] { return FLog.Count(PeerFramesCutText) == 1; }));
  EXPECT_TRUE(PollFor([&] { return budget.Held() == 40; }));
  // A connection that would cross the bound holding more than every other is itself the one
  // refused: 40 + 61 > 100.
  fourth.Peer->Send(partial(61));
  EXPECT_TRUE(fourth.Peer->WaitClosed());
  EXPECT_EQ(budget.Held(), 40u);
  EXPECT_TRUE(second.Handler->Client()->Connected()) << "the smaller holder stays";
  EXPECT_EQ(AskCount(third), FCore->Count.load());
  // A connection that goes gives its bytes back.
  Free(second.Handler);
  second.Handler.reset();
  EXPECT_TRUE(PollFor([&] { return budget.Held() == 0; }));
}

TEST_F(ServerHandlerTest, AnUnfinishedFrameWithoutANewByteForTheStallTimeoutClosesItsConnection) {
  TLink stalled = Open(), idle = Open();
  stalled.Handler->SetFrameStallTimeout(FrameStallTimeout);
  stalled.Peer->Send(Concat(LengthField(MaxUnapprovedFrameLength), TBytes(10, 0)));
  EXPECT_TRUE(PollFor([&] { return stalled.Handler->HoldsUnfinishedFrame(); }));
  // A new byte is progress: the deadline counts from it.
  FClock.Advance(FrameStallTimeout);
  stalled.Peer->Send(TBytes(1, 0));
  EXPECT_TRUE(PollFor([&] { return stalled.Handler->FrameProgressTime() == FClock.Now(); }));
  FClock.Advance(FrameStallTimeout);  // at the deadline
  EXPECT_FALSE(stalled.Handler->CheckFrameProgress());
  EXPECT_FALSE(idle.Handler->CheckFrameProgress());
  FClock.Advance(1);  // one past it
  EXPECT_FALSE(idle.Handler->CheckFrameProgress()) << "a connection that holds nothing never stalls";
  EXPECT_TRUE(stalled.Handler->CheckFrameProgress());
  EXPECT_TRUE(stalled.Peer->WaitClosed());
  EXPECT_EQ(FLog.Count("Close connection (no byte of an unfinished frame for " +
                       std::to_string(FrameStallTimeout) + " ms) " + stalled.Handler->ReceiverName()),
            1);
  EXPECT_EQ(AskCount(idle), FCore->Count.load());
}

// The last half of a frame has arrived, but the node is busy with it (its validation waits)
// or has no free socket thread to read it: the time that takes is the node's, never a stall of
// the peer's, however long it lasts. Once the node is done the frame is answered.
TEST_F(ServerHandlerTest, TheNodesOwnBusyTimeNeverCountsAsAStall) {
  enum class TBusy { HandlingTheFrame, EverySocketThreadElsewhere };
  for (const TBusy busy : {TBusy::HandlingTheFrame, TBusy::EverySocketThreadElsewhere}) {
    SCOPED_TRACE(busy == TBusy::HandlingTheFrame ? "handling the frame" : "every socket thread elsewhere");
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    TSlot<bool> entered;
    FCore->Validate = [&](const TBytes& b) {
      entered.Put(true);
      gate.wait_for(2 * WaitLimit);
      return b;
    };
    TLink link = Open();
    const TBytes frame = Frame(601, TPacketType::Transaction, RawBatch(2));
    const TBytes firstHalf(frame.begin(), frame.begin() + frame.size() / 2);
    const TBytes lastHalf(frame.begin() + frame.size() / 2, frame.end());
    link.Peer->Send(firstHalf);
    ASSERT_TRUE(PollFor([&] { return link.Handler->HoldsUnfinishedFrame(); }));
    std::vector<TLink> others;
    if (busy == TBusy::EverySocketThreadElsewhere) {
      // Both socket threads wait in the validation of another connection's transaction.
      for (uint64_t id : {602, 603}) {
        others.push_back(Open());
        others.back().Peer->Send(Frame(id, TPacketType::Transaction, RawBatch(1)));
      }
      ASSERT_TRUE(entered.Take(1));
      link.Peer->Send(lastHalf);
      ASSERT_TRUE(PollFor([&] { return link.Handler->BusyWithReceived(); }));
    } else {
      link.Peer->Send(lastHalf);
      ASSERT_TRUE(entered.Take(0));
    }
    FClock.Advance(FrameStallTimeout + 1);
    EXPECT_FALSE(link.Handler->CheckFrameProgress());
    FClock.Advance(FrameStallTimeout + 1);
    EXPECT_FALSE(link.Handler->CheckFrameProgress());
    release.set_value();
    const TFrame answer = link.Peer->Read();
    EXPECT_EQ(answer.Id, 601u);
    EXPECT_EQ(answer.Body, Status(StatusFailure, BytesOf("arch.No connected clients")));
    for (auto& other : others) EXPECT_EQ(other.Peer->Read().Body, answer.Body);
    EXPECT_FALSE(link.Handler->CheckFrameProgress());
    EXPECT_EQ(FLog.Count("Close connection (no byte of an unfinished frame"), 0);
    EXPECT_EQ(AskCount(link), FCore->Count.load());
  }
}

// The bytes that arrive while the node handles a frame are taken only by a socket thread that
// hands them over at once: when the step ends while every socket thread is held elsewhere, they
// wait where the stall check sees them (in the system), never read and parked behind the held
// work where the peer would be blamed for the node's own wait.
TEST_F(ServerHandlerTest, BytesThatWaitForAFreeSocketThreadAfterAReceiveNeverCountAsAStall) {
  TLink link = Open();
  Pass(link);
  // Work of the test's own that holds a socket thread until it is let go.
  TCounter held;
  const auto hold = [&](std::shared_future<void> Gate) {
    asio::post(FThreads.Context(), [&held, Gate] {
      held.Inc();
      Gate.wait_for(2 * WaitLimit);
    });
  };
  std::promise<void> releaseFirst, releaseRest, releaseValidation;
  std::shared_future<void> validation = releaseValidation.get_future().share();
  TSlot<bool> validating;
  FCore->Validate = [&](const TBytes& b) {
    validating.Put(true);
    validation.wait_for(2 * WaitLimit);
    return b;
  };
  // A transaction, then the first part of a frame of 160 KiB: together more than one receive
  // takes (ReceiveChunkSize) and less than two.
  const TBytes transaction = Frame(701, TPacketType::Transaction, RawBatch(1));
  const TBytes big = Frame(702, TPacketType::BlocksCount, TBytes(160 * 1024, 0));
  const size_t firstPart = ReceiveChunkSize + ReceiveChunkSize / 2 - transaction.size();
  const TBytes sent = Concat(transaction, TBytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(firstPart)));
  // Both socket threads held while the bytes arrive: they wait in the system.
  hold(releaseFirst.get_future().share());
  const std::shared_future<void> rest = releaseRest.get_future().share();
  hold(rest);
  ASSERT_TRUE(held.WaitAtLeast(2));
  link.Peer->Send(sent);
  ASSERT_TRUE(PollFor([&] { return link.Handler->Client()->UnreadBytes() == sent.size(); }));
  // One thread goes free and reads the first chunk: the transaction's validation waits.
  releaseFirst.set_value();
  ASSERT_TRUE(validating.Take(0));
  // Then every thread is wanted elsewhere: once the validation ends, the step's thread goes to
  // the held work.
  hold(rest);
  releaseValidation.set_value();
  ASSERT_TRUE(held.WaitAtLeast(3));
  EXPECT_TRUE(link.Handler->HoldsUnfinishedFrame());
  FClock.Advance(FrameStallTimeout + 1);
  EXPECT_TRUE(link.Handler->BusyWithReceived()) << "the rest of the bytes wait for the node";
  EXPECT_FALSE(link.Handler->CheckFrameProgress());
  releaseRest.set_value();
  link.Peer->Send(TBytes(big.begin() + static_cast<std::ptrdiff_t>(firstPart), big.end()));
  EXPECT_EQ(link.Peer->Read().Id, 701u);
  const TFrame count = link.Peer->Read();
  EXPECT_EQ(count.Id, 702u);
  EXPECT_EQ(count.Body, TCode::BytesOf(FCore->Count.load()));
  EXPECT_EQ(FLog.Count("Close connection (no byte of an unfinished frame"), 0);
}

TEST_F(ServerHandlerTest, WhenTheSendBudgetRunsShortTheBiggestQueueIsCutNeverASmallAnswer) {
  // Answers of 4 MiB to peers that ask and never read: the socket buffers take some (up to
  // about 10 MiB, and they may go on taking while the test runs), then the send queues grow.
  constexpr size_t kAnswer = 4u << 20;
  constexpr size_t kLimit = 16 * kAnswer;
  FCore->Count = 1000;
  FCore->Read = [](int64_t) { return TBytes(kAnswer, 7); };
  FBudget = std::make_unique<TSharedByteBudget>(kLimit);
  TSharedByteBudget& budget = *FBudget;
  TLink big = Open(), grower = Open(), polite = Open();
  for (TLink* link : {&big, &grower, &polite}) {
    link->Handler->SetSendBudget(&budget);
    link->Handler->Client()->SetOnLog(FLog.Sink());
  }
  size_t asked = 0;
  const auto ask = [&](TLink& Link) {
    // One request at a time, each answered (read and queued) before the next.
    Link.Peer->Send(Frame(TPacketType::SyncRequest, TCode::BytesOf(uint64_t{0})));
    ++asked;
    EXPECT_TRUE(PollFor([&] { return FCore->Reads.Size() >= asked; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // The first non-reader queues more than 3/4 of the bound (each answer adds 1/16): however
  // much its socket takes later, it keeps more than the second will hold when the bound is
  // reached.
  for (int i = 0; i < 200 && budget.Held() <= kLimit / 4 * 3; ++i) ask(big);
  ASSERT_GT(budget.Held(), kLimit / 4 * 3);
  EXPECT_EQ(budget.Held(), big.Handler->Client()->QueuedBytes());
  // The second one grows until the bound is reached: the first, holding the most, is cut.
  for (int i = 0; i < 200 && FLog.Count(PeerSendsCutText) == 0; ++i) ask(grower);
  EXPECT_TRUE(PollFor([&] { return FLog.Count(PeerSendsCutText) == 1; }));
  EXPECT_TRUE(PollFor([&] { return !big.Handler->Client()->Connected(); }));
  EXPECT_TRUE(grower.Handler->Client()->Connected());
  EXPECT_LE(budget.Held(), kLimit);
  // A small answer still goes out.
  EXPECT_EQ(AskCount(polite), 1000);
  for (TLink* link : {&big, &grower, &polite}) {
    Free(link->Handler);
    link->Handler.reset();
  }
  EXPECT_TRUE(PollFor([&] { return budget.Held() == 0; }));
}

TEST_F(ServerHandlerTest, EveryOtherPacketTypeIsUnsupported) {
  TLink link = Open();
  const uint8_t types[] = {2, 4, 5, 7, 51, 61, 200, 201, 0, 99, 255};
  uint64_t id = 900;
  for (uint8_t type : types) {
    SCOPED_TRACE(int(type));
    link.Peer->Send(Frame(++id, static_cast<TPacketType>(type), BytesOf("body")));
    const TFrame answer = link.Peer->Read();
    EXPECT_EQ(answer.Id, id);
    EXPECT_EQ(answer.Type, static_cast<uint8_t>(TPacketType::Response));
    EXPECT_EQ(answer.Body, Status(StatusFailure, BytesOf("Unsupported")));
  }
  EXPECT_EQ(link.Handler->State(), TConnectionState::None);
}

TEST_F(ServerHandlerTest, TransactionsAreValidatedAndRelayedUpstream) {
  TLink link = Open();
  const TBytes batch = RawBatch(2);

  // No approved upstream node.
  link.Peer->Send(Frame(501, TPacketType::Transaction, batch));
  TFrame answer = link.Peer->Read();
  EXPECT_EQ(answer.Id, 501u);
  EXPECT_EQ(answer.Body, Status(StatusFailure, BytesOf("arch.No connected clients")));
  EXPECT_EQ(FLog.Count("Can not validate: No connected clients"), 1);

  // The local ledger refuses the batch: nothing goes upstream.
  FNet.Upstream = std::make_shared<TFakeUpstream>();
  FCore->Validate = [](const TBytes&) -> TBytes { throw ERequireException("insufficient funds", 0); };
  link.Peer->Send(Frame(502, TPacketType::Transaction, batch));
  answer = link.Peer->Read();
  EXPECT_EQ(answer.Id, 502u);
  EXPECT_EQ(answer.Body, Status(StatusFailure, BytesOf("arch.insufficient funds")));
  EXPECT_EQ(FNet.Upstream->Sent.Size(), 0u);

  // Accepted: relayed as type 51 with the validation record; the upstream answer goes back
  // under the downstream request's id, its status passed on.
  FCore->Validate = [](const TBytes& b) { return Concat(b, BytesOf("+own")); };
  link.Peer->Send(Frame(503, TPacketType::Transaction, batch));
  link.Peer->Send(Frame(504, TPacketType::Transaction, batch));
  auto first = FNet.Upstream->Sent.Take(0);
  auto second = FNet.Upstream->Sent.Take(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->PacketType, TPacketType::ValidatedTransaction);
  EXPECT_EQ(first->Body, Concat(batch, BytesOf("+own")));
  const TBytes hash(32, 0x5A);
  second->Callback(BytesOf("rejected upstream"), false);
  first->Callback(hash, true);
  answer = link.Peer->Read();
  EXPECT_EQ(answer.Id, 504u);
  EXPECT_EQ(answer.Body, Status(StatusFailure, BytesOf("rejected upstream")));
  answer = link.Peer->Read();
  EXPECT_EQ(answer.Id, 503u);
  EXPECT_EQ(answer.Type, static_cast<uint8_t>(TPacketType::Response));
  EXPECT_EQ(answer.Body, Status(StatusSuccess, hash));
  EXPECT_EQ(FLog.Count("Received transactions data from ServerConnection_"), 4);

  // The downstream connection is gone before the upstream answer: the answer is dropped.
  link.Peer->Send(Frame(505, TPacketType::Transaction, batch));
  auto late = FNet.Upstream->Sent.Take(2);
  ASSERT_TRUE(late);
  std::weak_ptr<TServerHandler> weak = link.Handler;
  Free(link.Handler);
  link.Handler.reset();
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));  // its last packet step may still run
  late->Callback(hash, true);
  EXPECT_TRUE(link.Peer->WaitClosed());
}

TEST_F(ServerHandlerTest, PingClosesThePeerThatDoesNotAnswerInFiveSeconds) {
  TLink link = Open();
  Pass(link);
  const size_t pending = link.Handler->PendingRequestCount();

  link.Handler->Ping();
  TFrame ping = link.Peer->Read();
  EXPECT_EQ(ping.Type, static_cast<uint8_t>(TPacketType::Ping));
  EXPECT_TRUE(ping.Body.empty());
  link.Peer->Send(Frame(ping.Id, TPacketType::Response, {}));
  ASSERT_TRUE(Eventually([&] { return link.Handler->PendingRequestCount() == pending; }));
  FClock.Advance(PingTimeout + 1);
  link.Handler->DoQueue();
  EXPECT_EQ(AskCount(link), 0);

  link.Handler->Ping();
  ping = link.Peer->Read();
  FClock.Advance(PingTimeout);
  link.Handler->DoQueue();
  EXPECT_EQ(AskCount(link), 0);  // not yet
  FClock.Advance(1);
  link.Handler->DoQueue();
  EXPECT_TRUE(link.Peer->WaitClosed());
  EXPECT_EQ(FLog.Count("Close connection (ping time expired) " + link.Handler->ReceiverName()), 1);
}

}  // namespace
}  // namespace veltra
