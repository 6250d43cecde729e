// The open's rule at scale: the scan and the decision of the store's open over generated
// folders, a hundred thousand a run. A seeded generator lays out data/ as the store writes it
// (one to four data files through a small roll-over size, a root's records or a follower's,
// whose unsigned records carry zeros or a wrong signature), then puts on it what crashes and
// disks leave: a kill inside the last append's data or index write, a new data file left empty
// or torn, damage at any byte of any header (flipped, zeroed, torn), index entries cut, torn,
// changed or zeroed, zero or garbage tails, a leftover index temp file, length prefixes that
// reframe records in step (two merged, one split on a real boundary) or out of step, bytes
// changed in place (signatures made wrong, not zero), zeros, cut or missing data files, an
// extra data file repeating earlier records, and a saved state none, behind, level, ahead,
// damaged or of another ledger (at this level: the count it gives). The files go to a memory
// folder; ScanStore and DecideOpen run on it with a record check that knows the ledger's
// records: whole when the payload is one of them, proven when that record's signature verifies
// (icons carry none).
//
// The oracle states the rule, not the code:
//   - acknowledged: the records the index's entries name (the entries the appends wrote that
//     are still in the index file and not zeros, whatever its header says: a damaged header or
//     entry still acknowledges by number), and the records a genuine saved state counts;
//   - the open must open where nothing up to the end of the last acknowledged record changed
//     (the data files before it as written, every acknowledged record as appended), every data
//     file is there with its header, no two files claim one number, and the saved state is none
//     or the ledger's own: damage confined to the index, to what lies past the acknowledged
//     records, or to nothing; elsewhere a stop is accepted, as one line;
//   - an open keeps a prefix of the appended records, each where it was appended (bytes changed
//     in place aside: the store cannot see inside a record) or a copy of it, holding every
//     acknowledged record;
//   - where the rule cannot be met, the oracle says so: zeros in the index's entries acknowledge
//     nothing (a crash that extends a file leaves zeros where no entry was written), but zeros
//     (or a zeroed entry, or bytes past a cut) that changed bytes made a record's entry but for
//     one byte are that entry changed, and, where the data files lost that record, so are ones
//     two bytes from it or in the form the store writes (an entry changed twice, a lost
//     record's entry: no reader tells them apart); a missing
//     data file's place taken by a file of its number, whose records nothing acknowledges and
//     which prove themselves without repeating a kept record, is a data file as the store's own
//     would be, and so are the whole records of the ledger it holds where entries acknowledge
//     records (acknowledged records may repeat, as icons do); a data file before others cut on a record's end is one that ended there (only
//     the roll-over size, which the generator makes small, would tell), so the generator cuts
//     inside records; a data file whose header's fields were zeroed and that the open takes
//     for the index (cut inside its first record, or holding zeros, it reads as an index whose
//     fields were zeroed and whose entries are garbage or zeros, which opens) is lost as a data
//     file, and a file numbered as it beside it stands in its place as for a missing one;
//   - after an open, the mend and one appended record: the next open finds the same records and
//     the new one after them, at the next number, nothing to mend, every byte cut kept aside,
//     and no file named as the store names its files beside the store (a file left there holds
//     records numbered as the new one, or is named at every start).
// VELTRA_PROPERTY_CASES sets the count (a long run: VELTRA_PROPERTY_CASES=1000000
// build/release/bin/veltra_storage_tests --gtest_filter='OpenRule.*'), VELTRA_PROPERTY_FIRST
// the first seed (unset: the day's window, printed), VELTRA_PROPERTY_SEED runs one case and
// prints what it generated. Every seed a run finds breaking the rule joins the table of named
// cases (OpenRuleSeeds), with the fault it shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ledger/blockchain_transactions.h"
#include "ledger/blockchain_data.h"
#include "storage/blockchain_cache.h"
#include "storage/database_core.h"
#include "storage/database_decide.h"
#include "storage/database_scan.h"
#include "support/ledger_generator.h"
#include "support/temp_dir.h"
#include "unit/storage/open_property_support.h"

namespace veltra::test::open_rule {

namespace fs = std::filesystem;
using open_support::FlipByte;
using open_support::HeaderImage;
using open_support::HexName;
using open_support::Pick;

// ---- limits of the generator -------------------------------------------------------------

// A store: up to MaxAppended records in up to MaxRuleDataFiles data files.
constexpr size_t MaxRuleDataFiles = 4;
constexpr int64_t MaxAppended = 36;
// The ledger: records from the ledger generator, then icons and four-reward validations taking
// turns. A store holds at most MaxAppended of them; the rest are the records appended after an
// open and those a state of a longer ledger counts.
constexpr uint64_t RuleLedgerSeed = 7;
constexpr int64_t RuleGenerated = 44;
constexpr int64_t RuleLedgerRecords = 52;
// An append writes 1 to MaxRuleBatch records.
constexpr int64_t MaxRuleBatch = 4;
// Every RuleFollowerShare-th record of the follower's ledger is unsigned: zeros or a wrong
// signature, in turn.
constexpr size_t RuleFollowerShare = 3;
// Damage events a case: up to this many to the data files, and to the index.
constexpr int64_t MaxDataDamages = 2;
constexpr int64_t MaxIndexDamages = 2;
// Threads that share the seeds, and the cases of a run when VELTRA_PROPERTY_CASES does not say
// (a share under the sanitizers).
constexpr int64_t RuleWorkers = 2;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t DefaultRuleCases = 10000;
#else
constexpr int64_t DefaultRuleCases = 100000;
#endif
constexpr int64_t HeaderSize = static_cast<int64_t>(TFileHeader::Size);
constexpr int64_t EntrySize = static_cast<int64_t>(TIndexData::Size);

using TImage = std::map<std::string, std::string>;  // file name -> bytes

std::string_view PayloadOf(const TBytes& raw) {
  return {reinterpret_cast<const char*>(raw.data()) + 4, raw.size() - 4};
}

// A ledger and what the record check knows of it: every payload of it, and whether its
// signature verifies.
struct TRuleLedger {
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<TBytes> Records;  // raw, with their prefixes
  std::unordered_map<std::string, bool, THash, std::equal_to<>> Proves;

  // Whole: one of the ledger's records; Proven: and its signature verifies.
  void Check(std::string_view payload, TRecordProof proof) const {
    const auto found = Proves.find(payload);
    if (found == Proves.end()) throw ERangeError("not a record of the ledger");
    if (proof == TRecordProof::Proven && !found->second) throw ERequireException("wrong sign", 0);
  }
};

// The root's ledger (every record signed) and the follower's, built once.
struct TRuleLedgers {
  TRuleLedger Root, Follower;
  static const TRuleLedgers& Get() {
    static const TRuleLedgers ledgers;
    return ledgers;
  }
  const TRuleLedger& Of(bool follower) const { return follower ? Follower : Root; }

 private:
  TRuleLedgers() {
    TTempDir dir("veltra-open-rule-ledger");
    {
      TLedgerGenerator generator(dir / "generated", RuleLedgerSeed);
      generator.GrowTo(RuleGenerated);
      Root.Records = open_support::SplitRaw(generator.Ledger());
    }
    Root.Records.resize(static_cast<size_t>(RuleGenerated));
    for (int64_t i = RuleGenerated; i < RuleLedgerRecords; ++i) {
      const uint64_t k = static_cast<uint64_t>(i - RuleGenerated);
      const uint64_t amounts[4] = {1, 2, 3, 4 + k};
      Root.Records.push_back(k % 2 == 0 ? IconRecord(ValidPng())
                                        : Validate40x4Record(TAccount(9200 + k), 1,
                                                             HashFilled(static_cast<uint8_t>(0xB0 + k)),
                                                             TAccount(9300 + k).Address, amounts));
    }
    Follower.Records = Root.Records;
    for (size_t i = 1, turn = 0; i < Follower.Records.size(); i += RuleFollowerShare) {
      TBytes& record = Follower.Records[i];
      const auto at = open_support::SignatureAt(record);
      if (!at) continue;
      // Zeros, or a signature that is wrong but not zero (a byte of it changed).
      if (turn++ % 2 == 0)
        std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(*at), 65, uint8_t{0});
      else
        record[*at + 7] ^= 0x5A;
    }
    for (TRuleLedger* ledger : {&Root, &Follower})
      for (const TBytes& record : ledger->Records) {
        const std::span<const uint8_t> payload(record.data() + 4, record.size() - 4);
        CheckRecord(payload, false);
        bool proves = true;
        try {
          CheckRecord(payload, true);
        } catch (const std::exception&) {
          proves = false;
        }
        ledger->Proves.emplace(std::string(PayloadOf(record)), proves);
      }
  }
};

