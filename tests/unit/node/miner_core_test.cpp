// The miner inside a started node core: it sleeps until the ledger becomes synchronised,
// mines the records after the last block with the node's stake, hands the block to the
// core (which checks it and sends it upstream), and stops at once when told.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_core_ledger_fixture.h"
#include "common/app_exceptions.h"
#include "fake_net_core.h"
#include "node/miner_core.h"
#include "storage/blockchain_pow.h"
#include "storage/database_core.h"

namespace veltra {
namespace {

using namespace test;

constexpr uint32_t WAIT_MS = 120000;  // upper bound only: every wait ends on its event
// A stake near the genesis amount: about one nonce in 20,000 succeeds.
constexpr uint64_t LARGE_STAKE = 900000000000000ULL;

TBytes HashAnswer() { return TBytes(32, 0x5A); }

class MinerCoreTest : public AppCoreLedgerTest {
 protected:
  void SetUp() override {
    AppCoreLedgerTest::SetUp();
    // The same node with its miner enabled: Start starts the mining thread.
    std::ofstream(FDir / "settings.ini", std::ios::binary | std::ios::trunc)
        << "[http]\nenabled=n\n[miner]\nenabled=y\n[connections]\nnodes=\nlisten_to=\n"
        << "[settings]\nauto_update=n\naddress=" << AddressText(NodeOwner()) << "\n";
    Reopen();
    ASSERT_TRUE(Core().Miner().Active());
    FNet->AnswerWith(HashAnswer());
    Core().SetNetCore(FNet);
    // The miner reaches the core through the process-wide view, as in the node.
    SetAppCore(std::shared_ptr<IAppCore>(std::shared_ptr<IAppCore>(), &Core()));
  }
  void TearDown() override {
    SetAppCore(nullptr);
    AppCoreLedgerTest::TearDown();
  }

  TMinerCore& Miner() { return Core().Miner(); }

  size_t CountLines(const std::string& text) {
    const auto lines = FUI->Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // Polls a condition that no event announces, up to WAIT_MS.
  template <typename Fn>
  static bool Eventually(Fn&& fn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!fn()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The proof of a sent block over the records it claims to cover.
  void ExpectValidBlock(const TBytes& sent, uint64_t start, uint64_t indexTo, const THashValue& prev) {
    const TBuilt built(sent);
    ASSERT_EQ(built.TypeCode, MINEBLOCK_TRANSACTION);
    const TBlock block = built.As<TBlock>();
    EXPECT_EQ(block.RecoverAddress(), NodeOwner().Address);
    const TBlockData& d = block.Data;
    EXPECT_EQ(d.IndexTo, indexTo);
    EXPECT_EQ(d.PrevBlockHash, prev);
    EXPECT_EQ(d.StakeAmount, LARGE_STAKE);
    const TBytes covered = Ledger().ReadRawData(start, indexTo - start + 1);
    EXPECT_EQ(d.Reward, Ledger().SumFee(covered));
    EXPECT_GT(d.Reward, 0u);
    EXPECT_EQ(d.Hash, THashValue(GetMiningHash(d.Nonce, covered)));
    EXPECT_LT(HashToUInt64(d.Hash.Bytes()), GetTarget(d.StakeAmount));
  }

  std::shared_ptr<TFakeNetCore> FNet = std::make_shared<TFakeNetCore>();
};

TEST_F(MinerCoreTest, MinesTheRecordsAfterTheLastBlockWindowByWindow) {
  Genesis();
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), LARGE_STAKE, KeyText(NodeOwner())));
  const std::string hashText = THashValue(HashAnswer()).ToText();

  // First block (the stake's arrival woke the miner): records 0 to 4, no block before it.
  ASSERT_TRUE(FNet->WaitForSent(1, WAIT_MS));
  const TBytes first = FNet->Sent()[0].Body;
  EXPECT_EQ(FNet->Sent()[0].PacketType, 50);
  ExpectValidBlock(first, 0, 4, THashValue());
  ASSERT_TRUE(Eventually([&] { return CountLines("Mine success: " + hashText) == 1; }));
  // A wake that comes late (the stake's, after a pass that already saw the stake found the
  // block) asks for one more pass over the same window, which may log a second line.
  EXPECT_GE(CountLines("Mining... (Last block: none)"), 1u);

