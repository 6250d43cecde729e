/*
 * Unit tests for TAppCore, each run inside a temporary program folder so that settings, keys, data
 * and logs land there; the previous folder is restored afterward. A recording front end is
 * installed before each test, and the shared interfaces are released after it, which also frees
 * the log. Most tests first write settings that turn off the HTTP server, the miner, listening and
 * dialing. They then build a core, sometimes Start it, and check the keys, the settings file, the
 * halt messages, the state flags and the notifications that the front end recorded.
 */
#include "node/app_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/app_logs.h"
#include "common/app_paths.h"
#include "node/app_keystore.h"
#include "node/app_settings.h"
#include "node_test_support.h"
#include "support/temp_dir.h"
#include "veltra_version.h"

namespace veltra {
namespace {

using test::WriteFile;

// Reports whether the folder holds any entry whose name begins with "cache.". The error_code
// overload makes a missing or unreadable folder end the loop with false instead of throwing.
bool HasCacheFile(const std::filesystem::path& data) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data, ec))
    if (e.path().filename().string().starts_with("cache.")) return true;
  return false;
}

class AppCoreTest : public ::testing::Test {
 protected:
  // The halt lines shown (log lines reach the front end too).
  std::vector<std::string> HaltLines() {
    std::vector<std::string> out;
    for (const auto& line : FUI->Lines())
      if (line.starts_with("Node stopped: ")) out.push_back(line);
    return out;
  }
  void SetUp() override {
    // The current program folder is saved before it is redirected, so TearDown can restore it for
    // the tests that follow.
    FOldFolder = ProgramFolder();
    SetProgramFolder(FDir.Path());
    SetUI(FUI);
  }
  void TearDown() override {
    // Releasing the shared interfaces drops the UI and any log the core set, so the next test
    // starts with neither.
    ReleaseAppInterfaces();
    SetProgramFolder(FOldFolder);
  }
  // Settings that keep the test away from the HTTP server and the miner.
  void QuietSettings(const std::string& extra = "") {
    // The extra text is appended after the [settings] section, so keys passed in land in that
    // section unless the text opens a section of its own.
    WriteFile(FDir / "settings.ini",
              "[http]\nenabled=n\n[miner]\nenabled=n\n[connections]\nlisten_to=\nnodes=\n"
              "[settings]\nauto_update=n\n" +
                  extra);
  }

  test::TTempDir FDir{"veltra-core"};
  std::filesystem::path FOldFolder;
  // Shared, so that SetUI and the test both hold it; the tests read back its Lines, Terminates and
  // DataChanges.
  std::shared_ptr<test::TRecordingUI> FUI = std::make_shared<test::TRecordingUI>();
};

TEST_F(AppCoreTest, BuildsStartsAndFreesTheNodeInItsFolder) {
  QuietSettings();  // the default settings would listen on port 50000 and dial the default nodes
  {
    TAppCore core;
    EXPECT_TRUE(std::filesystem::exists(FDir / "settings.ini"));
    EXPECT_TRUE(std::filesystem::is_directory(FDir / "keys"));
    EXPECT_NE(Logs(), nullptr);
    EXPECT_EQ(core.GetAddress(), "");  // no keys before Start
    EXPECT_EQ(core.RecordsCount(), 0);
    EXPECT_TRUE(core.GetNetStats().Servers.empty());
    EXPECT_TRUE(core.GetNetStats().Clients.empty());
    EXPECT_EQ(core.GetAppStates(), TAppStates());

    // Start loads or creates the node's key; only after it do the address, private key and public
    // key have the checked lengths of 42, 64 and 130 characters.
    core.Start();
    EXPECT_EQ(core.GetAddress().size(), 42u);
    EXPECT_EQ(core.GetPrKey().size(), 64u);
    EXPECT_EQ(core.GetPubKey().size(), 130u);
  }
  EXPECT_EQ(Logs(), nullptr);  // the log goes last
  // The core's destructor has run by now and has left at least one file named "cache.*" in the
  // data folder.
  EXPECT_TRUE(HasCacheFile(FDir / "data"));
}

TEST_F(AppCoreTest, TheNodesNewKeyIsPinnedInTheSettings) {
  QuietSettings();
  // Kept outside the scope so that a second core, built later in the same folder, can be checked
  // to load the same key.
  std::string address;
  {
    TAppCore core;
    core.Start();
    address = core.GetAddress();
    EXPECT_EQ(core.Settings().Address(), address);
    // Wallet key files for API callers land in the same folder and do not change the node.
    for (int i = 0; i < 8; ++i) {
      std::string s, pr, pub, a;
      // Each GenNewKeys call writes another key file into the shared keys folder; none of the new
      // addresses may replace the node's own, either now or at the next Start.
      core.GenNewKeys(s, pr, pub, a);
      EXPECT_NE(a, address);
    }
    EXPECT_EQ(core.GetAddress(), address);
  }
  // Eight newer files now sit beside the node's key file, and the fresh core must still pick the
  // file named by the pinned address setting.
  TAppCore again;
  again.Start();
  EXPECT_EQ(again.GetAddress(), address);
}

