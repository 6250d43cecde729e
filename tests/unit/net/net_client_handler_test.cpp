// The connecting side of the peer protocol, driven by a stand-in upstream node on a plain
// socket: the key answer and what is refused signing, the synchronisation loop in its
// chunks, the single synchronising connection, refusals that halt the node, versions,
// pings, and callers woken when the connection is lost.

#include "net/net_client_handler.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "ledger/blockchain_transactions.h"
#include "net/net_server_handler.h"
#include "net_handler_test_util.h"

namespace veltra {
namespace {

using namespace test;

class ClientHandlerTest : public ::testing::Test {
 protected:
  struct TLink {
    std::shared_ptr<TClientConnection> Connection;
    std::shared_ptr<TClientHandler> Handler;
    std::unique_ptr<TTestPeer> Peer;
  };

  void SetUp() override { FThreads.Start(); }

  void TearDown() override {
    for (auto& link : FLinks) {
      link->Connection->Disconnect();
      link->Handler.reset();
      link->Connection.reset();
    }
    FLinks.clear();
    FThreads.Stop();
  }

  // A new outgoing connection with its handler, accepted by the stand-in upstream node.
  TLink& Open() {
    auto link = std::make_unique<TLink>();
    link->Connection = std::make_shared<TClientConnection>(FThreads.Context());
    link->Connection->SetAddress("127.0.0.1");
    link->Connection->SetPort(FAcceptor.local_endpoint().port());
    link->Handler = TCustomHandler::New<TClientHandler>(link->Connection, nullptr);
    link->Handler->SetOnLog(FLog.Sink());
    link->Connection->Connect();
    pollfd p{FAcceptor.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(WaitLimit.count())), 1);
    link->Peer = std::make_unique<TTestPeer>(FAcceptor.accept());
    // The accept may come before the connecting side's completion has run on its thread;
    // a request sent before that finds the connection not yet open.
    EXPECT_TRUE(Eventually([&] { return link->Connection->Connected(); }));
    FLinks.push_back(std::move(link));
    return *FLinks.back();
  }

  // A ping answered: every packet sent before it was handled.
  static void Ping(TLink& Link, uint64_t Id = 777) {
    Link.Peer->Send(Frame(Id, TPacketType::Ping, {}));
    const TFrame answer = Link.Peer->Read();
    EXPECT_EQ(answer.Id, Id);
    EXPECT_EQ(answer.Type, static_cast<uint8_t>(TPacketType::Response));
    EXPECT_TRUE(answer.Body.empty());
  }

  // Approves the link and reads the count request and the first SyncRequest.
  uint64_t ApproveAsSyncHandler(TLink& Link) {
    Link.Peer->Send(Frame(TPacketType::Approved, BytesOf("Passed")));
    const TFrame count = Link.Peer->Read();
    EXPECT_EQ(count.Type, static_cast<uint8_t>(TPacketType::BlocksCount));
    EXPECT_NE(count.Id, UnsolicitedId);
    EXPECT_TRUE(count.Body.empty());
    return ReadSyncRequest(Link);
  }

  static uint64_t ReadSyncRequest(TLink& Link) {
    const TFrame sync = Link.Peer->Read();
    EXPECT_EQ(sync.Type, static_cast<uint8_t>(TPacketType::SyncRequest));
    EXPECT_EQ(sync.Id, UnsolicitedId);
    EXPECT_EQ(sync.Body.size(), 8u);
    return sync.Body.size() == 8 ? TCode::ValueOf<uint64_t>(sync.Body) : ~uint64_t{0};
  }

  // Runs the handler's delayed work once the clock has moved on by Ms.
  void Tick(TLink& Link, uint64_t Ms) {
    FClock.Advance(Ms);
    Link.Handler->DoQueue();
  }

