// Proof-of-work helpers and the facade's fee sum.

#include "storage/blockchain_pow.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/crypto_types.h"
#include "unit/storage/blockchain_core_fixture.h"

namespace veltra::test {
namespace {

// Builds a 32-byte hash whose leading bytes are head and whose remaining bytes stay zero.
TBytes Hash(std::initializer_list<uint8_t> head) {
  TBytes h(32, 0);
  std::copy(head.begin(), head.end(), h.begin());
  return h;
}

TEST(ProofOfWork, HashToUInt64ReadsTheFirstEightBytesBigEndian) {
  // The first eight bytes 00 00 00 00 00 00 01 00 read as 0x100 = 256; the ninth byte, 0xFF, lies
  // past the eight that are read and changes nothing.
  EXPECT_EQ(HashToUInt64(Hash({0, 0, 0, 0, 0, 0, 1, 0, 0xFF})), 256u);
  EXPECT_GE(HashToUInt64(Hash({0xFF})), 0xFF00000000000000ULL);
  EXPECT_EQ(HashToUInt64(Hash({1, 2, 3, 4, 5, 6, 7, 8})), 0x0102030405060708ULL);
  EXPECT_EQ(HashToUInt64(TBytes{0xAB}), 0xAB00000000000000ULL) << "a short hash reads as zero-padded";
}

TEST(ProofOfWork, ReverseBytes) {
  const uint8_t source[4] = {1, 2, 3, 4};
  uint8_t destination[4] = {};
  ReverseBytes(source, 4, destination);
  EXPECT_EQ(TBytes(destination, destination + 4), (TBytes{4, 3, 2, 1}));
}

TEST(ProofOfWork, TargetGrowsWithTheStakeAndWraps) {
  // The target is the stake plus 0xFFF0000000 (1099243192320), so a zero stake gives that constant
  // alone.
  EXPECT_EQ(GetTarget(0), 0xFFF0000000ULL);
  EXPECT_EQ(GetTarget(100000000000ULL), 100000000000ULL + 1099243192320ULL);
  // A stake of 2^64 - 0xFFF0000000 wraps the sum to exactly 0, which leaves the target
  // unreachable.
  EXPECT_EQ(GetTarget(0 - 0xFFF0000000ULL), 0u) << "and no hash lies below 0";
}

TEST(ProofOfWork, TheNextBlockStartsAfterTheLastAndNeverWrapsToTheFirstRecord) {
  constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
  // A true first argument means there is no block, so the start is 0 whatever IndexTo holds.
  EXPECT_EQ(NextBlockStart(true, 0), 0u);
  EXPECT_EQ(NextBlockStart(true, 99), 0u) << "without a block the IndexTo read means nothing";
  EXPECT_EQ(NextBlockStart(false, 0), 1u);
  EXPECT_EQ(NextBlockStart(false, 99), 100u);
  // Otherwise the start is IndexTo + 1, held at the largest value instead of wrapping to 0.
  EXPECT_EQ(NextBlockStart(false, largest - 1), largest);
  EXPECT_EQ(NextBlockStart(false, largest), largest) << "past every record, not record 0";
}

TEST(ProofOfWork, MiningHashIsSha256OfTheNonceAndTheData) {
  EXPECT_EQ(THashValue(GetMiningHash(1, {})).ToText(),
            "7c9fa136d4413fa6173637e883b6998d32e1d675f88cddff9dcbcf331820f4b8");
  const TBytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(THashValue(GetMiningHash(42, abc)).ToText(),
            "6488c64508ed7629ed0a6e911ba68812b95cbfb5581c861a0245f7920457ec63");
}

TEST_F(LedgerTest, SumFeeCountsMintsTransfersStakesAndUnstakesOnly) {
  TMintFields mint;
  mint.Fee = 7;
  TMintFields freeMint = GenesisMint();
  TMintFields liquidity = SilverMint();
  TBlockData block;
  // A block's Reward is not a fee, so 99 must not show up in any sum.
  block.Reward = 99;
  const uint64_t four[4] = {1, 2, 3, 4};
  struct TCase {
    const char* Name;
    TBytes Batch;
    uint64_t Expected;
  } cases[] = {
      {"empty", {}, 0},
      {"transfer, burn and stake",
       Concat({TransferRecord(A(), 1, B().Address, 5, 10000), BurnRecord(A(), 2, 5, 1, 10000),
               StakeRecord(A(), 3, 1, 10000)}),
       20000},
      {"unstake and mint", Concat({UnstakeRecord(A(), 1, 1, 3), MintRecord(A(), mint)}), 10},
      {"first mint without fee", MintRecord(Owner(), freeMint), 0},
      {"liquidity mint", LiquidityMintRecord(B(), liquidity), 0},
      {"blocks, migrations, validations, icons",
       Concat({BlockRecord(A(), block), MigrateRecord(A(), 1, B().Address, 5),
               Validate40Record(A(), 1, HashFilled(1), B().Address, 0),
               Validate40x4Record(A(), 1, HashFilled(1), B().Address, four),
               ValidateRecord(A(), 1, HashFilled(1), 5), IconRecord(ValidPng()), UnknownRecord(10)}),
       0},
      {"wrapping",
       Concat({TransferRecord(A(), 1, B().Address, 5, 0 - uint64_t{1}), StakeRecord(A(), 2, 1, 2)}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Core().SumFee(c.Batch), c.Expected) << c.Name;
}

TEST_F(LedgerTest, SumFeeRefusesAMalformedBatchAndLogsWhereItStopped) {
  TBytes batch = TransferRecord(A(), 1, B().Address, 5, 10000);
  TBytes cut = MintRecord(A(), TMintFields{});
  // After cutting the record, its 4-byte length prefix is rewritten to match, so the batch stays
  // framed and only the mint's own fields overrun.
  cut.resize(cut.size() - 70);  // the mint's texts and fields run past its body
  const uint32_t length = static_cast<uint32_t>(cut.size() - 4);
  std::memcpy(cut.data(), &length, 4);
  Append(batch, cut);
  EXPECT_THROW(Core().SumFee(batch), ERangeError);
  // Before throwing, SumFee logs its partial sum, which is the transfer's 10000, together with the
  // offsets where reading stopped.
  EXPECT_TRUE(Logged("!! Result: 10000"));
  EXPECT_TRUE(Logged("!! Offset: 170"));
  EXPECT_TRUE(Logged("!! _Offset: 172"));
  TBytes past = TransferRecord(A(), 1, B().Address, 5, 10000);
  // Dropping the last byte leaves the length prefix claiming one byte more than the batch holds.
  past.pop_back();
  EXPECT_THROW(Core().SumFee(past), ERangeError);
}

}  // namespace
}  // namespace veltra::test
