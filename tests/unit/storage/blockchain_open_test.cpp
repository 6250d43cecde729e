// The start of the ledger facade on a damaged store: every record an index entry names is
// kept whole or the start stops; records no entry acknowledges are kept only when they prove
// themselves (whole, signature verified); what is cut is kept beside the store; nothing in
// the data folder changes before every check of the start has passed; and a stop at any step
// of the mend leaves a store that the next start opens with every acknowledged record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/blockchain_cache.h"
#include "storage/database_core.h"
#include "support/small_disk.h"
#include "unit/storage/blockchain_core_fixture.h"

namespace veltra::test {
namespace {

namespace fs = std::filesystem;

bool HasLine(TCaptureUI& ui, const std::string& text) {
  for (const auto& line : ui.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The data file and the index file of a store folder, by their signatures.
struct TStorePaths {
  fs::path Data, Index;
  explicit TStorePaths(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string head = ReadAll(entry.path()).substr(0, 4);
      if (head == "DATA") Data = entry.path();
      if (head == "IDX0") Index = entry.path();
    }
  }
};

void AppendBytes(const fs::path& path, const TBytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteBytesAt(const fs::path& path, int64_t offset, const TBytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void RemoveStateFiles(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("cache")) fs::remove(entry.path());
}

// The data offset that index entry k gives.
int64_t EntryOffset(const TStorePaths& s, int k) {
  const std::string index = ReadAll(s.Index);
  int64_t offset = 0;
  std::memcpy(&offset, index.data() + 1024 + 16 * k + 8, 8);
  return offset;
}

// A signed transfer of 5 from A to B whose 65 signature bytes are zeros, as a power loss may
// leave an append: no one signed it.
TBytes UnsignedTransfer() {
  TBytes raw = TransferRecord(A(), 3, B().Address, 5);
  std::memset(raw.data() + RAW_HEADER_SIZE + TTransfer::SignOffset, 0, 65);
  return raw;
}

class LedgerOpenTest : public LedgerTest {
 protected:
  // The base ledger of 11 records, closed (its state saved).
  void SetUp() override {
    LedgerTest::SetUp();
    BuildBase();
    FBalanceB = Core().Balance(B().Address, 0);
    FLedger = Core().ReadRawData(uint64_t{0}, uint64_t{11});
    FCore.reset();
  }
  fs::path DataFolder() const { return FDir / "data"; }

  uint64_t FBalanceB = 0;
  TBytes FLedger;
};

struct TOpenCase {
  const char* Name;
  void (*Damage)(const TStorePaths& store, const fs::path& folder);
  int64_t Records;           // the records the start keeps; -1: the start stops
  uint64_t CreditToB;        // what the kept records add to B's balance over the base ledger
  const char* Said;          // part of a line logged, or of the stop's message
  int64_t KeptAside;         // bytes kept beside the store
};

void PrintTo(const TOpenCase& c, std::ostream* os) { *os << c.Name; }

class LedgerOpenCases : public LedgerOpenTest, public ::testing::WithParamInterface<TOpenCase> {};

TEST_P(LedgerOpenCases, TheStartKeepsEveryAcknowledgedRecordAndNoRecordThatDoesNotProveItself) {
  const TOpenCase& c = GetParam();
  c.Damage(TStorePaths(DataFolder()), DataFolder());
  const auto before = FolderFiles(DataFolder());
  FUI->Clear();
  const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); });
  if (c.Records < 0) {
    EXPECT_NE(error.find(c.Said), std::string::npos) << error;
    EXPECT_EQ(FolderFiles(DataFolder()), before);
    return;
  }
  ASSERT_EQ(error, "");
  EXPECT_TRUE(HasLine(*FUI, c.Said));
  EXPECT_EQ(Core().RecordsCount(), c.Records);
  EXPECT_EQ(Core().ReadRawData(uint64_t{0}, uint64_t{11}), FLedger);
  EXPECT_EQ(Core().Balance(B().Address, 0), FBalanceB + c.CreditToB);
  int64_t aside = 0;
  for (const auto& [name, bytes] : FolderFiles(DataFolder()))
    if (name.starts_with(TDatabase::KeptAsidePrefix)) aside += static_cast<int64_t>(bytes.size());
  EXPECT_EQ(aside, c.KeptAside);
  // The state saved at the start holds the same: the next start loads it as it is.
  Reopen();
  EXPECT_EQ(Core().RecordsCount(), c.Records);
  EXPECT_EQ(Core().Balance(B().Address, 0), FBalanceB + c.CreditToB);
}

void LoseTheIndexAndCutTheDataAtRecord8(const TStorePaths& s, const fs::path&) {
  const int64_t at8 = EntryOffset(s, 8);
  fs::remove(s.Index);
  fs::resize_file(s.Data, static_cast<uintmax_t>(at8));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerOpenCases,
    ::testing::Values(
        // Once indexed and replayed on its length prefix alone: B gained 5 nobody signed.
        TOpenCase{"UnsignedRecordAfterTheLastEntry",
                  [](const TStorePaths& s, const fs::path&) { AppendBytes(s.Data, UnsignedTransfer()); }, 11, 0,
                  "does not prove itself (wrong sign", 166},
        TOpenCase{"SignedRecordAfterTheLastEntry",
                  [](const TStorePaths& s, const fs::path&) {
                    AppendBytes(s.Data, TransferRecord(A(), 3, B().Address, 5));
                  },
                  12, 5, "1 complete records after the last one prove themselves", 0},
        // No index: the records the saved state counts stand; those after them must prove
        // themselves.
        TOpenCase{"LostIndexAndAnUnsignedRecord",
                  [](const TStorePaths& s, const fs::path&) {
                    fs::remove(s.Index);
                    AppendBytes(s.Data, UnsignedTransfer());
                  },
                  11, 0, "there is no index file; rebuilt the index", 166},
        TOpenCase{"LostIndexAndStateAndAnUnsignedRecord",
                  [](const TStorePaths& s, const fs::path& folder) {
                    fs::remove(s.Index);
                    RemoveStateFiles(folder);
                    AppendBytes(s.Data, UnsignedTransfer());
                  },
                  11, 0, "there is no index file; rebuilt the index", 166},
        // No index and no state: a signed record whose length prefix took one more byte reads
        // as whole and verifies, but it is no record an append wrote. Once kept as a record
        // of 167 bytes.
        TOpenCase{"LostIndexAndStateAndASignedRecordWithAByteAfterItsFields",
                  [](const TStorePaths& s, const fs::path& folder) {
                    fs::remove(s.Index);
                    RemoveStateFiles(folder);
                    TBytes raw = TransferRecord(A(), 3, B().Address, 5);
                    const uint32_t grown = static_cast<uint32_t>(raw.size() - 4 + 1);
                    std::memcpy(raw.data(), &grown, 4);
                    raw.push_back(0);
                    AppendBytes(s.Data, raw);
                  },
                  11, 0, "does not prove itself (the record's body holds", 167},
        // The last record's length prefix made 10 smaller: nothing after it confirms its end.
        // Once the rest of its body was cut and the shortened record served.
        TOpenCase{"LastRecordPrefixShortened",
                  [](const TStorePaths& s, const fs::path&) {
                    const int64_t last = static_cast<int64_t>(fs::file_size(s.Data)) - 4 - 2 - 128;  // a stake
                    WriteBytesAt(s.Data, last, TCode::BytesOf(uint32_t{2 + 128 - 10}));
                  },
                  -1, 0, "proves a record there whose end no later entry confirms, but it is no whole record", 0},
        // No index: the saved state acknowledges the records it counts, and the last of them
        // has no later entry to confirm its end. Its length prefix made 10 smaller: once kept
        // short, the 10 bytes after it cut as a torn append, and the short record served.
        TOpenCase{"LostIndexAndLastRecordPrefixShortened",
                  [](const TStorePaths& s, const fs::path&) {
                    fs::remove(s.Index);
                    const int64_t last = static_cast<int64_t>(fs::file_size(s.Data)) - 4 - 2 - 128;  // a stake
                    WriteBytesAt(s.Data, last, TCode::BytesOf(uint32_t{2 + 128 - 10}));
                  },
                  -1, 0, "whose end nothing confirms, but it is no whole record", 0},
        // No index, and the data no longer lead to every record the saved state counts: the
        // data cut at the start of record 8, or record 7's length prefix grown over record 8.
        // Once the node started without them (record 8 merged into record 7, the indexes after
        // it moved down by one) and the state file was deleted as one of a longer ledger.
        TOpenCase{"LostIndexAndDataCutAtARecordBoundary", LoseTheIndexAndCutTheDataAtRecord8, -1, 0,
                  "the saved state counts 11 records, but the data files lead to 8", 0},
        TOpenCase{"LostIndexAndAPrefixGrownOverTheNextRecord",
                  [](const TStorePaths& s, const fs::path&) {
                    const int64_t at7 = EntryOffset(s, 7), at9 = EntryOffset(s, 9);
                    fs::remove(s.Index);
                    WriteBytesAt(s.Data, at7, TCode::BytesOf(static_cast<uint32_t>(at9 - at7 - 4)));
                  },
                  -1, 0, "the saved state counts 11 records, but the data files lead to 10", 0},
        // The same stop names the file of the saved state, the one the operator may set aside.
        TOpenCase{"LostIndexAndDataCutNamesTheStateFile", LoseTheIndexAndCutTheDataAtRecord8, -1, 0,
                  "; the saved state is in ", 0},
        // A state file of a longer ledger and a store that does not replay: the start stops on
        // the state's count, before any replay, and the state file stays. Once it was deleted
        // before the replay.
        TOpenCase{"StateOfALongerLedgerAndAStoreThatDoesNotReplay",
                  [](const TStorePaths& s, const fs::path&) {
                    // Record 10 repeats record 2 in the data file and the index.
                    const std::string data = ReadAll(s.Data);
                    const std::string index = ReadAll(s.Index);
                    int64_t at2 = 0;
                    std::memcpy(&at2, index.data() + 1024 + 16 * 2 + 8, 8);
                    int64_t at3 = 0;
                    std::memcpy(&at3, index.data() + 1024 + 16 * 3 + 8, 8);
                    const TBytes again(data.begin() + at2, data.begin() + at3);
                    const int64_t end = static_cast<int64_t>(data.size());
                    AppendBytes(s.Data, again);
                    AppendBytes(s.Index, TCode::BytesOf(TIndexData{0, end}));
                    // The saved state counts 13 records: more than the store holds.
                    for (const auto& entry : fs::directory_iterator(s.Data.parent_path()))
                      if (entry.path().filename().string().starts_with("cache"))
                        WriteBytesAt(entry.path(), 1, TCode::BytesOf(uint64_t{13}));
                  },
                  -1, 0, "the saved state counts 13 records, but the data files lead to 12", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// A saved state that counts more records than the data files lead to stops the start, whatever
// is left of the index: one line names the state's file and its own count, where the data end,
// what the index is, and whether any data file is readable; nothing in data/ changes, the state
// file included. Once, with an index cut short, the node started on the records the data held,
// deleted the state file and wrote a new one (the line said the state counted what the data
// held); and with the only data file unreadable and no index, it started on an empty ledger,
// replaced the state file with an empty one and put the next record into a new data file.
TEST_F(LedgerOpenTest, AStateThatCountsMoreRecordsThanTheDataLeadToStopsTheStart) {
  struct TCase {
    const char* Name;
    void (*Damage)(const TStorePaths& s, const fs::path& folder);
    std::vector<std::string> Said;  // parts of the one line; "<data>": the data file's path
  };
  const TCase cases[] = {
      {"index cut to 5 entries, data cut at record 8",
       [](const TStorePaths& s, const fs::path&) {
         const int64_t at8 = EntryOffset(s, 8);
         fs::resize_file(s.Index, 1024 + 16 * 5);
         fs::resize_file(s.Data, static_cast<uintmax_t>(at8));
       },
       {"the saved state counts 11 records, but the data files lead to 8 (the last, data file <data>, ends at offset ",
        "is cut short: it holds 5 entries"}},
      {"index and data cut at record 8",
       [](const TStorePaths& s, const fs::path&) {
         const int64_t at8 = EntryOffset(s, 8);
         fs::resize_file(s.Index, 1024 + 16 * 8);
         fs::resize_file(s.Data, static_cast<uintmax_t>(at8));
       },
       {"the saved state counts 11 records, but the data files lead to 8", "is whole: it holds 8 entries"}},
      {"no index, data cut at record 8", LoseTheIndexAndCutTheDataAtRecord8,
       {"the saved state counts 11 records, but the data files lead to 8", "there is no index file"}},
      {"no index, the only data file's signature damaged",
       [](const TStorePaths& s, const fs::path&) {
         fs::remove(s.Index);
         WriteBytesAt(s.Data, 1, TBytes{'B'});
       },
       {"the saved state counts 11 records, but the data files lead to 0 (no data file is readable",
        "<data> (no store signature; its header gives number 0)", "there is no index file"}},
  };
  const TStorePaths paths(DataFolder());
  const auto closed = FolderFiles(DataFolder());
  std::string stateFile;
  for (const auto& [name, bytes] : closed)
    if (name.starts_with("cache")) stateFile = (DataFolder() / name).string();
  ASSERT_NE(stateFile, "");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(DataFolder());
    fs::create_directory(DataFolder());
    for (const auto& [name, bytes] : closed) WriteFile(DataFolder() / name, bytes);
    c.Damage(paths, DataFolder());
    const auto before = FolderFiles(DataFolder());
    const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); });
    EXPECT_EQ(FCore, nullptr);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find("; the saved state is in " + stateFile), std::string::npos) << error;
    for (std::string said : c.Said) {
      const size_t at = said.find("<data>");
      if (at != std::string::npos) said.replace(at, 6, paths.Data.string());
      EXPECT_NE(error.find(said), std::string::npos) << error;
    }
    EXPECT_EQ(FolderFiles(DataFolder()), before);
  }
}