  TAppCoreScope FCore;
  TManualStopwatch FClock;
  TLogLines FLog;
  TSocketThreads FThreads{2};
  asio::io_context FPeerContext;
  asio::ip::tcp::acceptor FAcceptor{FPeerContext, {asio::ip::address_v4::loopback(), 0}};
  std::vector<std::unique_ptr<TLink>> FLinks;
};

TEST_F(ClientHandlerTest, SignsTheSampleWithTheNodesKey) {
  TLink& link = Open();
  EXPECT_EQ(link.Handler->ReceiverName(), "127.0.0.1");
  const TBytes sample = BytesOf("0123456789ABCDEFGHIJabcdefghij+_");
  link.Peer->Send(Frame(31, TPacketType::SignSample, sample));
  const TFrame answer = link.Peer->Read();
  EXPECT_EQ(answer.Id, 31u);
  EXPECT_EQ(answer.Type, static_cast<uint8_t>(TPacketType::Response));
  ASSERT_EQ(answer.Body.size(), 130u);
  EXPECT_EQ(TBytes(answer.Body.begin(), answer.Body.begin() + 65), NodeKeys().PublicKey.ToBytes());
  TBytes signer;
  ASSERT_TRUE(TryRecoverAddress(sample, std::span<const uint8_t>(answer.Body).subspan(65), signer));
  EXPECT_EQ(signer, NodeKeys().PublicKey.Address().ToBytes());
  EXPECT_EQ(FLog.Count("Send signed received sample to 127.0.0.1"), 1);
}

TEST_F(ClientHandlerTest, SignsNothingButASample) {
  // A transfer record's bytes: signing them would hand the peer a spendable transaction.
  TTransfer transfer;
  transfer.SenderAddress = NodeKeys().PublicKey.Address();
  transfer.Data.Amount = 1000000;
  const struct {
    const char* Name;
    TBytes Body;
  } cases[] = {
      {"31 characters", BytesOf(std::string(SignSampleSize - 1, 'a'))},
      {"33 characters", BytesOf(std::string(SignSampleSize + 1, 'a'))},
      {"a blank", BytesOf(std::string(SignSampleSize - 1, 'a') + " ")},
      {"a zero byte", BytesOf(std::string(SignSampleSize - 1, 'a') + std::string(1, '\0'))},
      {"a byte above 127", BytesOf(std::string(SignSampleSize - 1, 'a') + "\xC3")},
      {"a ledger record", ToRawRecord(transfer)},
      {"empty", {}},
  };
  TLink& link = Open();
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    link.Peer->Send(Frame(++id, TPacketType::SignSample, c.Body));
    Ping(link, ++id);  // the first answer after the sample is the ping's
  }
  EXPECT_EQ(FLog.Count("not signed", TLevel::ERROR), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(IsSignSample(BytesOf(std::string(SignSampleSize, '*'))));
}

TEST_F(ClientHandlerTest, SynchronisesInChunksEveryHalfSecond) {
  FCore->Count = 5;
  TLink& link = Open();
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  EXPECT_EQ(link.Handler->State(), TConnectionState::Passed);
  EXPECT_TRUE(link.Handler->IsSyncHandler());
  EXPECT_EQ(FLog.Count("Server 127.0.0.1 approved the connection: Passed"), 1);

  // A chunk of records: written, and the next request half a second later from the new count.
  const TBytes chunk = RawBatch(2);
  link.Peer->Send(Frame(TPacketType::BlockchainData, chunk));
  EXPECT_EQ(FCore->Written.Take(0), chunk);
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  EXPECT_EQ(
      FLog.Count("Received blockchain data from 127.0.0.1 (" + std::to_string(chunk.size()) + " bytes)"), 1);
  Tick(link, SyncRequestInterval);
  EXPECT_EQ(link.Handler->QueueCount(), 1u);  // not at exactly 500 ms
  Tick(link, 1);
  EXPECT_EQ(ReadSyncRequest(link), 7u);

  // The first empty answer marks the node synchronised, once.
  link.Peer->Send(Frame(TPacketType::BlockchainData, {}));
  EXPECT_TRUE(FCore->SyncStates.Take(0));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  EXPECT_TRUE(link.Handler->Synchronized());
  EXPECT_EQ(FLog.Count("Blockchain synchronized from 127.0.0.1"), 1);
  Tick(link, SyncRequestInterval + 1);
  EXPECT_EQ(ReadSyncRequest(link), 7u);
  link.Peer->Send(Frame(TPacketType::BlockchainData, {}));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  EXPECT_EQ(FCore->SyncStates.Size(), 1u);

  // New records upstream lower the state for one poll.
  Tick(link, SyncRequestInterval + 1);
  EXPECT_EQ(ReadSyncRequest(link), 7u);
  link.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(1)));
  EXPECT_FALSE(FCore->SyncStates.Take(1));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));

  // Records that arrive after the local count changed are dropped; the loop goes on.
  Tick(link, SyncRequestInterval + 1);
  EXPECT_EQ(ReadSyncRequest(link), 8u);
  FCore->Count = 9;
  link.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(3)));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  EXPECT_EQ(FLog.Count("Blockchain data ignored"), 1);
  EXPECT_EQ(FCore->Written.Size(), 2u);
  Tick(link, SyncRequestInterval + 1);
  EXPECT_EQ(ReadSyncRequest(link), 9u);
}

