#pragma once

// TDatabase: the append-only record store of the ledger. One folder holds any number of
// data files (records back to back, each a 32-bit little-endian length and that many
// bytes) and one index file (a 16-byte entry per record: data file number and offset).
// Record i of the store is the ledger record with index i.
//
// Durability: an append writes its records whole and syncs them before it writes and
// syncs their index entries; it returns only when both are on disk.
//
// The open decides before it writes (DecideOpen), by one rule applied to a classification
// of the records the length prefixes lead to (the walk of the data files):
// - what acknowledges each record: its index entry (an append syncs its records before it
//   writes their entries), a later entry (the store appends in order), the saved state's
//   count (CountedByTheState), or nothing; and whether its end is confirmed (the witness that
//   acknowledges it acknowledges the next record of its file too);
// - an acknowledged record is kept whole, or the open stops: one whose end nothing confirms
//   must be whole (the record check the caller gives, TRecordProof::Whole); entries that name
//   a missing data file, an offset at or past the end of their data file, or a place the walk
//   does not reach, and a saved state that counts more records than the data files lead to,
//   stop the open (one line naming the files and offsets, the state's file and own count;
//   no file changed);
// - the records nothing acknowledges are kept while they prove themselves
//   (TRecordProof::Proven); from the first that does not (or the first incomplete one)
//   everything is cut as what a stopped append left, but never destroyed: Mend first writes
//   the bytes to a file beside the store (KeptAsidePrefix, the data file's name and the
//   offset), which the open never reads as a data file or an index;
// - records shorter than a type code at the end of the store, with nothing but zeros after
//   them, are cut with their entries (an earlier release indexed zeros as such records);
// - the index is written again from the walk unless it holds exactly the kept records.
// What no walk can place (two index files, data files not numbered 0 to n - 1, a data file
// header other than the store writes, a file with a data file's header but not its signature
// that holds bytes and gives the next data file's number, an incomplete record before a later
// file's records) stops the open with the files named. Mend writes what DecideOpen decided, each step synced
// and reported to the mend step hook: each kept-aside file, the index, then the cuts from the
// last data file down to the one that holds the cut point, so that every prefix of the steps
// leaves a store from which the next open decides the same mend. Range reads check the
// prefixes they return against the index.
// The folder is locked (flock) for the life of the object, so a second process fails at
// once.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/app_types.h"

namespace veltra {

// Header of every data file and of the index file: the first 1024 bytes.
struct TFileHeader {
  static constexpr size_t Size = 1024;
  static constexpr uint32_t DataSign = 0x41544144;   // "DATA"
  static constexpr uint32_t IndexSign = 0x30584449;  // "IDX0"

  uint32_t Sign = 0;
  int64_t DataOffset = 0;
  int64_t DataNum = 0;  // data files only

  // The 1024-byte image: the fields, then zeroes.
  TBytes ToBytes() const;
  // Reads the fields from the first bytes of a header image; missing bytes count as zero.
  static TFileHeader FromBytes(std::span<const uint8_t> bytes);
};

// One entry of the index file.
struct TIndexData {
  static constexpr size_t Size = 16;

  int64_t DataNum = 0;
  int64_t DataOffset = 0;

  static TIndexData Create(int64_t DataNum, int64_t DataOffset) { return TIndexData{DataNum, DataOffset}; }
  bool operator==(const TIndexData&) const = default;
};

// Kept for the facade's interface: the index is always held in memory and on disk, and
// every append reaches the index file before it returns, whichever mode is set.
enum class TIndexIn : uint8_t { Memory = 0, Disk = 1 };

// A data file the store knows.
struct TDataFile {
  std::string FileName;    // full path
  int64_t DataOffset = 0;  // where its records begin (from its header)
  int64_t DataNum = 0;     // its number
  int64_t Size = 0;        // bytes on disk
  int64_t End = 0;         // end of its last record (DataOffset when it has none)
  int Fd = -1;             // open descriptor, or -1
};

class TDatabase : public TLockable {
 public:
  // A data file takes no further batch once its size exceeds this many bytes.
  static constexpr int64_t MaxDataFileSize = 52428800;
  // A rebuilt index is written under the index file's name with this suffix, synced and
  // renamed over it; Open skips such a file and removes one left by a stopped rebuild.
  static constexpr const char* IndexTempSuffix = ".new";
  // The shortest record a walk of the data files takes without an index entry that proves
  // it: a record begins with its 2-byte type code.
  static constexpr uint32_t MinRecordLength = 2;
  // Bytes cut from a data file are kept in "<prefix><data file name>-at-<offset>" (with
  // "-<n>" when that name holds other bytes). Open never reads such a file, and the state
  // cache's files ("cache...") never take such a name.
  static constexpr const char* KeptAsidePrefix = "cut-from-";