  // The block comes back through synchronisation; the window after it pays no fees.
  const uint64_t passes = Miner().Passes();
  Put(first);
  ASSERT_TRUE(Miner().WaitForPasses(passes + 1, WAIT_MS));
  ASSERT_TRUE(Eventually([&] { return CountLines("Mining suspended: No transactions") >= 1; }));
  EXPECT_EQ(FNet->Sent().size(), 1u);

  // 120 transfers arrive in one batch: the next block covers the first 100 records of the
  // window, which begins right after the last block's IndexTo.
  TBytes batch;
  for (int i = 0; i < 120; ++i)
    Append(batch, Core().CreateTransferRawTransaction(AddressText(Alice()), AddressText(Bob()), 1000 + i,
                                                      KeyText(Alice()), 0));
  Put(batch);
  ASSERT_TRUE(FNet->WaitForSent(2, WAIT_MS));
  const THashValue firstHash = TBuilt(first).As<TBlock>().Data.Hash;
  ExpectValidBlock(FNet->Sent()[1].Body, 5, 104, firstHash);
  // At least one line for the empty window after the block (a wake that comes while a pass
  // runs asks for one more pass over the same window), and one for this search.
  EXPECT_GE(CountLines("Mining... (Last block: " + firstHash.ToText().substr(0, 40) + "...)"), 2u);
  // The node's own ledger takes the block.
  EXPECT_NO_THROW(Put(FNet->Sent()[1].Body));
}

TEST_F(MinerCoreTest, BelowTheStakeThresholdTheMinerOnlySleeps) {
  Genesis();
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), MIN_MINING_STAKE - 1, KeyText(NodeOwner())));
  for (int i = 0; i < 2; ++i) {
    const uint64_t passes = Miner().Passes();
    Core().NotifyDataChange();
    ASSERT_TRUE(Miner().WaitForPasses(passes + 1, WAIT_MS));
  }
  EXPECT_EQ(Miner().NoncesTried(), 0u);
  EXPECT_EQ(CountLines("Mining"), 0u);
  EXPECT_TRUE(FNet->Sent().empty());
}

TEST_F(MinerCoreTest, ARecordArrivingEndsTheSearchAndStopEndsItPromptly) {
  Genesis();
  // The smallest stake that mines: about fifteen million nonces per block.
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), MIN_MINING_STAKE, KeyText(NodeOwner())));
  ASSERT_TRUE(Eventually([&] { return Miner().NoncesTried() > 0; }));
  EXPECT_EQ(CountLines("Mining... (Last block: none)"), 1u);

  // The store grows under the search: the search ends without a line and the next pass
  // starts at once over the wider window.
  Put(Core().CreateTransferRawTransaction(AddressText(Alice()), AddressText(Bob()), 1000, KeyText(Alice()),
                                          0));
  ASSERT_TRUE(Eventually([&] { return CountLines("Mining... (Last block: none)") >= 2; }));
  EXPECT_EQ(CountLines("Mining canceled"), 0u);

  Miner().Stop();  // ends the search before its next nonce
  EXPECT_FALSE(Miner().Active());
  const uint64_t tried = Miner().NoncesTried();
  Core().NotifyDataChange();  // a stopped miner is not woken
  EXPECT_EQ(Miner().NoncesTried(), tried);
}

TEST_F(MinerCoreTest, AFailedSubmissionIsLoggedAndTheSearchGoesOnWithTheNextNonce) {
  Genesis();
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), LARGE_STAKE, KeyText(NodeOwner())));
  FNet->FailWith(Exception("No connected clients"));
  Core().NotifyDataChange();
  ASSERT_TRUE(FNet->WaitForSent(2, WAIT_MS));  // no DataChange in between
  Miner().Stop();
  EXPECT_GE(CountLines("Mine exception: No connected clients"), 1u);
  const auto sent = FNet->Sent();
  const uint64_t n1 = TBuilt(sent[0].Body).As<TBlock>().Data.Nonce;
  const uint64_t n2 = TBuilt(sent[1].Body).As<TBlock>().Data.Nonce;
  EXPECT_NE(n1, n2);
}