// BlockchainData frames that no request asked for (an upstream that sends them on its own)
// are dropped: the link keeps its one request loop.
TEST_F(ClientHandlerTest, AnAnswerNobodyAskedForIsDroppedAndTheLinkKeepsOneRequestLoop) {
  FCore->Count = 5;
  TLink& link = Open();
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  link.Peer->Send(Frame(TPacketType::BlockchainData, {}));  // the answer
  for (const TBytes& body : {TBytes{}, RawBatch(2), TBytes{}})
    link.Peer->Send(Frame(TPacketType::BlockchainData, body));  // nobody asked for these
  Ping(link);
  EXPECT_EQ(link.Handler->QueueCount(), 1u);
  EXPECT_FALSE(link.Handler->SyncAnswerAwaited());
  EXPECT_EQ(FLog.Count("Blockchain data from 127.0.0.1 not asked for", TLevel::DEBUG), 3);
  EXPECT_EQ(FCore->Written.Size(), 0u);
  // One request goes out per interval, and only its answer leads to the next.
  for (int round = 0; round < 3; ++round) {
    Tick(link, SyncRequestInterval + 1);
    EXPECT_EQ(ReadSyncRequest(link), 5u);
    EXPECT_TRUE(link.Handler->SyncAnswerAwaited());
    link.Peer->Send(Frame(TPacketType::BlockchainData, {}));
    link.Peer->Send(Frame(TPacketType::BlockchainData, {}));  // a second, unasked
    Ping(link, 900 + round);
    EXPECT_EQ(link.Handler->QueueCount(), 1u) << round;
  }
}

// The state falls behind the store (a cache update failed after the records were stored):
// the node is told at once that it is not synchronised, nothing more is asked for until the
// state has been brought up (tried again after a growing pause), and then the loop goes on.
TEST_F(ClientHandlerTest, AStateBehindItsStoreIsBroughtUpBeforeMoreRecordsAreAskedFor) {
  FCore->Count = 5;
  TLink& link = Open();
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  FCore->WriteFault = [] { throw EStateBehind("5 of 7 stored records applied: Input/output error"); };
  FCore->CatchUpFault = [] { throw EStateBehind("5 of 7 stored records applied: Input/output error"); };
  link.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(2)));
  EXPECT_FALSE(FCore->SyncStates.Take(0));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  FCore->Count = 7;  // stored before the cache update failed
  Tick(link, SyncRequestInterval + 1);
  EXPECT_EQ(FCore->CatchUps.load(), 1);
  for (uint64_t delay : {1000, 2000}) {
    EXPECT_EQ(link.Handler->SyncRetryDelay(), delay);
    Tick(link, delay);
    EXPECT_EQ(link.Handler->QueueCount(), 1u) << "not before the pause is over";
    if (delay == 2000) FCore->CatchUpFault = nullptr;
    Tick(link, 1);
  }
  EXPECT_EQ(FCore->CatchUps.load(), 3);
  EXPECT_EQ(FLog.Count("Ledger state not brought up to its store", TLevel::ERROR), 1);
  EXPECT_EQ(FLog.Count("Ledger state not brought up to its store", TLevel::DEBUG), 1);
  // Nothing was asked for while the state was behind: the next frame is the catch-up's
  // request, from the store's count.
  EXPECT_EQ(ReadSyncRequest(link), 7u);
  EXPECT_EQ(FCore->SyncStates.Size(), 1u);
  FCore->WriteFault = nullptr;
  link.Peer->Send(Frame(TPacketType::BlockchainData, {}));
  EXPECT_TRUE(FCore->SyncStates.Take(1));
  EXPECT_TRUE(link.Connection->Connected());
}

