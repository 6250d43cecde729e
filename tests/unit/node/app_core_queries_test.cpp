// The node core's ledger queries and the two transaction histories.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app_core_ledger_fixture.h"
#include "common/app_intf.h"
#include "ledger/blockchain_data.h"
#include "storage/blockchain_cache.h"

namespace veltra {
namespace {

using namespace test;

// The ledger of these tests, by record index:
//   0 genesis "VLT"; 1-3 the owner funds Alice, Bob and Carol
//   4 Alice mints "gold" with liquidity (GOLD, id 4); 5 Alice sends 100 GOLD to Bob
//   6 Alice stakes; 7 Alice unstakes; 8 Alice migrates to the owner
//   9 Alice's validation record (type 6) rewarding herself
//   10 Bob burns 10 GOLD; 11 Alice burns 5 GOLD
//   12-36 Alice sends Bob 1 to 25 units of the native coin
//   37 Vc (validate4), 38 Ta, 39 Tb, 40 T2 (Carol's transfers), 41 S1 (Carol's stake),
//   42 V2 (validate4), 43 T1 (Carol's transfer), 44 V1 (validate4)
// Every validate4 is Carol's and rewards Carol only.
class AppCoreQueriesTest : public AppCoreLedgerTest {
 protected:
  void BuildLedger() {
    const std::string alice = AddressText(Alice()), bob = AddressText(Bob()), carol = AddressText(Carol());
    const std::string owner = AddressText(NodeOwner());
    const std::string ka = KeyText(Alice()), kb = KeyText(Bob()), kc = KeyText(Carol());
    Genesis();
    Put(Core().CreateMintLiquidityRawTransaction("Gold", "gold", "A token for tests", 2, 1000, 500000000,
                                                 true, ka));
    GoldId = Core().GetTokenData("GOLD", true).Id;
    ASSERT_EQ(GoldId, 4u);
    Put(Core().CreateTransferRawTransaction(alice, bob, 100, ka, GoldId));
    Put(Core().CreateStakeRawTransaction(alice, 200000000000ULL, ka));
    Put(Core().CreateUnstakeRawTransaction(alice, 100000000000ULL, ka));
    Put(Core().CreateMigrateRawTransaction(alice, owner, 1000, ka));
    Put(Core().CreateValidate40RawTransaction(alice, HashOf(5), {{"v", alice, 0}}, ka));
    Put(Core().CreateBurnRawTransaction(10, GoldId, kb));
    Put(Core().CreateBurnRawTransaction(5, GoldId, ka));
    for (uint64_t amount = 1; amount <= 25; ++amount)
      Put(Core().CreateTransferRawTransaction(alice, bob, amount, ka, 0));
    auto validate4 = [&](uint64_t first) {
      const std::string c = Carol().Address.ToText();
      Put(Core().CreateValidate40RawTransaction(
          carol, HashOf(5), {{"a", c, first}, {"v", c, first + 1}, {"v", c, first + 2}, {"v", c, first + 3}},
          kc));
    };
    validate4(1);                                                       // 37 Vc
    Put(Core().CreateTransferRawTransaction(carol, owner, 1, kc, 0));   // 38 Ta
    Put(Core().CreateTransferRawTransaction(carol, owner, 2, kc, 0));   // 39 Tb
    Put(Core().CreateTransferRawTransaction(carol, owner, 3, kc, 0));   // 40 T2
    Put(Core().CreateStakeRawTransaction(carol, 200000000000ULL, kc));  // 41 S1
    validate4(5);                                                       // 42 V2
    Put(Core().CreateTransferRawTransaction(carol, owner, 4, kc, 0));   // 43 T1
    validate4(9);                                                       // 44 V1
    ASSERT_EQ(Core().RecordsCount(), 45);
  }

  std::string HashOf(int64_t index) { return Core().GetTransactionInfo(index).Hash; }
  std::vector<TRewardInfo> RewardsOf(int64_t index) { return Core().GetTransactionInfo(index).Rewards; }

  static std::vector<uint64_t> Ids(const std::vector<TTransactionInfo>& infos) {
    std::vector<uint64_t> ids;
    for (const auto& i : infos) ids.push_back(i.Id);
    return ids;
  }
  static std::vector<uint64_t> Range(uint64_t from, uint64_t downTo) {
    std::vector<uint64_t> ids;
    for (uint64_t i = from + 1; i-- > downTo;) ids.push_back(i);
    return ids;
  }

