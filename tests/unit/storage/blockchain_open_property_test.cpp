// The start of the ledger on generated stores: one rule, checked over the whole space of
// damage and kills rather than case by case. A seeded generator lays out a store as the node
// writes one (one to three data files through a small roll-over size, records of every kind
// the ledger generator makes, some of them unsigned as a follower stores its upstream's
// records), puts its index, its saved state and its data files in one of many states (one or
// two damages to the data files), and kills the start at each durable step of its mend, the
// next start at a step of its own. The oracle states the rule:
//   - the start stops with a one-line message and leaves every byte of data/ as it was, or
//   - the store holds exactly a prefix of the records appended (a record whose bytes were
//     changed in place counts as changed: the store cannot see inside a record), that prefix
//     holds every record an index entry or the saved state acknowledged, the state it saves
//     equals the state replayed from the same records without a state file, and every byte
//     cut from a data file, zeros aside, is in a kept-aside file named after the data file and
//     the offset;
//   - a start killed at any durable step of its mend (each call of the mend step hook, and
//     just before each truncation of a data file but the first) leaves a store that the next
//     start opens to the same records and state as a start never killed, also when that next
//     start is killed at a step of its own mend and a third one opens it;
//   - a store whose data files are as appended, with no state of a longer ledger, opens.
// What acknowledges: each entry of an index file the store knows as one (by its signature),
// except entries of records that are zeros through the end of the store (an earlier release
// indexed zeros); the records the saved state counts. A record no one acknowledged that a
// changed length prefix frames anew may stay last in the store: it proves itself as any
// append would. A record changed in place below the state's count is in the state as it was.
// VELTRA_PROPERTY_CASES sets how many cases run (a longer run takes a larger count), from the
// seed VELTRA_PROPERTY_FIRST (when unset, a window that moves each day, printed with the
// result; a long run splits into pieces that way), and VELTRA_PROPERTY_SEED runs the one case
// of that seed. A failing case prints its seed and what it generated. The test forks (two workers that share the seeds, one child per kill).

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_core.h"
#include "storage/database_core.h"
#include "support/ledger_generator.h"
#include "support/temp_dir.h"
#include "unit/storage/open_property_support.h"

namespace veltra::test::open_property {

namespace fs = std::filesystem;
using namespace open_support;

// ---- limits of the generator -------------------------------------------------------------

// Cases of a run when VELTRA_PROPERTY_CASES does not say: about a minute on two busy cores
// (a start costs milliseconds, most of it the kernel's setting up of the state's tables, which
// are sized for a large ledger; a case runs several).
#if defined(__SANITIZE_ADDRESS__)
constexpr int DefaultCases = 100;
#else
constexpr int DefaultCases = 600;
#endif
// Records of the ledger; a store holds at most MaxStoreRecords of them, and the records after
// that are there for states of a longer ledger. The first GeneratedRecords come from the ledger
// generator, whose seed gives every kind of record it makes early (liquidity mints and unstakes
// from record 44 on, burns from 101); icons and four-reward validation records, which it does
// not make, take turns after them (they change no number or block the generated records hold).
constexpr uint64_t LedgerSeed = 55;
constexpr int64_t GeneratedRecords = 108;
constexpr int64_t LedgerRecords = 124;
constexpr int64_t MaxStoreRecords = 120;
constexpr size_t MaxDataFiles = 3;
// An append writes 1 to MaxBatch records.
constexpr int64_t MaxBatch = 4;
// Every FollowerShare-th record of the follower's ledger is unsigned.
constexpr int64_t FollowerShare = 3;
// One case in SecondDamageShare takes a second damage to its data files after the first.
constexpr int64_t SecondDamageShare = 3;
// A child that runs a start dies after this many seconds, whatever it waits on.
constexpr unsigned ChildSeconds = 120;
constexpr int KilledExit = 42;
// Processes that run the cases side by side, each its share of the seeds.
constexpr int64_t Workers = 2;

using TImage = std::map<std::string, std::string>;  // file name -> bytes

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// The two ledgers the cases store, built once: a root's (every record signed) and a
// follower's (every FollowerShare-th record with its signature zeroed, as a follower takes
// its upstream's records unchecked), with the state files of each prefix as they are asked.
class TLedgers {
 public:
  static TLedgers& Get() {
    static TLedgers ledgers;
    return ledgers;
  }
  const std::vector<TBytes>& Records(bool follower) const { return follower ? FFollower : FRoot; }
  // The state as text (counts, balances, numbers, stakes, tokens).
  std::string Digest(TBlockchainCore& core) const { return FGenerator->StateDigest(core); }
  // The state file the node saves over the first count records of a ledger (1 and more):
  // name, bytes, and the digest of the state replayed from those records alone.
  struct TPrefix {
    std::string StateName, StateBytes, Replayed;
  };
  const TPrefix& Prefix(bool follower, int64_t count);