// An upstream that keeps the link but leaves a synchronisation request unanswered: at the
// deadline the link is still kept, one past it the link is dropped as lost (the node is no
// longer synchronised, the role is free for another link) and the connection comes back
// after its usual interval. An answered request never counts.
TEST_F(ClientHandlerTest, ASyncRequestLeftUnansweredPastTheDeadlineDropsTheLink) {
  FCore->Count = 5;
  TLink& link = Open();
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  link.Peer->Send(Frame(TPacketType::BlockchainData, {}));  // answered in time
  EXPECT_TRUE(FCore->SyncStates.Take(0));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  FClock.Advance(SyncAnswerTimeout + 1);
  EXPECT_FALSE(link.Handler->CheckSyncAnswer()) << "no request waits";
  Tick(link, 0);
  EXPECT_EQ(ReadSyncRequest(link), 5u);  // the upstream drops this one
  EXPECT_TRUE(link.Handler->SyncAnswerAwaited());
  Ping(link);  // the link itself answers
  ASSERT_TRUE(Eventually([&] { return !link.Handler->BusyWithReceived(); }));  // the ping's step ended
  FClock.Advance(SyncAnswerTimeout);
  EXPECT_FALSE(link.Handler->CheckSyncAnswer()) << "at the deadline";
  EXPECT_TRUE(link.Connection->Connected());
  FClock.Advance(1);
  EXPECT_TRUE(link.Handler->CheckSyncAnswer());
  EXPECT_FALSE(link.Handler->CheckSyncAnswer()) << "once";
  EXPECT_TRUE(link.Peer->WaitClosed());
  EXPECT_FALSE(FCore->SyncStates.Take(1));
  EXPECT_EQ(TClientHandler::SyncHandler(), nullptr);
  EXPECT_EQ(FLog.Count("Close connection (no answer to the synchronization request for " +
                       std::to_string(SyncAnswerTimeout) + " ms) 127.0.0.1"),
            1);
  EXPECT_EQ(FLog.Count("Synchronization from 127.0.0.1 lost"), 1);
  // The same upstream is connected again after the usual interval.
  pollfd p{FAcceptor.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(WaitLimit.count())), 1);
}

// The answer has arrived, but the rest of it waits for a free socket thread after the step that
// read its first part: the wait is the node's, and the link stays (the receive step takes bytes
// only on a thread that hands them over at once, so they wait where the check sees them).
TEST_F(ClientHandlerTest, AnAnswerThatWaitsForAFreeSocketThreadKeepsTheLink) {
  FCore->Count = 5;
  TLink& link = Open();
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  // Work of the test's own that holds a socket thread until it is let go.
  TCounter held;
  const auto hold = [&](std::shared_future<void> Gate) {
    asio::post(FThreads.Context(), [&held, Gate] {
      held.Inc();
      Gate.wait_for(2 * WaitLimit);
    });
  };
  std::promise<void> releaseFirst, releaseRest, releasePing;
  const std::shared_future<void> rest = releaseRest.get_future().share();
  // The ping's log line waits: the step that read the first chunk is still running.
  TSlot<bool> pinging;
  link.Handler->SetOnLog([&, sink = FLog.Sink(), gate = releasePing.get_future().share()](
                             const std::string& S, TLevel Level) {
    sink(S, Level);
    if (!S.starts_with("Ping ")) return;
    pinging.Put(true);
    gate.wait_for(2 * WaitLimit);
  });
  // A ping, then the first part of an answer of 160 KiB: together more than one receive takes
  // (ReceiveChunkSize) and less than two.
  const TBytes ping = Frame(778, TPacketType::Ping, {});
  const TBytes answer = Frame(TPacketType::BlockchainData, RawBatch(16 * 1024));
  const size_t firstPart = ReceiveChunkSize + ReceiveChunkSize / 2 - ping.size();
  TBytes sent = ping;
  sent.insert(sent.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(firstPart));
  hold(releaseFirst.get_future().share());
  hold(rest);
  ASSERT_TRUE(held.WaitAtLeast(2));
  link.Peer->Send(sent);
  ASSERT_TRUE(Eventually([&] { return link.Connection->UnreadBytes() == sent.size(); }));
  releaseFirst.set_value();
  ASSERT_TRUE(pinging.Take(0));
  hold(rest);
  releasePing.set_value();
  ASSERT_TRUE(held.WaitAtLeast(3));
  FClock.Advance(SyncAnswerTimeout + 1);
  EXPECT_TRUE(link.Handler->BusyWithReceived()) << "the rest of the answer waits for the node";
  EXPECT_FALSE(link.Handler->CheckSyncAnswer());
  releaseRest.set_value();
  link.Peer->Send(TBytes(answer.begin() + static_cast<std::ptrdiff_t>(firstPart), answer.end()));
  EXPECT_EQ(link.Peer->Read().Id, 778u);
  EXPECT_EQ(FCore->Written.Take(0).size(), answer.size() - FrameHeaderSize);
  EXPECT_TRUE(link.Connection->Connected());
  EXPECT_EQ(FLog.Count("Close connection (no answer to the synchronization request"), 0);
}

