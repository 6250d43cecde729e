/*
 * Keeps an append-only record store in a locked data folder: each record is a 4-byte length prefix
 * and its payload, appended to numbered data files, and an index file holds one fixed-size
 * TIndexData entry (data file number, offset) per record. DecideOpen scans the folder, lets a
 * decision choose the files and how many records to keep, and checks unproved records through the
 * caller's check and TRepeats; TakeDecision then loads the kept entries into FIndex. Appends write
 * and sync the data, then the index entries, and only then grow the in-memory sizes and publish
 * the count. Reads map record numbers to byte ranges through FIndex and RecordEnd and check every
 * length prefix against the index. Methods take the object lock; ReadRecords reads outside it
 * under a shared FFilesGate, which CloseFiles takes exclusively.
 */
#include "storage/database_core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include "common/app_logs.h"
#include "storage/database_files.h"

namespace veltra {

using namespace store_files;

// AppendBatch writes entries to the index file as the raw byte image of TIndexData, so the type
// must be exactly Size bytes and trivially copyable.
static_assert(sizeof(TIndexData) == TIndexData::Size && std::is_trivially_copyable_v<TIndexData>);

namespace {

namespace fs = std::filesystem;

// A record nothing acknowledges proves itself only when it repeats no record before it: a copy
// in an extra data file, or a record that carries no signature (an icon), is no new record.
// The records before it are hashed once, in order, into a table allocated once, as the open
// first asks about such a record.
class TRepeats {
 public:
  // FFds is shared with DecideOpen's check, so each data file is opened at most once for both, and
  // DecideOpen's TCloser closes the descriptors.
  TRepeats(const TStoreScan& scan, std::vector<int>& fds) : FScan(scan), FFds(fds) {}

  // Raises when the record at walk position p, whose payload this is, repeats one before it.
  void Check(size_t p, std::span<const uint8_t> payload) {
    // The table is sized on the first Check, once Walked is known: the least power of two from 16
    // that is at least twice Walked + 1, so it stays at most half full with every walked record in
    // it. Example: 100 walked records need 202, which gives 256 slots.
    if (FTable.empty()) {
      size_t slots = 16;
      while (slots < 2 * (FScan.Walked() + 1)) slots *= 2;
      FTable.assign(slots, TSlot{});
    }
    // Records from FHashed to p - 1 are read and hashed now, in walk order, so across all calls
    // each record is hashed once.
    for (; FHashed < p; ++FHashed) Add(FHashed, Read(FHashed));
    const uint64_t hash = Hash(payload);
    // Linear probing runs until an empty slot (Pos -1); an equal hash only marks a candidate,
    // which the byte comparison confirms.
    for (size_t i = hash & (FTable.size() - 1); FTable[i].Pos >= 0; i = (i + 1) & (FTable.size() - 1)) {
      if (FTable[i].Hash != hash) continue;
      const size_t q = static_cast<size_t>(FTable[i].Pos);
      // The earlier payload is copied out of the read window before the comparison.
      const TBytes earlier(Read(q).begin(), Read(q).end());
      if (std::equal(earlier.begin(), earlier.end(), payload.begin(), payload.end()))
        throw Exception("it repeats record " + Str(static_cast<int64_t>(q)));
    }
    // p itself joins the table so a later Check can find it, and FHashed moves past it.
    Add(p, payload);
    FHashed = p + 1;
  }

