/*
 * Drives every route through WebCoreTest's Call with one fixed core state and checks three things:
 * the exact JSON reply, the ordered list of core calls each request makes, and that refused input
 * makes no core call at all. EndpointTest fills the core in SetUp, and every looped case calls
 * SetUp again so each starts from that state with an empty call list. The JsonShapes tests check
 * the converters directly. They cover date truncation, the order of reward rows, the byte-for-byte
 * match between a streamed block row and the text of its tree, and the size bounds that a listed
 * transfer's row must fit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/web_coin.h"
#include "http/web_token.h"
#include "web_test_support.h"

namespace veltra::test {
namespace {

// Expected hash text: submission replies must carry it as "hash", and the id-plus-hash transfer
// case sends it so the lookup goes by hash.
const std::string H(64, 'a');
// Reply expected for the Tx set in SetUp: the DateTime of 1999 shows as "date":1, and Id 7 appears
// as "block".
const std::string kTx =
    R"({"block":7,"hash":"h7","type":"transfer","no":3,"date":1,"address_from":"0xf","address_to":"0xt",)"
    R"("amount":10,"fee":1})";
// Reply expected for the Block set in SetUp: DateTime -1500 shows as "date":-1, so dates are cut
// toward zero, not floored to -2.
const std::string kBlock =
    R"({"id":4,"hash":"bh","prev_hash":"ph","nonce":9,"index_to":99,"date":-1,"miner":"ab","reward":5,"stake":6})";

class EndpointTest : public WebCoreTest {
 protected:
  // Runs again before every case of the table tests, so the core state and the recorded calls are
  // reset between cases.
  void SetUp() override {
    WebCoreTest::SetUp();
    FCore->Net.Servers = {{"Client_1/node01", TConnectionState::Passed},
                          {"Client_2/x", TConnectionState::Failed}};
    FCore->Net.Clients = {{"ServerConnection_3", TConnectionState::Connected},
                          {"s4", TConnectionState::None}};
    FCore->Records = 42;
    // Balance is 2^64-1, so the balance replies prove the widest value is written without rounding
    // or sign loss.
    FCore->Balance = 18446744073709551615ull;
    FCore->Staking = 12;
    TTransactionInfo& tx = FCore->Tx;
    tx.Id = 7;
    tx.No = 3;
    tx.DateTime = 1999;
    tx.TxType = "transfer";
    tx.AddressFrom = "0xf";
    tx.AddressTo = "0xt";
    tx.Amount = 10;
    tx.Hash = "h7";
    tx.Fee = 1;
    // Txs holds one copy of Tx, so each list reply has exactly one kTx row; Blocks holds two, so
    // /blocks?rows=5 answers with two kBlock rows.
    FCore->Txs = {FCore->Tx};
    TBlockInfo& block = FCore->Block;
    block.Id = 4;
    block.Nonce = 9;
    block.IndexTo = 99;
    block.DateTime = -1500;
    block.Address = "ab";
    block.Reward = 5;
    block.StakeAmount = 6;
    block.PrevHash = "ph";
    block.Hash = "bh";
    FCore->Blocks = {FCore->Block, FCore->Block};
    // Token 77 is what every ticker lookup returns, so /token/transfer and /token/balance must
    // pass 77 on to the core, while the coin routes pass 0.
    FCore->Token.Id = 77;
    FCore->Token.Name = "Token";
    FCore->Token.Ticker = "ABC";
    FCore->Token.Digits = 8;
    FCore->Token.Description = "d";
    FCore->Token.IconURL = "u";
    FCore->Token.AddressOwner = TAddress(std::string(40, 'c'));
  }
};

// One request and what it must produce: Calls is the exact, ordered list of core calls, and Reply
// is the exact body text.
struct TRouteCase {
  const char* Method;
  std::string Target;
  std::string Body;
  std::vector<std::string> Calls;
  std::string Reply;
};

TEST_F(EndpointTest, EveryRoute) {
  // Single-recipient transfer body, shared by /coins/transfer, /coins/migrate and
  // /coins/transfer/create-sign.
  const std::string transfer = R"({"from":"f","to":"t","amount":5,"private_key":"k"})";
  // A few cases define the parsing rules. A rows value that is not a number, or one past
  // 2147483647, falls back to 20, and the upper-case ROWS is not taken as rows. A negative skip
  // passes through unchanged. A "to" array entry with no amount gets 0, and a non-object entry
  // gets an empty address. The id wins over no hash but loses to a hash. Tickers are upper-cased
  // before the lookup. The icon hex comes back upper-cased.
  const TRouteCase cases[] = {
      {"GET",
       "/net",
       "",
       {"GetNetStats"},
       R"({"servers":[{"name":"Client_1/node01","state":"passed"},{"name":"Client_2/x","state":"failed"}],)"
       R"("clients":[{"name":"ServerConnection_3","state":"connected"},{"name":"s4","state":"none"}]})"},
      {"GET", "/version", "", {"GetAppVersionText"}, R"({"version":"1.0.0 Beta"})"},
      {"GET",
       "/keys/new",
       "",
       {"GenNewKeys"},
       R"({"seed_phrase":"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12","private_key":")" + std::string(64, '1') +
           R"(","public_key":"04)" + std::string(128, '2') + R"(","address":"0x)" + std::string(40, '3') +
           "\"}"},
      {"POST",
       "/keys/recover",
       R"({"seed_phrase":"a  b c","other":1})",
       {"DoRecoverKeys(a  b c)"},
       R"({"private_key":")" + std::string(64, '4') + R"(","public_key":"04)" + std::string(128, '5') +
           R"(","address":"0x)" + std::string(40, '6') + "\"}"},
      {"GET", "/blockscount", "", {}, R"({"blocksCount":42})"},
      {"GET", "/coins/transfer?id=5", "", {"GetTransactionInfo(5)"}, kTx},
      {"GET", "/coins/transfer?id=5&hash=" + H, "", {"GetTransactionInfo(" + H + ")"}, kTx},
      {"POST", "/coins/transfer", transfer, {"DoTokenTransfer(f,t,5,k,0)"}, R"({"hash":")" + H + "\"}"},
      {"POST",
       "/coins/transfer",
       R"({"from":"f","to":[{"address":"a","amount":1},{"address":"b"}],"private_key":"k"})",
       {"DoTokenTransfers(f,[a:1;b:0],k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",
       "/coins/transfer",
       R"({"from":"f","to":["x",{"address":null,"amount":2}],"private_key":"k"})",
       {"DoTokenTransfers(f,[:0;:2],k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",
       "/coins/transfer",
       R"({"from":"f","to":[],"private_key":"k"})",
       {"DoTokenTransfers(f,[],k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",
       "/coins/stake",
       R"({"address":"a","amount":7,"private_key":"k"})",
       {"DoTokenStake(a,7,k)"},
       R"({"hash":")" + H + "\"}"},
      {"GET", "/coins/stake?address=a", "", {"GetStakingBalance(a)"}, R"({"staking_balance":12})"},
      {"POST",
       "/coins/unstake",
       R"({"address":"a","amount":7,"private_key":"k"})",
       {"DoTokenUnstake(a,7,k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST", "/coins/migrate", transfer, {"DoTokenMigrate(f,t,5,k)"}, R"({"hash":")" + H + "\"}"},
      {"GET",
       "/coins/balance/byaddress?address=a",
       "",
       {"GetTokenBalance(a,0)"},
       R"({"balance":18446744073709551615})"},
      {"POST",
       "/coins/transfer/create-sign",
       transfer,
       {"DoSignedTransfer(f,t,5,k)"},
       R"({"signed_tx":"0102"})"},
      {"POST",
       "/coins/transfer/sign",
       R"({"signed_tx":"0102"})",
       {"DoSendRawTransaction(0102)"},
       R"({"hash":")" + H + "\"}"},
      {"GET", "/coins/transfers", "", {"GetLastTransactions(0,20)"}, R"({"transactions":[)" + kTx + "]}"},
      {"GET",
       "/coins/transfers?rows=abc&skip=-3",
       "",
       {"GetLastTransactions(-3,20)"},
       R"({"transactions":[)" + kTx + "]}"},
      {"GET",
       "/coins/transfers?rows=2147483648&ROWS=1&skip=2147483647",
       "",
       {"GetLastTransactions(2147483647,20)"},
       R"({"transactions":[)" + kTx + "]}"},
      {"GET",
       "/coins/transfers/user?rows=5",
       "",
       {"GetUserLastTransactions(,0,5,VLT)"},
       R"({"transactions":[)" + kTx + "]}"},
      {"GET",
       "/coins/transfers/user?address=0xa&skip=1",
       "",
       {"GetUserLastTransactions(0xa,1,20,VLT)"},
       R"({"transactions":[)" + kTx + "]}"},
      {"GET",
       "/blocks?rows=5",
       "",
       {"GetLastBlocksInfo(0,5)"},
       R"({"blocks":[)" + kBlock + "," + kBlock + "]}"},
      {"GET", "/blocks?hash=bh&rows=5", "", {"GetBlockInfo(bh)"}, kBlock},
      {"POST",
       "/token/mint",
       R"({"name":"n","ticker":"abc","description":"d","decimals":8,"amount":100,"private_key":"k"})",
       {"DoTokenMint(n,abc,d,8,100,0,[],k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",
       "/token/mint",
       R"({"name":"n","ticker":"abc","description":"d","decimals":255,"amount":100,"liquidity":5,)"
       R"("icon":"89504e47","private_key":"k"})",
       {"DoTokenMint(n,abc,d,255,100,5,[89504E47],k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",
       "/token/burn",
       R"({"amount":3,"ticker":"aBc","private_key":"k"})",
       {"DoTokenBurn(3,ABC,k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",  // upper-cased as the mint stores it, beyond ASCII too
       "/token/burn",
       "{\"amount\":3,\"ticker\":\"\xC3\xA6on\",\"private_key\":\"k\"}",
       {"DoTokenBurn(3,\xC3\x86ON,k)"},
       R"({"hash":")" + H + "\"}"},
      {"POST",
       "/token/transfer",
       R"({"from":"f","to":"t","private_key":"k","amount":3,"ticker":"abc"})",
       {"GetTokenData(ABC,1)", "DoTokenTransfer(f,t,3,k,77)"},
       R"({"hash":")" + H + "\"}"},
      {"GET",
       "/token/balance/byaddress?address=a&ticker=abc",
       "",
       {"GetTokenData(ABC,1)", "GetTokenBalance(a,77)"},
       R"({"balance":18446744073709551615})"},
      {"GET",
       "/token/info?ticker=Abc",
       "",
       {"GetTokenData(ABC,1)"},
       R"({"id":77,"name":"Token","ticker":"ABC","description":"d","iconURL":"u","ownerAddress":")" +
           std::string(40, 'c') + R"(","decimals":8})"},
      {"GET",
       "/token/info",
       "",
       {"GetTokenData(,1)"},
       R"({"id":77,"name":"Token","ticker":"ABC","description":"d","iconURL":"u","ownerAddress":")" +
           std::string(40, 'c') + R"(","decimals":8})"},
  };
  // SetUp is called on an already set-up fixture so that Calls() holds only this case's calls;
  // without it, earlier cases' calls would fail the comparison.
  for (const auto& c : cases) {
    SetUp();
    const TResponse r = Call(c.Method, c.Target, c.Body);
    EXPECT_EQ(r.ResultCode, 200) << c.Method << " " << c.Target << ": " << BodyOf(r);
    EXPECT_EQ(r.ResultText, "OK");
    EXPECT_EQ(GetContentType(r.Header), "application/json");
    EXPECT_EQ(BodyOf(r), c.Reply) << c.Method << " " << c.Target;
    EXPECT_EQ(FCore->Calls(), c.Calls) << c.Method << " " << c.Target;
  }
}

// A refused request: the status and error code must always match, while the message is compared
// only when one is given.
struct TRefusalCase {
  const char* Method;
  std::string Target;
  std::string Body;
  uint16_t Status;
  const char* Code;
  std::string Message;  // empty: not checked
};

TEST_F(EndpointTest, RefusedInputsNeverReachTheCore) {
  // Message expected whenever "amount" is not a JSON unsigned integer within 64 bits.
  const std::string notU64 = "Value 'amount' is not an unsigned 64-bit integer";
  // Inserts the amount text unquoted, so each case can try a different JSON token type (string,
  // negative, fraction, exponent, null, bool) in the same place.
  auto stake = [](const std::string& amount) {
    return R"({"address":"a","amount":)" + amount + R"(,"private_key":"k"})";
  };
  // Edge values: 18446744073709551616 is 2^64, one past the largest amount; decimals 256 is one
  // past an 8-bit value; "8950z0" is not hex; id 9223372036854775808 is one past INT64_MAX. An
  // empty address= counts the same as a missing one.
  const TRefusalCase cases[] = {
      {"POST", "/coins/stake", "", 500, "INTERNAL_ERROR", ""},
      {"POST", "/coins/stake", "not json", 500, "INTERNAL_ERROR", ""},
      {"POST", "/coins/stake", "[1]", 500, "INTERNAL_ERROR", ""},
      {"POST", "/coins/stake", "\"text\"", 500, "INTERNAL_ERROR", ""},
      {"POST", "/coins/stake", R"({"address":"a","private_key":"k"})", 500, "INTERNAL_ERROR",
       "Value 'amount' not found"},
      // Numbers are read strictly: never wrapped, rounded or taken from text.
      {"POST", "/coins/stake", stake("\"5\""), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", stake("-1"), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", stake("1.5"), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", stake("1e3"), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", stake("18446744073709551616"), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", stake("null"), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", stake("true"), 500, "INTERNAL_ERROR", notU64},
      {"POST", "/coins/stake", R"({"address":5,"amount":1,"private_key":"k"})", 500, "INTERNAL_ERROR",
       "Value 'address' is not a string"},
      {"POST", "/coins/transfer", R"({"amount":1})", 500, "INTERNAL_ERROR", "Value 'to' not found"},
      {"POST", "/coins/transfer", R"({"from":"f","to":{"a":1},"amount":1,"private_key":"k"})", 500,
       "INTERNAL_ERROR", "Value 'to' is not a string"},
      {"POST", "/coins/transfer", R"({"to":"t","amount":1,"private_key":"k"})", 500, "INTERNAL_ERROR",
       "Value 'from' not found"},
      {"POST", "/coins/transfer", R"({"from":"f","to":[{"address":"a","amount":-2}],"private_key":"k"})", 500,
       "INTERNAL_ERROR", notU64},
      {"POST", "/keys/recover", "{}", 500, "INTERNAL_ERROR", "Value 'seed_phrase' not found"},
      {"POST", "/token/mint",
       R"({"name":"n","ticker":"t","description":"d","decimals":256,"amount":1,"private_key":"k"})", 500,
       "INTERNAL_ERROR", "Value 'decimals' is not an unsigned 8-bit integer"},
      {"POST", "/token/mint",
       R"({"name":"n","ticker":"t","description":"d","decimals":1,"amount":1,"icon":"8950z0","private_key":"k"})",
       500, "INTERNAL_ERROR", ""},
      {"GET", "/coins/balance/byaddress", "", 500, "INTERNAL_ERROR", "request parameters error"},
      {"GET", "/coins/balance/byaddress?address=", "", 500, "INTERNAL_ERROR", "request parameters error"},
      {"GET", "/coins/stake", "", 500, "INTERNAL_ERROR", "request parameters error"},
      {"GET", "/token/balance/byaddress?ticker=abc", "", 500, "INTERNAL_ERROR", "request parameters error"},
      {"GET", "/coins/transfer", "", 500, "INTERNAL_ERROR", "'' is not a valid integer value"},
      {"GET", "/coins/transfer?id=5x", "", 500, "INTERNAL_ERROR", "'5x' is not a valid integer value"},
      {"GET", "/coins/transfer?id=9223372036854775808", "", 500, "INTERNAL_ERROR", ""},
  };
  // Each case must fail before the core is reached, which is checked by an empty call list after
  // the reply.
  for (const auto& c : cases) {
    SetUp();
    const TResponse r = Call(c.Method, c.Target, c.Body);
    EXPECT_EQ(r.ResultCode, c.Status) << c.Target << " " << c.Body;
    const auto json = JsonOf(r);
    EXPECT_EQ(json["error"], c.Code) << c.Target << " " << c.Body;
    if (!c.Message.empty()) {
      EXPECT_EQ(json["message"], c.Message) << c.Target << " " << c.Body;
    }
    EXPECT_TRUE(FCore->Calls().empty()) << c.Target << " " << c.Body;
  }
}

// The extremes pass through unchanged: amount 2^64-1, id INT64_MIN, and %2B12, which is
// percent-decoded to +12 and read as 12.
TEST_F(EndpointTest, LargestValuesPassUnchanged) {
  Call("POST", "/coins/stake", R"({"address":"a","amount":18446744073709551615,"private_key":"k"})");
  Call("GET", "/coins/transfer?id=-9223372036854775808");
  Call("GET", "/coins/transfer?id=%2B12");
  EXPECT_EQ(FCore->Calls(),
            (std::vector<std::string>{"DoTokenStake(a,18446744073709551615,k)",
                                      "GetTransactionInfo(-9223372036854775808)", "GetTransactionInfo(12)"}));
}

// A core failure keeps its own mapping: a Require failure becomes ERROR_VALID with its text, and a
// not-found error becomes 404.
TEST_F(EndpointTest, CoreFailuresPassUnchanged) {
  FCore->Raise = [] { Require(false, "unknown token"); };
  const auto json = JsonOf(Call("GET", "/token/info"));
  EXPECT_EQ(json["error"], "ERROR_VALID");
  EXPECT_EQ(json["message"], "unknown token");
  FCore->Raise = [] { throw ENotFoundError("Not found"); };
  EXPECT_EQ(Call("GET", "/coins/transfer?id=42").ResultCode, 404);
}

// DateTime is cut toward zero to whole thousands, so -1500 gives -1 and 1999 gives 1. The
// "transactions" key is written only when there are rewards, and it is always the last key.
TEST(JsonShapes, TransactionRewardsAndTruncatedDates) {
  TTransactionInfo info;
  info.DateTime = -1500;
  EXPECT_EQ(TransactionInfoToJSON(info)["date"], -1);
  EXPECT_FALSE(TransactionInfoToJSON(info).contains("transactions"));
  // Each reward becomes {"type","address","amount"}, taken from its first, second and third parts
  // in that order, as the check on the fourth row shows.
  info.Rewards = {{"a", "11", 1}, {"b", "22", 2}, {"c", "33", 3}, {"d", "44", 4}};
  const auto json = TransactionInfoToJSON(info);
  ASSERT_EQ(json["transactions"].size(), 4u);
  EXPECT_EQ(json["transactions"][3].dump(), R"({"type":"d","address":"44","amount":4})");
  EXPECT_EQ(std::prev(json.end()).key(), "transactions");
  TBlockInfo block;
  block.DateTime = 1999;
  EXPECT_EQ(BlockInfoToJSON(block)["date"], 1);
}

// A block list's rows are written without a JSON tree: each is the text its tree writes,
// byte for byte, whatever its numbers and texts (escapes, bytes outside ASCII, bytes that are
// no UTF-8).
TEST(JsonShapes, ABlockRowIsTheTextOfItsTree) {
  const std::string hash(64, 'a');
  // Cases use aggregate initialisation, so values follow TBlockInfo's member order. The fourth
  // slot is the signed one (given INT64_MAX, -1500 and INT64_MIN), and strings cover escapes,
  // control bytes, DEL, multi-byte UTF-8 and invalid UTF-8.
  const struct {
    const char* Name;
    TBlockInfo Info;
  } cases[] = {
      {"empty", TBlockInfo{}},
      {"widest numbers",
       {UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX, "miner", UINT64_MAX, UINT64_MAX, hash, hash}},
      {"dates before 1970", {1, 2, 3, -1500, "m", 4, 5, "p", "h"}},
      {"lowest date", {1, 2, 3, INT64_MIN, "m", 4, 5, "p", "h"}},
      {"quote, backslash, slash", {7, 0, 0, 0, "a\"b\\c/d", 0, 0, "\"", "\\"}},
      {"control characters and DEL",
       {7, 0, 0, 0, std::string("\x00\x01\b\t\n\f\r\x1f\x7f", 9), 0, 0, "", ""}},
      {"outside ASCII", {7, 0, 0, 0, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 0, 0, "~", " "}},
      {"no UTF-8", {7, 0, 0, 0, "a\xff\xc3", 0, 0, "\xe2\x82", "\x80"}},
  };
  // Each streamed row must equal JSONToBytes of BlockInfoToJSON for the same block. If they
  // differed in even one escape, /blocks lists would stop matching single-block replies.
  for (const auto& c : cases) {
    TBytes row;
    AppendBlockInfoJSON(row, c.Info);
    const TBytes tree = JSONToBytes(BlockInfoToJSON(c.Info));
    EXPECT_EQ(std::string(row.begin(), row.end()), std::string(tree.begin(), tree.end())) << c.Name;
  }
  // Appended after what the buffer holds.
  TBytes out{'['};
  // The row must be appended after the existing '[' and not overwrite it, so the size grows by
  // exactly one row's text.
  AppendBlockInfoJSON(out, TBlockInfo{});
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.size(), 1 + JSONToBytes(BlockInfoToJSON(TBlockInfo{})).size());
}

// The widest transfer a list shows (every number at its most digits, a full hash and
// addresses) fits the room its text is given, and what building its row holds fits the
// list's row bound: while the list is written, the core's record with its texts and the
// row's text room; then, the records freed, the text room and the text again while the
// answer is handed to the connection.
TEST(JsonShapes, TheWidestListedTransferFitsTheListRowBound) {
  // Every field is at its widest: the largest numbers, a 64-character hash and two 0x-prefixed
  // 40-character addresses.
  TTransactionInfo info;
  info.Id = UINT64_MAX;
  info.No = UINT32_MAX;
  info.DateTime = INT64_MAX;
  info.TxType = "transfer";
  info.Hash = std::string(64, 'f');
  info.AddressFrom = "0x" + std::string(40, 'a');
  info.AddressTo = "0x" + std::string(40, 'b');
  info.Amount = UINT64_MAX;
  info.Fee = UINT64_MAX;
  // Compact ASCII-escaped text, the same form the replies use, plus one byte for the comma between
  // list rows.
  const size_t text = TransactionInfoToJSON(info).dump(-1, ' ', true).size() + 1;  // and its comma
  EXPECT_LE(text, HTTP_TRANSFER_TEXT_BYTES);
  // Heap overhead assumed per allocation; each of the three counted strings also gets one byte for
  // its terminator.
  constexpr size_t kHeapChunk = 16;  // what the allocator adds to each block, at most
  // The record's own size plus the heap blocks of its three long strings. This is what the core's
  // record holds while its row is being written.
  const size_t record = sizeof(TTransactionInfo) + info.Hash.capacity() + info.AddressFrom.capacity() +
                        info.AddressTo.capacity() + 3 * (1 + kHeapChunk);
  // While the list is being written, the record and the text room reserved for its row must fit
  // together in HTTP_LIST_ROW_BYTES.
  EXPECT_LE(record + HTTP_TRANSFER_TEXT_BYTES, HTTP_LIST_ROW_BYTES) << record << " bytes of record";
  // Once the records are freed, the text room and the row's copied text, held while the answer
  // goes to the connection, must also fit the row bound.
  EXPECT_LE(HTTP_TRANSFER_TEXT_BYTES + text, HTTP_LIST_ROW_BYTES) << text << " bytes of text";
}

}  // namespace
}  // namespace veltra::test