  // Stores the folder and creates it with any missing parents; takes the folder's lock
  // (fails at once with a clear message when another process holds it).
  explicit TDatabase(const std::string& DataPath);
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  // What the open asks of a record. A record an entry (or the saved state) acknowledges
  // must be Whole: the store took it as it is, and a node that follows another takes its
  // upstream's records without checking their signatures, so only its length can be wrong.
  // A record no entry acknowledges may be an append that a crash left part-written: it is
  // kept only when it is Proven (whole, and its signature verifies).
  enum class TRecordProof : uint8_t { Whole, Proven };
  // Raises, saying why, unless Payload (a record without its length prefix) is a record as
  // Proof asks. The store knows no record types: its owner gives the check.
  using TRecordCheck = std::function<void(std::span<const uint8_t> Payload, TRecordProof Proof)>;

  // DecideOpen, then Mend.
  void Open(const TRecordCheck& Check = {}, int64_t CountedByTheState = 0);
  // Learns the data files and the index file of the folder and decides the open by the rule
  // above: which records the store holds (reads and counts show them at once) and what Mend
  // writes. Check judges the records that nothing acknowledges (Proven) and the acknowledged
  // ones whose end nothing confirms (Whole); without one, every record passes.
  // CountedByTheState: the records the saved state counts, which acknowledge the first that
  // many records of the walk whatever the index holds; StateFile: that state's file, named
  // when the open stops on it. Changes no file; raises, naming the files, when the open must
  // stop.
  void DecideOpen(const TRecordCheck& Check = {}, int64_t CountedByTheState = 0,
                  const std::string& StateFile = {});
  // Writes what DecideOpen decided: the bytes to cut kept aside (a file for each data file
  // cut), then the index, then the cuts from the last data file down to the one that holds
  // the cut point, each synced before the next. The first append does so too.
  void Mend();
  // What DecideOpen decided and Mend has not written, as text; empty when none.
  std::string Unmended() const;
  // What Mend has written since DecideOpen, as text; empty when nothing.
  std::string Mended() const;
  // Tests: called with the name of each step of a mend once it is on disk ("kept aside" for
  // each kept-aside file, "index written", "cut" for each data file truncated); what it raises
  // stops the mend there. Process-wide.
  static void SetMendStepHook(std::function<void(const std::string& Step)> Hook);
  // Runs the mend step hook (the facade's own steps too).
  static void MendStepDone(const std::string& Step);
  // Closes every open file; a later operation opens what it needs again.
  void Close();

  int64_t Count() const;
  // Count as last published, read without the store's monitor: never a wait. It is published
  // once the records it counts can be read (after an append's entries, an open's decision),
  // so it never counts a record a read would not find.
  int64_t HeldCount() const noexcept { return FHeldCount.load(std::memory_order_acquire); }
  TIndexIn IndexIn() const { return FIndexIn; }
  void SetIndexIn(TIndexIn Value) { FIndexIn = Value; }
  const std::string& DataPath() const { return FDataPath; }

  // A raw batch: records with their prefixes, back to back. A batch whose prefixes do not
  // tile it exactly raises ERangeError and writes nothing.
  void AppendRawData(std::span<const uint8_t> RawData);
  // One record per element; the store adds each prefix.
  void AppendData(const std::vector<TBytes>& Data);

  // The payload of record Index, without its prefix.
  TBytes Read(int64_t Index);
  // The Count records from Index on, with their prefixes, back to back.
  TBytes ReadRawData(int64_t Index, int64_t Count);
  // The same records as payloads, one element each.
  std::vector<TBytes> ReadData(int64_t Index, int64_t Count);
  // Records from Index on, with their prefixes, until their running total exceeds Size
  // (the record that crosses it included), or all the rest.
  TBytes ReadRawSize(int64_t Index, uint64_t Size);

 private:
  struct TIndexFile {
    std::string FileName;  // empty until the index file exists or is named
    int64_t DataOffset = 0;
    int64_t Size = 0;
    int Fd = -1;
  };

  // What an open decides to cut: data file File from offset From to its end.
  struct TCut {
    size_t File = 0;
    int64_t From = 0;
  };
  // The whole entries of the index file, read in large chunks as they are asked for (best
  // in rising order).
  class TEntries {
   public:
    TEntries() = default;
    ~TEntries();
    TEntries(const TEntries&) = delete;
    TEntries& operator=(const TEntries&) = delete;
    void Open(const std::string& Path, int64_t Offset, int64_t Count);
    size_t size() const { return FCount; }
    TIndexData operator[](size_t k) {
      // The walk asks for every entry in turn: the buffered chunk answers without a call.
      if (k - FFirst < FBuffer.size()) return FBuffer[k - FFirst];
      return Load(k);
    }

