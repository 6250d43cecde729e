// A node that starts empty synchronises a realistic ledger from its upstream node: records
// that lean on earlier records of the same answer, in whole answers from a real node and in
// answers cut at random points by a stand-in upstream, and a block its upstream took over
// records of its own batch, wherever the answers end. An answer the ledger refuses is asked
// for again after a growing pause, on the same connection.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "node_process.h"
#include "standin_root.h"
#include "storage/blockchain_core.h"
#include "storage/database_core.h"
#include "support/ledger_generator.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::kStartTimeout;
using test::kSynchronized;
using test::Loopback;
using test::NodeSettings;
using test::Started;
using test::StoreBytes;
using test::WriteFile;

constexpr auto kLedgerSyncTimeout = 120s;  // 20,000 records under a sanitizer on a busy machine
constexpr int64_t kSyncRecords = 20000;

// The generated ledger (its batches applied one by one) and the state they left.
struct TSource {
  std::unique_ptr<test::TLedgerGenerator> Generator;
  TBytes Ledger;
  std::string State;
};

TSource Generate(const fs::path& folder) {
  TSource s;
  s.Generator = std::make_unique<test::TLedgerGenerator>(folder, 13);
  s.Generator->GrowTo(kSyncRecords);
  s.Ledger = s.Generator->Ledger();
  s.State = s.Generator->StateDigest(s.Generator->Core());
  s.Generator->Close();
  return s;
}

// Stops the synchronised node and compares its store and its state with the source.
void ExpectSameLedger(test::TNodeProcess& node, const fs::path& folder, const TSource& source) {
  test::StopNode(node, "downstream");
  EXPECT_TRUE(StoreBytes(folder) == source.Ledger) << "the store equals the source byte for byte";
  TBlockchainCore core(folder.string());
  EXPECT_EQ(source.Generator->StateDigest(core), source.State);
}

TEST(LedgerSyncTest, AnEmptyNodeTakesARealisticLedgerFromAnotherNode) {
  test::TTempDir dirA("veltra-ledger-a"), dirB("veltra-ledger-b"), gen("veltra-ledger-gen");
  TSource source = Generate(gen.Path());
  // Node A serves the generated store (its state file comes along).
  fs::copy(gen / "data", dirA / "data", fs::copy_options::recursive);

  const uint16_t port = test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  WriteFile(dirA / "settings.ini", NodeSettings(Loopback(port), "", 0));
  WriteFile(dirB / "settings.ini", NodeSettings("", Loopback(port), 0));
  test::TNodeProcess a(dirA.Path());
  ASSERT_TRUE(Started(a, port));
  test::TNodeProcess b(dirB.Path());
  ASSERT_TRUE(Started(b));
  ASSERT_TRUE(b.WaitForOutput(kSynchronized, kLedgerSyncTimeout))
      << test::AllLogs(dirB.Path());
  EXPECT_EQ(test::AllLogs(dirB.Path()).find(" ! "), std::string::npos) << test::AllLogs(dirB.Path());
  ExpectSameLedger(b, dirB.Path(), source);
  test::StopNode(a, "upstream");
}

TEST(LedgerSyncTest, AnEmptyNodeTakesARealisticLedgerInAnswersCutAtRandomPoints) {
  test::TTempDir dirB("veltra-ledger-cut"), gen("veltra-ledger-gen");
  TSource source = Generate(gen.Path());
  test::TStandInRoot root(source.Ledger);
  root.CutAnswers(20261213);
  WriteFile(dirB / "settings.ini", NodeSettings("", Loopback(root.Port()), 0));
  test::TNodeProcess b(dirB.Path());
  ASSERT_TRUE(b.WaitForOutput(kSynchronized, kLedgerSyncTimeout))
      << test::AllLogs(dirB.Path());
  EXPECT_GE(root.Seen().SyncRequests, 4) << "the ledger came in several answers";
  EXPECT_EQ(test::AllLogs(dirB.Path()).find(" ! "), std::string::npos) << test::AllLogs(dirB.Path());
  ExpectSameLedger(b, dirB.Path(), source);
}

