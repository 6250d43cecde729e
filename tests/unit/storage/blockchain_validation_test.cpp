// Batch validation through the facade's three batch operations: every rule and its
// message, the option bits, sums that must not wrap, repeats the state cannot take, blocks,
// icons, and the parallel signature checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "storage/blockchain_pow.h"
#include "unit/storage/blockchain_core_fixture.h"

namespace veltra::test {
namespace {

// Selects which of the facade's three batch entry points a case runs. Cases default to Validation,
// so Transaction and Raw cases are there to show where those paths behave differently from
// DoValidation.
enum class TOp { Validation, Transaction, Raw };

// Gives the facade method's name for a failure message, so a failing parametrized case shows which
// entry point refused or passed. The trailing empty return is reached only for a value outside the
// three enumerators.
const char* OpName(TOp op) {
  switch (op) {
    case TOp::Validation:
      return "DoValidation";
    case TOp::Transaction:
      return "DoTransaction";
    case TOp::Raw:
      return "WriteRawData";
  }
  return "";
}

// Hands the batch to the facade's operation op.
void RunOp(TBlockchainCore& core, TOp op, const TBytes& batch) {
  // The operations' results are dropped here. Callers see only the exception, which ErrorOf turns
  // into its message.
  switch (op) {
    case TOp::Validation:
      core.DoValidation(batch);
      break;
    case TOp::Transaction:
      core.DoTransaction(batch);
      break;
    case TOp::Raw:
      core.WriteRawData(batch);
      break;
  }
}

// One parametrized rule case. Batch is a factory called inside the test after BuildBase, so
// records are signed and numbered against the built ledger rather than when the suite is
// instantiated. Expected is compared exactly with the thrown message.
struct TRuleCase {
  std::string Name;
  std::function<TBytes()> Batch;
  std::string Expected;  // "" when the batch passes
  TOp Op = TOp::Validation;
};

// Lets gtest print a case by its Name instead of dumping the std::function bytes.
void PrintTo(const TRuleCase& c, std::ostream* os) { *os << c.Name; }

// Starts from fields that pass against the built ledger (number 3 follows A's last number) and
// applies change. Each mint case therefore differs from the passing MintPasses record only in what
// its callback alters.
TMintFields Mint(std::function<void(TMintFields&)> change) {
  TMintFields s;
  s.No = 3;  // A's next number
  s.Ticker = "NEW";
  s.Name = "New token";
  change(s);
  return s;
}

// Builds a transfer for sender but signs it with signer's key. When the two differ, the address
// recovered from the signature does not match the sender, which the cases expect as "wrong sign,
// address differs".
TBytes SignedTransferBy(const TAccount& sender, const TAccount& signer) {
  TBytes raw = Signed(TransferOf(3, B().Address, 1, 10000), sender, &signer);
  return raw;
}

// Overwrites the 65 signature bytes with zeros. signOffset counts from the body, so the raw header
// is skipped first. raw must hold at least header plus offset plus 65 bytes.
TBytes ZeroSigned(TBytes raw, size_t signOffset) {
  std::fill(raw.begin() + RAW_HEADER_SIZE + signOffset, raw.begin() + RAW_HEADER_SIZE + signOffset + 65, 0);
  return raw;
}

// Strips the raw header to leave the body that TTransfer::From, TMint::From and the others parse.
// The span points into raw, so raw must outlive it.
std::span<const uint8_t> BodyOf(const TBytes& raw) {
  return std::span<const uint8_t>(raw).subspan(RAW_HEADER_SIZE);
}

// Reward sets for validate40x4 records. Every entry of kFour is nonzero and passes, while
// kOneZero's single zero entry is expected to fail with "wrong amount".
const uint64_t kFour[4] = {1, 2, 3, 4};
const uint64_t kOneZero[4] = {1, 2, 0, 4};

// Every case assumes the state BuildBase leaves behind. The [=] lambdas copy the addresses, so
// each factory can run later, inside the test body.
std::vector<TRuleCase> RuleCases() {
  // A default-constructed address, which transfers, migrations and validate records refuse as
  // "invalid address".
  const TAddress zero{};
  const TAddress& a = A().Address;
  const TAddress& b = B().Address;
  return {
      // transfers
      {"TransferPasses", [=] { return TransferRecord(A(), 3, b, 5); }, ""},
      {"TransferOfZeroPasses", [=] { return TransferRecord(A(), 3, b, 0); }, ""},
      {"TransferToItself", [=] { return TransferRecord(A(), 3, a, 5); }, "match addresses"},
      {"TransferToZeroAddress", [=] { return TransferRecord(A(), 3, zero, 5); }, "invalid address"},
      {"TransferWithoutFee", [=] { return TransferRecord(A(), 3, b, 5, 0); }, "wrong fee"},
      {"TransferBeyondFunds", [=] { return TransferRecord(A(), 3, b, FUNDING); }, "insufficient funds"},
      {"TransferOfTokenBeyondBalance", [=] { return TransferRecord(A(), 3, b, 1001, 10000, GOLD_ID); },
       "insufficient funds"},
      {"TransferOfTokenWithinBalance", [=] { return TransferRecord(A(), 3, b, 1000, 10000, GOLD_ID); }, ""},
      {"TransferOfUnknownToken", [=] { return TransferRecord(A(), 3, b, 1, 10000, 999); },
       "insufficient funds"},
      // signatures
      {"SignedByAnotherKey", [=] { return SignedTransferBy(A(), B()); }, "wrong sign, address differs"},
      {"ZeroSignatureOfTransfer",
       [=] { return ZeroSigned(TransferRecord(A(), 3, b, 5), TTransfer::SignOffset); },
       "wrong sign, can not recover"},
      {"BadSignatureSkippedByDoTransaction", [=] { return SignedTransferBy(A(), B()); }, "",
       TOp::Transaction},
      {"BadSignatureSkippedByWriteRawData", [=] { return SignedTransferBy(A(), B()); }, "", TOp::Raw},
      // mints
      {"MintPasses", [=] { return MintRecord(A(), Mint([](auto&) {})); }, ""},
      {"MintOfKnownTicker", [=] { return MintRecord(A(), Mint([](auto& s) { s.Ticker = "GOLD"; })); },
       "duplicate token"},
      {"MintOfTickerDifferingInCase",
       [=] { return MintRecord(A(), Mint([](auto& s) { s.Ticker = "Gold"; })); }, ""},
      {"MintOfNothing", [=] { return MintRecord(A(), Mint([](auto& s) { s.Amount = 0; })); }, "wrong amount"},
      {"MintWithoutFeeOnStore", [=] { return MintRecord(A(), Mint([](auto& s) { s.Fee = 0; })); },
       "wrong fee"},
      {"MintNameTooShort", [=] { return MintRecord(A(), Mint([](auto& s) { s.Name = "ab"; })); },
       "invalid token name length"},
      {"MintNameOf32", [=] { return MintRecord(A(), Mint([](auto& s) { s.Name = std::string(32, 'n'); })); },
       ""},
      {"MintNameOf33", [=] { return MintRecord(A(), Mint([](auto& s) { s.Name = std::string(33, 'n'); })); },
       "invalid token name length"},
      {"MintNameCountsUtf16Units",  // three characters beyond the basic plane: six units
       [=] { return MintRecord(A(), Mint([](auto& s) { s.Name = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"; })); },
       ""},
      {"MintTickerTooLong", [=] { return MintRecord(A(), Mint([](auto& s) { s.Ticker = "ABCDEFGHI"; })); },
       "invalid token ticker length"},
      {"MintDescriptionTooShort",
       [=] { return MintRecord(A(), Mint([](auto& s) { s.Description = "123456789"; })); },
       "invalid token description length"},
      {"MintIconUrlTooLong",
       [=] { return MintRecord(A(), Mint([](auto& s) { s.IconURL = std::string(129, 'u'); })); },
       "invalid token icon URL length"},
      {"MintBeyondFeeFunds", [=] { return MintRecord(Stranger(), Mint([](auto& s) { s.No = 1; })); },
       "insufficient funds"},
      // liquidity mints
      {"LiquidityMintPasses",
       [=] { return LiquidityMintRecord(A(), Mint([](auto& s) { s.Liquidity = 1000; })); }, ""},
      {"LiquidityMintWithoutFee",
       [=] {
         // Liquidity is set to 1 so that the missing fee is the only rule this liquidity mint
         // breaks.
         return LiquidityMintRecord(A(), Mint([](auto& s) {
                                      s.Fee = 0;
                                      s.Liquidity = 1;
                                    }));
       },
       "wrong fee"},
      {"LiquidityMintBeyondAvailable",  // the stake of A is not available
       [=] { return LiquidityMintRecord(A(), Mint([](auto& s) { s.Liquidity = FUNDING - A_STAKE; })); },
       "not enough VLT"},
      {"TwoLiquidityMintsTogetherBeyondFunds",
       [=] {
         // Each mint fits A's available balance (funding minus stake) on its own. The refusal
         // comes from summing both across the batch. The second mint takes its own ticker and
         // number 4, so neither "duplicate token" nor the sequence rule fires first.
         const uint64_t half = (FUNDING - A_STAKE) / 2;
         return Concat({LiquidityMintRecord(A(), Mint([&](auto& s) { s.Liquidity = half; })),
                        LiquidityMintRecord(A(), Mint([&](auto& s) {
                                              s.Liquidity = half;
                                              s.Ticker = "NEW2";
                                              s.No = 4;
                                            }))});
       },
       "insufficient funds"},
      // burns
      {"BurnWithLiquidityPasses", [=] { return BurnRecord(B(), 3, SLV_ID, 200, 10000); }, ""},
      {"BurnOfTokenWithoutLiquidity", [=] { return BurnRecord(A(), 3, GOLD_ID, 10, 10000); },
       "the token has no liquidity"},
      {"BurnOfNativeCoin", [=] { return BurnRecord(A(), 3, 0, 10, 10000); }, "the token has no liquidity"},
      {"BurnOfUnknownTokenId", [=] { return BurnRecord(A(), 3, 999, 10, 10000); }, "not enough tokens"},
      {"BurnBeyondBalance", [=] { return BurnRecord(B(), 3, SLV_ID, 1001, 10000); }, "not enough tokens"},
      {"BurnOfNothing", [=] { return BurnRecord(B(), 3, SLV_ID, 0, 10000); }, "wrong amount"},
      {"BurnWithoutFee", [=] { return BurnRecord(B(), 3, SLV_ID, 1, 0); }, "wrong fee"},
      // stakes
      {"StakeOfZeroPasses", [=] { return StakeRecord(A(), 3, 0); }, ""},
      {"StakeWithoutFee", [=] { return StakeRecord(A(), 3, 5, 0); }, "wrong fee"},
      {"StakeBeyondAvailable", [=] { return StakeRecord(A(), 3, FUNDING - A_STAKE); }, "insufficient funds"},
      {"UnstakeWithinStake", [=] { return UnstakeRecord(A(), 3, A_STAKE); }, ""},
      {"UnstakeOfNothing", [=] { return UnstakeRecord(A(), 3, 0); }, "wrong amount"},
      {"UnstakeWithoutFee", [=] { return UnstakeRecord(A(), 3, 5, 0); }, "wrong fee"},
      {"UnstakeBeyondStake", [=] { return UnstakeRecord(A(), 3, A_STAKE + 1); }, "insufficient staking"},
      {"UnstakeBeyondStakeSkippedByWriteRawData", [=] { return UnstakeRecord(A(), 3, A_STAKE + 1); }, "",
       TOp::Raw},
      {"StakeEarlierInBatchCoversUnstake",
       [=] {
         // The stake of 5 raises A's staking to A_STAKE + 5 before the unstake is checked. Staking
         // changes therefore accumulate in batch order, and the unstake numbered 4 is covered.
         return Concat({StakeRecord(A(), 3, 5), UnstakeRecord(A(), 4, A_STAKE + 5)});
       },
       ""},
      // migrations
      {"MigrationFromOwnerPasses", [=] { return MigrateRecord(Owner(), 4, a, 5); }, ""},
      {"MigrationToOwnerPasses", [=] { return MigrateRecord(A(), 3, Owner().Address, 5); }, ""},
      {"MigrationOfNothing", [=] { return MigrateRecord(Owner(), 4, a, 0); }, "wrong amount"},
      {"MigrationToItself", [=] { return MigrateRecord(Owner(), 4, Owner().Address, 5); }, "match addresses"},
      {"MigrationToZeroAddress", [=] { return MigrateRecord(Owner(), 4, zero, 5); }, "invalid address"},
      {"MigrationBetweenOthers", [=] { return MigrateRecord(A(), 3, b, 5); }, "wrong address"},
      {"MigrationAfterNewOwnerMint",
       [=] {
         // Per the expectations, A's mint named "vlt" makes A the account that migrations may come
         // from. The migration from A to B that follows it in the same batch therefore passes the
         // address rule.
         return Concat({MintRecord(A(), Mint([](auto& s) { s.Name = "vlt"; })), MigrateRecord(A(), 3, b, 5)});
       },
       ""},
      {"MigrationBeforeNewOwnerMint",
       [=] {
         // The same two records in the opposite order. The migration is checked before the mint
         // takes effect, so it is refused, and the mint takes number 4 to follow the migration's
         // 3.
         return Concat({MigrateRecord(A(), 3, b, 5), MintRecord(A(), Mint([](auto& s) {
                                                                  s.Name = "vlt";
                                                                  s.No = 4;
                                                                }))});
       },
       "wrong address"},
      // validation records
      {"Validate40WithZeroRewardPasses", [=] { return Validate40Record(A(), 3, HashFilled(7), b, 0); }, ""},
      {"Validate40WithReward", [=] { return Validate40Record(A(), 3, HashFilled(7), b, 1); }, "wrong amount"},
      {"Validate40ToZeroAddress", [=] { return Validate40Record(A(), 3, HashFilled(7), zero, 0); },
       "invalid address"},
      {"Validate40WithoutTxHash", [=] { return Validate40Record(A(), 3, THashValue{}, b, 0); },
       "invalid txhash"},
      {"Validate40x4Passes", [=] { return Validate40x4Record(A(), 3, HashFilled(7), b, kFour); }, ""},
      {"Validate40x4WithZeroReward", [=] { return Validate40x4Record(A(), 3, HashFilled(7), b, kOneZero); },
       "wrong amount"},
      {"Validate40x4ToZeroAddress", [=] { return Validate40x4Record(A(), 3, HashFilled(7), zero, kFour); },
       "invalid address"},
      {"Validate40x4WithoutTxHash", [=] { return Validate40x4Record(A(), 3, THashValue{}, b, kFour); },
       "invalid txhash"},
      {"FeeValidationWithoutToHash", [=] { return ValidateRecord(A(), 3, THashValue{}, 0); },
       "tohash is empty"},
      {"FeeValidationRewardNotCheckedByDoValidation",
       [=] { return ValidateRecord(A(), 3, HashFilled(1), 5); }, ""},
      {"FeeValidationRewardBelowFees",
       [=] {
         // A's transfer carries a fee of 10000, and C's fee validation, numbered 5 after C's last
         // number 4, claims only 9000. DoTransaction quotes both values in the refusal.
         return Concat({TransferRecord(A(), 3, b, 5), ValidateRecord(C(), 5, HashFilled(1), 9000)});
       },
       "wrong reward VALIDATE_TRANSACTION, Validate.Data.Reward = 9000, SumFee(Bytes) = 10000",
       TOp::Transaction},
      {"FeeValidationRewardEqualToFees",
       [=] {
         return Concat({TransferRecord(A(), 3, b, 5), ValidateRecord(C(), 5, HashFilled(1), 10000)});
       },
       "", TOp::Transaction},
      {"FeeValidationRewardCountsBurnFees",  // the batch's fee sum counts types 17 and 18; SumFee does not
       [=] {
         // A burn with a fee of 10000 and a reward of 0. The message shows the batch's fee sum
         // includes the burn fee, which is why the reward of 0 is refused.
         return Concat({BurnRecord(B(), 3, SLV_ID, 1, 10000), ValidateRecord(C(), 5, HashFilled(1), 0)});
       },
       "wrong reward VALIDATE_TRANSACTION, Validate.Data.Reward = 0, SumFee(Bytes) = 10000",
       TOp::Transaction},
      // types
      {"UnknownType", [=] { return UnknownRecord(10); }, "Unknown transaction type (10)"},
      {"UnknownTypeInWriteRawData", [=] { return UnknownRecord(19); }, "Unknown transaction type (19)",
       TOp::Raw},
      // sequence numbers: C's last number is 4
      {"NumbersFiveSixSeven",
       [=] {
         // C's last stored number is 4, so 5, 6 and 7 each lie above it.
         return Concat(
             {TransferRecord(C(), 5, a, 1), TransferRecord(C(), 6, a, 1), TransferRecord(C(), 7, a, 1)});
       },
       ""},
      {"NumbersSevenFive",
       [=] {
         // 7 before 5 also passes, so numbers within one batch need not rise; both only have to
         // exceed the stored last number.
         return Concat({TransferRecord(C(), 7, a, 1), TransferRecord(C(), 5, a, 1)});
       },
       ""},
      {"NumberFourAgain", [=] { return TransferRecord(C(), 4, a, 1); }, "duplicate transaction"},
      // From the upstream node a number at or below the last one refuses nothing by itself
      // (a cut may fall between two records their batch numbered in reverse order).
      {"NumberFourAgainInWriteRawData", [=] { return TransferRecord(C(), 4, a, 2); }, "", TOp::Raw},
      {"NumberZeroExemptsTheSender",
       [=] {
         // C's 4 alone is refused as a repeat (NumberFourAgain), yet it passes here because a
         // record numbered 0 from C appears later in the same batch. The exemption therefore
         // covers C's records before that record too.
         return Concat({TransferRecord(C(), 4, a, 1), TransferRecord(C(), 0, a, 2)});
       },
       ""},
      // malformed batches
      {"LengthPastTheEnd",
       [=] {
         // Dropping the last byte leaves the header's declared length of 162 one byte longer than
         // what remains, so the reader refuses at offset 0.
         TBytes r = TransferRecord(A(), 3, b, 5);
         r.pop_back();
         return r;
       },
       "raw record at offset 0: length 162 runs past the end of the batch"},
      {"TransferImageCutShort", [=] { return MakeRawRecord(TRANSFER_TRANSACTION, TBytes(100, 1)); },
       "transfer record too short: 100 bytes, needs 160"},
  };
}

// Joins LedgerTest's store and helpers with gtest's parameter access for TRuleCase.
class ValidationRules : public LedgerTest, public ::testing::WithParamInterface<TRuleCase> {};

TEST_P(ValidationRules, RefusesWithTheRuleMessage) {
  BuildBase();
  const TRuleCase& c = GetParam();
  const TBytes batch = c.Batch();
  // The record count is taken after BuildBase so that a refusal can be checked to store nothing.
  const int64_t before = Core().RecordsCount();
  // ErrorOf yields the thrown message, or an empty string when the operation returns, which is
  // what passing cases expect.
  const std::string error = ErrorOf([&] { RunOp(Core(), c.Op, batch); });
  EXPECT_EQ(error, c.Expected) << OpName(c.Op);
  // Refusals are checked on all three operations alike. Each must leave the count unchanged and
  // log under the same "Error in DoValidateTransactions: " prefix.
  if (!c.Expected.empty()) {
    EXPECT_EQ(Core().RecordsCount(), before) << "a refused batch stores nothing";
    // The callers log the refusal as the error (the synchronising side, an HTTP request, a peer).
    EXPECT_TRUE(Logged("Error in DoValidateTransactions: " + c.Expected));
  }
}

// Each generated test is named after its case. Names must therefore be unique and valid identifier
// characters, or instantiation fails.
INSTANTIATE_TEST_SUITE_P(All, ValidationRules, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) { return info.param.Name; });

// The malformed-record messages come from the record readers; only their presence matters.
TEST_F(LedgerTest, UnknownTypeIsAPlainExceptionAndCountIsItsPosition) {
  // Two valid transfers precede the unknown record, so the expected "Count = 2" is the zero-based
  // position of the failing record.
  BuildBase();
  const TBytes batch = Concat(
      {TransferRecord(A(), 3, B().Address, 1), TransferRecord(A(), 4, B().Address, 1), UnknownRecord(10)});
  // The rule exception is caught before the general Exception, so this test fails if the unknown
  // type raises ERequireException. It must raise a plain Exception.
  try {
    Core().DoValidation(batch);
    FAIL() << "no exception";
  } catch (const ERequireException&) {
    FAIL() << "a rule exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown transaction type (10)");
  }
  EXPECT_TRUE(Logged("Count = 2"));
}

// Runs before BuildBase, so the store is empty. The genesis mint fields pass there, but the same
// fields as a liquidity mint with liquidity 1 are still refused with "wrong fee".
TEST_F(LedgerTest, MintWithoutFeePassesOnlyOnAnEmptyStore) {
  TMintFields s = GenesisMint();
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(MintRecord(Owner(), s)); }), "");
  s.Liquidity = 1;
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(LiquidityMintRecord(Owner(), s)); }), "wrong fee");
  BuildBase();
  // Fields are reset so that only the new ticker and the zero fee differ from defaults. "FREE"
  // avoids a duplicate-token refusal, leaving the fee rule as the one to fire.
  s = TMintFields{};
  s.Ticker = "FREE";
  s.Fee = 0;
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(MintRecord(A(), s)); }), "wrong fee");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(MintRecord(A(), s)); }), "wrong fee");
}

