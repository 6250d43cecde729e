// The node core's fee rule and transaction builders: every built record is accepted by
// the ledger's full validation and its signature recovers to its sender.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app_core_ledger_fixture.h"
#include "common/app_date_utils.h"
#include "storage/blockchain_pow.h"

namespace veltra {
namespace {

using namespace test;

// Fixture over AppCoreLedgerTest that fills the ledger with stakes and a liquidity token and can
// mine a block whose proof the ledger's full validation accepts.
class AppCoreBuildersTest : public AppCoreLedgerTest {
 protected:
  // Genesis, a stake of Alice (to unstake), a stake of the node (to mine) and Bob's token
  // with liquidity (to burn).
  void BuildLedger() {
    Genesis();
    // Alice stakes 200000000000, so the unstake case below, of 100000000000, has a stake to draw
    // from.
    Put(Core().CreateStakeRawTransaction(AddressText(Alice()), 200000000000ULL, KeyText(Alice())));
    Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), 200000000000ULL, KeyText(NodeOwner())));
    // Bob mints Silver with liquidity, which makes him the holder who signs the token transfer and
    // burn cases.
    Put(Core().CreateMintLiquidityRawTransaction("Silver", "slv", "A token for tests", 2, 1000, 500000000,
                                                 true, KeyText(Bob())));
    // The token was built with ticker "slv" but is looked up as "SLV", because the mint builder
    // stores tickers upper-cased (see MintTickersIconsAndFee). The id feeds the token cases.
    SilverId = Core().GetTokenData("SLV", true).Id;
  }

  // A block over every record so far whose proof the ledger accepts. The full validation
  // does not compare the block's StakeAmount with the miner's stake (the relaying node's
  // does), so a stake that makes every hash but the very largest good enough keeps the
  // nonce search short.
  TBlockData MinedBlockData() {
    TBlockData d;
    // IndexTo is the index of the last record, so the block covers records 0 through
    // RecordsCount()-1. With five records it is 4, and ReadRawData reads five.
    d.IndexTo = static_cast<uint64_t>(Core().RecordsCount() - 1);
    // Links the new block to the last block the ledger holds.
    d.PrevBlockHash = Ledger().GetLastBlockHash();
    const TBytes covered = Ledger().ReadRawData(uint64_t{0}, d.IndexTo + 1);
    // The reward is the fee sum of exactly the bytes the proof hashes.
    d.Reward = Ledger().SumFee(covered);
    d.StakeAmount = std::numeric_limits<uint64_t>::max() - MINING_TARGET_BASE;
    const uint64_t target = GetTarget(d.StakeAmount);
    // Nonces are tried upward from the default-constructed value. Each try hashes the nonce with
    // all covered bytes and stops at the first hash whose 64-bit reading falls below the target
    // derived from StakeAmount.
    for (;; ++d.Nonce) {
      const TBytes hash = GetMiningHash(d.Nonce, covered);
      if (HashToUInt64(hash) < target) {
        d.Hash = THashValue(hash);
        return d;
      }
    }
  }

  uint64_t SilverId = 0;
};

// Decodes the built body as record type T, lets CheckSign confirm the signature, and returns the
// sender field. The caller compares that field with the expected account, so a wrong signer or a
// wrong sender both fail.
template <typename T>
TAddress CheckedSender(const TBuilt& b) {
  const T record = b.As<T>();
  record.CheckSign();  // recovers the signer and compares it with the sender
  return record.SenderAddress;
}

