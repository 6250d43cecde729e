// Two node processes on the loopback interface: node A serves its store of signed records,
// node B has A as its only upstream node, proves its key, synchronises A's records and marks
// itself synchronised; both stop cleanly on SIGINT.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/crypto.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "node_process.h"
#include "storage/database_core.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::AllLogs;
using test::FreeLoopbackPort;
using test::kSynchronized;
using test::kSyncTimeout;
using test::Loopback;
using test::NodeSettings;
using test::Started;
using test::StoreBytes;
using test::WriteFile;

constexpr int kPeerRecords = 7;

TEST(NetSyncTest, ADownstreamNodeProvesItsKeyAndSynchronisesTheRecordsOfItsUpstreamNode) {
  test::TTempDir dirA("veltra-net-a"), dirB("veltra-net-b");
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  WriteFile(dirA / "settings.ini", NodeSettings(Loopback(port), "", 0));
  WriteFile(dirB / "settings.ini", NodeSettings("", Loopback(port), 0));
  const TBytes records =
      test::WriteTransferStore(dirA.Path(), kPeerRecords, "net sync sender", "net sync receiver", 500);

  test::TNodeProcess a(dirA.Path());
  ASSERT_TRUE(Started(a, port));

  test::TNodeProcess b(dirB.Path());
  ASSERT_TRUE(Started(b));
  // The first empty answer after the records marks B synchronised.
  EXPECT_TRUE(b.WaitForOutput(kSynchronized, kSyncTimeout)) << b.Stdout();
  EXPECT_TRUE(a.WaitForOutput(" passed", kSyncTimeout)) << a.Stdout();

  test::StopNode(b, "B");
  test::StopNode(a, "A");

  // B's side of the handshake and of the synchronisation.
  const std::string logsB = AllLogs(dirB.Path());
  EXPECT_NE(logsB.find("Send signed received sample to 127.0.0.1"), std::string::npos) << logsB;
  EXPECT_NE(logsB.find("Server 127.0.0.1 approved the connection: Passed"), std::string::npos) << logsB;
  EXPECT_NE(
      logsB.find("Received blockchain data from 127.0.0.1 (" + std::to_string(records.size()) + " bytes)"),
      std::string::npos)
      << logsB;
  // A's side: the key passed and the records went out once.
  const std::string logsA = AllLogs(dirA.Path());
  EXPECT_NE(logsA.find("Connection ServerConnection_"), std::string::npos) << logsA;
  EXPECT_NE(logsA.find("Send blockchain data to ServerConnection_"), std::string::npos) << logsA;
  EXPECT_EQ(logsA.find("Close connection (key verification time expired)"), std::string::npos) << logsA;

  // B's store holds exactly A's records, byte for byte.
  int64_t countB = 0;
  const TBytes storedB = StoreBytes(dirB.Path(), &countB);
  EXPECT_EQ(countB, kPeerRecords);
  EXPECT_EQ(storedB, records);
}

// A stand-in downstream node on a plain socket: frames read and written byte for byte.
class TRawPeer {
 public:
  explicit TRawPeer(uint16_t port) : FFd(test::ConnectLoopback(port)) {}
  ~TRawPeer() {
    if (FFd >= 0) ::close(FFd);
  }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;
  bool Connected() const { return FFd >= 0; }

  void Send(uint64_t id, uint8_t type, const TBytes& body) {
    TBytes frame;
    const int32_t length = static_cast<int32_t>(9 + body.size());
    frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&length),
                 reinterpret_cast<const uint8_t*>(&length) + 4);
    frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(&id),
                 reinterpret_cast<const uint8_t*>(&id) + 8);
    frame.push_back(type);
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_EQ(::send(FFd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // The next frame's id, type and body; false when none comes in time.
  bool Read(uint64_t& id, uint8_t& type, TBytes& body) {
    TBytes head;
    if (!ReadExactly(13, head)) return false;
    int32_t length;
    std::memcpy(&length, head.data(), 4);
    std::memcpy(&id, head.data() + 4, 8);
    type = head[12];
    return length >= 9 && ReadExactly(static_cast<size_t>(length) - 9, body);
  }

 private:
  bool ReadExactly(size_t n, TBytes& out) {
    out.assign(n, 0);
    size_t got = 0;
    while (got < n) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return false;
      const ssize_t r = ::recv(FFd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int FFd = -1;
};

TEST(NetSyncTest, ANodeServesItsRecordsToAStandInPeerAndRefusesRelayedTransactions) {
  test::TTempDir dir("veltra-net-serve");
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  WriteFile(dir / "settings.ini", NodeSettings(":" + std::to_string(port), "", 0));
  const TBytes records = test::WriteTransferStore(dir.Path(), 3, "net sync sender", "net sync receiver", 500);
  test::TNodeProcess node(dir.Path());
  ASSERT_TRUE(Started(node, port));

  TRawPeer peer(port);
  ASSERT_TRUE(peer.Connected());
  uint64_t id = 0;
  uint8_t type = 0;
  TBytes body;
  // The handshake opens with the version and a 32-character sample.
  ASSERT_TRUE(peer.Read(id, type, body));
  EXPECT_EQ(type, 4);
  ASSERT_TRUE(peer.Read(id, type, body));
  EXPECT_EQ(type, 5);
  EXPECT_EQ(body.size(), 32u);
  // Records are served without the handshake: from index 1 on, then nothing past the end.
  TBytes from(8, 0);
  from[0] = 1;
  peer.Send(~uint64_t{0}, 60, from);
  ASSERT_TRUE(peer.Read(id, type, body));
  EXPECT_EQ(type, 61);
  EXPECT_EQ(id, ~uint64_t{0});
  const size_t first = 4 + records[0] + (size_t{records[1]} << 8);  // the first record's size
  EXPECT_EQ(body, TBytes(records.begin() + static_cast<std::ptrdiff_t>(first), records.end()));
  from[0] = 3;
  peer.Send(~uint64_t{0}, 60, from);
  ASSERT_TRUE(peer.Read(id, type, body));
  EXPECT_EQ(type, 61);
  EXPECT_TRUE(body.empty());
  // A relayed transaction is refused by a node of this system.
  peer.Send(77, 51, TBytes(10, 1));
  ASSERT_TRUE(peer.Read(id, type, body));
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(std::string(body.begin(), body.end()), "\x03Unsupported");

  test::StopNode(node, "node");
}

}  // namespace
}  // namespace veltra
