// The ledger facade: construction, forwarders, the three batch operations with their log
// lines and failure handling, staking info, and the monitor under concurrent callers.

#include "storage/blockchain_core.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/app_date_utils.h"
#include "unit/storage/blockchain_core_fixture.h"

namespace veltra::test {
namespace {

// Matches text anywhere in a line, unlike Logged, which needs it at the line's end.
bool HasLineContaining(TCaptureUI& ui, const std::string& text) {
  for (const auto& line : ui.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(LedgerTest, ConstructionLogsAndKeepsTheStoreInTheDataFolder) {
  Reopen();
  // Logged scans every captured line, so these match lines from either construction.
  EXPECT_TRUE(Logged("prepare to start ..."));
  EXPECT_TRUE(Logged("TBlockchainCore.Create Ok"));
  BuildBase();
  EXPECT_TRUE(std::filesystem::is_directory(FDir / "data"));
  Reopen();  // the state comes back from the cache file
  EXPECT_EQ(Core().RecordsCount(), 11);
  EXPECT_EQ(Core().Balance(A().Address, GOLD_ID), 1000u);
  EXPECT_EQ(Core().StakingBalance(A().Address), A_STAKE);
}

TEST_F(LedgerTest, ForwardersAnswerFromTheStateAndTheStore) {
  BuildBase();
  // The expected balance takes two 10000 fees off A's funding, for its GOLD mint and its stake.
  EXPECT_EQ(Core().Balance(A().Address, 0), FUNDING - 10000 - 10000);
  // The available balance also leaves out the staked amount.
  EXPECT_EQ(Core().AvailableBalance(A().Address), FUNDING - 20000 - A_STAKE);
  EXPECT_EQ(Core().Balance(B().Address, SLV_ID), 1000u);
  EXPECT_EQ(Core().GetTokenData("SLV", true).ExRate, 0.5);
  // Ticker lookup is case sensitive: slv does not find SLV.
  EXPECT_EQ(ErrorOf([&] { Core().GetTokenData("slv", true); }), "unknown token");
  // The three tokens are VLT, GOLD and SLV.
  EXPECT_EQ(Core().GetTokensData().size(), 3u);
  EXPECT_EQ(Core().GetNo(C().Address), 4u);
  // IncNo returns the number after incrementing, so C's 4 becomes 5, then 6.
  EXPECT_EQ(Core().IncNo(C().Address), 5u);
  EXPECT_EQ(Core().IncNo(C().Address), 6u);
  EXPECT_EQ(Core().Valid4RecordsCount(), 0);
  // An unknown hash gives -1.
  EXPECT_EQ(Core().GetIndexOf(HashFilled(5)), -1);
  const TBytes raw = Core().ReadRawData(uint64_t{4}, uint64_t{1});
  // Raw data starts with a RAW_HEADER_SIZE header; skipping it leaves the GOLD mint's bytes.
  const THashValue goldHash = TMint::From(std::span<const uint8_t>(raw).subspan(RAW_HEADER_SIZE)).Hash();
  EXPECT_EQ(Core().GetIndexOf(goldHash), 4);
  EXPECT_EQ(Core().GetTransactionInfo(goldHash).Ticker, "GOLD");
  // Reading from index 0 returns the same bytes as the range of all 11 records.
  EXPECT_EQ(Core().ReadRawData(int64_t{0}), Core().ReadRawData(uint64_t{0}, uint64_t{11}));
  // ReadData returns the raw record without its first 4 bytes.
  EXPECT_EQ(Core().ReadData(4, 1).at(0), TBytes(raw.begin() + 4, raw.end()));
  // The base ledger holds no block, so the last block hash is empty.
  EXPECT_TRUE(Core().GetLastBlockHash().IsEmpty());
  EXPECT_TRUE(Core().GetLastBlocksInfo(0, 10).empty());
  int seen = 0;
  // The callback stops the walk on its third call.
  Core().EnumTxns([&](const TTransactionInfo&, bool& doContinue) { doContinue = ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

TEST_F(LedgerTest, DoTransactionLogsItsStepsAndStampsTheTime) {
  BuildBase();
  const TBytes transfer = TransferRecord(A(), 3, B().Address, 5);
  const uint64_t balanceB = Core().Balance(B().Address, 0);
  const TUnixTimestamp before = UnixTimestamp::Now();
  const TBytes hash = Core().DoTransaction(transfer);
  EXPECT_TRUE(Logged("start main validation cycle"));
  // 166 is the size in bytes of one raw transfer record.
  EXPECT_TRUE(Logged("FDatabase.AppendRawData 166"));
  EXPECT_TRUE(Logged("FCache.Update"));
  EXPECT_TRUE(HasLineContaining(*FUI, " - Execute 1 transactions (166 bytes) in time: "));
  bool steps = false;
  for (const auto& line : FUI->Lines())
    steps |= line.find(" - Validate: ") != std::string::npos &&
             line.find("ms, Save: ") != std::string::npos &&
             line.find("ms, CacheUpdate: ") != std::string::npos;
  EXPECT_TRUE(steps);
  EXPECT_TRUE(Logged("Hash: " + THashValue(hash).ToText()));
  // The stored transfer carries the time of its acceptance; its hash is unchanged.
  const TBytes stored = Core().ReadRawData(uint64_t{11}, uint64_t{1});
  const TTransfer t = TTransfer::From(std::span<const uint8_t>(stored).subspan(RAW_HEADER_SIZE));
  EXPECT_GE(t.Date, before);
  EXPECT_EQ(t.Hash().ToBytes(), hash);
  EXPECT_EQ(Core().Balance(B().Address, 0), balanceB + 5);
}

TEST_F(LedgerTest, DoTransactionFailureIsLoggedThreeTimesAndStoresNothing) {
  BuildBase();
  const TBytes batch =
      Concat({TransferRecord(A(), 3, B().Address, 5), TransferRecord(A(), 4, A().Address, 5)});
  // The second transfer goes from A to A, which fails with match addresses.
  EXPECT_THROW(Core().DoTransaction(batch), ERequireException);
  // DEBUG: the caller's line is the error.
  EXPECT_TRUE(Logged("Error in DoValidateTransactions: match addresses"));
  EXPECT_TRUE(Logged("Count = 1"));
  EXPECT_TRUE(Logged("Error in TBlockchainCore.DoTransaction: match addresses", true));
  // The batch is all or nothing: the valid first transfer is not stored either.
  EXPECT_EQ(Core().RecordsCount(), 11);
}

TEST_F(LedgerTest, DoValidationStoresNothingAndLogsItsSummary) {
  BuildBase();
  const TBytes transfer = TransferRecord(A(), 3, B().Address, 5);
  Core().DoValidation(transfer);
  EXPECT_EQ(Core().RecordsCount(), 11);
  EXPECT_TRUE(HasLineContaining(*FUI, " - Validate 1 transactions (166 bytes) in time: "));
  FUI->Clear();
  // An empty batch still logs a summary, with zero counts.
  Core().DoValidation({});
  EXPECT_TRUE(HasLineContaining(*FUI, " - Validate 0 transactions (0 bytes) in time: "));
}

TEST_F(LedgerTest, WriteRawDataStoresAndApplies) {
  BuildBase();
  const uint64_t balanceB = Core().Balance(B().Address, 0);
  Core().WriteRawData({});
  EXPECT_TRUE(Logged("Raw data saved: 0 records (0 bytes)"));
  const TBytes batch =
      Concat({TransferRecord(A(), 3, B().Address, 5), TransferRecord(A(), 4, B().Address, 5)});
  Core().WriteRawData(batch);
  // Two transfers make 2 x 166 = 332 bytes.
  EXPECT_TRUE(Logged("Raw data saved: 2 records (332 bytes)"));
  EXPECT_EQ(Core().RecordsCount(), 13);
  EXPECT_EQ(Core().Balance(B().Address, 0), balanceB + 10);
}

TEST_F(LedgerTest, WriteRawDataRefusesWhatTheStateCannotTakeBeforeWritingAnything) {
  BuildBase();
  TMintFields s;
  s.No = 3;
  s.Ticker = "TWICE";
  TMintFields s2 = s;
  s2.No = 4;
  s2.Name = "Other name";
  const TBytes transfer = TransferRecord(A(), 3, B().Address, 5);
  const TBytes stored = Core().ReadRawData(uint64_t{2}, uint64_t{1});  // a record of the ledger
  const TBytes fine = TransferRecord(C(), 5, B().Address, 5);
  struct TCase {
    const char* Name;
    TBytes Batch;
    std::string Expected;
    uint64_t Index;
  };
  // Index is the refused record's position in the batch, where fine sits at 0.
  const TCase cases[] = {
      {"one ticker minted twice", Concat({fine, MintRecord(A(), s), MintRecord(A(), s2)}), "duplicate token", 2},
      {"a ticker already known", Concat({fine, MintRecord(A(), TMintFields{})}), "duplicate token", 1},
      {"one record twice", Concat({fine, transfer, transfer}), "duplicate transaction", 2},
      {"a record already in the ledger", Concat({fine, stored}), "duplicate transaction", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FUI->Clear();
    try {
      Core().WriteRawData(c.Batch);
      ADD_FAILURE() << "not refused";
    } catch (const ERecordRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.Expected);
      EXPECT_EQ(e.RecordIndex(), c.Index);
    }
    EXPECT_EQ(Core().RecordsCount(), 11) << "nothing written, not even the records before the repeat";
    EXPECT_FALSE(HasLineContaining(*FUI, " ! ")) << "the synchronising side logs the refusal";
  }
  // The state took nothing either, and the ledger goes on as before.
  Core().WriteRawData(fine);
  EXPECT_EQ(Core().RecordsCount(), 12);
  Reopen();
  EXPECT_EQ(Core().RecordsCount(), 12);
}

TEST_F(LedgerTest, WriteDataAppendsWithoutValidation) {
  BuildBase();
  Core().WriteData(TBytes{0x10, 0x00, 0, 0, 0, 0});  // an empty icon payload
  EXPECT_EQ(Core().RecordsCount(), 12);
}

TEST_F(LedgerTest, StakingInfoCountsWholeDaysSinceTheFirstStake) {
  BuildBase();
  EXPECT_EQ(Core().GetStakingInfo(Stranger().Address), TStakingInfo{});
  const TUnixTimestamp now = UnixTimestamp::Now();
  // Dated 36 hours back, the stake counts as 1 whole day.
  Core().DoTransaction(StakeRecord(C(), 5, 100, 10000, now - 36 * 3600 * 1000));
  const TStakingInfo info = Core().GetStakingInfo(C().Address);
  EXPECT_EQ(info.Days, 1);
  EXPECT_EQ(info.RewardAmount, 0u);
  // A's stake from the base ledger carries a date more than 365 days back.
  EXPECT_GT(Core().GetStakingInfo(A().Address).Days, 365);
}

TEST_F(LedgerTest, ConcurrentCallersSeeOneLedger) {
  BuildBase();
  const TAccount* senders[] = {&A(), &B(), &C()};
  // Each sender's next number: A used 1 and 2, B used 1 for its mint, and C used 1 to 4.
  const uint32_t firstNo[] = {3, 2, 5};
  std::vector<std::thread> threads;
  for (int s = 0; s < 3; ++s) {
    threads.emplace_back([&, s] {
      for (uint32_t i = 0; i < 10; ++i) {
        const TBytes transfer = TransferRecord(*senders[s], firstNo[s] + i, Owner().Address, 1);
        Core().DoValidation(transfer);
        Core().DoTransaction(transfer);
        Core().Balance(Owner().Address, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 11 base records plus 3 senders x 10 transfers = 41.
  EXPECT_EQ(Core().RecordsCount(), 41);
  // B's numbers run from 2 through 11, so its last is 11.
  EXPECT_EQ(Core().GetNo(B().Address), 11u);
}

}  // namespace
}  // namespace veltra::test
