#include "storage/database_decide.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <optional>
#include <span>

namespace veltra {

namespace {

std::string Str(int64_t value) { return std::to_string(value); }

std::string Joined(const std::vector<std::string>& texts) {
  std::string list;
  for (const auto& text : texts) list += (list.empty() ? "" : ", ") + text;
  return list;
}

const char* const Unchanged = "; no file was changed";
constexpr int64_t HeaderSize = static_cast<int64_t>(TFileHeader::Size);

// The open stops: the line says why.
struct TStop {
  std::string Line;
};

// The index file as found.
struct TIndexRead {
  std::string Unusable;   // why no entry can be trusted (missing, or a torn header)
  std::string BadHeader;  // a damaged header before whole entries: the index is written again
  std::string Torn;       // an entry cut short at the end of the file, which is dropped
  std::string Garbage;    // entries past the walk no append wrote, which are dropped
};

// The entries placed on the walk.
struct TPlacement {
  bool Lead = true;                // entry k names record k of the walk, for every entry
  int64_t Named = 0;               // the whole entries
  int64_t LastNamed = -1;          // the last record of the walk an entry names
  std::vector<bool> NamedRecords;  // where the entries do not lead: the records an entry names
  // Where only the index is damaged: the records whose own entry is changed past telling
  // (more than one byte from the record's place), which they acknowledge only when whole.
  std::vector<bool> FaintRecords;
  std::string Differs;             // where they do not lead: where the first entry differs
  bool Names(int64_t p) const { return Lead ? p < Named : NamedRecords[static_cast<size_t>(p)]; }
  bool Faint(int64_t p) const { return !FaintRecords.empty() && FaintRecords[static_cast<size_t>(p)]; }
};

// What acknowledges a record of the walk.
enum class TAck : uint8_t {
  Entry,       // its own entry names it
  LaterEntry,  // no entry names it, but one names a later record (the store appends in order)
  State,       // the saved state counts it, and no entry names it
  Nothing,     // nothing: it may be an append a crash left part-written
  FaintEntry,  // only its own entry, changed past telling: kept when whole and no copy of a
               // record before it, else cut from it
  ZeroRecord,  // an entry an earlier release wrote over zeros at the end: cut with its entry
};

// How many of the bytes of two entries differ.
int BytesApart(const TIndexData& a, const TIndexData& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  return std::inner_product(x, x + TIndexData::Size, y, 0, std::plus<>(), std::not_equal_to<>());
}

// How many bytes of entry differ, at the least, from an entry the store writes: a data file
// number below files, an offset from the header's end below TStoreLayout::OffsetsBelow.
int64_t BytesFromAWrittenEntry(const TIndexData& entry, int64_t files) {
  const auto* b = reinterpret_cast<const uint8_t*>(&entry);
  const auto nonZero = [&](size_t from, size_t to) { return to - from - static_cast<size_t>(std::count(b + from, b + to, uint8_t{0})); };
  // The number: its low byte below files (at most 256 of them), the others zero.
  int64_t apart = static_cast<int64_t>(nonZero(1, 8)) + (int64_t{b[0]} >= std::min<int64_t>(files, 256) ? 1 : 0);
  // The offset: below 2^40 (its top three bytes zero), not inside the header.
  constexpr size_t OffsetBytesInReach = 5;
  static_assert(TStoreLayout::OffsetsBelow == int64_t{1} << (8 * OffsetBytesInReach));
  apart += static_cast<int64_t>(nonZero(8 + OffsetBytesInReach, 16));
  int64_t low = 0;
  std::memcpy(&low, b + 8, OffsetBytesInReach);
  if (low < HeaderSize) ++apart;
  return apart;
}

// Whether after is placed as the store appends after before: the next offset of the same data
// file, or the first record of the next one.
bool AppendedAfter(const TIndexData& before, const TIndexData& after) {
  return (after.DataNum == before.DataNum && after.DataOffset > before.DataOffset) ||
         (before.DataNum < INT64_MAX && after.DataNum == before.DataNum + 1 && after.DataOffset == HeaderSize);
}

// How an entry from the first that differs from the walk on stands to the walk.
enum class TEntryClass : uint8_t {
  Match,  // it names the walk's record of its number
  Shift,  // it names another record of the walk, placed after the last entry that names its own
          // record, or a place inside one where a length prefix frames a record up to the next
          // entry of its file: the data are framed otherwise
  Lost,   // in the form the store writes, it names a place the data files no longer hold: past
          // the end of a walk that stopped inside its file, or (past the walk) a data file
          // after the last
  Off,    // it names no such place: only the entry is damaged (or zeros)
};

// A data file of the store as the decision sees it.
struct TFile {
  const std::string* Name;
  int64_t DataOffset, Size, End;
  int64_t Num;
};

// The classification of the walk: for each record, what acknowledges it and whether its end
// is confirmed (its entry and the next one of its file name the records that begin there; a
// later entry confirms no end, nor does the saved state's count, which says how many records
// there are, not where one ends). Where the entries lead the walk, the class changes only at a
// few places (a data file's first record, the entries' end, the state's count, the zero
// records), so the rule's pass visits runs of records, not each one.
class TClassification {
 public:
  TClassification(const TStoreScan& scan, const TPlacement& placement, int64_t counted, int64_t zeroRecordsFrom)
      : FScan(scan),
        FPlacement(placement),
        FWalked(static_cast<int64_t>(scan.Walked())),
        FCounted(counted),
        FZeroFrom(zeroRecordsFrom) {
    if (!placement.Lead) return;
    FBounds.assign(scan.Firsts.begin() + 1, scan.Firsts.end());
    for (const int64_t bound : {placement.Named, counted, placement.LastNamed + 1, zeroRecordsFrom})
      FBounds.push_back(std::min(bound, FWalked));
    std::sort(FBounds.begin(), FBounds.end());
  }
  TAck By(int64_t p) const {
    return p >= FZeroFrom                ? TAck::ZeroRecord
           : FPlacement.Names(p)         ? TAck::Entry
           : p < FCounted                ? TAck::State
           : p <= FPlacement.LastNamed   ? TAck::LaterEntry
           : FPlacement.Faint(p)         ? TAck::FaintEntry
                                         : TAck::Nothing;
  }
  bool EndConfirmed(int64_t p) const {
    const size_t i = static_cast<size_t>(p);
    if (p + 1 >= FWalked || FScan.Record(i + 1).DataNum != FScan.Record(i).DataNum) return false;
    return By(p) == TAck::Entry && By(p + 1) == TAck::Entry;
  }
  // The first record after p whose class or data file may differ from p's.
  int64_t RunEnd(int64_t p) const {
    if (!FPlacement.Lead) return p + 1;
    return *std::upper_bound(FBounds.begin(), FBounds.end(), p);
  }
  int64_t Counted() const { return FCounted; }

 private:
  const TStoreScan& FScan;
  const TPlacement& FPlacement;
  int64_t FWalked, FCounted, FZeroFrom;
  std::vector<int64_t> FBounds;  // where the entries lead: every place a run may end, rising
};

class TDecider {
 public:
  TDecider(const TStoreScan& scan, const TFrameCheck& check, TOpenDecision& out)
      : FScan(scan), FCheck(check), FOut(out), FEntries(scan.Entries) {}

  void Decide();

