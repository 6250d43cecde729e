// The whole road of a request through real node processes on the loopback interface:
//
//   HTTP client --> node B --(type 50)--> node A --(type 51)--> stand-in root
//
// Node A holds a store of signed records and has the stand-in root as its only upstream
// node; node B synchronises from A and serves the JSON API. The stand-in root is a thread of
// this test speaking the peer frames on a plain socket: it proves A's key, answers A's count
// and synchronisation requests from a ledger that starts as A's store, and answers a relayed
// batch (type 51) with the hash of its first record, adding the batch to its ledger, so that
// the transfer comes back down to A and B. Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "node_process.h"
#include "standin_root.h"
#include "system_support.h"
#include "storage/database_core.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::AllLogs;
using test::FreeLoopbackPort;
using test::ReadAll;
using test::WriteFile;
using test::Alice;
using test::Bob;
using test::Owner;
using test::Describe;
using test::HttpRequest;
using test::IsLowerHex;
using test::kAliceFee;
using test::kAliceFunds;
using test::kReplyTimeout;
using test::kStartTimeout;
using test::kStopTimeout;
using test::kSynchronized;
using test::kSyncTimeout;
using test::Loopback;
using test::NodeAddress;
using test::NodeSettings;
using test::PollUntil;
using test::StopNode;
using test::THttpReply;
using test::TStandInRoot;
using nlohmann::json;

// The genesis mint of the native coin and one transfer from its holder to Alice, in
// folder/data as the node writes its store.
TBytes WriteStore(const fs::path& folder) {
  const TBytes batch = test::GenesisLedger();
  TDatabase store((folder / "data").string());
  store.Open();
  store.AppendRawData(batch);
  EXPECT_EQ(store.Count(), 2);
  return batch;
}

// The chain root <- A <- B, started and synchronised.
class HttpApiChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = std::make_unique<TStandInRoot>(FRecords);
    ASSERT_NE(FRoot->Port(), 0);
    FPortA = FreeLoopbackPort();
    FHttpB = FreeLoopbackPort();
    ASSERT_NE(FPortA, 0);
    ASSERT_NE(FHttpB, 0);
    ASSERT_NE(FPortA, FHttpB);
    WriteFile(FDirA / "settings.ini", NodeSettings(Loopback(FPortA), Loopback(FRoot->Port()), 0));
    WriteFile(FDirB / "settings.ini", NodeSettings("", Loopback(FPortA), FHttpB));

    // A proves its key to the root, finds nothing to fetch and marks itself synchronised.
    FA = std::make_unique<test::TNodeProcess>(FDirA.Path());
    ASSERT_TRUE(test::Started(*FA));
    ASSERT_TRUE(FA->WaitForOutput(kSynchronized, kSyncTimeout)) << FA->Stdout() << FA->Stderr();
    FAddressA = NodeAddress(FDirA.Path());
    ASSERT_FALSE(FAddressA.IsEmpty());
    ASSERT_TRUE(
        FRoot->WaitFor([](const auto& s) { return !s.Passed.empty() && s.SyncRequests > 0; }, kSyncTimeout));
    EXPECT_EQ(FRoot->Seen().Passed.front(), FAddressA);
    EXPECT_EQ(FRoot->Seen().LastSyncCount, 2u);

    // B fetches A's records and becomes synchronised; its HTTP API answers from then on.
    FB = std::make_unique<test::TNodeProcess>(FDirB.Path());
    ASSERT_TRUE(test::Started(*FB));
    ASSERT_TRUE(FB->WaitForOutput(kSynchronized, kSyncTimeout)) << FB->Stdout() << FB->Stderr();
  }

  test::TTempDir FDirA{"veltra-http-a"}, FDirB{"veltra-http-b"};
  const TBytes FRecords = WriteStore(FDirA.Path());
  std::unique_ptr<TStandInRoot> FRoot;
  uint16_t FPortA = 0, FHttpB = 0;
  TAddress FAddressA;
  std::unique_ptr<test::TNodeProcess> FA, FB;
};