   private:
    TIndexData Load(size_t k);
    int FFd = -1;
    std::string FPath;
    int64_t FOffset = 0;
    size_t FCount = 0;
    std::vector<TIndexData> FBuffer;
    size_t FFirst = 0;
  };
  // The index file as DecideOpen found it.
  struct TIndexRead {
    std::string Unusable;   // why no entry can be trusted (missing, or a torn header)
    std::string BadHeader;  // a damaged header before whole entries: the index is written again
    std::string Torn;      // an entry cut short at the end of the file, which is dropped
    TEntries Entries;      // its whole entries
  };
  // The records the length prefixes lead to, file by file from each header.
  struct TWalk {
    std::vector<TIndexData> Records;
    std::vector<int64_t> Ends;    // of each data file's walk
    std::vector<size_t> Firsts;   // the first record of each data file, and the count at the end
    int64_t Matched = 0;          // the first records that are the entries of their numbers
    // The length prefix of record p.
    uint32_t Length(size_t p) const {
      const TIndexData& r = Records[p];
      const int64_t end = p + 1 < Records.size() && Records[p + 1].DataNum == r.DataNum
                              ? Records[p + 1].DataOffset
                              : Ends[static_cast<size_t>(r.DataNum)];
      return static_cast<uint32_t>(end - r.DataOffset - 4);
    }
  };

  // The entries placed on the walk.
  struct TPlacement {
    bool Lead = true;                // entry k names record k of the walk, for every entry
    int64_t Named = 0;               // the whole entries
    int64_t LastNamed = -1;          // the last record of the walk an entry names
    std::vector<bool> NamedRecords;  // where the entries do not lead: the records an entry names
    std::string Differs;             // where they do not lead: where the first entry differs
    bool Names(int64_t p) const { return Lead ? p < Named : NamedRecords[static_cast<size_t>(p)]; }
  };
  // What acknowledges a record of the walk.
  enum class TAck : uint8_t {
    Entry,       // its own entry names it
    LaterEntry,  // no entry names it, but one names a later record (the store appends in order)
    State,       // the saved state counts it, and no entry names it
    Nothing,     // nothing: it may be an append a crash left part-written
    ZeroRecord,  // an entry an earlier release wrote over zeros at the end: cut with its entry
  };
  // The classification of the walk: for each record, what acknowledges it and whether its
  // end is confirmed (the witness that acknowledges it acknowledges the next record of its
  // file too: the next entry names the record that begins there, or the saved state counts
  // it; a later entry confirms no end). Where the entries lead the walk, the class changes
  // only at a few places (a data file's first record, the entries' end, the state's count,
  // the zero records), so the rule's pass visits runs of records, not each one.
  class TClassification {
   public:
    TClassification(const TWalk& walk, const TPlacement& placement, int64_t counted, int64_t zeroRecordsFrom);
    TAck By(int64_t p) const {
      return p >= FZeroFrom                ? TAck::ZeroRecord
             : FPlacement.Names(p)         ? TAck::Entry
             : p < FCounted                ? TAck::State
             : p <= FPlacement.LastNamed   ? TAck::LaterEntry
                                           : TAck::Nothing;
    }
    bool EndConfirmed(int64_t p) const {
      const size_t i = static_cast<size_t>(p);
      if (p + 1 >= FWalked || FWalk.Records[i + 1].DataNum != FWalk.Records[i].DataNum) return false;
      return (By(p) == TAck::Entry && By(p + 1) == TAck::Entry) || p + 1 < FCounted;
    }
    // The first record after p whose class or data file may differ from p's.
    int64_t RunEnd(int64_t p) const {
      if (!FPlacement.Lead) return p + 1;
      return *std::upper_bound(FBounds.begin(), FBounds.end(), p);
    }
    int64_t Counted() const { return FCounted; }

   private:
    const TWalk& FWalk;
    const TPlacement& FPlacement;
    int64_t FWalked, FCounted, FZeroFrom;
    std::vector<int64_t> FBounds;  // where the entries lead: every place a run may end, rising
  };

