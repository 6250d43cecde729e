// Submitting transactions: every operation checks its records against the local ledger and
// sends them upstream as one Transaction request (packet 50), returning the upstream's
// hash as hex; refused records and failing networks are reported to the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_core_ledger_fixture.h"
#include "common/app_exceptions.h"
#include "crypto/crypto.h"
#include "fake_net_core.h"
#include "net/net_custom_handler.h"
#include "storage/blockchain_pow.h"

namespace veltra {
namespace {

using namespace test;

// Each packet the fake network core records carries this code as its type; the tests compare every
// sent packet against it.
constexpr uint8_t TRANSACTION_PACKET_CODE = static_cast<uint8_t>(TPacketType::Transaction);

// The records of a raw batch, in order.
std::vector<TBuilt> RecordsOf(const TBytes& batch) {
  // Splits a batch into its records. Each record starts with a length field that counts the bytes
  // after that field, so the next record begins at offset + RAW_LENGTH_SIZE + length.
  std::vector<TBuilt> records;
  size_t offset = 0;
  // The loop stops once too few bytes remain for a length field. A record that would run past the
  // end stops it too, and the check after the loop then reports the leftover bytes.
  while (offset + RAW_LENGTH_SIZE <= batch.size()) {
    uint32_t length = 0;
    std::memcpy(&length, batch.data() + offset, sizeof(length));
    const size_t end = offset + RAW_LENGTH_SIZE + length;
    if (end > batch.size()) break;
    // Each record is passed to TBuilt together with its own length prefix, because TBuilt checks
    // that prefix against the size of the whole record.
    records.emplace_back(TBytes(batch.begin() + static_cast<std::ptrdiff_t>(offset),
                                batch.begin() + static_cast<std::ptrdiff_t>(end)));
    offset = end;
  }
  EXPECT_EQ(offset, batch.size()) << "the batch ends inside a record";
  return records;
}

// Gives the record type codes in batch order, so one comparison checks both how many records went
// out and what kind each one was.
std::vector<uint16_t> TypesOf(const TBytes& batch) {
  std::vector<uint16_t> types;
  for (const TBuilt& r : RecordsOf(batch)) types.push_back(r.TypeCode);
  return types;
}

// A 32-byte answer whose bytes run from 0xA0 up to 0xBF. HASH_TEXT below is its lower-case hex:
// byte 0 gives "a0" and byte 31 gives "bf".
TBytes HashAnswer() {
  TBytes hash(32);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  return hash;
}
const std::string HASH_TEXT = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

class AppCoreSubmitTest : public AppCoreLedgerTest {
 protected:
  // The fake must be given to the core after the base SetUp has started it. From then on every
  // request gets the 32-byte hash as its answer, unless a test changes that.
  void SetUp() override {
    AppCoreLedgerTest::SetUp();
    FNet->AnswerWith(HashAnswer());
    Core().SetNetCore(FNet);
  }

  // Genesis, a stake of Alice (to unstake), a stake of the node (to mine) and Bob's token
  // with liquidity (to burn).
  void BuildLedger() {
    // Genesis comes first, so Alice, Bob and Carol have the native coin they need to pay for the
    // stakes and the mint below.
    Genesis();
    Put(Core().CreateStakeRawTransaction(AddressText(Alice()), 200000000000ULL, KeyText(Alice())));
    Put(Core().CreateStakeRawTransaction(AddressText(NodeOwner()), 200000000000ULL, KeyText(NodeOwner())));
    Put(Core().CreateMintLiquidityRawTransaction("Silver", "slv", "A token for tests", 2, 1000, 500000000,
                                                 true, KeyText(Bob())));
    // The token is minted as "slv" but looked up as "SLV". The burn cases below also name it
    // "SLV".
    SilverId = Core().GetTokenData("SLV", true).Id;
  }