// ---- a generated case ---------------------------------------------------------------------

// What the generator did, as far as the known faults ask.
struct TFeatures {
  bool DataHeaderDamaged = false;   // a byte of a data file's header (not a torn new file)
  bool IndexSignDamaged = false;    // the index's signature no longer "IDX0" (zeroed included)
  bool IndexDamaged = false;        // any change to the index file or its absence
  bool Reframed = false;            // a length prefix changed (merged, split or out of step)
  bool ZerosToFileEnd = false;      // zeros from a record to the end of its file
  bool ExtraRepeats = false;        // an extra data file with copies of records
  bool ExtraNumberedNext = false;   // an extra data file numbered as the next
};

// The saved state as the open sees it: the count it gives, and whether it is the ledger's own.
struct TStateSeen {
  int64_t Count = 0;
  bool Genuine = true;
  bool OtherLedger = false;  // its hash table holds none of this ledger's records
  int64_t Table = -1;        // a count alone damaged: the records its hash table holds
  std::string File;
};

struct TRuleCase {
  uint64_t Seed = 0;
  bool Follower = false;
  int64_t Appended = 0;
  std::vector<std::string> DataNames;  // the store's data files, by number
  std::string IndexName;
  std::vector<size_t> FileOf;     // data file of each record
  std::vector<int64_t> OffsetOf;  // its offset there
  int64_t EntriesWritten = 0;     // the entries the appends wrote (a kill may leave fewer)
  int64_t EntriesInPlace = INT64_MAX;  // of those, the ones a cut of the index file left in it
  std::vector<bool> EntryZeroed;       // by number: zeroed, and so no witness whatever changed it later
  bool TwoClaimOneNumber = false;  // an extra data file carries the number of one of the store's
  TStateSeen State;
  std::vector<std::string> Written;  // each data file as the appends wrote it (a kill aside)
  TImage Image;  // data/ as the open finds it
  TFeatures Features;
  std::string Description;
};

// The header the store writes for data file number (one image per number, made once).
const std::string& DataHeader(size_t number) {
  static const std::vector<std::string> headers = [] {
    std::vector<std::string> all;
    for (size_t n = 0; n <= MaxRuleDataFiles; ++n) all.push_back(HeaderImage(TFileHeader::DataSign, static_cast<int64_t>(n)));
    return all;
  }();
  return headers.at(number);
}

// The whole header as the store wrote it (fields: the signature, data offset and number alone,
// which say where the file's records are; the rest of the header is zeros no reader reads).
bool HeaderAsWritten(const std::string& file, size_t number, bool fields = false) {
  const size_t n = fields ? 20 : TFileHeader::Size;
  return file.size() >= TFileHeader::Size && file.compare(0, n, DataHeader(number), 0, n) == 0;
}

const std::vector<TBytes>& RecordsOf(const TRuleCase& c) { return TRuleLedgers::Get().Of(c.Follower).Records; }

int64_t LengthOf(const TRuleCase& c, size_t r) { return static_cast<int64_t>(RecordsOf(c)[r].size()); }

// Record r as the data files hold it where it was appended: the file's bytes from its offset,
// or nullopt where the walk of its file cannot reach it as appended (its file missing, its
// header changed, a length prefix on the way changed, or the file ends before it does).
std::optional<std::string_view> AsFramed(const TRuleCase& c, size_t r) {
  const auto file = c.Image.find(c.DataNames[c.FileOf[r]]);
  if (file == c.Image.end()) return std::nullopt;
  const std::string& bytes = file->second;
  if (!HeaderAsWritten(bytes, c.FileOf[r], true)) return std::nullopt;
  const std::vector<TBytes>& records = RecordsOf(c);
  for (size_t q = r + 1; q-- > 0 && c.FileOf[q] == c.FileOf[r];) {
    const size_t at = static_cast<size_t>(c.OffsetOf[q]);
    if (at + records[q].size() > bytes.size() || std::memcmp(bytes.data() + at, records[q].data(), 4) != 0)
      return std::nullopt;
  }
  return std::string_view(bytes).substr(static_cast<size_t>(c.OffsetOf[r]), records[r].size());
}

bool Intact(const TRuleCase& c, int64_t r) {
  if (r >= c.Appended) return false;
  const auto held = AsFramed(c, static_cast<size_t>(r));
  const TBytes& record = RecordsOf(c)[static_cast<size_t>(r)];
  return held && held->size() == record.size() && std::memcmp(held->data(), record.data(), record.size()) == 0;
}

std::string EntryImage(int64_t dataNum, int64_t offset);

// The records the index file's entries acknowledge: up to the last entry the appends wrote that
// is still in it and not zeros, whatever its header says; none where its header is torn.
int64_t AcknowledgedByTheIndex(const TRuleCase& c) {
  const auto index = c.Image.find(c.IndexName);
  if (index == c.Image.end() || static_cast<int64_t>(index->second.size()) < HeaderSize) return 0;
  const int64_t present = (static_cast<int64_t>(index->second.size()) - HeaderSize) / EntrySize;
  int64_t acknowledged = 0;
  for (int64_t k = 0; k < std::min(present, c.Appended); ++k) {
    const char* entry = index->second.data() + HeaderSize + k * EntrySize;
    const std::string written = EntryImage(static_cast<int64_t>(c.FileOf[static_cast<size_t>(k)]), c.OffsetOf[static_cast<size_t>(k)]);
    const bool zeros = std::all_of(entry, entry + EntrySize, [](char b) { return b == 0; });
    const bool zeroed = static_cast<size_t>(k) < c.EntryZeroed.size() && c.EntryZeroed[static_cast<size_t>(k)];
    // Past a cut, only bytes that are the entry as written (a torn one completed by zeros).
    if (k < c.EntriesWritten && !zeroed &&
        (k < c.EntriesInPlace ? !zeros : std::memcmp(entry, written.data(), EntrySize) == 0))
      acknowledged = k + 1;
    // Where the rule cannot be met: an entry the appends did not leave (zeros, a zeroed one, or
    // bytes past a cut) that changed bytes made the record's entry but for one byte is that
    // entry as far as any reader can tell; and where the data files lost that record (and a cut
    // of the index did not tear that entry), so is one with more than one byte that is not zero
    // that they made that entry but for two bytes (its entry changed twice), or an entry of the
    // form the store writes (a data file number up to the next one's, an offset from the
    // header's end below 2^40): the entry of a record lost.
    const int64_t apart = std::inner_product(entry, entry + EntrySize, written.data(), int64_t{0}, std::plus<>(),
                                             std::not_equal_to<>());
    TIndexData found;
    std::memcpy(&found, entry, EntrySize);
    const bool storeForm = EntrySize - std::count(entry, entry + EntrySize, '\0') > 1 && found.DataNum >= 0 && found.DataNum <= static_cast<int64_t>(c.DataNames.size()) &&
                           found.DataOffset >= HeaderSize && found.DataOffset < TStoreLayout::OffsetsBelow;
    const bool twoNonZero = EntrySize - std::count(entry, entry + EntrySize, '\0') > 1;
    const bool lostBefore = !Intact(c, k) && k < c.EntriesInPlace;  // not the entry a cut tore
    if (!zeros && (apart <= 1 || (lostBefore && (storeForm || (apart == 2 && twoNonZero))))) acknowledged = k + 1;
  }
  return acknowledged;
}

int64_t Acknowledged(const TRuleCase& c) {
  return std::max(AcknowledgedByTheIndex(c), c.State.Genuine ? c.State.Count : int64_t{0});
}

// Why a stop is accepted ("" where the open must open): damage up to the end of the last
// acknowledged record (inside a record or between two), a data file missing or its header
// damaged, two files that claim one number, or a state not the ledger's.
std::string StopAccepted(const TRuleCase& c) {
  const int64_t acknowledged = Acknowledged(c);
  for (int64_t r = 0; r < acknowledged; ++r)
    if (!Intact(c, r)) return "acknowledged record " + std::to_string(r) + " is not as appended";
  if (acknowledged > 0) {
    const size_t last = c.FileOf[static_cast<size_t>(acknowledged - 1)];
    for (size_t f = 0; f <= last; ++f) {
      const auto file = c.Image.find(c.DataNames[f]);
      const size_t end = f < last ? c.Written[f].size()
                                  : static_cast<size_t>(c.OffsetOf[static_cast<size_t>(acknowledged - 1)] +
                                                        LengthOf(c, static_cast<size_t>(acknowledged - 1)));
      if (file == c.Image.end() || (f < last && file->second.size() != end) ||
          file->second.compare(0, end, c.Written[f], 0, end) != 0)
        return "data file " + std::to_string(f) + " is damaged before the end of the acknowledged records";
    }
  }
  for (size_t f = 0; f < c.DataNames.size(); ++f) {
    const auto file = c.Image.find(c.DataNames[f]);
    if (file == c.Image.end()) return "data file " + std::to_string(f) + " is missing";
    if (!HeaderAsWritten(file->second, f))
      return "the header of data file " + std::to_string(f) + " is damaged";
  }
  if (c.TwoClaimOneNumber) return "two data files claim one number";
  if (!c.State.Genuine && c.State.Count > 0) return "the saved state is not the ledger's";
  return "";
}

