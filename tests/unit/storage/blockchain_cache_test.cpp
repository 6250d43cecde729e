// State cache: the per-address records, the queries, and the effects of every record type.

#include <cmath>
#include <limits>

#include "unit/storage/blockchain_cache_test_support.h"

namespace veltra::test::cache {
namespace {

constexpr uint64_t Max64 = std::numeric_limits<uint64_t>::max();

const TAddress V3 = AddressFilled(0x63);
const TAddress V4 = AddressFilled(0x64);

// ---- TAssets and TOut -------------------------------------------------------------------

TEST(CacheData, SequenceNumbers) {
  TAssets a;
  EXPECT_EQ(a.IncNo(), 1u);
  EXPECT_EQ(a.IncNo(), 2u);
  a.SetNo(7);
  EXPECT_EQ(a.IncNo(), 8u);
  a.SetNo(3);
  EXPECT_EQ(a.No, 3u);
  EXPECT_EQ(a.No2, 8u);
  EXPECT_EQ(a.IncNo(), 9u);

  TAssets wrap;
  wrap.StakingDec(1);
  EXPECT_EQ(wrap.Staking, Max64);
}

TEST(CacheData, MinNoTakesZeroThenReplacesIt) {
  TOut out;
  out.MinNo(5);
  out.MinNo(0);
  EXPECT_EQ(out.No, 0u);
  out.MinNo(3);
  EXPECT_EQ(out.No, 3u);
  out.StakingInc(4);
  out.UnstakingInc(6);
  EXPECT_EQ(out.Stake, 4u);
  EXPECT_EQ(out.Unstaking, 6u);
}

TEST(CacheData, BalancesWrap) {
  TCache::TBalancesCache balances(5000);
  EXPECT_EQ(balances.IncTokenBalance(0, S, 5), 5u);
  EXPECT_EQ(balances.DecTokenBalance(0, S, 7), Max64 - 1);
  EXPECT_EQ(balances.Balance(0, S), Max64 - 1);
  EXPECT_EQ(balances.IncTokenBalance(0, S, 3), 1u);
}

// ---- arithmetic -------------------------------------------------------------------------

struct ExRateCase {
  uint64_t Amount;
  uint8_t Digits;
  uint64_t Liquidity;
  double Expected;
};

TEST(CacheArithmetic, LiquidityExchangeRate) {
  const ExRateCase cases[] = {
      {1000, 2, 500000000, 0.5},         // a worked example: p = 10^6, d = 10^9
      {1, 8, 3, 3.0},                    // p = 1
      {3, 0, 100000000, 1.0 / 3.0},      // p = 10^8
      {5, 9, 100, 0.0},                  // Digits above 8: no divisor
      {5, 255, 100, 0.0},                //
      {0, 2, 100, 0.0},                  // Amount 0: no divisor
      {uint64_t{1} << 63, 7, 100, 0.0},  // 2^63 x 10 wraps to 0
      {(uint64_t{1} << 62) + 1, 6, 1,
       1.0 / 4611686018427388004.0},  // x 100 wraps to 100 + 2^62 * 100 mod 2^64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Amount << " " << int(c.Digits) << " " << c.Liquidity);
    const double rate = TCache::LiquidityExRate(c.Amount, c.Digits, c.Liquidity);
    if (c.Amount == (uint64_t{1} << 62) + 1) {
      const uint64_t d = c.Amount * 100;  // wraps
      EXPECT_EQ(rate, 1.0 / static_cast<double>(d));
    } else {
      EXPECT_EQ(rate, c.Expected);
    }
  }
}

TEST(CacheArithmetic, BurnCreditTruncatesAndSaturates) {
  struct Case {
    uint64_t Amount;
    double Rate;
    uint64_t Expected;
  };
  const Case cases[] = {
      {200, 0.5, 100},      {3, 0.5, 1},  // truncated toward zero
      {5, 0.0, 0},          {5, std::nan(""), 0},
      {5, -2.0, 0},         {5, std::numeric_limits<double>::infinity(), Max64},
      {Max64, 1e10, Max64}, {uint64_t{1} << 62, 3.0, uint64_t{3} << 62},  // fits 64 unsigned bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Amount << " x " << c.Rate);
    EXPECT_EQ(TCache::BurnCredit(c.Amount, c.Rate), c.Expected);
  }
}

// ---- queries ----------------------------------------------------------------------------

TEST_F(CacheTest, QueriesOfUnseenAddressesAnswerZeroAndAddNothing) {
  Append({Payload(Mint(S, "VLT", 1000, 0, 0))});
  TCache& cache = OpenCache();
  const int64_t balances = cache.Balances().Count();
  const int64_t assets = cache.Assets().Count();
  const TAddress unseen = AddressFilled(0xEE);
  EXPECT_EQ(cache.GetBalance(unseen, 0), 0u);
  EXPECT_EQ(cache.GetBalance(S, 12345), 0u);
  EXPECT_EQ(cache.GetStakingBalance(unseen), 0u);
  EXPECT_EQ(cache.GetAvailableBalance(unseen), 0u);
  EXPECT_EQ(cache.GetRewardBalance(unseen), 0u);
  EXPECT_EQ(cache.GetStakingDate(unseen), 0);
  EXPECT_EQ(cache.GetNo(unseen), 0u);
  EXPECT_EQ(cache.GetTransactionIndexByHash(HashFilled(1)), -1);
  EXPECT_EQ(cache.GetTokenTicker(999), "");
  EXPECT_EQ(cache.Balances().Count(), balances);
  EXPECT_EQ(cache.Assets().Count(), assets);

  // The sequence-number operations change the state on purpose.
  EXPECT_EQ(cache.IncNo(unseen), 1u);
  EXPECT_EQ(cache.IncNo(unseen), 2u);
  EXPECT_EQ(cache.Assets().Count(), assets + 1);
  cache.SetNo(unseen, 7);
  EXPECT_EQ(cache.GetNo(unseen), 7u);
  EXPECT_EQ(cache.IncNo(unseen), 8u);
}

TEST_F(CacheTest, AvailableBalanceWraps) {
  Append({Payload(Mint(S, "VLT", 5, 0, 0)), Payload(Stake(S, 10, 0, 1, 1700000000000))});
  TCache& cache = OpenCache();
  EXPECT_EQ(cache.GetBalance(S, 0), 5u);
  EXPECT_EQ(cache.GetStakingBalance(S), 10u);
  EXPECT_EQ(cache.GetAvailableBalance(S), Max64 - 4);
}

TEST_F(CacheTest, TokenLookupIsExact) {
  Append({Payload(Mint(S, "VLT", 1000, 0, 0, 8, "Veltra"))});
  TCache& cache = OpenCache();
  EXPECT_TRUE(cache.TokenExists("VLT"));
  EXPECT_FALSE(cache.TokenExists("vlt"));
  EXPECT_EQ(cache.GetTokenData("VLT", true).Name, "Veltra");
  try {
    cache.GetTokenData("vlt", true);
    FAIL() << "no exception";
  } catch (const ERequireException& e) {
    EXPECT_STREQ(e.what(), "unknown token");
    EXPECT_EQ(e.Code(), 0);
  }
  EXPECT_EQ(cache.GetTokenData("vlt", false), TToken{});
  ASSERT_EQ(cache.GetTokens().size(), 1u);
  EXPECT_EQ(cache.GetTokens()[0].Ticker, "VLT");
}

// ---- effects of each record type ----------------------------------------------------------

// Genesis at index 0: S holds 1000 native units.
class CacheUpdateTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    Append({Payload(Mint(S, "VLT", 1000, 0, 0))});
    OpenCache();
  }
  TCache& Cache() { return *FCache; }
};

