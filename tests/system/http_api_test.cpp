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
using nlohmann::json;

// Bounds for a sanitizer build on a busy machine; healthy nodes need well under a second.
constexpr auto kStartTimeout = 15s;
constexpr auto kSyncTimeout = 15s;
constexpr auto kStopTimeout = 15s;
constexpr auto kReplyTimeout = 15s;
constexpr const char* kRunning = "successfully read";  // the last line of a start

constexpr uint64_t kAliceFunds = 2000000000;  // what the genesis holder gave Alice
constexpr uint64_t kAliceFee = 2000000;       // its fee: amount div 1000

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string NodeSettings(const std::string& listenTo, const std::string& nodes, uint16_t httpPort) {
  return "[connections]\nlisten_to=" + listenTo + "\nnodes=" + nodes +
         "\n[http]\nenabled=" + (httpPort != 0 ? "y" : "n") + "\nport=" + std::to_string(httpPort) +
         "\n[settings]\nauto_update=n\nlogs_level=info\n[miner]\nenabled=n\n";
}

// The genesis holder and two wallets.
const test::TAccount& Owner() {
  static const test::TAccount a(0x7001);
  return a;
}
const test::TAccount& Alice() {
  static const test::TAccount a(0x7002);
  return a;
}
const test::TAccount& Bob() {
  static const test::TAccount a(0x7003);
  return a;
}

// The genesis mint of the native coin and one transfer from its holder to Alice, in
// folder/data as the node writes its store.
TBytes WriteStore(const fs::path& folder) {
  const TBytes batch =
      test::Concat({test::MintRecord(Owner(), test::GenesisSpec()),
                    test::TransferRecord(Owner(), 1, Alice().Address, kAliceFunds, kAliceFee)});
  TDatabase store((folder / "data").string());
  store.Open();
  store.AppendRawData(batch);
  EXPECT_EQ(store.Count(), 2);
  return batch;
}

// ---- a plain HTTP/1.1 client --------------------------------------------------------------

struct THttpReply {
  int Status = 0;                              // 0: no reply in time
  std::string Reason;                          // the status line's reason
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  json Json() const { return json::parse(Body, nullptr, false); }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request on a fresh connection; reads the head and "Content-Length" bytes of body.
THttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "") {
  THttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return reply;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  std::string data;
  size_t headEnd = std::string::npos, need = std::string::npos;
  while (need == std::string::npos || data.size() < need) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[4096];
    const ssize_t r = ::recv(fd, chunk, sizeof(chunk), 0);
    if (r <= 0) break;
    data.append(chunk, static_cast<size_t>(r));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::istringstream head(data.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      if (line.size() < 12 || !line.starts_with("HTTP/1.1 ")) break;
      reply.Status = std::atoi(line.substr(9, 3).c_str());
      reply.Reason = line.size() > 13 ? line.substr(13) : "";
      if (!reply.Reason.empty() && reply.Reason.back() == '\r') reply.Reason.pop_back();
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.Headers.emplace(Lower(line.substr(0, colon)), value);
      }
      const auto length = reply.Headers.find("content-length");
      need = headEnd + 4 +
             (length == reply.Headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10));
    }
  }
  ::close(fd);
  if (need == std::string::npos || data.size() < need) return THttpReply{};
  reply.Body = data.substr(headEnd + 4, need - headEnd - 4);
  return reply;
}

// Asks cond again every 20 ms until it holds; false when the time ran out first.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Describe(const THttpReply& r) { return std::to_string(r.Status) + " " + r.Reason + " " + r.Body; }