 private:
  // Pos -1 marks an empty slot; Hash keeps the full 64-bit hash, so probing compares hashes before
  // any payload is read.
  struct TSlot {
    uint64_t Hash = 0;
    int64_t Pos = -1;
  };
  static uint64_t Hash(std::span<const uint8_t> payload) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }
  void Add(size_t p, std::span<const uint8_t> payload) {
    const uint64_t hash = Hash(payload);
    size_t i = hash & (FTable.size() - 1);
    while (FTable[i].Pos >= 0) i = (i + 1) & (FTable.size() - 1);
    FTable[i] = TSlot{hash, static_cast<int64_t>(p)};
  }
  // The payload of walked record p, from a window of its file read a large chunk at a time.
  std::span<const uint8_t> Read(size_t p) {
    // A record ends at the next walked record's offset when that record is in the same data file,
    // else at the file's End; from skips the 4-byte prefix, so the span is the payload alone.
    const TIndexData& place = FScan.Record(p);
    const size_t f = static_cast<size_t>(place.DataNum);
    const TScannedFile& file = FScan.Files[FScan.DataFiles[f].File];
    const int64_t end = p + 1 < FScan.Walked() && FScan.Record(p + 1).DataNum == place.DataNum
                            ? FScan.Record(p + 1).DataOffset
                            : FScan.DataFiles[f].End;
    const int64_t from = place.DataOffset + 4;
    // The window is reused when it is in the same file and covers [from, end). Otherwise it is
    // reloaded at from, sized to the record or to ReadChunk bytes capped at the file's End,
    // whichever is larger, so later records in walk order usually fall inside it.
    if (f != FFile || from < FStart || end > FStart + static_cast<int64_t>(FWindow.size())) {
      // Descriptors are opened on first need into the shared FFds, which is indexed by data file
      // number.
      if (FFds[f] < 0) FFds[f] = OpenFile(file.Name, O_RDONLY);
      FWindow.resize(static_cast<size_t>(std::max<int64_t>(end - from, std::min<int64_t>(ReadChunk, FScan.DataFiles[f].End - from))));
      ReadExact(FFds[f], FWindow.data(), FWindow.size(), from, file.Name);
      FFile = f;
      FStart = from;
    }
    return std::span<const uint8_t>(FWindow.data() + (from - FStart), static_cast<size_t>(end - from));
  }

  const TStoreScan& FScan;
  std::vector<int>& FFds;
  std::vector<TSlot> FTable;
  size_t FHashed = 0;
  TBytes FWindow;
  // SIZE_MAX means no file is loaded, so the first Read always fills the window.
  size_t FFile = SIZE_MAX;
  int64_t FStart = 0;
};

// The payload of record Index as read with its length prefix, which must frame it exactly.
TBytes PayloadOf(std::span<const uint8_t> Record, int64_t Index, const std::string& FileName) {
  // The prefix must equal the bytes after it: a 10-byte record needs a prefix of 6. Fewer than 4
  // bytes, or any other prefix, means the record is damaged.
  if (Record.size() < 4 || GetU32(Record.data()) != Record.size() - 4)
    throw Exception("Record store: record " + Str(Index) + " in data file " + FileName + " is damaged");
  return TBytes(Record.begin() + 4, Record.end());
}

}  // namespace

// ---- file names -----------------------------------------------------------------------

std::string NewFileName(const std::string& Path) {
  // All callers share one generator, seeded once from random_device; the mutex serialises draws
  // from it.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  for (;;) {
    uint32_t value;
    {
      std::lock_guard guard(mutex);
      value = static_cast<uint32_t>(random());
    }
    char name[9];
    // Eight lowercase hex digits of the 32-bit draw fill the buffer, with the terminating zero in
    // the ninth byte.
    std::snprintf(name, sizeof(name), "%08x", value);
    const std::string path = (fs::path(Path) / name).string();
    struct stat st {};
    // A name is returned only when lstat reports it does not exist; otherwise another is drawn. A
    // file can still appear before the caller creates it, and NewDataFile meets that case with
    // O_EXCL.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
}

// ---- TDatabase ------------------------------------------------------------------------