  // A block over every record so far that the ledger accepts; a stake that makes almost
  // every hash good enough keeps the search short.
  TBlockData MinedBlockData() {
    // Builds a block over records 0 to IndexTo. Its reward is the sum of the fees of exactly those
    // records, which ReadRawData returns as IndexTo + 1 records starting at 0.
    TBlockData d;
    d.IndexTo = static_cast<uint64_t>(Core().RecordsCount() - 1);
    d.PrevBlockHash = Ledger().GetLastBlockHash();
    const TBytes covered = Ledger().ReadRawData(uint64_t{0}, d.IndexTo + 1);
    d.Reward = Ledger().SumFee(covered);
    d.StakeAmount = std::numeric_limits<uint64_t>::max() - MINING_TARGET_BASE;
    // The nonce goes up from 0 until the mining hash of the covered records, read as a number,
    // falls below the target for the stake. That hash becomes the block's Hash.
    for (;; ++d.Nonce) {
      const TBytes hash = GetMiningHash(d.Nonce, covered);
      if (HashToUInt64(hash) < GetTarget(d.StakeAmount)) {
        d.Hash = THashValue(hash);
        return d;
      }
    }
  }

  // Matches a piece of text anywhere in any line the recording UI got, so extra text around the
  // logged words does not matter.
  bool Logged(const std::string& line) {
    const auto lines = FUI->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }

  // The same fake is shared with the core, and Sent() returns every packet passed to it so far.
  std::shared_ptr<TFakeNetCore> FNet = std::make_shared<TFakeNetCore>();
  uint64_t SilverId = 0;
};

TEST_F(AppCoreSubmitTest, EveryOperationSendsItsCheckedRecordsAsOneTransactionRequest) {
  // After BuildLedger, Alice can transfer, migrate and unstake, Bob can burn Silver, and the node
  // has a stake to mine with.
  BuildLedger();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob()), carol = AddressText(Carol());
  const std::string node = AddressText(NodeOwner());
  const THashValue someHash(Ledger().GetTransactionInfo(int64_t{1}).Hash);
  const int64_t recordsBefore = Core().RecordsCount();