// The sender of a built record, after checking that its signature recovers to it.
TAddress SignedSender(const TBuilt& b) {
  // Dispatches on the type code to the record class that can decode and check that body.
  switch (b.TypeCode) {
    case TRANSFER_TRANSACTION:
      return CheckedSender<TTransfer>(b);
    case MINT_TRANSACTION:
      return CheckedSender<TMint>(b);
    case STAKE_TRANSACTION:
      return CheckedSender<TStake>(b);
    case UNSTAKE_TRANSACTION:
      return CheckedSender<TUnstake>(b);
    case MIGRATE_TRANSACTION:
      return CheckedSender<TMigrate>(b);
    case VALIDATE40_TRANSACTION:
      return CheckedSender<TValidate40>(b);
    case VALIDATE40X4_TRANSACTION:
      return CheckedSender<TValidate40x4>(b);
    // A block is not checked through CheckSign. The address its signature recovers to is returned
    // directly and compared by the caller.
    case MINEBLOCK_TRANSACTION:
      return b.As<TBlock>().RecoverAddress();
    case VALIDATE_TRANSACTION:
      return CheckedSender<TValidate>(b);
    case LIQUIDITYMINT_TRANSACTION:
      return CheckedSender<TLiquidityMint>(b);
    case BURN_TRANSACTION:
      return CheckedSender<TBurn>(b);
    // An unknown type code fails the test and yields an empty address, so the caller's comparison
    // fails too.
    default:
      ADD_FAILURE() << "type " << b.TypeCode;
      return {};
  }
}

TEST_F(AppCoreBuildersTest, FeeBands) {
  // Per this table, the fee is amount/1000 rounded down, held between 10000 and 100000000. For
  // example, 10001000 gives 10001, 10000999 gives only 10000, and anything from 100000000000 up
  // gives 100000000.
  const struct {
    uint64_t amount, fee;
  } fees[] = {
      {0, 10000},
      {9999999, 10000},
      {10000000, 10000},
      {10000999, 10000},
      {10001000, 10001},
      {10000001000ULL, 10000001},
      {100000000000ULL, 100000000},
      {100000999999ULL, 100000000},
      {std::numeric_limits<uint64_t>::max(), 100000000},
  };
  for (const auto& c : fees) EXPECT_EQ(Core().CalculateFee(c.amount), c.fee) << c.amount;

  // The largest amount a balance can send together with its own fee. For example, 20000000 gives
  // 19980019, whose fee of 19980 brings the total to 19999999. A balance of 10000 sends 0, and
  // 10001 sends 1, whose fee is 10000.
  const struct {
    uint64_t balance, max;
  } maxima[] = {
      {0, 0},
      {10000, 0},
      {10001, 1},
      {10010000, 10000000},
      {10010001, 10000000},
      {20000000, 19980019},
      {100100000000ULL, 100000000000ULL},
      {100100000001ULL, 100000000001ULL},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 100000000},
  };
  for (const auto& c : maxima) EXPECT_EQ(Core().CalculateMaxSendValue(c.balance), c.max) << c.balance;

  // Whatever can be sent from more than the minimum fee leaves room for its fee, around
  // every band edge.
  for (uint64_t edge : {10000ULL, 10010000ULL, 100100000000ULL}) {
    // The sweep starts no lower than MIN_FEE + 1. Each of the up to 6001 balances around an edge
    // must cover its send plus that send's fee, and ASSERT stops at the first balance that does
    // not.
    for (uint64_t balance = std::max(edge - 3000, MIN_FEE + 1); balance <= edge + 3000; ++balance) {
      const uint64_t send = Core().CalculateMaxSendValue(balance);
      ASSERT_LE(send + Core().CalculateFee(send), balance) << balance;
    }
  }
}