std::string EntryImage(int64_t dataNum, int64_t offset) {
  const TIndexData entry{dataNum, offset};
  return std::string(reinterpret_cast<const char*>(&entry), sizeof(entry));
}

// The store as the appends wrote it.
void LayOutStore(TRuleCase& c, std::mt19937_64& random) {
  const std::vector<TBytes>& records = RecordsOf(c);
  std::vector<int64_t> ends;
  for (int64_t at = 0; at < c.Appended;)
    ends.push_back(at = std::min(c.Appended, at + Pick<int64_t>(random, 1, MaxRuleBatch)));
  int64_t bytes = 0;
  for (int64_t r = 0; r < c.Appended; ++r) bytes += static_cast<int64_t>(records[static_cast<size_t>(r)].size());
  int64_t rollOver = HeaderSize + bytes / Pick<int64_t>(random, 1, MaxRuleDataFiles);
  std::vector<std::string> data;
  std::string index;
  for (;;) {
    data.clear();
    c.FileOf.clear();
    c.OffsetOf.clear();
    index = HeaderImage(TFileHeader::IndexSign, 0);
    int64_t next = 0;
    for (const int64_t end : ends) {
      if (data.empty() || static_cast<int64_t>(data.back().size()) > rollOver)
        data.push_back(HeaderImage(TFileHeader::DataSign, static_cast<int64_t>(data.size())));
      for (; next < end; ++next) {
        c.FileOf.push_back(data.size() - 1);
        c.OffsetOf.push_back(static_cast<int64_t>(data.back().size()));
        index += EntryImage(static_cast<int64_t>(data.size() - 1), c.OffsetOf.back());
        data.back().append(records[static_cast<size_t>(next)].begin(), records[static_cast<size_t>(next)].end());
      }
    }
    if (data.size() <= MaxRuleDataFiles) break;
    rollOver += rollOver / 4;
  }
  c.Written = data;
  std::vector<std::string> taken;
  for (const std::string& file : data) {
    c.DataNames.push_back(HexName(random, taken));
    c.Image[c.DataNames.back()] = file;
  }
  c.IndexName = HexName(random, taken);
  c.Image[c.IndexName] = index;
  c.EntriesWritten = c.Appended;
  c.Description += std::to_string(c.Appended) + " records in " + std::to_string(data.size()) +
                   " data files (roll-over at " + std::to_string(rollOver) + " bytes, batch ends";
  for (const int64_t end : ends) c.Description += " " + std::to_string(end);
  c.Description += ")";

  // A kill inside the last append: in its data write (part of its records, none of its
  // entries) or in its index write (some of its entries, a torn one, or zeros the file system
  // left where the rest would be).
  if (Pick(random, 0, 3) == 0) {
    const int64_t first = ends.size() > 1 ? ends[ends.size() - 2] : 0;
    std::string& entries = c.Image[c.IndexName];
    if (Pick(random, 0, 1) == 0) {
      const size_t f = c.FileOf.back();
      std::string& file = c.Image[c.DataNames[f]];
      const int64_t from = c.FileOf[static_cast<size_t>(first)] == f ? c.OffsetOf[static_cast<size_t>(first)] : HeaderSize;
      const int64_t to = Pick<int64_t>(random, from, static_cast<int64_t>(file.size()) - 1);
      file.resize(static_cast<size_t>(to));
      entries.resize(static_cast<size_t>(HeaderSize + first * EntrySize));
      c.EntriesWritten = first;
      c.Description += ", killed in the last append's data write (data file " + std::to_string(f) + " ends at " +
                       std::to_string(to) + ")";
    } else {
      const int64_t written = Pick<int64_t>(random, first, c.Appended - 1);
      const int64_t tail = Pick<int64_t>(random, 0, 2);  // 0: cut, 1: torn entry, 2: zeros
      entries.resize(static_cast<size_t>(HeaderSize + written * EntrySize));
      if (tail == 1) entries += EntryImage(0, 0).substr(0, static_cast<size_t>(Pick<int64_t>(random, 1, EntrySize - 1)));
      if (tail == 2) entries.append(static_cast<size_t>((c.Appended - written) * EntrySize), '\0');
      c.EntriesWritten = written;
      c.Description += ", killed in the last append's index write (" + std::to_string(written) + " entries" +
                       (tail == 1 ? ", a torn one" : tail == 2 ? ", zeros for the rest" : "") + ")";
    }
  }

  // A new data file the roll-over was creating when the process died: empty, its header torn,
  // or its header alone.
  const std::string& last = c.Image[c.DataNames.back()];
  if (static_cast<int64_t>(last.size()) > rollOver && Pick(random, 0, 3) == 0) {
    std::string header = HeaderImage(TFileHeader::DataSign, static_cast<int64_t>(c.DataNames.size()));
    const int64_t kind = Pick<int64_t>(random, 0, 2);
    std::vector<std::string> taken = c.DataNames;
    taken.push_back(c.IndexName);
    const std::string name = HexName(random, taken);
    if (kind == 0) {
      c.Image[name] = "";
      c.Description += ", a new data file left empty";
    } else if (kind == 1) {
      header.resize(static_cast<size_t>(Pick<int64_t>(random, 1, HeaderSize - 1)));
      c.Image[name] = header;
      c.Description += ", a new data file with a torn header (" + std::to_string(header.size()) + " bytes)";
    } else {
      c.Image[name] = header;
      c.DataNames.push_back(name);
      c.Description += ", a new data file holding its header alone";
    }
  }
}

void DamageIndex(TRuleCase& c, std::mt19937_64& random) {
  const auto held = c.Image.find(c.IndexName);
  if (held == c.Image.end() || static_cast<int64_t>(held->second.size()) < HeaderSize) return;
  std::string& index = held->second;
  c.Features.IndexDamaged = true;
  const int64_t entries = (static_cast<int64_t>(index.size()) - HeaderSize) / EntrySize;
  switch (Pick(random, 0, 9)) {
    case 0: {
      const int64_t m = Pick<int64_t>(random, 0, entries);
      index.resize(static_cast<size_t>(HeaderSize + m * EntrySize));
      c.EntriesInPlace = std::min(c.EntriesInPlace, m);
      c.Description += ", the index cut at entry " + std::to_string(m);
      break;
    }
    case 1: {
      const int64_t m = Pick<int64_t>(random, 0, std::max<int64_t>(entries - 1, 0));
      const int64_t torn = Pick<int64_t>(random, 1, EntrySize - 1);
      index.resize(static_cast<size_t>(HeaderSize + m * EntrySize + torn));
      c.EntriesInPlace = std::min(c.EntriesInPlace, m);
      c.Description += ", the index torn in entry " + std::to_string(m);
      break;
    }
    case 2: {
      const int64_t n = Pick<int64_t>(random, 1, 5);
      index.append(static_cast<size_t>(n * EntrySize), '\0');
      c.Description += ", " + std::to_string(n) + " entries of zeros after the index's";
      break;
    }
    case 3: {
      const int64_t n = Pick<int64_t>(random, 1, 5);
      for (int64_t i = 0; i < n * EntrySize; ++i) index += static_cast<char>(random());
      c.Description += ", " + std::to_string(n) + " entries of garbage after the index's";
      break;
    }
    case 4:
    case 5: {
      if (entries == 0) return;
      const int64_t k = Pick<int64_t>(random, 0, entries - 1);
      const int64_t b = Pick<int64_t>(random, 0, EntrySize - 1);
      FlipByte(index, static_cast<size_t>(HeaderSize + k * EntrySize + b), random);
      c.Description += ", byte " + std::to_string(b) + " of index entry " + std::to_string(k) + " changed";
      break;
    }
    case 6: {
      if (entries == 0) return;
      const int64_t k = Pick<int64_t>(random, 0, entries - 1);
      const int64_t n = Pick<int64_t>(random, 1, entries - k);
      std::fill_n(index.begin() + HeaderSize + k * EntrySize, n * EntrySize, '\0');
      if (c.EntryZeroed.size() < static_cast<size_t>(k + n)) c.EntryZeroed.resize(static_cast<size_t>(k + n));
      std::fill_n(c.EntryZeroed.begin() + k, n, true);
      c.Description += ", index entries " + std::to_string(k) + " to " + std::to_string(k + n - 1) + " zeroed";
      break;
    }
    case 7: {
      // Any byte of the header, the first twenty (the fields) half the time.
      const int64_t b = Pick(random, 0, 1) == 0 ? Pick<int64_t>(random, 0, 19) : Pick<int64_t>(random, 0, HeaderSize - 1);
      FlipByte(index, static_cast<size_t>(b), random);
      c.Features.IndexSignDamaged |= b < 4;
      c.Description += ", byte " + std::to_string(b) + " of the index's header changed";
      break;
    }
    case 8: {
      // A zeroed first sector, or the fields alone; or a header cut short.
      const int64_t kind = Pick<int64_t>(random, 0, 2);
      if (kind == 2) {
        index.resize(static_cast<size_t>(Pick<int64_t>(random, 0, HeaderSize - 1)));
        c.Description += ", the index's header torn (" + std::to_string(index.size()) + " bytes)";
      } else {
        const int64_t n = kind == 0 ? 512 : 12;
        std::fill_n(index.begin(), std::min<int64_t>(n, static_cast<int64_t>(index.size())), '\0');
        c.Features.IndexSignDamaged = true;
        c.Description += ", the index's first " + std::to_string(n) + " bytes zeroed";
      }
      break;
    }
    default:
      c.Image.erase(held);
      c.Description += ", no index";
      break;
  }
}

