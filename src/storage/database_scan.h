#pragma once

// The scan of a record store's folder: what the open finds, read into a plain description
// before anything is decided (database_decide.h) or written (the mend). It judges nothing but
// how the length prefixes frame the records of each file that carries the data file signature.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/app_types.h"

namespace veltra {

// Header of every data file and of the index file: the first 1024 bytes.
struct TFileHeader {
  static constexpr size_t Size = 1024;
  // Its fields (signature, data offset, number) take the first bytes; zeros follow.
  static constexpr size_t FieldsSize = 20;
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

// One entry of the index file, and the place of a record: data file number and offset.
struct TIndexData {
  static constexpr size_t Size = 16;

  int64_t DataNum = 0;
  int64_t DataOffset = 0;

  static TIndexData Create(int64_t DataNum, int64_t DataOffset) { return TIndexData{DataNum, DataOffset}; }
  bool operator==(const TIndexData&) const = default;
};

// The store's names and sizes on disk, in one place.
struct TStoreLayout {
  // A data file takes no further batch once its size exceeds this many bytes.
  static constexpr int64_t MaxDataFileSize = 52428800;
  // A rebuilt index is written under the index file's name with this suffix, synced and
  // renamed over it; the open skips such a file and removes one left by a stopped rebuild.
  static constexpr const char* IndexTempSuffix = ".new";
  // The shortest record a walk of the data files takes without an index entry that proves
  // it: a record begins with its 2-byte type code.
  static constexpr uint32_t MinRecordLength = 2;
  // Bytes cut from a data file are kept in "<prefix><data file name>-at-<offset>" (with
  // "-<n>" when that name holds other bytes). The open never reads such a file, and the
  // state cache's files ("cache...") never take such a name.
  static constexpr const char* KeptAsidePrefix = "cut-from-";
  // No record of a data file lies at this offset or past it (a data file takes no batch past
  // MaxDataFileSize): an index entry that names no data file and an offset out of this reach
  // is no entry the store wrote, nor one a changed byte made of one.
  static constexpr int64_t OffsetsBelow = int64_t{1} << 40;
};

// Place order: by data file number, then offset.
inline bool PlaceBefore(const TIndexData& a, const TIndexData& b) {
  return a.DataNum != b.DataNum ? a.DataNum < b.DataNum : a.DataOffset < b.DataOffset;
}

// Whether a file's name is one the store gives its data and index files (8 hex digits).
bool IsStoreFileName(const std::string& Name);

// A file of the folder as found.
struct TScannedFile {
  std::string Name;  // full path
  int64_t Size = 0;
  TFileHeader Header;  // from its first bytes (missing bytes zero)
};

// A file with the data file signature and a whole header, walked from its data offset (when
// that is the offset the store writes).
struct TScannedDataFile {
  size_t File = 0;           // in TStoreScan::Files
  int64_t End = 0;           // where the walk of its records stopped
  bool PrefixAtEnd = false;  // 4 bytes are there: the length prefix where the walk stopped
  uint32_t EndPrefix = 0;
  bool ZerosAfterEnd = true;  // bytes from End to the end of the file are all zero
};

// The length prefix found where an entry that names no walked record points into a data file.
// Where the entry names no place in a walked file's records but would with one byte of it zero
// (a byte the store's entries never set: the number's high bytes, the offset's top bytes), the
// prefix is read at that place (Place differs from the entry).
struct TEntryPrefix {
  int64_t Entry = 0;
  bool Whole = false;  // the file holds 4 bytes there
  uint32_t Prefix = 0;
  TIndexData Place;  // where it was read
};

// Everything the open's decision reads.
struct TStoreScan {
  std::string Path;
  std::vector<TScannedFile> Files;        // by name; not kept-aside files nor index temps
  std::vector<std::string> IndexTemps;    // files a stopped index rebuild left
  std::vector<std::string> KeptAside;     // files an earlier open kept cut bytes in
  std::vector<size_t> IndexFiles;         // the files with the index signature
  // Where no file has the index signature: the one file named as the store names its files,
  // with neither signature, whose first entry is the place of the store's first record (data
  // file 0, right after its header), as an index's first entry always is; or -1.
  int64_t UnsignedIndex = -1;
  // The entries of the last index file listed (or of the unsigned index) (all of them, whatever they hold), and the bytes
  // of an entry cut short at its end.
  std::vector<TIndexData> Entries;
  int64_t IndexTornBytes = 0;
  // The walked files, by the number their headers give, and the records the length prefixes
  // lead to, in place order: a short prefix (below MinRecordLength) is taken only where the
  // entry of its number names it and the next entry of its file begins at its end. The first
  // Matched records are the entries of their numbers and are not held twice (a whole index
  // holds the walk of a large store once); the rest are in WalkTail.
  std::vector<TScannedDataFile> DataFiles;
  int64_t Matched = 0;
  std::vector<TIndexData> WalkTail;
  std::vector<size_t> Firsts;  // the first record of each walked file, and the count at the end
  size_t Walked() const { return static_cast<size_t>(Matched) + WalkTail.size(); }
  const TIndexData& Record(size_t p) const {
    return p < static_cast<size_t>(Matched) ? Entries[p] : WalkTail[p - static_cast<size_t>(Matched)];
  }
  // The first record of the walk not before place, and the first after it (Walked() when none).
  size_t LowerBound(const TIndexData& place) const;
  size_t UpperBound(const TIndexData& place) const;
  // From entry Matched on, for each entry that names no walked record and points inside a
  // walked file's records: the prefix there.
  std::vector<TEntryPrefix> EntryPrefixes;
  // The saved state: how many records it counts and its file.
  int64_t CountedByTheState = 0;
  std::string StateFile;
};

// Reads the folder. Raises only where a file cannot be read.
TStoreScan ScanStore(const std::string& Path, int64_t CountedByTheState, const std::string& StateFile);

}  // namespace veltra