// The catch-up runs where its runner puts it, not on the timer. When the link is reset while
// the catch-up runs, and the new link has started its own request loop, the old catch-up
// ends without a request of its own: the link keeps one loop.
TEST_F(ClientHandlerTest, ACatchUpRunsOnItsRunnerAndEndsWithALinkResetMeanwhile) {
  FCore->Count = 5;
  TLink& link = Open();
  TSlot<TProc> runs;
  link.Handler->SetLedgerRunner([&](TProc Work) { runs.Put(std::move(Work)); });
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  FCore->WriteFault = [] { throw EStateBehind("5 of 7 stored records applied: Input/output error"); };
  for (bool resetMeanwhile : {false, true}) {
    SCOPED_TRACE(resetMeanwhile ? "reset meanwhile" : "the same link");
    const size_t run = runs.Size();
    const int catchUps = FCore->CatchUps.load();
    link.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(2)));
    ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
    FCore->Count = 7;  // stored before the cache update failed
    Tick(link, SyncRequestInterval + 1);
    ASSERT_TRUE(runs.Take(run)) << "handed to the runner";
    EXPECT_EQ(FCore->CatchUps.load(), catchUps) << "not run on the timer";
    if (resetMeanwhile) {
      // The link goes and comes back; the new link is approved and asks from the count.
      link.Peer->Close();
      pollfd p{FAcceptor.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(WaitLimit.count())), 1);
      link.Peer = std::make_unique<TTestPeer>(FAcceptor.accept());
      ASSERT_TRUE(Eventually([&] { return link.Connection->Connected(); }));
      EXPECT_EQ(ApproveAsSyncHandler(link), 7u);
    }
    runs.Take(run)();
    if (!resetMeanwhile) {
      EXPECT_EQ(FCore->CatchUps.load(), catchUps + 1);
      EXPECT_EQ(ReadSyncRequest(link), 7u);  // the catch-up's request
    } else {
      EXPECT_EQ(FCore->CatchUps.load(), catchUps) << "the old catch-up ended at once";
      Ping(link);  // no request of the old catch-up before the ping's answer
      EXPECT_TRUE(link.Handler->SyncAnswerAwaited()) << "the new link's request waits";
    }
  }
}

// The request due after an answer reads the record count where the ledger runner puts it,
// not on the timer, and carries the count read there. One that a link reset overtook sends
// nothing: the new link has started its own loop.
TEST_F(ClientHandlerTest, ASyncRequestAfterAnAnswerReadsTheCountOnTheLedgerRunner) {
  FCore->Count = 5;
  TLink& link = Open();
  TSlot<TProc> runs;
  link.Handler->SetLedgerRunner([&](TProc Work) { runs.Put(std::move(Work)); });
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  for (bool resetMeanwhile : {false, true}) {
    SCOPED_TRACE(resetMeanwhile ? "reset meanwhile" : "the same link");
    const size_t run = runs.Size();
    link.Peer->Send(Frame(TPacketType::BlockchainData, {}));
    ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
    const int reads = FCore->CountReads.load();
    Tick(link, SyncRequestInterval + 1);
    ASSERT_TRUE(runs.Take(run)) << "handed to the runner";
    EXPECT_EQ(FCore->CountReads.load(), reads) << "no count read on the timer";
    EXPECT_FALSE(link.Handler->SyncAnswerAwaited());
    FCore->Count = 6;
    if (resetMeanwhile) {
      link.Peer->Close();
      pollfd p{FAcceptor.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(WaitLimit.count())), 1);
      link.Peer = std::make_unique<TTestPeer>(FAcceptor.accept());
      ASSERT_TRUE(Eventually([&] { return link.Connection->Connected(); }));
      EXPECT_EQ(ApproveAsSyncHandler(link), 6u);
    }
    runs.Take(run)();
    if (!resetMeanwhile) {
      EXPECT_EQ(ReadSyncRequest(link), 6u);
    } else {
      Ping(link);  // no request of the old link's loop before the ping's answer
    }
    EXPECT_TRUE(link.Handler->SyncAnswerAwaited());
  }
}

