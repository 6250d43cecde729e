// The node program as a whole: first run, a ledger replayed from its store, a clean stop on
// a signal, and the ways start-up is refused.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
using test::kStopTimeout;
using test::ReadAll;
using test::Started;
using test::WriteFile;

// Settings that keep a test node to itself: no HTTP server, no peers, no listening port.
std::string QuietSettings(const std::string& logsLevel = "debug", const std::string& extra = "") {
  return "[connections]\nlisten_to=\nnodes=\n[http]\nenabled=n\n[settings]\nauto_update=n\nlogs_level=" +
         logsLevel + "\n" + extra + "[miner]\nenabled=n\n";
}

std::vector<fs::path> CacheFiles(const fs::path& data) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec))
    if (e.path().filename().string().starts_with("cache.")) files.push_back(e.path());
  return files;
}

class NodeRunTest : public ::testing::TestWithParam<int> {
 protected:
  test::TTempDir FDir{"veltra-system"};
};

TEST_P(NodeRunTest, RunsOnItsStoreAndStopsCleanlyOnASignal) {
  const int sig = GetParam();
  WriteFile(FDir / "settings.ini", QuietSettings());
  test::WriteTransferStore(FDir.Path(), 5, "system test sender", "system test receiver", 1000);
  ASSERT_TRUE(CacheFiles(FDir / "data").empty());

  test::TNodeProcess node(FDir.Path());
  ASSERT_TRUE(Started(node));
  node.Signal(sig);
  EXPECT_EQ(node.WaitExit(kStopTimeout), 0) << node.Stderr();

  const std::string out = node.Stdout();
  const auto banner = out.find("Veltra Node ");
  const auto hint = out.find("Node is running. Press Ctrl-C to stop.");
  const auto keys = out.find("No keys found. New keys generated and saved in the \"keys\" folder");
  const auto handler = out.find("CtrlHandler " + std::to_string(sig == SIGINT ? 0 : 2));
  const auto last = out.find("Terminating node...");
  ASSERT_NE(banner, std::string::npos) << out;
  EXPECT_NE(out.find(" Beta.\n", banner), std::string::npos) << out;
  EXPECT_LT(banner, hint);
  EXPECT_LT(hint, keys);
  EXPECT_LT(keys, handler);
  EXPECT_LT(handler, last);
  EXPECT_NE(last, std::string::npos);
  EXPECT_EQ(node.Stderr(), "");

  // The state cache replayed from the store was written to its file.
  EXPECT_FALSE(CacheFiles(FDir / "data").empty());
  // The log file holds the start of the ledger and the stop request.
  const std::string logs = AllLogs(FDir.Path());
  EXPECT_NE(logs.find(" - prepare to start ..."), std::string::npos) << logs;
  EXPECT_NE(logs.find("TBlockchainCore.Create Ok"), std::string::npos) << logs;
  EXPECT_NE(logs.find("CtrlHandler "), std::string::npos) << logs;

  // The new key pair: a private folder and file, pinned as the node's address.
  const auto keyFiles = fs::directory_iterator(FDir / "keys");
  const auto keyFile = keyFiles->path();
  struct stat st {};
  ASSERT_EQ(::stat((FDir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(FDir / "settings.ini").find("address=" + keyFile.stem().string()), std::string::npos);
}

std::string SignalName(const ::testing::TestParamInfo<int>& info) {
  switch (info.param) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeRunTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP), SignalName);

// True when a TCP listener could take the port on every interface right now.
bool PortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

TEST(NodeStartTest, FirstRunInAnEmptyFolderWritesItsDefaults) {
  // The defaults listen for peers on 50000 and for HTTP on 8917: this test needs both.
  if (!PortIsFree(50000) || !PortIsFree(8917)) GTEST_SKIP() << "a default port is taken on this machine";
  test::TTempDir dir("veltra-system");
  {
    test::TNodeProcess node(dir.Path());
    // The default settings listen for peers and HTTP and name placeholder upstream nodes that
    // never answer; the node starts and stops on Ctrl-C.
    ASSERT_TRUE(Started(node));
    node.Signal(SIGINT);
    EXPECT_EQ(node.WaitExit(kStopTimeout), 0) << node.Stderr();
    EXPECT_NE(node.Stdout().find("Terminating node..."), std::string::npos);
  }
  const std::string settings = ReadAll(dir / "settings.ini");
  EXPECT_TRUE(settings.starts_with("[connections]\nlisten_to=:50000\nnodes=[")) << settings;
  EXPECT_NE(settings.find("logs_level=info"), std::string::npos);
  EXPECT_FALSE(CacheFiles(dir / "data").empty());
}

TEST(NodeStartTest, ASecondNodeOnTheSameFolderIsRefused) {
  test::TTempDir dir("veltra-system");
  WriteFile(dir / "settings.ini", QuietSettings("info"));
  test::TNodeProcess first(dir.Path());
  ASSERT_TRUE(Started(first));

  test::TNodeProcess second(dir.Path());
  EXPECT_EQ(second.WaitExit(kStopTimeout), 1);
  EXPECT_NE(second.Stderr().find("in use by another process"), std::string::npos) << second.Stderr();
  EXPECT_EQ(second.Stdout().find("Node is running"), std::string::npos);

  first.Signal(SIGINT);
  EXPECT_EQ(first.WaitExit(kStopTimeout), 0) << first.Stderr();
}

TEST(NodeStartTest, AFailedStartEndsWithCodeOneAndTheMessage) {
  const struct {
    std::string settings;
    std::string message;
  } cases[] = {
      {QuietSettings("info", "address=0x1111111111111111111111111111111111111111\n"), "File not found"},
      {"[http]\nenabled=maybe\n[connections]\nlisten_to=\nnodes=\n", "'maybe' is not a valid boolean value"},
  };
  for (const auto& c : cases) {
    test::TTempDir dir("veltra-system");
    WriteFile(dir / "settings.ini", c.settings);
    test::TNodeProcess node(dir.Path());
    EXPECT_EQ(node.WaitExit(kStopTimeout), 1) << node.Stdout();
    EXPECT_NE(node.Stderr().find(c.message), std::string::npos) << node.Stderr();
    EXPECT_EQ(node.Stdout().find("Terminating node..."), std::string::npos);
    // The core was freed on the way out: the ledger wrote its cache file.
    EXPECT_FALSE(CacheFiles(dir / "data").empty());
  }
}

// A file as editors save it: a byte-order mark, quoted values, a stray line, "listen_to=:".
TEST(NodeStartTest, ASettingsFileAsEditorsSaveItStartsTheNodeAndNamesItsStrayLine) {
  test::TTempDir dir("veltra-system");
  WriteFile(dir / "settings.ini",
            "\xEF\xBB\xBF[connections]\nlisten_to=:\nnodes=\n[http]\nenabled=\"n\"\nport=\"83\"\n"
            "[settings]\nauto_update=\"n\"\nlogs_level=info\nthis is no setting\n[miner]\nenabled=n\n");
  test::TNodeProcess node(dir.Path());
  ASSERT_TRUE(Started(node));
  node.Signal(SIGINT);
  EXPECT_EQ(node.WaitExit(kStopTimeout), 0) << node.Stderr();
  const std::string warning = "Warning: settings.ini line 10 is neither a section";
  const std::string out = node.Stdout();
  ASSERT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "logged once";
  EXPECT_EQ(out.find("HTTP"), std::string::npos) << out;  // [http] enabled="n" holds
}

TEST(NodeStartTest, AKeyFileThatDoesNotMatchStopsTheStart) {
  test::TTempDir dir("veltra-system");
  WriteFile(dir / "settings.ini", QuietSettings("info"));
  fs::create_directory(dir / "keys");
  const auto a = GenerateKeyPairFromPhrase("a"), b = GenerateKeyPairFromPhrase("b");
  const std::string name = a.PublicKey.Address().ToString() + ".txt";
  WriteFile(dir / "keys" / name, "seed phrase:\r\npublic key:" + b.PublicKey.ToString() +
                                     "\r\nprivate key:" + a.PrivateKey.ToString() + "\r\naddress:x");
  test::TNodeProcess node(dir.Path());
  EXPECT_EQ(node.WaitExit(kStopTimeout), 1);
  EXPECT_NE(node.Stderr().find("Invalid key in file \"" + name + "\""), std::string::npos) << node.Stderr();
}

}  // namespace
}  // namespace veltra