// A count cannot tell where records end: with no index and a state counting 11 of 13
// records, record 3's length prefix changed to take in record 4 as well leaves 12 records
// whose numbers from 4 on are those of the next ones, and the state's count acknowledges the
// wrong ones. The last record the state counts that has a hash is held against its table: it
// is not at its number there, and the start stops naming the state's file, changing nothing.
// Once the store opened with 12 records. With the prefixes as written, the same store opens.
TEST_F(LedgerOpenTest, AStateWhoseLastCountedRecordIsNotAtItsNumberStopsTheStart) {
  const TStorePaths paths(DataFolder());
  fs::remove(paths.Index);
  AppendBytes(paths.Data, Concat({TransferRecord(A(), 3, B().Address, 5), TransferRecord(A(), 4, B().Address, 6)}));
  const auto written = FolderFiles(DataFolder());
  std::string stateFile;
  for (const auto& [name, bytes] : written)
    if (name.starts_with("cache")) stateFile = (DataFolder() / name).string();
  ASSERT_NE(stateFile, "");
  // Record offsets from the ledger's own prefixes.
  std::vector<int64_t> offsets;
  for (size_t pos = 0; pos < FLedger.size();) {
    offsets.push_back(static_cast<int64_t>(1024 + pos));
    uint32_t len;
    std::memcpy(&len, FLedger.data() + pos, 4);
    pos += 4 + len;
  }
  ASSERT_EQ(offsets.size(), 11u);
  const uint32_t merged = static_cast<uint32_t>(offsets[5] - offsets[3] - 4);
  WriteBytesAt(paths.Data, offsets[3], TCode::BytesOf(merged));
  const auto before = FolderFiles(DataFolder());
  const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); });
  EXPECT_EQ(FCore, nullptr);
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_NE(error.find("the saved state in " + stateFile + " counts 11 records"), std::string::npos) << error;
  EXPECT_EQ(FolderFiles(DataFolder()), before);

  // The prefix as written: every record is where the state says.
  fs::remove_all(DataFolder());
  fs::create_directory(DataFolder());
  for (const auto& [name, bytes] : written) WriteFile(DataFolder() / name, bytes);
  EXPECT_EQ(ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); }), "");
  EXPECT_EQ(Core().RecordsCount(), 13);
}