 private:
  TLedgers();
  TTempDir FDir{"veltra-open-property-ledger"};
  std::unique_ptr<TLedgerGenerator> FGenerator;
  std::vector<TBytes> FRoot, FFollower;
  std::map<std::pair<bool, int64_t>, TPrefix> FPrefixes;
};

// ---- the store as the node lays it out ----------------------------------------------------

struct TLayout {
  std::vector<std::string> DataNames;   // by number
  std::string IndexName;
  std::vector<size_t> FileOf;           // data file of each record
  std::vector<int64_t> OffsetOf;        // its offset there
  std::vector<std::vector<size_t>> RecordsOf;  // the records of each data file
  int64_t RollOver = 0;
};

// The files of a store that took records in batches, a data file taking no further batch
// once its size exceeds rollOver (as the store does with its own, larger, limit).
TImage LayOut(const std::vector<TBytes>& records, const std::vector<int64_t>& batchEnds, int64_t rollOver,
              std::mt19937_64& random, TLayout& layout) {
  std::vector<std::string> data;
  std::string index = HeaderImage(TFileHeader::IndexSign, 0);
  std::vector<std::string> taken;
  layout = TLayout{};
  layout.RollOver = rollOver;
  size_t next = 0;
  for (const int64_t end : batchEnds) {
    if (data.empty() || static_cast<int64_t>(data.back().size()) > rollOver) {
      data.push_back(HeaderImage(TFileHeader::DataSign, static_cast<int64_t>(data.size())));
      layout.RecordsOf.emplace_back();
    }
    for (; next < static_cast<size_t>(end); ++next) {
      const TIndexData entry{static_cast<int64_t>(data.size() - 1), static_cast<int64_t>(data.back().size())};
      layout.FileOf.push_back(data.size() - 1);
      layout.OffsetOf.push_back(entry.DataOffset);
      layout.RecordsOf.back().push_back(next);
      data.back().append(records[next].begin(), records[next].end());
      index.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
    }
  }
  TImage image;
  for (const std::string& bytes : data) {
    layout.DataNames.push_back(HexName(random, taken));
    image[layout.DataNames.back()] = bytes;
  }
  layout.IndexName = HexName(random, taken);
  image[layout.IndexName] = index;
  return image;
}

TImage ReadFolder(const fs::path& folder) { return FolderFiles(folder); }

void WriteFolder(const fs::path& folder, const TImage& image) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : image) WriteFile(folder / name, bytes);
}

TLedgers::TLedgers() {
  {
    FGenerator = std::make_unique<TLedgerGenerator>(FDir / "generated", LedgerSeed);
    FGenerator->GrowTo(LedgerRecords);
    FRoot = SplitRaw(FGenerator->Ledger());
    FGenerator->Close();
  }
  FRoot.resize(static_cast<size_t>(GeneratedRecords));
  for (int64_t i = GeneratedRecords; i < LedgerRecords; ++i) {
    const uint64_t k = static_cast<uint64_t>(i - GeneratedRecords);
    const TAccount validator(9000 + k);
    const uint64_t amounts[4] = {1, 2, 3, 4 + k};
    FRoot.push_back(k % 2 == 0 ? IconRecord(ValidPng())
                               : Validate40x4Record(validator, 1, HashFilled(static_cast<uint8_t>(0xA0 + k)),
                                                    TAccount(9100 + k).Address, amounts));
  }
  FFollower = FRoot;
  for (size_t i = 1; i < FFollower.size(); i += FollowerShare) {
    const auto at = SignatureAt(FFollower[i]);
    if (at) std::fill_n(FFollower[i].begin() + static_cast<std::ptrdiff_t>(*at), 65, uint8_t{0});
  }
}

const TLedgers::TPrefix& TLedgers::Prefix(bool follower, int64_t count) {
  const auto key = std::make_pair(follower, count);
  const auto known = FPrefixes.find(key);
  if (known != FPrefixes.end()) return known->second;
  const std::vector<TBytes> records(Records(follower).begin(), Records(follower).begin() + count);
  std::vector<int64_t> ends;
  for (int64_t i = 1; i <= count; ++i) ends.push_back(i);
  std::mt19937_64 random(static_cast<uint64_t>(count));
  TLayout layout;
  const fs::path root = FDir / ("state-" + std::to_string(::getpid()));  // each worker its own
  WriteFolder(root / "data", LayOut(records, ends, INT64_MAX, random, layout));
  TPrefix prefix;
  {
    TBlockchainCore core(root.string());
    if (core.RecordsCount() != count)
      throw Exception("the replay of " + std::to_string(count) + " records holds " +
                      std::to_string(core.RecordsCount()));
    prefix.Replayed = Digest(core);
  }
  for (const auto& [name, bytes] : ReadFolder(root / "data"))
    if (name.starts_with("cache")) {
      prefix.StateName = name;
      prefix.StateBytes = bytes;
      return FPrefixes[key] = std::move(prefix);
    }
  throw Exception("no state file saved over " + std::to_string(count) + " records");
}

// ---- a generated case ---------------------------------------------------------------------

enum class TIndexState { Whole, CutAtAnEntry, Torn, HeaderDamaged, EntryDamaged, Missing };
enum class TStateFile { None, Behind, Level, Ahead };
enum class TDamage { None, Prefix, Body, Signature, FileEndCut, Header, Zeros, MissingFile, ExtraFile };