TDatabase::TDatabase(const std::string& DataPath) : FDataPath(DataPath) {
  std::error_code ec;
  // create_directories also succeeds when the folder already exists; ec is set only on failure.
  fs::create_directories(FDataPath, ec);
  if (ec) throw Exception("Cannot create the folder " + FDataPath + ": " + ec.message());
  // The folder's own descriptor holds the advisory lock for the object's lifetime, and the
  // directory is synced through it after new files are created.
  FLockFd = OpenFile(FDataPath, O_RDONLY | O_DIRECTORY);
  // A non-blocking exclusive flock makes a second process fail at once instead of waiting; EINTR
  // retries, and EWOULDBLOCK means another process holds the lock.
  while (::flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool busy = errno == EWOULDBLOCK;
    // errno is read before CloseFd runs and can change it.
    const std::string reason = std::strerror(errno);
    CloseFd(FLockFd);
    if (busy) throw Exception("The data folder " + FDataPath + " is in use by another process");
    throw Exception("Cannot lock the data folder " + FDataPath + ": " + reason);
  }
}

TDatabase::~TDatabase() {
  // Data and index descriptors are closed first; closing FLockFd last releases the folder lock.
  CloseFiles();
  CloseFd(FLockFd);
}

void TDatabase::Close() {
  auto guard = Lock(*this);
  CloseFiles();
}

void TDatabase::PublishCount() noexcept {
  // The release store pairs with readers of FHeldCount outside the lock; like Count, it reports 0
  // while no data file exists, whatever FIndex holds.
  FHeldCount.store(FDataFiles.empty() ? 0 : static_cast<int64_t>(FIndex.size()), std::memory_order_release);
}

void TDatabase::CloseFiles() noexcept {
  // Taking FFilesGate exclusively waits for any ReadRecords still reading through these
  // descriptors under its shared hold.
  std::unique_lock gate(FFilesGate);
  for (auto& file : FDataFiles) CloseFd(file.Fd);
  CloseFd(FIndexFile.Fd);
}

void TDatabase::Open(const TRecordCheck& Check, int64_t CountedByTheState) {
  auto guard = Lock(*this);
  // DecideOpen takes the same lock again inside this one; Mend runs only after a decision is
  // taken, because a stop throws first.
  DecideOpen(Check, CountedByTheState);
  Mend();
}

void TDatabase::DecideOpen(const TRecordCheck& Check, int64_t CountedByTheState, const std::string& StateFile) {
  auto guard = Lock(*this);
  // The records held change here, whether the open is decided or stops.
  const TDefer publish([this] { PublishCount(); });
  // Everything the previous open left is reset before the scan, so an open that stops leaves an
  // empty store.
  CloseFiles();
  FDataFiles.clear();
  FIndexFile = TIndexFile{};
  FIndex.clear();
  FIndexTemps.clear();
  FEmptyFiles.clear();
  FDecision = TOpenDecision{};
  FNextStep = 0;
  FAside.clear();
  FMended.clear();

  TStoreScan scan = ScanStore(FDataPath, CountedByTheState, StateFile);
  // The check reads the payload of the record the decision asks about, from the scanned file
  // of its number (the decision asks only once the data files are numbered 0 to n - 1).
  std::vector<int> fds(scan.DataFiles.size(), -1);
  // TCloser is declared before repeats and check, so it closes the descriptors only after both are
  // gone, whether DecideOpen returns or throws.
  struct TCloser {
    std::vector<int>& Fds;
    ~TCloser() {
      for (int& fd : Fds) CloseFd(fd);
    }
  } closer{fds};
  TRepeats repeats(scan, fds);
  TFrameCheck check;
  if (Check) {
    // The check reads len payload bytes after the record's 4-byte prefix and hands them to the
    // caller's Check. For a record not proved Whole, it also asks TRepeats whether the record
    // repeats an earlier walked record, passing scan.LowerBound(place) as its walk position.
    check = [&](const TIndexData& place, uint32_t len, TRecordProof proof) {
      const size_t f = static_cast<size_t>(place.DataNum);
      const std::string& name = scan.Files[scan.DataFiles[f].File].Name;
      if (fds[f] < 0) fds[f] = OpenFile(name, O_RDONLY);
      TBytes payload(len);
      if (len > 0) ReadExact(fds[f], payload.data(), len, place.DataOffset + 4, name);
      Check(payload, proof);
      if (proof != TRecordProof::Whole) repeats.Check(scan.LowerBound(place), payload);
    };
  }
  // Without a Check, check stays default-constructed when the decision runs.
  TOpenDecision decision = veltra::DecideOpen(scan, check);
  for (const auto& line : decision.Errors) Log(line, TLevel::ERROR);
  // Errors are logged whether or not the open stops; a non-empty Stop aborts and leaves the store
  // empty.
  if (!decision.Stop.empty()) throw Exception(decision.Stop);
  TakeDecision(scan, decision);
}