TEST_F(HttpApiChainTest, ATransferPostedOnADownstreamNodeTravelsUpToTheRootAndItsHashComesBack) {
  TStandInRoot& root = *FRoot;
  test::TNodeProcess &a = *FA, &b = *FB;
  const uint16_t httpB = FHttpB;
  const TAddress addressA = FAddressA;
  const test::TTempDir &dirA = FDirA, &dirB = FDirB;

  {
    SCOPED_TRACE("node endpoints");
    const auto version = HttpRequest(httpB, "GET", "/version");
    ASSERT_EQ(version.Status, 200) << Describe(version);
    EXPECT_EQ(version.Reason, "OK");
    EXPECT_EQ(version.Headers.at("content-type"), "application/json");
    EXPECT_EQ(version.Headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(version.Headers.at("access-control-allow-methods"), "GET, POST");
    ASSERT_TRUE(version.Json().is_object()) << version.Body;
    ASSERT_TRUE(version.Json()["version"].is_string()) << version.Body;
    EXPECT_FALSE(version.Json()["version"].get<std::string>().empty());

    const auto count = HttpRequest(httpB, "GET", "/blockscount");
    ASSERT_EQ(count.Status, 200) << Describe(count);
    EXPECT_EQ(count.Json(), json({{"blocksCount", 2}})) << count.Body;

    // B opened one connection (to A) and accepted none; A passed B's key.
    const auto net = HttpRequest(httpB, "GET", "/NET");  // routes ignore letter case
    ASSERT_EQ(net.Status, 200) << Describe(net);
    EXPECT_EQ(net.Json(), json({{"servers", json::array({{{"name", "127.0.0.1"}, {"state", "passed"}}})},
                                {"clients", json::array()}}))
        << net.Body;

    const auto keys = HttpRequest(httpB, "GET", "/keys/new");
    ASSERT_EQ(keys.Status, 200) << Describe(keys);
    const json k = keys.Json();
    ASSERT_TRUE(k.is_object()) << keys.Body;
    ASSERT_EQ(k.size(), 4u) << keys.Body;
    for (const char* member : {"seed_phrase", "private_key", "public_key", "address"})
      ASSERT_TRUE(k[member].is_string()) << member << " in " << keys.Body;
    const std::string phrase = k["seed_phrase"];
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11) << phrase;
    EXPECT_TRUE(IsLowerHex(k["private_key"], 64)) << keys.Body;
    EXPECT_TRUE(IsLowerHex(k["public_key"], 130)) << keys.Body;
    EXPECT_TRUE(k["public_key"].get<std::string>().starts_with("04")) << keys.Body;
    EXPECT_EQ(k["address"],
              TPrivateKey(k["private_key"].get<std::string>()).PublicKey().Address().ToString());
    EXPECT_TRUE(fs::exists(dirB / "keys" / (k["address"].get<std::string>() + ".txt")));

    const auto recovered =
        HttpRequest(httpB, "POST", "/keys/recover", json({{"seed_phrase", phrase}}).dump());
    ASSERT_EQ(recovered.Status, 200) << Describe(recovered);
    EXPECT_EQ(
        recovered.Json(),
        json({{"private_key", k["private_key"]}, {"public_key", k["public_key"]}, {"address", k["address"]}}))
        << recovered.Body;
  }

  const std::string alice = Alice().Address.ToString(), bob = Bob().Address.ToString();
  {
    SCOPED_TRACE("ledger queries");
    const auto balance = HttpRequest(httpB, "GET", "/coins/balance/byaddress?address=" + alice);
    ASSERT_EQ(balance.Status, 200) << Describe(balance);
    EXPECT_EQ(balance.Json(), json({{"balance", kAliceFunds}})) << balance.Body;

    const auto tx = HttpRequest(httpB, "GET", "/coins/transfer?id=1");
    ASSERT_EQ(tx.Status, 200) << Describe(tx);
    const json t = tx.Json();
    ASSERT_TRUE(t.is_object()) << tx.Body;
    // The parsed object keeps its members sorted; the reply's own order starts so.
    EXPECT_EQ(tx.Body.find("{\"block\":1,\"hash\":"), 0u) << tx.Body;
    EXPECT_EQ(t["block"], 1);
    EXPECT_TRUE(IsLowerHex(t["hash"], 64)) << tx.Body;
    EXPECT_EQ(t["no"], 1);
    EXPECT_EQ(t["date"], test::RECORD_DATE / 1000);
    EXPECT_EQ(t["address_from"], Owner().Address.ToString());
    EXPECT_EQ(t["address_to"], alice);
    EXPECT_EQ(t["amount"], kAliceFunds);
    EXPECT_EQ(t["fee"], kAliceFee);
    EXPECT_TRUE(t["type"].is_string()) << tx.Body;
    EXPECT_FALSE(t.contains("transactions")) << tx.Body;

    const auto missing = HttpRequest(httpB, "GET", "/coins/transfer?id=2");  // the record count
    EXPECT_EQ(missing.Status, 404) << Describe(missing);
    EXPECT_EQ(missing.Json(), json({{"error", "NOT_FOUND"}, {"message", "Not found"}})) << missing.Body;

    const auto blocks = HttpRequest(httpB, "GET", "/blocks?rows=5");
    ASSERT_EQ(blocks.Status, 200) << Describe(blocks);
    ASSERT_TRUE(blocks.Json()["blocks"].is_array()) << blocks.Body;
    EXPECT_EQ(blocks.Json().size(), 1u) << blocks.Body;

    const auto history = HttpRequest(httpB, "GET", "/coins/transfers");
    ASSERT_EQ(history.Status, 200) << Describe(history);
    ASSERT_TRUE(history.Json()["transactions"].is_array()) << history.Body;
  }
  {
    SCOPED_TRACE("refusals");
    struct TCase {
      const char* Method;
      const char* Target;
      int Status;
      const char* Error;
      const char* Message;
    };
    const TCase cases[] = {
        {"GET", "/nothing/here", 400, "NOT_SUPPORTED", "Not supported"},
        {"GET", "/net/", 400, "NOT_SUPPORTED", "Not supported"},
        {"POST", "/net", 400, "NOT_SUPPORTED", "Not supported"},
        {"GET", "/coins/balance/byaddress", 500, "INTERNAL_ERROR", "request parameters error"},
    };
    for (const auto& c : cases) {
      const auto r = HttpRequest(httpB, c.Method, c.Target);
      EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target << ": " << Describe(r);
      EXPECT_EQ(r.Json(), json({{"error", c.Error}, {"message", c.Message}})) << c.Target << ": " << r.Body;
      EXPECT_EQ(r.Headers.count("access-control-allow-origin"), 1u) << c.Target;
    }
  }

  const std::string alicesKey = Alice().Key.ToText();
  {
    SCOPED_TRACE("a transfer beyond the balance is refused by B and never sent");
    const auto refused = HttpRequest(
        httpB, "POST", "/coins/transfer",
        json({{"from", alice}, {"to", bob}, {"amount", kAliceFunds}, {"private_key", alicesKey}}).dump());
    EXPECT_EQ(refused.Status, 500) << Describe(refused);
    EXPECT_EQ(refused.Json(), json({{"error", "ERROR_VALID"}, {"message", "insufficient funds"}}))
        << refused.Body;
    EXPECT_TRUE(root.Seen().Relayed.empty());
  }

  constexpr uint64_t kAmount = 1000000000;
  constexpr uint64_t kFee = kAmount / 1000;
  const auto posted = HttpRequest(
      httpB, "POST", "/coins/transfer",
      json({{"from", alice}, {"to", bob}, {"amount", kAmount}, {"private_key", alicesKey}}).dump());
  ASSERT_EQ(posted.Status, 200) << Describe(posted);
  ASSERT_TRUE(posted.Json().is_object()) << posted.Body;
  ASSERT_EQ(posted.Json().size(), 1u) << posted.Body;
  const std::string hash = posted.Json().value("hash", "");
  EXPECT_TRUE(IsLowerHex(hash, 64)) << posted.Body;

  // The root got B's transfer with A's validation record behind it, and its answer is the
  // hash that B's client got.
  const auto seen = root.Seen();
  ASSERT_EQ(seen.Relayed.size(), 1u);
  EXPECT_EQ(hash, seen.Answered.front().ToText());
  const auto batch = ReadRawBatch(seen.Relayed.front());
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch[0].TypeCode, TTransfer::TypeCode);
  ASSERT_EQ(batch[1].TypeCode, TValidate::TypeCode);
  const TTransfer transfer = TTransfer::From(batch[0].Body);
  EXPECT_EQ(transfer.SenderAddress, Alice().Address);
  EXPECT_EQ(transfer.Data.To, Bob().Address);
  EXPECT_EQ(transfer.Data.Amount, kAmount);
  EXPECT_EQ(transfer.Data.Fee, kFee);
  EXPECT_EQ(transfer.Data.No, 2u);  // the refused build above used up number 1
  EXPECT_NO_THROW(transfer.CheckSign());
  const TValidate validation = TValidate::From(batch[1].Body);
  EXPECT_EQ(validation.SenderAddress, addressA);
  EXPECT_EQ(validation.Data.Reward, kFee);
  EXPECT_EQ(validation.Data.ToHash, transfer.Hash());
  EXPECT_EQ(validation.Data.No, 1u);
  EXPECT_NO_THROW(validation.CheckSign());
  EXPECT_EQ(seen.Problems, std::vector<std::string>{});

  // Nothing was appended on the way: the records come down later through synchronisation,
  // from the root to A and from A to B (while B takes them in, its API may answer 503).
  EXPECT_TRUE(PollUntil(
      [&] {
        return HttpRequest(httpB, "GET", "/blockscount").Json() == json({{"blocksCount", 4}});
      },
      kSyncTimeout));
  EXPECT_TRUE(root.WaitFor([](const auto& s) { return s.LastSyncCount == 4; }, kSyncTimeout));
  THttpReply stored;
  EXPECT_TRUE(PollUntil(
      [&] { return (stored = HttpRequest(httpB, "GET", "/coins/transfer?hash=" + hash)).Status == 200; },
      kSyncTimeout))
      << Describe(stored);
  EXPECT_EQ(stored.Json()["block"], 2) << stored.Body;
  EXPECT_EQ(stored.Json()["address_to"], bob) << stored.Body;
  EXPECT_EQ(stored.Json()["amount"], kAmount) << stored.Body;
  const auto balanceBob = HttpRequest(httpB, "GET", "/coins/balance/byaddress?address=" + bob);
  EXPECT_EQ(balanceBob.Json(), json({{"balance", kAmount}})) << Describe(balanceBob);
  const auto balanceAlice = HttpRequest(httpB, "GET", "/coins/balance/byaddress?address=" + alice);
  EXPECT_EQ(balanceAlice.Json(), json({{"balance", kAliceFunds - kAmount - kFee}})) << Describe(balanceAlice);

  root.KeepLedger();  // B stays synchronised from here on
  {
    SCOPED_TRACE("a transfer signed now and sent later takes the same road");
    const auto created = HttpRequest(
        httpB, "POST", "/coins/transfer/create-sign",
        json({{"from", alice}, {"to", bob}, {"amount", 1000000}, {"private_key", alicesKey}}).dump());
    ASSERT_EQ(created.Status, 200) << Describe(created);
    const std::string signedTx = created.Json().value("signed_tx", "");
    const TBytes raw = HexToBytes(signedTx);
    ASSERT_EQ(BytesToHex(raw),
              [&] {
                std::string upper = signedTx;
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return upper;
              }())
        << "not lower-case hex: " << created.Body;
    EXPECT_EQ(root.Seen().Relayed.size(), 1u);  // not sent yet

    const auto sent =
        HttpRequest(httpB, "POST", "/coins/transfer/sign", json({{"signed_tx", signedTx}}).dump());
    ASSERT_EQ(sent.Status, 200) << Describe(sent);
    const auto relayed = root.Seen();
    ASSERT_EQ(relayed.Relayed.size(), 2u);
    EXPECT_EQ(sent.Json(), json({{"hash", relayed.Answered.back().ToText()}})) << sent.Body;
    const auto records = ReadRawBatch(relayed.Relayed.back());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(TBytes(records[0].Raw.begin(), records[0].Raw.end()), raw);
    EXPECT_EQ(records[1].TypeCode, TValidate::TypeCode);
  }
  {
    SCOPED_TRACE("a transfer to two receivers goes as one batch with one validation record");
    const size_t before = root.Seen().Relayed.size();
    const auto multi = HttpRequest(httpB, "POST", "/coins/transfer",
                                   json({{"from", alice},
                                         {"to", json::array({{{"address", bob}, {"amount", 3000000}},
                                                             {{"address", Owner().Address.ToString()}}})},
                                         {"private_key", alicesKey}})
                                       .dump());
    ASSERT_EQ(multi.Status, 200) << Describe(multi);
    const auto relayed = root.Seen();
    ASSERT_EQ(relayed.Relayed.size(), before + 1);
    EXPECT_EQ(multi.Json(), json({{"hash", relayed.Answered.back().ToText()}})) << multi.Body;
    const auto records = ReadRawBatch(relayed.Relayed.back());
    ASSERT_EQ(records.size(), 3u);
    const TTransfer first = TTransfer::From(records[0].Body), second = TTransfer::From(records[1].Body);
    EXPECT_EQ(first.Data.To, Bob().Address);
    EXPECT_EQ(first.Data.Amount, 3000000u);
    EXPECT_EQ(second.Data.To, Owner().Address);
    EXPECT_EQ(second.Data.Amount, 0u);
    EXPECT_EQ(second.Data.No, first.Data.No + 1);
    ASSERT_EQ(records[2].TypeCode, TValidate::TypeCode);
    EXPECT_EQ(TValidate::From(records[2].Body).Data.Reward, first.Data.Fee + second.Data.Fee);
  }
  {
    SCOPED_TRACE("concurrent transfers each get their own hash back");
    constexpr int kConcurrent = 4;
    const size_t before = root.Seen().Relayed.size();
    std::vector<std::future<THttpReply>> replies;
    for (int i = 0; i < kConcurrent; ++i)
      replies.push_back(std::async(std::launch::async, [&, i] {
        return HttpRequest(
            httpB, "POST", "/coins/transfer",
            json({{"from", alice}, {"to", bob}, {"amount", 100000 + i}, {"private_key", alicesKey}}).dump());
      }));
    std::vector<std::string> got, answered;
    for (auto& r : replies) {
      const THttpReply reply = r.get();
      EXPECT_EQ(reply.Status, 200) << Describe(reply);
      got.push_back(reply.Json().value("hash", ""));
    }
    const auto relayed = root.Seen();
    ASSERT_EQ(relayed.Relayed.size(), before + kConcurrent);
    for (size_t i = before; i < relayed.Answered.size(); ++i)
      answered.push_back(relayed.Answered[i].ToText());
    std::sort(got.begin(), got.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(got, answered);
    EXPECT_EQ(std::adjacent_find(answered.begin(), answered.end()), answered.end());  // all different
  }
  {
    SCOPED_TRACE("the root's refusal reaches the client");
    root.RefuseRelays("not today");
    const auto refused = HttpRequest(
        httpB, "POST", "/coins/transfer",
        json({{"from", alice}, {"to", bob}, {"amount", 1000000}, {"private_key", alicesKey}}).dump());
    EXPECT_EQ(refused.Status, 500) << Describe(refused);
    EXPECT_EQ(refused.Json(), json({{"error", "INTERNAL_ERROR"}, {"message", "not today"}})) << refused.Body;
    EXPECT_EQ(root.Seen().Relayed.size(), 3u + 1 + 4);
  }

  StopNode(b, "B");
  StopNode(a, "A");
  const std::string logsA = AllLogs(dirA.Path());
  EXPECT_NE(logsA.find("Received transactions data from ServerConnection_"), std::string::npos) << logsA;
  const std::string logsB = AllLogs(dirB.Path());
  EXPECT_NE(logsB.find("Incoming hash = " + BytesToHex(seen.Answered.front().ToBytes())), std::string::npos)
      << logsB;
}