TEST_F(MinerCoreTest, AnUpstreamThatRefusesEveryBlockIsAskedAgainAfterAGrowingPauseAndLoggedOnce) {
  Genesis();
  FNet->FailWith(Exception("block refused"));  // before the stake: its arrival starts the search
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), LARGE_STAKE, KeyText(NodeOwner())));
  ASSERT_TRUE(FNet->WaitForSent(1, WAIT_MS));
  // Without a pause each refusal starts the next search at once: hundreds a second. With it
  // the next ones come after 1 s and 3 s, the fourth not before 7 s.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const size_t sent = FNet->Sent().size();
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 4u);
  EXPECT_EQ(CountLines("Mine exception: block refused"), 1u) << "the repeats are counted, not written";
  Miner().Stop();
  // The stop writes what was counted: every refusal after the first.
  const size_t refused = FNet->Sent().size();
  EXPECT_EQ(CountLines("Mine exception: block refused"), refused > 1 ? 2u : 1u);
  if (refused > 1) {
    EXPECT_EQ(CountLines("Mine exception: block refused (repeated " + std::to_string(refused - 1) + " time"), 1u);
  }
}

TEST_F(MinerCoreTest, ALastBlockThatClaimsTheLargestIndexLeavesNothingToMine) {
  Genesis();
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), LARGE_STAKE, KeyText(NodeOwner())));
  ASSERT_TRUE(FNet->WaitForSent(1, WAIT_MS));  // records 0 to 4, sent but not in the ledger

  // A block stored before blocks were bounded by their own index, which claims to cover every
  // index there is: the next block would start after it, at no record.
  SetAppCore(nullptr);
  FCore.reset();
  {
    TDatabase store((FDir / "data").string());
    store.Open();
    TBlockData claim;
    claim.IndexTo = std::numeric_limits<uint64_t>::max();
    claim.Reward = 1;
    claim.StakeAmount = LARGE_STAKE;
    claim.Hash = HashFilled(7);
    store.AppendRawData(BlockRecord(NodeOwner(), claim));
  }
  Open();
  Core().SetNetCore(FNet);
  SetAppCore(std::shared_ptr<IAppCore>(std::shared_ptr<IAppCore>(), &Core()));
  ASSERT_EQ(Ledger().RecordsCount(), 6);
  ASSERT_EQ(Ledger().GetLastBlock().Data.IndexTo, std::numeric_limits<uint64_t>::max());

  const size_t suspended = CountLines("Mining suspended: No transactions");
  Core().NotifyDataChange();
  ASSERT_TRUE(Miner().WaitForPasses(1, WAIT_MS));
  EXPECT_EQ(CountLines("Mining suspended: No transactions"), suspended + 1);
  EXPECT_EQ(FNet->Sent().size(), 1u) << "mined again from record 0";

  // Nor does the node's own check take a block over the records from 0 on.
  const TBytes covered = Ledger().ReadRawData(uint64_t{0}, 6);
  TBlockData again;
  again.PrevBlockHash = HashFilled(7);
  again.IndexTo = 5;
  again.StakeAmount = LARGE_STAKE;
  again.Reward = Ledger().SumFee(covered);
  for (;; ++again.Nonce) {
    again.Hash = THashValue(GetMiningHash(again.Nonce, covered));
    if (HashToUInt64(again.Hash.Bytes()) < GetTarget(again.StakeAmount)) break;
  }
  EXPECT_EQ(ErrorOf([&] { Core().DoMineBlock(again); }), "wrong reward MINEBLOCK_TRANSACTION");
  EXPECT_EQ(FNet->Sent().size(), 1u);
}