void TDatabase::TakeDecision(TStoreScan& scan, TOpenDecision& decision) {
  // Data files are numbered by their place in the decision, 0 to n - 1, whatever number their
  // headers hold.
  for (size_t i = 0; i < decision.DataFiles.size(); ++i) {
    const TScannedFile& found = scan.Files[decision.DataFiles[i]];
    TDataFile file;
    file.FileName = found.Name;
    file.DataOffset = found.Header.DataOffset;
    file.DataNum = static_cast<int64_t>(i);
    file.Size = found.Size;
    // With no Ends, a file counts as ending at its data offset, so it holds no records.
    file.End = decision.Ends.empty() ? found.Header.DataOffset : decision.Ends[i];
    FDataFiles.push_back(std::move(file));
  }
  if (decision.IndexFile >= 0) {
    const TScannedFile& found = scan.Files[static_cast<size_t>(decision.IndexFile)];
    FIndexFile.FileName = found.Name;
    FIndexFile.DataOffset = found.Header.DataOffset;
    // IndexHeaderAnew sets Size to 0, so OpenIndex cuts the file and writes a fresh header before
    // the next append.
    FIndexFile.Size = decision.IndexHeaderAnew ? 0 : found.Size;
  }
  FIndexTemps = std::move(scan.IndexTemps);
  for (const size_t f : decision.Empty) FEmptyFiles.push_back(scan.Files[f].Name);
  // The kept records: the entries that are the walk's first records, then the rest of the walk.
  const size_t kept = static_cast<size_t>(decision.Kept);
  const size_t matched = static_cast<size_t>(scan.Matched);
  FIndex = std::move(scan.Entries);
  FIndex.resize(std::min(kept, matched));
  if (kept > matched)
    FIndex.insert(FIndex.end(), scan.WalkTail.begin(), scan.WalkTail.begin() + static_cast<std::ptrdiff_t>(kept - matched));
  FAside.resize(decision.Cuts.size());
  FDecision = std::move(decision);
  // The index is opened here only when data files exist and no rebuild reason was given.
  if (!FDataFiles.empty() && FDecision.RebuildReason.empty()) FIndexFile.Fd = OpenFile(FIndexFile.FileName, O_RDWR);
}

int TDatabase::DataFd(TDataFile& file) {
  if (file.Fd < 0) file.Fd = OpenFile(file.FileName, O_RDWR);
  return file.Fd;
}

bool TDatabase::OpenIndex() {
  // There is no index without a data file, because every entry names a data file.
  if (FDataFiles.empty()) return false;
  if (FIndexFile.Fd >= 0) return true;
  if (FIndexFile.FileName.empty()) FIndexFile.FileName = NewFileName(FDataPath);
  FIndexFile.Fd = OpenFile(FIndexFile.FileName, O_RDWR | O_CREAT);
  // A file shorter than a header (new, or marked for a fresh header) is cut to zero and given a
  // header. The file and then the directory are synced, so the name and header are durable before
  // any entry follows.
  if (FIndexFile.Size < static_cast<int64_t>(TFileHeader::Size)) {
    TFileHeader header;
    header.Sign = TFileHeader::IndexSign;
    header.DataOffset = TFileHeader::Size;
    const TBytes image = header.ToBytes();
    TruncateFile(FIndexFile.Fd, 0, FIndexFile.FileName);
    WriteExact(FIndexFile.Fd, image.data(), image.size(), 0, FIndexFile.FileName);
    SyncFile(FIndexFile.Fd, FIndexFile.FileName);
    SyncFile(FLockFd, FDataPath);
    FIndexFile.DataOffset = TFileHeader::Size;
    FIndexFile.Size = TFileHeader::Size;
  }
  return true;
}