// An empty batch yields 32 zero bytes, logged as 64 zero hex digits. Both operations leave
// BuildBase's 11 records untouched.
TEST_F(LedgerTest, EmptyBatchPassesAndHandsOnNothing) {
  BuildBase();
  EXPECT_EQ(Core().DoValidation({}), TBytes(32, 0));
  EXPECT_TRUE(Logged("Hash: " + std::string(64, '0')));
  EXPECT_EQ(Core().DoTransaction({}), TBytes(32, 0));
  EXPECT_EQ(Core().RecordsCount(), 11);
}

// The result is the hash of the batch's first record, computed here from its body. The second
// record's hash plays no part.
TEST_F(LedgerTest, ResultIsTheFirstRecordHash) {
  BuildBase();
  const TBytes first = TransferRecord(A(), 3, B().Address, 1);
  const TBytes second = TransferRecord(A(), 4, B().Address, 1);
  const THashValue expected = TTransfer::From(BodyOf(first)).Hash();
  EXPECT_EQ(Core().DoValidation(Concat({first, second})), expected.ToBytes());
  // A validate40 record contributes a hash too, though the state does not index it.
  const TBytes v = Validate40Record(C(), 5, HashFilled(3), A().Address, 0);
  const THashValue vHash = TValidate40::From(BodyOf(v)).Hash();
  EXPECT_EQ(Core().DoValidation(Concat({v, first})), vHash.ToBytes());
}