// A stop at each step of a mend (the bytes to cut kept aside, the index written, the cut,
// the state saved) leaves a store that the next start opens with every acknowledged record,
// and the line of the stopped start says what it had changed.
TEST_F(LedgerOpenTest, AStopAtEveryStepOfAMendLeavesAStoreTheNextStartOpens) {
  const TStorePaths store(DataFolder());
  const std::string indexWhole = ReadAll(store.Index);
  // Entries 9 and 10 torn away (records 9 and 10 prove themselves), and an unsigned record
  // after the last one: every step of a mend has work.
  fs::resize_file(store.Index, 1024 + 16 * 9 + 5);
  AppendBytes(store.Data, UnsignedTransfer());
  const std::string damagedData = ReadAll(store.Data);
  const TBytes unsignedRecord = UnsignedTransfer();
  const std::string damagedIndex = ReadAll(store.Index);
  for (const std::string step : {"kept aside", "index written", "cut", "state written"}) {
    SCOPED_TRACE(step);
    // The damaged store again, with the state saved over 11 records.
    for (const auto& entry : fs::directory_iterator(DataFolder()))
      if (entry.path().filename().string().starts_with(TDatabase::KeptAsidePrefix)) fs::remove(entry.path());
    WriteFile(store.Data, damagedData);
    WriteFile(store.Index, damagedIndex);
    FUI->Clear();
    TDatabase::SetMendStepHook([&](const std::string& done) {
      if (done == step) throw Exception("stopped after " + done);
    });
    const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); });
    TDatabase::SetMendStepHook(nullptr);
    EXPECT_NE(error.find("stopped after " + step), std::string::npos) << error;
    EXPECT_NE(error.find("the start had changed the data folder"), std::string::npos) << error;
    EXPECT_EQ(FCore, nullptr);

    FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
    EXPECT_EQ(Core().RecordsCount(), 11);
    EXPECT_EQ(Core().ReadRawData(uint64_t{0}, uint64_t{11}), FLedger);
    EXPECT_EQ(Core().Balance(B().Address, 0), FBalanceB);
    FCore.reset();
    EXPECT_EQ(ReadAll(store.Index), indexWhole);
    EXPECT_EQ(fs::file_size(store.Data), 1024 + FLedger.size());
    // The unsigned record is beside the store, once.
    int64_t aside = 0;
    for (const auto& [name, bytes] : FolderFiles(DataFolder()))
      if (name.starts_with(TDatabase::KeptAsidePrefix)) {
        EXPECT_EQ(bytes, std::string(unsignedRecord.begin(), unsignedRecord.end()));
        ++aside;
      }
    EXPECT_EQ(aside, 1);
  }
}