TDataFile& TDatabase::NewDataFile() {
  TDataFile file;
  file.DataNum = static_cast<int64_t>(FDataFiles.size());
  file.DataOffset = TFileHeader::Size;
  file.FileName = NewFileName(FDataPath);
  TFileHeader header;
  header.Sign = TFileHeader::DataSign;
  header.DataOffset = TFileHeader::Size;
  header.DataNum = file.DataNum;
  const TBytes image = header.ToBytes();
  // O_EXCL fails rather than reuse a file that appeared after NewFileName checked the name.
  file.Fd = OpenFile(file.FileName, O_RDWR | O_CREAT | O_EXCL);
  try {
    WriteExact(file.Fd, image.data(), image.size(), 0, file.FileName);
    SyncFile(file.Fd, file.FileName);
    SyncFile(FLockFd, FDataPath);
  } catch (...) {
    CloseFd(file.Fd);
    ::unlink(file.FileName.c_str());
    throw;
  }
  file.Size = file.End = TFileHeader::Size;
  FDataFiles.push_back(std::move(file));
  // The returned reference points into FDataFiles, so the next push_back can invalidate it.
  return FDataFiles.back();
}

TDataFile& TDatabase::GetAppendFile() {
  // A file is appended to while its size is at most MaxDataFileSize, so one batch can carry it
  // past that limit; the next batch then starts a new file.
  if (!FDataFiles.empty() && FDataFiles.back().Size <= MaxDataFileSize) return FDataFiles.back();
  return NewDataFile();
}

int64_t TDatabase::Count() const {
  auto guard = Lock(*this);
  return FDataFiles.empty() ? 0 : static_cast<int64_t>(FIndex.size());
}

void TDatabase::AppendRawData(std::span<const uint8_t> RawData) {
  auto guard = Lock(*this);
  std::vector<int64_t> positions;
  const int64_t size = static_cast<int64_t>(RawData.size());
  int64_t pos = 0;
  // Example: a prefix of 3 at byte 0 puts the next record at byte 7. A batch that ends inside a
  // prefix or a record is refused before anything is written.
  while (pos < size) {
    if (pos + 4 > size)
      throw ERangeError("Malformed record batch: a length prefix is cut at byte " + Str(pos));
    const int64_t next = pos + 4 + GetU32(RawData.data() + pos);
    if (next > size)
      throw ERangeError("Malformed record batch: the record at byte " + Str(pos) + " runs past its end");
    positions.push_back(pos);
    pos = next;
  }
  AppendBatch(RawData, positions);
}

void TDatabase::AppendData(const std::vector<TBytes>& Data) {
  auto guard = Lock(*this);
  size_t total = 0;
  for (const auto& element : Data) {
    // Each length must fit the 32-bit prefix.
    if (element.size() > UINT32_MAX)
      throw ERangeError("Record too large: " + Str(int64_t(element.size())) + " bytes");
    total += element.size() + 4;
  }
  TBytes batch(total);
  std::vector<int64_t> positions;
  positions.reserve(Data.size());
  size_t pos = 0;
  for (const auto& element : Data) {
    positions.push_back(static_cast<int64_t>(pos));
    PutU32(batch.data() + pos, static_cast<uint32_t>(element.size()));
    if (!element.empty()) std::memcpy(batch.data() + pos + 4, element.data(), element.size());
    pos += element.size() + 4;
  }
  AppendBatch(batch, positions);
}