void DamageData(TRuleCase& c, std::mt19937_64& random) {
  const size_t f = Pick<size_t>(random, 0, c.DataNames.size() - 1);
  const auto held = c.Image.find(c.DataNames[f]);
  if (held == c.Image.end()) return;
  std::string& file = held->second;
  const std::string where = " of data file " + std::to_string(f);
  // A record of the file that the walk still reaches as appended.
  std::vector<size_t> framed;
  for (size_t r = 0; r < c.FileOf.size(); ++r)
    if (c.FileOf[r] == f && AsFramed(c, r)) framed.push_back(r);
  const auto record = [&](size_t& r) {
    if (framed.empty()) return false;
    r = framed[Pick<size_t>(random, 0, framed.size() - 1)];
    return true;
  };
  const auto prefixAt = [&](size_t at) {
    uint32_t len = 0;
    std::memcpy(&len, file.data() + at, 4);
    return len;
  };
  const auto setPrefix = [&](size_t at, uint32_t len) { std::memcpy(file.data() + at, &len, 4); };
  const auto reframed = [&] { c.Features.Reframed = true; };
  size_t r = 0;
  switch (Pick(random, 0, 13)) {
    case 0: {  // any byte of the header, the fields half the time
      const int64_t b = Pick(random, 0, 1) == 0 ? Pick<int64_t>(random, 0, 19) : Pick<int64_t>(random, 0, HeaderSize - 1);
      FlipByte(file, static_cast<size_t>(b), random);
      c.Features.DataHeaderDamaged = true;
      c.Description += ", byte " + std::to_string(b) + " of the header" + where + " changed";
      break;
    }
    case 1: {  // zeros over the fields, the first sector, or a file cut inside its header
      const int64_t kind = Pick<int64_t>(random, 0, 2);
      if (kind == 2) {
        file.resize(static_cast<size_t>(Pick<int64_t>(random, 0, HeaderSize - 1)));
        c.Description += ", data file " + std::to_string(f) + " cut inside its header";
      } else {
        const size_t n = kind == 0 ? 12 : 512;
        std::fill_n(file.begin(), n, '\0');
        c.Description += ", the first " + std::to_string(n) + " bytes" + where + " zeroed";
      }
      c.Features.DataHeaderDamaged = true;
      break;
    }
    case 2: {  // a length prefix out of step
      if (!record(r)) return;
      const size_t at = static_cast<size_t>(c.OffsetOf[r]);
      const uint32_t len = prefixAt(at);
      const int64_t changes[] = {-1, 1, -10, 10, -static_cast<int64_t>(len), 1 - static_cast<int64_t>(len), 1 << 20};
      setPrefix(at, static_cast<uint32_t>(len + changes[Pick<size_t>(random, 0, std::size(changes) - 1)]));
      reframed();
      c.Description += ", the length prefix of record " + std::to_string(r) + " set to " + std::to_string(prefixAt(at));
      break;
    }
    case 3: {  // two records merged: the walk goes on in step after them
      if (!record(r) || r + 1 >= c.FileOf.size() || c.FileOf[r + 1] != f) return;
      setPrefix(static_cast<size_t>(c.OffsetOf[r]),
                static_cast<uint32_t>(LengthOf(c, r) + LengthOf(c, r + 1) - 4));
      reframed();
      c.Description += ", records " + std::to_string(r) + " and " + std::to_string(r + 1) + " merged by a prefix";
      break;
    }
    case 4: {  // one record split in two that ends on its real end
      if (!record(r) || LengthOf(c, r) < 12) return;
      const int64_t at = c.OffsetOf[r];
      const int64_t first = Pick<int64_t>(random, 2, LengthOf(c, r) - 10);
      setPrefix(static_cast<size_t>(at), static_cast<uint32_t>(first));
      setPrefix(static_cast<size_t>(at + 4 + first), static_cast<uint32_t>(LengthOf(c, r) - 8 - first));
      reframed();
      c.Description += ", record " + std::to_string(r) + " split after " + std::to_string(first) + " payload bytes";
      break;
    }
    case 5: {  // a byte changed in place
      if (!record(r)) return;
      const int64_t b = Pick<int64_t>(random, 4, LengthOf(c, r) - 1);
      FlipByte(file, static_cast<size_t>(c.OffsetOf[r] + b), random);
      c.Description += ", byte " + std::to_string(b) + " of record " + std::to_string(r) + " changed";
      break;
    }
    case 6: {  // a signature made wrong, not zero
      if (!record(r)) return;
      const auto sign = open_support::SignatureAt(RecordsOf(c)[r]);
      if (!sign) return;
      const int64_t b = static_cast<int64_t>(*sign) + Pick<int64_t>(random, 0, 64);
      FlipByte(file, static_cast<size_t>(c.OffsetOf[r] + b), random);
      c.Description += ", signature byte " + std::to_string(b) + " of record " + std::to_string(r) + " changed";
      break;
    }
    case 7: {  // zeros from a record to its end, or to the end of its file
      if (!record(r)) return;
      const bool toEnd = Pick(random, 0, 1) == 0;
      const size_t at = static_cast<size_t>(c.OffsetOf[r]);
      const size_t to = toEnd ? file.size() : at + static_cast<size_t>(LengthOf(c, r));
      std::fill(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(to), '\0');
      reframed();
      c.Description += ", zeros from record " + std::to_string(r) + (toEnd ? " to the end of its file" : " to its end");
      break;
    }
    case 8: {  // the file cut inside a record
      if (!record(r)) return;
      // Strictly inside: a data file before others that ends on a record's end is one that ended
      // there (only the roll-over size, which this generator makes small, could tell).
      const int64_t to = c.OffsetOf[r] + Pick<int64_t>(random, 1, LengthOf(c, r) - 1);
      file.resize(static_cast<size_t>(to));
      c.Description += ", data file " + std::to_string(f) + " cut at " + std::to_string(to) + " inside record " +
                       std::to_string(r);
      break;
    }
    case 9: {  // zeros or garbage after the last record of the last data file (a file a crash
               // extended beyond what was written)
      if (f + 1 != c.DataNames.size()) return;
      const int64_t n = Pick<int64_t>(random, 1, 300);
      const bool zeros = Pick(random, 0, 1) == 0;
      for (int64_t i = 0; i < n; ++i) file += zeros ? '\0' : static_cast<char>(random());
      c.Description += ", " + std::to_string(n) + (zeros ? " zeros" : " garbage bytes") + " after" + where;
      break;
    }
    case 10:
      c.Image.erase(held);
      c.Description += ", data file " + std::to_string(f) + " missing";
      break;
    default: {  // an extra data file: numbered as the next with copies of earlier records, or
                // with the number of one of the store's
      std::vector<std::string> taken;
      for (const auto& [name, bytes] : c.Image) taken.push_back(name);
      const bool next = Pick(random, 0, 3) != 0;
      const int64_t number = next ? static_cast<int64_t>(c.DataNames.size()) : static_cast<int64_t>(f);
      std::string extra = HeaderImage(TFileHeader::DataSign, number);
      const int64_t copies = Pick<int64_t>(random, 0, 3);
      const int64_t from = Pick<int64_t>(random, 0, c.Appended - 1);
      for (int64_t k = 0; k < copies && from + k < c.Appended; ++k) {
        const TBytes& copy = RecordsOf(c)[static_cast<size_t>(from + k)];
        extra.append(copy.begin(), copy.end());
      }
      c.Image[HexName(random, taken)] = extra;
      c.TwoClaimOneNumber |= !next || c.Features.ExtraNumberedNext;
      c.Features.ExtraNumberedNext |= next;
      c.Features.ExtraRepeats |= copies > 0;
      c.Description += ", an extra data file numbered " + std::to_string(number) + " holding " +
                       (copies > 0 ? "copies of records from " + std::to_string(from) : std::string("no record"));
      break;
    }
  }
}