  const struct {
    const char* name;
    std::vector<uint16_t> types;
    std::function<std::string()> submit;
    std::function<void(const std::vector<TBuilt>&)> check;
  } cases[] = {
      {"transfer",
       {TRANSFER_TRANSACTION},
       [&] { return Core().DoTokenTransfer(alice, bob, 5000000000ULL, KeyText(Alice()), 0); },
       [&](const std::vector<TBuilt>& r) {
         const TTransfer t = r[0].As<TTransfer>();
         EXPECT_EQ(t.SenderAddress, Alice().Address);
         EXPECT_EQ(t.Data.To, Bob().Address);
         EXPECT_EQ(t.Data.Amount, 5000000000ULL);
         // A native transfer of 5,000,000,000 is expected to carry a fee of 5,000,000. The stake
         // case below expects the same fee for the same amount.
         EXPECT_EQ(t.Data.Fee, 5000000u);
         EXPECT_EQ(t.Data.TokenId, 0u);
       }},
      {"token transfer",
       {TRANSFER_TRANSACTION},
       [&] { return Core().DoTokenTransfer(bob, carol, 10, KeyText(Bob()), SilverId); },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TTransfer>().Data.TokenId, SilverId); }},
      {"three transfers",
       {TRANSFER_TRANSACTION, TRANSFER_TRANSACTION, TRANSFER_TRANSACTION},
       [&] {
         return Core().DoTokenTransfers(alice, {{bob, 1000}, {carol, 2000}, {node, 3000}}, KeyText(Alice()));
       },
       [&](const std::vector<TBuilt>& r) {
         // The three transfers are numbered one after another, starting from whatever number the
         // first one got.
         const uint32_t first = r[0].As<TTransfer>().Data.No;
         const TAddress to[] = {Bob().Address, Carol().Address, NodeOwner().Address};
         for (size_t i = 0; i < 3; ++i) {
           const TTransfer t = r[i].As<TTransfer>();
           EXPECT_EQ(t.Data.No, first + i);
           EXPECT_EQ(t.Data.To, to[i]);
           // The amounts follow the receiver order: 1000, 2000 and 3000.
           EXPECT_EQ(t.Data.Amount, 1000 * (i + 1));
         }
       }},
      {"migrate",
       {MIGRATE_TRANSACTION},
       [&] { return Core().DoTokenMigrate(alice, node, 1000, KeyText(Alice())); },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TMigrate>().Data.To, NodeOwner().Address); }},
      {"stake",
       {STAKE_TRANSACTION},
       [&] { return Core().DoTokenStake(carol, 5000000000ULL, KeyText(Carol())); },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TStake>().Data.Fee, 5000000u); }},
      {"unstake",
       {UNSTAKE_TRANSACTION},
       [&] { return Core().DoTokenUnstake(alice, 100000000000ULL, KeyText(Alice())); },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TUnstake>().Data.Amount, 100000000000ULL); }},
      {"mint without icon",
       {MINT_TRANSACTION, ICON_TRANSACTION},
       [&] {
         return Core().DoTokenMint("Gold", "gld", "A token for tests", 2, 1000, 0, {}, KeyText(Alice()));
       },
       [&](const std::vector<TBuilt>& r) {
         EXPECT_EQ(r[0].As<TMint>().IconURL, DEFAULT_ICON_URL);
         EXPECT_TRUE(r[1].Body == TBytes(4, 0));  // the 10-byte empty icon record
       }},
      {"mint with liquidity",
       {LIQUIDITYMINT_TRANSACTION, ICON_TRANSACTION},
       [&] {
         return Core().DoTokenMint("Liquid", "lqd", "A token for tests", 4, 1000, 100000000, {},
                                   KeyText(Carol()));
       },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TLiquidityMint>().Liquidity, 100000000u); }},
      {"burn",
       {BURN_TRANSACTION},
       [&] { return Core().DoTokenBurn(10, "SLV", KeyText(Bob())); },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TBurn>().TokenId, SilverId); }},
      {"validate40",
       {VALIDATE40_TRANSACTION},
       [&] {
         return Core().DoValidate40(alice, someHash.ToText(), {{"a", Carol().Address.ToText(), 0}},
                                    KeyText(Alice()));
       },
       [&](const std::vector<TBuilt>& r) { EXPECT_EQ(r[0].As<TValidate40>().Data.TxHash, someHash); }},
      {"block",
       {MINEBLOCK_TRANSACTION},
       [&] { return Core().DoMineBlock(MinedBlockData()); },
       [&](const std::vector<TBuilt>& r) {
         EXPECT_EQ(r[0].As<TBlock>().SenderAddress, NodeOwner().Address);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from the size before each case proves that every operation sends exactly one
    // packet, however many records it holds.
    const size_t before = FNet->Sent().size();
    EXPECT_EQ(c.submit(), HASH_TEXT);
    const auto sent = FNet->Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().PacketType, TRANSACTION_PACKET_CODE);
    EXPECT_EQ(TypesOf(sent.back().Body), c.types);
    c.check(RecordsOf(sent.back().Body));
    // What went out is what the local ledger accepts.
    EXPECT_EQ(ErrorOf([&] { Ledger().DoValidation(sent.back().Body); }), "");
  }
  // Nothing was appended locally: records come back through synchronisation.
  EXPECT_EQ(Core().RecordsCount(), recordsBefore);
  // Both log lines show the answer in upper-case hex, while the returned hash is lower-case.
  EXPECT_TRUE(Logged("response = [" + UpperHex(HASH_TEXT) + "]"));
  EXPECT_TRUE(Logged("Incoming hash = " + UpperHex(HASH_TEXT)));
}