// ---- sums that must not wrap -------------------------------------------------------------

constexpr uint64_t kHalf = uint64_t{1} << 63;

// Two transfers of 2^63 add up to 2^64, which is 0 in uint64. The refusal shows the debit total is
// not taken modulo 2^64.
TEST_F(LedgerTest, DebitsThatPassTwoToThe64AreInsufficientFunds) {
  BuildBase();
  // Wrapping, these two transfers would debit only their fees.
  const TBytes twoHalves =
      Concat({TransferRecord(A(), 3, B().Address, kHalf), TransferRecord(A(), 4, B().Address, kHalf)});
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(twoHalves); }), "insufficient funds");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(twoHalves); }), "insufficient funds");
  // A stake of 2^64 minus its fee: amount + fee wraps to 0.
  const uint64_t fee = 10000;
  // 0 - fee in uint64 is 2^64 - 10000, so amount plus fee is exactly 2^64, which wraps to 0.
  const TBytes stake = StakeRecord(A(), 3, 0 - fee, fee);
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(stake); }), "insufficient funds");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(stake); }), "insufficient funds");
  // Neither refused stake changed A's staking balance.
  EXPECT_EQ(Core().StakingBalance(A().Address), A_STAKE);
}

TEST_F(LedgerTest, LiquidityAndFeePastTwoToThe64AreNotEnoughVlt) {
  BuildBase();
  TMintFields s;
  s.Ticker = "WRAP";
  s.Fee = 10000;
  // 0 - 10000 + 1 is 2^64 - 9999. Adding the fee of 10000 gives 2^64 + 1, which wraps to 1, yet
  // "not enough VLT" is expected.
  s.Liquidity = 0 - s.Fee + 1;  // Liquidity + Fee wraps to 1
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(LiquidityMintRecord(A(), s)); }), "not enough VLT");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(LiquidityMintRecord(A(), s)); }), "not enough VLT");
}