TEST(LedgerSyncTest, ARefusedAnswerIsAskedForAgainAfterAGrowingPauseOnTheSameConnection) {
  test::TTempDir dir("veltra-ledger-refused");
  test::TStandInRoot root(test::UnknownRecord(19));
  const uint16_t http = test::FreeLoopbackPort();
  ASSERT_NE(http, 0);
  WriteFile(dir / "settings.ini", NodeSettings("", Loopback(root.Port()), http));
  test::TNodeProcess node(dir.Path());
  // The first request, then one after 1 s and one after 2 s more.
  ASSERT_TRUE(test::PollUntil([&] { return root.SyncRequestTimes().size() >= 3; }, 30s));
  const auto times = root.SyncRequestTimes();
  ASSERT_GE(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 1000ms);
  EXPECT_GE(times[2] - times[1], 2000ms);
  const auto seen = root.Seen();
  EXPECT_EQ(seen.Passed.size(), 1u) << "no reconnect";
  EXPECT_TRUE(seen.Problems.empty());
  // Still serving, and still not synchronised.
  const auto reply = test::HttpRequest(http, "GET", "/version");
  EXPECT_EQ(reply.Status, 503) << test::Describe(reply);
  test::StopNode(node, "refusing");
  const std::string logs = test::AllLogs(dir.Path());
  const std::string refusal =
      "Blockchain data from 127.0.0.1 refused at record 0 (ledger index 0): Unknown transaction type (19)";
  const size_t first = logs.find(refusal);
  ASSERT_NE(first, std::string::npos) << logs;
  EXPECT_EQ(logs.find(refusal, first + 1), std::string::npos) << "logged once: " << logs;
}

TEST(LedgerSyncTest, ABlockItsUpstreamTookOverRecordsOfItsOwnBatchIsTakenAndSynchronisingGoesOn) {
  // The upstream node took, as the last of its batches, a staker's transfer and a block over
  // that transfer whose Reward is not the fees: it judged the block before the transfer was
  // stored, without its proof. The node takes the block as its upstream did, whether it comes
  // in one answer with the transfer or in the answer after it, and goes on.
  const test::TAccount owner(0x7301), staker(0x7302), receiver(0x7303);
  TBlockData block;
  block.IndexTo = 3;  // the transfer just before it
  block.Reward = 2000000000000ULL;
  block.Hash = test::HashFilled(9);
  const TBytes ledger =
      test::Concat({test::MintRecord(owner, test::GenesisMint()),
                    test::TransferRecord(owner, 1, staker.Address, 10000000000000ULL),
                    test::StakeRecord(staker, 1, 200000000000ULL),
                    test::TransferRecord(staker, 2, receiver.Address, 5), test::BlockRecord(staker, block)});
  const TBytes later = test::TransferRecord(staker, 3, receiver.Address, 7);

  const struct {
    const char* Name;
    std::vector<size_t> AnswersEndBefore;  // records
  } cases[] = {
      {"the transfer and the block in one answer", {}},
      {"an answer ends between the transfer and the block", {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir("veltra-ledger-own-block");
    test::TStandInRoot root(ledger);
    root.EndAnswersBefore(c.AnswersEndBefore);
    const uint16_t http = test::FreeLoopbackPort();
    ASSERT_NE(http, 0);
    WriteFile(dir / "settings.ini", NodeSettings("", Loopback(root.Port()), http));
    test::TNodeProcess node(dir.Path());
    ASSERT_TRUE(node.WaitForOutput(kSynchronized, test::kSyncTimeout)) << test::AllLogs(dir.Path());
    // Synchronising goes on: the next record is taken too.
    root.AppendToLedger(later);
    ASSERT_TRUE(root.WaitFor([](const auto& seen) { return seen.LastSyncCount == 6; }, test::kSyncTimeout))
        << test::AllLogs(dir.Path());
    ASSERT_TRUE(test::PollUntil([&] { return test::HttpRequest(http, "GET", "/version").Status == 200; },
                                test::kSyncTimeout))
        << test::AllLogs(dir.Path());
    test::StopNode(node, "downstream");
    // Nothing refused (a request polled before the state was raised is answered 503 with an ERROR).
    const std::string logs = test::AllLogs(dir.Path());
    EXPECT_EQ(logs.find("Blockchain data from 127.0.0.1"), std::string::npos) << logs;
    EXPECT_TRUE(StoreBytes(dir.Path()) == test::Concat({ledger, later}));
  }
}

TEST(LedgerSyncTest, AStoreThatDoesNotReplayStopsTheNodeWithOneLineNamingTheRecord) {
  test::TTempDir dir("veltra-ledger-bad-store");
  test::WriteTransferStore(dir.Path(), 3, "bad store sender", "bad store receiver", 500);
  {
    // Record 3 repeats record 1, as a store written without validation may.
    TDatabase store((dir / "data").string());
    store.Open();
    store.AppendRawData(store.ReadRawData(1, 1));
  }
  WriteFile(dir / "settings.ini", NodeSettings("", "", 0));
  test::TNodeProcess node(dir.Path());
  EXPECT_EQ(node.WaitExit(kStartTimeout), 1);
  EXPECT_EQ(node.Stderr(), "The store cannot be replayed: record 3: Duplicates not allowed\n");
}

}  // namespace
}  // namespace veltra