TEST_F(CacheUpdateTest, Transfer) {
  const TTransfer tx = Transfer(S, R, 0, 100, 10, 1);
  Apply({Payload(tx)});
  EXPECT_EQ(Cache().GetBalance(S, 0), 890u);
  EXPECT_EQ(Cache().GetBalance(R, 0), 100u);
  EXPECT_EQ(Cache().GetNo(S), 1u);
  EXPECT_EQ(Cache().GetTransactionIndexByHash(tx.Hash()), 1);
  EXPECT_EQ(Cache().CacheIndex(), 2u);
}

TEST_F(CacheUpdateTest, StakeAndUnstake) {
  Apply({Payload(Stake(S, 500, 10, 1, 111))});
  EXPECT_EQ(Cache().GetBalance(S, 0), 990u);
  EXPECT_EQ(Cache().GetStakingBalance(S), 500u);
  EXPECT_EQ(Cache().GetAvailableBalance(S), 490u);
  EXPECT_EQ(Cache().GetStakingDate(S), 111);
  Apply({Payload(Stake(S, 100, 10, 2, 222))});
  EXPECT_EQ(Cache().GetStakingDate(S), 111);
  EXPECT_EQ(Cache().GetStakingBalance(S), 600u);
  const TUnstake unstake = Stake<TUnstake>(S, 250, 5, 3, 333);
  Apply({Payload(unstake)});
  EXPECT_EQ(Cache().GetStakingBalance(S), 350u);
  EXPECT_EQ(Cache().GetBalance(S, 0), 975u);
  EXPECT_EQ(Cache().GetStakingDate(S), 111);
  EXPECT_EQ(Cache().GetNo(S), 3u);
  EXPECT_EQ(Cache().GetTransactionIndexByHash(unstake.Hash()), 3);
}