TEST(SyncRetryDelayTest, DoublesFromTheFirstPauseUpToTheLast) {
  const uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  uint64_t delay = 0;
  for (uint64_t e : expected) EXPECT_EQ(delay = NextSyncRetryDelay(delay), e);
  EXPECT_EQ(NextSyncRetryDelay(SyncRetryMaxDelay / 2), SyncRetryMaxDelay);
  EXPECT_EQ(NextSyncRetryDelay(SyncRetryMaxDelay / 2 - 1), SyncRetryMaxDelay - 2);
}

TEST_F(ClientHandlerTest, ARefusedAnswerIsAskedForAgainAfterAGrowingPauseOnTheSameConnection) {
  FCore->Count = 5;
  FCore->WriteFault = [] { throw ERecordRefused("wrong fee", 3); };
  TLink& link = Open();
  EXPECT_EQ(ApproveAsSyncHandler(link), 5u);
  for (uint64_t delay : {1000, 2000, 4000}) {
    link.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(4)));
    ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
    EXPECT_EQ(link.Handler->SyncRetryDelay(), delay);
    Tick(link, delay);
    EXPECT_EQ(link.Handler->QueueCount(), 1u) << "not before the pause is over";
    Tick(link, 1);
    EXPECT_EQ(ReadSyncRequest(link), 5u);
  }
  // Logged once as an error, with the record and the reason; the connection stays.
  const std::string refusal = "Blockchain data from 127.0.0.1 refused at record 3 (ledger index 5): wrong fee";
  EXPECT_EQ(FLog.Count(refusal, TLevel::ERROR), 1);
  EXPECT_EQ(FLog.Count(refusal + " (asked again in 1000 ms)"), 1);
  EXPECT_EQ(FLog.Count(refusal, TLevel::DEBUG), 2);
  EXPECT_TRUE(link.Connection->Connected());
  EXPECT_EQ(link.Handler->State(), TConnectionState::Passed);
  EXPECT_TRUE(link.Handler->IsSyncHandler());
  EXPECT_EQ(FCore->Halts.Size(), 0u);
  EXPECT_FALSE(link.Handler->Synchronized());
  // An answer taken ends the pauses.
  FCore->WriteFault = nullptr;
  link.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(4)));
  ASSERT_TRUE(Eventually([&] { return link.Handler->QueueCount() == 1; }));
  EXPECT_EQ(link.Handler->SyncRetryDelay(), 0u);
  Tick(link, SyncRequestInterval + 1);
  EXPECT_EQ(ReadSyncRequest(link), 9u);
}

TEST_F(ClientHandlerTest, OnlyTheFirstApprovedConnectionSynchronises) {
  TLink& first = Open();
  TLink& second = Open();
  ApproveAsSyncHandler(first);
  second.Peer->Send(Frame(TPacketType::Approved, BytesOf("Passed")));
  Ping(second);  // no count request, no SyncRequest before the ping's answer
  EXPECT_EQ(second.Handler->State(), TConnectionState::Passed);
  EXPECT_FALSE(second.Handler->IsSyncHandler());
  second.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(1)));
  Ping(second);
  EXPECT_EQ(FCore->Written.Size(), 0u);
  EXPECT_EQ(second.Handler->QueueCount(), 0u);

  // The synchronising connection drops: nobody synchronises until some handler is approved
  // again, and the dropped handler forgot its state and its work.
  first.Peer->Close();
  ASSERT_TRUE(Eventually([&] { return TClientHandler::SyncHandler() == nullptr; }));
  ASSERT_TRUE(Eventually([&] { return first.Handler->State() == TConnectionState::None; }));
  EXPECT_EQ(first.Handler->QueueCount(), 0u);
  EXPECT_EQ(second.Handler->State(), TConnectionState::Passed);
  second.Peer->Send(Frame(TPacketType::BlockchainData, RawBatch(1)));
  Ping(second);
  EXPECT_EQ(FCore->Written.Size(), 0u);
}

