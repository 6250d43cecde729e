// A node's record store mended between processes: a node opened on a damaged index keeps
// every complete record and serves them, aligned, to a node that synchronises from it; a
// record changed behind a running node's back is not shipped; a folder with two index files
// does not start; zeros after the last record, a record no entry acknowledges that does not
// prove itself, and records of 0 bytes an earlier release indexed at the end are cut (what is
// not zeros kept beside the store) and the node starts, and so does a copy of an earlier record
// after the last entry; a last record that came from the
// upstream with a signature that does not verify is kept, and the node starts again, also after
// a kill inside the write of such records; entries that name data no longer
// there, a last record that is not whole (zeros over it included), damaged data, a second data
// file with a zeroed header, or a saved state that counts more records than the data files
// lead to, stop the start with one line and leave every byte of the store as it was. One
// damaged entry, two entries of a second data file whose number is zeroed, or an index whose
// signature is damaged, leaves every record acknowledged.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "node_process.h"
#include "storage/database_core.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::AllLogs;
using test::kStartTimeout;
using test::kSynchronized;
using test::kSyncTimeout;
using test::Loopback;
using test::Started;
using test::StoreBytes;
using test::WriteFile;

constexpr int kMendRecords = 40;

// The store's files in a data folder, found by their signatures.
struct TStoreFiles {
  fs::path Data, Index;
  explicit TStoreFiles(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder / "data")) {
      std::ifstream in(entry.path(), std::ios::binary);
      char sign[4] = {};
      in.read(sign, 4);
      if (std::memcmp(sign, "DATA", 4) == 0) Data = entry.path();
      if (std::memcmp(sign, "IDX0", 4) == 0) Index = entry.path();
    }
  }
};

void WriteAt(const fs::path& path, int64_t offset, const TBytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records from first on moved to a second data file, as the store writes it when the first
// grows past its roll-over size, and their entries with them.
void MoveToASecondDataFile(const TStoreFiles& files, const std::vector<int64_t>& offsets, int first) {
  const std::string data = test::ReadAll(files.Data);
  TFileHeader header;
  header.Sign = TFileHeader::DataSign;
  header.DataOffset = TFileHeader::Size;
  header.DataNum = 1;
  TBytes image = header.ToBytes();
  image.insert(image.end(), data.begin() + offsets[static_cast<size_t>(first)], data.end());
  test::WriteFile(files.Data.parent_path() / "0000da01", std::string(image.begin(), image.end()));
  fs::resize_file(files.Data, offsets[static_cast<size_t>(first)]);
  for (size_t r = static_cast<size_t>(first); r < offsets.size(); ++r) {
    const int64_t moved = offsets[r] - offsets[static_cast<size_t>(first)] + static_cast<int64_t>(TFileHeader::Size);
    WriteAt(files.Index, 1024 + 16 * static_cast<int64_t>(r), TCode::BytesOf(TIndexData{1, moved}));
  }
}

// Offset in the data file of each record of a raw batch written from the file's header on.
std::vector<int64_t> RecordOffsets(const TBytes& raw) {
  std::vector<int64_t> offsets;
  for (size_t pos = 0; pos + 4 <= raw.size();) {
    offsets.push_back(static_cast<int64_t>(TFileHeader::Size + pos));
    uint32_t len;
    std::memcpy(&len, raw.data() + pos, 4);
    pos += 4 + len;
  }
  return offsets;
}

// Node A listens on its port with the store it was given; node B has A as its upstream node
// and starts with the first Seeded records of the same ledger.
class StoreMendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = test::FreeLoopbackPort();
    ASSERT_NE(FPort, 0);
    WriteFile(FDirA / "settings.ini", test::NodeSettings(Loopback(FPort), "", 0));
    WriteFile(FDirB / "settings.ini", test::NodeSettings("", Loopback(FPort), 0));
    FRecords =
        test::WriteTransferStore(FDirA.Path(), kMendRecords, "store mend sender", "store mend receiver", 700);
    FOffsets = RecordOffsets(FRecords);
    ASSERT_EQ(FOffsets.size(), static_cast<size_t>(kMendRecords));
  }

  void SeedB(int records) {
    const size_t end = records < kMendRecords ? static_cast<size_t>(FOffsets[records] - 1024) : FRecords.size();
    TDatabase store((FDirB / "data").string());
    store.Open();
    store.AppendRawData(std::span<const uint8_t>(FRecords.data(), end));
  }

  // Starts a node on the store of FDirA that must stop: it exits 1 with one line on the
  // standard error, which it gives, and every byte of the data folder stays as it was.
  // A state saved over 38 of the 40 records, then the last two appended with no index left,
  // and record 10's length prefix changed to take in record 11 as well.
  void SaveAStateOf38AndMergeRecords10And11(const TStoreFiles& files) {
    fs::resize_file(files.Data, FOffsets[38]);
    fs::resize_file(files.Index, 1024 + 16 * 38);
    {
      test::TNodeProcess a(FDirA.Path());
      ASSERT_TRUE(a.WaitForOutput(test::kRunning, kStartTimeout)) << a.Stdout() << a.Stderr();
      test::StopNode(a, "A");
    }
    fs::remove(files.Index);
    {
      std::ofstream out(files.Data, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(FRecords.data()) + (FOffsets[38] - 1024),
                static_cast<std::streamsize>(FRecords.size() - static_cast<size_t>(FOffsets[38] - 1024)));
    }
    WriteAt(files.Data, FOffsets[10], TCode::BytesOf(static_cast<uint32_t>(FOffsets[12] - FOffsets[10] - 4)));
  }

  std::string StartThatStops() {
    const auto before = test::FolderFiles(FDirA / "data");
    test::TNodeProcess a(FDirA.Path());
    EXPECT_FALSE(a.WaitForOutput(test::kRunning, kStartTimeout)) << a.Stdout();
    EXPECT_EQ(a.WaitExit(kStartTimeout), 1) << a.Stdout();
    const std::string error = a.Stderr();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(test::FolderFiles(FDirA / "data"), before);
    return error;
  }

  test::TTempDir FDirA{"veltra-mend-a"}, FDirB{"veltra-mend-b"};
  uint16_t FPort = 0;
  TBytes FRecords;
  std::vector<int64_t> FOffsets;
};

