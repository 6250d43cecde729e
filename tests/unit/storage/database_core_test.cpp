#include "storage/database_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <regex>
#include <thread>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "support/capture_ui.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using test::RawOf;
using test::TTempDir;

constexpr int64_t Limit = TDatabase::MaxDataFileSize;

TBytes Payload(uint64_t seed, size_t size) {
  TBytes out(size);
  std::mt19937_64 r(seed * 7919 + size);
  for (auto& b : out) b = static_cast<uint8_t>(r());
  return out;
}

TBytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AppendToFile(const fs::path& path, const TBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The store's files in a folder, found by their signatures.
struct TFolder {
  std::vector<fs::path> DataFiles;  // by number
  std::vector<fs::path> IndexFiles;

  explicit TFolder(const fs::path& folder) {
    std::vector<std::pair<int64_t, fs::path>> data;
    for (const auto& entry : fs::directory_iterator(folder)) {
      TBytes head(20, 0);
      std::ifstream in(entry.path(), std::ios::binary);
      in.read(reinterpret_cast<char*>(head.data()), 20);
      const TFileHeader header = TFileHeader::FromBytes(head);
      if (header.Sign == TFileHeader::DataSign) data.emplace_back(header.DataNum, entry.path());
      if (header.Sign == TFileHeader::IndexSign) IndexFiles.push_back(entry.path());
    }
    std::sort(data.begin(), data.end());
    for (auto& [num, path] : data) DataFiles.push_back(path);
  }
  const fs::path& Index() const { return IndexFiles.at(0); }
  std::vector<TIndexData> Entries() const {
    const TBytes bytes = FileBytes(Index());
    std::vector<TIndexData> entries((bytes.size() - 1024) / 16);
    std::memcpy(entries.data(), bytes.data() + 1024, entries.size() * 16);
    return entries;
  }
};

std::unique_ptr<TDatabase> OpenStore(const fs::path& folder, const TDatabase::TRecordCheck& check = {}) {
  auto store = std::make_unique<TDatabase>(folder.string());
  store->Open(check);
  return store;
}

// Every record of the store, read one by one and all at once, against the expected list.
void ExpectRecords(TDatabase& store, const std::vector<TBytes>& expected) {
  ASSERT_EQ(store.Count(), static_cast<int64_t>(expected.size()));
  // The count read without the monitor follows every append and every open's cut.
  EXPECT_EQ(store.HeldCount(), store.Count());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(store.Read(static_cast<int64_t>(i)), expected[i]) << i;
  if (!expected.empty()) {
    EXPECT_EQ(store.ReadData(0, store.Count()), expected);
    EXPECT_EQ(store.ReadRawData(0, store.Count()), RawOf(expected));
  }
}

TEST(Database, NewStoreCreatesItsFilesAtTheFirstAppend) {
  TTempDir dir;
  const fs::path folder = dir / "data" / "sub";
  auto store = OpenStore(folder);
  EXPECT_EQ(store->Count(), 0);
  EXPECT_TRUE(fs::is_empty(folder));
  store->AppendRawData({});
  EXPECT_EQ(store->Count(), 0);
  const TFolder files(folder);
  ASSERT_EQ(files.DataFiles.size(), 1u);
  ASSERT_EQ(files.IndexFiles.size(), 1u);
  for (const auto& path : {files.DataFiles[0], files.Index()}) {
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{8}"))) << path;
    EXPECT_EQ(fs::file_size(path), 1024u);
  }
  TFileHeader dataHeader;
  dataHeader.Sign = TFileHeader::DataSign;
  dataHeader.DataOffset = 1024;
  dataHeader.DataNum = 0;
  EXPECT_EQ(FileBytes(files.DataFiles[0]), dataHeader.ToBytes());
  const TBytes index = FileBytes(files.Index());
  EXPECT_EQ(TBytes(index.begin(), index.begin() + 12),
            (TBytes{'I', 'D', 'X', '0', 0x00, 0x04, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(index.begin() + 12, index.end(), [](uint8_t b) { return b == 0; }));
}

// The three ways to append give the same files: entries after payloads of 10, 0 and 300.
TEST(Database, EntriesFollowTheRecordsOfEveryAppendForm) {
  const std::vector<TBytes> records = {Payload(1, 10), Payload(2, 0), Payload(3, 300)};
  using TAppend = void (*)(TDatabase&, const std::vector<TBytes>&);
  const std::vector<std::pair<const char*, TAppend>> forms = {
      {"AppendData", [](TDatabase& s, const std::vector<TBytes>& r) { s.AppendData(r); }},
      {"AppendRawData", [](TDatabase& s, const std::vector<TBytes>& r) { s.AppendRawData(RawOf(r)); }},
      {"one by one",
       [](TDatabase& s, const std::vector<TBytes>& r) {
         for (const auto& record : r) s.AppendRawData(RawOf({record}));
       }},
  };
  for (const auto& [name, append] : forms) {
    SCOPED_TRACE(name);
    TTempDir dir;
    {
      auto store = OpenStore(dir.Path());
      append(*store, records);
      ExpectRecords(*store, records);
    }
    const TFolder files(dir.Path());
    EXPECT_EQ(files.Entries(), (std::vector<TIndexData>{{0, 1024}, {0, 1038}, {0, 1042}}));
    EXPECT_EQ(fs::file_size(files.DataFiles.at(0)), 1024u + 14 + 4 + 304);
    auto reopened = OpenStore(dir.Path());
    ExpectRecords(*reopened, records);
  }
}

// A length prefix below a type code's 2 bytes is a record only where the index proves it.
// Such records between others stay; records of 0 bytes at the end of the store, with only
// zeros after them, are what an earlier release made of zeros after the last record (it
// indexed each 4 zero bytes as a record of 0 bytes): they are cut with their entries. Once they stayed, and
// the node's replay stopped on them at every start.
TEST(Database, RecordsShorterThanATypeCodeStayWhereTheIndexProvesThem) {
  struct TCase {
    const char* Name;
    std::vector<TBytes> Records;
    size_t Kept;          // the first records the open keeps
    uintmax_t DataAfter;  // size of the data file after the open
  };
  const TCase cases[] = {
      {"between records", {Payload(1, 10), Payload(2, 0), Payload(3, 1), Payload(4, 0), Payload(5, 6)}, 5,
       1024u + 14 + 4 + 5 + 4 + 10},
      {"at the end", {Payload(1, 10), Payload(2, 0), Payload(3, 0), Payload(4, 0)}, 1, 1024u + 14},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    {
      auto store = OpenStore(dir.Path());
      store->AppendData(c.Records);
    }
    const TFolder files(dir.Path());
    AppendToFile(files.DataFiles.at(0), TBytes(8, 0));
    const std::vector<TBytes> kept(c.Records.begin(), c.Records.begin() + static_cast<ptrdiff_t>(c.Kept));
    const auto entries = files.Entries();
    {
      auto store = OpenStore(dir.Path());
      ExpectRecords(*store, kept);
    }
    EXPECT_EQ(fs::file_size(files.DataFiles[0]), c.DataAfter);
    EXPECT_EQ(files.Entries(), std::vector<TIndexData>(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(c.Kept)));
    auto store = OpenStore(dir.Path());
    ExpectRecords(*store, kept);
  }
}

TEST(Database, ReadErrors) {
  TTempDir dir;
  auto store = OpenStore(dir.Path());
  EXPECT_THROW(store->Read(0), ERangeError);  // no data file yet
  EXPECT_TRUE(store->ReadRawData(-5, 0).empty());
  EXPECT_TRUE(store->ReadData(0, 0).empty());
  store->AppendData({Payload(1, 5), Payload(2, 6)});
  try {
    store->Read(-1);
    FAIL() << "no exception";
  } catch (const ERequireException& e) {
    EXPECT_STREQ(e.what(), "Bad index (-1)");
    EXPECT_EQ(e.Code(), 0);
  }
  EXPECT_THROW(store->ReadRawSize(-1, 0), ERequireException);
  EXPECT_THROW(store->ReadRawData(-1, 1), ERequireException);
  EXPECT_THROW(store->Read(2), ERangeError);
  EXPECT_THROW(store->ReadRawSize(2, 0), ERangeError);
  EXPECT_THROW(store->ReadRawData(1, 2), ERangeError);
  EXPECT_THROW(store->ReadData(0, INT64_MAX), ERangeError);
  EXPECT_THROW(store->ReadRawData(1, -1), ERequireException);
  EXPECT_EQ(store->ReadData(1, 1), (std::vector<TBytes>{Payload(2, 6)}));
  // Several records at once fail as the first bad one read alone does.
  const std::vector<int64_t> pastTheEnd{1, 2}, negative{0, -1};
  EXPECT_THROW(store->ReadRecords(pastTheEnd), ERangeError);
  EXPECT_THROW(store->ReadRecords(negative), ERequireException);
  const std::vector<int64_t> both{1, 0};
  EXPECT_EQ(store->ReadRecords(both), (std::vector<TBytes>{Payload(2, 6), Payload(1, 5)}));
}

// Records asked one after another that lie back to back are read together, up to
// ReadRunBytes at once: every order and length of run gives each record as Read does, and a
// damaged record inside a run is named as when it is read alone.
TEST(Database, ReadRecordsBackToBack) {
  TTempDir dir;
  auto store = OpenStore(dir.Path());
  constexpr size_t Half = TDatabase::ReadRunBytes / 2;
  // Records 0 and 1 take ReadRunBytes together (each with its 4-byte prefix), 2 and 3 one
  // byte more; 4 and 5 are small.
  store->AppendData({Payload(1, Half - 4), Payload(2, Half - 4), Payload(3, Half - 4), Payload(4, Half - 3),
                     Payload(5, 0), Payload(6, 7)});
  const struct {
    const char* Name;
    std::vector<int64_t> Indexes;
  } cases[] = {
      {"at the run's limit, in order", {0, 1}},
      {"at the run's limit, newest first", {1, 0}},
      {"one byte past the limit, in order", {2, 3}},
      {"one byte past the limit, newest first", {3, 2}},
      {"every record in order", {0, 1, 2, 3, 4, 5}},
      {"every record newest first", {5, 4, 3, 2, 1, 0}},
      {"small records, then back the other way", {4, 5, 4, 3}},
      {"a repeat and a gap", {5, 5, 3, 1}},
  };
  for (const auto& c : cases) {
    std::vector<TBytes> expected;
    for (const int64_t i : c.Indexes) expected.push_back(store->Read(i));
    EXPECT_EQ(store->ReadRecords(c.Indexes), expected) << c.Name;
  }
  // Record 4's prefix no longer spans its place.
  const TFolder files(dir.Path());
  {
    std::fstream data(files.DataFiles.at(0), std::ios::binary | std::ios::in | std::ios::out);
    data.seekp(files.Entries().at(4).DataOffset);
    data.put(1);
  }
  const std::vector<int64_t> across{5, 4, 3};
  try {
    store->ReadRecords(across);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Record store: record 4 in data file " + files.DataFiles.at(0).string() +
                                         " is damaged");
  }
}

TEST(Database, MalformedBatchWritesNothing) {
  TTempDir dir;
  auto store = OpenStore(dir.Path());
  store->AppendData({Payload(1, 5)});
  const TBytes good = RawOf({Payload(2, 8)});
  const std::vector<TBytes> bad = {
      TBytes(good.begin(), good.end() - 1),  // record runs past the end
      [&] {
        TBytes b = good;
        b.push_back(1);
        return b;
      }(),  // cut prefix after it
      [&] {
        TBytes b = good;
        b[3] = 0xFF;
        return b;
      }(),  // huge length
  };
  for (const auto& batch : bad) EXPECT_THROW(store->AppendRawData(batch), ERangeError);
  ExpectRecords(*store, {Payload(1, 5)});
  EXPECT_EQ(fs::file_size(TFolder(dir.Path()).DataFiles[0]), 1024u + 9);
}

struct TBudgetCase {
  int64_t Index;
  uint64_t Size;
  int64_t Records;  // how many records from Index come back
};

class DatabaseReadRawSize : public ::testing::TestWithParam<TBudgetCase> {};

// Records of 14, 4, 304 and 9 bytes with their prefixes.
TEST_P(DatabaseReadRawSize, StopsAtTheRecordThatCrossesTheBudget) {
  const std::vector<TBytes> records = {Payload(1, 10), Payload(2, 0), Payload(3, 300), Payload(4, 5)};
  TTempDir dir;
  auto store = OpenStore(dir.Path());
  store->AppendData({records[0], records[1]});
  store->AppendData({records[2], records[3]});
  const auto& c = GetParam();
  EXPECT_EQ(store->ReadRawSize(c.Index, c.Size), store->ReadRawData(c.Index, c.Records));
}

INSTANTIATE_TEST_SUITE_P(Budgets, DatabaseReadRawSize,
                         ::testing::Values(TBudgetCase{0, 0, 1}, TBudgetCase{2, 0, 1}, TBudgetCase{3, 0, 1},
                                           TBudgetCase{0, 13, 1}, TBudgetCase{0, 14, 2},
                                           TBudgetCase{0, 17, 2}, TBudgetCase{0, 18, 3},
                                           TBudgetCase{2, 304, 2}, TBudgetCase{1, 308, 3},
                                           TBudgetCase{0, 1000, 4}, TBudgetCase{1, UINT64_MAX, 3}));

TEST(Database, IgnoresOtherFilesOfTheFolder) {
  TTempDir dir;
  {
    auto store = OpenStore(dir.Path());
    store->AppendData({Payload(1, 3)});
  }
  AppendToFile(dir / "cache.0", Payload(9, 5000));
  AppendToFile(dir / "abc", TBytes{'D', 'A', 'T'});
  AppendToFile(dir / "zz", TBytes{});
  AppendToFile(dir / "notes.new", TBytes{'n', 'o', 't', 'e'});
  fs::create_directory(dir / "sub");
  auto store = OpenStore(dir.Path());
  ExpectRecords(*store, {Payload(1, 3)});
  EXPECT_TRUE(fs::exists(dir / "notes.new"));
}

TEST(Database, IndexWithoutDataFilesTakesTheFirstAppend) {
  TTempDir dir;
  TFileHeader header;
  header.Sign = TFileHeader::IndexSign;
  header.DataOffset = 1024;
  AppendToFile(dir / "0000abcd", header.ToBytes());
  {
    auto store = OpenStore(dir.Path());
    EXPECT_EQ(store->Count(), 0);
    store->AppendData({Payload(1, 3)});
    ExpectRecords(*store, {Payload(1, 3)});
  }
  EXPECT_EQ(fs::file_size(dir / "0000abcd"), 1024u + 16);
}

// ---- roll-over ------------------------------------------------------------------------

// One store, built once: data file 0 of exactly 52,428,800 bytes, then a batch that takes
// it past the limit, an empty batch that opens file 1, and a batch that goes into file 1.
// Its records are at least a type code long, so a walk without the index takes them all.
class DatabaseRollOver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir("veltra-rollover");
    Records = {Payload(1, static_cast<size_t>(Limit - 1024 - 4))};
    auto store = OpenStore(Dir->Path());
    store->AppendData(Records);
    Sizes.push_back(fs::file_size(TFolder(Dir->Path()).DataFiles[0]));
    Batch2 = {Payload(2, 100), Payload(3, 2), Payload(4, 7)};
    store->AppendData(Batch2);
    store->AppendRawData({});
    Batch3 = {Payload(5, 20), Payload(6, 30)};
    store->AppendRawData(RawOf(Batch3));
    for (auto* batch : {&Batch2, &Batch3}) Records.insert(Records.end(), batch->begin(), batch->end());
  }
  static void TearDownTestSuite() {
    delete Dir;
    Records.clear();
  }
  static inline TTempDir* Dir = nullptr;
  static inline std::vector<TBytes> Records, Batch2, Batch3;
  static inline std::vector<uintmax_t> Sizes;
};