// The synchronising role is handed to a link that closes between the look at its state and
// the claim: its disconnect found no role to give up, so the claim must not stand.
TEST_F(ClientHandlerTest, ALinkThatClosesWhileItTakesTheRoleDoesNotKeepIt) {
  TLink& first = Open();
  TLink& second = Open();
  ApproveAsSyncHandler(first);
  second.Peer->Send(Frame(TPacketType::Approved, BytesOf("Passed")));
  Ping(second);
  first.Peer->Close();
  ASSERT_TRUE(Eventually([&] { return TClientHandler::SyncHandler() == nullptr; }));

  TClientHandler::SetSyncRoleClaimHook([&](TClientHandler& Handler) {
    if (&Handler != second.Handler.get()) return;
    second.Peer->Close();
    EXPECT_TRUE(Eventually([&] { return second.Handler->State() == TConnectionState::None; }));
  });
  const bool taken = second.Handler->TakeSyncRole();
  TClientHandler::SetSyncRoleClaimHook(nullptr);
  EXPECT_FALSE(taken);
  EXPECT_EQ(TClientHandler::SyncHandler(), nullptr);
}

// A refusal counts only for a key answer that waits for its approval: it closes the
// connection, which comes back after a pause longer than the upstream's check, and never
// halts the node. Before the key answer and after the approval it is logged and ignored.
TEST_F(ClientHandlerTest, ARefusedKeyAnswerClosesTheConnectionForAPauseAndNeverHaltsTheNode) {
  const struct {
    TPacketType Type;
    std::string Text;
    std::string Line;
  } cases[] = {
      {TPacketType::InitConnectError, "Incorrect sign", "InitConnectError: Incorrect sign"},
      {TPacketType::KeyAlreadyUsesError, "Key already in use", "KeyAlreadyUsesError: Key already in use"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    ++n;
    TLink& link = Open();
    // No key answer yet: ignored.
    link.Peer->Send(Frame(c.Type, BytesOf(c.Text)));
    Ping(link);
    EXPECT_EQ(FLog.Count(c.Line + " (ignored: no key answer was sent)", TLevel::INFO), 1);
    // The key answer waits: the refusal closes the connection.
    link.Peer->Send(Frame(31, TPacketType::SignSample, BytesOf(std::string(SignSampleSize, 'a'))));
    EXPECT_EQ(link.Peer->Read().Id, 31u);
    // An approval in the same receive is dropped with the closing connection.
    TBytes both = Frame(c.Type, BytesOf(c.Text));
    const TBytes approved = Frame(TPacketType::Approved, BytesOf("Passed"));
    both.insert(both.end(), approved.begin(), approved.end());
    link.Peer->Send(both);
    EXPECT_TRUE(link.Peer->WaitClosed());
    EXPECT_EQ(FLog.Count(c.Line, TLevel::ERROR), 1);
    ASSERT_TRUE(Eventually([&] { return link.Handler->State() == TConnectionState::None; }));
    EXPECT_EQ(link.Connection->ReconnectInterval(), RefusedReconnectFirstPause);
    EXPECT_EQ(FLog.Count("Connection to 127.0.0.1 closed, next attempt in 6 s"), n);
    EXPECT_EQ(FLog.Count("Server 127.0.0.1 approved the connection"), 0);
  }
  EXPECT_EQ(FCore->Halts.Size(), 0u);

  // After the approval: ignored, the connection stays and is still served.
  TLink& link = Open();
  link.Peer->Send(Frame(31, TPacketType::SignSample, BytesOf(std::string(SignSampleSize, 'a'))));
  EXPECT_EQ(link.Peer->Read().Id, 31u);
  ApproveAsSyncHandler(link);
  for (const auto& c : cases) link.Peer->Send(Frame(c.Type, BytesOf(c.Text)));
  Ping(link);
  for (const auto& c : cases) EXPECT_EQ(FLog.Count(c.Line + " (ignored: the connection is approved)"), 1);
  EXPECT_EQ(link.Handler->State(), TConnectionState::Passed);
  EXPECT_EQ(FCore->Halts.Size(), 0u);
}

TEST(ClientHandlerPauseTest, TheRefusedPauseDoublesUpToAMinute) {
  const uint32_t pauses[] = {6000, 12000, 24000, 48000, 60000, 60000};
  uint32_t pause = 0;
  for (uint32_t expected : pauses) {
    pause = RefusedReconnectPause(pause);
    EXPECT_EQ(pause, expected);
  }
  EXPECT_GT(RefusedReconnectFirstPause, PingTimeout);
  EXPECT_EQ(RefusedReconnectPause(RefusedReconnectMaxPause / 2 - 1), RefusedReconnectMaxPause - 2);
  EXPECT_EQ(RefusedReconnectPause(RefusedReconnectMaxPause / 2), RefusedReconnectMaxPause);
}

// One sample per connection, before the approval: a second one, or one after the approval,
// is not signed; a new connection signs again.
TEST_F(ClientHandlerTest, SignsOneSamplePerConnectionBeforeItsApproval) {
  const TBytes sample = BytesOf(std::string(SignSampleSize, 'b'));
  TLink& link = Open();
  link.Peer->Send(Frame(41, TPacketType::SignSample, sample));
  EXPECT_EQ(link.Peer->Read().Id, 41u);
  link.Peer->Send(Frame(42, TPacketType::SignSample, sample));
  Ping(link);  // the first answer after the second sample is the ping's
  TLink& other = Open();
  ApproveAsSyncHandler(other);
  other.Peer->Send(Frame(43, TPacketType::SignSample, sample));
  Ping(other);
  EXPECT_EQ(FLog.Count("not signed: the key of this connection was answered already", TLevel::ERROR), 2);
  EXPECT_EQ(FLog.Count("Send signed received sample to 127.0.0.1"), 1);
  // The next connection of the same handler answers its own sample again.
  link.Connection->SetReconnectInterval(20);
  link.Peer->Close();
  pollfd p{FAcceptor.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(WaitLimit.count())), 1);
  link.Peer = std::make_unique<TTestPeer>(FAcceptor.accept());
  ASSERT_TRUE(Eventually([&] { return link.Connection->Connected(); }));
  link.Peer->Send(Frame(44, TPacketType::SignSample, sample));
  EXPECT_EQ(link.Peer->Read().Id, 44u);
  EXPECT_EQ(FLog.Count("Send signed received sample to 127.0.0.1"), 2);
}

