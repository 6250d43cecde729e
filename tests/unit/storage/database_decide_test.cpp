// The open's decision on descriptions built by hand, as a scan would give them: what it
// keeps, what the mend writes, or the one line it stops with. No file is read.

#include "storage/database_decide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace veltra {
namespace {

constexpr int64_t Header = static_cast<int64_t>(TFileHeader::Size);

std::string NameOf(int n) {
  char name[9];
  std::snprintf(name, sizeof(name), "%08x", n);
  return std::string("/data/") + name;
}

// A store as written: data file i (named NameOf(i + 1)) holds records of the lengths given
// (length prefixes), an index (NameOf(0xffff)) names every one of them.
TStoreScan Written(const std::vector<std::vector<uint32_t>>& files) {
  TStoreScan scan;
  scan.Path = "/data";
  for (size_t f = 0; f < files.size(); ++f) {
    scan.Firsts.push_back(scan.Entries.size());
    int64_t at = Header;
    for (const uint32_t len : files[f]) {
      scan.Entries.push_back(TIndexData{static_cast<int64_t>(f), at});
      at += 4 + len;
    }
    TFileHeader header;
    header.Sign = TFileHeader::DataSign;
    header.DataOffset = Header;
    header.DataNum = static_cast<int64_t>(f);
    scan.DataFiles.push_back(TScannedDataFile{scan.Files.size(), at});
    scan.Files.push_back(TScannedFile{NameOf(static_cast<int>(f) + 1), at, header});
  }
  scan.Firsts.push_back(scan.Entries.size());
  TFileHeader index;
  index.Sign = TFileHeader::IndexSign;
  index.DataOffset = Header;
  scan.IndexFiles.push_back(scan.Files.size());
  scan.Files.push_back(TScannedFile{NameOf(0xffff), Header + 16 * static_cast<int64_t>(scan.Entries.size()), index});
  scan.Matched = static_cast<int64_t>(scan.Entries.size());
  return scan;
}

// Every record at least a type code long is whole and proves itself, but those at the places
// Broken, those at the places Copies (whole, but each repeats a record before it) and those at
// the places Unsigned (whole, but their signatures do not verify); the places asked about are
// counted.
struct TCheck {
  std::vector<std::pair<TIndexData, TRecordProof>> Asked;
  std::vector<TIndexData> Broken, Copies, Unsigned;
  TFrameCheck Get() {
    return [this](const TIndexData& place, uint32_t len, TRecordProof proof) {
      Asked.emplace_back(place, proof);
      const auto in = [&](const std::vector<TIndexData>& places) {
        return std::find(places.begin(), places.end(), place) != places.end();
      };
      if (len < TStoreLayout::MinRecordLength) throw Exception("no record of the test (" + std::to_string(len) + ")");
      if (in(Broken)) throw Exception("no record of the test");
      if (proof != TRecordProof::Whole && in(Copies)) throw Exception("it repeats a record before it");
      if (proof == TRecordProof::Proven && in(Unsigned)) throw Exception("its signature does not verify");
    };
  }
};

bool Has(const TOpenDecision& d, TMendStep::TKind kind) {
  return std::any_of(d.Steps.begin(), d.Steps.end(), [&](const TMendStep& s) { return s.Kind == kind; });
}

// The open keeps the first kept records, cuts nothing and writes the index again.
void ExpectKeptAndTheIndexWritten(const TOpenDecision& d, int64_t kept) {
  EXPECT_EQ(d.Stop, "");
  EXPECT_EQ(d.Kept, kept);
  EXPECT_TRUE(d.Cuts.empty());
  EXPECT_TRUE(Has(d, TMendStep::TKind::WriteIndex));
}

TEST(DecideOpen, AWholeStoreOpensAsItIsAndAsksAboutTheLastRecordOfEachFileOnly) {
  const TStoreScan scan = Written({{10, 20, 30}, {40, 50}});
  TCheck check;
  const TOpenDecision d = DecideOpen(scan, check.Get());
  EXPECT_EQ(d.Stop, "");
  EXPECT_EQ(d.Kept, 5);
  EXPECT_TRUE(d.Steps.empty());
  EXPECT_EQ(d.RebuildReason, "");
  ASSERT_EQ(check.Asked.size(), 2u);
  EXPECT_EQ(check.Asked[0].first, (TIndexData{0, Header + 14 + 24}));
  EXPECT_EQ(check.Asked[1].first, (TIndexData{1, Header + 44}));
}

// A second data file whose first 12 bytes are zeroed holds its records still: no index, the
// open stops naming it. With the index, its entries name a data file the folder does not hold.
TEST(DecideOpen, ASecondDataFileWithAZeroedHeaderStopsTheOpenNamingIt) {
  for (const bool withIndex : {false, true}) {
    SCOPED_TRACE(withIndex ? "with the index" : "no index");
    TStoreScan scan = Written({{10, 20}, {30}});
    scan.Files[1].Header = TFileHeader{};
    scan.Files[1].Header.DataNum = 1;
    scan.DataFiles.pop_back();
    scan.Firsts = {0, 2};
    scan.Matched = 2;  // the walk of data file 0; with the index, entry 2 names data file 1
    if (!withIndex) {
      scan.Files.pop_back();
      scan.IndexFiles.clear();
      scan.WalkTail.assign(scan.Entries.begin(), scan.Entries.begin() + 2);
      scan.Entries.clear();
      scan.Matched = 0;
    }
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    EXPECT_NE(d.Stop.find(NameOf(2)), std::string::npos) << d.Stop;
  }
}

// A data file with a torn header is one the store was creating, with the next number, and holds
// no record: the open ignores it. One whose header gives the number of a whole data file before
// the last is a data file cut inside its header beside a file of its number: the open stops
// naming both. A header torn inside its fields gives no number.
TEST(DecideOpen, ATornDataFileNumberedBeforeTheLastStopsTheOpen) {
  struct TCase {
    const char* Name;
    int64_t Number;
    int64_t Size;
    bool Stops;
  };
  constexpr auto fields = static_cast<int64_t>(TFileHeader::FieldsSize);
  for (const TCase& c : {TCase{"numbered as data file 0, its fields whole", 0, fields, true},
                         TCase{"numbered as data file 0, 900 bytes", 0, 900, true},
                         TCase{"its fields torn", 0, fields - 1, false},
                         TCase{"numbered as the last data file", 1, 900, false},
                         TCase{"numbered next", 2, 900, false}}) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan = Written({{10, 20}, {30}});
    TFileHeader header;
    header.Sign = TFileHeader::DataSign;
    header.DataOffset = Header;
    header.DataNum = c.Number;
    scan.Files.push_back(TScannedFile{NameOf(0xbeef), c.Size, header});
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (c.Stops) {
      EXPECT_NE(d.Stop.find(NameOf(1) + " and " + NameOf(0xbeef) + " both have number 0"), std::string::npos) << d.Stop;
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, 3);
  }
}