TEST_F(DatabaseRollOver, FileOfExactlyTheLimitTakesOneMoreBatch) {
  EXPECT_EQ(Sizes[0], static_cast<uintmax_t>(Limit));
  const TFolder files(Dir->Path());
  ASSERT_EQ(files.DataFiles.size(), 2u);
  EXPECT_EQ(fs::file_size(files.DataFiles[0]), static_cast<uintmax_t>(Limit + 104 + 6 + 11));
  EXPECT_EQ(files.Entries(),
            (std::vector<TIndexData>{
                {0, 1024}, {0, Limit}, {0, Limit + 104}, {0, Limit + 110}, {1, 1024}, {1, 1048}}));
  EXPECT_EQ(fs::file_size(files.DataFiles[1]), 1024u + 24 + 34);
  const TBytes head = FileBytes(files.DataFiles[1]);
  EXPECT_EQ(head[12], 1);  // DataNum 1
}

TEST_F(DatabaseRollOver, RangesSpanTwoFilesWithoutHeaderBytes) {
  auto store = OpenStore(Dir->Path());
  EXPECT_EQ(store->ReadRawData(2, 3), RawOf({Records[2], Records[3], Records[4]}));
  EXPECT_EQ(store->ReadData(3, 3), (std::vector<TBytes>{Records[3], Records[4], Records[5]}));
  EXPECT_EQ(store->ReadRawSize(3, 11), RawOf({Records[3], Records[4]}));
  EXPECT_EQ(store->ReadRawSize(1, 1 << 20),
            RawOf({Records[1], Records[2], Records[3], Records[4], Records[5]}));
  EXPECT_EQ(store->Read(4), Records[4]);
  EXPECT_EQ(store->ReadRawSize(0, 0).size(), static_cast<size_t>(Limit - 1024));
  // Records picked in any order, over both files, the last of each and a repeat among them.
  const std::vector<int64_t> picked{5, 3, 0, 4, 3, 1};
  std::vector<TBytes> expected;
  for (const int64_t i : picked) expected.push_back(Records[static_cast<size_t>(i)]);
  EXPECT_EQ(store->ReadRecords(picked), expected);
  EXPECT_TRUE(store->ReadRecords({}).empty());
}

TEST_F(DatabaseRollOver, LostIndexIsRebuiltInFileOrder) {
  TTempDir copy("veltra-rollover-copy");
  const TFolder files(Dir->Path());
  const auto entries = files.Entries();
  for (const auto& path : files.DataFiles) fs::copy_file(path, copy / path.filename());
  {
    auto store = OpenStore(copy.Path());
    EXPECT_EQ(store->Count(), 6);
    EXPECT_EQ(store->ReadRawData(3, 3), RawOf({Records[3], Records[4], Records[5]}));
  }
  EXPECT_EQ(TFolder(copy.Path()).Entries(), entries);
  // Bytes after the last record of a file that is not the last one stop the open, and
  // nothing is cut.
  AppendToFile(copy / files.DataFiles[0].filename(), TBytes{1, 2, 3});
  const auto sizes = [&] {
    std::vector<uintmax_t> result;
    for (const auto& entry : fs::directory_iterator(copy.Path()))
      result.push_back(fs::file_size(entry.path()));
    std::sort(result.begin(), result.end());
    return result;
  };
  const auto before = sizes();
  try {
    OpenStore(copy.Path());
    FAIL() << "opened";
  } catch (const Exception& e) {
    const std::string message = e.what();
    for (const auto& path : files.DataFiles)
      EXPECT_NE(message.find(path.filename().string()), std::string::npos) << message;
  }
  EXPECT_EQ(sizes(), before);
}