struct TCase {
  uint64_t Seed = 0;
  bool Follower = false;
  int64_t Count = 0;  // records appended
  TLayout Layout;
  TImage Image;               // data/ as the start finds it
  std::vector<TBytes> Stored;  // each record as the data files hold it after in-place damage
  int64_t AcknowledgedByTheIndex = 0;
  int64_t AcknowledgedByTheState = 0;
  TStateFile State = TStateFile::None;
  TDamage Damage = TDamage::None;
  TIndexState Index = TIndexState::Whole;
  int64_t ChangedInPlace = -1;  // the record whose bytes the damage changed, keeping its length
  // A changed length prefix frames record ReframedAt anew: Reframed, when the data file holds it.
  // Unacknowledged and last, it is a record a stopped append may have left, as the store sees.
  int64_t ReframedAt = -1;
  TBytes Reframed;
  TBytes ExtraCopy;  // what an extra data file holds: a copy of a record as it was then
  // Data files missing and extra data files' numbers: an extra file numbered as a missing one
  // takes its place.
  std::vector<int64_t> MissingFiles, ExtraNumbers;
  std::string Description;
};

// First, a middle or the last record of data file f.
size_t RecordOfFile(std::mt19937_64& random, const TLayout& layout, size_t f, std::string& where) {
  const auto& records = layout.RecordsOf[f];
  switch (Pick(random, 0, 2)) {
    case 0:
      where = "the first record of data file " + std::to_string(f);
      return records.front();
    case 1:
      where = "a middle record of data file " + std::to_string(f);
      return records[records.size() / 2];
    default:
      where = "the last record of data file " + std::to_string(f);
      return records.back();
  }
}