// The index's signature damaged (the scan takes it by its first entry): its entries
// acknowledge, and the rebuilt index is written over it.
TEST(DecideOpen, AnIndexWithADamagedSignatureStillAcknowledges) {
  TStoreScan scan = Written({{10, 20}, {30}});
  scan.Files.back().Header.Sign = 0x39584449;
  scan.UnsignedIndex = static_cast<int64_t>(scan.IndexFiles.back());
  scan.IndexFiles.clear();
  TCheck check;
  const TOpenDecision d = DecideOpen(scan, check.Get());
  EXPECT_EQ(d.Stop, "");
  EXPECT_EQ(d.Kept, 3);
  EXPECT_EQ(d.IndexFile, scan.UnsignedIndex);
  EXPECT_NE(d.RebuildReason.find("damaged signature"), std::string::npos) << d.RebuildReason;
  EXPECT_TRUE(Has(d, TMendStep::TKind::WriteIndex));
  EXPECT_FALSE(Has(d, TMendStep::TKind::Cut));
}

// One entry damaged to name what is not there, between entries that name their records: it
// acknowledges the record of its number. The same entry where the data end before its number
// stops the open.
TEST(DecideOpen, OneDamagedEntryBetweenGoodOnesAcknowledgesItsRecord) {
  const TIndexData damages[] = {{7, Header}, {0, 1 << 30}, {-1, 0}, {0, 3}, {1, Header}};
  for (const TIndexData& damage : damages) {
    SCOPED_TRACE(std::to_string(damage.DataNum) + ", " + std::to_string(damage.DataOffset));
    TStoreScan scan = Written({{10, 20, 30}, {40}});
    // The walk from record 1 on no longer follows the entries.
    scan.WalkTail.assign(scan.Entries.begin() + 1, scan.Entries.end());
    scan.Matched = 1;
    scan.Entries[1] = damage;
    TCheck check;
    ExpectKeptAndTheIndexWritten(DecideOpen(scan, check.Get()), 4);
  }
  TStoreScan scan = Written({{10, 20, 30}});
  scan.Entries.push_back(TIndexData{7, Header});
  TCheck check;
  EXPECT_NE(DecideOpen(scan, check.Get()).Stop.find("but the folder holds no data file 7"), std::string::npos);
}