TEST_F(ClientHandlerTest, AnotherVersionStartsTheUpdaterAndNothingIsAnswered) {
  FCore->Version = "1.0.0";
  TLink& link = Open();
  link.Peer->Send(Frame(40, TPacketType::Version, BytesOf("1.0.0")));
  Ping(link);
  EXPECT_EQ(FCore->Updates.load(), 0);
  link.Peer->Send(Frame(41, TPacketType::Version, BytesOf("1.0.1")));
  Ping(link);
  EXPECT_EQ(FCore->Updates.load(), 1);
  EXPECT_EQ(FLog.Count("Server 127.0.0.1 is version 1.0.1"), 1);
  // Packets of the other side are ignored without answer.
  for (TPacketType type : {TPacketType::BlocksCount, TPacketType::Transaction, TPacketType::SyncRequest})
    link.Peer->Send(Frame(50, type, TCode::BytesOf(uint64_t{0})));
  Ping(link);
  EXPECT_EQ(FLog.Count("Ping 127.0.0.1"), 3);
}

TEST_F(ClientHandlerTest, ALostConnectionWakesCallersWaitingForTheirAnswer) {
  TLink& link = Open();
  auto answer = std::async(std::launch::async,
                           [&] { return link.Handler->DoRequest(TPacketType::Transaction, RawBatch(1)); });
  const TFrame request = link.Peer->Read();
  EXPECT_EQ(request.Type, static_cast<uint8_t>(TPacketType::Transaction));
  link.Peer->Close();
  ASSERT_EQ(answer.wait_for(WaitLimit), std::future_status::ready);
  try {
    answer.get();
    ADD_FAILURE() << "no failure";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Connection lost");
  }
  EXPECT_EQ(link.Handler->PendingRequestCount(), 0u);
}

}  // namespace
}  // namespace veltra