struct TMendCase {
  const char* Name;
  void (*Damage)(const TStoreFiles& files, const std::vector<int64_t>& offsets);
  int Seeded;          // records node B starts with
  const char* Logged;  // part of A's line on the rebuild
};

void PrintTo(const TMendCase& c, std::ostream* os) { *os << c.Name; }

class StoreMendCases : public StoreMendTest, public ::testing::WithParamInterface<TMendCase> {};

TEST_P(StoreMendCases, ANodeOnADamagedIndexKeepsEveryRecordAndAnotherNodeSynchronisesThemAll) {
  const TMendCase& c = GetParam();
  SeedB(c.Seeded);
  c.Damage(TStoreFiles(FDirA.Path()), FOffsets);

  test::TNodeProcess a(FDirA.Path());
  ASSERT_TRUE(Started(a, FPort));
  EXPECT_NE(a.Stdout().find(c.Logged), std::string::npos) << a.Stdout();
  EXPECT_NE(a.Stdout().find("from the data files: " + std::to_string(kMendRecords) + " records"),
            std::string::npos)
      << a.Stdout();

  test::TNodeProcess b(FDirB.Path());
  ASSERT_TRUE(Started(b));
  EXPECT_TRUE(b.WaitForOutput(kSynchronized, kSyncTimeout)) << b.Stdout();
  test::StopNode(b, "B");
  test::StopNode(a, "A");
  EXPECT_EQ(AllLogs(FDirB.Path()).find("runs past the end"), std::string::npos) << AllLogs(FDirB.Path());

  for (const auto* dir : {&FDirA, &FDirB}) {
    int64_t count = 0;
    const TBytes stored = StoreBytes(dir->Path(), &count);
    EXPECT_EQ(count, kMendRecords) << dir->Path();
    EXPECT_EQ(stored, FRecords) << dir->Path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreMendCases,
                         ::testing::Values(
                             // Entries 20 on, and with them the data after record 19, were once cut.
                             TMendCase{"IndexCutInTheMiddle",
                                       [](const TStoreFiles& f, const std::vector<int64_t>&) {
                                         fs::resize_file(f.Index, 1024 + 16 * 20 + 5);
                                       },
                                       0, "ends inside entry 20 (5 bytes)"},
                             // Once not noticed: B, holding records 0 to 24, was served bytes from 4 bytes
                             // into record 25 and stalled for good.
                             TMendCase{"EntryOffsetShifted",
                                       [](const TStoreFiles& f, const std::vector<int64_t>& offsets) {
                                         WriteAt(f.Index, 1024 + 16 * 25 + 8,
                                                 TCode::BytesOf(offsets[25] + 4));
                                       },
                                       25, "entry 25 of the index file"},
                             // One entry that names a data file the folder does not hold, between
                             // entries that name their records. Once the start stopped on it.
                             TMendCase{"OneEntryNamesAMissingDataFile",
                                       [](const TStoreFiles& f, const std::vector<int64_t>& offsets) {
                                         WriteAt(f.Index, 1024 + 16 * 20, TCode::BytesOf(TIndexData{7, offsets[20]}));
                                       },
                                       0, "entry 20 of the index file"},
                             // Entries 10 on zeroed, one of them with a byte changed since: the
                             // index alone is damaged. Once the start stopped on it.
                             TMendCase{"ZeroedEntriesOneWithAByteChanged",
                                       [](const TStoreFiles& f, const std::vector<int64_t>&) {
                                         WriteAt(f.Index, 1024 + 16 * 10, TBytes(16 * (kMendRecords - 10), 0));
                                         WriteAt(f.Index, 1024 + 16 * 15 + 9, TBytes{0x5a});
                                       },
                                       0, "entry 10 of the index file"},
                             // Records 20 on in a second data file, the last two entries with their
                             // data file number zeroed: they name records of the first file exactly,
                             // before the entries ahead of them. Once the start stopped on them.
                             TMendCase{"LastTwoEntriesOfTheSecondFileWithTheirNumberZeroed",
                                       [](const TStoreFiles& f, const std::vector<int64_t>& offsets) {
                                         MoveToASecondDataFile(f, offsets, 20);
                                         for (const int r : {38, 39})
                                           WriteAt(f.Index, 1024 + 16 * r, TBytes{0});
                                       },
                                       0, "rebuilt the index"},
                             // Once taken as no index: a second one was written beside it.
                             TMendCase{"IndexSignatureDamaged",
                                       [](const TStoreFiles& f, const std::vector<int64_t>&) {
                                         WriteAt(f.Index, 3, TBytes{'9'});
                                       },
                                       0, "has a damaged signature"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StoreMendTest, ARecordChangedBehindARunningNodesBackIsNotShipped) {
  SeedB(25);
  test::TNodeProcess a(FDirA.Path());
  ASSERT_TRUE(Started(a, FPort));
  // Record 30's length prefix grows by one after A proved its store.
  uint32_t len;
  std::memcpy(&len, FRecords.data() + (FOffsets[30] - 1024), 4);
  WriteAt(TStoreFiles(FDirA.Path()).Data, FOffsets[30], TCode::BytesOf(len + 1));

  test::TNodeProcess b(FDirB.Path());
  ASSERT_TRUE(Started(b));
  ASSERT_TRUE(a.WaitForOutput("the length prefix of record 30", kSyncTimeout)) << a.Stdout();
  test::StopNode(b, "B");
  test::StopNode(a, "A");

  // A said so in an ERROR line and shipped nothing of that answer.
  std::istringstream lines(a.Stdout());
  std::string line;
  bool error = false;
  while (std::getline(lines, line))
    if (line.find("the length prefix of record 30") != std::string::npos)
      error = line.find(" ! ") != std::string::npos;
  EXPECT_TRUE(error) << a.Stdout();
  EXPECT_EQ(AllLogs(FDirA.Path()).find("Send blockchain data to"), std::string::npos)
      << AllLogs(FDirA.Path());
  int64_t count = 0;
  const TBytes stored = StoreBytes(FDirB.Path(), &count);
  EXPECT_EQ(count, 25);
  EXPECT_EQ(stored, TBytes(FRecords.begin(), FRecords.begin() + (FOffsets[25] - 1024)));
}

// A follower's index whose signature is damaged still acknowledges its records: records 35
// and 39 came from its upstream with signatures that do not verify, and the node starts with
// every one of them, the damaged file replaced by the rebuilt index. Once the index was taken
// as missing: records 35 to 39 were cut, a second index was written, and the damaged one
// stayed in data/, named at every later start.
TEST_F(StoreMendTest, AFollowerWhoseIndexSignatureIsDamagedKeepsEveryRecord) {
  TBytes records = FRecords;
  const TStoreFiles files(FDirA.Path());
  for (const int r : {35, 39}) {
    std::fill_n(records.begin() + (FOffsets[r] - 1024) + 6 + TTransfer::SignOffset, 65, uint8_t{0});
    WriteAt(files.Data, FOffsets[r] + 6 + TTransfer::SignOffset, TBytes(65, 0));
  }
  const std::string index = test::ReadAll(files.Index);
  WriteAt(files.Index, 0, TBytes{0, 0, 0, 0});
  {
    test::TNodeProcess a(FDirA.Path());
    ASSERT_TRUE(a.WaitForOutput(test::kRunning, kStartTimeout)) << a.Stdout() << a.Stderr();
    EXPECT_NE(a.Stdout().find("has a damaged signature"), std::string::npos) << a.Stdout();
    test::StopNode(a, "A");
  }
  int64_t count = 0;
  EXPECT_EQ(StoreBytes(FDirA.Path(), &count), records);
  EXPECT_EQ(count, kMendRecords);
  EXPECT_EQ(test::ReadAll(files.Index), index);
  for (const auto& [name, bytes] : test::FolderFiles(FDirA / "data"))
    EXPECT_TRUE(name == files.Data.filename() || name == files.Index.filename() || name.starts_with("cache")) << name;
}

// A second data file whose first 12 bytes are zeroed (a zeroed first sector), with no index and
// no saved state: the node exits with one line naming it and every byte stays. Once it started
// with the first file's records only and gave the next record the number of the first record
// of the file it did not see.
TEST_F(StoreMendTest, ASecondDataFileWithAZeroedHeaderStopsTheStartNamingIt) {
  const TStoreFiles files(FDirA.Path());
  const fs::path second = FDirA / "data" / "0000abcd";
  {
    TFileHeader header;
    header.Sign = TFileHeader::DataSign;
    header.DataOffset = TFileHeader::Size;
    header.DataNum = 1;
    TBytes image = header.ToBytes();
    image.insert(image.end(), FRecords.begin() + (FOffsets[30] - 1024), FRecords.end());
    WriteFile(second, std::string(image.begin(), image.end()));
  }
  fs::resize_file(files.Data, FOffsets[30]);
  fs::remove(files.Index);
  WriteAt(second, 0, TBytes(12, 0));
  const std::string error = StartThatStops();
  EXPECT_NE(error.find(second.string()), std::string::npos) << error;
}

// A state that counts 38 of 40 records, no index, and record 10's length prefix changed to take
// in record 11 as well: the records from 11 on sit under the numbers of the ones before them,
// and the state's count acknowledges the wrong ones. The node exits with one line naming the
// state's file, and every byte stays. Once it started with 39 records.
TEST_F(StoreMendTest, AStateCountingRecordsThatAreNotWhereItSaysStopsTheStart) {
  const TStoreFiles files(FDirA.Path());
  ASSERT_NO_FATAL_FAILURE(SaveAStateOf38AndMergeRecords10And11(files));
  const auto before = test::FolderFiles(FDirA / "data");
  std::string stateFile;
  for (const auto& [name, bytes] : before)
    if (name.starts_with("cache")) stateFile = (FDirA / "data" / name).string();
  ASSERT_NE(stateFile, "");
  const std::string error = StartThatStops();
  EXPECT_NE(error.find("the saved state in " + stateFile + " counts 38 records"), std::string::npos) << error;
}

// The same with record 20 split in two as well, so the records from 21 on are back at their
// numbers and the state's last witness is where it says: the count tells how many records
// there are, not where each ends, and the node exits with one line naming a record the state
// counts that is not whole. Once it started with the merged record and the halves as records.
TEST_F(StoreMendTest, AStateCountingAMergeAndASplitInStepStopsTheStart) {
  const TStoreFiles files(FDirA.Path());
  ASSERT_NO_FATAL_FAILURE(SaveAStateOf38AndMergeRecords10And11(files));
  constexpr uint32_t kFirstHalf = 3;  // the type code and one byte
  const uint32_t length = static_cast<uint32_t>(FOffsets[21] - FOffsets[20] - 4);
  WriteAt(files.Data, FOffsets[20], TCode::BytesOf(kFirstHalf));
  WriteAt(files.Data, FOffsets[20] + 4 + kFirstHalf, TCode::BytesOf(length - 4 - kFirstHalf));
  const std::string error = StartThatStops();
  EXPECT_NE(error.find("the saved state counts the record there"), std::string::npos) << error;
}

TEST_F(StoreMendTest, ANodeWithTwoIndexFilesDoesNotStartAndChangesNothing) {
  const TStoreFiles files(FDirA.Path());
  const fs::path second = FDirA / "data" / "00000000";
  fs::copy_file(files.Index, second);
  fs::resize_file(second, 1024 + 16 * 3);
  const auto snapshot = [&] { return test::FolderFiles(FDirA / "data"); };
  const auto before = snapshot();

  test::TNodeProcess a(FDirA.Path());
  EXPECT_EQ(a.WaitExit(kStartTimeout), 1) << a.Stdout();
  EXPECT_NE(a.Stderr().find("holds 2 index files"), std::string::npos) << a.Stderr();
  EXPECT_NE(a.Stderr().find(second.string()), std::string::npos) << a.Stderr();
  EXPECT_NE(a.Stderr().find(files.Index.string()), std::string::npos) << a.Stderr();
  EXPECT_EQ(snapshot(), before);
}

// Zeros after the last record, as a file system may leave them after a power loss during an
// append, are what the append left: the node cuts them and starts with every record. Once
// each 4 zero bytes were taken as a record and every start stopped on replaying them.
TEST_F(StoreMendTest, ANodeCutsZerosAfterItsLastRecordAndStartsWithEveryRecord) {
  const TStoreFiles files(FDirA.Path());
  const std::string index = test::ReadAll(files.Index);
  {
    std::ofstream out(files.Data, std::ios::binary | std::ios::app);
    out << std::string(4096, '\0');
  }
  test::TNodeProcess a(FDirA.Path());
  ASSERT_TRUE(a.WaitForOutput(test::kRunning, kStartTimeout)) << a.Stdout() << a.Stderr();
  EXPECT_NE(a.Stdout().find("cut 4096 bytes"), std::string::npos) << a.Stdout();
  EXPECT_NE(a.Stdout().find(files.Data.string()), std::string::npos) << a.Stdout();
  test::StopNode(a, "A");

  EXPECT_EQ(fs::file_size(files.Data), TFileHeader::Size + FRecords.size());
  EXPECT_EQ(test::ReadAll(files.Index), index);
  int64_t count = 0;
  EXPECT_EQ(StoreBytes(FDirA.Path(), &count), FRecords);
  EXPECT_EQ(count, kMendRecords);
}

// A follower stores its upstream's records without checking their signatures. Node A holds
// a last record whose signature does not verify (zeros); node B synchronises every record
// from A, stops, and starts again with all of them. Once a start stopped on such a last
// record: A did not start, and B, once it held the record last, never started again.
TEST_F(StoreMendTest, ANodeWhoseLastRecordCameUnprovenFromItsUpstreamStartsAgain) {
  TBytes records = FRecords;
  std::fill_n(records.begin() + (FOffsets[39] - 1024) + 6 + TTransfer::SignOffset, 65, uint8_t{0});
  WriteAt(TStoreFiles(FDirA.Path()).Data, FOffsets[39] + 6 + TTransfer::SignOffset, TBytes(65, 0));

  test::TNodeProcess a(FDirA.Path());
  ASSERT_TRUE(Started(a, FPort)) << a.Stderr();
  {
    test::TNodeProcess b(FDirB.Path());
    ASSERT_TRUE(Started(b));
    EXPECT_TRUE(b.WaitForOutput(kSynchronized, kSyncTimeout)) << b.Stdout();
    test::StopNode(b, "B");
  }
  test::StopNode(a, "A");
  test::TNodeProcess b(FDirB.Path());
  ASSERT_TRUE(b.WaitForOutput(test::kRunning, kStartTimeout)) << b.Stdout() << b.Stderr();
  test::StopNode(b, "B");
  for (const auto* dir : {&FDirA, &FDirB}) {
    int64_t count = 0;
    EXPECT_EQ(StoreBytes(dir->Path(), &count), records) << dir->Path();
    EXPECT_EQ(count, kMendRecords) << dir->Path();
  }
}

// A follower killed inside the write of its upstream's records (records 35 and 39 with
// signatures that do not verify, as A stores them), as the kill leaves its folder: with the
// entries of the write on disk, every record is acknowledged and kept; with the records on
// disk but not their entries (and no saved state counting them), those that prove themselves
// are kept, the rest from record 35 on is kept aside, and B takes it from A again. Either way
// B starts and ends with A's ledger.
TEST_F(StoreMendTest, AFollowerKilledInsideASyncWriteStartsAndEndsWithItsUpstreamsLedger) {
  TBytes records = FRecords;
  for (const int r : {35, 39}) {
    std::fill_n(records.begin() + (FOffsets[r] - 1024) + 6 + TTransfer::SignOffset, 65, uint8_t{0});
    WriteAt(TStoreFiles(FDirA.Path()).Data, FOffsets[r] + 6 + TTransfer::SignOffset, TBytes(65, 0));
  }
  struct TCase {
    const char* Name;
    int Entries;  // the entries on disk when B was killed
    int KeptAsideFrom;  // the first record B keeps aside; kMendRecords: none
  };
  test::TNodeProcess a(FDirA.Path());
  ASSERT_TRUE(Started(a, FPort)) << a.Stderr();
  for (const TCase& c : {TCase{"after the entries were written", kMendRecords, kMendRecords},
                         TCase{"before the entries were written", 30, 35}}) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FDirB / "data");
    SeedB(30);
    {
      test::TNodeProcess b(FDirB.Path());
      ASSERT_TRUE(Started(b));
      EXPECT_TRUE(b.WaitForOutput(kSynchronized, kSyncTimeout)) << b.Stdout();
      test::StopNode(b, "B");
    }
    // The kill came before B saved a state that counts the records of the write.
    for (const auto& entry : fs::directory_iterator(FDirB / "data"))
      if (entry.path().filename().string().starts_with("cache")) fs::remove(entry.path());
    fs::resize_file(TStoreFiles(FDirB.Path()).Index, 1024 + 16 * static_cast<uintmax_t>(c.Entries));
    {
      test::TNodeProcess b(FDirB.Path());
      ASSERT_TRUE(Started(b)) << b.Stdout() << b.Stderr();
      EXPECT_TRUE(b.WaitForOutput(kSynchronized, kSyncTimeout)) << b.Stdout();
      test::StopNode(b, "B");
    }
    int64_t count = 0;
    EXPECT_EQ(StoreBytes(FDirB.Path(), &count), records);
    EXPECT_EQ(count, kMendRecords);
    std::string keptAside;
    for (const auto& [name, bytes] : test::FolderFiles(FDirB / "data"))
      if (name.starts_with(TDatabase::KeptAsidePrefix)) keptAside += bytes;
    const size_t from = c.KeptAsideFrom < kMendRecords ? static_cast<size_t>(FOffsets[c.KeptAsideFrom] - 1024)
                                                       : records.size();
    EXPECT_EQ(keptAside, std::string(records.begin() + static_cast<std::ptrdiff_t>(from), records.end()));
  }
  test::StopNode(a, "A");
}

// What no entry acknowledges is cut when it does not prove itself, and kept beside the store;
// records of 0 bytes at the end, which an earlier release made of zeros, go with their entries.
struct TCutCase {
  const char* Name;
  // Damages the store; returns the bytes the node must keep aside.
  TBytes (*Damage)(const TStoreFiles& files, const TBytes& records);
  const char* Logged;
};

void PrintTo(const TCutCase& c, std::ostream* os) { *os << c.Name; }

class StoreCutCases : public StoreMendTest, public ::testing::WithParamInterface<TCutCase> {};

TEST_P(StoreCutCases, ANodeCutsWhatNoEntryAcknowledgesAndStartsWithEveryRecord) {
  const TCutCase& c = GetParam();
  const TStoreFiles files(FDirA.Path());
  const std::string index = test::ReadAll(files.Index);
  const TBytes aside = c.Damage(files, FRecords);

  test::TNodeProcess a(FDirA.Path());
  ASSERT_TRUE(a.WaitForOutput(test::kRunning, kStartTimeout)) << a.Stdout() << a.Stderr();
  EXPECT_NE(a.Stdout().find(c.Logged), std::string::npos) << a.Stdout();
  test::StopNode(a, "A");

  EXPECT_EQ(fs::file_size(files.Data), TFileHeader::Size + FRecords.size());
  EXPECT_EQ(test::ReadAll(files.Index), index);
  std::string keptAside;
  for (const auto& [name, bytes] : test::FolderFiles(FDirA / "data"))
    if (name.starts_with(TDatabase::KeptAsidePrefix)) {
      keptAside += bytes;
      EXPECT_NE(a.Stdout().find("kept aside in " + (FDirA / "data" / name).string()), std::string::npos)
          << a.Stdout();
    }
  EXPECT_EQ(keptAside, std::string(aside.begin(), aside.end()));
  int64_t count = 0;
  EXPECT_EQ(StoreBytes(FDirA.Path(), &count), FRecords);
  EXPECT_EQ(count, kMendRecords);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreCutCases,
    ::testing::Values(
        // A transfer after the last entry whose signature never reached the disk. Once indexed
        // and replayed: its receiver gained an amount nobody signed.
        TCutCase{"UnsignedTransferAfterTheLastEntry",
                 [](const TStoreFiles& f, const TBytes& records) {
                   TBytes record(records.end() - 166, records.end());
                   std::fill(record.begin() + 6 + TTransfer::SignOffset, record.begin() + 6 + TTransfer::SignOffset + 65,
                             uint8_t{0});
                   std::ofstream(f.Data, std::ios::binary | std::ios::app)
                       .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
                   return record;
                 },
                 "does not prove itself (wrong sign"},
        // A copy of record 1 after the last entry, as an append stopped before its entry would
        // leave it: it repeats a record kept before it, so it is no new record. Once the index
        // was rebuilt in memory over it and every start stopped on replaying it.
        TCutCase{"CopyOfAnEarlierRecordAfterTheLastEntry",
                 [](const TStoreFiles& f, const TBytes& records) {
                   const std::vector<int64_t> offsets = RecordOffsets(records);
                   const TBytes record(records.begin() + (offsets[1] - 1024), records.begin() + (offsets[2] - 1024));
                   std::ofstream(f.Data, std::ios::binary | std::ios::app)
                       .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
                   return record;
                 },
                 "does not prove itself (it repeats record 1): it is cut"},
        // Once every start stopped on replaying them.
        TCutCase{"ZeroByteRecordsAnEarlierReleaseIndexed",
                 [](const TStoreFiles& f, const TBytes& records) {
                   const int64_t end = static_cast<int64_t>(TFileHeader::Size + records.size());
                   std::ofstream(f.Data, std::ios::binary | std::ios::app) << std::string(4 * 5 + 2, '\0');
                   std::ofstream index(f.Index, std::ios::binary | std::ios::app);
                   for (int64_t r = 0; r < 5; ++r) {
                     const TBytes entry = TCode::BytesOf(TIndexData{0, end + 4 * r});
                     index.write(reinterpret_cast<const char*>(entry.data()), 16);
                   }
                   return TBytes{};
                 },
                 "ends with 5 records shorter than a type code"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TStopCase {
  const char* Name;
  void (*Damage)(const TStoreFiles& files, const std::vector<int64_t>& offsets, const TBytes& records);
  const char* Said;     // part of the one line on the standard error
  int DamagedRecord;    // the record whose offset the line names, or -1
  bool NamesDataFile;
  const char* AlsoSaid = nullptr;  // another part of the line
};

void PrintTo(const TStopCase& c, std::ostream* os) { *os << c.Name; }

class StoreStopCases : public StoreMendTest, public ::testing::WithParamInterface<TStopCase> {
 protected:
  // A node started on the damaged store exits 1 with one line on the standard error that
  // says what the case says, and every byte of the data folder stays as it was.
  void ExpectAStartThatStops(const TStopCase& c) {
    const auto before = test::FolderFiles(FDirA / "data");
    const std::string error = StartThatStops();
    EXPECT_NE(error.find(c.Said), std::string::npos) << error;
    if (c.NamesDataFile) {
      EXPECT_NE(error.find(TStoreFiles(FDirA.Path()).Data.string()), std::string::npos) << error;
    }
    // A stop on the saved state's count names the state's file.
    if (std::string(c.Said).find(" records, but the data files lead to ") != std::string::npos) {
      for (const auto& [name, bytes] : before) {
        if (!name.starts_with("cache")) continue;
        EXPECT_NE(error.find("; the saved state is in " + (FDirA / "data" / name).string()), std::string::npos)
            << error;
      }
    }
    if (c.AlsoSaid != nullptr) {
      EXPECT_NE(error.find(c.AlsoSaid), std::string::npos) << error;
    }
    if (c.DamagedRecord >= 0) {
      const std::string offset = "offset " + std::to_string(FOffsets[static_cast<size_t>(c.DamagedRecord)]) + ":";
      EXPECT_NE(error.find(offset), std::string::npos) << error;
    }
  }
};

TEST_P(StoreStopCases, ANodeOnDamagedDataExitsWithOneLineAndLeavesEveryByte) {
  const TStopCase& c = GetParam();
  c.Damage(TStoreFiles(FDirA.Path()), FOffsets, FRecords);
  ExpectAStartThatStops(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreStopCases,
    ::testing::Values(
        // The index proves records 21 to 39 after it. Once the index was rebuilt from the walk
        // and the file cut at record 20: 20 records gone, and the node started without them.
        TStopCase{"LengthPrefixInTheMiddleRunsPastTheEnd",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes&) {
                    WriteAt(f.Data, offsets[20], TCode::BytesOf(uint32_t{0x00FFFFFF}));
                  },
                  "the record there runs past the end of the file", 20, true},
        // Once its header padding was indexed as six records over the good index.
        TStopCase{"DataHeaderPutsTheRecordsInsideTheHeader",
                  [](const TStoreFiles& f, const std::vector<int64_t>&, const TBytes&) {
                    WriteAt(f.Data, 4, TCode::BytesOf(int64_t{1000}));
                  },
                  "has a bad header (data offset 1000", -1, true},
        // Entries that name data no longer there. Each was once skipped and the index rebuilt
        // without the records it names: the node started short of them.
        TStopCase{"DataCutAtARecordBoundary",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes&) {
                    fs::resize_file(f.Data, offsets[30]);
                  },
                  "ends at offset 6004, but index entry 30 proves a record at offset 6004", -1, true},
        TStopCase{"EntryNamesAMissingDataFile",
                  [](const TStoreFiles& f, const std::vector<int64_t>&, const TBytes&) {
                    const TBytes entry = TCode::BytesOf(TIndexData{1, 1024});
                    std::ofstream(f.Index, std::ios::binary | std::ios::app)
                        .write(reinterpret_cast<const char*>(entry.data()), 16);
                  },
                  "index entry 40 proves a record in data file 1 at offset 1024, but the folder holds no data file 1",
                  -1, false},
        TStopCase{"DataFileSignatureDamaged",
                  [](const TStoreFiles& f, const std::vector<int64_t>&, const TBytes&) {
                    WriteAt(f.Data, 3, TBytes{'B'});
                  },
                  "no store signature; its header gives number 0", -1, true},
        // Without an index or a saved state nothing acknowledges the file's records, yet nothing
        // can read them to keep or cut them. Once the node started on an empty ledger beside them.
        TStopCase{"NoIndexNoStateAndTheOnlyDataFileUnreadable",
                  [](const TStoreFiles& f, const std::vector<int64_t>&, const TBytes&) {
                    fs::remove(f.Index);
                    WriteAt(f.Data, 3, TBytes{'B'});
                  },
                  "bytes after its header; its header gives number 0), which has a store header but no store "
                  "signature",
                  -1, true},
        // Zeros from the last record's offset to the end of the file, the index whole. Once cut
        // as the 0-byte records an earlier release indexed: the node started without it.
        TStopCase{"ZerosOverTheAcknowledgedLastRecord",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes& records) {
                    WriteAt(f.Data, offsets[39], TBytes(static_cast<size_t>(1024 + records.size() - offsets[39]), 0));
                  },
                  "proves a record there whose end no later entry confirms, but it is no whole record", 39, true},
        // The last record's length prefix 10 smaller: nothing after it confirms its end. Once
        // the rest of its body was cut and the node served the shortened record.
        TStopCase{"LastRecordPrefixShortened",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes&) {
                    WriteAt(f.Data, offsets[39], TCode::BytesOf(uint32_t{162 - 10}));
                  },
                  "proves a record there whose end no later entry confirms, but it is no whole record", 39, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The state saved by the last run counts every record: the records it counts are
// acknowledged, and the last of them has no later entry to confirm its end. Where the data no
// longer lead to them whole, whatever is left of the index, the node exits with one line (the
// state's file and count, where the data end, what the index is) and every byte stays.
class StoreStateCountsCases : public StoreStopCases {};

TEST_P(StoreStateCountsCases, ANodeKeepsEveryRecordItsStateCountsOrExits) {
  const TStopCase& c = GetParam();
  {
    test::TNodeProcess a(FDirA.Path());
    ASSERT_TRUE(a.WaitForOutput(test::kRunning, kStartTimeout)) << a.Stdout() << a.Stderr();
    test::StopNode(a, "A");
  }
  c.Damage(TStoreFiles(FDirA.Path()), FOffsets, FRecords);
  ExpectAStartThatStops(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreStateCountsCases,
    ::testing::Values(
        // Once the rest of its body was cut as a torn append and the node served the shortened
        // record.
        TStopCase{"NoIndexAndLastRecordPrefixShortened",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes&) {
                    fs::remove(f.Index);
                    WriteAt(f.Data, offsets[39], TCode::BytesOf(uint32_t{162 - 10}));
                  },
                  "the saved state counts the record there, whose end nothing confirms, but it is no whole record",
                  39, true},
        // Once the node started with 30 records, gave the next indexes to new ones and deleted
        // the state file as one of a longer ledger.
        TStopCase{"NoIndexAndDataCutAtARecordBoundary",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes&) {
                    fs::remove(f.Index);
                    fs::resize_file(f.Data, offsets[30]);
                  },
                  "the saved state counts 40 records, but the data files lead to 30", -1, true,
                  "; there is no index file"},
        // The same loss with the index cut short at an entry: once the node started with 30
        // records, said the state counted 30, and replaced the state file (a DEBUG line only).
        TStopCase{"IndexCutTo20EntriesAndDataCutAtRecord30",
                  [](const TStoreFiles& f, const std::vector<int64_t>& offsets, const TBytes&) {
                    fs::resize_file(f.Index, 1024 + 16 * 20);
                    fs::resize_file(f.Data, offsets[30]);
                  },
                  "the saved state counts 40 records, but the data files lead to 30", -1, true,
                  " is cut short: it holds 20 entries"},
        // Once the node started on an empty ledger, replaced the state file with an empty one
        // and stored its next record in a new data file beside the unreadable one.
        TStopCase{"NoIndexAndTheOnlyDataFileUnreadable",
                  [](const TStoreFiles& f, const std::vector<int64_t>&, const TBytes&) {
                    fs::remove(f.Index);
                    WriteAt(f.Data, 1, TBytes{'B'});
                  },
                  "the saved state counts 40 records, but the data files lead to 0 (no data file is readable", -1,
                  true, "; there is no index file"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace veltra