TEST_F(MinerCoreTest, APauseAfterAFailureEndsWhenTheLedgerGrowsOrTheMinerStopsNotAtAnyWake) {
  Miner().Stop();  // the node's own miner stays out of this test
  Genesis();
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), LARGE_STAKE, KeyText(NodeOwner())));
  FNet->FailWith(Exception("block refused"));
  constexpr std::chrono::minutes pause{1};
  constexpr uint32_t wellWithinThePause = 30000;
  TMinerCore miner(Ledger(), TMinerPauses{pause, pause});
  miner.Start();
  miner.DataChange();
  ASSERT_TRUE(FNet->WaitForSent(1, WAIT_MS));
  ASSERT_TRUE(miner.WaitForPasses(1, WAIT_MS));  // refused: a minute's pause begins

  // A wake that finds the ledger as it was (the node synchronised again) leaves the pause.
  miner.DataChange();
  EXPECT_FALSE(miner.WaitForPasses(2, 500));
  EXPECT_EQ(FNet->Sent().size(), 1u);

  // A record arriving ends it: the next search begins at once over the wider window.
  Put(Core().CreateTransferRawTransaction(AddressText(Alice()), AddressText(Bob()), 1000, KeyText(Alice()),
                                          0));
  miner.DataChange();
  ASSERT_TRUE(FNet->WaitForSent(2, wellWithinThePause));
  ASSERT_TRUE(miner.WaitForPasses(2, wellWithinThePause));  // refused again: another minute

  // The stop does not wait for the pause to end.
  const auto stopping = std::chrono::steady_clock::now();
  miner.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(wellWithinThePause));
  EXPECT_EQ(FNet->Sent().size(), 2u);
}

TEST(MinerPauseTest, APauseDoublesFromTheFirstUpToTheLongest) {
  using std::chrono::milliseconds;
  const TMinerPauses pauses;  // the node's
  EXPECT_EQ(pauses.First, MINER_PAUSE_FIRST);
  EXPECT_EQ(pauses.Longest, MINER_PAUSE_LONGEST);
  std::vector<milliseconds> seen;
  milliseconds pause{0};
  for (int failures = 0; failures < 8; ++failures) seen.push_back(pause = NextMinerPause(pause, pauses));
  const std::vector<milliseconds> expected = {milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
                                              milliseconds(8000),  milliseconds(16000), milliseconds(32000),
                                              milliseconds(60000), milliseconds(60000)};
  EXPECT_EQ(seen, expected) << "doubled past the longest, it is held at the longest";
  EXPECT_EQ(NextMinerPause(milliseconds(30000), pauses), milliseconds(60000)) << "doubled to the longest";
  EXPECT_EQ(NextMinerPause(milliseconds(0), pauses), milliseconds(1000)) << "after a pass without an error";
}

TEST(MinerPauseTest, ARepeatedFailureIsWrittenOnceThenCountedAtMostOnceAnInterval) {
  using namespace std::chrono_literals;
  TRepeatedLine lines(60s);
  const auto t0 = TRepeatedLine::TClock::time_point{} + 1h;
  using TLines = std::vector<std::string>;
  EXPECT_EQ(lines.Note("refused", t0), TLines{"refused"});
  EXPECT_EQ(lines.Note("refused", t0 + 1s), TLines{});
  EXPECT_EQ(lines.Note("refused", t0 + 59999ms), TLines{}) << "just within the interval";
  EXPECT_EQ(lines.Note("refused", t0 + 60s), TLines{"refused (repeated 3 times)"}) << "at the interval";
  EXPECT_EQ(lines.Note("refused", t0 + 61s), TLines{});
  // Another failure: what was counted first, then its own line.
  EXPECT_EQ(lines.Note("no upstream", t0 + 62s), (TLines{"refused (repeated 1 time)", "no upstream"}));
  EXPECT_EQ(lines.Note("no upstream", t0 + 63s), TLines{});
  // A pass without an error: the count, and the next failure is written again.
  EXPECT_EQ(lines.End(), TLines{"no upstream (repeated 1 time)"});
  EXPECT_EQ(lines.End(), TLines{});
  EXPECT_EQ(lines.Note("no upstream", t0 + 64s), TLines{"no upstream"});
}

TEST_F(MinerCoreTest, ASubmissionWaitingForItsAnswerEndsWhenTheNetworkFailsItAfterTerminate) {
  Genesis();
  FNet->Hold();  // before the stake: its arrival may already start the search
  Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), LARGE_STAKE, KeyText(NodeOwner())));
  Core().NotifyDataChange();
  ASSERT_TRUE(FNet->WaitForSent(1, WAIT_MS));
  Miner().Terminate();  // returns at once, while the submission still waits
  EXPECT_FALSE(Miner().Active());
  FNet->ReleaseWith(Exception("Connection closed"));  // as the network core's stop does
  Miner().Stop();
  EXPECT_EQ(CountLines("Mine exception: Connection closed"), 1u);
  EXPECT_EQ(FNet->Sent().size(), 1u);  // not tried again once terminated
}

}  // namespace
}  // namespace veltra