// Builds one record of each kind and checks its type code, body size where fixed, signer, and that
// the ledger's full validation raises no error.
TEST_F(AppCoreBuildersTest, EveryBuiltRecordPassesValidationAndRecoversToItsSender) {
  BuildLedger();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  // The first stored transaction's hash serves as an existing hash for the validation records to
  // point to.
  const THashValue someHash(Ledger().GetTransactionInfo(int64_t{1}).Hash);
  const TBlockData block = MinedBlockData();

  const struct {
    const char* name;
    uint16_t type;
    size_t bodySize;  // 0: field-wise record of variable size
    const TAccount* sender;
    std::function<TBytes()> build;
  } cases[] = {
      {"transfer", TRANSFER_TRANSACTION, 160, &Alice(),
       [&] { return Core().CreateTransferRawTransaction(alice, bob, 1000, KeyText(Alice()), 0); }},
      {"token transfer", TRANSFER_TRANSACTION, 160, &Bob(),
       [&] { return Core().CreateTransferRawTransaction(bob, alice, 10, KeyText(Bob()), SilverId); }},
      {"mint", MINT_TRANSACTION, 0, &Alice(),
       [&] {
         return Core().CreateMintRawTransaction("Gold", "gld", "A token for tests", 2, 1000, true,
                                                KeyText(Alice()));
       }},
      {"liquidity mint", LIQUIDITYMINT_TRANSACTION, 0, &Alice(),
       [&] {
         return Core().CreateMintLiquidityRawTransaction("Liquid", "lqd", "A token for tests", 4, 1000,
                                                         100000000, false, KeyText(Alice()));
       }},
      {"burn", BURN_TRANSACTION, TBurn::BodySize, &Bob(),
       [&] { return Core().CreateBurnRawTransaction(10, SilverId, KeyText(Bob())); }},
      {"stake", STAKE_TRANSACTION, 128, &Alice(),
       [&] { return Core().CreateStakeRawTransaction(alice, 5000000000ULL, KeyText(Alice())); }},
      {"unstake", UNSTAKE_TRANSACTION, 128, &Alice(),
       [&] { return Core().CreateUnstakeRawTransaction(alice, 100000000000ULL, KeyText(Alice())); }},
      {"migrate", MIGRATE_TRANSACTION, 136, &Alice(),
       [&] {
         // A migration from Alice to the node owner's address.
         return Core().CreateMigrateRawTransaction(alice, AddressText(NodeOwner()), 1000, KeyText(Alice()));
       }},
      {"validate40, one reward", VALIDATE40_TRANSACTION, 192, &Alice(),
       [&] {
         // One reward, with Carol's address given without a prefix, makes a VALIDATE40 record.
         return Core().CreateValidate40RawTransaction(alice, someHash.ToText(),
                                                      {{"a", Carol().Address.ToText(), 0}}, KeyText(Alice()));
       }},
      {"validate40, four rewards", VALIDATE40X4_TRANSACTION, 336, &Alice(),
       [&] {
         // The hash here carries "0x" and is accepted like the bare form; four rewards make a
         // VALIDATE40X4 record.
         return Core().CreateValidate40RawTransaction(
             alice, "0x" + someHash.ToText(), {{"a", bob, 1}, {"v", bob, 2}, {"v", alice, 3}, {"v", bob, 4}},
             KeyText(Alice()));
       }},
      {"block", MINEBLOCK_TRANSACTION, 200, &NodeOwner(),
       [&] { return Core().CreateMineBlockRawTransaction(block); }},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message of this iteration.
    SCOPED_TRACE(c.name);
    const TBytes raw = c.build();
    const TBuilt built(raw);
    EXPECT_EQ(built.TypeCode, c.type);
    // Records whose size varies with their fields give bodySize 0 and skip the size check.
    if (c.bodySize != 0) {
      EXPECT_EQ(built.Body.size(), c.bodySize);
    }
    EXPECT_EQ(SignedSender(built), c.sender->Address);
    // ErrorOf yields the error text of the callable, and the empty string when it finishes without
    // one.
    EXPECT_EQ(ErrorOf([&] { Ledger().DoValidation(raw); }), "");
  }

  // The node's fee validation behind a batch: the batch and the record pass together.
  const TBytes batch = Core().CreateTransferRawTransaction(alice, bob, 2000000000ULL, KeyText(Alice()), 0);
  // The transfer's validation result serves as the hash that the node's validation record points
  // to.
  const TBytes first = Ledger().DoValidation(batch);
  const TBytes v = Core().CreateValidateRawTransaction(batch, THashValue(first));
  const TBuilt built(v);
  ASSERT_EQ(built.TypeCode, VALIDATE_TRANSACTION);
  // The validation record is signed with the node owner's key, not Alice's, although the batch is
  // Alice's.
  EXPECT_EQ(SignedSender(built), NodeOwner().Address);
  // The reward is the transfer's fee: 2000000000 / 1000 = 2000000.
  EXPECT_EQ(built.As<TValidate>().Data.Reward, 2000000u);
  EXPECT_EQ(built.As<TValidate>().Data.ToHash, THashValue(first));
  TBytes both = batch;
  // The batch followed by its validation record must validate as one.
  Append(both, v);
  EXPECT_EQ(ErrorOf([&] { Ledger().DoValidation(both); }), "");
}