 private:
  void TakeFiles();
  void ReadIndex();
  std::string UnreadableList() const { return Joined(FUnreadable); }
  std::string UnreadableFiles() const {
    return FUnreadable.empty() ? "" : " (the open cannot read as a data file: " + UnreadableList() + ")";
  }
  const std::string& IndexName() const {
    static const std::string none;
    return FOut.IndexFile < 0 ? none : FScan.Files[static_cast<size_t>(FOut.IndexFile)].Name;
  }
  uint32_t Length(size_t p) const {
    const TIndexData& r = FScan.Record(p);
    const int64_t end = p + 1 < FScan.Walked() && FScan.Record(p + 1).DataNum == r.DataNum
                            ? FScan.Record(p + 1).DataOffset
                            : FFiles[static_cast<size_t>(r.DataNum)].End;
    return static_cast<uint32_t>(end - r.DataOffset - 4);
  }
  void StopWhereTheEntryNamesMissingData(int64_t k, const TIndexData& entry) const;
  TEntryClass ClassOf(int64_t k, const TIndexData& lastNamed) const;
  bool TornFrom(const TIndexData& entry, const TIndexData& place) const;
  bool NearWhereTheWalkStopped(int64_t k, const TScannedDataFile& data, int bytes) const;
  bool OneByteFromALostPart(int64_t k, const TIndexData& entry) const;
  bool NearWhereTheNextRecordBegins(const TIndexData& entry) const;
  bool NextEntryInItsFile(int64_t k) const;
  bool ReframedButForAStrayByte(int64_t k) const;
  const TEntryPrefix* PrefixOf(int64_t k) const;
  bool OnlyTheIndexIsDamaged(int64_t differs) const;
  void PlaceDamagedEntries(int64_t differs);
  void PlaceEntries();
  [[noreturn]] void StopOnTheStatesCount() const;
  int64_t ZeroRecordsFrom() const;
  int64_t ApplyTheRule(const TClassification& classes);
  int64_t EntryNaming(const TIndexData& place, int64_t p) const;
  std::string RebuildReason(const TClassification& classes, int64_t kept) const;
  static std::string KeptByKind(const TClassification& classes, int64_t kept);
  int64_t CutsAfter(int64_t kept, const TClassification& classes);
  void StopUnlessTheCheckTakesIt(const TIndexData& place, uint32_t len, TRecordProof proof,
                                 const std::string& why) const;
  void PlanSteps();