void TDatabase::AppendBatch(std::span<const uint8_t> batch, const std::vector<int64_t>& positions) {
  // Pending mending finishes before the append, and even an empty batch makes sure a data file and
  // the index exist.
  Mend();
  TDataFile& file = GetAppendFile();
  OpenIndex();
  if (batch.empty()) return;

  const int fd = DataFd(file);
  const int64_t start = file.Size;
  // The data is written and synced first, then the entries. A failure truncates what this call
  // wrote, so each file ends where its in-memory size says.
  try {
    WriteExact(fd, batch.data(), batch.size(), start, file.FileName);
    SyncFile(fd, file.FileName);
  } catch (...) {
    // Leave no bytes that no entry describes.
    TryTruncate(fd, start);
    throw;
  }

  std::vector<TIndexData> entries;
  entries.reserve(positions.size());
  for (int64_t p : positions) entries.push_back(TIndexData{file.DataNum, start + p});
  const int64_t indexEnd = FIndexFile.Size;
  try {
    WriteExact(FIndexFile.Fd, reinterpret_cast<const uint8_t*>(entries.data()),
               entries.size() * TIndexData::Size, indexEnd, FIndexFile.FileName);
    SyncFile(FIndexFile.Fd, FIndexFile.FileName);
  } catch (...) {
    TryTruncate(FIndexFile.Fd, indexEnd);
    TryTruncate(fd, start);
    throw;
  }

  // Sizes and FIndex change only after both files are synced, so a throw above leaves them as they
  // were.
  file.Size = file.End = start + static_cast<int64_t>(batch.size());
  FIndexFile.Size = indexEnd + static_cast<int64_t>(entries.size() * TIndexData::Size);
  FIndex.insert(FIndex.end(), entries.begin(), entries.end());
  // The new records are on disk and their entries in place: reads find them from here on.
  PublishCount();
}

const TIndexData& TDatabase::Entry(int64_t I) const {
  if (I < 0) Require(false, "Bad index (" + Str(I) + ")");  // the text is made only for a bad index
  // Count() takes the lock again; an index at or past the held records raises the read error.
  if (I >= Count()) RaiseReadError();
  return FIndex[static_cast<size_t>(I)];
}

TIndexData TDatabase::RecordEnd(int64_t I) const {
  const TIndexData& entry = FIndex[static_cast<size_t>(I)];
  const size_t next = static_cast<size_t>(I) + 1;
  // A record ends where the next entry starts when that entry is in the same data file; the last
  // record of a file ends at the file's End.
  if (next < FIndex.size() && FIndex[next].DataNum == entry.DataNum) return FIndex[next];
  return TIndexData{entry.DataNum, FDataFiles[static_cast<size_t>(entry.DataNum)].End};
}

TBytes TDatabase::ReadRawRange(const TIndexData& Start, const TIndexData& End) {
  auto guard = Lock(*this);
  // An End in an earlier data file than Start yields no bytes.
  if (End.DataNum < Start.DataNum) return {};
  struct TPiece {
    TDataFile* File;
    int64_t From, To;
  };
  std::vector<TPiece> pieces;
  size_t total = 0;
  // Example: Start (0, 100) and End (2, 40) read file 0 from 100 to its End, all of file 1 from
  // its data offset to its End, and file 2 up to 40.
  for (int64_t i = Start.DataNum; i <= End.DataNum; ++i) {
    TDataFile& file = FDataFiles[static_cast<size_t>(i)];
    const int64_t from = i == Start.DataNum ? Start.DataOffset : file.DataOffset;
    const int64_t to = i == End.DataNum ? End.DataOffset : file.End;
    if (to <= from) continue;
    pieces.push_back(TPiece{&file, from, to});
    total += static_cast<size_t>(to - from);
  }
  TBytes result(total);
  size_t pos = 0;
  for (const auto& piece : pieces) {
    const size_t n = static_cast<size_t>(piece.To - piece.From);
    ReadExact(DataFd(*piece.File), result.data() + pos, n, piece.From, piece.File->FileName);
    pos += n;
  }
  return result;
}