TEST_F(CacheUpdateTest, MigrateHasNoFee) {
  Apply({Payload(Migrate(S, R, 300, 4))});
  EXPECT_EQ(Cache().GetBalance(S, 0), 700u);
  EXPECT_EQ(Cache().GetBalance(R, 0), 300u);
  EXPECT_EQ(Cache().GetNo(S), 4u);
}

TEST_F(CacheUpdateTest, MintAtIndex42) {
  std::vector<TBytes> filler(41, IconPayload());
  Append(filler);
  const TMint mint = Mint(S, "GOLD", 5000, 10, 1, 3, "Gold");
  Apply({Payload(mint)});
  const TToken token = Cache().GetTokenData("GOLD", true);
  EXPECT_EQ(token.Id, 42u);
  EXPECT_EQ(token.Name, "Gold");
  EXPECT_EQ(token.Digits, 3);
  EXPECT_EQ(token.ExRate, 0.0);
  EXPECT_EQ(token.Description, "Description of GOLD");
  EXPECT_EQ(token.IconURL, "https://icons/GOLD");
  EXPECT_EQ(token.AddressOwner, S);
  EXPECT_EQ(Cache().GetBalance(S, 42), 5000u);
  EXPECT_EQ(Cache().GetBalance(S, 0), 990u);
  EXPECT_EQ(Cache().GetTokenTicker(42), "GOLD");
  EXPECT_EQ(Cache().GetTransactionIndexByHash(mint.Hash()), 42);
  EXPECT_EQ(Cache().GetNo(S), 1u);
}

TEST_F(CacheUpdateTest, LiquidityMintAndBurn) {
  Apply({Payload(Mint(R, "PAD", 1, 0, 0))});                       // index 1: some other token first
  Apply({Payload(LiquidityMint(S, "SLV", 1000, 2, 400, 10, 1))});  // index 2
  EXPECT_DOUBLE_EQ(Cache().GetTokenData("SLV", true).ExRate, 400.0 / 1e9);
  EXPECT_EQ(Cache().GetBalance(S, 0), 1000u - 10 - 400);
  EXPECT_EQ(Cache().GetBalance(S, 2), 1000u);
}