  uint64_t GoldId = 0;
};

TEST_F(AppCoreQueriesTest, AddressesThatMustNameAnAccount) {
  BuildLedger();
  const std::string digits = Alice().Address.ToText();
  const std::string refused[] = {
      "0x" + std::string(40, '0'), std::string(40, '0'), "",           digits.substr(1),
      "0x" + digits.substr(1),     "0X" + digits,        digits + "0", "0x" + digits.substr(0, 39) + "g",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(ErrorOf([&] { Core().GetTokenBalance(text, 0); }), "invalid address");
    EXPECT_EQ(ErrorOf([&] { Core().GetStakingBalance(text); }), "invalid address");
    EXPECT_EQ(ErrorOf([&] { Core().GetRewardBalance(text); }), "invalid address");
    EXPECT_THROW(Core().GetTokenBalance(text, 0), ERequireException);
  }
  const uint64_t native = Ledger().Balance(Alice().Address, 0);
  EXPECT_GT(native, 0u);
  for (const std::string& text : {"0x" + digits, digits, "0x" + UpperHex(digits), "0x0x" + digits}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Core().GetTokenBalance(text, 0), native);
    EXPECT_EQ(Core().GetTokenBalance(text, GoldId), 1000u - 100 - 5);
    EXPECT_EQ(Core().GetStakingBalance(text), 100000000000ULL);
  }
  EXPECT_EQ(Core().GetRewardBalance(AddressText(Carol())), 1u + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12);
  EXPECT_EQ(Core().GetTokenBalance(AddressText(Bob()), GoldId), 100u - 10);
  EXPECT_EQ(Core().GetTokenBalance("0x" + std::string(39, '0') + "1", 0), 0u);  // never seen