// ---- proof and rebuild at open --------------------------------------------------------

// Batches of 2, 3 and 1 records; payload sizes 10 + record number, so record r spans 14 + r
// bytes: records begin at 1024, 1038, 1053, 1069, 1086 and 1104, and end at 1123.
const std::vector<std::vector<TBytes>> Batches = {
    {Payload(0, 10), Payload(1, 11)}, {Payload(2, 12), Payload(3, 13), Payload(4, 14)}, {Payload(5, 15)}};
const std::vector<int64_t> Starts = {1024, 1038, 1053, 1069, 1086, 1104};
constexpr int64_t DataEnd = 1123;

// The first n records of Batches, then extra.
std::vector<TBytes> Kept(size_t n, const std::vector<TBytes>& extra = {}) {
  std::vector<TBytes> all;
  for (const auto& batch : Batches) all.insert(all.end(), batch.begin(), batch.end());
  all.resize(n);
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

void WriteAt(const fs::path& path, int64_t offset, const TBytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void SetEntry(const TFolder& f, int64_t entry, int64_t dataNum, int64_t offset) {
  WriteAt(f.Index(), 1024 + 16 * entry, TCode::BytesOf(dataNum));
  WriteAt(f.Index(), 1024 + 16 * entry + 8, TCode::BytesOf(offset));
}

TFileHeader IndexHeader() {
  TFileHeader header;
  header.Sign = TFileHeader::IndexSign;
  header.DataOffset = 1024;
  return header;
}

// Entries that name the second data file stop the open when that file is gone or cannot be
// read as a data file: the line names the file, or the missing number, and the offset, and no
// file changes. Once its entries were skipped and the index rebuilt with the first file's
// records only. Without an index, a file with a store header but not its signature that holds
// bytes after the header stops the open too: once the store opened with the first file's
// records, and the next append gave their numbers to new records in a new data file 1.
TEST_F(DatabaseRollOver, EntriesNamingASecondFileThatIsGoneOrUnreadableStopTheOpen) {
  const TFolder files(Dir->Path());
  struct TCase {
    const char* Name;
    void (*Damage)(const fs::path& second);
    const char* Said;
    bool WithIndex = true;
  };
  const TCase cases[] = {
      {"deleted", [](const fs::path& second) { fs::remove(second); },
       "index entry 4 proves a record in data file 1 at offset 1024, but the folder holds no data file 1"},
      {"signature damaged", [](const fs::path& second) { WriteAt(second, 0, TBytes{'D', 'A', 'T', 'B'}); },
       "(no store signature; its header gives number 1)"},
      {"cut to 10 bytes", [](const fs::path& second) { fs::resize_file(second, 10); }, "(a torn header, 10 bytes)"},
      {"signature damaged, no index",
       [](const fs::path& second) { WriteAt(second, 0, TBytes{'D', 'A', 'T', 'B'}); },
       "bytes after its header; its header gives number 1), which has a store header but no store signature",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir copy("veltra-rollover-copy");
    for (const auto& path : files.DataFiles) fs::copy_file(path, copy / path.filename());
    if (c.WithIndex) fs::copy_file(files.Index(), copy / files.Index().filename());
    c.Damage(copy / files.DataFiles[1].filename());
    const auto before = test::FolderFiles(copy.Path());
    try {
      OpenStore(copy.Path());
      ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.Said), std::string::npos) << e.what();
      if (std::string(c.Name) != "deleted") {
        EXPECT_NE(std::string(e.what()).find((copy / files.DataFiles[1].filename()).string()), std::string::npos)
            << e.what();
      }
    }
    EXPECT_EQ(test::FolderFiles(copy.Path()), before);
  }
}

// An index whose signature is damaged still holds the entries the store wrote: its first one
// names record 0, as an index's always does. They acknowledge their records, and the rebuilt
// index replaces the damaged file. Once it was left aside as it was and a second index written
// beside it, and every later open named it.
TEST_F(DatabaseRollOver, AnIndexWithoutItsSignatureIsRewrittenInItsPlace) {
  const TFolder files(Dir->Path());
  TTempDir copy("veltra-rollover-copy");
  for (const auto& path : files.DataFiles) fs::copy_file(path, copy / path.filename());
  const fs::path damaged = copy / files.Index().filename();
  fs::copy_file(files.Index(), damaged);
  WriteAt(damaged, 0, TBytes{'I', 'D', 'X', '9'});
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto store = OpenStore(copy.Path());
    ExpectRecords(*store, Records);
  }
  EXPECT_EQ(FileBytes(damaged), FileBytes(files.Index()));
  EXPECT_EQ(TFolder(copy.Path()).IndexFiles.size(), 1u);
}

// The lines the log shows while it lives.
class TLogLines {
 public:
  explicit TLogLines(const fs::path& folder) {
    SetUI(FUI);
    SetLogs(std::make_shared<TLog>(TLogLevel::LOG_INFO, (folder / "logs").string()));
  }
  ~TLogLines() {
    SetLogs(nullptr);
    SetUI(nullptr);
  }
  std::string All() const {
    std::string all;
    for (const auto& line : FUI->Lines()) all += line + "\n";
    return all;
  }
  void Clear() { FUI->Clear(); }

 private:
  std::shared_ptr<test::TCaptureUI> FUI = std::make_shared<test::TCaptureUI>();
};

// The record check these tests give the open: a record proves itself when it is one the
// tests write as a record (Bad() is written only as damage). Unproven() is whole but does not
// prove itself, as a record a follower took from its upstream with a signature that does not
// verify.
TBytes Bad() { return Payload(66, 20); }
TBytes Unproven() { return Payload(77, 24); }
TDatabase::TRecordCheck KnownRecords() {
  return [](std::span<const uint8_t> payload, TDatabase::TRecordProof proof) {
    const TBytes unproven = Unproven();
    if (std::equal(unproven.begin(), unproven.end(), payload.begin(), payload.end())) {
      if (proof == TDatabase::TRecordProof::Proven) throw Exception("its signature does not verify");
      return;
    }
    static const std::vector<TBytes> known = [] {
      std::vector<TBytes> all = Kept(6, {Payload(7, 40), Payload(8, 2), Payload(8, 30), Payload(99, 3)});
      return all;
    }();
    if (std::find_if(known.begin(), known.end(), [&](const TBytes& r) {
          return std::equal(r.begin(), r.end(), payload.begin(), payload.end());
        }) == known.end())
      throw Exception("no record of the test (" + std::to_string(payload.size()) + " bytes)");
  };
}

// The bytes of the data files of a folder, and of the files the open kept aside, by name.
int64_t BytesOf(const std::map<std::string, std::string>& files, bool keptAside) {
  int64_t bytes = 0;
  for (const auto& [name, content] : files)
    if (name.starts_with(TDatabase::KeptAsidePrefix) == keptAside &&
        (keptAside || content.starts_with("DATA")))
      bytes += static_cast<int64_t>(content.size());
  return bytes;
}

// A data file numbered as the next, holding a copy of record 2 of Batches.
void AddADataFileHoldingACopyOfRecord2(const TFolder& f) {
  TFileHeader h;
  h.Sign = TFileHeader::DataSign;
  h.DataOffset = 1024;
  h.DataNum = 1;
  TBytes image = h.ToBytes();
  const TBytes raw = RawOf({Payload(2, 12)});
  image.insert(image.end(), raw.begin(), raw.end());
  AppendToFile(f.Index().parent_path() / "00ff00ff", image);
}

struct TRepairCase {
  const char* Name;
  // Damages the files of a closed store that holds Batches; returns the records the open
  // must keep, in order.
  std::vector<TBytes> (*Damage)(const TFolder& files);
  const char* Logged;     // part of what the open logs
  int64_t Cut = 0;        // bytes the open cuts from the data files
  int64_t KeptAside = 0;  // of them, the bytes kept beside the store (a cut of zeros is not kept)
};

void PrintTo(const TRepairCase& c, std::ostream* os) { *os << c.Name; }

class DatabaseRepair : public ::testing::TestWithParam<TRepairCase> {};