  void LoadFiles();
  void ReadIndexFile(TIndexRead& Result) const;
  // The files the open cannot read as data files, as text for a stop; empty when none.
  std::string UnreadableFiles() const;
  std::string UnreadableList() const;
  // Stops the open where entry k names a data file that is not there, or an offset at or
  // past the end of its data file.
  void StopWhereTheEntryNamesMissingData(int64_t k, const TIndexData& entry) const;
  TWalk WalkDataFiles(TEntries& entries);
  // Places the entries on the walk; stops where an entry proves a record the walk does not
  // reach (the data is damaged).
  TPlacement PlaceEntries(TEntries& entries, const TWalk& walk);
  // Stops the open: the saved state counts more records than the data files lead to.
  [[noreturn]] void StopOnTheStatesCount(const TIndexRead& index, const TPlacement& placement, const TWalk& walk,
                                         int64_t counted, const std::string& StateFile) const;
  // Where the records begin that an earlier release made of zeros at the end of the store
  // (each shorter than a type code and named by an entry, only zeros after them, no record in
  // a later file, none counted by the saved state); the walk's count when there are none.
  int64_t ZeroRecordsFrom(const TWalk& walk, const TPlacement& placement, int64_t counted);
  // Applies the rule to the classified walk: stops unless each acknowledged record whose end
  // nothing confirms is whole; returns how many records are kept (those before the first
  // that nothing acknowledges and that does not prove itself, logged).
  int64_t ApplyTheRule(const TRecordCheck& Check, TEntries& entries, const TWalk& walk,
                       const TClassification& classes);
  // The number of the entry that names record p at place, for a stop's line.
  static int64_t EntryNaming(TEntries& entries, const TIndexData& place, int64_t p);
  // Why the index is written again; empty when it holds exactly the kept records.
  std::string RebuildReason(const TIndexRead& index, const TPlacement& placement,
                            const TClassification& classes, int64_t kept) const;
  // The kept records by what acknowledges them, as text for the rebuild's line.
  static std::string KeptByKind(const TClassification& classes, int64_t kept);
  // What is cut once the first kept records of the walk end; sets each data file's End.
  std::vector<TCut> CutsAfter(const TWalk& walk, int64_t kept);
  // The payload of the record at place (length len), as the check takes it.
  TBytes PayloadAt(const TIndexData& place, uint32_t len);
  // Raises the open's stop for the record at place unless Check takes it as proof asks.
  void StopUnlessTheCheckTakesIt(const TRecordCheck& Check, const TIndexData& place, uint32_t len, TRecordProof proof,
                                const std::string& why);
  // Whether bytes [from, to) of the data file are all zero.
  bool ZerosOnly(TDataFile& file, int64_t from, int64_t to);
  // Writes bytes into a new kept-aside file beside the store (or one a stopped mend left
  // with a prefix of them), synced; its path.
  std::string KeepAside(const TDataFile& file, int64_t from, std::span<const uint8_t> bytes);
  void ReplaceIndex(std::span<const TIndexData> entries);
  void RemoveIndexTemps();
  bool OpenIndex();
  TDataFile& GetAppendFile();
  TDataFile& NewDataFile();
  int DataFd(TDataFile& file);
  void AppendBatch(std::span<const uint8_t> batch, const std::vector<int64_t>& positions);
  const TIndexData& Entry(int64_t I) const;
  // End (data file number and offset) of record I: the start of the next record in the
  // same file, or the end of the last record of its file.
  TIndexData RecordEnd(int64_t I) const;
  TBytes ReadRawRange(const TIndexData& Start, const TIndexData& End);
  // Raises unless raw is records Index to Index + Count - 1 back to back, each length
  // prefix spanning exactly its record as the index places it.
  void CheckPrefixes(std::span<const uint8_t> raw, int64_t Index, int64_t Count) const;
  void CloseFiles() noexcept;
  // Publishes Count() as HeldCount(); under the monitor, after every change of the records held.
  void PublishCount() noexcept;

  std::string FDataPath;
  std::vector<TDataFile> FDataFiles;
  TIndexFile FIndexFile;
  TIndexIn FIndexIn = TIndexIn::Disk;
  std::vector<TIndexData> FIndex;        // every entry of the index file
  std::atomic<int64_t> FHeldCount{0};    // Count(), published by PublishCount
  std::vector<std::string> FIndexTemps;  // files left by a stopped index rebuild
  std::string FRebuildReason;            // why Mend writes the index file; empty: it does not
  std::string FRebuildKept;              // the records it holds by what acknowledges them, as text
  std::vector<TCut> FCuts;               // what Mend cuts (and keeps aside first)
  std::vector<std::string> FMended;      // what Mend wrote since DecideOpen
  std::vector<std::string> FUnreadable;  // files that look like data files the open cannot read
  // Of those, the ones with bytes after a store header: the number the header gives, as text.
  std::vector<std::pair<int64_t, std::string>> FUnreadableHolding;
  int FLockFd = -1;
};

// The full path of a new 8-hex-digit name not yet taken in Path.
std::string NewFileName(const std::string& Path);

}  // namespace veltra