TBytes TDatabase::Read(int64_t Index) {
  auto guard = Lock(*this);
  const TIndexData& entry = Entry(Index);
  const TIndexData end = RecordEnd(Index);
  TDataFile& file = FDataFiles[static_cast<size_t>(entry.DataNum)];
  // The whole record is read, prefix included, so PayloadOf can check the prefix against the span
  // the index gives.
  TBytes record(static_cast<size_t>(end.DataOffset - entry.DataOffset));
  ReadExact(DataFd(file), record.data(), record.size(), entry.DataOffset, file.FileName);
  return PayloadOf(record, Index, file.FileName);
}

std::vector<TBytes> TDatabase::ReadRecords(std::span<const int64_t> Indexes) {
  struct TPlace {
    int Fd;
    size_t Name;  // in names
    int64_t From, Size;
  };
  std::vector<TPlace> places;
  places.reserve(Indexes.size());
  std::vector<std::string> names;  // of the data files read, for what a failure says
  int64_t named = -1;              // the data file of names.back()
  std::shared_lock<std::shared_mutex> gate;
  {
    auto guard = Lock(*this);
    for (const int64_t index : Indexes) {
      const TIndexData& entry = Entry(index);
      const TIndexData end = RecordEnd(index);
      TDataFile& file = FDataFiles[static_cast<size_t>(entry.DataNum)];
      // names gains an entry only when the data file changes, so consecutive records in one file
      // share it.
      if (entry.DataNum != named) {
        named = entry.DataNum;
        names.push_back(file.FileName);
      }
      places.push_back(
          TPlace{DataFd(file), names.size() - 1, entry.DataOffset, end.DataOffset - entry.DataOffset});
    }
    // The shared gate is taken before the object lock is released, so CloseFiles cannot close
    // these descriptors while the reads below run outside the lock.
    gate = std::shared_lock(FFilesGate);
  }
  std::vector<TBytes> result;
  result.reserve(places.size());
  TBytes run;
  for (size_t i = 0; i < places.size();) {
    // Records asked one after another that lie back to back in one data file, in the order
    // asked or in its reverse (the block list asks its records newest first), are read at
    // once, up to ReadRunBytes.
    const TPlace& first = places[i];
    int64_t from = first.From, to = first.From + first.Size;
    bool up = false, down = false;
    size_t end = i + 1;
    // A run grows in one direction only: up while each next record starts where the run ends, down
    // while it ends where the run starts. Example: 100 (20 bytes) then 120 (30 bytes) reads 100 to
    // 150 at once, and asked as 120 then 100 it reads the same range downward.
    for (; end < places.size() && first.Size > 0; ++end) {
      const TPlace& next = places[end];
      // A different file, an empty place, or passing ReadRunBytes ends the run.
      if (next.Fd != first.Fd || next.Size <= 0 || to - from + next.Size > ReadRunBytes) break;
      if (!down && next.From == to) {
        up = true;
        to += next.Size;
      } else if (!up && next.From + next.Size == from) {
        down = true;
        from -= next.Size;
      } else {
        break;
      }
    }
    run.resize(static_cast<size_t>(to - from));
    ReadExact(first.Fd, run.data(), run.size(), from, names[first.Name]);
    for (; i < end; ++i) {
      const TPlace& place = places[i];
      // Each record is cut from the run at its own offset, so the results keep the order asked in
      // either direction.
      const auto record = std::span<const uint8_t>(run).subspan(static_cast<size_t>(place.From - from),
                                                                static_cast<size_t>(place.Size));
      result.push_back(PayloadOf(record, Indexes[i], names[place.Name]));
    }
  }
  return result;
}