TEST_P(DatabaseRepair, OpenKeepsEveryCompleteRecord) {
  TTempDir dir;
  const fs::path folder = dir / "data";
  {
    auto store = OpenStore(folder);
    for (const auto& batch : Batches) store->AppendData(batch);
  }
  std::vector<TBytes> expected = GetParam().Damage(TFolder(folder));
  const auto before = test::FolderFiles(folder);
  TLogLines log(dir.Path());
  {
    auto store = OpenStore(folder, KnownRecords());
    EXPECT_NE(log.All().find(GetParam().Logged), std::string::npos) << log.All();
    ExpectRecords(*store, expected);
    // One index file that describes every record, no file of the rebuild left, and the
    // last data file ends at the last record.
    const TFolder files(folder);
    ASSERT_EQ(files.IndexFiles.size(), 1u);
    EXPECT_EQ(files.Entries().size(), expected.size());
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_NE(entry.path().extension(), ".new") << entry.path();
    uintmax_t records = 0;
    for (const auto& record : expected) records += record.size() + 4;
    EXPECT_EQ(fs::file_size(files.DataFiles.at(0)), 1024 + records);
    // The bytes of data/: the data files lost what was cut, and what was cut (zeros aside) is
    // beside them, byte for byte as it was, named after its data file and offset.
    const auto after = test::FolderFiles(folder);
    EXPECT_EQ(BytesOf(after, false), BytesOf(before, false) - GetParam().Cut);
    EXPECT_EQ(BytesOf(after, true), GetParam().KeptAside);
    for (const auto& [name, content] : after) {
      if (!name.starts_with(TDatabase::KeptAsidePrefix)) continue;
      const std::string from = name.substr(std::string(TDatabase::KeptAsidePrefix).size());
      const std::string data = from.substr(0, from.find("-at-"));
      const size_t offset = std::stoul(from.substr(from.find("-at-") + 4));
      EXPECT_EQ(before.at(data).substr(offset), content) << name;
      EXPECT_NE(log.All().find("kept aside in " + (folder / name).string()), std::string::npos) << log.All();
    }
    store->AppendData({Payload(99, 3)});
    expected.push_back(Payload(99, 3));
    ExpectRecords(*store, expected);
  }
  // The mended store proves at the next open: nothing is rebuilt or cut again.
  log.Clear();
  auto store = OpenStore(folder, KnownRecords());
  ExpectRecords(*store, expected);
  EXPECT_EQ(log.All().find("rebuilt"), std::string::npos) << log.All();
  EXPECT_EQ(log.All().find(" cut "), std::string::npos) << log.All();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseRepair,
    ::testing::Values(
        TRepairCase{"IndexCutInTheMiddle",
                    [](const TFolder& f) {
                      fs::resize_file(f.Index(), 1024 + 16 * 2 + 9);
                      return Kept(6);
                    },
                    "ends inside entry 2 (9 bytes); rebuilt the index"},
        TRepairCase{"LastEntryTorn",
                    [](const TFolder& f) {
                      fs::resize_file(f.Index(), fs::file_size(f.Index()) - 7);
                      return Kept(6);
                    },
                    "ends inside entry 5 (9 bytes); rebuilt the index"},
        TRepairCase{"EntryOffsetShifted",  // entries still rising
                    [](const TFolder& f) {
                      SetEntry(f, 3, 0, Starts[3] + 4);
                      return Kept(6);
                    },
                    "entry 3 of the index file"},
        TRepairCase{"EntryLengthWrong",  // entry 1 spans records 1 and 2: still no gap or overlap
                    [](const TFolder& f) {
                      for (int64_t e = 2; e < 5; ++e) SetEntry(f, e, 0, Starts[static_cast<size_t>(e) + 1]);
                      fs::resize_file(f.Index(), 1024 + 16 * 5);
                      return Kept(6);
                    },
                    "entry 2 of the index file"},
        TRepairCase{"EntriesOutOfOrder",
                    [](const TFolder& f) {
                      SetEntry(f, 2, 0, 1025);
                      return Kept(6);
                    },
                    "entry 2 of the index file"},
        TRepairCase{"FirstEntryNotAtFirstRecord",
                    [](const TFolder& f) {
                      SetEntry(f, 0, 0, 1030);
                      return Kept(6);
                    },
                    "entry 0 of the index file"},
        TRepairCase{"LostIndex",
                    [](const TFolder& f) {
                      fs::remove(f.Index());
                      return Kept(6);
                    },
                    "there is no index file; rebuilt the index"},
        TRepairCase{"IndexWithATornHeader",
                    [](const TFolder& f) {
                      fs::resize_file(f.Index(), 700);
                      return Kept(6);
                    },
                    "has a torn header (700 bytes)"},
        TRepairCase{"IndexWithABadHeader",
                    [](const TFolder& f) {
                      WriteAt(f.Index(), 4, TCode::BytesOf(int64_t{5000}));
                      return Kept(6);
                    },
                    "has a bad header (data offset 5000)"},
        TRepairCase{"DataCutMidRecord",  // an append stopped inside its data write: no entry yet
                    [](const TFolder& f) {
                      fs::resize_file(f.DataFiles[0], DataEnd - 5);
                      fs::resize_file(f.Index(), 1024 + 16 * 5);
                      return Kept(5);
                    },
                    "cut 14 bytes from the end of data file", 14, 14},
        TRepairCase{"DataCutInsideItsLengthPrefix",  // the second batch stopped in its third record
                    [](const TFolder& f) {
                      fs::resize_file(f.DataFiles[0], Starts[3] + 2);
                      fs::resize_file(f.Index(), 1024 + 16 * 2);
                      return Kept(3);
                    },
                    "cut 2 bytes from the end of data file", 2, 2},
        // What a file system may leave of an append that a power loss stopped: the file grew,
        // its new bytes never came. Zeros are no records, so nothing after them is kept.
        TRepairCase{"ZerosAfterTheLastRecord",
                    [](const TFolder& f) {
                      AppendToFile(f.DataFiles[0], TBytes(4096, 0));
                      return Kept(6);
                    },
                    "from offset 1123 (zeros only, not kept)", 4096, 0},
        TRepairCase{"ZerosAfterACompleteRecordNoEntryDescribes",
                    [](const TFolder& f) {
                      TBytes bytes = RawOf({Payload(7, 40)});
                      bytes.resize(bytes.size() + 100, 0);
                      AppendToFile(f.DataFiles[0], bytes);
                      return Kept(6, {Payload(7, 40)});
                    },
                    "from offset 1167 (zeros only, not kept)", 100, 0},
        TRepairCase{"PrefixShorterThanATypeCodeAfterTheLastRecord",
                    [](const TFolder& f) {
                      AppendToFile(f.DataFiles[0], TBytes{1, 0, 0, 0, 7});
                      return Kept(6);
                    },
                    "cut 5 bytes from the end of data file", 5, 5},
        TRepairCase{"CompleteRecordsNoEntryDescribes",  // an append stopped before its entries
                    [](const TFolder& f) {
                      AppendToFile(f.DataFiles[0], RawOf({Payload(7, 40), Payload(8, 2)}));
                      return Kept(6, {Payload(7, 40), Payload(8, 2)});
                    },
                    "holds 6 entries, and 2 complete records after the last one prove themselves; rebuilt the index"},
        TRepairCase{"CompleteRecordThenAnIncompleteOne",
                    [](const TFolder& f) {
                      TBytes bytes = RawOf({Payload(7, 40), Payload(8, 30)});
                      bytes.resize(bytes.size() - 20);
                      AppendToFile(f.DataFiles[0], bytes);
                      return Kept(6, {Payload(7, 40)});
                    },
                    "cut 14 bytes from the end of data file", 14, 14},
        TRepairCase{"LostIndexAndTornLastRecord",
                    [](const TFolder& f) {
                      fs::remove(f.Index());
                      fs::resize_file(f.DataFiles[0], DataEnd - 1);
                      return Kept(5);
                    },
                    "cut 18 bytes from the end of data file", 18, 18},
        // A record that no entry acknowledges and that does not prove itself (its signature
        // never reached the disk, say): it and everything after it are cut, and kept aside.
        // Once such records were kept on their length prefix alone.
        TRepairCase{"RecordAfterTheLastEntryThatDoesNotProveItself",
                    [](const TFolder& f) {
                      AppendToFile(f.DataFiles[0], RawOf({Payload(7, 40), Bad(), Payload(8, 30)}));
                      return Kept(6, {Payload(7, 40)});
                    },
                    "which no index entry acknowledges, does not prove itself (no record of the test (20 bytes))",
                    24 + 34, 24 + 34},
        TRepairCase{"LostIndexAndARecordThatDoesNotProveItself",
                    [](const TFolder& f) {
                      fs::remove(f.Index());
                      AppendToFile(f.DataFiles[0], RawOf({Bad()}));
                      return Kept(6);
                    },
                    "cut 24 bytes from the end of data file", 24, 24},
        // What an earlier release made of zeros after the last record: a record of 0 bytes
        // for each 4 of them. They go with their entries; the zeros are not kept.
        TRepairCase{"RecordsOfZeroBytesAtTheEnd",
                    [](const TFolder& f) {
                      AppendToFile(f.DataFiles[0], TBytes(14, 0));
                      for (int64_t r = 0; r < 3; ++r)
                        AppendToFile(f.Index(), TCode::BytesOf(TIndexData{0, DataEnd + 4 * r}));
                      return Kept(6);
                    },
                    "ends with 3 records shorter than a type code, with only zeros after them; rebuilt the index", 14,
                    0},
        TRepairCase{"IncompleteNewDataFile",  // the header of a new file never reached the disk whole
                    [](const TFolder& f) {
                      TFileHeader h;
                      h.Sign = TFileHeader::DataSign;
                      h.DataOffset = 1024;
                      TBytes image = h.ToBytes();
                      image.resize(300);
                      AppendToFile(f.Index().parent_path() / "ffffffff", image);
                      return Kept(6);
                    },
                    "ignored the incomplete data file"},
        // A data file numbered as the next holding a copy of an earlier record, which no entry
        // acknowledges (as a record that carries no signature would, it passes the check).
        // Once it was kept as a new record.
        TRepairCase{"CopyOfAnEarlierRecordInAnExtraDataFile",
                    [](const TFolder& f) {
                      AddADataFileHoldingACopyOfRecord2(f);
                      return Kept(6);
                    },
                    "does not prove itself (it repeats record 2): it is cut", 16, 16},
        // The same, with an entry after the index's that is zeros but for a byte: it may be the
        // copy's entry changed past telling, or no entry at all. Once the copy was kept as a new
        // record, being whole.
        TRepairCase{"CopyOfAnEarlierRecordUnderAnEntryChangedPastTelling",
                    [](const TFolder& f) {
                      AddADataFileHoldingACopyOfRecord2(f);
                      AppendToFile(f.Index(), TCode::BytesOf(TIndexData{0, int64_t{0x28} << 48}));
                      return Kept(6);
                    },
                    "is no whole record new to the store (it repeats record 2): it is cut", 16, 16},
        TRepairCase{"FileOfAStoppedRebuild",  // the old index stays; the new one never got its name
                    [](const TFolder& f) {
                      AppendToFile(f.Index().string() + TDatabase::IndexTempSuffix, IndexHeader().ToBytes());
                      return Kept(6);
                    },
                    "left by an index rebuild that stopped"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TBrokenCase {
  const char* Name;
  void (*Damage)(const TFolder& files);
  const char* Message;            // part of the message the open stops with
  bool NamesTheDataFile = false;  // the message names data file 0 by its path
};

void PrintTo(const TBrokenCase& c, std::ostream* os) { *os << c.Name; }

class DatabaseInconsistent : public ::testing::TestWithParam<TBrokenCase> {};

TEST_P(DatabaseInconsistent, OpenStopsNamingTheFilesAndChangesNothing) {
  TTempDir dir;
  {
    auto store = OpenStore(dir.Path());
    for (const auto& batch : Batches) store->AppendData(batch);
  }
  const TFolder original(dir.Path());
  GetParam().Damage(original);
  const TFolder files(dir.Path());
  const auto before = test::FolderFiles(dir.Path());
  try {
    OpenStore(dir.Path(), KnownRecords());
    FAIL() << "opened";
  } catch (const Exception& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(GetParam().Message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    if (GetParam().NamesTheDataFile) {
      EXPECT_NE(message.find(original.DataFiles.at(0).string()), std::string::npos) << message;
    }
    if (files.IndexFiles.size() > 1) {
      for (const auto& path : files.IndexFiles)
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    }
  }
  EXPECT_EQ(test::FolderFiles(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseInconsistent,
    ::testing::Values(
        TBrokenCase{"SecondIndexFileSortingFirst",
                    [](const TFolder& f) {
                      AppendToFile(f.Index().parent_path() / "00000000", IndexHeader().ToBytes());
                    },
                    "holds 2 index files"},
        TBrokenCase{"SecondIndexFileSortingLast",  // and torn, as if an append had used it
                    [](const TFolder& f) {
                      TBytes image = FileBytes(f.Index());
                      image.resize(image.size() - 20);
                      AppendToFile(f.Index().parent_path() / "ffffffff", image);
                    },
                    "holds 2 index files"},
        TBrokenCase{"DataFileNumberGap",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], 12, TCode::BytesOf(int64_t{1})); },
                    "not numbered 0 to 0"},
        TBrokenCase{"TwoDataFilesWithOneNumber",
                    [](const TFolder& f) {
                      fs::copy_file(f.DataFiles[0], f.DataFiles[0].parent_path() / "fffffff0");
                    },
                    "both have number 0"},
        TBrokenCase{"DataFileWithABadHeader",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], 4, TCode::BytesOf(int64_t{99999})); },
                    "has a bad header (data offset 99999)", true},
        // Once its 24 bytes of header padding were indexed as six records of 0 bytes.
        TBrokenCase{"DataFileWhoseHeaderPutsItsRecordsBeforeTheHeaderEnds",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], 4, TCode::BytesOf(int64_t{1000})); },
                    "has a bad header (data offset 1000)", true},
        // The index proves records 3 to 5; the data files no longer lead to them. Once the
        // index was rebuilt from the walk and the file cut at the damaged record.
        TBrokenCase{"PrefixInTheMiddleRunsPastTheEnd",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], Starts[2], TCode::BytesOf(uint32_t{1000})); },
                    "is damaged at offset 1053: the record there runs past the end of the file", true},
        TBrokenCase{"PrefixInTheMiddleSwallowsTheNextRecord",
                    [](const TFolder& f) {
                      WriteAt(f.DataFiles[0], Starts[2], TCode::BytesOf(uint32_t{12 + 4 + 13}));
                    },
                    "is damaged at offset 1053: the record there runs over offset 1069, where index entry 3 "
                    "proves a record",
                    true},
        TBrokenCase{"PrefixInTheMiddleZeroed",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], Starts[2], TBytes(4, 0)); },
                    "is damaged at offset 1053: its length prefix 0 is shorter than a type code", true},
        TBrokenCase{"ProvenLastRecordCutByTheFileEnd",
                    [](const TFolder& f) { fs::resize_file(f.DataFiles[0], DataEnd - 5); },
                    "is damaged at offset 1104: the record there runs past the end of the file", true},
        TBrokenCase{"ProvenLastRecordCutInsideItsLengthPrefix",
                    [](const TFolder& f) { fs::resize_file(f.DataFiles[0], Starts[5] + 2); },
                    "is damaged at offset 1104: the file ends inside its length prefix", true},
        TBrokenCase{"IndexEntriesWithoutDataFiles",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], 0, TBytes{'X'}); }, "holds no data file"},
        // Entries that name data no longer there. Each was once skipped as a damaged entry and
        // the index rebuilt without the records it names; the next index went to a new record.
        // (One damaged entry between entries that name their records names no missing data: see
        // OneDamagedIndexEntryOverIntactDataOpensWithEveryRecord.)
        TBrokenCase{"EntryNamesAMissingDataFile",
                    [](const TFolder& f) { AppendToFile(f.Index(), TCode::BytesOf(TIndexData{4, Starts[3]})); },
                    "index entry 6 proves a record in data file 4 at offset 1069, but the folder holds no data file 4"},
        TBrokenCase{"EntryPastTheEndOfItsFile",
                    [](const TFolder& f) { AppendToFile(f.Index(), TCode::BytesOf(TIndexData{0, DataEnd + 100})); },
                    "ends at offset 1123, but index entry 6 proves a record at offset 1223", true},
        TBrokenCase{"DataCutAtARecordBoundary",
                    [](const TFolder& f) { fs::resize_file(f.DataFiles[0], Starts[4]); },
                    "ends at offset 1086, but index entry 4 proves a record at offset 1086", true},
        // An index whose header is damaged still holds whole entries at the offset the store
        // writes them: they acknowledge their records. Once the index was rebuilt over them
        // from the walk, and the node ran without records 4 and 5.
        TBrokenCase{"IndexWithABadHeaderAndDataCutAtARecordBoundary",
                    [](const TFolder& f) {
                      WriteAt(f.Index(), 4, TCode::BytesOf(int64_t{2048}));
                      fs::resize_file(f.DataFiles[0], Starts[4]);
                    },
                    "ends at offset 1086, but index entry 4 proves a record at offset 1086", true},
        TBrokenCase{"DataFileSignatureDamaged",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], 1, TBytes{'B'}); },
                    "no store signature; its header gives number 0", true},
        TBrokenCase{"DataFileCutInsideItsHeader",
                    [](const TFolder& f) { fs::resize_file(f.DataFiles[0], 10); },
                    "(a torn header, 10 bytes)", true},
        // The last record's length prefix made smaller: nothing after it confirms its end, so
        // it must be whole. Once the rest of its body was cut as a torn append and the
        // shortened record served.
        TBrokenCase{"LastRecordPrefixShortened",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], Starts[5], TCode::BytesOf(uint32_t{5})); },
                    "is damaged at offset 1104: index entry 5 proves a record there whose end no later entry "
                    "confirms, but it is no whole record (no record of the test (5 bytes))",
                    true},
        // Zeros from the last record's offset to the end of the file, the index whole. Once cut
        // as the 0-byte records an earlier release indexed, and the acknowledged record was gone.
        TBrokenCase{"ZerosOverTheAcknowledgedLastRecord",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], Starts[5], TBytes(DataEnd - Starts[5], 0)); },
                    "is damaged at offset 1104: index entry 5 proves a record there whose end no later entry "
                    "confirms, but it is no whole record (no record of the test (0 bytes))",
                    true},
        TBrokenCase{"LastRecordPrefixZeroed",
                    [](const TFolder& f) { WriteAt(f.DataFiles[0], Starts[5], TBytes(4, 0)); },
                    "is damaged at offset 1104: index entry 5 proves a record there whose end no later entry "
                    "confirms, but it is no whole record (no record of the test (0 bytes))",
                    true}),
    [](const auto& info) { return std::string(info.param.Name); });