TEST_F(CacheUpdateTest, BurnCreditsAtTheExchangeRate) {
  // A worked example: Amount 1000, Digits 2, Liquidity 500,000,000 gives 0.5.
  Apply({Payload(Transfer(S, R, 0, 0, 0, 1))});  // index 1
  Append({Payload(Mint(R, "RICH", 1, 0, 0))});   // index 2
  TCache& cache = Cache();
  cache.Update();
  // Fund S with enough native units for the liquidity.
  Apply({Payload(FeeValidate(S, 500000000, 2))});  // index 3
  const TLiquidityMint mint = LiquidityMint(S, "SLV", 1000, 2, 500000000, 0, 3);
  Apply({Payload(mint)});  // index 4
  EXPECT_EQ(cache.GetTokenData("SLV", true).ExRate, 0.5);
  const uint64_t nativeBefore = cache.GetBalance(S, 0);
  const TBurn burn = Burn(S, 4, 200, 10, 4);
  Apply({Payload(burn)});
  EXPECT_EQ(cache.GetBalance(S, 4), 800u);
  EXPECT_EQ(cache.GetBalance(S, 0), nativeBefore + 100 - 10);
  EXPECT_EQ(cache.GetNo(S), 4u);
  EXPECT_EQ(cache.GetTransactionIndexByHash(burn.Hash()), 5);
}

TEST_F(CacheUpdateTest, BlockRecord) {
  const TBlock block = Block(V1, HashFilled(0xB1), THashValue{}, 0, 70);
  Apply({Payload(block)});
  EXPECT_EQ(Cache().GetBalance(V1, 0), 70u);
  EXPECT_EQ(Cache().GetRewardBalance(V1), 70u);
  EXPECT_EQ(Cache().GetNo(V1), 0u);
  ASSERT_EQ(Cache().Blocks().Count(), 1);
  EXPECT_EQ(Cache().Blocks()[0], 1);
  EXPECT_EQ(Cache().GetLastBlockHash(), HashFilled(0xB1));
  EXPECT_EQ(Cache().GetTransactionIndexByHash(HashFilled(0xB1)), 1);
}

TEST_F(CacheUpdateTest, ValidationRecords) {
  const TValidate40x4 v4 =
      Validate4(S, {Reward(0, V1, 1), Reward(1, V2, 2), Reward(0, V3, 3), Reward(1, V1, 4)}, 5);
  const TValidate40 v40 = Validate40(S, Reward(0, V4, 9), 6);
  const TValidate fee = FeeValidate(V2, 11, 3);
  Apply({Payload(v4), Payload(v40), Payload(fee)});
  EXPECT_EQ(Cache().GetBalance(V1, 0), 5u);
  EXPECT_EQ(Cache().GetRewardBalance(V1), 5u);
  EXPECT_EQ(Cache().GetBalance(V2, 0), 13u);
  EXPECT_EQ(Cache().GetRewardBalance(V2), 13u);
  EXPECT_EQ(Cache().GetBalance(V3, 0), 3u);
  EXPECT_EQ(Cache().Valid4TxCount(), 1);
  EXPECT_EQ(Cache().GetLastBlockHash(), v4.Hash());
  EXPECT_EQ(Cache().GetTransactionIndexByHash(v4.Hash()), 1);
  // The single-reward record credits its address and is not found by hash.
  EXPECT_EQ(Cache().GetBalance(V4, 0), 9u);
  EXPECT_EQ(Cache().GetRewardBalance(V4), 9u);
  EXPECT_EQ(Cache().GetTransactionIndexByHash(v40.Hash()), -1);
  EXPECT_EQ(Cache().GetNo(S), 6u);
  EXPECT_EQ(Cache().GetNo(V2), 3u);
  EXPECT_EQ(Cache().GetTransactionIndexByHash(fee.Hash()), 3);
  EXPECT_TRUE(Cache().Blocks().Items().empty());
}

TEST_F(CacheUpdateTest, RecordsWithoutEffects) {
  const TBytes before = Cache().SaveToBytes();
  Apply({IconPayload({1, 2, 3}), Payload(0x55, TBytes(40, 7)), Payload(16, TBytes{0, 0, 0, 0})});
  TBytes after = Cache().SaveToBytes();
  EXPECT_EQ(Cache().CacheIndex(), 4u);
  // Only the applied count (bytes 1 to 8) differs.
  TBytes expected = before;
  const uint64_t count = 4;
  std::memcpy(expected.data() + 1, &count, 8);
  EXPECT_EQ(after, expected);
}