TEST_F(LedgerTest, UnstakesPastTwoToThe64AreInsufficientStaking) {
  BuildBase();
  // The two unstakes of 2^63 total 2^64, far above A's stake, even though that total is 0 modulo
  // 2^64.
  const TBytes batch = Concat({UnstakeRecord(A(), 3, kHalf), UnstakeRecord(A(), 4, kHalf)});
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batch); }), "insufficient staking");
}

TEST_F(LedgerTest, WriteRawDataAppliesWhatTheUpstreamLedgerHoldsWithWrappingSums) {
  BuildBase();
  // B's balance is read before the write so the wrapped credit can be compared against it.
  const uint64_t balanceB = Core().Balance(B().Address, 0);
  // Records of the upstream ledger are applied as they are; the balance rules are its own.
  Core().WriteRawData(
      Concat({TransferRecord(A(), 3, B().Address, kHalf), TransferRecord(A(), 4, B().Address, kHalf)}));
  // Both records are stored, so the count goes from 11 to 13.
  EXPECT_EQ(Core().RecordsCount(), 13);
  // B receives 2^63 twice, and 2 x 2^63 = 2^64 wraps to 0, so B's balance ends where it began. The
  // raw path adds credits with wrapping.
  EXPECT_EQ(Core().Balance(B().Address, 0), balanceB);  // 2 x 2^63 wraps to 0
}

