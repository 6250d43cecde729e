#pragma once

// TDatabase: the append-only record store of the ledger. One folder holds any number of
// data files (records back to back, each a 32-bit little-endian length and that many
// bytes) and one index file (a 16-byte entry per record: data file number and offset).
// Record i of the store is the ledger record with index i.
//
// Durability: an append writes its records whole and syncs them before it writes and
// syncs their index entries; it returns only when both are on disk.
//
// The open reads the folder (ScanStore, database_scan.h), decides from what it found
// (DecideOpen, database_decide.h: which records the store holds and what the mend writes, or
// the one line it stops with) and writes that decision step by step (Mend,
// database_mend.cpp): each kept-aside file, the index, then the cuts from the last data file
// down to the one that holds the cut point, each synced and reported to the mend step hook,
// so that every prefix of the steps leaves a store from which the next open decides the same
// mend. Range reads check the prefixes they return against the index.
// The folder is locked (flock) for the life of the object, so a second process fails at
// once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/app_types.h"
#include "storage/database_decide.h"
#include "storage/database_scan.h"

namespace veltra {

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
  static constexpr int64_t MaxDataFileSize = TStoreLayout::MaxDataFileSize;
  static constexpr const char* IndexTempSuffix = TStoreLayout::IndexTempSuffix;
  static constexpr uint32_t MinRecordLength = TStoreLayout::MinRecordLength;
  static constexpr const char* KeptAsidePrefix = TStoreLayout::KeptAsidePrefix;

  // Stores the folder and creates it with any missing parents; takes the folder's lock
  // (fails at once with a clear message when another process holds it).
  explicit TDatabase(const std::string& DataPath);
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  using TRecordProof = veltra::TRecordProof;
  // Raises, saying why, unless Payload (a record without its length prefix) is a record as
  // Proof asks (Unrepeated asks for a whole one). The store knows no record types: its owner
  // gives the check; whether a record repeats one before it, the store finds itself.
  using TRecordCheck = std::function<void(std::span<const uint8_t> Payload, TRecordProof Proof)>;

  // DecideOpen, then Mend.
  void Open(const TRecordCheck& Check = {}, int64_t CountedByTheState = 0);
  // Scans the folder and decides the open by the rule of database_decide.h: which records the store holds (reads and counts show them at once) and what Mend
  // writes. Check judges the records that nothing acknowledges (Proven), those under an entry
  // changed past telling (Unrepeated) and the acknowledged ones whose end nothing confirms
  // (Whole); without one, every record passes.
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
  // The payloads of the records at Indexes, in that order, as Read gives them. The monitor
  // is held only while their places are looked up; the records are read outside it (a
  // stored record never changes), so that threads reading at once do not wait for one
  // another.
  std::vector<TBytes> ReadRecords(std::span<const int64_t> Indexes);
  // ReadRecords reads records asked one after another that lie back to back in one data
  // file with one read, of at most this many bytes (a record longer alone is read alone).
  static constexpr int64_t ReadRunBytes = 1 << 20;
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

  // Takes the files and the kept records the decision names.
  void TakeDecision(TStoreScan& scan, TOpenDecision& decision);
  // Carries out one step of the mend.
  void MendStep(const TMendStep& step);
  // Writes bytes into a new kept-aside file beside the store (or one a stopped mend left
  // with a prefix of them), synced; its path.
  std::string KeepAside(const TDataFile& file, int64_t from, std::span<const uint8_t> bytes);
  void ReplaceIndex(std::span<const TIndexData> entries);
  // Removes a file a stopped step left, which holds nothing of the store.
  void RemoveLeftFile(const std::string& name, const std::string& why);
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
  // Held shared by ReadRecords while it reads outside the monitor, alone while the data
  // files are closed: a read never meets a closed file. Taken under the monitor only.
  std::shared_mutex FFilesGate;
  TIndexFile FIndexFile;
  TIndexIn FIndexIn = TIndexIn::Disk;
  std::vector<TIndexData> FIndex;        // every entry of the index file
  std::atomic<int64_t> FHeldCount{0};    // Count(), published by PublishCount
  std::vector<std::string> FIndexTemps;  // files left by a stopped index rebuild
  std::vector<std::string> FEmptyFiles;  // files named as the store's that hold nothing
  TOpenDecision FDecision;               // what the open decided (its steps from FNextStep on are not written)
  size_t FNextStep = 0;
  std::vector<std::string> FAside;       // the kept-aside file of each cut, once written
  std::vector<std::string> FMended;      // what Mend wrote since DecideOpen
  int FLockFd = -1;
};

// The full path of a new 8-hex-digit name not yet taken in Path.
std::string NewFileName(const std::string& Path);

}  // namespace veltra