TCase Generate(uint64_t seed) {
  std::mt19937_64 random(seed);
  TLedgers& ledgers = TLedgers::Get();
  TCase c;
  c.Seed = seed;
  c.Follower = Pick(random, 0, 1) == 1;
  c.Count = Pick<int64_t>(random, 1, MaxStoreRecords);
  const std::vector<TBytes>& all = ledgers.Records(c.Follower);
  const std::vector<TBytes> records(all.begin(), all.begin() + c.Count);
  std::vector<int64_t> ends;
  for (int64_t at = 0; at < c.Count;) ends.push_back(at = std::min(c.Count, at + Pick<int64_t>(random, 1, MaxBatch)));
  int64_t bytes = 0;
  for (const auto& r : records) bytes += static_cast<int64_t>(r.size());
  const size_t files = Pick<size_t>(random, 1, MaxDataFiles);
  int64_t rollOver = static_cast<int64_t>(TFileHeader::Size) + bytes / static_cast<int64_t>(files);
  for (;;) {
    std::mt19937_64 names(seed);
    c.Image = LayOut(records, ends, rollOver, names, c.Layout);
    if (c.Layout.DataNames.size() <= MaxDataFiles) break;
    rollOver += rollOver / 4;
  }
  c.Stored = records;
  c.AcknowledgedByTheIndex = c.Count;
  std::string text = "seed " + std::to_string(seed) + ": " + (c.Follower ? "a follower's " : "a root's ") +
                     std::to_string(c.Count) + " records in " + std::to_string(c.Layout.DataNames.size()) +
                     " data files (roll-over at " + std::to_string(rollOver) + " bytes, records per file";
  for (const auto& r : c.Layout.RecordsOf) text += " " + std::to_string(r.size());
  text += ")";

  // The index.
  std::string& index = c.Image[c.Layout.IndexName];
  c.Index = static_cast<TIndexState>(Pick(random, 0, 5));
  switch (c.Index) {
    case TIndexState::Whole:
      text += ", index whole";
      break;
    case TIndexState::CutAtAnEntry:
    case TIndexState::Torn: {
      const int64_t m = Pick<int64_t>(random, 0, c.Count - 1);
      c.AcknowledgedByTheIndex = m;
      const size_t torn = c.Index == TIndexState::Torn ? Pick<size_t>(random, 1, TIndexData::Size - 1) : 0;
      index.resize(TFileHeader::Size + static_cast<size_t>(m) * TIndexData::Size + torn);
      text += ", index cut at entry " + std::to_string(m) + (torn ? " and " + std::to_string(torn) + " bytes" : "");
      break;
    }
    case TIndexState::HeaderDamaged: {
      const size_t at = Pick<size_t>(random, 0, 19);
      FlipByte(index, at, random);
      // Whatever its header says, the entries after it acknowledge their records.
      text += ", index header byte " + std::to_string(at) + " damaged";
      break;
    }
    case TIndexState::EntryDamaged: {
      const int64_t k = Pick<int64_t>(random, 0, c.Count - 1);
      const size_t at = Pick<size_t>(random, 0, TIndexData::Size - 1);
      FlipByte(index, TFileHeader::Size + static_cast<size_t>(k) * TIndexData::Size + at, random);
      text += ", index entry " + std::to_string(k) + " byte " + std::to_string(at) + " damaged";
      break;
    }
    case TIndexState::Missing:
      c.Image.erase(c.Layout.IndexName);
      c.AcknowledgedByTheIndex = 0;
      text += ", no index";
      break;
  }

  // The saved state.
  c.State = static_cast<TStateFile>(Pick(random, 0, 3));
  if (c.State == TStateFile::Behind && c.Count == 1) c.State = TStateFile::Level;
  int64_t counted = 0;
  switch (c.State) {
    case TStateFile::None:
      break;
    case TStateFile::Behind:
      counted = Pick<int64_t>(random, 1, c.Count - 1);
      break;
    case TStateFile::Level:
      counted = c.Count;
      break;
    case TStateFile::Ahead:
      counted = Pick<int64_t>(random, c.Count + 1, LedgerRecords);
      break;
  }
  if (counted > 0) {
    const TLedgers::TPrefix& prefix = ledgers.Prefix(c.Follower, counted);
    c.Image[prefix.StateName] = prefix.StateBytes;
    c.AcknowledgedByTheState = counted;
    text += ", a state of " + std::to_string(counted) + " records";
  } else {
    text += ", no state";
  }

  // The damage to the data files: one, and in a share of the cases a second one after it.
  const auto damage = [&](TDamage kind) {
    const size_t f = Pick<size_t>(random, 0, c.Layout.DataNames.size() - 1);
    std::string where;
    const size_t r = RecordOfFile(random, c.Layout, f, where);
    // A second damage finds the file the first one left: none where it was removed, a record
    // whole only where the file still holds it, a prefix changed once only.
    const auto held = c.Image.find(c.Layout.DataNames[f]);
    if (held == c.Image.end()) return;
    std::string& file = held->second;
    const size_t at = static_cast<size_t>(c.Layout.OffsetOf[r]);
    const size_t length = c.Stored[r].size();
    const bool whole = at + length <= file.size() && (c.ReframedAt < 0 || c.ReframedAt == static_cast<int64_t>(r));
    if (kind != TDamage::Header && kind != TDamage::MissingFile && kind != TDamage::ExtraFile && !whole) return;
    if (kind == TDamage::Prefix && c.ReframedAt >= 0) return;
    if (c.Damage == TDamage::None) c.Damage = kind;
    auto storedAgain = [&] {
      c.ChangedInPlace = c.ChangedInPlace < 0 ? static_cast<int64_t>(r) : std::min<int64_t>(c.ChangedInPlace, r);
      c.Stored[r].assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + length));
  };
  switch (kind) {
    case TDamage::None:
      text += ", data as appended";
      break;
    case TDamage::Prefix: {
      uint32_t prefix = 0;
      std::memcpy(&prefix, file.data() + at, 4);
      const int64_t changes[] = {-1, 1, -10, 10, -static_cast<int64_t>(prefix), 1 - static_cast<int64_t>(prefix),
                                 1 << 20};
      prefix = static_cast<uint32_t>(prefix + changes[Pick<size_t>(random, 0, std::size(changes) - 1)]);
      std::memcpy(file.data() + at, &prefix, 4);
      if (at + 4 + prefix <= file.size()) c.Reframed = Bytes(file.substr(at, 4 + prefix));
      c.ReframedAt = static_cast<int64_t>(r);
      text += ", the length prefix of " + where + " (record " + std::to_string(r) + ") set to " +
              std::to_string(prefix);
      break;
    }
    case TDamage::Body: {
      const size_t b = Pick<size_t>(random, 4, length - 1);
      FlipByte(file, at + b, random);
      storedAgain();
      text += ", byte " + std::to_string(b) + " of " + where + " (record " + std::to_string(r) + ") changed";
      break;
    }
    case TDamage::Signature: {
      const auto sign = SignatureAt(c.Stored[r]);
      const size_t b = sign ? *sign + Pick<size_t>(random, 0, 64) : Pick<size_t>(random, 4, length - 1);
      FlipByte(file, at + b, random);
      storedAgain();
      text += ", signature byte " + std::to_string(b) + " of " + where + " (record " + std::to_string(r) + ") changed";
      break;
    }
    case TDamage::FileEndCut: {
      const size_t to = at + Pick<size_t>(random, 1, length - 1);
      file.resize(to);
      text += ", data file " + std::to_string(f) + " cut at offset " + std::to_string(to) + " inside " + where +
              " (record " + std::to_string(r) + ")";
      break;
    }
    case TDamage::Header: {
      // Half the time its signature: a file the store no longer knows as a data file.
      const size_t b = Pick(random, 0, 1) == 0 ? Pick<size_t>(random, 0, 3) : Pick<size_t>(random, 4, 19);
      FlipByte(file, b, random);
      text += ", header byte " + std::to_string(b) + " of data file " + std::to_string(f) + " changed";
      break;
    }
    case TDamage::Zeros: {
      const size_t to = Pick(random, 0, 1) == 0 ? file.size() : at + length;
      std::fill(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(to), '\0');
      // Zeros from a record to the end of the store are what an earlier release indexed as
      // records shorter than a type code: their entries are no acknowledgement.
      if (to == file.size() && f + 1 == c.Layout.DataNames.size())
        c.AcknowledgedByTheIndex = std::min(c.AcknowledgedByTheIndex, static_cast<int64_t>(r));
      text += ", zeros from " + where + " (record " + std::to_string(r) + ") to " +
              (to == file.size() ? std::string("the end of its file") : "its end");
      break;
    }
    case TDamage::MissingFile:
      c.Image.erase(c.Layout.DataNames[f]);
      c.MissingFiles.push_back(static_cast<int64_t>(f));
      text += ", data file " + std::to_string(f) + " missing";
      break;
    case TDamage::ExtraFile: {
      std::vector<std::string> taken = c.Layout.DataNames;
      taken.push_back(c.Layout.IndexName);
      const bool sameNumber = Pick(random, 0, 1) == 1;
      const int64_t num = sameNumber ? static_cast<int64_t>(f) : static_cast<int64_t>(c.Layout.DataNames.size());
      std::string extra = HeaderImage(TFileHeader::DataSign, num);
      c.ExtraNumbers.push_back(num);
      const bool withRecord = Pick(random, 0, 1) == 1;
      if (withRecord) extra.append(c.Stored[r].begin(), c.Stored[r].end());
      if (withRecord) c.ExtraCopy = c.Stored[r];
      c.Image[HexName(random, taken)] = extra;
      text += ", an extra data file numbered " + std::to_string(num) + (withRecord ? " holding a copy of " : "") +
              (withRecord ? where : std::string(" with no record"));
      break;
    }
  }
  };
  damage(static_cast<TDamage>(Pick(random, 0, 8)));
  if (Pick<int64_t>(random, 1, SecondDamageShare) == 1) {
    text += "; then";
    damage(static_cast<TDamage>(Pick(random, 1, 8)));
  }
  c.Description = text;
  return c;
}

