// A node whose disk has room for its records but not for its state file: the start goes on
// on the state in memory, says so once, and saves the state as soon as there is room; what
// a save leaves on a full disk is never taken for a state, and what a killed save left does
// not hold the room the next save needs.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "node_process.h"
#include "storage/blockchain_cache.h"
#include "storage/blockchain_core.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::AllLogs;
using test::Occurrences;
using test::PollUntil;
using test::Started;
using test::StopNode;

constexpr int kRecords = 20;
// Room for the records (a data file and an index of a few KiB) and a filler.
constexpr uint64_t kDiskSize = 256 * 1024;
constexpr const char* kNotSaved = "The state file could not be saved";
constexpr const char* kSaved = "The state file was saved";

// Files of the data folder whose names begin with prefix.
std::vector<std::string> FilesNamed(const fs::path& data, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  return names;
}

// The count of applied records a state file holds (bytes 1 to 8), or -1.
int64_t StateCount(const fs::path& file) {
  const std::string bytes = test::ReadAll(file);
  if (bytes.size() < 9 || bytes[0] != static_cast<char>(TCache::CacheFileVersion)) return -1;
  uint64_t count = 0;
  std::memcpy(&count, bytes.data() + 1, 8);
  return static_cast<int64_t>(count);
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FDisk.Mounted()) GTEST_SKIP() << "no disk of a few pages to fill: " << FDisk.Why();
    test::WriteFile(FDir / "settings.ini", test::NodeSettings("", "", 0));
    test::WriteTransferStore(FDir.Path(), kRecords, "state file sender", "state file receiver", 500);
  }

  fs::path Data() const { return FDir / "data"; }

  // The node's one state file, once it has exactly one, counts every record.
  void ExpectOneWholeStateFile() {
    const std::vector<std::string> states = FilesNamed(Data(), "cache");
    ASSERT_EQ(states.size(), 1u) << AllLogs(FDir.Path());
    EXPECT_EQ(StateCount(Data() / states[0]), kRecords);
    EXPECT_EQ(FilesNamed(Data(), "tmp.").size(), 0u);
  }

  test::TTempDir FDir{"veltra-state-file"};
  test::TSmallDisk FDisk{FDir / "data", kDiskSize};
};

// The disk is full of another file: the node starts, logs the failed save once (the file and
// the reason), keeps no part of a file, tries again while it runs without a line per try, and
// saves the state once the room is back. The next start loads that file (no replay: the file
// stays as it is).
TEST_F(StateFileTest, ANodeOnAFullDiskRunsOnItsStateAndSavesItWhenThereIsRoom) {
  ASSERT_GT(FDisk.Fill("filler"), 0u);
  std::string savedAs;
  {
    test::TNodeProcess node(FDir.Path());
    ASSERT_TRUE(Started(node)) << AllLogs(FDir.Path());
    ASSERT_TRUE(PollUntil([&] { return AllLogs(FDir.Path()).find(kNotSaved) != std::string::npos; }, 30s));
    const std::string logs = AllLogs(FDir.Path());
    const size_t line = logs.find(kNotSaved);
    const std::string said = logs.substr(line, logs.find('\n', line) - line);
    EXPECT_NE(said.find(Data().string()), std::string::npos) << said;
    EXPECT_NE(said.find("tmp.cache."), std::string::npos) << said;
    EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
    EXPECT_TRUE(FilesNamed(Data(), "cache").empty());
    EXPECT_TRUE(FilesNamed(Data(), "tmp.").empty());

    // A try or more while the disk stays full: the node runs, and says nothing more.
    std::this_thread::sleep_for(TBlockchainCore::StateSaveRetryInterval + 3s);
    EXPECT_EQ(::kill(node.Pid(), 0), 0);
    EXPECT_EQ(Occurrences(AllLogs(FDir.Path()), kNotSaved), 1);
    EXPECT_EQ(Occurrences(AllLogs(FDir.Path()), kSaved), 0);
    EXPECT_TRUE(FilesNamed(Data(), "cache").empty());

    fs::remove(Data() / "filler");
    ASSERT_TRUE(PollUntil([&] { return AllLogs(FDir.Path()).find(kSaved) != std::string::npos; },
                          TBlockchainCore::StateSaveRetryInterval + 30s))
        << AllLogs(FDir.Path());
    ExpectOneWholeStateFile();
    savedAs = FilesNamed(Data(), "cache").at(0);
    StopNode(node, "node");
  }
  EXPECT_EQ(Occurrences(AllLogs(FDir.Path()), kNotSaved), 1);
  EXPECT_EQ(Occurrences(AllLogs(FDir.Path()), kSaved), 1);
  EXPECT_EQ(FilesNamed(Data(), "cache"), std::vector<std::string>{savedAs});

  test::TNodeProcess again(FDir.Path());
  ASSERT_TRUE(Started(again)) << AllLogs(FDir.Path());
  StopNode(again, "the node again");
  EXPECT_EQ(FilesNamed(Data(), "cache"), std::vector<std::string>{savedAs});
  EXPECT_EQ(Occurrences(AllLogs(FDir.Path()), kNotSaved), 1);
}

// The disk is full of what a save killed on its way left (a temporary file is never a state):
// the start's save removes it first and finds the room it held.
TEST_F(StateFileTest, WhatAKilledSaveLeftDoesNotHoldTheRoomOfTheNextSave) {
  ASSERT_GT(FDisk.Fill("tmp.cache.7"), 0u);
  test::TNodeProcess node(FDir.Path());
  ASSERT_TRUE(Started(node)) << AllLogs(FDir.Path());
  ExpectOneWholeStateFile();
  StopNode(node, "node");
  EXPECT_EQ(AllLogs(FDir.Path()).find(kNotSaved), std::string::npos) << AllLogs(FDir.Path());
}

// Stopped while the disk is still full: the node ends cleanly and leaves no part of a state
// file; the next start, with room, replays the records and saves them.
TEST_F(StateFileTest, ANodeStoppedOnAFullDiskLeavesNoPartOfAStateFile) {
  ASSERT_GT(FDisk.Fill("filler"), 0u);
  {
    test::TNodeProcess node(FDir.Path());
    ASSERT_TRUE(Started(node)) << AllLogs(FDir.Path());
    ASSERT_TRUE(PollUntil([&] { return AllLogs(FDir.Path()).find(kNotSaved) != std::string::npos; }, 30s));
    StopNode(node, "node");
  }
  EXPECT_TRUE(FilesNamed(Data(), "cache").empty());
  EXPECT_TRUE(FilesNamed(Data(), "tmp.").empty());
  fs::remove(Data() / "filler");
  test::TNodeProcess again(FDir.Path());
  ASSERT_TRUE(Started(again)) << AllLogs(FDir.Path());
  ExpectOneWholeStateFile();
  StopNode(again, "the node again");
}

}  // namespace
}  // namespace veltra