// Checks the fields the builders fill in: the fee from the amount, the token id, the build time,
// the receiver parse and zeroed gaps.
TEST_F(AppCoreBuildersTest, FieldsOfTheBuiltRecords) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  const TUnixTimestamp before = UnixTimestamp::Now();

  const TBytes raw = Core().CreateTransferRawTransaction(alice, bob, 10000001000ULL, KeyText(Alice()), 7);
  // Six bytes precede the 160-byte transfer body.
  EXPECT_EQ(raw.size(), 4u + 2 + 160);
  const TTransfer t = TBuilt(raw).As<TTransfer>();
  EXPECT_EQ(t.Data.To, Bob().Address);
  EXPECT_EQ(t.Data.Amount, 10000001000ULL);
  // The fee follows CalculateFee: 10000001000 / 1000 = 10000001.
  EXPECT_EQ(t.Data.Fee, 10000001u);
  EXPECT_EQ(t.Data.TokenId, 7u);
  // The date lies between the clock readings before and after the build.
  EXPECT_GE(t.Date, before);
  EXPECT_LE(t.Date, UnixTimestamp::Now());
  // The gaps of the image stay zero on the wire.
  const TBytes image = t.ToBytes();
  for (size_t i : {20, 21, 22, 23, 28, 29, 30, 31, 60, 61, 62, 63}) EXPECT_EQ(image[i], 0) << i;
  // Every byte after the 65 bytes at SignOffset is zero as well.
  for (size_t i = TTransfer::SignOffset + 65; i < image.size(); ++i) EXPECT_EQ(image[i], 0) << i;

  // An ill-formed receiver is left for the ledger to refuse.
  const TBytes toNowhere =
      Core().CreateTransferRawTransaction(alice, "0xnot-an-address", 5, KeyText(Alice()), 0);
  // The builder does not throw on a malformed receiver. It leaves To empty, and full validation
  // then refuses it with "invalid address".
  EXPECT_TRUE(TBuilt(toNowhere).As<TTransfer>().Data.To.IsEmpty());
  EXPECT_EQ(ErrorOf([&] { Ledger().DoValidation(toNowhere); }), "invalid address");

  const TStake s =
      TBuilt(Core().CreateStakeRawTransaction(alice, 5000000000ULL, KeyText(Alice()))).As<TStake>();
  EXPECT_EQ(s.Data.Amount, 5000000000ULL);
  // 5000000000 / 1000 = 5000000.
  EXPECT_EQ(s.Data.Fee, 5000000u);

  // Burn keeps its fields on the record itself rather than under Data. Its fee of 20000 is
  // 20000000 / 1000, and its sender comes from the key alone.
  const TBurn b = TBuilt(Core().CreateBurnRawTransaction(20000000ULL, 3, KeyText(Alice()))).As<TBurn>();
  EXPECT_EQ(b.TokenId, 3u);
  EXPECT_EQ(b.Amount, 20000000u);
  EXPECT_EQ(b.Fee, 20000u);
  EXPECT_EQ(b.SenderAddress, Alice().Address);

  const TMigrate m =
      TBuilt(Core().CreateMigrateRawTransaction(alice, bob, 77, KeyText(Alice()))).As<TMigrate>();
  EXPECT_EQ(m.Data.To, Bob().Address);
  EXPECT_EQ(m.Data.Amount, 77u);
}