TEST_F(AppCoreTest, ChangePrivateKeyRecordsTheAddressOnlyWhenTheKeystoreAgrees) {
  QuietSettings();
  TAppCore core;
  core.Start();
  const std::string own = core.GetAddress();
  std::string seed, pr, pub, addr;
  // A keystore over a separate folder makes a key pair the core has never seen, so that its
  // private key can be imported.
  TKeystore other(FDir.Path() / "elsewhere");
  other.GenNewKeys(seed, pr, pub, addr);

  // The import changes only the address setting; the running core keeps its current key.
  core.ChangePrivateKey(pr);
  EXPECT_EQ(core.Settings().Address(), addr);
  EXPECT_EQ(core.GetAddress(), own);  // from the next start on

  // Both failures throw EKeyException and leave the address setting where the successful import
  // put it.
  EXPECT_THROW(core.ChangePrivateKey(pr), EKeyException);  // its file exists now
  EXPECT_THROW(core.ChangePrivateKey("00"), EKeyException);
  EXPECT_EQ(core.Settings().Address(), addr);
}

TEST_F(AppCoreTest, HaltsOnceWithTheFirstReason) {
  QuietSettings();
  TAppCore core;
  core.DoHalt("refused: bad key");
  // The second call adds neither a halt line nor a second terminate request.
  core.DoHalt("another reason");
  EXPECT_EQ(HaltLines(), std::vector<std::string>{"Node stopped: refused: bad key"});
  EXPECT_EQ(FUI->Terminates.load(), 1);
  EXPECT_TRUE(core.GetAppStates().Contains(TAppState::Halted));
}

TEST_F(AppCoreTest, HaltsOnceWhenCalledFromManyThreads) {
  QuietSettings();
  TAppCore core;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&core, i] { core.DoHalt("reason " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(HaltLines().size(), 1u);
  EXPECT_EQ(FUI->Terminates.load(), 1);
}

TEST_F(AppCoreTest, SynchronizedStateAndItsNotifications) {
  QuietSettings();
  TAppCore core;
  core.SetBlockchainSynchronized(true);
  core.SetBlockchainSynchronized(true);
  EXPECT_EQ(FUI->DataChanges.load(), 2);  // every call with true notifies
  EXPECT_TRUE(core.GetAppStates().Contains(TAppState::Synchronized));
  core.DoHalt("x");
  // After the halt, the false call sends no data-change notification, clears Synchronized and
  // leaves Halted set.
  core.SetBlockchainSynchronized(false);
  EXPECT_EQ(FUI->DataChanges.load(), 2);
  EXPECT_FALSE(core.GetAppStates().Contains(TAppState::Synchronized));
  EXPECT_TRUE(core.GetAppStates().Contains(TAppState::Halted));
}

TEST_F(AppCoreTest, Versions) {
  const struct {
    const char* version;
    const char* text;
  } cases[] = {
      {"4.1.101.0", "4.1.101 Beta"},
      {"4.1.101", "4.1.101 Beta"},
      {"", " Beta"},
      {"1.2", "1.2 Beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(TAppCore::VersionText(c.version), c.text) << c.version;

  QuietSettings();
  TAppCore core;
  EXPECT_EQ(core.GetAppVersion(), VELTRA_VERSION_TEXT);
  EXPECT_EQ(core.GetAppVersionText(), std::string(VELTRA_VERSION_TEXT) + " Beta");
}

TEST_F(AppCoreTest, StartFailsOnBadSettingsOrAMissingKeyFile) {
  const struct {
    const char* settings;
    const char* message;
  } cases[] = {
      {"[settings]\naddress=0x1111111111111111111111111111111111111111\n", "File not found"},
      {"[http]\nenabled=maybe\n", "'maybe' is not a valid boolean value"},
      {"[http]\nenabled=n\n[miner]\nenabled=sometimes\n", "'sometimes' is not a valid boolean value"},
  };
  // Each case rewrites settings.ini and builds a fresh core. Start must throw an Exception whose
  // message contains the expected text; the first case is an address setting whose key file does
  // not exist.
  for (const auto& c : cases) {
    WriteFile(FDir / "settings.ini", c.settings);
    TAppCore core;
    try {
      core.Start();
      // Reached only when Start did not throw.
      ADD_FAILURE() << c.settings;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
}

TEST_F(AppCoreTest, AFailedCreationFreesWhatWasBuiltAndTheLog) {
  // A plain file where the data folder belongs makes construction throw partway through. The log
  // must be freed by then, and settings.ini, written before the failure, remains.
  WriteFile(FDir / "data", "a file where the ledger folder belongs");
  EXPECT_ANY_THROW(TAppCore());
  EXPECT_EQ(Logs(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(FDir / "settings.ini"));
}

TEST_F(AppCoreTest, TheReleasingThreadDestroysTheCoreEvenWhileAnotherHoldsItsView) {
  QuietSettings();
  SetAppCore(std::make_shared<TAppCore>());
  // AppCore() hands out a view that shares no ownership (its use_count is 0), so
  // ReleaseAppInterfaces alone destroys the core even while the view is held.
  auto view = AppCore();  // as a peer thread in the middle of a call would hold it
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view.use_count(), 0);  // the view owns nothing
  ReleaseAppInterfaces();
  EXPECT_EQ(AppCore(), nullptr);
  EXPECT_EQ(UI(), nullptr);
  EXPECT_EQ(Logs(), nullptr);  // the core's destructor has run here, not at the view's end
}

}  // namespace
}  // namespace veltra