// ---- repeats the state cannot take ---------------------------------------------------------

TEST_F(LedgerTest, RepeatsAreRefusedBeforeAnythingIsStored) {
  BuildBase();
  const TBytes transfer = TransferRecord(A(), 3, B().Address, 1);
  TMintFields s;
  s.Ticker = "TWICE";
  TMintFields s2 = s;
  // s2 repeats only the ticker, with a different number and name. Its record therefore differs
  // from the first, and only the ticker rule can refuse it.
  s2.No = 2;
  s2.Name = "Other name";
  struct TCase {
    const char* Name;
    TBytes Batch;
    const char* Expected;
  } cases[] = {
      {"same ticker twice", Concat({MintRecord(A(), s), MintRecord(A(), s2)}), "duplicate token"},
      {"same ticker, liquidity mint second", Concat({MintRecord(A(), s), LiquidityMintRecord(A(), s2)}),
       "duplicate token"},
      {"same record twice", Concat({transfer, transfer}), "duplicate transaction"},
  };
  // Each case runs under both operations. The count staying at 11 after each shows that a refusal
  // at the second record keeps the first record unstored as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf([&] { Core().DoValidation(c.Batch); }), c.Expected);
    EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(c.Batch); }), c.Expected);
    EXPECT_EQ(Core().RecordsCount(), 11);
  }
}

TEST_F(LedgerTest, RecordAlreadyInTheLedgerIsRefused) {
  BuildBase();
  // Number 0 exempts the sender from the sequence rule, so only the hash tells the repeat.
  const TBytes transfer = TransferRecord(A(), 0, B().Address, 1);
  // Stores the transfer so that the repeats below meet it in the ledger rather than in their own
  // batch.
  Core().DoTransaction(transfer);
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(transfer); }), "duplicate transaction");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(transfer); }), "duplicate transaction");
  // A type-6 record is not indexed by the state: its repeat can be applied.
  const TBytes v = Validate40Record(C(), 0, HashFilled(3), A().Address, 0);
  Core().DoTransaction(v);
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(v); }), "");
}

// ---- icons ---------------------------------------------------------------------------------

TEST_F(LedgerTest, DoTransactionWritesIconsAndStoresTheBatchWithoutThem) {
  // A mint followed by an icon record. DoTransaction is the path that writes icons.
  BuildBase();
  TMintFields s;
  s.No = 3;
  s.Ticker = "Pic";
  const TBytes mint = MintRecord(A(), s);
  const TBytes batch = Concat({mint, IconRecord(ValidPng())});
  const TBytes hash = Core().DoTransaction(batch);
  // Only the mint is stored, so the count grows from 11 to 12 while the icon record is dropped.
  EXPECT_EQ(Core().RecordsCount(), 12) << "only the mint is stored";
  // The stored record at index 11, the first after the base, is byte for byte the mint.
  EXPECT_EQ(Core().ReadRawData(uint64_t{11}, uint64_t{1}), mint);
  // The result is the mint's hash, because the mint is the first record that is stored.
  EXPECT_EQ(hash, TMint::From(BodyOf(mint)).Hash().ToBytes());
  // The icon file is named after the ticker "Pic" in lower case.
  EXPECT_TRUE(std::filesystem::exists(FDir / "icons" / "pic.png"));
  bool found = false;
  // The execute log line counts both records and the full batch size, icon included, even though
  // only one record is stored.
  for (const auto& line : FUI->Lines())
    found |= line.find(" - Execute 2 transactions (" + std::to_string(batch.size()) + " bytes) in time: ") !=
             std::string::npos;
  EXPECT_TRUE(found);
}