// An index cut short at an entry boundary (here to its header) beside a saved state that
// counts every record: the state acknowledges the records it counts, as where there is no
// index at all, and confirms the end of each but the last. They are kept as they are (no
// signature check per record on a large store); only the last of them, whose end nothing
// confirms, must be whole. Once each record after the entries had to prove itself, and from
// one that did not (record 2 here) everything was cut, though the state counted it.
TEST(Database, AnIndexCutShortLeavesTheRecordsTheSavedStateCounts) {
  TTempDir dir;
  {
    auto store = OpenStore(dir.Path());
    for (const auto& batch : Batches) store->AppendData(batch);
  }
  const TFolder files(dir.Path());
  fs::resize_file(files.Index(), 1024);
  const auto before = test::FolderFiles(dir.Path());
  const auto check = [&](std::span<const uint8_t> payload, TDatabase::TRecordProof proof) {
    const TBytes record2 = Payload(2, 12);
    if (proof == TDatabase::TRecordProof::Proven &&
        std::equal(payload.begin(), payload.end(), record2.begin(), record2.end()))
      throw Exception("record 2 does not prove itself");
    KnownRecords()(payload, proof);
  };
  TLogLines log(dir.Path());
  TDatabase store(dir.Path().string());
  store.Open(check, 6);
  ExpectRecords(store, Kept(6));
  EXPECT_EQ(TFolder(dir.Path()).Entries().size(), 6u);
  EXPECT_NE(log.All().find("the saved state counts 6 records, and 6 complete records after the last entry are kept"),
            std::string::npos)
      << log.All();
  EXPECT_EQ(log.All().find("does not prove itself"), std::string::npos) << log.All();
  const auto after = test::FolderFiles(dir.Path());
  EXPECT_EQ(BytesOf(after, true), 0);
  EXPECT_EQ(BytesOf(after, false), BytesOf(before, false));
}