// Entries no append wrote after those of the records (zeros, or bytes a crash left in the
// index's new blocks: neither field within reach) acknowledge nothing, after a whole index or a
// cut one; entries in step past the walk (a data file's lost records) still stop the open, and
// so do entries out of step that could be one changed byte away from an entry the store wrote.
TEST(DecideOpen, EntriesNoAppendWroteAfterTheIndexsAcknowledgeNothing) {
  const TIndexData garbage{int64_t{0x72a9e1c04b5d3f16}, -int64_t{0x4e21b7a9c3d5f081}};
  const TIndexData garbage2{-int64_t{0x1d4c9b07e2a8f635}, int64_t{0x6c0fd2a47b19e853}};
  struct TCase {
    const char* Name;
    size_t Cut;  // the entries left before the tail
    std::vector<TIndexData> Tail;
    bool Opens;
  } cases[] = {
      {"zeros after a whole index", 4, {{0, 0}, {0, 0}}, true},
      {"garbage after a whole index", 4, {garbage, garbage2}, true},
      {"one garbage entry after a whole index", 4, {garbage}, true},
      {"garbage after a cut index", 2, {garbage, garbage2, {0, 0}}, true},
      {"zeros, then garbage", 3, {{0, 0}, garbage}, true},
      {"a lost data file's entries, in step", 4, {{2, Header}, {2, Header + 20}}, false},
      {"an entry one byte from the next data file's first", 4, {{2, Header + (int64_t{1} << 32)}}, false},
      {"an offset at the reach of a data file's records", 4, {{77, TStoreLayout::OffsetsBelow}, {0, 0}}, true},
      {"an offset one below it", 4, {{77, TStoreLayout::OffsetsBelow - 1}, {0, 0}}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan = Written({{10, 20, 30}, {40}});
    if (c.Cut < 4) {
      scan.WalkTail.assign(scan.Entries.begin() + static_cast<std::ptrdiff_t>(c.Cut), scan.Entries.end());
      scan.Matched = static_cast<int64_t>(c.Cut);
      scan.Entries.resize(c.Cut);
    }
    scan.Entries.insert(scan.Entries.end(), c.Tail.begin(), c.Tail.end());
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (!c.Opens) {
      EXPECT_NE(d.Stop, "");
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, 4);
    EXPECT_TRUE(d.Cuts.empty());
    EXPECT_TRUE(Has(d, TMendStep::TKind::WriteIndex));
  }
}

// Two damaged entries side by side, each out of step with its neighbours, over intact data:
// each acknowledges the record of its number.
TEST(DecideOpen, DamagedEntriesSideBySideAcknowledgeTheirRecords) {
  TStoreScan scan = Written({{10, 20, 30, 40}, {50}});
  scan.WalkTail.assign(scan.Entries.begin() + 1, scan.Entries.end());
  scan.Matched = 1;
  scan.Entries[1] = TIndexData{0, Header + 14 + (int64_t{0x5a} << 16)};
  scan.Entries[2] = TIndexData{int64_t{0x3c} << 8, Header + 14 + 24};
  TCheck check;
  const TOpenDecision d = DecideOpen(scan, check.Get());
  EXPECT_EQ(d.Stop, "");
  EXPECT_EQ(d.Kept, 5);
  EXPECT_TRUE(d.Cuts.empty());
}

// An entry's bytes with some changed: each named byte of it xor-ed with 0x5a.
TIndexData Changed(TIndexData entry, std::initializer_list<size_t> bytes) {
  auto* b = reinterpret_cast<uint8_t*>(&entry);
  for (const size_t at : bytes) b[at] ^= 0x5a;
  return entry;
}

// Damage confined to the index over intact data, whatever its form, opens with every record:
// damaged entries next to zeroed ones, entries changed twice, zeros past the walk with a byte
// of either field changed, garbage after a torn entry, an entry a byte off after its neighbour
// a byte off too (naming that neighbour's record exactly). The index is written again.
TEST(DecideOpen, DamageConfinedToTheIndexOpensWithEveryRecord) {
  const TStoreScan written = Written({{10, 20, 30, 40}, {50, 60}});
  const std::vector<TIndexData> entries = written.Entries;
  const TIndexData zeros{0, 0};
  struct TCase {
    const char* Name;
    std::vector<TIndexData> Entries;
    int64_t TornBytes = 0;
    std::vector<TEntryPrefix> Prefixes = {};
  } cases[] = {
      {"zeroed entries, two of them with a byte changed",
       {entries[0], zeros, Changed(zeros, {9}), zeros, Changed(zeros, {12}), entries[5]}},
      {"zeroed entries to the index's end, one with a byte changed", {entries[0], zeros, Changed(zeros, {9}), zeros, zeros}},
      {"entries changed twice, both fields out of reach",
       {entries[0], Changed(entries[1], {3, 10}), Changed(entries[2], {6, 13}), entries[3], entries[4], entries[5]}},
      {"two neighbours changed twice, numbers out of reach",
       {entries[0], entries[1], Changed(entries[2], {1, 14}), Changed(entries[3], {2, 15}), entries[4], entries[5]}},
      {"zeros after the index, bytes of the number or the offset changed",
       {entries[0], entries[1], entries[2], entries[3], entries[4], entries[5], zeros, Changed(zeros, {8}),
        Changed(zeros, {3}), zeros}},
      {"a torn entry completed by garbage after a cut index",
       {entries[0], entries[1], entries[2], Changed(entries[3], {11, 12, 13, 14, 15}), Changed(zeros, {0, 5, 9, 13})},
       11},
      {"an entry with a byte changed, the next naming its record but for a byte",
       {entries[0], Changed(entries[1], {0}), entries[1], entries[3], entries[4], entries[5]}},
      // Inside its own record, where a prefix of 0 frames no type code up to the file's walk end.
      {"an entry a byte off inside its own record, a high byte of the one before it set",
       {entries[0], entries[1], Changed(entries[2], {5}), TIndexData{0, 1136}, entries[4], entries[5]},
       0,
       {TEntryPrefix{3, true, 0, TIndexData{0, 1136}}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan = written;
    scan.Entries = c.Entries;
    scan.IndexTornBytes = c.TornBytes;
    scan.EntryPrefixes = c.Prefixes;
    scan.Matched = 0;
    while (scan.Matched < static_cast<int64_t>(std::min<size_t>(6, c.Entries.size())) &&
           scan.Entries[static_cast<size_t>(scan.Matched)] == entries[static_cast<size_t>(scan.Matched)])
      ++scan.Matched;
    scan.WalkTail.assign(entries.begin() + scan.Matched, entries.end());
    TCheck check;
    ExpectKeptAndTheIndexWritten(DecideOpen(scan, check.Get()), 6);
  }
}

// Two entries of a later data file with their data file number zeroed name records of data
// file 0 exactly, out of the order the store appends in: damage to the entries, not records
// framed otherwise. The open keeps every record; a record merged into the one before it (the
// entries after it name the walk's next records, in order) still stops it.
TEST(DecideOpen, EntriesOutOfOrderWithTheGoodOneBeforeThemAreDamagedEntries) {
  const TStoreScan written = Written({{10, 20, 30, 40}, {10, 20, 30}, {10, 20}});
  const std::vector<TIndexData> places = written.Entries;
  const auto numberZeroed = [](TIndexData entry) { return TIndexData{0, entry.DataOffset}; };
  for (const std::vector<size_t>& zeroed : {std::vector<size_t>{5, 6}, std::vector<size_t>{7, 8}}) {
    SCOPED_TRACE("entries " + std::to_string(zeroed[0]) + " and " + std::to_string(zeroed[1]));
    TStoreScan scan = written;
    for (const size_t k : zeroed) scan.Entries[k] = numberZeroed(places[k]);
    scan.Matched = static_cast<int64_t>(zeroed[0]);
    scan.WalkTail.assign(places.begin() + scan.Matched, places.end());
    TCheck check;
    ExpectKeptAndTheIndexWritten(DecideOpen(scan, check.Get()), 9);
  }
  // Records 5 and 6 read as one: the entries from 6 on name the walk's records before their
  // numbers, each after the one before it.
  TStoreScan scan = written;
  scan.Matched = 6;
  scan.WalkTail = {places.begin() + 7, places.end()};
  scan.Firsts = {0, 4, 6, 8};
  scan.EntryPrefixes = {TEntryPrefix{6, true, 30, places[6]}};
  TCheck check;
  check.Broken = {places[5]};
  EXPECT_NE(DecideOpen(scan, check.Get()).Stop, "");
}

// Where an entry the store may have written names a record the data files lost (the entry of
// the first record past where a file's walk stopped, a byte of it changed, or of a data file
// after the last), the open stops; zeros with a byte changed, or a torn entry completed by
// other bytes, there acknowledge nothing, and the open cuts what nothing acknowledges. An entry
// changed past telling acknowledges its record only where that record is whole.
TEST(DecideOpen, EntriesOfLostRecordsStopTheOpenAndDamagedOnesDoNot) {
  struct TCase {
    const char* Name;
    int64_t Entry5Kind;  // 0: zeros with a byte changed, 1: a byte changed, 2: torn and garbage
    bool Stops;
  };
  // Data file 1's second record (record 5) lost: its walk stops at its start.
  const TStoreScan written = Written({{10, 20, 30, 40}, {50, 60}});
  const TIndexData lost = written.Entries[5];
  for (const TCase& c : {TCase{"the lost record's entry, a byte changed", 1, true},
                         TCase{"zeros with a byte changed", 0, false},
                         TCase{"the lost record's entry torn, garbage after it", 2, false}}) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan = written;
    scan.DataFiles[1].End = lost.DataOffset;
    scan.Files[1].Size = lost.DataOffset + 30;
    scan.Firsts = {0, 4, 5};
    scan.Matched = 5;
    scan.Entries[5] = c.Entry5Kind == 0   ? Changed(TIndexData{0, 0}, {10})
                      : c.Entry5Kind == 1 ? Changed(lost, {11})
                                          : Changed(lost, {9, 10, 11, 12, 13, 14, 15});
    scan.IndexTornBytes = c.Entry5Kind == 2 ? 9 : 0;
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (c.Stops) {
      EXPECT_NE(d.Stop, "");
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, 5);
    ASSERT_EQ(d.Cuts.size(), 1u);
    EXPECT_EQ(d.Cuts[0].From, lost.DataOffset);
  }
  {
    SCOPED_TRACE("a data file after the last, its first record's entry with a byte changed");
    TStoreScan scan = Written({{10, 20, 30}});
    scan.Entries.push_back(Changed(TIndexData{1, Header}, {0}));
    TCheck check;
    EXPECT_NE(DecideOpen(scan, check.Get()).Stop, "");
  }
  {
    SCOPED_TRACE("zeroed entries, one with a byte changed, over a record that is not whole");
    TStoreScan scan = Written({{10, 20, 30, 40}});
    const std::vector<TIndexData> places = scan.Entries;
    const TIndexData bad = places[2];
    scan.Entries = {places[0], {0, 0}, Changed(TIndexData{0, 0}, {9}), {0, 0}};
    scan.Matched = 1;
    scan.WalkTail.assign(places.begin() + 1, places.end());
    const TFrameCheck check = [&](const TIndexData& place, uint32_t, TRecordProof) {
      if (place == bad) throw Exception("not a record");
    };
    const TOpenDecision d = DecideOpen(scan, check);
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, 2);
  }
}

// An entry changed twice or more that may be the entry of a record the data files no longer hold
// whole acknowledges that record, and the open stops where it is not whole; the same entry over
// a whole record opens as damage to the index alone, and over a copy of a record before it, it
// acknowledges nothing and the open cuts from it.
TEST(DecideOpen, AnEntryChangedTwiceOverARecordThatIsNotWholeStopsTheOpen) {
  const TIndexData zeros{0, 0};
  struct TCase {
    const char* Name;
    std::function<void(TStoreScan&, TCheck&)> Make;
    bool Stops;
    int64_t Kept;  // where it opens
  };
  // Data file 0 cut inside its second record, before data file 1, whose first record a kill
  // left torn: the second record's entry, both its fields changed out of reach, is alone past
  // the walk.
  const auto cutBeforeALaterFile = [&](TStoreScan& scan, TCheck&) {
    scan = Written({{10, 20}, {30}});
    const TIndexData lost = scan.Entries[1];
    scan.DataFiles[0].End = lost.DataOffset;
    scan.DataFiles[0].PrefixAtEnd = true;
    scan.DataFiles[0].EndPrefix = 20;
    scan.Files[0].Size = lost.DataOffset + 12;
    scan.DataFiles[1].End = Header;
    scan.DataFiles[1].PrefixAtEnd = true;
    scan.DataFiles[1].EndPrefix = 30;
    scan.Files[1].Size = Header + 20;
    scan.Entries = {scan.Entries[0], Changed(lost, {2, 15})};
    scan.Matched = 1;
    scan.Firsts = {0, 1, 1};
  };
  // One record split in two (the prefixes frame 10 and 16 bytes, neither a record), under the
  // only entry: zeros a kill left, two bytes changed into the form the store writes (data file
  // 0, an offset past its end).
  const TIndexData storeForm = Changed(zeros, {8, 11});
  const auto split = [&](TStoreScan& scan, TCheck& check, std::vector<TIndexData> TCheck::*kind) {
    scan = Written({{30}});
    scan.WalkTail = {{0, Header}, {0, Header + 14}};
    scan.Firsts = {0, 2};
    scan.Entries = {storeForm};
    scan.Matched = 0;
    if (kind) check.*kind = scan.WalkTail;
  };
  const auto whole = [&](TStoreScan& scan, TCheck&) {
    scan = Written({{30}});
    scan.Entries = {storeForm};
    scan.WalkTail = {{0, Header}};
    scan.Matched = 0;
  };
  // Data file 0's first record zeroed: its walk stops at its start, and data file 1's records
  // follow. The entry of its second record, a byte of the data file number changed, after a
  // zeroed entry.
  const auto zeroedFirstRecord = [&](TStoreScan& scan, TCheck&) {
    scan = Written({{10, 20}, {30, 40}});
    const TIndexData second = scan.Entries[1];
    scan.WalkTail = {scan.Entries[2], scan.Entries[3]};
    scan.DataFiles[0].End = Header;
    scan.DataFiles[0].PrefixAtEnd = true;
    scan.DataFiles[0].EndPrefix = 0;
    scan.DataFiles[0].ZerosAfterEnd = false;
    scan.Entries = {zeros, Changed(second, {4})};
    scan.Matched = 0;
    scan.Firsts = {0, 0, 2};
  };
  // Data file 1 lost (its place taken by no file, or by a file of its number holding nothing):
  // its first record's entry, two bytes changed, first past the walk.
  const auto lostFile = [&](bool empty, std::initializer_list<size_t> bytes) {
    return [=](TStoreScan& scan, TCheck&) {
      scan = Written({{10}, {20}});
      const TIndexData lost = scan.Entries[1];
      if (empty) {
        scan = Written({{}});
        scan.Entries = {Changed(TIndexData{0, Header}, bytes)};
        return;
      }
      scan.DataFiles.pop_back();
      scan.Files.erase(scan.Files.begin() + 1);
      scan.IndexFiles = {1};
      scan.Firsts = {0, 1};
      scan.Matched = 1;
      scan.Entries = {scan.Entries[0], Changed(lost, bytes)};
    };
  };
  const TCase cases[] = {
      {"a file cut inside a record before a later file, the entry changed twice", cutBeforeALaterFile, true, 0},
      {"a data file after the last lost, its first record's entry changed twice", lostFile(false, {5, 7}), true, 0},
      {"data file 0 holding nothing, its first record's entry changed twice", lostFile(true, {4, 9}), true, 0},
      {"a split record under an entry of the store's form",
       [&](TStoreScan& scan, TCheck& check) { split(scan, check, &TCheck::Broken); }, true, 0},
      {"a whole record under it", whole, false, 1},
      {"a copy of a record before it under it",
       [&](TStoreScan& scan, TCheck& check) {
         whole(scan, check);
         check.Copies = scan.WalkTail;
       },
       false, 0},
      {"a file's first record zeroed, the next one's entry a byte off", zeroedFirstRecord, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan;
    TCheck check;
    c.Make(scan, check);
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (c.Stops) {
      EXPECT_NE(d.Stop, "") << "kept " << d.Kept;
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, c.Kept);
  }
}

// An entry changed past telling (zeros with a byte changed, past the good ones) may be no entry
// at all: the record of its number is kept when whole, but not when it repeats a record before
// it byte for byte (a data file after the last holding copies of earlier records); the open
// cuts from it. One whose signature does not verify is kept (a follower's record).
TEST(DecideOpen, AnEntryChangedPastTellingKeepsNoCopyOfAnEarlierRecord) {
  for (const bool copies : {true, false}) {
    SCOPED_TRACE(copies ? "data file 1 holds copies" : "data file 1 holds records that do not verify");
    TStoreScan scan = Written({{10, 20, 30, 40}, {30, 40}});
    const std::vector<TIndexData> places = scan.Entries;
    scan.Entries = {places[0], places[1], places[2], places[3], Changed(TIndexData{0, 0}, {14}), {0, 0}};
    scan.Matched = 4;
    scan.WalkTail.assign(places.begin() + 4, places.end());
    TCheck check;
    (copies ? check.Copies : check.Unsigned) = {places[4], places[5]};
    const TOpenDecision d = DecideOpen(scan, check.Get());
    EXPECT_EQ(d.Stop, "");
    if (!copies) {
      EXPECT_EQ(d.Kept, 5);
      continue;
    }
    EXPECT_EQ(d.Kept, 4);
    ASSERT_EQ(d.Cuts.size(), 1u);
    EXPECT_EQ(d.Cuts[0].File, 1u);
    EXPECT_EQ(d.Cuts[0].From, Header);
  }
}

// A data file that ends inside a record, before a later file whose records nothing
// acknowledges: what a stopped append left, cut from the incomplete record on (the later
// file's records with it); where an entry acknowledges a later record, the open stops.
TEST(DecideOpen, AnIncompleteRecordBeforeUnacknowledgedFilesIsCutWithThem) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "a later record acknowledged" : "nothing acknowledges the later records");
    TStoreScan scan = Written({{10, 20}, {30, 40}});
    // Data file 0's second record torn: its walk ends at its first record's end.
    scan.DataFiles[0].End = Header + 14;
    scan.DataFiles[0].PrefixAtEnd = true;
    scan.DataFiles[0].EndPrefix = 20;
    scan.Files[0].Size = Header + 14 + 10;
    // The walk: (0, first), (1, first), (1, second); the index names the first record, and
    // where a later record is acknowledged, data file 1's first as well.
    scan.Entries.erase(scan.Entries.begin() + 1);
    scan.Firsts = {0, 1, 3};
    scan.Matched = acknowledged ? 2 : 1;
    scan.WalkTail.assign(scan.Entries.begin() + scan.Matched, scan.Entries.end());
    scan.Entries.resize(static_cast<size_t>(scan.Matched));
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (acknowledged) {
      EXPECT_NE(d.Stop.find("ends inside a record"), std::string::npos) << d.Stop;
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, 1);
    ASSERT_EQ(d.Cuts.size(), 2u);
    EXPECT_EQ(d.Cuts[0].From, Header + 14);
    EXPECT_EQ(d.Cuts[1].From, Header);
  }
}

