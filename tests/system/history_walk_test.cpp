// A history walk through a real node process: the ledger history asked for a page far
// beyond its end views every record, which takes a while on a ledger of some size. Such a
// walk ends when its client goes away, and a stop signal ends the walks in flight instead
// of waiting for them. A long page (megabytes) reaches a slow reader whole, also on a
// connection that closes after it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/blockchain_data.h"
#include "node_process.h"
#include "standin_root.h"
#include "storage/database_core.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"
#include "system_support.h"
#include "unit/http/http_test_client.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Enough records that a walk viewing every one of them outlasts the test's steps.
constexpr int kWalkRecords = 120000;
// The longest wait for a byte of a long page. Its first byte may wait for a bulk worker
// behind the builds of pages asked for before it, each of which takes up to a minute on a
// busy machine under sanitizers.
constexpr std::chrono::seconds kPageTimeout{180};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The genesis mint and Records - 1 transfers (one signed transfer, its number varied: a
// view checks no signature; the last one signed again, as the open checks the signature of
// the store's last record), in folder/data; returns the raw records.
TBytes WriteLongStore(const fs::path& folder, int Records = kWalkRecords) {
  const test::TAccount owner(0x7101), receiver(0x7102);
  TBytes batch = test::MintRecord(owner, test::GenesisMint());
  TTransfer t = test::TransferOf(1, receiver.Address, 1000, 10000);
  t.SenderAddress = owner.Address;
  t.SignBy(owner.Key);
  for (int i = 1; i < Records; ++i) {
    t.Data.No = static_cast<uint32_t>(i);
    if (i == Records - 1) t.SignBy(owner.Key);
    const TBytes raw = ToRawRecord(t);
    batch.insert(batch.end(), raw.begin(), raw.end());
  }
  TDatabase store((folder / "data").string());
  store.Open();
  store.AppendRawData(batch);
  EXPECT_EQ(store.Count(), Records);
  return batch;
}

// A node process on a long store of Records records, synchronised from a stand-in root that
// holds the same records.
struct TLongStoreNode {
  explicit TLongStoreNode(int Records)
      : Root(WriteLongStore(Dir.Path(), Records)),
        PeerPort(test::FreeLoopbackPort()),
        HttpPort(test::FreeLoopbackPort()) {
    test::WriteFile(Dir.Path() / "settings.ini",
                    test::NodeSettings(test::Loopback(PeerPort), test::Loopback(Root.Port()), HttpPort));
    Node.emplace(Dir.Path());
  }
  // Running and synchronised.
  ::testing::AssertionResult Running() {
    if (Root.Port() == 0 || PeerPort == HttpPort) return ::testing::AssertionFailure() << "no free ports";
    if (auto started = test::Started(*Node); !started) return started;
    if (!Node->WaitForOutput(test::kSynchronized, test::kReplyTimeout))
      return ::testing::AssertionFailure() << Node->Stdout();
    return ::testing::AssertionSuccess();
  }

  test::TTempDir Dir{"veltra-walk"};
  test::TStandInRoot Root;
  uint16_t PeerPort;
  uint16_t HttpPort;
  std::optional<test::TNodeProcess> Node;
};

// Connects to the node's HTTP port and sends one GET; -1 when that fails.
int SendGet(uint16_t port, const std::string& target) {
  const int fd = test::ConnectLoopback(port);
  if (fd >= 0 && !test::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole reply (head and Content-Length bytes of body) from fd; false when the
// connection ends, or stop is set, first.
bool ReadReply(int fd, const std::atomic<bool>& stop) {
  std::string data;
  while (!stop && test::ReplySize(data) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char chunk[4096];
    const ssize_t r = ::recv(fd, chunk, sizeof(chunk), 0);
    if (r <= 0) return false;
    data.append(chunk, static_cast<size_t>(r));
  }
  return !stop;
}

TEST(HistoryWalkTest, AWalkEndsWhenItsClientGoesAndAStopSignalEndsTheWalksInFlight) {
  TLongStoreNode walking(kWalkRecords);
  ASSERT_TRUE(walking.Running());
  test::TNodeProcess& node = *walking.Node;
  const uint16_t httpPort = walking.HttpPort;

  // A client that asks for a walk and goes away while it runs: the walk ends early.
  const int gone = SendGet(httpPort, "/coins/transfers?skip=900000001&rows=1");
  ASSERT_GE(gone, 0);
  ASSERT_TRUE(node.WaitForOutput("skip=900000001", test::kReplyTimeout)) << node.Stdout();
  ::close(gone);
  EXPECT_TRUE(node.WaitForOutput("Request cancelled", test::kReplyTimeout)) << node.Stdout();
  const size_t cancelledBefore = Occurrences(node.Stdout(), "Request cancelled");

  // Walks back to back on a few connections, then a stop signal: the walks in flight end
  // and the node stops without waiting for them.
  // Each client keeps its connection until the end, so only the stop can cut its walks short.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const std::string walk = "GET /coins/transfers?skip=900000002&rows=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] {
      const int fd = SendGet(httpPort, "/coins/transfers?skip=900000002&rows=1");
      if (fd < 0) return;
      while (ReadReply(fd, stop) &&
             ::send(fd, walk.data(), walk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(walk.size())) {
      }
      ::close(fd);
    });
  EXPECT_TRUE(test::PollUntil([&] { return Occurrences(node.Stdout(), "skip=900000002") >= 3; },
                              test::kReplyTimeout));
  node.Signal(SIGINT);
  const int exitCode = node.WaitExit(test::kStopTimeout);
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(exitCode, 0) << node.Stderr();
  EXPECT_GT(Occurrences(node.Stdout(), "Request cancelled"), cancelledBefore) << node.Stdout();
  EXPECT_NE(node.Stdout().find("Terminating node..."), std::string::npos) << node.Stdout();
  // Walks that their client or the stop ended are no failures of the node: no ERROR line.
  EXPECT_EQ(node.Stdout().find(" ! "), std::string::npos) << node.Stdout();
}

// A page of 20,000 transfers (about 5 MB, more than the system's socket buffers hold) read at
// about 400 KB/s, far slower than the node writes: every byte arrives, on a connection that
// the node closes after the answer ("Connection: close", HTTP/1.0) as on one kept alive.
TEST(HistoryWalkTest, ALongPageReachesSlowReadersWhole) {
  TLongStoreNode paging(20001);
  ASSERT_TRUE(paging.Running());
  const uint16_t httpPort = paging.HttpPort;

  const std::string page = "GET /coins/transfers?rows=20000 HTTP/1.";
  const struct {
    const char* Name;
    std::string Request;
    bool Closes;
  } cases[] = {
      {"Connection: close", page + "1\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0", page + "0\r\n\r\n", true},
      {"keep-alive", page + "1\r\n\r\n", false},
  };
  struct TOutcome {
    test::THTTPReply Reply;
    bool ClosedAfter = false;
  };
  std::vector<std::future<TOutcome>> readers;
  for (const auto& c : cases)
    readers.push_back(std::async(std::launch::async, [httpPort, &c] {
      test::TTestClient client(httpPort, INADDR_LOOPBACK, 64 * 1024);
      client.SetTimeout(kPageTimeout);  // the walk behind the page takes a while
      client.Send(c.Request);
      TOutcome outcome;
      outcome.Reply = client.Read(40ms, 16 * 1024);
      if (c.Closes) outcome.ClosedAfter = client.ClosedByServer();
      return outcome;
    }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TOutcome outcome = readers[i].get();
    ASSERT_EQ(outcome.Reply.Status, 200) << paging.Node->Stdout();
    const size_t length = std::stoul(outcome.Reply.Header("Content-Length"));
    EXPECT_GT(length, 5000000u);
    EXPECT_EQ(outcome.Reply.Body.size(), length);
    EXPECT_EQ(Occurrences(outcome.Reply.Body, "\"hash\""), 20000u);
    if (cases[i].Closes) {
      EXPECT_TRUE(outcome.ClosedAfter);
    }
  }
}

}  // namespace
}  // namespace veltra