// A follower takes its upstream's records without checking their signatures. Such a record
// whose signature does not verify, last in the store, is kept and applied at the next start,
// whether the saved state counts it or the node stopped before it saved its state. Once
// every later start stopped on it: the follower could not run again.
TEST_F(LedgerOpenTest, ARecordTakenFromTheUpstreamUnprovenDoesNotStopTheNextStart) {
  std::map<std::string, std::string> stateOf11;
  for (const auto& [name, bytes] : FolderFiles(DataFolder()))
    if (name.starts_with("cache")) stateOf11[name] = bytes;
  ASSERT_FALSE(stateOf11.empty());
  const std::string store = ReadAll(TStorePaths(DataFolder()).Data);
  const std::string index = ReadAll(TStorePaths(DataFolder()).Index);
  for (const bool stateSaved : {true, false}) {
    SCOPED_TRACE(stateSaved ? "the state counts it" : "the state was saved before it");
    const TStorePaths paths(DataFolder());
    WriteFile(paths.Data, store);
    WriteFile(paths.Index, index);
    RemoveStateFiles(DataFolder());
    for (const auto& [name, bytes] : stateOf11) WriteFile(DataFolder() / name, bytes);
    FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
    Core().WriteRawData(UnsignedTransfer());
    ASSERT_EQ(Core().RecordsCount(), 12);
    FCore.reset();
    if (!stateSaved) {
      RemoveStateFiles(DataFolder());
      for (const auto& [name, bytes] : stateOf11) WriteFile(DataFolder() / name, bytes);
    }
    FUI->Clear();
    const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); });
    ASSERT_EQ(error, "");
    EXPECT_EQ(Core().RecordsCount(), 12);
    EXPECT_EQ(Core().ReadRawData(uint64_t{11}, uint64_t{1}), UnsignedTransfer());
    EXPECT_EQ(Core().Balance(B().Address, 0), FBalanceB + 5);
    FCore.reset();
  }
}