  const TStoreScan& FScan;
  const TFrameCheck& FCheck;
  TOpenDecision& FOut;
  std::span<const TIndexData> FEntries;
  std::vector<TFile> FFiles;
  std::vector<std::string> FUnreadable;  // files that look like data files the open cannot read
  // Of those, the ones with bytes after a header: the number the header gives, whether it is a
  // store header (with no signature), whether it stops the open whatever its number (named as
  // the store names its files), as text.
  struct THolding {
    int64_t Number;
    bool StoreHeader, Always;
    std::string Text;
  };
  std::vector<THolding> FUnreadableHolding;
  TIndexRead FIndex;
  TPlacement FPlacement;
};

void TDecider::TakeFiles() {
  const int64_t unsignedIndex = FScan.IndexFiles.empty() ? FScan.UnsignedIndex : -1;
  for (size_t f = 0; f < FScan.Files.size(); ++f) {
    const TScannedFile& file = FScan.Files[f];
    const TFileHeader& header = file.Header;
    const int64_t size = file.Size;
    const size_t slash = file.Name.find_last_of('/');
    const bool storeName = IsStoreFileName(slash == std::string::npos ? file.Name : file.Name.substr(slash + 1));
    if (size < 4) {
      // Created, and the process stopped before its header was written: it holds nothing.
      if (storeName) FOut.Empty.push_back(f);
      continue;
    }
    if (static_cast<int64_t>(f) == unsignedIndex) continue;
    if (header.Sign == TFileHeader::DataSign) {
      // A data file whose header never reached the disk whole was being created when the
      // process stopped; no record was written to it.
      if (size < HeaderSize) {
        // It is created after every other: one whose header gives the number of a whole data
        // file before the last is a data file cut inside its header, and which of the two is the
        // store's, nothing here tells.
        const auto number = [&](const TScannedDataFile& data) { return FScan.Files[data.File].Header.DataNum; };
        for (const TScannedDataFile& data : FScan.DataFiles)
          if (size >= static_cast<int64_t>(TFileHeader::FieldsSize) && number(data) == header.DataNum &&
              std::any_of(FScan.DataFiles.begin(), FScan.DataFiles.end(),
                          [&](const TScannedDataFile& other) { return number(other) > header.DataNum; }))
            throw TStop{"Record store: data files " + FScan.Files[data.File].Name + " and " + file.Name +
                        " both have number " + Str(header.DataNum) + " (" + file.Name + " has a torn header, " +
                        Str(size) + " bytes)" + Unchanged};
        FOut.Errors.push_back("Record store: ignored the incomplete data file " + file.Name + " (" + Str(size) +
                              " bytes)");
        FUnreadable.push_back(file.Name + " (a torn header, " + Str(size) + " bytes)");
        continue;
      }
      // Every data file the store writes begins its records right after the header.
      if (header.DataOffset != HeaderSize)
        throw TStop{"Record store: data file " + file.Name + " has a bad header (data offset " +
                    Str(header.DataOffset) + "); the store writes " + Str(HeaderSize)};
    } else if (header.Sign != TFileHeader::IndexSign && size >= HeaderSize) {
      // A store header whose signature is damaged, or a file named as the store names its
      // files whose header is damaged: no walk can take it; the open names it when entries
      // name a data file the folder does not hold, and stops on it when it holds more.
      const bool storeHeader = header.DataOffset == HeaderSize;
      if (!storeHeader && !storeName) continue;
      const std::string found =
          storeHeader ? "its header gives number " + Str(header.DataNum)
                      : "its header: signature " + Str(header.Sign) + ", data offset " + Str(header.DataOffset) +
                            ", number " + Str(header.DataNum);
      FUnreadable.push_back(file.Name + (storeHeader ? " (no store signature; " : " (") + found + ")");
      if (size > HeaderSize)
        FUnreadableHolding.push_back(THolding{header.DataNum, storeHeader, storeName,
                                              file.Name + " (" + Str(size - HeaderSize) + " bytes after its header; " +
                                                  found + ")"});
    }
  }

  // Only one index can describe the data files, and nothing tells which one that is.
  if (FScan.IndexFiles.size() > 1) {
    std::string list;
    for (const size_t f : FScan.IndexFiles) list += (list.empty() ? "" : ", ") + FScan.Files[f].Name;
    throw TStop{"Record store: the folder " + FScan.Path + " holds " + Str(int64_t(FScan.IndexFiles.size())) +
                " index files (" + list + "); remove all but the store's own"};
  }
  FOut.IndexFile = FScan.IndexFiles.empty() ? FScan.UnsignedIndex : static_cast<int64_t>(FScan.IndexFiles.back());

  const size_t n = FScan.DataFiles.size();
  for (size_t i = 0; i < n; ++i) {
    const TScannedFile& file = FScan.Files[FScan.DataFiles[i].File];
    if (i > 0 && file.Header.DataNum == FScan.Files[FScan.DataFiles[i - 1].File].Header.DataNum)
      throw TStop{"Record store: data files " + FScan.Files[FScan.DataFiles[i - 1].File].Name + " and " + file.Name +
                  " both have number " + Str(file.Header.DataNum)};
    if (file.Header.DataNum != static_cast<int64_t>(i)) {
      // Each file named with its number: which one is damaged, nothing here can tell.
      std::vector<std::string> numbers;
      for (const TScannedDataFile& data : FScan.DataFiles)
        numbers.push_back(FScan.Files[data.File].Name + " has number " + Str(FScan.Files[data.File].Header.DataNum));
      throw TStop{"Record store: the data files are not numbered 0 to " + Str(int64_t(n) - 1) + ": " +
                  Joined(numbers) + UnreadableFiles()};
    }
  }
  FFiles.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const TScannedDataFile& data = FScan.DataFiles[i];
    const TScannedFile& file = FScan.Files[data.File];
    FFiles.push_back(TFile{&file.Name, file.Header.DataOffset, file.Size, data.End, static_cast<int64_t>(i)});
    FOut.DataFiles.push_back(data.File);
  }
}

void TDecider::ReadIndex() {
  if (FOut.IndexFile < 0) {
    FIndex.Unusable = "there is no index file";
    return;
  }
  const TScannedFile& index = FScan.Files[static_cast<size_t>(FOut.IndexFile)];
  const std::string& name = index.Name;
  if (index.Size < HeaderSize) {
    // Its header never reached the disk whole: no entry was written after it.
    FIndex.Unusable = "the index file " + name + " has a torn header (" + Str(index.Size) + " bytes)";
    return;
  }
  // A header whose signature or data offset is damaged: the store writes its entries after the
  // header whatever it says, and they acknowledge their records as ever; the index is written
  // again over the damaged file.
  if (index.Header.Sign != TFileHeader::IndexSign)
    FIndex.BadHeader = "the index file " + name + " has a damaged signature (its first entry names record 0)";
  else if (index.Header.DataOffset != HeaderSize)
    FIndex.BadHeader = "the index file " + name + " has a bad header (data offset " + Str(index.Header.DataOffset) + ")";
  if (FScan.IndexTornBytes != 0)
    FIndex.Torn = "the index file " + name + " ends inside entry " + Str(int64_t(FEntries.size())) + " (" +
                  Str(FScan.IndexTornBytes) + " bytes)";
  // The store appends entries in place order: the next offset of the same data file, or the
  // first record of the next one. A tail of entries after the ones that name the walk's records,
  // none of which is so placed after the one before it nor could be an entry one changed byte
  // made of one the store wrote (zeros, or bytes a crash left in the file's new blocks: both
  // the data file number and the offset out of reach), is no append's: it acknowledges nothing.
  // Past the walk, an entry of zeros with one byte of its offset changed past the header is no
  // append's either, unless it names where the walk of data file 0 ends (where the first record
  // the data files lost would begin) or follows an entry of data file 0 before it (the next lost
  // record's): the entry of a lost record of data file 0 may hold one byte that is not zero.
  // (One with its number changed names a header: it reads as a damaged entry.)
  const auto zerosChanged = [&](size_t j) {
    const TIndexData& entry = FEntries[j];
    const auto* a = reinterpret_cast<const uint8_t*>(&entry);
    if (j < FScan.Walked() || FScan.DataFiles.empty() || entry.DataNum != 0 || entry.DataOffset < HeaderSize ||
        std::count(a, a + TIndexData::Size, uint8_t{0}) != TIndexData::Size - 1 ||
        entry.DataOffset == FScan.DataFiles.front().End || NearWhereTheWalkStopped(static_cast<int64_t>(j), FScan.DataFiles.front(), 1))
      return false;
    if (j == FScan.Walked()) return true;
    const TIndexData& before = FEntries[j - 1];
    return before.DataNum != 0 || before.DataOffset < HeaderSize || before.DataOffset >= entry.DataOffset;
  };
  const auto noAppends = [&](size_t j) {
    const TIndexData& entry = FEntries[j];
    if (zerosChanged(j)) return true;
    if (AppendedAfter(j == 0 ? TIndexData{-1, 0} : FEntries[j - 1], entry)) return false;
    if (entry == TIndexData{0, 0}) return true;
    const bool number = entry.DataNum >= 0 && entry.DataNum <= static_cast<int64_t>(FScan.DataFiles.size());
    const bool offset = entry.DataOffset >= HeaderSize && entry.DataOffset < TStoreLayout::OffsetsBelow;
    return !number && !offset;
  };
  size_t k = FEntries.size();
  while (k > static_cast<size_t>(FScan.Matched) && noAppends(k - 1)) --k;
  // One such entry alone among zeros, a byte or two away from the place of the walk's record of
  // its number, is that record's entry with both its fields changed: it acknowledges it.
  size_t nonZero = 0, last = 0;
  for (size_t j = k; j < FEntries.size(); ++j)
    if (FEntries[j] != TIndexData{0, 0}) ++nonZero, last = j;
  const auto nearPlace = [&](size_t j, const TIndexData& place) { return BytesApart(FEntries[j], place) <= 2; };
  if (nonZero == 1 && last < FScan.Walked() && nearPlace(last, FScan.Record(last))) k = last + 1;
  if (k == FEntries.size()) return;
  // Where a data file ends inside a record (the last, or one before others), one such entry
  // alone at that record's number, a byte or two away from where that record begins, may as
  // well be its entry changed twice: it acknowledges the record, and the open stops. So may one
  // at the number after the walk's last record, near where that record would begin.
  if (nonZero == 1 && std::any_of(FScan.DataFiles.begin(), FScan.DataFiles.end(), [&](const TScannedDataFile& data) {
        const TIndexData lost{FScan.Files[data.File].Header.DataNum, data.End};
        return data.End < FScan.Files[data.File].Size && FScan.LowerBound(lost) == last && nearPlace(last, lost);
      }))
    return;
  if (nonZero == 1 && last == FScan.Walked() && NearWhereTheNextRecordBegins(FEntries[last])) return;
  FIndex.Garbage = "the index file " + name + " holds " + Str(int64_t(FEntries.size() - k)) + " entries from entry " +
                   Str(int64_t(k)) + " on that are not in the order the store appends";
  FEntries = FEntries.first(k);
}

void TDecider::StopWhereTheEntryNamesMissingData(int64_t k, const TIndexData& entry) const {
  if (entry.DataNum < 0 || entry.DataNum >= static_cast<int64_t>(FFiles.size()))
    throw TStop{"Record store: index entry " + Str(k) + " proves a record in data file " + Str(entry.DataNum) +
                " at offset " + Str(entry.DataOffset) + ", but the folder holds no data file " + Str(entry.DataNum) +
                UnreadableFiles() + Unchanged};
  const TFile& file = FFiles[static_cast<size_t>(entry.DataNum)];
  if (entry.DataOffset >= file.Size)
    throw TStop{"Record store: data file " + *file.Name + " ends at offset " + Str(file.Size) + ", but index entry " +
                Str(k) + " proves a record at offset " + Str(entry.DataOffset) + Unchanged};
}

TEntryClass TDecider::ClassOf(int64_t k, const TIndexData& lastNamed) const {
  const TIndexData entry = FEntries[static_cast<size_t>(k)];
  const int64_t named = static_cast<int64_t>(FEntries.size());
  const int64_t walked = static_cast<int64_t>(FScan.Walked());
  const int64_t files = static_cast<int64_t>(FFiles.size());
  if (entry == TIndexData{0, 0}) return TEntryClass::Off;
  const auto walk = [&](int64_t p) -> const TIndexData& { return FScan.Record(static_cast<size_t>(p)); };
  const auto names = [&](int64_t j) { return j < walked && FEntries[static_cast<size_t>(j)] == walk(j); };
  // Bytes apart from the place of the walk's record of its number (all where it has none).
  const int apartFromItsRecord = k < walked ? BytesApart(entry, walk(k)) : static_cast<int>(TIndexData::Size);
  // Between entries that name the records of their numbers (or the last, after one): the data
  // around it are as the entries say.
  const bool isolated = k < walked && (k == 0 || names(k - 1)) && (k + 1 >= named || names(k + 1));
  // Zeros with a byte changed: no entry the store writes has one byte alone that is not zero,
  // but those of offsets of data file 0 that are a multiple of 256, which name the walk's record
  // or the place of a lost one (told above).
  const auto* b = reinterpret_cast<const uint8_t*>(&entry);
  const int64_t nonZero = static_cast<int64_t>(TIndexData::Size) - std::count(b, b + TIndexData::Size, uint8_t{0});
  const bool zerosChanged = nonZero <= 1;
  // Where a walk stopped inside its file: the place of the first record that file lost. An
  // entry that names it but for a byte or two may be that record's entry, unless it is that
  // entry torn and completed by other bytes.
  const auto nearALostPlace = [&](int bytes) {
    return std::any_of(FScan.DataFiles.begin(), FScan.DataFiles.end(), [&](const TScannedDataFile& data) {
      return NearWhereTheWalkStopped(k, data, bytes);
    });
  };

  // A record of the walk.
  const bool inFiles = entry.DataNum >= 0 && entry.DataNum < files;
  const TFile* file = inFiles ? &FFiles[static_cast<size_t>(entry.DataNum)] : nullptr;
  const bool inTheWalk =
      file && entry.DataOffset >= std::max(file->DataOffset, HeaderSize) && entry.DataOffset < file->End;
  const size_t at = inTheWalk ? FScan.LowerBound(entry) : FScan.Walked();
  if (at < FScan.Walked() && walk(static_cast<int64_t>(at)) == entry) {
    if (static_cast<int64_t>(at) == k) return TEntryClass::Match;
    // The record before its number's, itself but for a byte from the place of its own record,
    // after that record's own entry a byte from its place: two neighbouring entries each with a
    // byte changed. (Where a length prefix takes in the next record, the entry of the record it
    // takes in lies inside it.)
    if (static_cast<int64_t>(at) + 1 == k && apartFromItsRecord <= 1 &&
        BytesApart(FEntries[static_cast<size_t>(k) - 1], walk(k - 1)) == 1)
      return TEntryClass::Off;
    // The store appends in place order: an entry at or before the place of the last entry
    // before it that names its own record is no record framed otherwise, but a damaged entry.
    return zerosChanged || isolated || !PlaceBefore(lastNamed, entry) ? TEntryClass::Off : TEntryClass::Shift;
  }
  if (nearALostPlace(1) && apartFromItsRecord > 1) return TEntryClass::Lost;
  // First past the walk, the place of the first record of a data file after the last but for a
  // byte: the entry of a lost data file's first record.
  if (k == walked && BytesApart(entry, TIndexData{files, HeaderSize}) <= 1) return TEntryClass::Lost;
  // There, where that record would begin (that place, or where the last data file's walk ends)
  // but for two bytes, not zeros changed: its entry changed twice.
  if (k == walked && !zerosChanged && NearWhereTheNextRecordBegins(entry)) return TEntryClass::Lost;
  // The entry of the first record a file lost changed twice (or zeros changed twice into it but
  // for two bytes: nothing tells them apart), further from the place of its number's record.
  if (apartFromItsRecord > 2 && !zerosChanged && nearALostPlace(2)) return TEntryClass::Lost;
  if (isolated) return TEntryClass::Off;
  // A place past where a file's walk stopped inside it but for a byte, far from the place of
  // its number's record: the entry of a later record that file lost, a byte of it changed (not
  // zeros with a byte changed).
  if (apartFromItsRecord > 1 && !zerosChanged && OneByteFromALostPart(k, entry)) return TEntryClass::Lost;
  // Inside a record of the walk, where a length prefix frames a record up to where the next
  // entry of its file begins (or, for its file's last, where the walk of the file ends): the
  // record before takes in more than its own. Not so inside the record of its own number but
  // for a byte, where the prefix frames no type code: the entry of a record a length prefix took
  // in lies inside a record before its number, and the store writes no record shorter than a
  // type code there.
  const bool insideItsOwn = apartFromItsRecord <= 1 && static_cast<int64_t>(FScan.UpperBound(entry)) - 1 == k;
  if (inTheWalk && !zerosChanged) {
    const TEntryPrefix* prefix = PrefixOf(k);
    if (prefix && prefix->Whole &&
        !(insideItsOwn && prefix->Prefix < TStoreLayout::MinRecordLength)) {
      const int64_t end = entry.DataOffset + 4 + int64_t{prefix->Prefix};
      if (NextEntryInItsFile(k) ? FEntries[static_cast<size_t>(k) + 1].DataOffset == end : end == file->End)
        return TEntryClass::Shift;
    }
  }
  if (ReframedButForAStrayByte(k)) return TEntryClass::Shift;
  // The place of the walk's record of its number but for one byte: that record's entry.
  if (apartFromItsRecord <= 1) return TEntryClass::Off;
  // The place of a record of the walk near its number but for one byte: a record split or two
  // merged, and the entry changed too.
  if (!zerosChanged)
    for (int64_t p = std::max<int64_t>(k - 2, 0); p < std::min(k + 3, walked); ++p)
      if (p != k && BytesApart(entry, walk(p)) <= 1) return TEntryClass::Shift;
  const bool tornFromALostPlace = std::any_of(FFiles.begin(), FFiles.end(), [&](const TFile& data) {
    return data.End < data.Size && TornFrom(entry, TIndexData{data.Num, data.End});
  });
  if (zerosChanged || tornFromALostPlace) return TEntryClass::Off;
  // A data file after the last, in the form the store writes: a data file that is not there.
  if (entry.DataNum >= files && BytesFromAWrittenEntry(entry, files + std::max<int64_t>(named - walked, 1)) == 0)
    return TEntryClass::Lost;
  // Past the walk, where it is an entry the store writes (a data file number up to those its
  // records would fill, an offset in reach), or one but for a byte with three bytes that are not
  // zero (zeros with two changed have two).
  if (k >= walked) {
    const int64_t apart = BytesFromAWrittenEntry(entry, files + named - walked);
    return apart == 0 || (apart == 1 && nonZero > 2) ? TEntryClass::Lost : TEntryClass::Off;
  }
  // Among the walk's records: past where the walk of its file stopped inside it; or past its
  // file's end, in step with the entries before and after it, and more than two bytes from the
  // place of its number's record (not that record's entry changed once or twice): the entry of a
  // record a data file lost at its end (cut on a record's end, or another file in its place
  // holding fewer records), where a later data file's records follow in the walk.
  const bool reach = entry.DataOffset >= HeaderSize && entry.DataOffset < TStoreLayout::OffsetsBelow;
  if (file && reach && entry.DataOffset >= file->End && file->End < file->Size) return TEntryClass::Lost;
  const bool inStep = AppendedAfter(k == 0 ? TIndexData{-1, 0} : FEntries[static_cast<size_t>(k) - 1], entry) &&
                      (k + 1 >= named || AppendedAfter(entry, FEntries[static_cast<size_t>(k) + 1]));
  return file && reach && entry.DataOffset >= file->Size && apartFromItsRecord > 2 && inStep ? TEntryClass::Lost
                                                                                             : TEntryClass::Off;
}

// Whether entry k names, but for as many bytes, where the walk of a data file stopped inside it
// (the place of the first record it lost, whose number is that of the walk's records before
// it), and, more than one byte from it, is not that place torn and completed (but for one
// byte, it is that entry with a byte changed as well).
bool TDecider::NearWhereTheWalkStopped(int64_t k, const TScannedDataFile& data, int bytes) const {
  const TIndexData& entry = FEntries[static_cast<size_t>(k)];
  const TScannedFile& file = FScan.Files[data.File];
  const TIndexData lost{file.Header.DataNum, data.End};
  const int apart = BytesApart(entry, lost);
  return data.End < file.Size && apart <= bytes && (apart <= 1 || !TornFrom(entry, lost)) &&
         static_cast<size_t>(k) == FScan.LowerBound(lost);
}

// Whether entry names, but for two bytes, where the record after the walk's last would begin
// (where the last data file's walk ends, or the first record of a data file after the last),
// and, two bytes from it, is not that place torn and completed.
bool TDecider::NearWhereTheNextRecordBegins(const TIndexData& entry) const {
  const int64_t files = static_cast<int64_t>(FFiles.size());
  const auto near = [&](const TIndexData& place) {
    const int apart = BytesApart(entry, place);
    return apart <= 1 || (apart == 2 && !TornFrom(entry, place));
  };
  return near(TIndexData{files, HeaderSize}) || (files > 0 && near(TIndexData{files - 1, FFiles.back().End}));
}

// Whether the entry after entry k (which names a data file) names a place in the same data file:
// one past that file's end (garbage a crash left, or the entry of a record the file lost) marks
// no record's end in it.
bool TDecider::NextEntryInItsFile(int64_t k) const {
  if (static_cast<size_t>(k) + 1 >= FEntries.size()) return false;
  const TIndexData& entry = FEntries[static_cast<size_t>(k)];
  const TIndexData& next = FEntries[static_cast<size_t>(k) + 1];
  return next.DataNum == entry.DataNum && next.DataOffset < FFiles[static_cast<size_t>(entry.DataNum)].Size;
}

// Whether entry k, not zeros changed twice, names a place inside a record of the walk but for
// one byte the store's entries never set (the scan read the prefix there), and a length prefix
// there frames a record up to where the next entry begins, in that file, or else to the end of
// the file's walk: the entry of a record the one before took in, with a byte changed.
bool TDecider::ReframedButForAStrayByte(int64_t k) const {
  const TIndexData& entry = FEntries[static_cast<size_t>(k)];
  const TEntryPrefix* prefix = PrefixOf(k);
  if (!prefix || prefix->Place == entry || !prefix->Whole) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(&entry);
  if (std::count(b, b + TIndexData::Size, uint8_t{0}) + 2 >= static_cast<int64_t>(TIndexData::Size)) return false;
  const TIndexData& place = prefix->Place;
  const TFile& file = FFiles[static_cast<size_t>(place.DataNum)];
  const int64_t end = place.DataOffset + 4 + int64_t{prefix->Prefix};
  const bool nextInItsFile = static_cast<size_t>(k) + 1 < FEntries.size() &&
                             FEntries[static_cast<size_t>(k) + 1].DataNum == place.DataNum &&
                             FEntries[static_cast<size_t>(k) + 1].DataOffset < file.Size;
  return nextInItsFile ? FEntries[static_cast<size_t>(k) + 1].DataOffset == end : end == file.End;
}

// The length prefix the scan read where entry k points, if it read one.
const TEntryPrefix* TDecider::PrefixOf(int64_t k) const {
  const auto prefix = std::lower_bound(FScan.EntryPrefixes.begin(), FScan.EntryPrefixes.end(), k,
                                       [](const TEntryPrefix& p, int64_t e) { return p.Entry < e; });
  return prefix != FScan.EntryPrefixes.end() && prefix->Entry == k ? &*prefix : nullptr;
}

// Whether entry names, but for one byte, a place from where the walk of a data file stopped
// inside it to the file's end (where the records it lost lay), its number at least that of the
// first record lost there.
bool TDecider::OneByteFromALostPart(int64_t k, const TIndexData& entry) const {
  // Whether value, one of its bytes set to any value (or none changed), lies in [from, to).
  const auto oneByteFrom = [](int64_t value, int64_t from, int64_t to) {
    for (unsigned shift = 0; shift < 64; shift += 8) {
      const uint64_t base = static_cast<uint64_t>(value) & ~(uint64_t{0xff} << shift);
      const uint64_t step = uint64_t{1} << shift;
      const uint64_t lo = static_cast<uint64_t>(from), hi = static_cast<uint64_t>(to);
      if (base >= hi) continue;
      const uint64_t times = base >= lo ? 0 : (lo - base + step - 1) / step;
      if (times <= 0xff && base + times * step < hi) return true;
    }
    return false;
  };
  return std::any_of(FScan.DataFiles.begin(), FScan.DataFiles.end(), [&](const TScannedDataFile& data) {
    const TScannedFile& file = FScan.Files[data.File];
    const TIndexData lost{file.Header.DataNum, data.End};
    if (data.End >= file.Size || static_cast<size_t>(k) < FScan.LowerBound(lost)) return false;
    if (entry.DataNum == lost.DataNum) return oneByteFrom(entry.DataOffset, data.End, file.Size);
    return BytesApart(entry, TIndexData{lost.DataNum, entry.DataOffset}) == 1 && entry.DataOffset >= data.End &&
           entry.DataOffset < file.Size;
  });
}

// Whether entry may be place torn and completed by other bytes: the index ends inside an entry,
// entry's first bytes, as many as that torn entry holds, are place's, and the rest are zeros or
// all differ from place's (bytes a crash left).
bool TDecider::TornFrom(const TIndexData& entry, const TIndexData& place) const {
  const size_t torn = static_cast<size_t>(FScan.IndexTornBytes);
  if (torn == 0 || entry == place || std::memcmp(&entry, &place, torn) != 0) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(&entry);
  const auto* p = reinterpret_cast<const uint8_t*>(&place);
  return std::all_of(b + torn, b + TIndexData::Size, [](uint8_t x) { return x == 0; }) ||
         BytesApart(entry, place) == static_cast<int>(TIndexData::Size - torn) ||
         std::equal(b + torn, b + TIndexData::Size, p + torn, std::not_equal_to<>());
}

// No entry names a record of the walk at another number, nor a place the data files lost: each
// entry that differs from the walk is damaged itself, and the walk holds every record an
// append wrote (an entry past it is none).
bool TDecider::OnlyTheIndexIsDamaged(int64_t differs) const {
  // The last entry that names the walk's record of its number (before the first that differs,
  // every one does).
  TIndexData lastNamed = differs > 0 ? FEntries[static_cast<size_t>(differs) - 1] : TIndexData{-1, 0};
  for (int64_t k = differs; k < static_cast<int64_t>(FEntries.size()); ++k) {
    const TEntryClass found = ClassOf(k, lastNamed);
    if (found == TEntryClass::Shift || found == TEntryClass::Lost) return false;
    if (found == TEntryClass::Match) lastNamed = FEntries[static_cast<size_t>(k)];
  }
  return true;
}

// Where only the index is damaged, each entry that is not zeros acknowledges the record of its
// number: as the store wrote it where it names the record's place but for one byte, or for two
// (changed twice) where it is neither zeros with a byte changed nor that place torn and
// completed by other bytes; otherwise it may as well be zeros, a torn entry or bytes a crash
// left, and it acknowledges the record only where that record is whole (TAck::FaintEntry).
void TDecider::PlaceDamagedEntries(int64_t differs) {
  TPlacement& placement = FPlacement;
  placement.FaintRecords.assign(placement.NamedRecords.size(), false);
  for (int64_t k = differs; k < static_cast<int64_t>(FEntries.size()); ++k) {
    const TIndexData& entry = FEntries[static_cast<size_t>(k)];
    const TIndexData& record = FScan.Record(static_cast<size_t>(k));
    if (entry == TIndexData{0, 0}) continue;
    if (entry == record) placement.NamedRecords[static_cast<size_t>(k)] = true;
    const auto* b = reinterpret_cast<const uint8_t*>(&entry);
    const int64_t apart = BytesApart(entry, record);
    const bool zerosChanged = std::count(b, b + TIndexData::Size, uint8_t{0}) + 1 >= static_cast<int64_t>(TIndexData::Size);
    const bool torn = TornFrom(entry, record) || std::any_of(FFiles.begin(), FFiles.end(), [&](const TFile& data) {
                        return data.End < data.Size && TornFrom(entry, TIndexData{data.Num, data.End});
                      });
    if (entry == record || apart == 1 || (apart == 2 && !zerosChanged && !torn)) {
      placement.LastNamed = std::max(placement.LastNamed, k);
      continue;
    }
    placement.FaintRecords[static_cast<size_t>(k)] = true;
    // One in the form the store writes (a data file up to the next one's, an offset in reach)
    // may as well be the entry of a record the data files no longer hold whole, changed past
    // telling: over a record that is not whole, the open stops.
    if (FCheck && !zerosChanged && !torn && BytesFromAWrittenEntry(entry, static_cast<int64_t>(FFiles.size()) + 1) == 0)
      StopUnlessTheCheckTakesIt(record, Length(static_cast<size_t>(k)), TRecordProof::Whole,
                                "index entry " + Str(k) + " of the index file " + IndexName() + ", damaged (" +
                                    Str(entry.DataNum) + ", " + Str(entry.DataOffset) +
                                    ") but in the form the store writes, may be the entry of the record there");
  }
}

void TDecider::PlaceEntries() {
  const auto walk = [this](int64_t p) -> const TIndexData& { return FScan.Record(static_cast<size_t>(p)); };
  const int64_t walked = static_cast<int64_t>(FScan.Walked());
  TPlacement& placement = FPlacement;
  const int64_t differs = FScan.Matched;
  // Where only the index is damaged, entries past the walk are no append's: each record an
  // append wrote is still there, and so are the records after it.
  const bool indexOnly = OnlyTheIndexIsDamaged(differs);
  if (indexOnly && static_cast<int64_t>(FEntries.size()) > walked) {
    if (FIndex.Garbage.empty())
      FIndex.Garbage = "the index file " + IndexName() + " holds " + Str(int64_t(FEntries.size()) - walked) +
                       " entries from entry " + Str(walked) + " on that name no record the data files hold";
    FEntries = FEntries.first(static_cast<size_t>(walked));
  }
  const int64_t named = static_cast<int64_t>(FEntries.size());
  placement.Named = named;
  placement.LastNamed = differs - 1;
  if (differs == named) {  // every entry is the record of its number
    placement.LastNamed = named - 1;
    return;
  }

  // From the first entry that differs on, each entry names a record of the walk, or lies
  // where no record can be (a damaged entry), or proves a record the walk does not reach:
  // then the data is damaged and the open stops.
  placement.Lead = false;
  placement.NamedRecords.assign(static_cast<size_t>(walked), false);
  std::fill_n(placement.NamedRecords.begin(), differs, true);
  if (differs < walked) {
    const TIndexData& found = FEntries[static_cast<size_t>(differs)];
    const TIndexData& record = walk(differs);
    placement.Differs = "entry " + Str(differs) + " of the index file " + IndexName() + " is (" +
                        Str(found.DataNum) + ", " + Str(found.DataOffset) + "), but record " + Str(differs) +
                        " of the data files begins at (" + Str(record.DataNum) + ", " + Str(record.DataOffset) + ")";
  } else {
    placement.Differs = "the index file " + IndexName() + " holds " + Str(named) + " entries, the data files " +
                        Str(walked) + " complete records";
  }
  if (indexOnly) {
    PlaceDamagedEntries(differs);
    return;
  }
  const auto nextAgrees = [&](int64_t k, int64_t end) {
    return !NextEntryInItsFile(k) || FEntries[static_cast<size_t>(k) + 1].DataOffset == end;
  };
  // A damaged entry names no record, yet it was written after the record of its number (the
  // store appends in order, an entry per record): entry k acknowledges records 0 to k. Only an
  // entry of zeros, which a write the system did not finish may leave, acknowledges nothing.
  const auto acknowledgesByItsNumber = [&](int64_t k, const TIndexData& entry) {
    if (entry == TIndexData{0, 0}) return;
    if (k >= walked)
      throw TStop{"Record store: index entry " + Str(k) + " of the index file " + IndexName() + " is damaged (" +
                  Str(entry.DataNum) + ", " + Str(entry.DataOffset) +
                  "), and it acknowledges a record of that number, but the data files lead to " + Str(walked) +
                  " records" + Unchanged};
    placement.LastNamed = std::max(placement.LastNamed, k);
  };
  // An entry between entries that name the records of their numbers (or the last, after one)
  // whose own record the walk has is damaged, whatever it names: the data around it are as
  // the entries say. Where its neighbours differ too, it may well be the data that changed.
  const auto alone = [&](int64_t k) {
    const auto names = [&](int64_t j) { return FEntries[static_cast<size_t>(j)] == walk(j); };
    return k < walked && (k == 0 || names(k - 1)) && (k + 1 >= named || (k + 1 < walked && names(k + 1)));
  };
  // Whether entry j + 1 is placed as the store appends after entry j (true at either end).
  const auto InStep = [&](int64_t j) {
    return j + 1 >= named ||
           AppendedAfter(j < 0 ? TIndexData{-1, 0} : FEntries[static_cast<size_t>(j)], FEntries[static_cast<size_t>(j) + 1]);
  };
  auto prefixes = FScan.EntryPrefixes.begin();
  for (int64_t k = differs; k < named; ++k) {
    const TIndexData entry = FEntries[static_cast<size_t>(k)];
    const bool isolated = alone(k);
    if (entry.DataNum < 0 || entry.DataNum >= static_cast<int64_t>(FFiles.size()) ||
        entry.DataOffset >= FFiles[static_cast<size_t>(entry.DataNum)].Size) {
      // Where the walk has the record of its number, an entry out of step with the entry before
      // or after it is damaged too: the entries of records a data file lost are in step.
      if (!isolated && !(k < walked && !(InStep(k - 1) && InStep(k)))) StopWhereTheEntryNamesMissingData(k, entry);
      if (!isolated && ReframedButForAStrayByte(k)) {
        const TEntryPrefix& prefix = *PrefixOf(k);
        const TIndexData over = walk(static_cast<int64_t>(FScan.UpperBound(prefix.Place)) - 1);
        throw TStop{"Record store: data file " + *FFiles[static_cast<size_t>(prefix.Place.DataNum)].Name +
                    " is damaged at offset " + Str(over.DataOffset) + ": the record there runs over offset " +
                    Str(prefix.Place.DataOffset) + ", where index entry " + Str(k) + " (" + Str(entry.DataNum) + ", " +
                    Str(entry.DataOffset) + "), but for one byte, proves a record" + Unchanged};
      }
      acknowledgesByItsNumber(k, entry);
      continue;
    }
    const TFile& file = FFiles[static_cast<size_t>(entry.DataNum)];
    if (entry.DataOffset < file.DataOffset) {  // inside the header
      acknowledgesByItsNumber(k, entry);
      continue;
    }
    const int64_t at = static_cast<int64_t>(FScan.LowerBound(entry));
    if (at < walked && walk(at) == entry) {
      const int64_t p = at;
      // The entry of record k names the walk's record p < k, and the entries around it do not
      // name the records of their numbers: the length prefixes before it frame fewer records
      // than the store appended (one swallowed the next), and a record it acknowledges is not
      // whole whatever the check finds.
      if (p < k && !isolated)
        throw TStop{"Record store: index entry " + Str(k) + " of the index file " + IndexName() + " names (" +
                    Str(entry.DataNum) + ", " + Str(entry.DataOffset) + "), which the data files hold as record " +
                    Str(p) + ": a length prefix before it takes in more than its record" + Unchanged};
      // The entry of record k names the first record of the data file after the one the entry
      // before it names, as the store appends, yet that is the walk's record p > k: the data
      // files before it hold records the store did not append there (a file in the place of a
      // data file that held fewer). Unless the next entry names the record of its own number,
      // which makes this one a damaged entry between good ones.
      if (p > k && k > 0 && entry.DataOffset == HeaderSize &&
          entry.DataNum == FEntries[static_cast<size_t>(k) - 1].DataNum + 1 &&
          !(k + 1 < std::min(named, walked) && FEntries[static_cast<size_t>(k) + 1] == walk(k + 1)))
        throw TStop{"Record store: index entry " + Str(k) + " of the index file " + IndexName() + " names (" +
                    Str(entry.DataNum) + ", " + Str(entry.DataOffset) + "), which the data files hold as record " +
                    Str(p) + ": they hold records before it that no entry names" + Unchanged};
      placement.NamedRecords[static_cast<size_t>(p)] = true;
      placement.LastNamed = std::max(placement.LastNamed, p);
      if (p != k && isolated) acknowledgesByItsNumber(k, entry);
      continue;
    }
    if (isolated) {
      acknowledgesByItsNumber(k, entry);
      continue;
    }
    const std::string damaged = "Record store: data file " + *file.Name + " is damaged at offset ";
    const std::string proof = "index entry " + Str(k) + " proves a record";
    if (entry.DataOffset >= file.End) {
      // The walk stopped at End, short of it.
      std::string what = "the file ends inside its length prefix";
      const TScannedDataFile& data = FScan.DataFiles[static_cast<size_t>(entry.DataNum)];
      if (data.PrefixAtEnd) {
        const uint32_t len = data.EndPrefix;
        what = len < TStoreLayout::MinRecordLength
                   ? "its length prefix " + Str(len) + " is shorter than a type code"
                   : "the record there runs past the end of the file (length prefix " + Str(len) + ")";
      }
      throw TStop{damaged + Str(file.End) + ": " + what + ", yet " + proof + " at offset " + Str(entry.DataOffset) +
                  Unchanged};
    }
    // Inside a record of the walk: the entry proves a record only when that record lies
    // whole in the file and ends where the next entry of the file begins.
    while (prefixes != FScan.EntryPrefixes.end() && prefixes->Entry < k) ++prefixes;
    const bool found = prefixes != FScan.EntryPrefixes.end() && prefixes->Entry == k && prefixes->Whole;
    const int64_t end = found ? entry.DataOffset + 4 + int64_t{prefixes->Prefix} : file.Size + 1;
    if (end > file.Size || !nextAgrees(k, end)) {
      acknowledgesByItsNumber(k, entry);
      continue;
    }
    const TIndexData over = walk(static_cast<int64_t>(FScan.UpperBound(entry)) - 1);
    throw TStop{damaged + Str(over.DataOffset) + ": the record there runs over offset " + Str(entry.DataOffset) +
                ", where " + proof + Unchanged};
  }

}

void TDecider::StopOnTheStatesCount() const {
  const int64_t walked = static_cast<int64_t>(FScan.Walked());
  const int64_t counted = FScan.CountedByTheState;
  std::string data;
  if (FFiles.empty()) {
    data = "no data file is readable" +
           (FUnreadable.empty() ? std::string() : "; the open cannot read as a data file: " + UnreadableList());
  } else {
    const TFile& last = FFiles.back();
    data = "the last, data file " + *last.Name + ", ends at offset " + Str(last.Size) +
           (last.End < last.Size ? ", its records at offset " + Str(last.End) : std::string()) +
           (FUnreadable.empty() ? std::string() : "; the open cannot read as a data file: " + UnreadableList());
  }
  std::string indexAsFound;
  const std::string name = "the index file " + IndexName();
  if (FOut.IndexFile < 0)
    indexAsFound = "there is no index file";
  else if (!FIndex.Unusable.empty())
    indexAsFound = name + " is damaged: " + FIndex.Unusable;
  else if (!FPlacement.Lead)
    indexAsFound = name + " is damaged: " + FPlacement.Differs;
  else if (!FIndex.BadHeader.empty())
    indexAsFound = name + " is damaged: " + FIndex.BadHeader;
  else if (FPlacement.Named < walked || !FIndex.Torn.empty())
    indexAsFound = name + " is cut short: it holds " + Str(FPlacement.Named) + " entries" +
                   (FIndex.Torn.empty() ? std::string() : " (" + FIndex.Torn + ")");
  else
    indexAsFound = name + " is whole: it holds " + Str(FPlacement.Named) + " entries, one for each record";
  throw TStop{"Record store: the saved state counts " + Str(counted) + " records, but the data files lead to " +
              Str(walked) + " (" + data + ")" +
              (FScan.StateFile.empty() ? std::string() : "; the saved state is in " + FScan.StateFile) + "; " +
              indexAsFound + Unchanged};
}

int64_t TDecider::ZeroRecordsFrom() const {
  // What an earlier release made of zeros after the last record. They acknowledge nothing and
  // go with their entries.
  const int64_t walked = static_cast<int64_t>(FScan.Walked());
  const int64_t counted = FScan.CountedByTheState;
  if (!FPlacement.Lead || FPlacement.Named != walked || walked == 0) return walked;
  const int64_t lastFile = FScan.Record(static_cast<size_t>(walked - 1)).DataNum;
  int64_t first = walked;
  while (first > counted && Length(static_cast<size_t>(first - 1)) == 0 &&
         FScan.Record(static_cast<size_t>(first - 1)).DataNum == lastFile)
    --first;
  if (first == walked) return walked;
  for (size_t g = static_cast<size_t>(lastFile) + 1; g < FFiles.size(); ++g)
    if (FFiles[g].Size > FFiles[g].DataOffset) return walked;
  const TFile& file = FFiles[static_cast<size_t>(lastFile)];
  if (!FScan.DataFiles[static_cast<size_t>(lastFile)].ZerosAfterEnd) return walked;
  // That release took every 4 zero bytes after the last record as a record: 4 or more after
  // one such record alone are an acknowledged record overwritten with zeros as well.
  if (walked - first == 1 && file.Size - file.End >= 4) return walked;
  return first;
}

void TDecider::StopUnlessTheCheckTakesIt(const TIndexData& place, uint32_t len, TRecordProof proof,
                                         const std::string& why) const {
  try {
    FCheck(place, len, proof);
  } catch (const std::exception& e) {
    throw TStop{"Record store: data file " + *FFiles[static_cast<size_t>(place.DataNum)].Name +
                " is damaged at offset " + Str(place.DataOffset) + ": " + why + ", but it is no " +
                (proof == TRecordProof::Whole ? "whole record (" : "record that proves itself (") + e.what() + ")" +
                Unchanged};
  }
}

int64_t TDecider::ApplyTheRule(const TClassification& classes) {
  const int64_t walked = static_cast<int64_t>(FScan.Walked());
  for (int64_t p = 0; p < walked;) {
    // Records p to end - 1 share their class and their data file.
    const int64_t end = classes.RunEnd(p);
    const TAck by = classes.By(p);
    if (by == TAck::ZeroRecord) return p;
    if (!FCheck) {
      p = end;
      continue;
    }
    if (by == TAck::Nothing || by == TAck::FaintEntry) {
      // From the first record that does not prove itself, or, under its own entry damaged past
      // telling, is not whole or repeats a record before it, everything is cut: nothing else
      // acknowledges it.
      const bool faint = by == TAck::FaintEntry;
      for (; p < end; ++p) {
        const TIndexData& place = FScan.Record(static_cast<size_t>(p));
        try {
          FCheck(place, Length(static_cast<size_t>(p)), faint ? TRecordProof::Unrepeated : TRecordProof::Proven);
        } catch (const std::exception& e) {
          FOut.Errors.push_back("Record store: the record at offset " + Str(place.DataOffset) + " of data file " +
                                *FFiles[static_cast<size_t>(place.DataNum)].Name +
                                (faint ? ", whose index entry is damaged past telling, is no whole record new to the store ("
                                       : ", which no index entry acknowledges, does not prove itself (") +
                                e.what() + "): it is cut");
          return p;
        }
      }
      continue;
    }
    // An acknowledged record whose end nothing confirms must be whole. Within a run of
    // entries only the last one's end may go unconfirmed; the state's count confirms no end.
    for (int64_t q = by == TAck::Entry ? end - 1 : p; q < end; ++q) {
      if (classes.EndConfirmed(q)) continue;
      const TIndexData& place = FScan.Record(static_cast<size_t>(q));
      StopUnlessTheCheckTakesIt(
          place, Length(static_cast<size_t>(q)), TRecordProof::Whole,
          by == TAck::Entry   ? "index entry " + Str(EntryNaming(place, q)) +
                                  " proves a record there whose end no later entry confirms"
          : by == TAck::State ? std::string("the saved state counts the record there, whose end nothing confirms")
                              : std::string("no index entry names the record there, yet entries name records after it"));
    }
    p = end;
  }
  return walked;
}

int64_t TDecider::EntryNaming(const TIndexData& place, int64_t p) const {
  // Entry p names record p wherever the entries lead the walk; elsewhere it is looked for (the
  // open is about to stop).
  if (static_cast<size_t>(p) < FEntries.size() && FEntries[static_cast<size_t>(p)] == place) return p;
  for (size_t k = 0; k < FEntries.size(); ++k)
    if (FEntries[k] == place) return static_cast<int64_t>(k);
  return p;
}

std::string TDecider::RebuildReason(const TClassification& classes, int64_t kept) const {
  if (!FIndex.Unusable.empty()) return FIndex.Unusable;
  if (!FPlacement.Lead) return FPlacement.Differs;
  if (!FIndex.BadHeader.empty()) return FIndex.BadHeader;
  if (!FIndex.Torn.empty()) return FIndex.Torn;
  if (!FIndex.Garbage.empty()) return FIndex.Garbage;
  const int64_t named = FPlacement.Named;
  if (kept < named)
    return "the index file " + IndexName() + " ends with " + Str(named - kept) +
           " records shorter than a type code, with only zeros after them";
  if (kept == named) return "";
  return "the index file " + IndexName() + " holds " + Str(named) +
         (classes.By(named) == TAck::State
              ? " entries, the saved state counts " + Str(classes.Counted()) + " records, and " + Str(kept - named) +
                    " complete records after the last entry are kept"
              : " entries, and " + Str(kept - named) + " complete records after the last one prove themselves");
}

std::string TDecider::KeptByKind(const TClassification& classes, int64_t kept) {
  int64_t by[6] = {};
  for (int64_t p = 0; p < kept;) {
    const int64_t end = std::min(classes.RunEnd(p), kept);
    by[static_cast<size_t>(classes.By(p))] += end - p;
    p = end;
  }
  std::string text;
  const auto add = [&](TAck kind, const char* what) {
    const int64_t n = by[static_cast<size_t>(kind)];
    if (n > 0) text += (text.empty() ? " (" : ", ") + Str(n) + what;
  };
  add(TAck::Entry, " named by their entries");
  add(TAck::LaterEntry, " before a record an entry names");
  add(TAck::State, " counted by the saved state");
  add(TAck::FaintEntry, " whole under a damaged entry");
  add(TAck::Nothing, " that prove themselves");
  return text.empty() ? text : text + ")";
}

int64_t TDecider::CutsAfter(int64_t kept, const TClassification& classes) {
  // Where the kept records end, everything is cut: from the first record not kept, or from
  // the walk's end in a file (an incomplete record), whichever comes first. An incomplete
  // record is what a stopped append leaves: the records after it, in later files, are kept
  // aside with it unless something acknowledges them; then nothing can place the bytes after
  // it, and the open stops.
  std::optional<TIndexData> cutAt;
  if (kept < static_cast<int64_t>(FScan.Walked())) cutAt = FScan.Record(static_cast<size_t>(kept));
  for (size_t f = 0; f < FFiles.size(); ++f) {
    const TFile& file = FFiles[f];
    if (file.End == file.Size) continue;
    const TIndexData tail{file.Num, file.End};
    if (cutAt && !PlaceBefore(tail, *cutAt)) break;
    const int64_t after = static_cast<int64_t>(FScan.LowerBound(tail));
    const TAck by = after < static_cast<int64_t>(FScan.Walked()) ? classes.By(after) : TAck::Nothing;
    if (by != TAck::Nothing && by != TAck::FaintEntry) {
      for (size_t g = f + 1; g < FFiles.size(); ++g)
        if (FFiles[g].Size > FFiles[g].DataOffset)
          throw TStop{"Record store: data file " + *file.Name + " ends inside a record at offset " + Str(file.End) +
                      ", but data file " + *FFiles[g].Name + " after it holds records" + Unchanged};
    }
    kept = std::min(kept, after);
    cutAt = tail;
    break;
  }
  FOut.Ends.resize(FFiles.size());
  for (size_t f = 0; f < FFiles.size(); ++f) FOut.Ends[f] = FFiles[f].End;
  if (!cutAt) return kept;
  for (size_t f = static_cast<size_t>(cutAt->DataNum); f < FFiles.size(); ++f) {
    const TFile& file = FFiles[f];
    const int64_t from = static_cast<int64_t>(f) == cutAt->DataNum ? cutAt->DataOffset : file.DataOffset;
    FOut.Ends[f] = std::min(file.End, from);
    if (from < file.Size) FOut.Cuts.push_back(TCut{f, from});
  }
  return kept;
}

void TDecider::PlanSteps() {
  using TKind = TMendStep::TKind;
  for (size_t i = 0; i < FOut.Cuts.size(); ++i) FOut.Steps.push_back({TKind::KeepAside, i});
  for (size_t i = 0; i < FScan.IndexTemps.size(); ++i) FOut.Steps.push_back({TKind::RemoveIndexTemp, i});
  for (size_t i = 0; i < FOut.Empty.size(); ++i) FOut.Steps.push_back({TKind::RemoveEmpty, i});
  if (!FOut.RebuildReason.empty()) FOut.Steps.push_back({TKind::WriteIndex, 0});
  for (size_t i = FOut.Cuts.size(); i-- > 0;) FOut.Steps.push_back({TKind::Cut, i});
}

// 1. the entries are placed on the walk of the data files (an entry that names data that is
//    not there stops the open);
// 2. a saved state that counts more records than the data files lead to stops the open;
// 3. each record of the walk is classified: what acknowledges it (its entry, a later entry,
//    the saved state, nothing) and whether its end is confirmed;
// 4. one pass applies the rule: an acknowledged record whose end nothing confirms must be
//    whole, or the open stops; the records nothing acknowledges are kept while they prove
//    themselves, and everything from the first that does not is cut (the mend keeps it aside);
// 5. the index is written again unless it is exactly the kept records; the text that says
//    why is written from the classification.
void TDecider::Decide() {
  TakeFiles();
  ReadIndex();
  // The store writes no entry before its first data file: with none, any entry but zeros (in
  // whatever form it is found) acknowledges records the folder no longer holds.
  const int64_t named = std::count_if(FScan.Entries.begin(), FScan.Entries.end(),
                                      [](const TIndexData& entry) { return entry != TIndexData{0, 0}; });
  if (FFiles.empty() && named > 0)
    throw TStop{"Record store: index file " + IndexName() + " holds " + Str(named) +
                " entries, but the folder holds no data file" + UnreadableFiles() + Unchanged};

  PlaceEntries();
  const int64_t walked = static_cast<int64_t>(FScan.Walked());
  const int64_t counted = FScan.CountedByTheState;
  if (counted > walked) StopOnTheStatesCount();
  // Bytes after the header of a file the open cannot read, whose header gives the number of
  // the next data file, may be records nothing lets it keep or cut: opening without them would
  // give that number and theirs to the next records, in a new data file beside them. (An index
  // whose signature is damaged gives number 0 beside a readable data file 0.)
  // A file named as the store names its files holds them whatever its number.
  std::vector<std::string> holding;
  bool storeHeaders = true;
  for (const THolding& file : FUnreadableHolding) {
    if (!file.Always && file.Number != static_cast<int64_t>(FFiles.size())) continue;
    holding.push_back(file.Text);
    storeHeaders = storeHeaders && file.StoreHeader;
  }
  if (!holding.empty()) {
    throw TStop{"Record store: the open cannot read as a data file " + Joined(holding) +
                (storeHeaders ? ", which has a store header but no store signature and may hold records: restore its "
                                "signature"
                              : ", which is named as the store names its files and may hold records: restore its "
                                "header") +
                ", or move it out of " + FScan.Path + " to start without what it holds" + Unchanged};
  }
  if (FFiles.empty()) {
    // No record was ever stored: the first append writes a whole header where there is none.
    // So does an index of anything but a whole header (torn in an entry, a damaged header, bytes
    // after it): the first append would write its entries after them.
    FOut.IndexHeaderAnew = FOut.IndexFile >= 0 && (!FIndex.Unusable.empty() || !FIndex.BadHeader.empty() ||
                                                   FScan.Files[static_cast<size_t>(FOut.IndexFile)].Size != HeaderSize);
    PlanSteps();
    return;
  }

  const TClassification classes(FScan, FPlacement, counted, ZeroRecordsFrom());
  const int64_t kept = CutsAfter(ApplyTheRule(classes), classes);
  FOut.Kept = kept;
  FOut.RebuildReason = RebuildReason(classes, kept);
  FOut.RebuildKept = FOut.RebuildReason.empty() ? std::string() : KeptByKind(classes, kept);
  PlanSteps();
}

}  // namespace

TOpenDecision DecideOpen(const TStoreScan& Scan, const TFrameCheck& Check) {
  TOpenDecision decision;
  try {
    TDecider(Scan, Check, decision).Decide();
  } catch (TStop& stop) {
    std::vector<std::string> errors = std::move(decision.Errors);
    decision = TOpenDecision{};
    decision.Errors = std::move(errors);
    decision.Stop = std::move(stop.Line);
  }
  return decision;
}

}  // namespace veltra