// DoValidation passes the icon record, and WriteRawData stores it as an ordinary record without
// writing any icon file.
TEST_F(LedgerTest, IconRecordsStayWithoutAnIconProcedure) {
  BuildBase();
  TMintFields s;
  s.No = 3;
  s.Ticker = "PIC";
  const TBytes batch = Concat({MintRecord(A(), s), IconRecord(ValidPng())});
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batch); }), "");
  Core().WriteRawData(batch);
  // Both records are stored here, so the count goes from 11 to 13, unlike DoTransaction's 12.
  EXPECT_EQ(Core().RecordsCount(), 13) << "WriteRawData stores the icon record";
  EXPECT_FALSE(std::filesystem::exists(FDir / "icons"));
}

TEST_F(LedgerTest, InvalidIconIsRefused) {
  BuildBase();
  TBytes png = ValidPng();
  // Altering this one header byte is enough for the icon check to reject ValidPng's image.
  png[19] = 0xFF;  // width 511, height 256
  TMintFields s;
  s.No = 3;
  s.Ticker = "PIC";
  const TBytes batch = Concat({MintRecord(A(), s), IconRecord(png)});
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batch); }), "invalid icon");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(batch); }), "invalid icon");
  // Both refusals leave the base's 11 records untouched.
  EXPECT_EQ(Core().RecordsCount(), 11);
}

TEST_F(LedgerTest, BatchOfIconsOnlyStoresNothingAndHasNoHash) {
  BuildBase();
  // With no stored record to supply a hash, the result is 32 zero bytes, as for an empty batch.
  EXPECT_EQ(Core().DoTransaction(Concat({IconRecord({}), IconRecord({})})), TBytes(32, 0));
  EXPECT_EQ(Core().RecordsCount(), 11);
}

// ---- signatures on all cores -------------------------------------------------------------

TEST_F(LedgerTest, ParallelSignatureChecksReportTheFirstErrorOfTheSequentialWalk) {
  BuildBase();
  const TAddress& to = B().Address;
  // Builds 64 transfers from A, numbered 3 to 66. At badSignAt the record is signed with B's key,
  // and at noFeeAt it carries a zero fee; -1 disables either fault.
  auto batchWith = [&](int badSignAt, int noFeeAt) {
    TBytes batch;
    for (int i = 0; i < 64; ++i) {
      const uint32_t no = static_cast<uint32_t>(3 + i);
      if (i == badSignAt)
        Append(batch, Signed(TransferOf(no, to, 1, i == noFeeAt ? 0 : 10000), A(), &B()));
      else
        Append(batch, TransferRecord(A(), no, to, 1, i == noFeeAt ? 0 : 10000));
    }
    return batch;
  };
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batchWith(-1, -1)); }), "");
  // The signature fault at 40 precedes the fee fault at 50. Although signatures are checked in
  // parallel, the reported error and Count are those of the lowest failing position.
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batchWith(40, 50)); }), "wrong sign, address differs");
  EXPECT_TRUE(Logged("Count = 40"));
  // The log is cleared so the next Logged check sees only the next run's lines.
  FUI->Clear();
  // The fee rule comes before the signature within a record, and record 10 before record 40.
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batchWith(40, 10)); }), "wrong fee");
  EXPECT_TRUE(Logged("Count = 10"));
  FUI->Clear();
  // When both faults sit in one record, the fee rule, checked first, is what gets reported.
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(batchWith(10, 10)); }), "wrong fee");
}

// ---- blocks ------------------------------------------------------------------------------

class BlockTest : public LedgerTest {
 public:
  // The fixture's mining stake. GetTarget of this stake lets roughly every second nonce pass, so
  // Mined's search ends quickly.
  static constexpr uint64_t kMinerStake = uint64_t{1} << 63;  // about every second nonce succeeds

  void SetUp() override {
    LedgerTest::SetUp();
    BuildBase();
    // The upstream ledger gave the miner its stake; its balance rules are not ours to judge.
    Core().WriteRawData(StakeRecord(Miner(), 1, kMinerStake, 1));
    ASSERT_EQ(Core().RecordsCount(), 12);
  }

  // A block over records start..indexTo, after the last block, whose proof holds (below)
  // or fails (!below).
  TBlockData Mined(uint64_t start, uint64_t indexTo, uint64_t stakeAmount, bool below = true) {
    // Builds a block over records start to indexTo inclusive. Its reward is SumFee of those
    // records and it follows the current last block. Nonces are tried from 1 until the proof
    // comparison matches below, so the loop ends only once such a nonce exists for the stake.
    TBlockData d;
    const TBytes covered = Core().ReadRawData(start, indexTo - start + 1);
    d.PrevBlockHash = Core().GetLastBlockHash();
    d.IndexTo = indexTo;
    d.StakeAmount = stakeAmount;
    d.Reward = Core().SumFee(covered);
    for (uint64_t nonce = 1;; ++nonce) {
      const TBytes hash = GetMiningHash(nonce, covered);
      if ((HashToUInt64(hash) < GetTarget(stakeAmount)) == below) {
        d.Nonce = nonce;
        d.Hash = THashValue(hash);
        return d;
      }
    }
  }
};