void ChooseState(TRuleCase& c, std::mt19937_64& random, const fs::path& data) {
  c.State.File = (data / ("cache." + std::to_string(Pick(random, 0, 999)))).string();
  const int64_t acknowledged = c.EntriesWritten;  // a state is saved over acknowledged records
  switch (Pick(random, 0, 7)) {
    case 0:
    case 1:
      c.State = TStateSeen{};
      c.Description += ", no state";
      return;
    case 2:
    case 3:
      if (acknowledged == 0) return ChooseState(c, random, data);
      c.State.Count = Pick<int64_t>(random, 1, acknowledged);
      c.Description += ", a state of " + std::to_string(c.State.Count) + " records";
      return;
    case 4:
      c.State.Count = Pick<int64_t>(random, c.Appended + 1, RuleLedgerRecords);
      c.Description += ", a state of a longer ledger (" + std::to_string(c.State.Count) + " records)";
      return;
    case 5:  // its count changed: the file still reads
      c.State.Table = std::max<int64_t>(1, acknowledged);
      c.State.Count = c.State.Table ^ (int64_t{1} << Pick(random, 0, 40));
      c.State.Genuine = false;
      c.Description += ", a state whose count is damaged (" + std::to_string(c.State.Count) + ")";
      return;
    case 6:  // short or damaged past reading: it gives no count
      c.State.Count = 0;
      c.State.Genuine = false;
      c.Description += ", a short or damaged state file (no count)";
      return;
    default:
      c.State.Count = Pick<int64_t>(random, 1, RuleLedgerRecords);
      c.State.Genuine = false;
      c.State.OtherLedger = true;
      c.Description += ", a state of another ledger (" + std::to_string(c.State.Count) + " records)";
      return;
  }
}

TRuleCase GenerateRuleCase(uint64_t seed, const fs::path& data) {
  std::mt19937_64 random(seed);
  TRuleCase c;
  c.Seed = seed;
  c.Follower = Pick(random, 0, 1) == 1;
  c.Appended = Pick<int64_t>(random, 1, MaxAppended);
  c.Description = "seed " + std::to_string(seed) + ": " + (c.Follower ? "a follower's " : "a root's ");
  LayOutStore(c, random);
  for (int64_t n = Pick<int64_t>(random, 0, MaxIndexDamages); n > 0; --n) DamageIndex(c, random);
  // A file a stopped index rebuild left: part of an image, or nothing.
  if (Pick(random, 0, 7) == 0) {
    std::string temp = HeaderImage(TFileHeader::IndexSign, 0);
    temp.resize(static_cast<size_t>(Pick<int64_t>(random, 0, HeaderSize + 3 * EntrySize)));
    c.Image[c.IndexName + TStoreLayout::IndexTempSuffix] = temp;
    c.Features.IndexDamaged = true;
    c.Description += ", an index temp file left (" + std::to_string(temp.size()) + " bytes)";
  }
  for (int64_t n = Pick<int64_t>(random, 0, MaxDataDamages); n > 0; --n) DamageData(c, random);
  // Zeros from a record's place to the end of its data file, whatever put them there.
  for (size_t r = 0; r < c.FileOf.size(); ++r) {
    const auto file = c.Image.find(c.DataNames[c.FileOf[r]]);
    if (file != c.Image.end() && static_cast<size_t>(c.OffsetOf[r]) < file->second.size() &&
        std::all_of(file->second.begin() + c.OffsetOf[r], file->second.end(), [](char b) { return b == 0; }))
      c.Features.ZerosToFileEnd = true;
  }
  ChooseState(c, random, data);
  return c;
}

// ---- running a case -----------------------------------------------------------------------

void WriteImage(const fs::path& data, const TImage& image) {
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data);
  for (const auto& [name, bytes] : image) {
    const std::string path = (data / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw Exception("cannot write " + path);
    ::close(fd);
  }
}

// The scan as the start runs it: the state's count and file (where the scan takes more of the
// state, the witness of where its records end, it is given here).
TStoreScan ScanOf(const fs::path& data, const TStateSeen& state) {
  return ScanStore(data.string(), state.Count, state.File);
}

// Where walked record r ends: the next record of its file, or the end of the file's walk.
int64_t WalkedEnd(const TStoreScan& scan, size_t r);

// The record check over the folder's bytes as found (image), for the scan's data files, as the
// store's open gives it: a record asked to prove itself must also repeat no walked record
// before it.
TFrameCheck FrameCheck(const TRuleLedger& ledger, const TStoreScan& scan, const TImage& image) {
  std::vector<const std::string*> files;
  for (const TScannedDataFile& data : scan.DataFiles) {
    const auto found = image.find(fs::path(scan.Files[data.File].Name).filename().string());
    files.push_back(found == image.end() ? nullptr : &found->second);
  }
  return [&ledger, &scan, files](const TIndexData& place, uint32_t len, TRecordProof proof) {
    const std::string* bytes = files.at(static_cast<size_t>(place.DataNum));
    if (!bytes || place.DataOffset + 4 + int64_t{len} > static_cast<int64_t>(bytes->size()))
      throw ERangeError("the record runs past its file");
    const std::string_view payload = std::string_view(*bytes).substr(static_cast<size_t>(place.DataOffset) + 4, len);
    ledger.Check(payload, proof);
    if (proof == TRecordProof::Whole) return;
    for (size_t q = 0, p = scan.LowerBound(place); q < p; ++q) {
      const TIndexData& earlier = scan.Record(q);
      const std::string* in = files.at(static_cast<size_t>(earlier.DataNum));
      const int64_t from = earlier.DataOffset + 4;
      const int64_t to = WalkedEnd(scan, q);
      if (in && to >= from && to <= static_cast<int64_t>(in->size()) &&
          std::string_view(*in).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)) == payload)
        throw ERangeError("it repeats record " + std::to_string(q));
    }
  };
}

// Where walked record r ends: the next record of its file, or the end of the file's walk.
int64_t WalkedEnd(const TStoreScan& scan, size_t r) {
  const TIndexData& place = scan.Record(r);
  if (r + 1 < scan.Walked() && scan.Record(r + 1).DataNum == place.DataNum) return scan.Record(r + 1).DataOffset;
  for (const TScannedDataFile& data : scan.DataFiles)
    if (scan.Files[data.File].Header.DataNum == place.DataNum) return data.End;
  return -1;
}

std::string NameOf(const TStoreScan& scan, size_t file) { return fs::path(scan.Files[file].Name).filename().string(); }

// The walked bytes of record r (prefix included).
std::string_view WalkedBytes(const TRuleCase& c, const TStoreScan& scan, const TOpenDecision& decision, size_t r) {
  const TIndexData& place = scan.Record(r);
  const std::string& bytes = c.Image.at(NameOf(scan, decision.DataFiles[static_cast<size_t>(place.DataNum)]));
  return std::string_view(bytes).substr(static_cast<size_t>(place.DataOffset),
                                        static_cast<size_t>(WalkedEnd(scan, r) - place.DataOffset));
}