bool IsLowerHex(const std::string& s, size_t digits) {
  return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- the stand-in root -----------------------------------------------------------------------

// An upstream node outside this system, on a plain socket: it checks the key answer of every
// node that connects, approves it, answers record counts and synchronisation requests from a
// ledger of its own (the records it starts with), and accepts relayed batches (type 51) whose
// first record is a transfer: it appends them to its ledger (until KeepLedger) and answers
// status 2 and the hash of that transfer. Its descriptors are closed on exec, so that the
// node processes started meanwhile hold none of its connections open.
class TStandInRoot {
 public:
  explicit TStandInRoot(TBytes ledger) : FLedger(std::move(ledger)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (FListen >= 0 && ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(FListen, 8) == 0 && ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      FPort = ntohs(addr.sin_port);
    if (::pipe2(FWake, O_CLOEXEC) != 0) FWake[0] = FWake[1] = -1;
    FThread = std::thread([this] { Run(); });
  }
  ~TStandInRoot() {
    FStop = true;
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
    FThread.join();
    for (const auto& peer : FPeers) ::close(peer.Fd);
    for (int fd : {FListen, FWake[0], FWake[1]})
      if (fd >= 0) ::close(fd);
  }
  TStandInRoot(const TStandInRoot&) = delete;
  TStandInRoot& operator=(const TStandInRoot&) = delete;

  uint16_t Port() const { return FPort; }

  // Relayed batches from now on are refused with reason (status 3), or held unanswered.
  void RefuseRelays(const std::string& reason) {
    std::lock_guard lock(FMutex);
    FRefusal = reason;
  }
  void HoldRelays() {
    std::lock_guard lock(FMutex);
    FHold = true;
  }
  // Closes every accepted connection (nodes reconnect by themselves).
  void DropPeers() {
    FDrop = true;
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
  }
  // Relayed batches from now on are answered but not added to the ledger, so that the
  // nodes below have nothing new to fetch (fetching lowers their synchronised state).
  void KeepLedger() {
    std::lock_guard lock(FMutex);
    FAppend = false;
  }

  struct TSeen {
    std::vector<TAddress> Passed;       // proven keys' addresses, in order
    int SyncRequests = 0;               // type 60 received
    uint64_t LastSyncCount = 0;         // the count in the last one
    std::vector<TBytes> Relayed;        // bodies of type 51, in order
    std::vector<THashValue> Answered;   // the hash answered to each
    std::vector<std::string> Problems;  // anything a node of this system must not send
  };

  // Waits until pred holds for what was seen; false when the time ran out.
  bool WaitFor(const std::function<bool(const TSeen&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, timeout, [&] { return pred(FSeen); });
  }
  TSeen Seen() {
    std::lock_guard lock(FMutex);
    return FSeen;
  }

 private:
  struct TPeerConn {
    int Fd = -1;
    TBytes Buffer;
    uint64_t SampleId = 0;
    TBytes Sample;
  };

  static void Send(int fd, uint64_t id, uint8_t type, const TBytes& body) {
    TBytes frame(13);
    const int32_t length = static_cast<int32_t>(9 + body.size());
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 4, &id, 8);
    frame[12] = type;
    frame.insert(frame.end(), body.begin(), body.end());
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  static TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

  template <typename Fn>
  void Update(Fn&& fn) {
    {
      std::lock_guard lock(FMutex);
      fn(FSeen);
    }
    FChanged.notify_all();
  }

  void Accept() {
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    TPeerConn peer;
    peer.Fd = fd;
    peer.SampleId = ++FNextId;
    peer.Sample = Text("0123456789abcdefghijABCDEFGHIJ+-");  // 32 characters to sign
    Send(fd, peer.SampleId, 5, peer.Sample);
    FPeers.push_back(std::move(peer));
  }

  void Handle(TPeerConn& peer, uint64_t id, uint8_t type, const TBytes& body) {
    constexpr uint64_t kUnsolicited = ~uint64_t{0};
    switch (type) {
      case 1: {  // the key answer: public key (65) and signature of the sample (65)
        if (id != peer.SampleId) return;
        TBytes signer;
        if (body.size() == 130 && TryRecoverAddress(peer.Sample, std::span(body).subspan(65), signer) &&
            TAddress(signer) == TPublicKey(std::span(body).first(65)).Address()) {
          Update([&](TSeen& s) { s.Passed.push_back(TAddress(signer)); });
          Send(peer.Fd, kUnsolicited, 2, Text("Passed"));
        } else {
          Update([&](TSeen& s) { s.Problems.push_back("refused key answer"); });
          Send(peer.Fd, kUnsolicited, 200, Text("Incorrect sign"));
        }
        return;
      }
      case 6: {
        const int64_t n = static_cast<int64_t>(ReadRawBatch(FLedger).size());
        TBytes count(8);
        std::memcpy(count.data(), &n, 8);
        Send(peer.Fd, id, 1, count);
        return;
      }
      case 60: {
        uint64_t n = 0;
        if (body.size() >= 8) std::memcpy(&n, body.data(), 8);
        Update([&](TSeen& s) {
          ++s.SyncRequests;
          s.LastSyncCount = n;
        });
        const auto records = ReadRawBatch(FLedger);
        TBytes data;
        if (n < records.size())
          data.assign(FLedger.begin() + static_cast<std::ptrdiff_t>(records[n].Offset), FLedger.end());
        Send(peer.Fd, kUnsolicited, 61, data);
        return;
      }
      case 51: {
        TBytes answer{3};
        THashValue hash;
        std::string refusal;
        bool hold = false, append = true;
        {
          std::lock_guard lock(FMutex);
          refusal = FRefusal;
          hold = FHold;
          append = FAppend;
        }
        if (hold || !refusal.empty()) {
          Update([&](TSeen& s) {
            s.Relayed.push_back(body);
            s.Answered.push_back(hash);
          });
          if (!hold) Send(peer.Fd, id, 1, Text("\x03" + refusal));
          return;
        }
        try {
          const auto records = ReadRawBatch(body);
          if (!records.empty() && records[0].TypeCode == TTransfer::TypeCode) {
            hash = TTransfer::From(records[0].Body).Hash();
            answer = {2};
            answer.insert(answer.end(), hash.Data, hash.Data + THashValue::Size);
            if (append) FLedger.insert(FLedger.end(), body.begin(), body.end());
          }
        } catch (const std::exception&) {
        }
        if (answer[0] != 2) {
          const TBytes reason = Text("bad batch");
          answer.insert(answer.end(), reason.begin(), reason.end());
        }
        Update([&](TSeen& s) {
          s.Relayed.push_back(body);
          s.Answered.push_back(hash);
        });
        Send(peer.Fd, id, 1, answer);
        return;
      }
      default:
        Update([&](TSeen& s) { s.Problems.push_back("packet type " + std::to_string(type)); });
        TBytes refusal = Text("\x03Unsupported");
        Send(peer.Fd, id, 1, refusal);
    }
  }

  // Cuts the frames out of the buffer; false when the peer sent a length no node sends.
  bool Dispatch(TPeerConn& peer) {
    while (peer.Buffer.size() >= 4) {
      int32_t length = 0;
      std::memcpy(&length, peer.Buffer.data(), 4);
      if (length < 9) return false;
      if (peer.Buffer.size() < 4 + static_cast<size_t>(length)) return true;
      uint64_t id = 0;
      std::memcpy(&id, peer.Buffer.data() + 4, 8);
      const uint8_t type = peer.Buffer[12];
      const TBytes body(peer.Buffer.begin() + 13, peer.Buffer.begin() + 4 + length);
      peer.Buffer.erase(peer.Buffer.begin(), peer.Buffer.begin() + 4 + length);
      Handle(peer, id, type, body);
    }
    return true;
  }

  void Run() {
    while (!FStop) {
      std::vector<pollfd> fds{{FWake[0], POLLIN, 0}, {FListen, POLLIN, 0}};
      for (const auto& peer : FPeers) fds.push_back({peer.Fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (FStop) break;
      if (fds[0].revents & POLLIN) {
        char drain[16];
        (void)!::read(FWake[0], drain, sizeof(drain));
      }
      if (FDrop.exchange(false)) {
        for (const auto& peer : FPeers) ::close(peer.Fd);
        FPeers.clear();
        continue;
      }
      if (fds[1].revents & POLLIN) Accept();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it =
            std::find_if(FPeers.begin(), FPeers.end(), [&](const auto& p) { return p.Fd == fds[i].fd; });
        if (it == FPeers.end()) continue;
        uint8_t chunk[65536];
        const ssize_t r = ::recv(it->Fd, chunk, sizeof(chunk), 0);
        bool keep = r > 0;
        if (keep) {
          it->Buffer.insert(it->Buffer.end(), chunk, chunk + r);
          keep = Dispatch(*it);
        }
        if (!keep) {
          ::close(it->Fd);
          FPeers.erase(it);
        }
      }
    }
  }

  TBytes FLedger;  // the serving thread's own
  int FListen = -1;
  int FWake[2] = {-1, -1};
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false}, FDrop{false};
  uint64_t FNextId = 1000;
  std::vector<TPeerConn> FPeers;  // the serving thread's own
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FRefusal;
  bool FHold = false;
  bool FAppend = true;
  TSeen FSeen;
  std::thread FThread;  // last: starts after everything above exists
};

// The address a node made for itself on its first start, as its settings pin it.
TAddress NodeAddress(const fs::path& folder) {
  std::istringstream settings(ReadAll(folder / "settings.ini"));
  std::string line;
  while (std::getline(settings, line))
    if (line.starts_with("address=")) return TAddress(line.substr(8));
  return TAddress();
}

void StopNode(test::TNodeProcess& node, const char* name) {
  node.Signal(SIGINT);
  EXPECT_EQ(node.WaitExit(kStopTimeout), 0) << name << ": " << node.Stderr();
  EXPECT_EQ(node.Stderr(), "") << name;
  EXPECT_NE(node.Stdout().find("Terminating node..."), std::string::npos) << name << ": " << node.Stdout();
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
    ASSERT_TRUE(FA->WaitForOutput(kRunning, kStartTimeout)) << FA->Stdout() << FA->Stderr();
    ASSERT_TRUE(FA->WaitForOutput("Blockchain synchronized from 127.0.0.1", kSyncTimeout)) << FA->Stdout();
    FAddressA = NodeAddress(FDirA.Path());
    ASSERT_FALSE(FAddressA.IsEmpty());
    ASSERT_TRUE(
        FRoot->WaitFor([](const auto& s) { return !s.Passed.empty() && s.SyncRequests > 0; }, kSyncTimeout));
    EXPECT_EQ(FRoot->Seen().Passed.front(), FAddressA);
    EXPECT_EQ(FRoot->Seen().LastSyncCount, 2u);

    // B fetches A's records and becomes synchronised; its HTTP API answers from then on.
    FB = std::make_unique<test::TNodeProcess>(FDirB.Path());
    ASSERT_TRUE(FB->WaitForOutput(kRunning, kStartTimeout)) << FB->Stdout() << FB->Stderr();
    ASSERT_TRUE(FB->WaitForOutput("Blockchain synchronized from 127.0.0.1", kSyncTimeout)) << FB->Stdout();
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
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(http);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  const std::string half = "POST /coins/transfer HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_EQ(::send(idle[1], half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  StopNode(node, "alone");
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace veltra