// Tickers are stored upper-cased. Icon URLs use the lower-cased ticker unless the default icon is
// asked for. The fee is MINT_FEE whatever the amount.
TEST_F(AppCoreBuildersTest, MintTickersIconsAndFee) {
  Genesis();
  const std::string base = ICON_BASE_URL;
  // DEFAULT_ICON_URL is default.png under ICON_BASE_URL, which ends in "/icons".
  EXPECT_EQ(std::string(DEFAULT_ICON_URL), base + "/default.png");
  EXPECT_TRUE(base.ends_with("/icons"));
  const struct {
    const char* ticker;
    bool defaultIcon;
    const char* stored;
    std::string url;
  } cases[] = {
      {"abc", true, "ABC", base + "/default.png"},
      {"abc", false, "ABC", base + "/abc.png"},
      {"AbC", false, "ABC", base + "/abc.png"},
      {"x-1_y", false, "X-1_Y", base + "/x-1_y.png"},
      // Letters beyond ASCII change case by Unicode's simple mapping, whatever the locale.
      {"\xC3\xA6on", false, "\xC3\x86ON", base + "/\xC3\xA6on.png"},                // æon: ÆON, æon
      {"\xC3\x86on", false, "\xC3\x86ON", base + "/\xC3\xA6on.png"},                // Æon
      {"\xC7\x86x", false, "\xC7\x84X", base + "/\xC7\x86x.png"},                   // ǆ is one letter
      {"\xC7\x85x", false, "\xC7\x84X", base + "/\xC7\x86x.png"},                   // and so is ǅ
      {"stra\xC3\x9F" "e", false, "STRA\xC3\x9F" "E", base + "/stra\xC3\x9F" "e.png"},  // ß stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticker);
    // Both the smallest amount and GENESIS_AMOUNT must leave the ticker, icon and fee as expected.
    for (uint64_t amount : {uint64_t{1}, GENESIS_AMOUNT}) {
      const TMint m = TBuilt(Core().CreateMintRawTransaction("Token", c.ticker, "A token for tests", 3,
                                                             amount, c.defaultIcon, KeyText(Alice())))
                          .As<TMint>();
      EXPECT_EQ(m.Ticker, c.stored);
      EXPECT_EQ(m.IconURL, c.url);
      EXPECT_EQ(m.Fee, MINT_FEE);
      EXPECT_EQ(m.Amount, amount);
      EXPECT_EQ(m.Name, "Token");
      EXPECT_EQ(m.Digits, 3);
      EXPECT_EQ(m.SenderAddress, Alice().Address);

      const TLiquidityMint l =
          TBuilt(Core().CreateMintLiquidityRawTransaction("Token", c.ticker, "A token for tests", 3, amount,
                                                          55, c.defaultIcon, KeyText(Alice())))
              .As<TLiquidityMint>();
      EXPECT_EQ(l.Ticker, c.stored);
      EXPECT_EQ(l.IconURL, c.url);
      EXPECT_EQ(l.Fee, MINT_FEE);
      // The liquidity passed in is carried as given.
      EXPECT_EQ(l.Liquidity, 55u);
    }
  }
}

// Every sender text other than exactly AddressText(Alice()) is refused. This includes Alice's own
// digits with another prefix, case or spacing, Bob's address and the empty string.
TEST_F(AppCoreBuildersTest, TheSenderMustBeTheKeysOwnAddressTextAndARefusalTakesNoNumber) {
  Genesis();
  const std::string digits = Alice().Address.ToText();
  const std::string forms[] = {
      "0x" + UpperHex(digits), digits, "0X" + digits, "0x0x" + digits, " 0x" + digits, AddressText(Bob()), "",
  };
  const std::vector<TRewardInfo> one = {{"v", digits, 0}};
  using TBuild = std::function<TBytes(const std::string&)>;
  const std::pair<const char*, TBuild> builders[] = {
      {"transfer",
       [&](const std::string& s) {
         return Core().CreateTransferRawTransaction(s, AddressText(Bob()), 1, KeyText(Alice()), 0);
       }},
      {"migrate",
       [&](const std::string& s) {
         return Core().CreateMigrateRawTransaction(s, AddressText(Bob()), 1, KeyText(Alice()));
       }},
      {"stake",
       [&](const std::string& s) { return Core().CreateStakeRawTransaction(s, 1, KeyText(Alice())); }},
      {"unstake",
       [&](const std::string& s) { return Core().CreateUnstakeRawTransaction(s, 1, KeyText(Alice())); }},
      {"validate40",
       [&](const std::string& s) {
         return Core().CreateValidate40RawTransaction(s, digits, one, KeyText(Alice()));
       }},
  };
  for (const auto& [name, build] : builders) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(name) + " from '" + form + "'");
      // Each refusal is an ERequireException whose text is "invalid address", for every builder
      // that takes a sender.
      EXPECT_THROW(build(form), ERequireException);
      EXPECT_EQ(ErrorOf([&] { build(form); }), "invalid address");
    }
  }
  // None of the refusals used up a number: Alice has sent nothing yet.
  const TBytes raw =
      Core().CreateTransferRawTransaction(AddressText(Alice()), AddressText(Bob()), 1, KeyText(Alice()), 0);
  EXPECT_EQ(TBuilt(raw).As<TTransfer>().Data.No, 1u);
}