// The saved state's count says how many records there are, not where each one ends: every
// record only the state acknowledges must be whole (a length prefix that took in the next
// record, with a later one split in two, leaves the count in step), after a cut index or none.
TEST(DecideOpen, EachRecordOnlyTheStateCountsMustBeWhole) {
  for (const int64_t entries : {0, 1}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    TStoreScan scan = Written({{10, 20, 30, 40}, {50}});
    scan.WalkTail.assign(scan.Entries.begin() + entries, scan.Entries.end());
    scan.Matched = entries;
    scan.Entries.resize(static_cast<size_t>(entries));
    scan.CountedByTheState = 4;
    TCheck check;
    EXPECT_EQ(DecideOpen(scan, check.Get()).Stop, "");
    check.Broken = {TIndexData{0, Header + 14}};
    const TOpenDecision d = DecideOpen(scan, check.Get());
    EXPECT_NE(d.Stop.find("damaged at offset " + std::to_string(Header + 14)), std::string::npos) << d.Stop;
    EXPECT_NE(d.Stop.find("the saved state counts the record there"), std::string::npos) << d.Stop;
  }
}

// A file in the place of data file 0 that holds one record more than it did (copies of the
// store's records are whole records): the entry of the next data file's first record names a
// later record of the walk than its number, and so does the one after it, and the open stops.
// (Were it the last entry, or the next named its own record, it would be one damaged entry.)
TEST(DecideOpen, AnEntryOfTheNextFilesFirstRecordPastItsNumberStopsTheOpen) {
  TStoreScan scan = Written({{10, 20, 30}, {40, 50}});
  scan.WalkTail.assign(scan.Entries.begin() + 2, scan.Entries.end());
  scan.Matched = 2;
  scan.Entries.erase(scan.Entries.begin() + 2);
  TCheck check;
  const TOpenDecision d = DecideOpen(scan, check.Get());
  EXPECT_NE(d.Stop.find("index entry 2 of the index file " + NameOf(0xffff) + " names (1, 1024), which the data "
                        "files hold as record 3"),
            std::string::npos)
      << d.Stop;
}