// A disk that fills while the bytes to cut are kept aside: the start stops, leaves no part
// of a kept-aside file behind, and its line is true ("every file ... is as it was"): the file
// a stopped index rebuild left is there too. The next start, with room again, keeps the bytes
// aside and cuts them.
TEST_F(LedgerOpenTest, ADiskThatFillsWhileBytesAreKeptAsideLeavesTheFolderAsItWas) {
  const TStorePaths store(DataFolder());
  TBytes tail;
  for (int i = 0; i < 3; ++i) Append(tail, UnsignedTransfer());
  AppendBytes(store.Data, tail);
  const fs::path indexTemp = DataFolder() / (store.Index.filename().string() + TDatabase::IndexTempSuffix);
  WriteFile(indexTemp, ReadAll(store.Index).substr(0, 1030));
  const auto before = FolderFiles(DataFolder());
  FUI->Clear();
  // Files may not grow past 100 bytes: the kept-aside file (498 bytes) cannot be written whole.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
  EXPECT_TRUE(HasLine(*FUI, "is as it was"));
  EXPECT_EQ(FolderFiles(DataFolder()), before);

  FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
  EXPECT_EQ(Core().RecordsCount(), 11);
  EXPECT_EQ(Core().ReadRawData(uint64_t{0}, uint64_t{11}), FLedger);
  FCore.reset();
  int64_t aside = 0;
  for (const auto& [name, bytes] : FolderFiles(DataFolder()))
    if (name.starts_with(TDatabase::KeptAsidePrefix)) aside += static_cast<int64_t>(bytes.size());
  EXPECT_EQ(aside, static_cast<int64_t>(tail.size()));
  EXPECT_FALSE(fs::exists(indexTemp));
}