  // The staking information takes any text: an ill-formed one asks about the zero address.
  EXPECT_EQ(Core().GetStakingInfo("not an address"), TStakingInfo{});
  EXPECT_EQ(Core().GetStakingInfo(""), Core().GetStakingInfo("0x" + std::string(40, '0')));
  EXPECT_EQ(Core().GetStakingInfo(digits).Days, 0);  // staked today
}

TEST_F(AppCoreQueriesTest, TransactionsAndBlocksByHashText) {
  BuildLedger();
  const std::string hash = HashOf(20);
  for (const std::string& text : {hash, "0x" + hash, UpperHex(hash)}) {
    EXPECT_EQ(Core().GetTransactionInfo(text).Id, 20u) << text;
    EXPECT_EQ(Core().GetTransactionInfo(text), Core().GetTransactionInfo(int64_t{20}));
  }
  for (const std::string& text : {std::string(), hash.substr(1), "0X" + hash, std::string(64, '7')}) {
    EXPECT_THROW(Core().GetTransactionInfo(text), ENotFoundError) << text;
    EXPECT_THROW(Core().GetBlockInfo(text), ENotFoundError) << text;
  }
  // A validate4 record is the latest block the ledger knows.
  const TBlockInfo block = Core().GetBlockInfo(HashOf(44));
  EXPECT_EQ(block.Id, 44u);
  EXPECT_EQ(block.IndexTo, 45u);
  EXPECT_EQ(block.Hash, HashOf(44));
  EXPECT_EQ(Core().GetBlockInfo("0x" + HashOf(44)), block);
}

TEST_F(AppCoreQueriesTest, UserHistoryPagesAndTickers) {
  BuildLedger();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  const std::vector<uint64_t> aliceNative = [] {
    std::vector<uint64_t> ids = Range(36, 12);  // the 25 transfers to Bob
    for (uint64_t id : {11, 9, 8, 7, 6, 1})
      ids.push_back(id);  // burn, validation, migration, unstake, stake, funding
    return ids;
  }();

  const struct {
    std::string address;
    int64_t skip, count;
    std::string ticker;
    std::vector<uint64_t> ids;
  } cases[] = {
      {alice, 0, 20, "VLT", Range(36, 17)},
      {alice, 20, 20, "VLT", std::vector<uint64_t>(aliceNative.begin() + 20, aliceNative.end())},
      {alice, 0, 100, "VLT", aliceNative},
      {alice, 30, 5, "VLT", {1}},
      {alice, 31, 5, "VLT", {}},
      {alice, -5, 10, "VLT", Range(36, 32)},
      {alice, 0, 0, "VLT", {}},
      {alice, 0, -3, "VLT", {}},
      {alice, INT64_MAX, INT64_MAX, "VLT", {}},
      {alice, -INT64_MAX, INT64_MAX, "VLT", {}},
      {alice, 3, INT64_MAX, "VLT", std::vector<uint64_t>(aliceNative.begin() + 3, aliceNative.end())},
      // A token's history: its mint, transfers and burns.
      {alice, 0, 10, "GOLD", {11, 5, 4}},
      {bob, 0, 10, "GOLD", {10, 5}},
      {alice, 0, 10, "gold", {}},
      // The native coin's history holds the burns of every token.
      {bob, 25, 10, "VLT", {10, 2}},
      // Matching is by exact text, or by the text without its first two characters.
      {"0x0x" + Alice().Address.ToText(), 0, 3, "VLT", {36, 35, 34}},
      {"0x" + UpperHex(Alice().Address.ToText()), 0, 10, "VLT", {}},
      {Alice().Address.ToText(), 0, 10, "VLT", {}},
      {"", 0, 10, "VLT", {}},
      {"x", 0, 10, "VLT", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " skip " + std::to_string(c.skip) + " count " + std::to_string(c.count) + " " +
                 c.ticker);
    EXPECT_EQ(Ids(Core().GetUserLastTransactions(c.address, c.skip, c.count, c.ticker)), c.ids);
  }

  // The listed entries are the ledger's views, newest first.
  const auto page = Core().GetUserLastTransactions(alice, 20, 11, "VLT");
  ASSERT_EQ(page.size(), 11u);
  for (const auto& info : page) EXPECT_EQ(info, Core().GetTransactionInfo(static_cast<int64_t>(info.Id)));
  std::vector<std::string> types;
  for (size_t i = 5; i < page.size(); ++i) types.push_back(page[i].TxType);
  EXPECT_EQ(types, (std::vector<std::string>{"burn", "validate", "migrate", "unstake", "stake", "transfer"}));

  // The user history lists validate4 records like any other and moves no rewards.
  const auto carol = Core().GetUserLastTransactions(AddressText(Carol()), 0, 100, "VLT");
  EXPECT_EQ(Ids(carol), (std::vector<uint64_t>{44, 43, 42, 41, 40, 39, 38, 37, 3}));
  EXPECT_TRUE(carol[1].Rewards.empty());
}

TEST_F(AppCoreQueriesTest, LedgerHistoryFoldsValidate4RewardsOntoTheTransferListedBefore) {
  BuildLedger();
  // From the newest: V1, T1, V2, S1, T2, Tb, Ta, Vc, then Alice's transfers.
  auto page = Core().GetLastTransactions(0, 3);
  ASSERT_EQ(Ids(page), (std::vector<uint64_t>{43, 41, 40}));
  EXPECT_EQ(page[0].Rewards, RewardsOf(42));  // V2's; V1's show nowhere
  EXPECT_EQ(page[0].Rewards.size(), 4u);
  EXPECT_TRUE(page[1].Rewards.empty());
  EXPECT_TRUE(page[2].Rewards.empty());

  // validate4 records are never counted towards Skip or Count.
  EXPECT_EQ(Ids(Core().GetLastTransactions(1, 1)), (std::vector<uint64_t>{41}));
  // Vc lies behind the first match after the page: the walk ends before it.
  page = Core().GetLastTransactions(3, 1);
  ASSERT_EQ(Ids(page), (std::vector<uint64_t>{39}));
  EXPECT_TRUE(page[0].Rewards.empty());
  // Vc lies inside the page: its rewards go to Ta, listed just before it.
  page = Core().GetLastTransactions(4, 2);
  ASSERT_EQ(Ids(page), (std::vector<uint64_t>{38, 36}));
  EXPECT_EQ(page[0].Rewards, RewardsOf(37));
  EXPECT_TRUE(page[1].Rewards.empty());
  // The whole ledger: every record but the three validate4 records, newest first.
  page = Core().GetLastTransactions(0, 1000);
  EXPECT_EQ(page.size(), 42u);
  for (size_t i = 1; i < page.size(); ++i) EXPECT_GT(page[i - 1].Id, page[i].Id);
  for (const auto& info : page) EXPECT_NE(info.TxType, "validate4");
  EXPECT_TRUE(Core().GetLastTransactions(0, 0).empty());
  EXPECT_TRUE(Core().GetLastTransactions(42, 10).empty());
  EXPECT_EQ(Ids(Core().GetLastTransactions(-2, 3)), (std::vector<uint64_t>{43}));
}

// The bytes of the only cache file of the data folder.
TBytes CacheFileBytes(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().starts_with("cache")) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return {};
  std::ifstream in(files[0], std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AppCoreQueriesTest, QueriesLeaveTheStateAsItWas) {
  BuildLedger();
  Reopen();
  FCore.reset();  // a core that only opened and closed
  const TBytes before = CacheFileBytes(FDir / "data");

  Open();
  for (uint64_t n = 1; n <= 50; ++n) {
    const std::string unseen = TAccount(0x9000 + n).Address.ToString();
    EXPECT_EQ(Core().GetTokenBalance(unseen, n % 3 == 0 ? GoldId : n), 0u);
    EXPECT_EQ(Core().GetStakingBalance(unseen), 0u);
    EXPECT_EQ(Core().GetRewardBalance(unseen), 0u);
    EXPECT_EQ(Core().GetStakingInfo(unseen), TStakingInfo{});
    EXPECT_TRUE(Core().GetUserLastTransactions(unseen, 0, 10, "VLT").empty());
  }
  EXPECT_EQ(Core().GetUserLastTransactions(AddressText(Alice()), 0, 100, "VLT").size(), 31u);
  EXPECT_EQ(Core().GetLastTransactions(0, 100).size(), 42u);
  EXPECT_EQ(Core().GetTokenData("NONE", false), TToken{});
  EXPECT_THROW(Core().GetTransactionInfo(std::string(64, '5')), ENotFoundError);
  FCore.reset();
  EXPECT_EQ(CacheFileBytes(FDir / "data"), before);
}

TEST_F(AppCoreQueriesTest, WalksHoldTheLedgerOnlyForBoundedStepsAndSeeTheRecordsOfTheirStart) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  TBytes batch;
  for (int i = 1; i <= 600; ++i)
    Append(batch, Core().CreateTransferRawTransaction(alice, bob, i, KeyText(Alice()), 0));
  Put(batch);
  const int64_t count = Core().RecordsCount();

