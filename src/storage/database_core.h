#pragma once

// TDatabase: the append-only record store of the ledger. One folder holds any number of
// data files (records back to back, each a 32-bit little-endian length and that many
// bytes) and one index file (a 16-byte entry per record: data file number and offset).
// Record i of the store is the ledger record with index i.
//
// Durability: an append writes its records whole and syncs them before it writes and
// syncs their index entries; it returns only when both are on disk.
//
// The data files are the truth; the index is a derived list of where their records begin.
// Opening walks the length prefixes of every data file from its header (a prefix below
// MinRecordLength is a record only where the index proves it) and holds the walk against
// the index. Since an append syncs its records before it writes their entries, an entry
// that lies inside a data file proves a complete record there:
// - the walk keeps every record the index proves: an index that does not match it (missing,
//   torn, shifted, stale) is rebuilt from the walk, and bytes after the walk's end in the
//   last data file that holds records (an incomplete record, zeros) are what an append
//   left when it stopped, and are cut;
// - the walk stops short of a record the index proves, or runs over one: the data is
//   damaged, and the open stops naming the data file and the offset.
// What no walk can place (two index files, data files not numbered 0 to n - 1, a data file
// header other than the store writes, an incomplete record before a later file's records)
// stops the open with the files named. An open that stops changes no file, and the mends
// it decides reach the files only at Mend, which the ledger facade calls once the state
// has replayed on the mended store. Range reads check the prefixes they return against the
// index.
// The folder is locked (flock) for the life of the object, so a second process fails at
// once.

#include <cstdint>
#include <string>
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

  // Stores the folder and creates it with any missing parents; takes the folder's lock
  // (fails at once with a clear message when another process holds it).
  explicit TDatabase(const std::string& DataPath);
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  // Prove, then Mend.
  void Open();
  // Learns the data files and the index file of the folder and proves the index against
  // the data files: decides the mends (an index rebuilt from the data files, the bytes an
  // append left after the last record to cut), which reads and counts show at once, but
  // changes no file. Raises, naming the files, when the data files are damaged or cannot
  // be placed.
  void Prove();
  // Writes the mends that Prove decided; the first append does so too.
  void Mend();
  // The mends that Prove decided and Mend has not written, as text; empty when none.
  std::string Unmended() const;
  // Closes every open file; a later operation opens what it needs again.
  void Close();

  int64_t Count() const;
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

  void LoadFiles();
  // Walks the data files, holds the walk against the index and decides the mends.
  void CheckAndRepair();
  // Writes entries as the new index file under the index's name (a new name when there is
  // none): temporary file, sync, rename, sync of the folder.
  void ReplaceIndex(const std::vector<TIndexData>& entries);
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

  std::string FDataPath;
  std::vector<TDataFile> FDataFiles;
  TIndexFile FIndexFile;
  TIndexIn FIndexIn = TIndexIn::Disk;
  std::vector<TIndexData> FIndex;        // every entry of the index file
  std::vector<std::string> FIndexTemps;  // files left by a stopped index rebuild
  std::string FRebuildReason;            // why Mend rebuilds the index file; empty: it does not
  int64_t FCutFile = -1;                 // the data file Mend cuts at its End, or -1
  int FLockFd = -1;
};

// The full path of a new 8-hex-digit name not yet taken in Path.
std::string NewFileName(const std::string& Path);

}  // namespace veltra