// A request that waits for an upstream answer must not outlive the connection it waits on,
// nor keep a node from stopping. The root holds the relayed batch unanswered; then the root
// drops its connection to A, or A (the node that B waits on) stops, or B itself (the node
// whose HTTP thread waits) stops.
enum class TEnding { RootDropsItsConnection, UpstreamNodeStops, WaitingNodeStops };

class HttpApiHeldRelayTest : public HttpApiChainTest, public ::testing::WithParamInterface<TEnding> {};

TEST_P(HttpApiHeldRelayTest, ARequestWaitingForTheRootNeitherOutlivesItsConnectionNorHoldsAStop) {
  FRoot->HoldRelays();
  const std::string body = json({{"from", Alice().Address.ToString()},
                                 {"to", Bob().Address.ToString()},
                                 {"amount", 1000000},
                                 {"private_key", Alice().Key.ToText()}})
                               .dump();
  auto pending =
      std::async(std::launch::async, [&] { return HttpRequest(FHttpB, "POST", "/coins/transfer", body); });
  ASSERT_TRUE(FRoot->WaitFor([](const auto& s) { return s.Relayed.size() == 1; }, kSyncTimeout));

  // The waiting client gets an error reply once the road behind it is cut.
  auto expectErrorReply = [&] {
    ASSERT_EQ(pending.wait_for(kReplyTimeout), std::future_status::ready);
    const THttpReply reply = pending.get();
    EXPECT_GE(reply.Status, 400) << Describe(reply);
    EXPECT_TRUE(reply.Json().is_object() && reply.Json().contains("error")) << Describe(reply);
  };
  switch (GetParam()) {
    case TEnding::RootDropsItsConnection:
      // A answers B with a failure, reconnects and proves its key again.
      FRoot->DropPeers();
      expectErrorReply();
      EXPECT_TRUE(FRoot->WaitFor([](const auto& s) { return s.Passed.size() == 2; }, kSyncTimeout))
          << FA->Stdout();
      StopNode(*FB, "B");
      StopNode(*FA, "A");
      break;
    case TEnding::UpstreamNodeStops:
      // A stops with its relay unanswered; B's caller is woken by the lost connection.
      StopNode(*FA, "A");
      expectErrorReply();
      StopNode(*FB, "B");
      break;
    case TEnding::WaitingNodeStops:
      // B stops while one of its HTTP threads waits for A: the stop wakes it.
      StopNode(*FB, "B");
      EXPECT_EQ(pending.wait_for(kReplyTimeout), std::future_status::ready);
      StopNode(*FA, "A");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, HttpApiHeldRelayTest,
                         ::testing::Values(TEnding::RootDropsItsConnection, TEnding::UpstreamNodeStops,
                                           TEnding::WaitingNodeStops),
                         [](const auto& info) {
                           switch (info.param) {
                             case TEnding::RootDropsItsConnection:
                               return "RootDropsItsConnection";
                             case TEnding::UpstreamNodeStops:
                               return "UpstreamNodeStops";
                             default:
                               return "WaitingNodeStops";
                           }
                         });

TEST(HttpApiTest, ANodeWithoutUpstreamNodesAnswersEveryRequestNotSynchronized) {
  test::TTempDir dir("veltra-http-alone");
  const uint16_t http = FreeLoopbackPort();
  ASSERT_NE(http, 0);
  WriteFile(dir / "settings.ini", NodeSettings("", "", http));
  test::TNodeProcess node(dir.Path());
  ASSERT_TRUE(node.WaitForOutput("HTTP Server started at port: " + std::to_string(http), kStartTimeout))
      << node.Stdout() << node.Stderr();

  for (const char* target : {"/version", "/nothing/here"}) {
    const auto r = HttpRequest(http, "GET", target);
    EXPECT_EQ(r.Status, 503) << target << ": " << Describe(r);
    EXPECT_EQ(r.Reason, "Service Unavailable") << target;
    EXPECT_EQ(r.Json(), json({{"error", "SERVICE_UNAVAILABLE"}, {"message", "Not synchronized"}}))
        << target << ": " << r.Body;
    EXPECT_EQ(r.Headers.count("access-control-allow-origin"), 1u) << target;
  }
  // Clients that hold a connection open, one idle and one in the middle of a request, do not
  // keep the node from stopping.
  int idle[2] = {-1, -1};
  for (int& fd : idle) {
    fd = test::ConnectLoopback(http);
    ASSERT_GE(fd, 0);
  }
  ASSERT_TRUE(test::SendAll(idle[1], "POST /coins/transfer HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
  StopNode(node, "alone");
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace veltra