// Entries as the store wrote them that name places the data files no longer frame as records
// stop the open, whatever damaged entries lie beside them: one inside a record whose length
// prefix took in the next, where a prefix frames a record up to the end of the file's walk (the
// entry after it garbage past the file's end); the entries of records a data file lost at its
// end, in step past it, where a later data file's records follow in the walk (the file cut on a
// record's end, or another file in its place holding fewer records). Two neighbouring entries
// each changed twice past their file's end, in step, over intact data are damage to the index
// alone: the open keeps every record.
TEST(DecideOpen, EntriesInStepOverPlacesTheDataNoLongerFrameStopTheOpen) {
  const TIndexData garbage{0, int64_t{0x3288a1c04b5d3f00}};
  struct TCase {
    const char* Name;
    std::function<void(TStoreScan&, TCheck&)> Make;
    bool Stops;
  };
  // Records 1 and 2 of data file 0 read as one: entry 1 zeroed, entry 2 as written, garbage after.
  const auto merged = [&](TStoreScan& scan, TCheck& check) {
    scan = Written({{10, 300, 300}, {40}});
    const std::vector<TIndexData> places = scan.Entries;
    scan.Entries = {places[0], {0, 0}, places[2], garbage};
    scan.Matched = 1;
    scan.WalkTail = {places[1], places[3]};
    scan.Firsts = {0, 2, 3};
    scan.EntryPrefixes = {TEntryPrefix{2, true, 300, places[2]}};
    check.Broken = {places[1]};
  };
  // Records 2 and 3 of data file 0 read as one, the entries before 3 zeroed and entry 3 with a
  // high byte of its number set (the scan reads the prefix where it names but for that byte);
  // data file 1 holds a copy of record 0, and records 1 on do not prove themselves.
  const auto mergedStrayByte = [&](TStoreScan& scan, TCheck& check) {
    scan = Written({{10, 140, 138, 138}, {10}});
    const std::vector<TIndexData> places = scan.Entries;
    scan.Entries = {{0, 0}, {0, 0}, {0, 0}, Changed(places[3], {7})};
    scan.Matched = 0;
    scan.WalkTail = {places[0], places[1], places[2], places[4]};
    scan.Firsts = {0, 3, 4};
    scan.EntryPrefixes = {TEntryPrefix{3, true, 138, places[3]}};
    check.Copies = {places[4]};
    check.Unsigned = {places[1], places[2], places[4]};
  };
  // Data file 0 held four records; the file in its place ends after two (data file 1 follows).
  const auto shorter = [&](std::vector<uint32_t> held) {
    return [=](TStoreScan& scan, TCheck&) {
      const std::vector<TIndexData> written = Written({{10, 300, 300, 300}, {40, 40}}).Entries;
      scan = Written({held, {40, 40}});
      scan.WalkTail = scan.Entries;
      scan.Entries = written;
      scan.Entries.resize(4);  // the index names data file 0's records, not data file 1's
      scan.Matched = 0;
      while (scan.Matched < static_cast<int64_t>(scan.Entries.size()) &&
             scan.Entries[static_cast<size_t>(scan.Matched)] == scan.WalkTail[static_cast<size_t>(scan.Matched)])
        ++scan.Matched;
      scan.WalkTail.erase(scan.WalkTail.begin(), scan.WalkTail.begin() + scan.Matched);
    };
  };
  const auto sideBySide = [&](TStoreScan& scan, TCheck&) {
    scan = Written({{300, 300, 300}, {40}});
    const std::vector<TIndexData> places = scan.Entries;
    scan.Entries = {places[0], Changed(places[1], {10, 11}), Changed(places[2], {10, 11}), places[3]};
    scan.Matched = 1;
    scan.WalkTail.assign(places.begin() + 1, places.end());
  };
  const TCase cases[] = {
      {"a record merged into the one before it, its entry as written, garbage after it", merged, true},
      {"a record merged into the one before it, its entry a byte off, entries before it zeroed", mergedStrayByte,
       true},
      {"data file 0 cut on a record's end, its lost records' entries in step", shorter({10, 300}), true},
      {"another file in data file 0's place holding fewer records", shorter({150, 150}), true},
      {"two neighbouring entries changed twice past their file's end, in step", sideBySide, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan;
    TCheck check;
    c.Make(scan, check);
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (c.Stops) {
      EXPECT_NE(d.Stop, "") << "kept " << d.Kept;
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, 4);
  }
}

// With no data file, an entry in any form but zeros (both its fields out of reach: changed
// twice) acknowledges a record the folder no longer holds; entries of zeros acknowledge nothing.
TEST(DecideOpen, EntriesBesideNoDataFileStopTheOpenUnlessZeros) {
  for (const bool zeros : {false, true}) {
    SCOPED_TRACE(zeros ? "zeros" : "an entry changed twice");
    TStoreScan scan = Written({});
    scan.Entries = {zeros ? TIndexData{0, 0} : TIndexData{int64_t{0x5a} << 24, Header + (int64_t{0x3c} << 56)}};
    scan.Files.back().Size += 16;
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    EXPECT_EQ(d.Stop.empty(), zeros) << d.Stop;
    if (!zeros) {
      EXPECT_NE(d.Stop.find("holds 1 entries, but the folder holds no data file"), std::string::npos) << d.Stop;
    }
  }
}

// A last record read as 0 bytes with zeros after it: the form the earlier release wrote (0-byte
// records each with its entry, fewer than 4 zero bytes after a lone one) is cut with its
// entries; a lone one with more zeros after it is an acknowledged record overwritten, and it
// must be whole.
TEST(DecideOpen, ZerosAtTheEndAreCutOnlyInTheFormTheEarlierReleaseWrote) {
  struct TCase {
    const char* Name;
    std::vector<uint32_t> Lengths;
    int64_t ZerosAfter;
    bool Stops;
    int64_t Kept;
  };
  for (const TCase& c : {TCase{"three 0-byte records, 2 zeros after", {10, 0, 0, 0}, 2, false, 1},
                         TCase{"two 0-byte records, 100 zeros after", {10, 0, 0}, 100, false, 1},
                         TCase{"one 0-byte record, 3 zeros after", {10, 0}, 3, false, 1},
                         TCase{"one 0-byte record, 4 zeros after", {10, 0}, 4, true, 0},
                         TCase{"one 0-byte record, 150 zeros after", {10, 0}, 150, true, 0}}) {
    SCOPED_TRACE(c.Name);
    TStoreScan scan = Written({c.Lengths});
    scan.Files[0].Size += c.ZerosAfter;
    scan.DataFiles[0].PrefixAtEnd = c.ZerosAfter >= 4;
    TCheck check;
    const TOpenDecision d = DecideOpen(scan, check.Get());
    if (c.Stops) {
      EXPECT_NE(d.Stop.find("no whole record"), std::string::npos) << d.Stop;
      continue;
    }
    EXPECT_EQ(d.Stop, "");
    EXPECT_EQ(d.Kept, c.Kept);
    ASSERT_EQ(d.Cuts.size(), 1u);
    EXPECT_EQ(d.Cuts[0].From, Header + 14);
  }
}

// A file named as the store names its files that holds fewer bytes than a signature is
// removed by the mend; one named otherwise is left alone.
TEST(DecideOpen, AnEmptyFileNamedAsTheStoresIsRemoved) {
  TStoreScan scan = Written({{10}});
  scan.Files.push_back(TScannedFile{NameOf(0xdead), 0, {}});
  scan.Files.push_back(TScannedFile{"/data/notes", 0, {}});
  TCheck check;
  const TOpenDecision d = DecideOpen(scan, check.Get());
  EXPECT_EQ(d.Stop, "");
  ASSERT_EQ(d.Empty.size(), 1u);
  EXPECT_EQ(scan.Files[d.Empty[0]].Name, NameOf(0xdead));
  EXPECT_TRUE(Has(d, TMendStep::TKind::RemoveEmpty));
}

}  // namespace
}  // namespace veltra