  // The filter runs while another thread can enter the ledger, and records stored during the
  // walk are not offered to it.
  std::vector<uint64_t> offered;
  int entered = 0;
  Core().EnumTxns([&](const TTransactionInfo& info, bool&) {
    offered.push_back(info.Id);
    if (offered.size() % 100 == 1) {
      std::thread([&] {
        if (Ledger().Monitor().try_lock()) {
          ++entered;
          Ledger().Monitor().unlock();
        }
      }).join();
      Put(Core().CreateTransferRawTransaction(bob, alice, 1, KeyText(Bob()), 0));
    }
  });
  EXPECT_EQ(offered, Range(static_cast<uint64_t>(count - 1), 0));
  EXPECT_EQ(entered, 7);
  EXPECT_EQ(Core().RecordsCount(), count + 7);

  // A walk stopped by its filter is offered nothing more.
  int calls = 0;
  Core().EnumTxns([&](const TTransactionInfo&, bool& doContinue) { doContinue = ++calls < 70; });
  EXPECT_EQ(calls, 70);
}

TEST_F(AppCoreQueriesTest, WalksViewOnlyWhatTheirFilterPassesAndEndOnceTheirCallerHasGone) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  TBytes batch;
  for (int i = 1; i <= 100; ++i)
    Append(batch, Core().CreateTransferRawTransaction(alice, bob, i, KeyText(Alice()), 0));
  Put(batch);
  const int64_t count = Core().RecordsCount();

  // Views are built for the records the filter passes, and for those it cannot read.
  std::vector<uint64_t> offered;
  int filtered = 0;
  Ledger().EnumTxnsInSteps([&](const TTransactionInfo& info, bool&) { offered.push_back(info.Id); },
                           [&](std::span<const uint8_t> payload) {
                             ++filtered;
                             TAddress from, to;
                             if (!TCache::TxAddresses(payload, from, to) || from != Alice().Address ||
                                 ReadPayload(payload).TypeCode != TRANSFER_TRANSACTION)
                               return false;
                             const TTransfer tx = TTransfer::From(ReadPayload(payload).Body);
                             if (tx.Data.Amount == 50) throw ERangeError("unreadable");
                             return tx.Data.Amount % 10 == 0 && tx.Data.Amount != 50;
                           });
  EXPECT_EQ(filtered, count);
  std::vector<uint64_t> expected;
  for (int64_t id = count - 1; id >= 0; --id) {
    const TTransactionInfo info = Core().GetTransactionInfo(id);
    if (info.TxType == "transfer" && info.Amount % 10 == 0 && info.AddressFrom == alice) expected.push_back(id);
  }
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(offered.size(), 10u);

  // Without a cancel check a walk runs to its end; once the check says the caller has
  // gone, the next step ends the walk with "Request cancelled".
  EXPECT_FALSE(CancelRequested());
  const auto full = Ids(Core().GetUserLastTransactions(alice, 0, 1000, "VLT"));
  EXPECT_EQ(full.size(), 101u);
  int calls = 0;
  bool gone = false;
  {
    const TCancelScope scope([&] { return gone; });
    EXPECT_FALSE(CancelRequested());
    try {
      Core().EnumTxns([&](const TTransactionInfo&, bool&) { gone = ++calls >= 5; });
      ADD_FAILURE() << "the walk ran to its end";
    } catch (const EServiceUnavailable& e) {
      EXPECT_STREQ(e.what(), "Request cancelled");
    }
    EXPECT_LT(calls, count);
    EXPECT_THROW(Core().GetUserLastTransactions(alice, 0, 10, "VLT"), EServiceUnavailable);
  }
  EXPECT_FALSE(CancelRequested());  // the scope is over
  EXPECT_EQ(Ids(Core().GetUserLastTransactions(alice, 0, 1000, "VLT")), full);
}

}  // namespace
}  // namespace veltra