TEST_F(AppCoreSubmitTest, RecordsThatTheLocalLedgerRefusesAreNotSent) {
  BuildLedger();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  const struct {
    const char* name;
    std::function<std::string()> submit;
    std::string error;
  } cases[] = {
      {"more than the balance",
       [&] { return Core().DoTokenTransfer(alice, bob, FUNDS, KeyText(Alice()), 0); }, "insufficient funds"},
      {"transfers that only together exceed the balance",
       [&] {
         // The test counts on each half of FUNDS being affordable alone, so it is the second
         // transfer, checked after the first, that fails.
         return Core().DoTokenTransfers(alice, {{bob, FUNDS / 2}, {bob, FUNDS / 2}}, KeyText(Alice()));
       },
       "insufficient funds"},
      {"someone else's key", [&] { return Core().DoTokenStake(alice, 1000, KeyText(Bob())); },
       "invalid address"},
      {"unknown ticker", [&] { return Core().DoTokenBurn(10, "NOPE", KeyText(Bob())); }, "unknown token"},
      {"token already minted",
       [&] {
         return Core().DoTokenMint("Silver", "slv", "A token for tests", 2, 1000, 0, {}, KeyText(Alice()));
       },
       "duplicate token"},
      {"a block with a wrong proof",
       [&] {
         TBlockData d = MinedBlockData();
         // Flipping the lowest bit changes the nonce, so the mining hash no longer equals the Hash
         // stored in the block.
         d.Nonce ^= 1;
         return Core().DoMineBlock(d);
       },
       "wrong hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ErrorOf runs the submission a second time only to show the full message when the check
    // fails. Neither run may send anything.
    EXPECT_NE(ErrorOf(c.submit).find(c.error), std::string::npos) << ErrorOf(c.submit);
  }
  EXPECT_TRUE(FNet->Sent().empty());
}

// FailWith makes the fake throw instead of answering. The core lets each failure reach the caller
// with its message and its exception type unchanged.
TEST_F(AppCoreSubmitTest, NetworkFailuresAndWrongAnswersReachTheCaller) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  auto transfer = [&] { return Core().DoTokenTransfer(alice, bob, 1000, KeyText(Alice()), 0); };

  FNet->FailWith(Exception("No connected clients"));
  EXPECT_EQ(ErrorOf(transfer), "No connected clients");
  FNet->FailWith(ERequestTimeout("Timeout"));
  EXPECT_THROW(transfer(), ERequestTimeout);
  FNet->FailWith(Exception("insufficient funds upstream"));
  EXPECT_EQ(ErrorOf(transfer), "insufficient funds upstream");

  // The sizes on both sides of 32, and zero, are all refused as the length of a hash.
  for (size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    TBytes answer(size, 0xCD);
    FNet->AnswerWith(answer);
    try {
      transfer();
      ADD_FAILURE();
    } catch (const ERequireException& e) {
      // The check reads Message() rather than what() from the ERequireException.
      EXPECT_EQ(e.Message(), "Invalid tx hash size in server`s answer.");
    }
    // Both lines are written before the length is checked.
    EXPECT_TRUE(Logged("response = [" + BytesToHex(answer) + "]"));
    EXPECT_TRUE(Logged("Incoming hash = " + BytesToHex(answer)));
  }
  // Each attempt passed local validation and went out.
  EXPECT_EQ(FNet->Sent().size(), 6u);

  // A core without a network core has no upstream node.
  Core().SetNetCore(nullptr);
  // Clearing the network core gives the same message as having no connected clients.
  EXPECT_EQ(ErrorOf(transfer), "No connected clients");
}

TEST_F(AppCoreSubmitTest, ASignedTransferIsReturnedAsHexAndSentLaterAsRawTransaction) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  const std::string hex = Core().DoSignedTransfer(alice, bob, 1000, KeyText(Alice()));
  // 332 hex digits are 166 bytes, which hold one built record.
  EXPECT_EQ(hex.size(), 332u);
  EXPECT_EQ(hex.substr(0, 12), "a20000000100");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(FNet->Sent().empty());

  // The number is used up: the next transfer of the sender gets the next one.
  const uint32_t signedNo = TBuilt(HexToBytes(hex)).As<TTransfer>().Data.No;
  Core().DoTokenTransfer(alice, bob, 1000, KeyText(Alice()), 0);
  // The signed transfer was never sent, yet its number is still counted as used by the sender.
  EXPECT_EQ(TBuilt(FNet->Sent().back().Body).As<TTransfer>().Data.No, signedNo + 1);

  // Upper-case digits are accepted too.
  EXPECT_EQ(Core().DoSendRawTransaction(UpperHex(hex)), HASH_TEXT);
  const auto sent = FNet->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().PacketType, TRANSACTION_PACKET_CODE);
  EXPECT_TRUE(sent.back().Body == HexToBytes(hex));

  // A refused signed transfer returns nothing.
  EXPECT_EQ(ErrorOf([&] { Core().DoSignedTransfer(alice, bob, FUNDS, KeyText(Alice())); }),
            "insufficient funds");
}