TEST_F(CacheUpdateTest, LogsOneLinePerCall) {
  std::vector<TBytes> records;
  for (uint32_t i = 0; i < 2499; ++i) records.push_back(Payload(Transfer(S, R, 0, 0, 0, i + 1)));
  Append(records);
  FUI->Clear();
  Cache().Update();
  EXPECT_EQ(CountLines("Updating cache from 1 to 2500"), 1u);
  EXPECT_EQ(CountLines("Updating cache from"), 1u);
  EXPECT_EQ(Cache().CacheIndex(), 2500u);
  EXPECT_EQ(Cache().GetNo(S), 2499u);
  FUI->Clear();
  Cache().Update();
  EXPECT_EQ(CountLines("Updating cache from 2500 to 2500"), 1u);
}

// ---- records that cannot be applied ------------------------------------------------------

struct RefusedCase {
  const char* Name;
  std::vector<TBytes> Records;  // applied after the genesis; the last one is refused
  const char* Message;          // nullptr: any message
};

std::vector<RefusedCase> RefusedCases() {
  const TTransfer tx = Transfer(S, R, 0, 100, 10, 1);
  return {
      {"RepeatedHash", {Payload(tx), Payload(tx)}, "Duplicates not allowed"},
      {"BlockWithARepeatedHash",
       {Payload(tx), Payload(Block(V1, tx.Hash(), THashValue{}, 0, 70))},
       "Duplicates not allowed"},
      {"Validate4WithARepeatedHash",
       {Payload(Validate4(S, {Reward(0, V1, 1), Reward(0, V2, 1), Reward(0, V3, 1), Reward(0, V4, 1)}, 2)),
        Payload(Validate4(S, {Reward(0, V1, 1), Reward(0, V2, 1), Reward(0, V3, 1), Reward(0, V4, 1)}, 2))},
       "Duplicates not allowed"},
      {"RepeatedTicker",
       {Payload(Transfer(S, R, 0, 5, 1, 1)), Payload(Mint(R, "VLT", 10, 1, 7))},
       "Duplicates not allowed"},
      {"MintWithARepeatedHash",
       {Payload(Mint(R, "AAA", 10, 1, 7)), Payload(Mint(R, "AAA", 10, 1, 7))},
       "Duplicates not allowed"},
      {"BurnOfNoToken", {Payload(Burn(S, 77, 1, 1, 3))}, "unknown token"},
      {"ShortTransfer", {Payload(TRANSFER_TRANSACTION, TBytes(100, 1))}, nullptr},
      {"ShortMint", {Payload(MINT_TRANSACTION, TBytes(20, 1))}, nullptr},
      {"ShortValidate40", {Payload(VALIDATE40_TRANSACTION, TBytes(191, 1))}, nullptr},
      {"NoTypeCode", {TBytes{1}}, nullptr},
  };
}

class RefusedRecordTest : public CacheUpdateTest, public testing::WithParamInterface<size_t> {};

