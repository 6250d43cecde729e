#pragma once

// The open's decision: a pure function of what the scan found (database_scan.h) and the
// record check the store's owner gives. It reads no file and logs nothing; the open logs the
// lines it returns and the mend carries out its steps.
//
// The rule, in one place:
// - what acknowledges each record of the walk: its index entry (an append syncs its records
//   before it writes their entries), a later entry (the store appends in order), the saved
//   state's count, or nothing; and whether its end is confirmed (its entry and the entry of
//   the next record of its file: no count tells where a record ends);
// - an acknowledged record is kept whole, or the open stops: one whose end nothing confirms
//   must be whole (TRecordProof::Whole); entries that name a missing data file, an offset at or
//   past the end of their data file, or a place the walk does not reach, and a saved state
//   that counts more records than the data files lead to, stop the open (one line naming the
//   files and offsets, the state's file and own count);
// - the records nothing acknowledges are kept while they prove themselves
//   (TRecordProof::Proven); from the first that does not (or the first incomplete one)
//   everything is cut as what a stopped append left, and kept aside first by the mend;
// - records of 0 bytes at the end of the store, each named by its entry, with nothing but
//   zeros after them, are cut with their entries, in the form an earlier release wrote them
//   (it indexed every 4 zero bytes as such a record, so fewer than 4 zero bytes follow one such
//   record alone: more, and it is as well an acknowledged record overwritten with zeros);
// - an index entry that names no record of its number, between entries that name the records
//   of theirs (or last, after one), is damaged: it still acknowledges the record of its number;
// - where no entry names another record of the walk nor a place the data files lost, the damage
//   is the index's alone: the open keeps every record the walk holds, entries past it acknowledge
//   nothing, and a damaged entry acknowledges the record of its number (where it is changed past
//   telling, only a whole one that is no copy of a record before it);
// - a file named as the store names its files (8 hex digits) that holds more than a header is
//   a data file, the index (its signature damaged, its first entry that of record 0), or the
//   open stops naming it;
// - the index is written again from the walk unless it holds exactly the kept records.
// What no walk can place (two index files, data files not numbered 0 to n - 1, a data file
// header other than the store writes, a file with a data file's header but not its signature
// that holds bytes and gives the next data file's number, an incomplete record before a later
// file's records) stops the open with the files named.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/database_scan.h"

namespace veltra {

// What the open asks of a record. A record an entry (or the saved state) acknowledges must be
// Whole: the store took it as it is, and a node that follows another takes its upstream's
// records without checking their signatures, so only its length can be wrong. A record no
// entry acknowledges may be an append that a crash left part-written: it is kept only when it
// is Proven (whole, its signature verifies, and it repeats no record before it byte for byte).
// A record under an entry changed past telling, which may be no entry at all, is kept only when
// it is Unrepeated (whole, and it repeats no record before it: a copy in an extra data file is
// no record the store appended there).
enum class TRecordProof : uint8_t { Whole, Proven, Unrepeated };

// Raises, saying why, unless the record at Place (a walked record, Length its prefix) is a
// record as Proof asks. An empty check takes every record.
using TFrameCheck = std::function<void(const TIndexData& Place, uint32_t Length, TRecordProof Proof)>;

// Data file File (its number) is cut from offset From to its end.
struct TCut {
  size_t File = 0;
  int64_t From = 0;
};

// One step of a mend, in the order the mend writes them: each cut's bytes kept aside (in cut
// order), the files a stopped index rebuild left removed, the files named as the store names
// its files that hold fewer bytes than a signature removed (a kill right after a file was
// created leaves one), the index written, then the cuts from the last data file down to the
// one that holds the cut point.
struct TMendStep {
  enum class TKind : uint8_t { KeepAside, RemoveIndexTemp, RemoveEmpty, WriteIndex, Cut };
  TKind Kind = TKind::KeepAside;
  size_t Item = 0;  // the cut (KeepAside, Cut), the index temp (RemoveIndexTemp) or the empty file (RemoveEmpty)
};

struct TOpenDecision {
  std::string Stop;                 // the open stops with this line; nothing below holds then
  std::vector<std::string> Errors;  // lines for the log, in order (also before a stop)
  std::vector<size_t> DataFiles;    // the scan's files that are the data files, by number
  int64_t IndexFile = -1;           // the scan's file that is the index, or -1
  bool IndexHeaderAnew = false;     // no data file: the first append writes the index header anew
  int64_t Kept = 0;                 // the first records of the walk the store holds
  std::vector<int64_t> Ends;        // of each data file's kept records
  std::vector<TCut> Cuts;           // in rising order of data file
  std::vector<size_t> Empty;        // the scan's files the mend removes: they hold nothing
  std::string RebuildReason;        // why the index is written again; empty: it is not
  std::string RebuildKept;          // the records it holds by what acknowledges them, as text
  std::vector<TMendStep> Steps;
};

TOpenDecision DecideOpen(const TStoreScan& Scan, const TFrameCheck& Check);

}  // namespace veltra