// A record the store acknowledged (by its entry, or by the saved state's count where no index
// is) need only be whole where nothing after it confirms its end: a follower stores its
// upstream's records without checking their signatures, and such a record last in the store
// once stopped every later start. The same record that nothing acknowledges must prove
// itself, and is cut.
TEST(Database, AnAcknowledgedRecordNeedOnlyBeWholeWhereNothingConfirmsItsEnd) {
  struct TCase {
    const char* Name;
    bool LoseTheIndex;
    int64_t CountedByTheState;
    int64_t Kept;
  };
  for (const TCase& c : {TCase{"acknowledged by its entry", false, 0, 7},
                         TCase{"acknowledged by the saved state", true, 7, 7},
                         TCase{"acknowledged by nothing", true, 6, 6}}) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    {
      auto store = OpenStore(dir.Path());
      for (const auto& batch : Batches) store->AppendData(batch);
      store->AppendData({Unproven()});
    }
    if (c.LoseTheIndex) fs::remove(TFolder(dir.Path()).Index());
    TLogLines log(dir.Path());
    TDatabase store(dir.Path().string());
    store.Open(KnownRecords(), c.CountedByTheState);
    ExpectRecords(store, c.Kept == 7 ? Kept(6, {Unproven()}) : Kept(6));
    EXPECT_EQ(log.All().find("does not prove itself") != std::string::npos, c.Kept == 6) << log.All();
  }
}

// A record whose own entry is damaged, with entries after it that name later records, is
// acknowledged by them (the store appends in order and writes a batch's entries after its
// records): it need only be whole, as a follower's record from its upstream, whatever the
// saved state counts. Once such a record had to prove itself, and a follower whose index lost
// one entry stopped every start on a record of its upstream ("no index entry names the record
// there"). A record there that is not whole still stops the open, and nothing changes.
TEST(Database, ARecordWhoseEntryIsDamagedIsAcknowledgedByTheEntriesAfterIt) {
  struct TCase {
    const char* Name;
    TBytes Record6;              // written as record 6, its entry then damaged
    TIndexData DamagedEntry;     // what entry 6 is made
    int64_t CountedByTheState;   // the state was saved before record 6, or there is none
    bool Stops;
  };
  const TIndexData insideTheHeader{0, 0};
  const TIndexData insideRecord6{0, DataEnd + 9};
  for (const TCase& c : {TCase{"unproven, entry inside the header, state of 6", Unproven(), insideTheHeader, 6, false},
                         TCase{"unproven, entry inside the header, no state", Unproven(), insideTheHeader, 0, false},
                         TCase{"unproven, entry inside its record, state of 6", Unproven(), insideRecord6, 6, false},
                         TCase{"not whole, entry inside the header, state of 6", Bad(), insideTheHeader, 6, true}}) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    {
      auto store = OpenStore(dir.Path());
      for (const auto& batch : Batches) store->AppendData(batch);
      store->AppendData({c.Record6});
      store->AppendData({Payload(7, 40)});
    }
    const TFolder files(dir.Path());
    SetEntry(files, 6, c.DamagedEntry.DataNum, c.DamagedEntry.DataOffset);
    const auto before = test::FolderFiles(dir.Path());
    TLogLines log(dir.Path());
    TDatabase store(dir.Path().string());
    if (c.Stops) {
      try {
        store.Open(KnownRecords(), c.CountedByTheState);
        ADD_FAILURE() << "opened";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("is damaged at offset " + std::to_string(DataEnd) +
                                             ": no index entry names the record there, yet entries name records "
                                             "after it, but it is no whole record"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(test::FolderFiles(dir.Path()), before);
      continue;
    }
    store.Open(KnownRecords(), c.CountedByTheState);
    ExpectRecords(store, Kept(6, {c.Record6, Payload(7, 40)}));
    EXPECT_NE(log.All().find("entry 6 of the index file"), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find(" cut "), std::string::npos) << log.All();
    EXPECT_EQ(TFolder(dir.Path()).Entries().size(), 8u);
  }
}

// The last entry damaged: it names no record, yet it was written after the record of its
// number, so that record is acknowledged and need only be whole (a follower's record from its
// upstream stays). An entry of zeros, which a write the system did not finish may leave,
// acknowledges nothing: its record must prove itself; so do zeros with a byte changed. A
// damaged entry whose number the data files do not reach stops the open where it is the
// store's entry but for a byte; zeros with a byte changed there acknowledge nothing.
TEST(Database, TheLastEntryDamagedStillAcknowledgesTheRecordOfItsNumber) {
  struct TCase {
    const char* Name;
    TIndexData DamagedEntry;  // what entry 6, the last, is made
    bool CutTheData;          // the data file cut at record 6
    bool Kept, Stops;
  };
  for (const TCase& c : {TCase{"inside its record", {0, DataEnd + 9}, false, true, false},
                         TCase{"inside the header, not zeros", {0, 17}, false, true, false},
                         TCase{"zeros", {0, 0}, false, false, false},
                         TCase{"inside the header, its record gone", {0, 17}, true, false, false},
                         TCase{"its offset changed in one byte, its record gone", {0, DataEnd ^ (0x5a << 16)}, true,
                               false, true}}) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    {
      auto store = OpenStore(dir.Path());
      for (const auto& batch : Batches) store->AppendData(batch);
      store->AppendData({Unproven()});
    }
    const TFolder files(dir.Path());
    SetEntry(files, 6, c.DamagedEntry.DataNum, c.DamagedEntry.DataOffset);
    if (c.CutTheData) fs::resize_file(files.DataFiles.at(0), DataEnd);
    const auto before = test::FolderFiles(dir.Path());
    TDatabase store(dir.Path().string());
    if (c.Stops) {
      try {
        store.Open(KnownRecords(), 0);
        ADD_FAILURE() << "opened";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("index entry 6 proves a record"), std::string::npos) << e.what();
      }
      EXPECT_EQ(test::FolderFiles(dir.Path()), before);
      continue;
    }
    store.Open(KnownRecords(), 0);
    ExpectRecords(store, c.Kept ? Kept(6, {Unproven()}) : Kept(6));
  }
}

// A follower's store over two data files, closed: Batches and Unproven() (record 6) in data
// file 0; Payload(7, 40) and Unproven() (records 7 and 8) in data file 1, as a roll-over
// writes it; an entry for each.
void WriteAFollowersRecordsOverTwoDataFiles(const fs::path& folder) {
  {
    auto store = OpenStore(folder);
    for (const auto& batch : Batches) store->AppendData(batch);
    store->AppendData({Unproven()});
  }
  TFileHeader header;
  header.Sign = TFileHeader::DataSign;
  header.DataOffset = 1024;
  header.DataNum = 1;
  TBytes second = header.ToBytes();
  const TBytes raw = RawOf({Payload(7, 40), Unproven()});
  second.insert(second.end(), raw.begin(), raw.end());
  AppendToFile(folder / "ffff0001", second);
  const TFolder files(folder);
  AppendToFile(files.Index(), TCode::BytesOf(TIndexData{1, 1024}));
  AppendToFile(files.Index(), TCode::BytesOf(TIndexData{1, 1024 + 44}));
}

// A follower's records over two data files: record 6, the last of file 0, and record 8, the
// last of file 1, came from its upstream unchecked (they do not prove themselves). Whatever
// is left of the index and whatever the saved state counts, every record an entry or the
// state acknowledges is kept, and from the first record nothing acknowledges that does not
// prove itself everything is cut and kept aside, file 1 included.
TEST(Database, AFollowersRecordsOverTwoDataFilesKeepWhatIsAcknowledged) {
  struct TCase {
    const char* Name;
    int64_t Entries;            // the whole entries left; -1: the index is lost
    int64_t DamagedEntry;       // an entry made to lie inside the header; -1: none
    int64_t CountedByTheState;
    int64_t Kept;
    int64_t KeptAside;          // bytes
  };
  const TCase cases[] = {
      {"index whole", 9, -1, 0, 9, 0},
      {"no index, the state counts every record", -1, -1, 9, 9, 0},
      {"no index, the state counts 8", -1, -1, 8, 8, 28},
      {"no index, the state counts file 0", -1, -1, 7, 8, 28},
      {"no index, the state counts 6", -1, -1, 6, 6, 28 + 72},
      {"index cut to file 0, the state counts every record", 7, -1, 9, 9, 0},
      {"index cut to file 0, no state", 7, -1, 0, 8, 28},
      {"index cut before record 6, no state", 6, -1, 0, 6, 28 + 72},
      {"entry 6 damaged, no state", 9, 6, 0, 9, 0},
      {"entry 8 damaged, no state", 9, 8, 0, 8, 28},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    WriteAFollowersRecordsOverTwoDataFiles(dir.Path());
    const TFolder files(dir.Path());
    if (c.DamagedEntry >= 0) SetEntry(files, c.DamagedEntry, 0, 0);
    if (c.Entries < 0) fs::remove(files.Index());
    if (c.Entries >= 0) fs::resize_file(files.Index(), static_cast<uintmax_t>(1024 + 16 * c.Entries));
    const auto before = test::FolderFiles(dir.Path());
    TLogLines log(dir.Path());
    TDatabase store(dir.Path().string());
    store.Open(KnownRecords(), c.CountedByTheState);
    const std::vector<TBytes> all = Kept(6, {Unproven(), Payload(7, 40), Unproven()});
    ExpectRecords(store, std::vector<TBytes>(all.begin(), all.begin() + c.Kept));
    const auto after = test::FolderFiles(dir.Path());
    EXPECT_EQ(BytesOf(after, true), c.KeptAside) << log.All();
    EXPECT_EQ(BytesOf(after, false), BytesOf(before, false) - c.KeptAside);
  }
}

// The follower's store over two data files, closed, copied into a fresh folder for each case.
class TFollowersStore {
 public:
  TFollowersStore() {
    WriteAFollowersRecordsOverTwoDataFiles(FOriginal.Path());
    const TFolder files(FOriginal.Path());
    FEntries = files.Entries();
    FIndexName = files.Index().filename();
    for (const auto& path : files.DataFiles) FDataNames.push_back(path.filename());
  }
  // A fresh copy in folder (emptied first), the index left out when withIndex is false.
  void CopyTo(const fs::path& folder, bool withIndex = true) const {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(FOriginal.Path()))
      if (withIndex || entry.path().filename() != FIndexName) fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  static std::vector<TBytes> Records() { return Kept(6, {Unproven(), Payload(7, 40), Unproven()}); }
  const std::vector<TIndexData>& Entries() const { return FEntries; }
  const fs::path& IndexName() const { return FIndexName; }
  const fs::path& DataName(size_t i) const { return FDataNames.at(i); }