TEST_P(RefusedRecordTest, StopsTheStateBeforeIt) {
  const RefusedCase c = RefusedCases()[GetParam()];
  const std::vector<TBytes> before(c.Records.begin(), c.Records.end() - 1);
  if (!before.empty()) Apply(before);
  const TBytes good = Cache().SaveToBytes();
  const uint64_t refused = 1 + before.size();
  Append({c.Records.back()});
  FUI->Clear();
  try {
    Cache().Update();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    if (c.Message) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
  EXPECT_EQ(Cache().CacheIndex(), refused);
  EXPECT_TRUE(Cache().UpdateFailed());
  EXPECT_EQ(CountLines("Cache update exception: "), 1u);
  EXPECT_EQ(CountLines("Cache index: " + std::to_string(refused)), 1u);
  EXPECT_EQ(CountLines("I = 0"), 1u);
  // Nothing of the refused record took effect, also when it is tried again.
  TBytes expected = good;
  std::memcpy(expected.data() + 1, &refused, 8);
  EXPECT_EQ(Cache().SaveToBytes(), expected);
  EXPECT_THROW(Cache().Update(), Exception);
  EXPECT_EQ(Cache().SaveToBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRecordTest, testing::Range<size_t>(0, RefusedCases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return RefusedCases()[info.param].Name;
                         });

TEST_F(CacheUpdateTest, DuplicateHashHasNoDoubleEffects) {
  const TTransfer tx = Transfer(S, R, 0, 100, 10, 1);
  Append({Payload(tx), Payload(tx), Payload(Transfer(S, R, 0, 1, 0, 2))});
  EXPECT_THROW(Cache().Update(), EListError);
  EXPECT_EQ(Cache().CacheIndex(), 2u);
  EXPECT_EQ(Cache().GetBalance(S, 0), 890u);
  EXPECT_EQ(Cache().GetBalance(R, 0), 100u);
  EXPECT_EQ(Cache().GetNo(S), 1u);
  EXPECT_EQ(CountLines("I = 1"), 1u);
}

TEST_F(CacheUpdateTest, RepeatedTickerChangesNothing) {
  Apply({Payload(Transfer(S, R, 0, 100, 10, 1))});
  const TBytes before = Cache().SaveToBytes();
  Append({Payload(Mint(R, "VLT", 10, 1, 7))});
  EXPECT_THROW(Cache().Update(), EListError);
  EXPECT_EQ(Cache().SaveToBytes(), before);
  EXPECT_EQ(Cache().GetNo(R), 0u);
}

// ---- parallel hashing -----------------------------------------------------------------------

std::vector<TBytes> MixedRecords(size_t n, uint32_t seed) {
  std::vector<TBytes> records;
  records.push_back(Payload(Mint(S, "VLT", 1000000000, 0, 0)));
  uint32_t no = 1;
  for (size_t i = 1; i < n; ++i) {
    const TAddress to = AddressFilled(static_cast<uint8_t>((i * 7 + seed) % 200 + 1));
    switch (i % 10) {
      case 3:
        records.push_back(Payload(Stake(S, 5, 1, no++, 1000 + i)));
        break;
      case 5:
        records.push_back(Payload(
            Validate4(S, {Reward(0, to, 1), Reward(1, V1, 2), Reward(0, V2, 3), Reward(1, V3, 4)}, no++)));
        break;
      case 7:
        records.push_back(Payload(Block(to, HashFilled(0), HashFilled(0), i, 3)));
        records.back()[2 + 32] = static_cast<uint8_t>(i);  // distinct block hashes
        records.back()[2 + 33] = static_cast<uint8_t>(i >> 8);
        records.back()[2 + 34] = 0xB0;
        break;
      case 9:
        records.push_back(IconPayload());
        break;
      default:
        records.push_back(Payload(Transfer(S, to, 0, i, 1, no++)));
    }
  }
  return records;
}

TEST_F(CacheTest, ParallelUpdateBuildsTheSequentialState) {
  Append(MixedRecords(3500, 3));
  const TBytes sequential = OpenCache(1).SaveToBytes();
  FCache.reset();
  RemoveCacheFiles();  // rebuild again, on eight threads
  const TBytes parallel = OpenCache(8).SaveToBytes();
  EXPECT_EQ(FCache->CacheIndex(), 3500u);
  EXPECT_EQ(parallel, sequential);
}

TEST_F(CacheTest, ParallelUpdateStopsAtTheSameRecord) {
  std::vector<TBytes> records = MixedRecords(3500, 5);
  records[2345] = records[2344];  // a transfer repeated: refused
  Append(records);
  std::string messages[2];
  TBytes states[2];
  const unsigned workers[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    FCache.reset();
    FCache = std::make_unique<TCache>(FDb.get());
    FCache->SetWorkerCount(workers[k]);
    try {
      FCache->Open();
      FAIL() << "no exception";
    } catch (const Exception& e) {
      messages[k] = e.what();
    }
    EXPECT_EQ(FCache->CacheIndex(), 2345u);
    states[k] = FCache->SaveToBytes();
  }
  EXPECT_EQ(messages[0], "The store cannot be replayed: record 2345: Duplicates not allowed");
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(states[1], states[0]);
}

}  // namespace
}  // namespace veltra::test::cache