// Keys that are empty, of the wrong length, non-hex, zero, at or above the group order, or
// prefixed "0X" are refused by every builder with "restore public key error".
TEST_F(AppCoreBuildersTest, KeysThatGiveNoPublicKeyAreRefused) {
  Genesis();
  const std::string bad[] = {
      "",
      "00",
      std::string(64, '0'),
      "0x" + std::string(64, '0'),
      std::string(63, '1'),
      std::string(65, '1'),
      std::string(64, 'g'),
      std::string(64, 'f'),  // at or above the group order
      "0X" + KeyText(Alice()),
  };
  const std::string alice = AddressText(Alice());
  using TBuild = std::function<TBytes(const std::string&)>;
  // The validate40 builder gets an empty hash and no rewards yet still reports the key error. So
  // the key is checked before the reward count, which would otherwise give "invalid rewards".
  const TBuild builders[] = {
      [&](const std::string& k) {
        return Core().CreateTransferRawTransaction(alice, AddressText(Bob()), 1, k, 0);
      },
      [&](const std::string& k) {
        return Core().CreateMintRawTransaction("Token", "tkn", "A token for tests", 1, 1, true, k);
      },
      [&](const std::string& k) {
        return Core().CreateMintLiquidityRawTransaction("Token", "tkn", "A token for tests", 1, 1, 1, true,
                                                        k);
      },
      [&](const std::string& k) { return Core().CreateBurnRawTransaction(1, 1, k); },
      [&](const std::string& k) {
        return Core().CreateMigrateRawTransaction(alice, AddressText(Bob()), 1, k);
      },
      [&](const std::string& k) { return Core().CreateStakeRawTransaction(alice, 1, k); },
      [&](const std::string& k) { return Core().CreateUnstakeRawTransaction(alice, 1, k); },
      [&](const std::string& k) { return Core().CreateValidate40RawTransaction(alice, "", {}, k); },
  };
  for (const auto& key : bad) {
    for (size_t i = 0; i < std::size(builders); ++i) {
      SCOPED_TRACE("builder " + std::to_string(i) + " key '" + key + "'");
      EXPECT_THROW(builders[i](key), ERequireException);
      EXPECT_EQ(ErrorOf([&] { builders[i](key); }), "restore public key error");
    }
  }
  // The key may carry "0x" and upper-case digits.
  const TBytes raw = Core().CreateStakeRawTransaction(alice, 1, "0x" + UpperHex(KeyText(Alice())));
  EXPECT_EQ(SignedSender(TBuilt(raw)), Alice().Address);
  // Number 1 again: none of the refused builds took a number.
  EXPECT_EQ(TBuilt(raw).As<TStake>().Data.No, 1u);
}