// A block case. Batch receives the fixture so it can mine against the ledger SetUp built.
struct TBlockCase {
  std::string Name;
  std::function<TBytes(BlockTest&)> Batch;
  std::string Expected;
  TOp Op = TOp::Validation;
};
void PrintTo(const TBlockCase& c, std::ostream* os) { *os << c.Name; }

// Blocks declaring this stake match the Miner's staking balance after SetUp.
constexpr uint64_t kStake = BlockTest::kMinerStake;
constexpr const char* kNotStored = "block covers records not in the ledger";
constexpr const char* kNotBeforeItself = "block covers records at or past its own index";

// A block up to indexTo with a Reward and no proof.
TBlockData Unproven(uint64_t indexTo) {
  // A block with a fixed nonzero reward and placeholder hashes, without any nonce search. It is
  // used where the case is decided before any proof is checked, or on the raw path.
  TBlockData d;
  d.IndexTo = indexTo;
  d.Reward = 2000000000000ULL;
  d.Hash = HashFilled(9);
  d.PrevBlockHash = HashFilled(8);
  return d;
}

// Every case starts from SetUp's 12 records, indices 0 to 11, and the Miner's stake of kStake.
std::vector<TBlockCase> BlockCases() {
  return {
      {"Valid", [](BlockTest& t) { return BlockRecord(Miner(), t.Mined(0, 11, kStake)); }, ""},
      {"ValidStored", [](BlockTest& t) { return BlockRecord(Miner(), t.Mined(0, 11, kStake)); }, "",
       TOp::Transaction},
      {"NoStake", [](BlockTest& t) { return BlockRecord(C(), t.Mined(0, 11, kStake)); },
       "low stake for mining"},
      {"WrongPreviousBlock",
       [](BlockTest& t) {
         // The block is mined correctly, then given a previous hash that is not the ledger's last
         // block.
         TBlockData d = t.Mined(0, 11, kStake);
         d.PrevBlockHash = HashFilled(1);
         return BlockRecord(Miner(), d);
       },
       "wrong prev block"},
      {"StakeAmountNotTheMiners",
       [](BlockTest& t) { return BlockRecord(Miner(), t.Mined(0, 11, kStake + 1)); }, "wrong stake amount",
       TOp::Transaction},
      {"StakeAmountNotCheckedByDoValidation",
       [](BlockTest& t) { return BlockRecord(Miner(), t.Mined(0, 11, kStake + 1)); }, ""},
      {"StakeEarlierInTheBatchCounts",
       [](BlockTest& t) {
         // The stake of 1, numbered 2 after the Miner's 1, raises staking to kStake + 1 before the
         // block is checked. That matches the StakeAmount the block declares.
         return Concat({StakeRecord(Miner(), 2, 1, 1), BlockRecord(Miner(), t.Mined(0, 11, kStake + 1))});
       },
       "", TOp::Transaction},
      {"UnstakeEarlierInTheBatchCounts",
       [](BlockTest& t) {
         // The unstake of 1 lowers staking to kStake - 1, so the block's declared kStake no longer
         // matches.
         return Concat({UnstakeRecord(Miner(), 2, 1, 1), BlockRecord(Miner(), t.Mined(0, 11, kStake))});
       },
       "wrong stake amount", TOp::Transaction},
      {"RewardNotTheFees",
       [](BlockTest& t) {
         // One more than the covered records' fees, so the reward rule refuses it.
         TBlockData d = t.Mined(0, 11, kStake);
         d.Reward += 1;
         return BlockRecord(Miner(), d);
       },
       "wrong reward MINEBLOCK_TRANSACTION"},
      {"HashNotTheProof",
       [](BlockTest& t) {
         // Flipping the last bit leaves a stored hash that no longer equals the mining hash of the
         // nonce.
         TBlockData d = t.Mined(0, 11, kStake);
         d.Hash.Data[31] ^= 1;
         return BlockRecord(Miner(), d);
       },
       "wrong hash"},
      {"ProofAboveTheTarget",
       [](BlockTest& t) { return BlockRecord(Miner(), t.Mined(0, 11, kStake, false)); }, "low difficulty"},
      {"ZeroSignature",
       [](BlockTest& t) {
         // The block keeps a valid proof but has a zeroed signature.
         return ZeroSigned(BlockRecord(Miner(), t.Mined(0, 11, kStake)), TBlock::SignOffset);
       },
       "wrong sign"},
      // A block must cover stored records only: its proof could not be checked.
      {"AtTheStoreEnd", [](BlockTest&) { return BlockRecord(Miner(), Unproven(12)); }, kNotStored},
      {"AtTheStoreEndStored", [](BlockTest&) { return BlockRecord(Miner(), Unproven(12)); }, kNotStored,
       TOp::Transaction},
      {"BeyondTheStore", [](BlockTest&) { return BlockRecord(Miner(), Unproven(1000)); }, kNotStored},
      {"OverItsOwnBatch",
       [](BlockTest&) {
         // The transfer would become record 12 only by this batch. The block over 12 is refused
         // because 12 is not yet stored.
         return Concat({TransferRecord(A(), 3, B().Address, 5), BlockRecord(Miner(), Unproven(12))});
       },
       kNotStored},
      {"BeyondTheStoreWithoutStake", [](BlockTest&) { return BlockRecord(B(), Unproven(1000)); },
       "low stake for mining"},
      // From the upstream node a block is taken as the upstream stored it: on its stake, its
      // Reward and an IndexTo below its own index alone, whether the records it covers come in
      // the same answer or were stored before it.
      {"FromUpstreamBelowItsOwnIndex", [](BlockTest&) { return BlockRecord(Miner(), Unproven(11)); }, "",
       TOp::Raw},
      {"FromUpstreamAtItsOwnIndex", [](BlockTest&) { return BlockRecord(Miner(), Unproven(12)); },
       kNotBeforeItself, TOp::Raw},
      {"FromUpstreamBeyondTheStore", [](BlockTest&) { return BlockRecord(Miner(), Unproven(1000)); },
       kNotBeforeItself, TOp::Raw},
      {"FromUpstreamOverRecordsOfItsAnswer",
       [](BlockTest&) {
         // The same batch passes WriteRawData: its transfer is record 12, below the block's own
         // index 13.
         return Concat({TransferRecord(A(), 3, B().Address, 5), BlockRecord(Miner(), Unproven(12))});
       },
       "", TOp::Raw},
      {"FromUpstreamOverRecordsOfItsAnswerStoredByAnEarlierPiece",
       [](BlockTest&) {
         // The burn needs the mint applied: the mint is stored as a piece of its own first.
         TMintFields s;
         // The mint, numbered 3, takes index 12 with the burn after it, so the block's IndexTo of
         // 12 covers the mint and stays below its own index.
         s.No = 3;
         s.Ticker = "BURNT";
         s.Liquidity = 1000;
         return Concat({LiquidityMintRecord(A(), s), BurnRecord(A(), 4, 12, 10, 10000),
                        BlockRecord(Miner(), Unproven(12))});
       },
       "", TOp::Raw},
      {"FromUpstreamWithoutReward",
       [](BlockTest&) {
         // The raw path still refuses a zero reward, even without checking the reward against
         // fees.
         TBlockData d = Unproven(11);
         d.Reward = 0;
         return BlockRecord(Miner(), d);
       },
       "wrong reward MINEBLOCK_TRANSACTION", TOp::Raw},
      {"FromUpstreamWithoutStake", [](BlockTest&) { return BlockRecord(B(), Unproven(1000)); },
       "low stake for mining", TOp::Raw},
      {"FromUpstreamOverStoredRecordsWithWrongReward",
       [](BlockTest& t) {
         // On the raw path a reward one above the covered fees is accepted, so only DoValidation
         // and DoTransaction compare it with SumFee.
         TBlockData d = t.Mined(0, 11, kStake);
         d.Reward += 1;
         return BlockRecord(Miner(), d);
       },
       "", TOp::Raw},
  };
}