 private:
  TTempDir FOriginal{"veltra-follower"};
  std::vector<TIndexData> FEntries;
  fs::path FIndexName;
  std::vector<fs::path> FDataNames;
};

// A file named as the store names its files that holds more than a header is read as a data
// file, or the open stops with one line naming it and changes nothing, whatever its header
// says (any byte of the header's fields of either data file, zeroed or inverted). Once a second data file whose first 12 bytes were zeroed (a zeroed first sector) was
// not seen at all: with no index the store opened with the first file's records only, and the
// next append took the numbers of the records of the file left beside it.
TEST(Database, AFileNamedAsADataFileIsReadOrStopsTheOpenWhateverItsHeaderSays) {
  const TFollowersStore original;
  TTempDir dir;
  const fs::path folder = dir / "data";
  struct TDamage {
    std::string Name;
    std::function<void(const fs::path& second)> Apply;
  };
  std::vector<TDamage> damages = {
      {"first 12 bytes zeroed", [](const fs::path& second) { WriteAt(second, 0, TBytes(12, 0)); }},
      {"whole header zeroed", [](const fs::path& second) { WriteAt(second, 0, TBytes(1024, 0)); }},
  };
  for (int64_t at = 0; at < 24; ++at) {
    for (const bool zero : {true, false}) {
      damages.push_back({"byte " + std::to_string(at) + (zero ? " zeroed" : " inverted"),
                         [at, zero](const fs::path& second) {
                           const uint8_t was = FileBytes(second).at(static_cast<size_t>(at));
                           WriteAt(second, at, TBytes{static_cast<uint8_t>(zero ? 0 : ~was)});
                         }});
    }
  }
  for (const size_t file : {size_t{1}, size_t{0}}) {
  for (const bool withIndex : {false, true}) {
    for (const TDamage& damage : damages) {
      SCOPED_TRACE(damage.Name + " of data file " + std::to_string(file) + (withIndex ? ", with the index" : ", no index"));
      original.CopyTo(folder, withIndex);
      const fs::path second = folder / original.DataName(file);
      damage.Apply(second);
      const auto before = test::FolderFiles(folder);
      std::unique_ptr<TDatabase> store;
      try {
        store = OpenStore(folder);
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(second.string()), std::string::npos) << e.what();
        EXPECT_EQ(test::FolderFiles(folder), before);
        continue;
      }
      // Opened: the file was read, and the next record takes the next number.
      std::vector<TBytes> records = TFollowersStore::Records();
      ExpectRecords(*store, records);
      store->AppendData({Payload(98, 5)});
      records.push_back(Payload(98, 5));
      ExpectRecords(*store, records);
    }
  }
  }
}

// Damage confined to the index's header (any byte of it) leaves entries that acknowledge
// their records as ever: a follower keeps the records its upstream sent that do not prove
// themselves, and the damaged file is replaced by the rebuilt index, not left beside it. Once
// an index whose signature was damaged was taken as missing: the follower's acknowledged
// records were cut, a second index was written and the damaged one stayed in data/.
TEST(Database, AnIndexWhoseHeaderIsDamagedStillAcknowledgesItsEntries) {
  const TFollowersStore original;
  TTempDir dir;
  const fs::path folder = dir / "data";
  for (size_t at = 0; at < TFileHeader::Size; ++at) {
    SCOPED_TRACE("index header byte " + std::to_string(at));
    original.CopyTo(folder);
    const fs::path index = folder / original.IndexName();
    WriteAt(index, static_cast<int64_t>(at), TBytes{static_cast<uint8_t>(~FileBytes(index)[at])});
    {
      auto store = OpenStore(folder, KnownRecords());
      ExpectRecords(*store, TFollowersStore::Records());
    }
    // data/ holds the two data files and one index, with every entry.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{original.DataName(0).string(), original.DataName(1).string(),
                                            original.IndexName().string()}));
    const TFolder files(folder);
    ASSERT_EQ(files.IndexFiles.size(), 1u);
    ASSERT_EQ(files.Entries(), original.Entries());
    if (HasFailure()) break;
  }
}

// The index's fields zeroed and every entry garbage (a crash left its blocks as they were): a
// file named as the store names its files, with a store's header past its fields and no record
// framed after it, is that index. Its entries acknowledge nothing; the store opens with the
// records that prove themselves and writes the index in its place. Once the open stopped,
// naming it as a file it cannot read.
TEST(Database, AnIndexWhoseFieldsAndEveryEntryAreDamagedIsStillTheIndex) {
  const TFollowersStore original;
  TTempDir dir;
  const fs::path folder = dir / "data";
  original.CopyTo(folder);
  const fs::path index = folder / original.IndexName();
  WriteAt(index, 0, TBytes(12, 0));
  TBytes garbage(16 * original.Entries().size());
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  WriteAt(index, static_cast<int64_t>(TFileHeader::Size), garbage);
  int64_t count = 0;
  {
    auto store = OpenStore(folder, KnownRecords());
    count = store->Count();
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (!entry.path().filename().string().starts_with(TStoreLayout::KeptAsidePrefix))
      names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{original.DataName(0).string(), original.DataName(1).string(),
                                          original.IndexName().string()}));
  const TFolder files(folder);
  ASSERT_EQ(files.IndexFiles.size(), 1u);
  EXPECT_EQ(files.Entries().size(), static_cast<size_t>(count));
}

// One damaged entry over intact data, any byte of it: its neighbours acknowledge the records
// around it, and the store opens with every record and an index rewritten whole. Once about
// two thirds of such changes stopped the open (the entry named a data file or an offset that
// is not there) and a damaged last entry that named an earlier record let a follower's last
// record be cut.
TEST(Database, OneDamagedIndexEntryOverIntactDataOpensWithEveryRecord) {
  const TFollowersStore original;
  TTempDir dir;
  const fs::path folder = dir / "data";
  const auto entries = original.Entries();
  for (size_t k = 0; k < entries.size(); ++k) {
    for (size_t at = 0; at < TIndexData::Size; ++at) {
      for (const bool zero : {true, false}) {
        SCOPED_TRACE("entry " + std::to_string(k) + ", byte " + std::to_string(at) + (zero ? " zeroed" : " inverted"));
        original.CopyTo(folder);
        const fs::path index = folder / original.IndexName();
        const int64_t offset = static_cast<int64_t>(1024 + 16 * k + at);
        const uint8_t was = FileBytes(index).at(static_cast<size_t>(offset));
        if (zero && was == 0) continue;
        WriteAt(index, offset, TBytes{static_cast<uint8_t>(zero ? 0 : ~was)});
        {
          auto store = OpenStore(folder, KnownRecords());
          ExpectRecords(*store, TFollowersStore::Records());
        }
        EXPECT_EQ(TFolder(folder).Entries(), entries);
        if (HasFailure()) return;
      }
    }
  }
}

// A 0-byte file named as the store names its files, left by a kill right after a new data
// file was created, holds no record: the open removes it. Once it stayed in data/ forever.
TEST(Database, AnEmptyFileLeftByAKillAtADataFilesCreationIsRemoved) {
  TTempDir dir;
  {
    auto store = OpenStore(dir.Path());
    for (const auto& batch : Batches) store->AppendData(batch);
  }
  AppendToFile(dir / "0000dead", {});
  AppendToFile(dir / "notes", {});
  TLogLines log(dir.Path());
  {
    auto store = OpenStore(dir.Path());
    ExpectRecords(*store, Kept(6));
    store->AppendData({Payload(98, 5)});
  }
  EXPECT_FALSE(fs::exists(dir / "0000dead"));
  EXPECT_TRUE(fs::exists(dir / "notes"));
  EXPECT_NE(log.All().find((dir / "0000dead").string()), std::string::npos) << log.All();
  auto store = OpenStore(dir.Path());
  ExpectRecords(*store, Kept(6, {Payload(98, 5)}));
}

// Kills this process (SIGSYS) at its first ftruncate to exactly length bytes, whatever file.
void KillAtATruncationTo(int64_t length) {
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(length));
  const auto high = static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ftruncate, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    ::_exit(7);
}