// Where the rule cannot be met: a data file missing and another in its place, numbered as it:
// its records and those of the files after it, where nothing acknowledges them and they prove
// themselves without repeating a record kept before them, are records as the store's own would
// be; nothing tells them apart.
// Where its header is torn, the entries of its records name places in the file in its place: a
// record there of the same length as the one lost is as acknowledged as it was.
// Where the entries acknowledge records of a missing data file or of one whose header is torn,
// the whole records of the ledger a file of its number holds where they fall are as
// acknowledged as the lost ones. A file numbered next after a data file that a kill left ending
// on a record's end is as the missing one's (only the roll-over size would tell).
// And where a record was changed in place, a copy of it as it was in an extra data file is a
// new record as an append killed before its entries would leave it (the record format has no
// checksum).
// A data file whose header's fields were zeroed, cut inside its first record (or holding
// zeros), that the open takes for the index is as missing: its bytes read as those of an index
// whose fields were zeroed and whose entries are garbage a crash left (or zeros), which opens
// with the records that prove themselves, and the store sets no bound on a record's length
// that would tell a record cut short from garbage. Where such an entry is not zeros, it is an
// entry changed past telling, and the whole record of its number in the file of its number
// that stands in (a follower's, whose signature need not verify) is kept as under one. So is a data file whose header's number was
// changed (to that of the file after it, say): a file of its old number beside it takes its
// place as the store's, and only the roll-over size would tell.
bool StandIn(const TRuleCase& c, const TStoreScan& scan, const TOpenDecision& decision, int64_t r) {
  const size_t num = static_cast<size_t>(scan.Record(static_cast<size_t>(r)).DataNum);
  bool replaced = false, torn = false, readAsTheIndex = false;
  for (size_t f = 0; f <= num && f < c.DataNames.size(); ++f) {
    const auto file = c.Image.find(c.DataNames[f]);
    replaced |= file == c.Image.end();
    readAsTheIndex |= file != c.Image.end() && file->second.size() > TFileHeader::Size && decision.IndexFile >= 0 &&
                      NameOf(scan, static_cast<size_t>(decision.IndexFile)) == c.DataNames[f] &&
                      std::all_of(file->second.begin(), file->second.begin() + 20, [](char b) { return b == 0; });
    replaced |= readAsTheIndex;
    replaced |= file != c.Image.end() && file->second.size() >= TFileHeader::FieldsSize &&
                TFileHeader::FromBytes(std::span(reinterpret_cast<const uint8_t*>(file->second.data()),
                                                 TFileHeader::FieldsSize))
                        .DataNum != static_cast<int64_t>(f);
    torn |= file != c.Image.end() && static_cast<int64_t>(file->second.size()) < HeaderSize;
  }
  const std::string_view bytes = WalkedBytes(c, scan, decision, static_cast<size_t>(r));
  const TRuleLedger& ledger = TRuleLedgers::Get().Of(c.Follower);
  bool copyOfAChanged = false;
  for (int64_t q = 0; q < std::min<int64_t>(r, c.Appended) && !copyOfAChanged; ++q)
    copyOfAChanged = !Intact(c, q) && PayloadOf(ledger.Records[static_cast<size_t>(q)]) == bytes.substr(4) &&
                     r >= Acknowledged(c);
  if (copyOfAChanged) return true;
  const auto found = ledger.Proves.find(bytes.substr(4));
  // A record an entry acknowledges where a file of the lost one's number holds a whole record
  // of the ledger: nothing tells it from the lost one, and acknowledged records may repeat
  // earlier ones (icons do).
  if ((replaced || torn) && r < Acknowledged(c) && found != ledger.Proves.end()) return true;
  // A file numbered next after the store's last data file, which a kill left ending on a
  // record's end: only the roll-over size tells its records from appended ones.
  const bool afterAnEnd = num == c.DataNames.size() && num > 0 &&
                          scan.DataFiles[num - 1].End == scan.Files[scan.DataFiles[num - 1].File].Size;
  if (!(torn || ((replaced || afterAnEnd) && r >= Acknowledged(c)))) return false;
  // The file read as the index (data file 0 with its fields zeroed) has bytes that are not zeros
  // at the entry of its number: an index's entry changed past telling, which acknowledges a
  // whole record of its number that repeats none before it, proven or not (a follower's).
  const bool underADamagedEntry = readAsTheIndex && static_cast<size_t>(r) < scan.Entries.size() &&
                                  scan.Entries[static_cast<size_t>(r)] != TIndexData{0, 0};
  if (found == ledger.Proves.end() || (!found->second && r >= Acknowledged(c) && !underADamagedEntry)) return false;
  for (int64_t q = 0; q < r; ++q)
    if (WalkedBytes(c, scan, decision, static_cast<size_t>(q)) == bytes) return false;
  return true;
}

// What breaks the rule, by kind (the known faults are told apart by it).
enum class TBreak {
  None,
  StopNotAccepted,  // the open stopped where it must open
  StopSaysMore,     // a stop line of more than one line
  NotAsAppended,    // a kept record is not the one appended at its number and place
  AcknowledgedLost,  // the open keeps fewer records than are acknowledged
  MoreThanAppended,  // the open keeps more records than were appended
  OpenDisagrees,     // the store's open decides other than the scan and decision here
  NextOpen,          // after the mend and an append: the next open differs
  LeftBeside,        // a file named as the store's is left beside it
  NotKeptAside,      // bytes cut and not kept aside
  Raised,            // the scan, the decision or the oracle raised
};

struct TVerdict {
  TBreak Break = TBreak::None;
  std::string Text;
  int64_t At = -1;  // the first kept record not as appended
  bool Opened = false;
  bool Appended = false;
};

TVerdict Broke(TBreak kind, std::string text, int64_t at = -1) {
  return TVerdict{kind, std::move(text), at, false, false};
}

// After an open: the store's own open, its mend and one appended record, then the next open.
TVerdict MendAndAppend(const TRuleCase& c, const TRuleLedger& ledger, const fs::path& data, const TStoreScan& scan,
                       const TOpenDecision& decision) {
  const int64_t kept = decision.Kept;
  const TDatabase::TRecordCheck check = [&ledger](std::span<const uint8_t> payload, TRecordProof proof) {
    ledger.Check(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), proof);
  };
  const TBytes& next = ledger.Records[static_cast<size_t>(kept)];
  try {
    TDatabase store(data.string());
    store.DecideOpen(check, c.State.Count, c.State.File);
    if (store.Count() != kept)
      return Broke(TBreak::OpenDisagrees, "the store's open keeps " + std::to_string(store.Count()) + " records");
    store.Mend();
    store.AppendData({TBytes(next.begin() + 4, next.end())});
  } catch (const std::exception& e) {
    return Broke(TBreak::OpenDisagrees, std::string("the store's open, mend or append raised: ") + e.what());
  }
  const TImage after = FolderFiles(data);
  // Every byte cut, zeros aside, is kept aside under the name the mend gives.
  for (const TCut& cut : decision.Cuts) {
    const std::string name = NameOf(scan, decision.DataFiles[cut.File]);
    const std::string bytes = c.Image.at(name).substr(static_cast<size_t>(cut.From));
    if (std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == 0; })) continue;
    const auto aside = after.find(TStoreLayout::KeptAsidePrefix + name + "-at-" + std::to_string(cut.From));
    if (aside == after.end() || aside->second != bytes)
      return Broke(TBreak::NotKeptAside, "the bytes cut from data file " + name + " at " + std::to_string(cut.From) +
                                             " are not kept aside");
  }
  TStateSeen state = c.State;
  state.Count = kept + 1;
  const TStoreScan again = ScanOf(data, state);
  const TOpenDecision reopened = DecideOpen(again, FrameCheck(ledger, again, after));
  if (!reopened.Stop.empty()) return Broke(TBreak::NextOpen, "the next open stops: " + reopened.Stop);
  if (reopened.Kept != kept + 1 || !reopened.Cuts.empty() || !reopened.RebuildReason.empty() ||
      !again.IndexTemps.empty())
    return Broke(TBreak::NextOpen, "the next open keeps " + std::to_string(reopened.Kept) + " records (" +
                                       std::to_string(kept + 1) + " expected), cuts " +
                                       std::to_string(reopened.Cuts.size()) + " files, rebuilds the index: " +
                                       reopened.RebuildReason);
  std::vector<std::string> store;
  for (const size_t f : reopened.DataFiles) store.push_back(NameOf(again, f));
  if (reopened.IndexFile >= 0) store.push_back(NameOf(again, static_cast<size_t>(reopened.IndexFile)));
  for (int64_t r = 0; r < kept; ++r) {
    const TIndexData before = scan.Record(static_cast<size_t>(r));
    const TIndexData now = again.Record(static_cast<size_t>(r));
    if (before.DataOffset != now.DataOffset ||
        NameOf(scan, decision.DataFiles[static_cast<size_t>(before.DataNum)]) != store[static_cast<size_t>(now.DataNum)])
      return Broke(TBreak::NextOpen, "record " + std::to_string(r) + " moved");
  }
  const TIndexData appended = again.Record(static_cast<size_t>(kept));
  if (after.at(store[static_cast<size_t>(appended.DataNum)])
          .compare(static_cast<size_t>(appended.DataOffset), next.size(), reinterpret_cast<const char*>(next.data()),
                   next.size()) != 0)
    return Broke(TBreak::NextOpen, "the appended record is not record " + std::to_string(kept));
  for (const auto& [name, bytes] : after) {
    if (!open_support::IsStoreFileName(name) || std::find(store.begin(), store.end(), name) != store.end()) continue;
    if (bytes.empty() || static_cast<int64_t>(bytes.size()) > HeaderSize)
      return Broke(TBreak::LeftBeside, "the file " + name + " (" + std::to_string(bytes.size()) +
                                           " bytes) is left beside the store");
  }
  return TVerdict{TBreak::None, "", -1, true, true};
}