TEST_F(AppCoreSubmitTest, RawTransactionTextThatIsNotExactlyHexAndEmptyBatchesAreRefusedUnsent) {
  Genesis();
  // A valid signed transfer, whose text each case below spoils in one way.
  const std::string hex =
      Core().DoSignedTransfer(AddressText(Alice()), AddressText(Bob()), 1000, KeyText(Alice()));
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"odd length", hex.substr(0, hex.size() - 1), "invalid raw transaction: odd number of hex digits"},
      {"one digit more", hex + "0", "invalid raw transaction: odd number of hex digits"},
      {"0x prefix", "0x" + hex, "invalid raw transaction: '0x' at position 0 is not a hex byte"},
      {"a letter beyond f", hex.substr(0, 20) + "g0" + hex.substr(22),
       "invalid raw transaction: 'g0' at position 20 is not a hex byte"},
      {"a blank", " " + hex + " ", "invalid raw transaction: ' a' at position 0 is not a hex byte"},
      {"a cut record", hex.substr(0, hex.size() - 2), ""},  // well-formed hex: the ledger refuses it
      {"no text", "", "empty batch: there is no transaction to send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ErrorOf([&] { Core().DoSendRawTransaction(c.text); });
    EXPECT_FALSE(error.empty());
    // An empty expected message means only that some error must be raised. For the cut record,
    // that error comes from the ledger and not from the hex check.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
  // A batch transfer to nobody is refused the same way.
  EXPECT_EQ(ErrorOf([&] { Core().DoTokenTransfers(AddressText(Alice()), {}, KeyText(Alice())); }),
            "empty batch: the list of receivers is empty");
  EXPECT_TRUE(FNet->Sent().empty());
}

TEST_F(AppCoreSubmitTest, ARelayedBatchGetsTheNodesFeeValidationWhenItPaysFees) {
  Genesis();
  const std::string alice = AddressText(Alice()), bob = AddressText(Bob());
  const TBytes transfers =
      Concat({Core().CreateTransferRawTransaction(alice, bob, 5000000000ULL, KeyText(Alice()), 0),
              Core().CreateTransferRawTransaction(alice, bob, 1000, KeyText(Alice()), 0)});
  // The core's DoValidation checks the batch and returns it extended with a validation record of
  // the node. It sends nothing.
  const TBytes relayed = Core().DoValidation(transfers);
  ASSERT_GT(relayed.size(), transfers.size());
  // The relayed bytes begin with the original batch, unchanged.
  EXPECT_TRUE(std::equal(transfers.begin(), transfers.end(), relayed.begin()));
  const TBytes tail(relayed.begin() + static_cast<std::ptrdiff_t>(transfers.size()), relayed.end());
  ASSERT_EQ(TypesOf(tail), std::vector<uint16_t>{VALIDATE_TRANSACTION});
  const TValidate v = TBuilt(tail).As<TValidate>();
  EXPECT_EQ(v.SenderAddress, NodeOwner().Address);
  // The reward is the sum of the fees of the two transfers: 5,000,000 for the large one and 10,000
  // for the 1000 one.
  EXPECT_EQ(v.Data.Reward, 5000000u + 10000u);
  // The validation record names the hash that the ledger's own DoValidation returns for the same
  // batch.
  EXPECT_EQ(v.Data.ToHash, THashValue(Ledger().DoValidation(transfers)));
  v.CheckSign();
  // The extended batch must itself pass the ledger's validation, so the added record is acceptable
  // too.
  EXPECT_EQ(ErrorOf([&] { Ledger().DoValidation(relayed); }), "");

  // A batch without fees (a migration to the genesis owner) goes on unchanged.
  const TBytes migration =
      Core().CreateMigrateRawTransaction(alice, AddressText(NodeOwner()), 1000, KeyText(Alice()));
  // When the batch pays no fee, no validation record is added.
  EXPECT_TRUE(Core().DoValidation(migration) == migration);

  // A batch that breaks a rule raises and gets nothing.
  EXPECT_EQ(
      ErrorOf([&] {
        Core().DoValidation(Core().CreateTransferRawTransaction(alice, bob, FUNDS, KeyText(Alice()), 0));
      }),
      "insufficient funds");
  // Relaying only validates and extends a batch; nothing in this test reaches the network.
  EXPECT_TRUE(FNet->Sent().empty());
}

}  // namespace
}  // namespace veltra