// A cut that spans two data files: the index was cut before record 6 (the last of data file 0,
// which does not prove itself), so record 6 and all of data file 1 are cut. A process killed at
// either truncation leaves a store from which the next open decides the same mend: it keeps
// records 0 to 5, and records 6 to 8 are kept aside. Once the files were truncated in rising
// order: killed between the two, the next open found record 7 right after record 5, kept it
// as a record that proves itself, and the store held records 0 to 5 and 7, record 6 gone
// from the middle.
TEST(Database, AKillAtEitherTruncationOfACutOverTwoDataFilesLeavesTheSameMend) {
  for (const int64_t killedAt : {DataEnd, int64_t{1024}}) {
    SCOPED_TRACE("killed at the truncation to " + std::to_string(killedAt) + " bytes");
    TTempDir dir;
    WriteAFollowersRecordsOverTwoDataFiles(dir.Path());
    fs::resize_file(TFolder(dir.Path()).Index(), 1024 + 16 * 6);
    const auto before = test::FolderFiles(dir.Path());
    const pid_t pid = ::fork();
    if (pid == 0) {
      KillAtATruncationTo(killedAt);
      try {
        OpenStore(dir.Path(), KnownRecords());
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "the open was not killed: " << status;
    auto store = OpenStore(dir.Path(), KnownRecords());
    ExpectRecords(*store, Kept(6));
    const auto after = test::FolderFiles(dir.Path());
    EXPECT_EQ(BytesOf(after, true), 28 + 72);
    EXPECT_EQ(BytesOf(after, false), BytesOf(before, false) - 28 - 72);
  }
}

// The same mend stopped after each step the test seam reports: a kept-aside file for each data
// file, then a truncation for each, the last data file first.
TEST(Database, AStopAfterEachStepOfACutOverTwoDataFilesLeavesTheSameMend) {
  std::vector<std::string> steps;
  {
    TTempDir dir;
    WriteAFollowersRecordsOverTwoDataFiles(dir.Path());
    fs::resize_file(TFolder(dir.Path()).Index(), 1024 + 16 * 6);
    const fs::path first = TFolder(dir.Path()).DataFiles.at(0);
    TDatabase::SetMendStepHook([&](const std::string& step) {
      steps.push_back(step == "cut" ? (fs::file_size(first) == DataEnd ? "cut data file 0" : "cut data file 1") : step);
    });
    OpenStore(dir.Path(), KnownRecords());
    TDatabase::SetMendStepHook(nullptr);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"kept aside", "kept aside", "cut data file 1", "cut data file 0"}));
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("stopped after step " + std::to_string(k));
    TTempDir dir;
    WriteAFollowersRecordsOverTwoDataFiles(dir.Path());
    fs::resize_file(TFolder(dir.Path()).Index(), 1024 + 16 * 6);
    const auto before = test::FolderFiles(dir.Path());
    size_t done = 0;
    TDatabase::SetMendStepHook([&](const std::string&) {
      if (done++ == k) throw Exception("stopped");
    });
    EXPECT_THROW(OpenStore(dir.Path(), KnownRecords()), Exception);
    TDatabase::SetMendStepHook(nullptr);
    auto store = OpenStore(dir.Path(), KnownRecords());
    ExpectRecords(*store, Kept(6));
    const auto after = test::FolderFiles(dir.Path());
    EXPECT_EQ(BytesOf(after, true), 28 + 72);
    EXPECT_EQ(BytesOf(after, false), BytesOf(before, false) - 28 - 72);
  }
}

// A range read ships only records whose length prefixes span them as the index places them.
TEST(Database, RangeReadsRefuseBytesThatNoLongerMatchTheIndex) {
  TTempDir dir;
  auto store = OpenStore(dir.Path());
  for (const auto& batch : Batches) store->AppendData(batch);
  const auto all = Kept(6);
  ExpectRecords(*store, all);
  // Behind the store's back, record 2's prefix grows by 4: the bytes still tile the file
  // from record 3 on, but not as the index does.
  WriteAt(TFolder(dir.Path()).DataFiles[0], Starts[2], TCode::BytesOf(uint32_t{12 + 4}));
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"ReadRawSize from 0", [&] { store->ReadRawSize(0, 1 << 20); }},
      {"ReadRawSize at 2", [&] { store->ReadRawSize(2, 0); }},
      {"ReadRawData", [&] { store->ReadRawData(1, 2); }},
      {"ReadData", [&] { store->ReadData(0, 6); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    try {
      read();
      ADD_FAILURE() << "shipped";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("the length prefix of record 2"), std::string::npos) << e.what();
    }
  }
  // Ranges without record 2 still go out.
  EXPECT_EQ(store->ReadRawSize(3, 1 << 20), RawOf({all[3], all[4], all[5]}));
  EXPECT_EQ(store->ReadRawSize(0, 14), RawOf({all[0], all[1]}));
  EXPECT_EQ(store->ReadData(3, 3), (std::vector<TBytes>{all[3], all[4], all[5]}));
}

TEST(Database, ReadsRunBesideAppendsFromOtherThreads) {
  TTempDir dir;
  auto store = OpenStore(dir.Path());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> checked{0};
  // The last reader takes the count published without the monitor: it never counts a record
  // a read would not find.
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!done) {
        const int64_t count = t == 3 ? store->HeldCount() : store->Count();
        if (count == 0) continue;
        // Record i holds Payload(i, i % 50); every record below the count is whole.
        const auto records = store->ReadData(0, count);
        for (int64_t i = 0; i < count; ++i)
          if (records[static_cast<size_t>(i)] !=
              Payload(static_cast<uint64_t>(i), static_cast<size_t>(i % 50)))
            ADD_FAILURE() << "record " << i;
        EXPECT_EQ(store->ReadRawSize(count - 1, 0), RawOf({records.back()}));
        ++checked;
      }
    });
  for (int64_t i = 0; i < 200; i += 4) {
    std::vector<TBytes> batch;
    for (int64_t r = i; r < i + 4; ++r)
      batch.push_back(Payload(static_cast<uint64_t>(r), static_cast<size_t>(r % 50)));
    store->AppendData(batch);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(store->Count(), 200);
  EXPECT_EQ(store->HeldCount(), 200);
}

// ---- processes ------------------------------------------------------------------------

// Runs body in a child process; its exit code.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 2;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Database, SecondProcessOnTheFolderFailsAtOnce) {
  TTempDir dir;
  auto tryOpen = [&] {
    try {
      OpenStore(dir.Path());
      return 0;
    } catch (const Exception& e) {
      return std::string(e.what()).find("is in use by another process") != std::string::npos ? 1 : 3;
    }
  };
  {
    auto store = OpenStore(dir.Path());
    store->AppendData({Payload(1, 1)});
    EXPECT_EQ(InChild(tryOpen), 1);
    EXPECT_EQ(tryOpen(), 1);  // a second store in this process too
  }
  EXPECT_EQ(InChild(tryOpen), 0);  // released with the store
}

// Record i of the stream the crash test appends: at least a type code long, as every record
// of the ledger is (a shorter one counts as a record only where the index proves it).
// Every third record of the stream is one a follower took from its upstream unchecked: whole,
// but it does not prove itself (its first byte says which).
TBytes CrashRecord(int64_t i) {
  TBytes record =
      Payload(static_cast<uint64_t>(i), TDatabase::MinRecordLength + static_cast<size_t>((i * 37) % 300));
  record[0] = i % 3 == 0 ? 'U' : 'P';
  return record;
}

TDatabase::TRecordCheck FollowerCheck() {
  return [](std::span<const uint8_t> payload, TDatabase::TRecordProof proof) {
    if (payload.empty() || (payload[0] != 'U' && payload[0] != 'P')) throw Exception("no record of the stream");
    if (proof == TDatabase::TRecordProof::Proven && payload[0] != 'P') throw Exception("it does not prove itself");
  };
}

// The batch appended from record `first` on: first % 4 + 1 records of the stream.
std::vector<TBytes> CrashBatch(int64_t first) {
  std::vector<TBytes> batch;
  for (int64_t i = first; i <= first + first % 4; ++i) batch.push_back(CrashRecord(i));
  return batch;
}

// Kills at any point of appends (and of the opens that mend after them). Without a record
// check (tools) every record passes; with a follower's, an acknowledged record that does not
// prove itself is kept, and one no entry on disk acknowledges is kept only when it proves itself.
class DatabaseKill : public ::testing::TestWithParam<bool> {};

TEST_P(DatabaseKill, EveryAcknowledgedBatchSurvivesAKill) {
  const TDatabase::TRecordCheck check = GetParam() ? FollowerCheck() : TDatabase::TRecordCheck{};
  TTempDir dir;
  std::mt19937 random(std::random_device{}());
  int64_t acknowledgedMax = 0;
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      try {
        auto store = OpenStore(dir.Path(), check);
        for (int64_t first = store->Count();; first = store->Count()) {
          store->AppendData(CrashBatch(first));
          const int64_t count = store->Count();
          if (::write(fds[1], &count, sizeof(count)) != sizeof(count)) ::_exit(5);
        }
      } catch (...) {
        ::_exit(6);
      }
    }
    ::close(fds[1]);
    // Even rounds kill at any point from the start (the open and its mending included); odd
    // rounds once the child has acknowledged a batch, so that appends go on however slowly
    // a loaded machine syncs.
    if (round % 2 == 1) {
      pollfd acknowledgement{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&acknowledgement, 1, 30000), 1) << "round " << round << ": no batch acknowledged";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    int64_t acknowledged = acknowledgedMax, count = 0;
    while (::read(fds[0], &count, sizeof(count)) == sizeof(count)) acknowledged = count;
    ::close(fds[0]);
    acknowledgedMax = acknowledged;

    // The entries on disk when the child died: each acknowledges its record.
    int64_t entries = 0;
    for (const auto& index : TFolder(dir.Path()).IndexFiles)
      entries = std::max<int64_t>(0, static_cast<int64_t>(fs::file_size(index)) - 1024) / 16;
    auto store = OpenStore(dir.Path(), check);
    const int64_t stored = store->Count();
    ASSERT_GE(stored, acknowledged) << "round " << round;
    ASSERT_GE(stored, entries) << "round " << round;
    // A kill inside a batch's write may leave some of its records whole after the last entry;
    // they prove themselves and are kept, so the store is the stream up to any record.
    std::vector<TBytes> expected;
    for (int64_t i = 0; i < stored; ++i) expected.push_back(CrashRecord(i));
    if (stored > 0) {
      ASSERT_EQ(store->ReadData(0, stored), expected) << "round " << round;
    }
    if (check) {
      for (int64_t i = entries; i < stored; ++i)
        ASSERT_EQ(CrashRecord(i)[0], 'P') << "round " << round << ": record " << i << " kept unacknowledged";
    }
    acknowledgedMax = stored;
  }
  EXPECT_GT(acknowledgedMax, 0);  // appends did happen between the kills
}

INSTANTIATE_TEST_SUITE_P(Checks, DatabaseKill, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FollowerCheck" : "NoCheck"; });

}  // namespace
}  // namespace veltra