// ---- running a start -----------------------------------------------------------------------

struct TOutcome {
  bool Stopped = false;
  std::string Error;
  int64_t Count = 0;
  std::vector<TBytes> Records;
  std::string State;
};

// Runs body in a child that dies on its own after ChildSeconds; its wait status.
template <typename Fn>
int InChild(Fn&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(ChildSeconds);
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The start killed inside the mend step hook at its call k (in a child); true when it died there.
bool KilledAtStep(const fs::path& root, int k) {
  const int status = InChild([&] {
    int steps = 0;
    TDatabase::SetMendStepHook([&](const std::string&) {
      if (++steps == k) ::_exit(KilledExit);
    });
    TBlockchainCore core(root.string());
    return 0;
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == KilledExit;
}

// A kill between the truncations of a mend, which may cut several data files: in a child, every
// ftruncate the start makes traps (seccomp) into a handler that carries it out by the file's
// path, until the one at GKillAt, where the child dies before it truncates.
#if defined(__x86_64__)
int GTruncations = 0;  // the handler runs inside the trapped call, on the thread that made it
int GKillAt = 0;

void OnTruncate(int, siginfo_t*, void* context) {
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (++GTruncations == GKillAt) ::_exit(KilledExit);
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", static_cast<int>(regs[REG_RDI]));
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof(path) - 1);
  if (n <= 0) ::_exit(4);
  path[n] = '\0';
  regs[REG_RAX] = ::truncate(path, static_cast<off_t>(regs[REG_RSI])) == 0 ? 0 : -errno;
}

void TrapTruncations(int killAt) {
  GKillAt = killAt;
  struct sigaction action {};
  action.sa_sigaction = OnTruncate;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0) ::_exit(4);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ftruncate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    ::_exit(4);
}

// The start killed just before its truncation k (in a child); true when it died there.
bool KilledBeforeTruncation(const fs::path& root, int k) {
  const int status = InChild([&] {
    TrapTruncations(k);
    TBlockchainCore core(root.string());
    return 0;
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == KilledExit;
}
constexpr bool CanKillBetweenTruncations = true;
#else
bool KilledBeforeTruncation(const fs::path&, int) { return false; }
constexpr bool CanKillBetweenTruncations = false;
#endif

// Where the rule cannot be met: a record the saved state counts (no entry confirms where it
// ends) whose length prefix grew by a few bytes reads whole (its readers take the fields and
// ignore the bytes after them), so it is kept, last, with the next record's first bytes.
bool GrownPastItsFields(const TBytes& appended, const TBytes& held) {
  return held.size() > appended.size() && std::equal(appended.begin() + 4, appended.end(), held.begin() + 4);
}

// The oracle of one start on root/data: the outcome, and what breaks the rule ("" when none).
class TOracle {
 public:
  TOracle(const TCase& c, const fs::path& root) : FCase(c), FRoot(root) {}

  std::string Start(TOutcome& outcome) {
    const fs::path data = FRoot / "data";
    const TImage before = ReadFolder(data);
    std::unique_ptr<TBlockchainCore> core;
    try {
      core = std::make_unique<TBlockchainCore>(FRoot.string());
    } catch (const std::exception& e) {
      outcome.Stopped = true;
      outcome.Error = e.what();
    }
    if (outcome.Stopped) {
      if (outcome.Error.find('\n') != std::string::npos) return "the stop says more than one line: " + outcome.Error;
      if (ReadFolder(data) != before) return "the start stopped (" + outcome.Error + ") but changed data/";
      if (MustOpen()) return "a store as appended did not open: " + outcome.Error;
      return "";
    }
    outcome.Count = core->RecordsCount();
    if (outcome.Count > 0)
      outcome.Records = SplitRaw(core->ReadRawData(uint64_t{0}, static_cast<uint64_t>(outcome.Count)));
    outcome.State = TLedgers::Get().Digest(*core);
    core.reset();
    if (static_cast<int64_t>(outcome.Records.size()) != outcome.Count)
      return "the store counts " + std::to_string(outcome.Count) + " records but reads " +
             std::to_string(outcome.Records.size());
    // Where the rule cannot be met: a record changed in place beside an extra data file that
    // holds its bytes as they were. Nothing in the store tells that copy from an append killed
    // before its entries (the record format has no checksum), so it may stay, last.
    const bool copyOfAChanged = outcome.Count == FCase.Count + 1 && !FCase.ExtraCopy.empty() &&
                                outcome.Records.back() == FCase.ExtraCopy &&
                                std::find(FCase.Stored.begin(), FCase.Stored.end(), FCase.ExtraCopy) == FCase.Stored.end();
    if (outcome.Count > FCase.Count && !copyOfAChanged)
      return "the store holds " + std::to_string(outcome.Count) + " records, " + std::to_string(FCase.Count) +
             " were appended";
    const int64_t acknowledged = std::max(FCase.AcknowledgedByTheIndex, FCase.AcknowledgedByTheState);
    // Where the rule cannot be met: a missing data file whose place an extra file of its number
    // takes. Nothing in the store tells that file from the one it replaces: its records (or
    // none) stand where the missing file's stood, and the later files' records follow them.
    for (const int64_t f : FCase.MissingFiles) {
      if (std::find(FCase.ExtraNumbers.begin(), FCase.ExtraNumbers.end(), f) == FCase.ExtraNumbers.end()) continue;
      const auto& files = FCase.Layout.RecordsOf;
      const size_t from = files[static_cast<size_t>(f)].front();
      std::vector<TBytes> expected(FCase.Stored.begin(), FCase.Stored.begin() + static_cast<std::ptrdiff_t>(from));
      std::vector<TBytes> withCopy = expected;
      if (!FCase.ExtraCopy.empty()) withCopy.push_back(FCase.ExtraCopy);
      for (size_t g = static_cast<size_t>(f) + 1; g < files.size(); ++g)
        for (const size_t r : files[g]) {
          expected.push_back(FCase.Stored[r]);
          withCopy.push_back(FCase.Stored[r]);
        }
      const auto prefixOf = [&](const std::vector<TBytes>& whole) {
        return outcome.Records.size() <= whole.size() &&
               std::equal(outcome.Records.begin(), outcome.Records.end(), whole.begin());
      };
      if (static_cast<int64_t>(outcome.Records.size()) >= std::min<int64_t>(acknowledged, static_cast<int64_t>(from)) &&
          (prefixOf(expected) || prefixOf(withCopy)))
        return "";
    }
    for (size_t i = 0; i < std::min<size_t>(outcome.Records.size(), FCase.Stored.size()); ++i)
      if (outcome.Records[i] != FCase.Stored[i] &&
          !(static_cast<int64_t>(i) == FCase.ReframedAt && i + 1 == outcome.Records.size() &&
            outcome.Records[i] == FCase.Reframed &&
            (FCase.ReframedAt >= acknowledged || GrownPastItsFields(FCase.Stored[i], FCase.Reframed))))
        return "record " + std::to_string(i) + " of the " + std::to_string(outcome.Count) +
               " the store holds is not the one appended";
    if (outcome.Count < acknowledged)
      return "the store holds " + std::to_string(outcome.Count) + " records, " + std::to_string(acknowledged) +
             " were acknowledged (index " + std::to_string(FCase.AcknowledgedByTheIndex) + ", state " +
             std::to_string(FCase.AcknowledgedByTheState) + ")";
    // A record nothing acknowledges that repeats one before it does not prove itself: the
    // store ends before it (a root's ledger repeats its icons).
    int64_t proven = FCase.Count;
    for (int64_t i = acknowledged; i < FCase.Count && proven == FCase.Count; ++i)
      for (int64_t j = 0; j < i; ++j)
        if (FCase.Stored[static_cast<size_t>(i)] == FCase.Stored[static_cast<size_t>(j)]) {
          proven = i;
          break;
        }
    if (MustOpen() && !FCase.Follower && outcome.Count != proven)
      return "a root's store as appended opened with " + std::to_string(outcome.Count) + " of its " +
             std::to_string(FCase.Count) + " records (" + std::to_string(proven) + " before an unacknowledged repeat)";
    return KeptAside();
  }

  // The state the start holds (and saved: a start killed after it saved its state is followed
  // by one that loads it, and must hold the same) against the state replayed from the same
  // records without a state file.
  std::string StateIsTheReplay(const TOutcome& outcome, const fs::path& scratch) {
    std::string replayed;
    const std::vector<TBytes>& ledger = TLedgers::Get().Records(FCase.Follower);
    if (outcome.Count > 0 && std::equal(outcome.Records.begin(), outcome.Records.end(), ledger.begin())) {
      // Records as appended: the replay of that prefix of the ledger, the same in every case.
      replayed = TLedgers::Get().Prefix(FCase.Follower, outcome.Count).Replayed;
    } else {
      TImage records;
      for (const auto& [name, bytes] : ReadFolder(FRoot / "data"))
        if (!name.starts_with("cache") && !name.starts_with(TDatabase::KeptAsidePrefix)) records[name] = bytes;
      WriteFolder(scratch / "data", records);
      TBlockchainCore core(scratch.string());
      replayed = TLedgers::Get().Digest(core);
    }
    if (outcome.State != replayed)
      return "the state is not the replay of the records kept:\n" + outcome.State + "---\n" + replayed;
    return "";
  }

 private:
  // Data files as appended (in-place damage aside) and no state of a longer ledger.
  bool MustOpen() const {
    const bool dataAsAppended = FCase.Damage == TDamage::None;
    const bool indexRead = FCase.Index != TIndexState::EntryDamaged;
    return dataAsAppended && indexRead && FCase.State != TStateFile::Ahead;
  }

  // Every byte gone from a data file, zeros aside, is in a kept-aside file named after it, at
  // the offset the file holds those bytes from, and every kept-aside file holds bytes of it.
  std::string KeptAside() const {
    const TImage after = ReadFolder(FRoot / "data");
    for (const auto& [name, bytes] : FCase.Image) {
      if (name == FCase.Layout.IndexName || name.starts_with("cache")) continue;
      const auto now = after.find(name);
      const size_t kept = now == after.end() ? 0 : now->second.size();
      if (now != after.end() && (kept > bytes.size() || bytes.compare(0, kept, now->second) != 0))
        return "data file " + name + " was changed, not cut";
      std::vector<bool> covered(bytes.size(), false);
      const std::string prefix = TDatabase::KeptAsidePrefix + name + "-at-";
      for (const auto& [asideName, aside] : after) {
        if (!asideName.starts_with(prefix)) continue;
        const size_t from = std::stoul(asideName.substr(prefix.size()));
        if (from + aside.size() > bytes.size() || bytes.compare(from, aside.size(), aside) != 0)
          return asideName + " holds bytes that data file " + name + " did not hold there";
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(from),
                  covered.begin() + static_cast<std::ptrdiff_t>(from + aside.size()), true);
      }
      for (size_t p = kept; p < bytes.size(); ++p)
        if (bytes[p] != '\0' && !covered[p])
          return "byte " + std::to_string(p) + " cut from data file " + name + " is kept nowhere";
    }
    return "";
  }

  const TCase& FCase;
  fs::path FRoot;
};

// A start after a kill against the start never killed: what differs (prefixed with at), or "".
std::string SameAsNeverKilled(TOracle& oracle, const TOutcome& whole, const std::string& at) {
  TOutcome next;
  const std::string broken = oracle.Start(next);
  if (!broken.empty()) return at + broken;
  if (next.Stopped != whole.Stopped)
    return at + (next.Stopped ? "the next start stopped: " + next.Error : "the next start opened");
  if (next.Count != whole.Count || next.Records != whole.Records)
    return at + "the next start holds " + std::to_string(next.Count) + " records, a start never killed " +
           std::to_string(whole.Count);
  if (next.State != whole.State) return at + "the next start holds another state";
  return "";
}

// The whole case: the start, then the start killed at each step of its mend followed by a
// whole one, and by one killed at a step of its own mend. What breaks the rule, or "".
std::string RunCase(const TCase& c, const fs::path& root) {
  const fs::path data = root / "data";
  WriteFolder(data, c.Image);
  TOracle oracle(c, root);
  TOutcome whole;
  // The start never killed counts the steps of its mend.
  int steps = 0;
  TDatabase::SetMendStepHook([&](const std::string&) { ++steps; });
  std::string broken = oracle.Start(whole);
  TDatabase::SetMendStepHook(nullptr);
  if (!broken.empty()) return broken;
  // A record changed in place below the saved state's count keeps its form: no start can see
  // it, and the state loaded holds what the record held when it was applied.
  const bool stateCannotSee = c.ChangedInPlace >= 0 && c.ChangedInPlace < c.AcknowledgedByTheState;
  if (!whole.Stopped && !stateCannotSee) {
    broken = oracle.StateIsTheReplay(whole, root / "replay");
    if (!broken.empty()) return broken;
  }
  // The data files the start cut: a kill may come between any two of their truncations.
  int cutFiles = 0;
  const TImage after = ReadFolder(data);
  for (const auto& [name, bytes] : c.Image) {
    const auto now = after.find(name);
    if (now != after.end() && now->second.size() < bytes.size()) ++cutFiles;
  }
  const int truncationKills = CanKillBetweenTruncations && cutFiles > 1 ? cutFiles - 1 : 0;
  for (int k = 1; k <= steps + truncationKills; ++k) {
    WriteFolder(data, c.Image);
    std::string at;
    if (k <= steps) {
      if (!KilledAtStep(root, k)) return "the start was not killed at mend step " + std::to_string(k);
      at = "after a kill at mend step " + std::to_string(k) + " of " + std::to_string(steps) + ": ";
    } else {
      const int truncation = k - steps + 1;
      if (!KilledBeforeTruncation(root, truncation)) continue;
      at = "after a kill before truncation " + std::to_string(truncation) + " of " + std::to_string(cutFiles) + ": ";
    }
    // The next start killed at a step of its own mend (one per kill, chosen by the seed: every
    // step of every next start costs a case several times more), then one that runs whole.
    const TImage killed = ReadFolder(data);
    const int j = 1 + static_cast<int>((c.Seed + static_cast<uint64_t>(k)) % static_cast<uint64_t>(std::max(steps, 1)));
    if (KilledAtStep(root, j)) {
      broken = SameAsNeverKilled(oracle, whole, at + "and at mend step " + std::to_string(j) + " of the next start: ");
      if (!broken.empty()) return broken;
    }
    WriteFolder(data, killed);
    broken = SameAsNeverKilled(oracle, whole, at);
    if (!broken.empty()) return broken;
  }
  return "";
}

// A store as the generator lays it out is a store as the node writes it: the same bytes.
TEST(OpenProperty, TheGeneratorLaysOutAStoreAsTheNodeWritesIt) {
  TTempDir dir("veltra-open-property");
  const std::vector<TBytes>& records = TLedgers::Get().Records(false);
  const std::vector<int64_t> ends = {1, 4, 5, 9};
  std::vector<TBytes> payloads;
  for (int64_t i = 0; i < ends.back(); ++i)
    payloads.emplace_back(records[static_cast<size_t>(i)].begin() + 4, records[static_cast<size_t>(i)].end());
  {
    TDatabase store((dir / "node").string());
    store.Open();
    for (size_t b = 0, from = 0; b < ends.size(); from = static_cast<size_t>(ends[b++]))
      store.AppendData(std::vector<TBytes>(payloads.begin() + static_cast<std::ptrdiff_t>(from),
                                           payloads.begin() + ends[b]));
  }
  std::mt19937_64 random(1);
  TLayout layout;
  const TImage generated = LayOut(records, ends, TDatabase::MaxDataFileSize, random, layout);
  std::vector<std::string> written, laidOut;
  for (const auto& [name, bytes] : ReadFolder(dir / "node")) written.push_back(bytes);
  for (const auto& [name, bytes] : generated) laidOut.push_back(bytes);
  std::sort(written.begin(), written.end());
  std::sort(laidOut.begin(), laidOut.end());
  EXPECT_EQ(written, laidOut);
}

// Runs the cases of seeds first, first + step, ... below end; the text of each broken one.
std::vector<std::string> RunCases(const fs::path& dir, int64_t first, int64_t end, int64_t step) {
  std::vector<std::string> failures;
  for (int64_t seed = first; seed < end; seed += step) {
    // A case that raises is a failure of its own seed; the seeds after it still run.
    std::string description, broken;
    try {
      const TCase c = Generate(static_cast<uint64_t>(seed));
      description = c.Description;
      broken = RunCase(c, dir / std::to_string(seed));
    } catch (const std::exception& e) {
      broken = std::string("the case raised: ") + e.what();
    }
    std::error_code ec;
    fs::remove_all(dir / std::to_string(seed), ec);
    if (!broken.empty())
      failures.push_back(description + "\n  " + broken + "\n  (VELTRA_PROPERTY_SEED=" + std::to_string(seed) +
                         " runs it alone)");
  }
  return failures;
}

// The cases shared among Workers processes, each taking every Workers-th seed; the text of
// each broken case, or of a worker that did not finish.
std::vector<std::string> RunCasesInWorkers(const fs::path& dir, int64_t first, int64_t cases) {
  struct TWorker {
    pid_t Pid = -1;
    int Out = -1;
  };
  std::vector<TWorker> workers;
  std::vector<std::string> failures;
  for (int64_t w = 0; w < Workers; ++w) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
      failures.push_back("no pipe for a worker");
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeEnds[0]);
      std::string out;
      try {
        for (const std::string& failure : RunCases(dir, first + w, first + cases, Workers)) out += failure + '\0';
      } catch (const std::exception& e) {
        out += std::string("a worker of the cases stopped: ") + e.what() + '\0';
      }
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = ::write(pipeEnds[1], out.data() + at, out.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(3);
        at += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    if (pid < 0) {
      ::close(pipeEnds[0]);
      failures.push_back("no worker started");
      break;
    }
    workers.push_back({pid, pipeEnds[0]});
  }
  for (const TWorker& worker : workers) {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(worker.Out, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(worker.Out);
    for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
      failures.push_back(out.substr(at, end - at));
    int status = 0;
    while (::waitpid(worker.Pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failures.push_back("a worker of the cases did not finish (wait status " + std::to_string(status) + ")");
  }
  return failures;
}

TEST(OpenProperty, EveryStartKeepsTheAcknowledgedRecordsWholeOrStopsWithTheFolderAsItWas) {
  TTempDir dir = ScratchDir("veltra-open-property");
  const int64_t only = EnvNumber("VELTRA_PROPERTY_SEED", 0);
  const int64_t cases = only > 0 ? 1 : EnvNumber("VELTRA_PROPERTY_CASES", DefaultCases);
  const int64_t first = FirstSeed();
  const std::vector<std::string> failures =
      only > 0 ? RunCases(dir.Path(), only, only + 1, 1) : RunCasesInWorkers(dir.Path(), first, cases);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::cout << "[ property ] seeds " << (only > 0 ? only : first) << " to " << (only > 0 ? only : first + cases - 1) << ": "
            << cases << " cases, " << failures.size() << " broke the rule\n";
}

// The seeds runs have found failing, with what each met; they run in every run.
TEST(OpenProperty, TheSeedsRunsFoundHoldTheRule) {
  const struct {
    int64_t Seed;
    const char* Met;
  } found[] = {
      {29, "a record changed in place beside an extra data file holding its bytes as they were"},
      {5998284966288, "a signature damaged after a length prefix changed: the generator read the record"},
      {5998284980967, "a signature damaged after a length prefix changed: the generator read the record"},
      {5998284972016, "no index: a missing data file's place taken by an extra file of its number holding a copy"},
      {5998284992761, "no index: a missing data file's place taken by an extra file of its number"},
      {5998284980330, "no index: a missing data file's place taken by an extra file of its number"},
      {5998284994645, "no index: a header-only file standing in for a missing data file"},
      {8141, "a counted record whose length prefix grew by a few bytes"},
      {31172, "no index: a root's repeated icons, unacknowledged"},
      {31345, "the index cut: a root's repeated icons, unacknowledged"},
      {31682, "the index cut: a root's repeated icons, unacknowledged"},
  };
  TTempDir dir = ScratchDir("veltra-open-property-found");
  for (const auto& f : found) {
    SCOPED_TRACE(f.Met);
    for (const std::string& failure : RunCases(dir.Path(), f.Seed, f.Seed + 1, 1)) ADD_FAILURE() << failure;
  }
}

}  // namespace veltra::test::open_property