// Runs each TBlockCase against the state BlockTest::SetUp builds.
class BlockRules : public BlockTest, public ::testing::WithParamInterface<TBlockCase> {};

TEST_P(BlockRules, RefusesWithTheRuleMessage) {
  const TBlockCase& c = GetParam();
  // The batch is built after SetUp, so Mined reads the 12 records and the last block hash already
  // in place.
  const TBytes batch = c.Batch(*this);
  EXPECT_EQ(ErrorOf([&] { RunOp(Core(), c.Op, batch); }), c.Expected) << OpName(c.Op);
  if (!c.Expected.empty()) {
    // SetUp left 12 records, so any refusal must leave that count unchanged.
    EXPECT_EQ(Core().RecordsCount(), 12) << "a refused batch stores nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(All, BlockRules, ::testing::ValuesIn(BlockCases()),
                         [](const auto& info) { return info.param.Name; });

TEST_F(LedgerTest, AStakersBlockOverItsOwnBatchOrAheadMakesNoCoins) {
  BuildBase();
  // A's stake is high enough that the stake rule passes, so the coverage rule must be what
  // refuses.
  ASSERT_GE(Core().StakingBalance(A().Address), MIN_MINING_STAKE);
  const struct {
    const char* Name;
    TBytes Batch;
  } cases[] = {
      {"a transfer and a block over it",
       Concat({TransferRecord(A(), 3, B().Address, 5), BlockRecord(A(), Unproven(11))})},
      {"a block alone, ahead of the store", BlockRecord(A(), Unproven(20))},
  };
  // Balances are read first so that a reward credited despite the refusal would show up.
  const uint64_t balanceA = Core().Balance(A().Address, 0), balanceB = Core().Balance(B().Address, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // In the first case the transfer would be record 11 of the base's 11 records, so the block
    // over 11 covers a record not yet stored. The second block points past the store.
    EXPECT_EQ(ErrorOf([&] { Core().DoValidation(c.Batch); }), kNotStored);
    EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(c.Batch); }), kNotStored);
    EXPECT_TRUE(Logged("Error in DoValidateTransactions: " + std::string(kNotStored)));
    EXPECT_EQ(Core().RecordsCount(), 11);
    EXPECT_EQ(Core().Balance(A().Address, 0), balanceA) << "no reward credited";
    EXPECT_EQ(Core().Balance(B().Address, 0), balanceB);
  }
}

TEST_F(BlockTest, StoredBlockIsTheResultAndTheNextBlockStartsAfterIt) {
  const TBlockData first = Mined(0, 11, kMinerStake);
  // A stored block's hash is both the result and the new last block hash.
  EXPECT_EQ(Core().DoTransaction(BlockRecord(Miner(), first)), first.Hash.ToBytes());
  EXPECT_EQ(Core().GetLastBlockHash(), first.Hash);
  Core().DoTransaction(TransferRecord(A(), 3, B().Address, 1));  // record 13
  // The next block covers the records after the last one it covered: the block record 12
  // and the transfer 13.
  const TBlockData second = Mined(12, 13, kMinerStake);
  EXPECT_EQ(second.Reward, 10000u);
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(BlockRecord(Miner(), second)); }), "");
  // A block whose IndexTo lies below its start covers nothing: its fees are 0.
  TBlockData before = second;
  // An IndexTo of 5 lies below the start at 12, so the block covers no records and their fees sum
  // to 0, not the Reward of 10000.
  before.IndexTo = 5;
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(BlockRecord(Miner(), before)); }),
            "wrong reward MINEBLOCK_TRANSACTION");
  // Two blocks of one batch: the second follows the first.
  EXPECT_EQ(ErrorOf([&] {
              // Once the first copy applies, the last block hash becomes second.Hash. The second
              // copy's PrevBlockHash then no longer matches.
              Core().DoValidation(Concat({BlockRecord(Miner(), second), BlockRecord(Miner(), second)}));
            }),
            "wrong prev block");
}

}  // namespace
}  // namespace veltra::test