// Each build takes the sender's next number, one above the last handed out, whether or not the
// earlier builds were stored.
TEST_F(AppCoreBuildersTest, ConsecutiveBuildsTakeConsecutiveNumbersAcrossBuilders) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  Put(Core().CreateTransferRawTransaction(alice, bob, 1, KeyText(Alice()), 0));  // stored as No 1
  // After the stored No 1, the unstored builds take 2, 3, 4 and 5 across the transfer, stake and
  // burn builders.
  const uint32_t a =
      TBuilt(Core().CreateTransferRawTransaction(alice, bob, 1, KeyText(Alice()), 0)).As<TTransfer>().Data.No;
  const uint32_t b =
      TBuilt(Core().CreateTransferRawTransaction(alice, bob, 1, KeyText(Alice()), 0)).As<TTransfer>().Data.No;
  const uint32_t c =
      TBuilt(Core().CreateStakeRawTransaction(alice, 1, KeyText(Alice()))).As<TStake>().Data.No;
  const uint32_t d = TBuilt(Core().CreateBurnRawTransaction(1, 1, KeyText(Alice()))).As<TBurn>().No;
  EXPECT_EQ(std::vector<uint32_t>({a, b, c, d}), std::vector<uint32_t>({2, 3, 4, 5}));
  // Another sender counts on its own.
  EXPECT_EQ(TBuilt(Core().CreateStakeRawTransaction(bob, 1, KeyText(Bob()))).As<TStake>().Data.No, 1u);
  // Records built but never stored leave a gap the ledger accepts.
  EXPECT_EQ(ErrorOf([&] { Put(Core().CreateTransferRawTransaction(alice, bob, 1, KeyText(Alice()), 0)); }),
            "");
  // The stored transfer carried number 6 while the ledger held only number 1 for Alice. The ledger
  // now reports 6.
  EXPECT_EQ(Ledger().GetNo(Alice().Address), 6u);
}

// One reward gives VALIDATE40 and four give VALIDATE40X4; any other count is refused.
TEST_F(AppCoreBuildersTest, ValidationRecordsWithOneOrFourRewards) {
  Genesis();
  const std::string alice = AddressText(Alice()), carol = Carol().Address.ToText();
  const std::string hash = std::string(64, 'a');

  const TValidate40 one =
      TBuilt(Core().CreateValidate40RawTransaction(alice, hash, {{"a", carol, 0}}, KeyText(Alice())))
          .As<TValidate40>();
  // With one reward the kind is 0, even for "a".
  EXPECT_EQ(one.Data.Reward.Kind, 0);  // whatever the type name
  EXPECT_EQ(one.Data.Reward.Address, Carol().Address);
  EXPECT_EQ(one.Data.TxHash, THashValue(hash));
  EXPECT_NE(one.Data.Reward.Date, 0);
  EXPECT_EQ(one.Data.No, 1u);

  const TBytes raw4 = Core().CreateValidate40RawTransaction(
      alice, hash, {{"a", carol, 1}, {"v", carol, 2}, {"A", carol, 3}, {"", "0x" + carol, 4}},
      KeyText(Alice()));
  const TBuilt four(raw4);
  ASSERT_EQ(four.TypeCode, VALIDATE40X4_TRANSACTION);
  const TValidate40x4 v4 = four.As<TValidate40x4>();
  EXPECT_EQ(v4.Data.No, 2u);
  // With four rewards, only a lower-case "a" gives kind 1; "v", "A" and an empty name give 0. A
  // reward address with "0x" parses to Carol as well.
  const uint8_t kinds[] = {1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v4.Data.Rewards[i].Kind, kinds[i]) << i;
    EXPECT_EQ(v4.Data.Rewards[i].Amount, uint64_t(i + 1)) << i;
    EXPECT_EQ(v4.Data.Rewards[i].Address, Carol().Address) << i;
  }

  // Other counts: a plain Exception, after the sender check, before any number is taken.
  for (size_t n : {0, 2, 3, 5}) {
    // Rewards with 0, 2, 3 or 5 entries raise a plain Exception "invalid rewards", never an
    // ERequireException.
    const std::vector<TRewardInfo> rewards(n, TRewardInfo{"v", carol, 1});
    try {
      Core().CreateValidate40RawTransaction(alice, hash, rewards, KeyText(Alice()));
      ADD_FAILURE() << n;
    } catch (const ERequireException& e) {
      ADD_FAILURE() << n << ": " << e.what();
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "invalid rewards") << n;
    }
    // Bob's address with Alice's key gives "invalid address" instead, so the sender is checked
    // before the count.
    EXPECT_EQ(ErrorOf([&] {
                Core().CreateValidate40RawTransaction(AddressText(Bob()), hash, rewards, KeyText(Alice()));
              }),
              "invalid address");
  }
  // An empty reward address: refused before the number with one reward, after it with four.
  EXPECT_EQ(ErrorOf([&] {
              // An empty address in a single reward is refused before a number is taken, so the
              // next stake gets 3.
              Core().CreateValidate40RawTransaction(alice, hash, {{"v", "", 0}}, KeyText(Alice()));
            }),
            "invalid address");
  EXPECT_EQ(TBuilt(Core().CreateStakeRawTransaction(alice, 1, KeyText(Alice()))).As<TStake>().Data.No, 3u);
  // The same fault in the third of four rewards is found after number 4 was taken, so the next
  // stake gets 5.
  EXPECT_EQ(ErrorOf([&] {
              Core().CreateValidate40RawTransaction(
                  alice, hash, {{"a", carol, 1}, {"v", carol, 1}, {"v", "", 1}, {"v", carol, 1}},
                  KeyText(Alice()));
            }),
            "invalid address");
  EXPECT_EQ(TBuilt(Core().CreateStakeRawTransaction(alice, 1, KeyText(Alice()))).As<TStake>().Data.No, 5u);
}