TBytes TDatabase::ReadRawData(int64_t Index, int64_t Count) {
  // A count of 0 returns nothing before the index is checked.
  if (Count == 0) return {};
  auto guard = Lock(*this);
  const TIndexData first = Entry(Index);
  Require(Count > 0, "Bad count (" + Str(Count) + ")");
  // Entry has checked Index and Require refuses a negative count; a count that runs past the held
  // records raises the read error.
  if (Count > this->Count() - Index) RaiseReadError();
  TBytes raw = ReadRawRange(first, RecordEnd(Index + Count - 1));
  CheckPrefixes(raw, Index, Count);
  return raw;
}

std::vector<TBytes> TDatabase::ReadData(int64_t Index, int64_t Count) {
  const TBytes raw = ReadRawData(Index, Count);
  std::vector<TBytes> result;
  result.reserve(static_cast<size_t>(Count > 0 ? Count : 0));
  size_t pos = 0;
  // CheckPrefixes has already matched the prefixes; these checks keep the split inside raw.
  while (pos < raw.size()) {
    if (pos + 4 > raw.size()) RaiseReadError();
    const size_t len = GetU32(raw.data() + pos);
    if (len > raw.size() - pos - 4) RaiseReadError();
    result.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                        raw.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
  return result;
}

TBytes TDatabase::ReadRawSize(int64_t Index, uint64_t Size) {
  auto guard = Lock(*this);
  const TIndexData first = Entry(Index);
  const int64_t n = static_cast<int64_t>(FIndex.size());
  uint64_t total = 0;
  TIndexData prev = first;
  TIndexData end = first;
  int64_t stop = n;  // the records are Index to stop - 1
  // Records are added one at a time until the total passes Size, and the record that passes it is
  // still included, so at least one record is returned. Example: sizes 40, 50 and 30 from Index
  // with Size 100 give totals 40, 90 and 120, so stop is Index + 3 and all 120 bytes are returned.
  for (int64_t i = Index + 1; i <= n; ++i) {
    const int64_t prevEnd = FDataFiles[static_cast<size_t>(prev.DataNum)].End;
    // At i = n the end is the last record's file End; otherwise it is the start of record i.
    end = i == n ? TIndexData{prev.DataNum, prevEnd} : FIndex[static_cast<size_t>(i)];
    // A record that ends its file counts up to that file's End.
    total += static_cast<uint64_t>(end.DataNum == prev.DataNum ? end.DataOffset - prev.DataOffset
                                                               : prevEnd - prev.DataOffset);
    if (total > Size) {
      stop = i;
      break;
    }
    prev = end;
  }
  TBytes raw = ReadRawRange(first, end);
  CheckPrefixes(raw, Index, stop - Index);
  return raw;
}

void TDatabase::CheckPrefixes(std::span<const uint8_t> raw, int64_t Index, int64_t Count) const {
  size_t pos = 0;
  for (int64_t i = Index; i < Index + Count; ++i) {
    const TIndexData& entry = FIndex[static_cast<size_t>(i)];
    const auto span = static_cast<size_t>(RecordEnd(i).DataOffset - entry.DataOffset);
    // Each record's span is its distance to RecordEnd. It must hold at least the prefix, fit in
    // what remains of raw, and carry a prefix of span - 4.
    if (span < 4 || span > raw.size() - pos || GetU32(raw.data() + pos) != span - 4)
      throw Exception("Record store: the length prefix of record " + Str(i) + " (data file " +
                      FDataFiles[static_cast<size_t>(entry.DataNum)].FileName + ", offset " +
                      Str(entry.DataOffset) + ") does not match its place in the index; records " +
                      Str(Index) + " to " + Str(Index + Count - 1) + " are not returned");
    pos += span;
  }
  // Every byte read must belong to one of the records; leftover bytes mean the index and the files
  // disagree.
  if (pos != raw.size())
    throw Exception("Record store: records " + Str(Index) + " to " + Str(Index + Count - 1) + " read as " +
                    Str(int64_t(raw.size())) + " bytes, but the index places " + Str(int64_t(pos)));
}

}  // namespace veltra