// The hash a saved state enters for a record (none for icons and four-reward validations), as
// the state's witness of position reads it; the zero hash when it has none.
THashValue EnteredHash(std::string_view bytes) {
  THashValue hash{};
  try {
    const TPayload payload = ReadPayload(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    VisitSignedRecord(payload.TypeCode, payload.Body, [&](auto&& record) {
      using TRecord = std::remove_cvref_t<decltype(record)>;
      if constexpr (std::is_same_v<TRecord, TBlock>)
        hash = record.Data.Hash;
      else if constexpr (!std::is_same_v<TRecord, TValidate40>)
        hash = record.Hash();
    });
  } catch (const std::exception&) {
    return THashValue{};
  }
  return hash;
}

// The start holds the saved state against the kept records once it has loaded it: the last
// record the state counts that has a hash (of its last StateWitnessSearch) must be the ledger's
// record of that number. Empty when it agrees.
std::string StateOutOfPlace(const TRuleCase& c, const TStoreScan& scan, const TOpenDecision& decision) {
  const int64_t count = c.State.Count;
  if (count <= 0 || count > decision.Kept) return "";
  const int64_t table = c.State.Table >= 0 ? c.State.Table : count;
  const std::vector<TBytes>& records = RecordsOf(c);
  const int64_t search = static_cast<int64_t>(TCache::StateWitnessSearch);
  for (int64_t i = count; i-- > std::max<int64_t>(0, count - search);) {
    const std::string_view walked = WalkedBytes(c, scan, decision, static_cast<size_t>(i));
    const THashValue hash = EnteredHash(walked.substr(std::min<size_t>(4, walked.size())));
    if (hash == THashValue{}) continue;
    if (c.State.OtherLedger) return "the saved state of another ledger does not hold record " + std::to_string(i);
    for (int64_t j = 0; j < std::min<int64_t>(table, static_cast<int64_t>(records.size())); ++j)
      if (EnteredHash(PayloadOf(records[static_cast<size_t>(j)])) == hash)
        return j == i ? "" : "the saved state counts record " + std::to_string(i) + " under another number";
    return "the saved state does not hold record " + std::to_string(i);
  }
  return "";
}

// One case: the scan and the decision, the oracle, and after an open the mend and an append.
TVerdict RunRuleCase(const TRuleCase& c, const fs::path& data) {
  const TRuleLedger& ledger = TRuleLedgers::Get().Of(c.Follower);
  WriteImage(data, c.Image);
  const TStoreScan scan = ScanOf(data, c.State);
  const TOpenDecision decision = DecideOpen(scan, FrameCheck(ledger, scan, c.Image));
  if (!decision.Stop.empty()) {
    if (decision.Stop.find('\n') != std::string::npos) return Broke(TBreak::StopSaysMore, decision.Stop);
    if (StopAccepted(c).empty()) return Broke(TBreak::StopNotAccepted, "the open stopped: " + decision.Stop);
    return TVerdict{};
  }
  if (const std::string out = StateOutOfPlace(c, scan, decision); !out.empty()) {
    if (StopAccepted(c).empty()) return Broke(TBreak::StopNotAccepted, "the start stopped: " + out);
    return TVerdict{};
  }
  const int64_t kept = decision.Kept;
  for (int64_t r = 0; r < std::min(kept, c.Appended); ++r) {
    const TIndexData place = scan.Record(static_cast<size_t>(r));
    const std::string name = NameOf(scan, decision.DataFiles[static_cast<size_t>(place.DataNum)]);
    const bool asAppended = name == c.DataNames[c.FileOf[static_cast<size_t>(r)]] &&
                            place.DataOffset == c.OffsetOf[static_cast<size_t>(r)] && AsFramed(c, static_cast<size_t>(r));
    // Elsewhere, only a copy of the record of its number (in a file that took the place of its own).
    const TBytes& record = RecordsOf(c)[static_cast<size_t>(r)];
    const std::string& bytes = c.Image.at(name);
    const bool copy = WalkedEnd(scan, static_cast<size_t>(r)) == place.DataOffset + static_cast<int64_t>(record.size()) &&
                      bytes.compare(static_cast<size_t>(place.DataOffset), record.size(),
                                    reinterpret_cast<const char*>(record.data()), record.size()) == 0;
    if (!asAppended && !copy && !StandIn(c, scan, decision, r))
      return Broke(TBreak::NotAsAppended, "kept record " + std::to_string(r) + " is at " + name + " offset " +
                                              std::to_string(place.DataOffset) + ", not the record appended there",
                   r);
  }
  for (int64_t r = c.Appended; r < kept; ++r)
    if (!StandIn(c, scan, decision, r))
      return Broke(TBreak::MoreThanAppended,
                   "the open keeps " + std::to_string(kept) + " records, " + std::to_string(c.Appended) +
                       " were appended",
                   r);
  const int64_t acknowledged = Acknowledged(c);
  if (kept < acknowledged)
    return Broke(TBreak::AcknowledgedLost, "the open keeps " + std::to_string(kept) + " records, " +
                                               std::to_string(acknowledged) + " are acknowledged");
  return MendAndAppend(c, ledger, data, scan, decision);
}

// ---- faults known to the open, which the mends under way remove -------------------------

struct TKnownFault {
  const char* Key;  // the named cases' handle on it
  const char* Name;
  std::function<bool(const TRuleCase&, const TVerdict&)> Shows;
};

// Each names the fault the open shows and tells its cases by what the generator did and how the
// rule broke. Once the open is mended, a fault no case shows any more is removed from here.
const std::vector<TKnownFault>& KnownFaults() {
  static const std::vector<TKnownFault> faults = {
  };
  return faults;
}

const TKnownFault* KnownFaultOf(const TRuleCase& c, const TVerdict& v) {
  for (const TKnownFault& fault : KnownFaults())
    if (fault.Shows(c, v)) return &fault;
  return nullptr;
}

std::string Report(const TRuleCase& c, const TVerdict& v) {
  return c.Description + "\n  " + v.Text + "\n  (VELTRA_PROPERTY_SEED=" + std::to_string(c.Seed) +
         " --gtest_filter='OpenRule.*' runs it alone)";
}

// The case of seed (into c) and its verdict; what the case raises is a break too.
TVerdict RunSeed(uint64_t seed, const fs::path& dir, TRuleCase& c) {
  const fs::path data = dir / "data";
  c = GenerateRuleCase(seed, data);
  try {
    return RunRuleCase(c, data);
  } catch (const std::exception& e) {
    return Broke(TBreak::Raised, std::string("the case raised: ") + e.what());
  }
}

struct TRun {
  std::mutex Lock;
  std::vector<std::string> Broken;
  std::map<std::string, std::vector<uint64_t>> Known;  // fault name -> seeds
  std::atomic<int64_t> Opened{0}, Appends{0};
};

void RunSeeds(TRun& run, const fs::path& dir, int64_t first, int64_t end, int64_t step) {
  for (int64_t seed = first; seed < end; seed += step) {
    TRuleCase c;
    const TVerdict v = RunSeed(static_cast<uint64_t>(seed), dir, c);
    if (v.Opened) ++run.Opened;
    if (v.Appended) ++run.Appends;
    if (v.Break == TBreak::None) continue;
    std::lock_guard guard(run.Lock);
    if (const TKnownFault* fault = KnownFaultOf(c, v))
      run.Known[fault->Name].push_back(static_cast<uint64_t>(seed));
    else
      run.Broken.push_back(Report(c, v));
  }
}

// The seeds runs have found breaking the rule, each with the fault it shows (a key of
// KnownFaults) or none. They run in every run; a case that shows its known fault is skipped
// with the fault's name, one that holds the rule passes (its fault is mended: its key goes), and
// one that breaks the rule otherwise fails. The generator decides what a seed makes: a change to
// it makes new cases of these seeds, and the table is found again by a long run.
struct TNamedSeed {
  uint64_t Seed;
  const char* Fault;
};

const TNamedSeed NamedSeeds[] = {
    {2080200021, nullptr},
    {2080200079, nullptr},
    {2080200701, nullptr},
    {2080201591, nullptr},
    {2080200507, nullptr},
    {2080200754, nullptr},
    {2080213111, nullptr},
    {2080232135, nullptr},
    {2080218452, nullptr},
    {2080203539, nullptr},
    {2080204936, nullptr},
    {2080200016, nullptr},
    {2080200048, nullptr},
    {2080200027, nullptr},
    {2080200080, nullptr},
    {2080200009, nullptr},
    {2080200024, nullptr},
    {2080200035, nullptr},
    {2080200095, nullptr},
    {2080200475, nullptr},
    {2080201082, nullptr},
    {297126, nullptr},
    {2080770531, nullptr},
    // An index's damaged signature and first entry.
    {2080201101, nullptr},
    {2080201619, nullptr},
    {2080202363, nullptr},
    {2080219960, nullptr},
    {2080242501, nullptr},
    {2080216964, nullptr},
    // Entries changed in both fields where the walk has their records (a run of 1,000,000).
    {3000041263, nullptr},
    {3000163795, nullptr},
    {3000245550, nullptr},
    {3000423971, nullptr},
    {3000563727, nullptr},
    {3000611922, nullptr},
    {3000694274, nullptr},
    {3000833335, nullptr},
    {3000949386, nullptr},
    {2080203190, nullptr},  // one garbage entry is no damaged entry of an extra file's copy
    {3100000159, nullptr},
    {3100000905, nullptr},
    {3000255150, nullptr},
    {3000351447, nullptr},
    {3000285889, nullptr},
    {3000765082, nullptr},
    // Entries no append wrote after the index's, and damaged entries side by side.
    {2080200090, nullptr},
    {2080200527, nullptr},
    {2080200739, nullptr},
    {2080201403, nullptr},
    // One garbage entry past the index's where the last data file ends inside a record (a stopped
    // append, or garbage after its records) is no entry of that record.
    {2080203801, nullptr},
    {2080205187, nullptr},
    {2080209220, nullptr},
    // An entry of zeros past the walk with one byte of its offset changed is no lost record's.
    {2080224796, nullptr},
    {2080225368, nullptr},
    {2080250474, nullptr},
    // A merge and a split that keep the state's count in step.
    {5000011807, nullptr},
    {5000024999, nullptr},
    {5000115594, nullptr},
    // A torn data file 0 and a file of its number holding more records than it did.
    {5000082361, nullptr},
    {5000123104, nullptr},
    // A missing data file's place taken by a file of its number whose whole records the entries
    // acknowledge.
    {5000107888, nullptr},
    {5000246578, nullptr},
    {5000114047, nullptr},
    // A copy of an earlier record in an extra data file under an entry changed past telling
    // (torn and completed by garbage, zeros with a byte changed) is no new record.
    {5000020104, nullptr},
    {5000169429, nullptr},
    {6000328605, nullptr},
    {8400052871, nullptr},
    {8400089262, nullptr},
    {8400186073, nullptr},
    // An entry with one or two bytes changed over a record that is not whole (cut inside before a
    // later file, split, zeroed, in a lost data file) is its entry; a data file cut inside its
    // header beside a file of its number (runs of 1,000,000 cases of the windows 9100000000,
    // 9200000000 and 9700000000, of 500,000 of 3000000000 and of 1,000,000 of 8400000000).
    {9100351211, nullptr},
    {9100909008, nullptr},
    {9200136507, nullptr},
    {3000274327, nullptr},
    {9700351521, nullptr},
    {3000097649, nullptr},
    {8400444723, nullptr},
    {8400529034, nullptr},
    {8400597104, nullptr},
    {8400641142, nullptr},
    // A data file 0 whose header was zeroed, cut inside its first record, read as the index
    // beside a file numbered 0: the oracle's exception (found by a run of 400,000 cases of
    // 8400000000).
    {8400369571, nullptr},
    // Found by a run of 1,000,000 cases of 9900000000.
    {9900867428, nullptr},  // a merged record's entry with a high byte set, the entries before it zeroed
    // An entry a byte off inside its own record, where a prefix of 0 frames up to the next entry,
    // the entry before it damaged too: the index alone is damaged (a run of 1,000,000 of 1200000000).
    {1200771219, nullptr},
    // A data file 0 whose fields were zeroed, cut inside its first record, read as the index
    // beside a file numbered 0 holding a follower's copy of a later record under its garbage
    // entry 0: the oracle's exception.
    {9900966822, nullptr},
    // Data file 0's number changed to 1 beside a file numbered 0 holding copies of later
    // records: the oracle's exception (found by a run of 1,000,000 cases of 1700000000).
    {1700967641, nullptr},
    // An index whose header was zeroed, none of its entries acknowledging a record (zeros, a torn
    // entry, garbage after it): still the index, which opens with the records that prove
    // themselves (a stop tried for the seed above broke these).
    {8400000762, nullptr},
    {8400001409, nullptr},
    {8400023088, nullptr},
    {8400024637, nullptr},
    {8400194098, nullptr},
    // An entry a byte off naming the record before it exactly, after that record's entry a byte off.
    {9200321919, nullptr},
    // A file of a torn data file's number holding whole records where the entries fall; a file
    // numbered next after a data file a kill left ending on a record's end.
    {7000148224, nullptr},
    {6000106816, nullptr},
    {7000165565, nullptr},
    // Damage confined to the index beside zeroed, torn or garbage entries, and entries changed
    // twice or torn next to where a data file lost records (a run of 1,800,000).
    {5000006056, nullptr},
    {5000014787, nullptr},
    {5000020954, nullptr},
    {5000048595, nullptr},
    {5000159371, nullptr},
    {5000005362, nullptr},
    {5000045296, nullptr},
    {5000101654, nullptr},
    {5000119303, nullptr},
    {5000003544, nullptr},
    {5000217827, nullptr},
    {3000233562, nullptr},
    {3000095027, nullptr},
    {2080226300, nullptr},
    {2080234357, nullptr},
    {5000001296, nullptr},  // an index of garbage entries alone, its fields zeroed
    {5000173342, nullptr},
    // Entries as written over places the data no longer frame (a run of 1,000,000 of 9800000000).
    {9800008188, nullptr},  // a merged record's entry as written, a garbage entry of its file after it
    {9800259084, nullptr},  // a file in data file 0's place holding fewer records, entries in step past its end
};

class OpenRuleSeeds : public ::testing::TestWithParam<TNamedSeed> {};

TEST_P(OpenRuleSeeds, HoldsTheRuleOrShowsItsKnownFault) {
  TTempDir dir = open_support::ScratchDir("veltra-open-rule");
  TRuleCase c;
  const TVerdict v = RunSeed(GetParam().Seed, dir.Path(), c);
  if (v.Break == TBreak::None) return;
  const TKnownFault* fault = KnownFaultOf(c, v);
  if (fault && GetParam().Fault && std::string(fault->Key) == GetParam().Fault) GTEST_SKIP() << fault->Name;
  ADD_FAILURE() << Report(c, v);
}

INSTANTIATE_TEST_SUITE_P(Found, OpenRuleSeeds, ::testing::ValuesIn(NamedSeeds),
                         [](const ::testing::TestParamInfo<TNamedSeed>& info) {
                           return "Seed" + std::to_string(info.param.Seed);
                         });

TEST(OpenRule, EveryGeneratedFolderOpensAsTheRuleSaysOrStopsWhereItMay) {
  (void)TRuleLedgers::Get();
  TTempDir dir = open_support::ScratchDir("veltra-open-rule");
  const int64_t only = open_support::EnvNumber("VELTRA_PROPERTY_SEED", 0);
  if (only > 0) {
    TRuleCase c;
    const TVerdict v = RunSeed(static_cast<uint64_t>(only), dir.Path(), c);
    std::cout << c.Description << "\n  " << (v.Break == TBreak::None ? std::string("holds the rule") : v.Text)
              << (v.Opened ? " (opened)" : "") << "\n";
    EXPECT_EQ(v.Break, TBreak::None) << Report(c, v);
    return;
  }
  const int64_t cases = open_support::EnvNumber("VELTRA_PROPERTY_CASES", DefaultRuleCases);
  const int64_t first = open_support::FirstSeed();
  TRun run;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int64_t w = 0; w < RuleWorkers; ++w)
    workers.emplace_back([&, w] { RunSeeds(run, dir / std::to_string(w), first + w, first + cases, RuleWorkers); });
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const std::string& broken : run.Broken) ADD_FAILURE() << broken;
  std::cout << "[ open rule ] seeds " << first << " to " << first + cases - 1 << ": " << cases << " cases in "
            << seconds << " s, " << run.Opened << " opened, " << run.Appends << " mended and appended to, "
            << run.Broken.size() << " broke the rule\n";
  for (const auto& [name, seeds] : run.Known) {
    std::cout << "[ open rule ] known fault, " << seeds.size() << " cases: " << name << "; seeds";
    for (size_t i = 0; i < std::min<size_t>(seeds.size(), 10); ++i) std::cout << " " << seeds[i];
    std::cout << "\n";
  }
}

}  // namespace veltra::test::open_rule
