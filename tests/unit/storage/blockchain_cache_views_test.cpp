// Transaction and block views of stored records, and the queries built on them.

#include <fstream>
#include <limits>

#include "unit/storage/blockchain_cache_test_support.h"

namespace veltra::test::cache {
namespace {

// The address text the views expect where a record has no sender or receiver: mints, validations,
// and the receiver of an unstake.
const std::string Zero = "0x0000000000000000000000000000000000000000";

// Reward and block expectations compare ToText, while transaction views use ToString.
std::string Hex(const TAddress& a) { return a.ToText(); }

class CacheViewsTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // Index 0 is the VLT mint with 8 digits, so token 0 resolves to ticker VLT and 8 decimals in
    // every view below.
    Append({Payload(Mint(S, "VLT", 1000000, 0, 0, 8, "Veltra"))});  // index 0
    OpenCache();
  }
  TCache& Cache() { return *FCache; }
  TTransactionInfo View(const TBytes& payload, uint64_t index = 5) {
    // Builds the view from the payload alone; index becomes Id, and its default of 5 matches the
    // Id that info sets.
    return Cache().ToTransactionInfo(index, payload);
  }
};

TEST_F(CacheViewsTest, TransactionViewPerType) {
  const TMint mint = Mint(S, "GOLD", 500, 10, 1, 3, "Gold");
  const TLiquidityMint liquid = LiquidityMint(S, "SLV", 1000, 2, 500000000, 10, 2);
  const TTransfer transfer = Transfer(S, R, 0, 100, 10, 3);
  const TStake stake = Stake(S, 50, 10, 4, 777);
  const TUnstake unstake = Stake<TUnstake>(S, 20, 10, 5, 778);
  const TMigrate migrate = Migrate(S, R, 30, 6);
  const TValidate40 v40 = Validate40(S, Reward(1, V1, 9), 7);
  const TValidate fee = FeeValidate(V2, 11, 8);

  struct Case {
    const char* Name;
    TBytes Record;
    TTransactionInfo Expected;
  };
  // Fills the fields every view shares; Id is always 5 here, matching View's default index.
  auto info = [](const char* type, uint32_t no, TUnixTimestamp date, std::string from, std::string to,
                 uint64_t amount, uint64_t fee, uint64_t indexFrom, std::string hash, std::string ticker,
                 uint8_t decimals) {
    TTransactionInfo i;
    i.Id = 5;
    i.TxType = type;
    i.No = no;
    i.DateTime = date;
    i.AddressFrom = std::move(from);
    i.AddressTo = std::move(to);
    i.Amount = amount;
    i.Fee = fee;
    i.IndexFrom = indexFrom;
    i.Hash = std::move(hash);
    i.Ticker = std::move(ticker);
    i.Decimals = decimals;
    return i;
  };
  // A mint comes from Zero and goes to its sender; Name, Description and IconURL are expected only
  // for mints.
  TTransactionInfo mintInfo =
      info("mint", 1, mint.Date, Zero, S.ToString(), 500, 10, 0, mint.Hash().ToText(), "GOLD", 3);
  mintInfo.Name = "Gold";
  mintInfo.Description = mint.Description;
  mintInfo.IconURL = mint.IconURL;
  // A liquidity mint reports its Liquidity, 500000000, as IndexFrom; its IconURL is empty, so it
  // is left at the default.
  TTransactionInfo liquidInfo =
      info("mint", 2, liquid.Date, Zero, S.ToString(), 1000, 10, 500000000, liquid.Hash().ToText(), "SLV", 2);
  liquidInfo.Name = liquid.Name;
  liquidInfo.Description = liquid.Description;

  // Each case is traced through the expected view: token 99 was never minted, so its ticker is
  // empty with 0 decimals; a burn goes to its sender; an unstake goes to Zero; a migrate shows fee
  // 0; validate40 shows its reward's address and amount; the fee validation is expected with No 0
  // although it was built with 8.
  const Case cases[] = {
      {"mint", Payload(mint), mintInfo},
      {"liquidity mint", Payload(liquid), liquidInfo},
      {"transfer of token 0", Payload(transfer),
       info("transfer", 3, transfer.Date, S.ToString(), R.ToString(), 100, 10, 0, transfer.Hash().ToText(),
            "VLT", 8)},
      {"transfer of no token", Payload(Transfer(S, R, 99, 1, 2, 9)),
       info("transfer", 9, Transfer(S, R, 99, 1, 2, 9).Date, S.ToString(), R.ToString(), 1, 2, 0,
            Transfer(S, R, 99, 1, 2, 9).Hash().ToText(), "", 0)},
      {"burn", Payload(Burn(S, 0, 40, 3, 10)),
       info("burn", 10, Burn(S, 0, 40, 3, 10).Date, S.ToString(), S.ToString(), 40, 3, 0,
            Burn(S, 0, 40, 3, 10).Hash().ToText(), "VLT", 8)},
      {"stake", Payload(stake),
       info("stake", 4, 777, S.ToString(), S.ToString(), 50, 10, 0, stake.Hash().ToText(), "VLT", 8)},
      {"unstake", Payload(unstake),
       info("unstake", 5, 778, S.ToString(), Zero, 20, 10, 0, unstake.Hash().ToText(), "VLT", 8)},
      {"migrate", Payload(migrate),
       info("migrate", 6, migrate.Date, S.ToString(), R.ToString(), 30, 0, 0, migrate.Hash().ToText(), "VLT",
            8)},
      {"validate40", Payload(v40),
       info("validate", 7, v40.Date, Zero, V1.ToString(), 9, 0, 0, v40.Hash().ToText(), "VLT", 8)},
      {"fee validation", Payload(fee),
       info("validate", 0, fee.Date, Zero, V2.ToString(), 11, 0, 0, fee.Hash().ToText(), "VLT", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The whole TTransactionInfo is compared, so any extra field the view sets fails the case.
    EXPECT_EQ(View(c.Record), c.Expected);
  }
}

TEST_F(CacheViewsTest, RecordsWithoutATransactionView) {
  // An icon, unknown type 0x33 and type 20 with an empty body each give a default view holding
  // only Id, and the OrRaise form throws ENotFoundError for each.
  for (const TBytes& record : {IconPayload({1, 2}), Payload(0x33, TBytes(10, 1)), Payload(20, TBytes{})}) {
    TTransactionInfo expected;
    expected.Id = 5;
    EXPECT_EQ(View(record), expected);
    EXPECT_THROW(Cache().ToTransactionInfoOrRaise(5, record), ENotFoundError);
  }
}

TEST_F(CacheViewsTest, Validate4View) {
  const TValidate40x4 v4 =
      Validate4(S, {Reward(0, V1, 1), Reward(1, V2, 2), Reward(2, R, 3), Reward(1, S, 4)}, 3);
  // The receiver and amount come from the first reward, V1 and 1; Rewards lists all four, with
  // kind 0 shown as v, 1 as a and 2 as empty.
  const TTransactionInfo info = View(Payload(v4));
  EXPECT_EQ(info.TxType, "validate4");
  EXPECT_EQ(info.No, 3u);
  EXPECT_EQ(info.AddressFrom, Zero);
  EXPECT_EQ(info.AddressTo, V1.ToString());
  EXPECT_EQ(info.Amount, 1u);
  EXPECT_EQ(info.Hash, v4.Hash().ToText());
  const std::vector<TRewardInfo> rewards = {
      {"v", Hex(V1), 1}, {"a", Hex(V2), 2}, {"", Hex(R), 3}, {"a", Hex(S), 4}};
  EXPECT_EQ(info.Rewards, rewards);

  // Read as a block at index 150, the record gets IndexTo 151, one past its index, and text of
  // zeros for the address and previous hash.
  const TBlockInfo block = Cache().ToBlockInfo(150, Payload(v4));
  TBlockInfo expected;
  expected.Id = 150;
  expected.IndexTo = 151;
  expected.DateTime = v4.Date;
  expected.Address = std::string(40, '0');
  expected.PrevHash = std::string(64, '0');
  expected.Hash = v4.Hash().ToText();
  EXPECT_EQ(block, expected);
}

TEST_F(CacheViewsTest, BlockViewsAndTheirFirstIndex) {
  // index 1: first block; index 2: block after it; indexes 3-149: icons; 150: validate4;
  // 151: block after the validate4 record.
  const TBlock first = Block(V1, HashFilled(0xB1), THashValue{}, 99, 7);
  const TBlock second = Block(V2, HashFilled(0xB2), HashFilled(0xB1), 120, 8);
  std::vector<TBytes> records = {Payload(first), Payload(second)};
  // Resizing to 149 fills indexes 3-149 with icons, so the next push lands at index 150.
  records.resize(150 - 1, IconPayload());
  const TValidate40x4 v4 =
      Validate4(S, {Reward(0, V1, 1), Reward(1, V2, 2), Reward(0, R, 3), Reward(1, S, 4)}, 1);
  records.push_back(Payload(v4));
  // The third block links back to the validate4 record's hash.
  const TBlock third = Block(V1, HashFilled(0xB3), v4.Hash(), 151, 9);
  records.push_back(Payload(third));
  Apply(records);

  const TTransactionInfo firstInfo = Cache().GetTransactionInfo(1);
  EXPECT_EQ(firstInfo.TxType, "block");
  EXPECT_EQ(firstInfo.No, 0u);
  EXPECT_EQ(firstInfo.AddressFrom, Zero);
  EXPECT_EQ(firstInfo.AddressTo, V1.ToString());
  EXPECT_EQ(firstInfo.Amount, 7u);
  EXPECT_EQ(firstInfo.IndexFrom, 0u);
  EXPECT_EQ(firstInfo.IndexTo, 99u);
  EXPECT_EQ(firstInfo.Hash, HashFilled(0xB1).ToText());
  // A block's IndexFrom is the previous block's IndexTo plus one: 0 for the first, 99+1=100 for
  // the second, and 151+1=152 after the validate4 record.
  EXPECT_EQ(Cache().GetTransactionInfo(2).IndexFrom, 100u);
  EXPECT_EQ(Cache().GetTransactionInfo(151).IndexFrom, 152u);

  // Found by block hash; Id is the store index, 2.
  const TBlockInfo info = Cache().GetBlockInfo(HashFilled(0xB2));
  TBlockInfo expected;
  expected.Id = 2;
  expected.Nonce = 77;
  expected.IndexTo = 120;
  expected.DateTime = second.Date;
  expected.Address = Hex(V2);
  expected.Reward = 8;
  expected.StakeAmount = 123456;
  expected.PrevHash = HashFilled(0xB1).ToText();
  expected.Hash = HashFilled(0xB2).ToText();
  EXPECT_EQ(info, expected);
  // The validate4 record's hash also resolves as a block, with IndexTo 151.
  EXPECT_EQ(Cache().GetBlockInfo(v4.Hash()).IndexTo, 151u);
}

TEST_F(CacheViewsTest, LastBlock) {
  // Before any block, the last block is a default TBlock.
  EXPECT_EQ(Cache().GetLastBlock().ToBytes(), TBlock{}.ToBytes());
  const TBlock block = Block(V1, HashFilled(0xB1), THashValue{}, 0, 7);
  Apply({Payload(block)});
  EXPECT_EQ(Cache().GetLastBlock().ToBytes(), block.ToBytes());
  // Appended without an update; the Apply below applies these together with the validate4 record.
  std::vector<TBytes> icons(148, IconPayload());
  Append(icons);  // indexes 2-149
  const TValidate40x4 v4 =
      Validate4(S, {Reward(0, V1, 1), Reward(1, V2, 2), Reward(0, R, 3), Reward(1, S, 4)}, 1);
  Apply({Payload(v4)});  // index 150
  // A validate4 record as the last block yields a TBlock with only IndexTo 151 and its hash set.
  TBlock expected{};
  expected.Data.IndexTo = 151;
  expected.Data.Hash = v4.Hash();
  EXPECT_EQ(Cache().GetLastBlock().ToBytes(), expected.ToBytes());
}

TEST_F(CacheViewsTest, LastBlockHashThatNamesNoBlockIsCorruption) {
  const TTransfer tx = Transfer(S, R, 0, 1, 1, 1);
  Apply({Payload(tx), Payload(Block(V1, HashFilled(0xB1), THashValue{}, 1, 7))});
  // The test treats the last 32 bytes of the saved image as the last block hash and overwrites
  // them in each case.
  TBytes image = Cache().SaveToBytes();
  FCache.reset();
  RemoveCacheFiles();
  const struct {
    const char* Name;
    THashValue Last;
  } cases[] = {{"hash not entered", HashFilled(0xCC)}, {"hash of a transfer", tx.Hash()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::memcpy(image.data() + image.size() - 32, c.Last.Data, 32);
    {
      // Written under the cache file name, so OpenCache loads this image.
      std::ofstream out(std::filesystem::path(DataPath()) / "cache.1", std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    TCache& cache = OpenCache();
    try {
      // The stored hash names nothing in the store or names a transfer, and both cases are
      // expected to raise Blockchain corrupted.
      cache.GetLastBlock();
      FAIL() << "no exception";
    } catch (const ERequireException& e) {
      EXPECT_STREQ(e.what(), "Blockchain corrupted");
    }
    FCache.reset();
    RemoveCacheFiles();
  }
}

TEST_F(CacheViewsTest, LookupsByIndexAndHash) {
  const TTransfer tx = Transfer(S, R, 0, 1, 1, 1);
  std::vector<TBytes> records = {Payload(tx), IconPayload()};
  // Resizing to 9 fills indexes 3-9 with unknown type 0x70; with the mint at 0, the store holds 10
  // records.
  records.resize(9, Payload(0x70, TBytes(3, 3)));
  Apply(records);  // a store of 10 records
  EXPECT_EQ(Cache().GetTransactionInfo(1).Hash, tx.Hash().ToText());
  EXPECT_EQ(Cache().GetTransactionInfo(tx.Hash()).Id, 1u);
  EXPECT_EQ(Cache().GetTransactionInfo(0).TxType, "mint");
  // Past the end (10), -1, the icon at 2 and the unknown type at 9 all raise Not found; -2 instead
  // raises Bad index below.
  for (const int64_t index : {int64_t{10}, int64_t{-1}, int64_t{2}, int64_t{9}}) {
    SCOPED_TRACE(index);
    try {
      Cache().GetTransactionInfo(index);
      FAIL() << "no exception";
    } catch (const ENotFoundError& e) {
      EXPECT_STREQ(e.what(), "Not found");
    }
  }
  try {
    Cache().GetTransactionInfo(-2);
    FAIL() << "no exception";
  } catch (const ERequireException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Bad index (", 0), 0u);
  }
  EXPECT_THROW(Cache().GetTransactionInfo(HashFilled(0x77)), ENotFoundError);
  EXPECT_THROW(Cache().GetBlockInfo(HashFilled(0x77)), ENotFoundError);
  TBlockInfo onlyId;
  onlyId.Id = 1;
  // A hash of a non-block record gives a block view with only Id set.
  EXPECT_EQ(Cache().GetBlockInfo(tx.Hash()), onlyId);
}

TEST_F(CacheViewsTest, PagesOfBlocks) {
  // Blocks land at indexes 10, 20 and 30, each with IndexTo one less than its index.
  std::vector<TBytes> records(9, IconPayload());  // indexes 1-9
  records.push_back(Payload(Block(V1, HashFilled(10), THashValue{}, 9, 1)));
  records.resize(19, IconPayload());
  records.push_back(Payload(Block(V1, HashFilled(20), HashFilled(10), 19, 1)));
  records.resize(29, IconPayload());
  records.push_back(Payload(Block(V1, HashFilled(30), HashFilled(20), 29, 1)));
  Apply(records);
  auto ids = [&](int64_t skip, int64_t count) {
    std::vector<uint64_t> result;
    for (const TBlockInfo& info : Cache().GetLastBlocksInfo(skip, count)) result.push_back(info.Id);
    return result;
  };
  struct Case {
    int64_t Skip, Count;
    std::vector<uint64_t> Expected;
  };
  // Newest first; a count of zero or less gives nothing even with a negative skip, and neither the
  // largest skip nor the largest count overflows.
  const Case cases[] = {
      {0, 20, {30, 20, 10}},
      {1, 1, {20}},
      {3, 5, {}},
      {0, 0, {}},
      {-1, 0, {}},
      {0, -5, {}},
      {std::numeric_limits<int64_t>::max(), 1, {}},
      {std::numeric_limits<int64_t>::min(), 0, {}},
      {0, std::numeric_limits<int64_t>::max(), {30, 20, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Skip << ", " << c.Count);
    EXPECT_EQ(ids(c.Skip, c.Count), c.Expected);
  }
  // A negative skip with a positive count is refused rather than returning an empty page.
  EXPECT_THROW(Cache().GetLastBlocksInfo(-1, 1), EArgumentOutOfRangeException);
  EXPECT_THROW(Cache().GetLastBlocksInfo(std::numeric_limits<int64_t>::min(), 1),
               EArgumentOutOfRangeException);
}

TEST_F(CacheViewsTest, EnumTxnsNewestFirst) {
  const TTransfer tx = Transfer(S, R, 0, 1, 1, 1);
  // The mint is at 0 from SetUp, so the icon lands at 1 and the transfer at 2.
  Apply({IconPayload(), Payload(tx)});  // mint, icon, transfer at 0, 1, 2
  std::vector<std::string> seen;
  // The icon has no view and is skipped, and the walk runs newest first.
  Cache().EnumTxns([&](const TTransactionInfo& info, bool&) { seen.push_back(info.TxType); });
  EXPECT_EQ(seen, (std::vector<std::string>{"transfer", "mint"}));
  seen.clear();
  Cache().EnumTxns([&](const TTransactionInfo& info, bool& doContinue) {
    seen.push_back(info.TxType);
    doContinue = false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"transfer"});
}

TEST_F(CacheViewsTest, EnumTxnsWalksEveryChunk) {
  std::vector<TBytes> records;
  for (uint32_t no = 1; no <= 2600; ++no)
    records.push_back(no % 100 == 0 ? IconPayload() : Payload(Transfer(S, R, 0, no, 0, no)));
  Apply(records);
  std::vector<uint64_t> ids;
  Cache().EnumTxns([&](const TTransactionInfo& info, bool&) { ids.push_back(info.Id); });
  ASSERT_EQ(ids.size(), 2600u - 26 + 1);
  EXPECT_EQ(ids.front(), 2599u);  // 2600 is an icon
  EXPECT_EQ(ids.back(), 0u);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  size_t calls = 0;
  Cache().EnumTxns([&](const TTransactionInfo& info, bool& doContinue) {
    ++calls;
    // The walk continues while Id is above 1500; the call for 1499 is still counted before the
    // stop.
    doContinue = info.Id > 1500;
  });
  // Transfers 2599 down to 1501 (icons at 1600, ..., 2500 skipped), then 1499 (1500 is an
  // icon), which stops the walk.
  EXPECT_EQ(calls, (2599u - 1501 + 1) - 10 + 1);
}

}  // namespace
}  // namespace veltra::test::cache