// Records the node signs with its owner's key: batch validations and mined blocks.
TEST_F(AppCoreBuildersTest, NodeSignedRecords) {
  Genesis();
  // A batch without fees (migrations only) gets no validation record and takes no number.
  const TBytes migrations =
      Core().CreateMigrateRawTransaction(AddressText(Alice()), AddressText(NodeOwner()), 5, KeyText(Alice()));
  // A batch of migrations only, and an empty batch, both give an empty result.
  EXPECT_TRUE(Core().CreateValidateRawTransaction(migrations, THashValue(std::string(64, '1'))).empty());
  EXPECT_TRUE(Core().CreateValidateRawTransaction({}, THashValue{}).empty());

  TBytes batch =
      Core().CreateTransferRawTransaction(AddressText(Alice()), AddressText(Bob()), 1, KeyText(Alice()), 0);
  Append(batch, Core().CreateStakeRawTransaction(AddressText(Bob()), 200000000000ULL, KeyText(Bob())));
  const TValidate v =
      TBuilt(Core().CreateValidateRawTransaction(batch, THashValue(std::string(64, '1')))).As<TValidate>();
  // The transfer of 1 pays the minimum 10000, and the stake of 200000000000 pays the capped
  // 100000000. The reward is their sum.
  EXPECT_EQ(v.Data.Reward, 10000u + 100000000u);  // the stake's fee is the largest
  EXPECT_EQ(v.Data.ToHash, THashValue(std::string(64, '1')));
  EXPECT_EQ(v.SenderAddress, NodeOwner().Address);
  EXPECT_EQ(v.Data.No, 4u);  // the owner sent numbers 1 to 3 in the genesis batches

  // A block takes no number and carries the miner's data unchanged.
  TBlockData d;
  d.Nonce = 0x1122334455667788ULL;
  d.Hash = THashValue(std::string(64, '2'));
  d.PrevBlockHash = THashValue(std::string(64, '3'));
  d.IndexTo = 9;
  d.StakeAmount = 123;
  d.Reward = 456;
  const TBlock block = TBuilt(Core().CreateMineBlockRawTransaction(d)).As<TBlock>();
  // The block's data must match d byte for byte, including the nonce, hashes, index, stake and
  // reward.
  EXPECT_EQ(std::memcmp(&block.Data, &d, sizeof d), 0);
  EXPECT_EQ(block.SenderAddress, NodeOwner().Address);
  // The signature recovers to the node owner, as the sender field claims.
  EXPECT_EQ(block.RecoverAddress(), NodeOwner().Address);
  // The stake gets 5 right after the validation's 4, so the block took no number.
  EXPECT_EQ(TBuilt(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), 1, KeyText(NodeOwner())))
                .As<TStake>()
                .Data.No,
            5u);
}

}  // namespace
}  // namespace veltra