size_t LinesWith(TCaptureUI& ui, const std::string& text) {
  size_t n = 0;
  for (const auto& line : ui.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> StateFiles(const fs::path& folder, const std::string& prefix = "cache") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  return names;
}

// A start on a disk with room for the records but not for the state file runs on the state
// in memory: the failure is logged once with the file and the reason, the save is tried again
// without a line per try and without a part of a file left, and once there is room a try
// saves the state (logged once), which the next start loads as it is.
TEST_F(LedgerOpenTest, AStateFileThatFindsNoRoomIsSavedByALaterTry) {
  TTempDir other("veltra-ledger-full");
  TSmallDisk disk(other / "data", 64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "no disk of a few pages to fill: " << disk.Why();
  for (const auto& entry : fs::directory_iterator(DataFolder()))
    if (!entry.path().filename().string().starts_with("cache"))
      fs::copy_file(entry.path(), other / "data" / entry.path().filename());
  ASSERT_GT(disk.Fill("filler"), 0u);
  FUI->Clear();
  const std::string error = ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(other.Path().string()); });
  ASSERT_EQ(error, "");
  EXPECT_EQ(Core().Balance(B().Address, 0), FBalanceB);
  EXPECT_TRUE(Core().StateSaveDue());
  ASSERT_EQ(LinesWith(*FUI, "The state file could not be saved"), 1u);
  for (const auto& line : FUI->Lines())
    if (line.find("The state file could not be saved") != std::string::npos) {
      EXPECT_NE(line.find((other / "data" / "tmp.cache.").string()), std::string::npos) << line;
      EXPECT_NE(line.find(std::strerror(ENOSPC)), std::string::npos) << line;
    }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Core().RetryStateSave());
  EXPECT_EQ(LinesWith(*FUI, "The state file could not be saved"), 1u);
  EXPECT_TRUE(StateFiles(other / "data").empty());
  EXPECT_TRUE(StateFiles(other / "data", "tmp.").empty());

  fs::remove(other / "data" / "filler");
  EXPECT_TRUE(Core().RetryStateSave());
  EXPECT_FALSE(Core().StateSaveDue());
  EXPECT_TRUE(Core().RetryStateSave());  // nothing due
  EXPECT_EQ(LinesWith(*FUI, "The state file was saved"), 1u);
  const std::vector<std::string> saved = StateFiles(other / "data");
  ASSERT_EQ(saved.size(), 1u);
  FCore.reset();
  EXPECT_EQ(StateFiles(other / "data"), saved);  // the state did not change since

  FUI->Clear();
  FCore = std::make_unique<TBlockchainCore>(other.Path().string());
  EXPECT_FALSE(Core().StateSaveDue());
  EXPECT_EQ(Core().Balance(B().Address, 0), FBalanceB);
  EXPECT_EQ(LinesWith(*FUI, "No cache file"), 0u);
  FCore.reset();
  EXPECT_EQ(StateFiles(other / "data"), saved);
}

}  // namespace
}  // namespace veltra::test
