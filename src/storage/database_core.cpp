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

#include "common/app_logs.h"

namespace veltra {

static_assert(sizeof(TIndexData) == TIndexData::Size && std::is_trivially_copyable_v<TIndexData>);

namespace {

namespace fs = std::filesystem;

constexpr size_t WalkChunk = 1 << 20;

[[noreturn]] void RaiseOs(const std::string& what, const std::string& path) {
  const int err = errno;
  throw Exception(what + " " + path + ": " + std::strerror(err));
}

[[noreturn]] void RaiseReadError() { throw ERangeError("Stream read error"); }

std::string Str(int64_t value) { return std::to_string(value); }

std::string Joined(const std::vector<std::string>& texts) {
  std::string list;
  for (const auto& text : texts) list += (list.empty() ? "" : ", ") + text;
  return list;
}

void PutU32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

// Reads exactly n bytes at offset; fewer bytes on disk raise the stream read error.
void ReadExact(int fd, uint8_t* out, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseOs("Cannot read", path);
    }
    if (got == 0) RaiseReadError();
    out += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
}

// Writes exactly n bytes at offset; a write that cannot complete raises.
void WriteExact(int fd, const uint8_t* data, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, data, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      RaiseOs("Cannot write", path);
    }
    if (put == 0) throw Exception("Cannot write " + path + ": short write");
    data += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
}

void SyncFile(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) RaiseOs("Cannot flush", path);
  }
}

void TruncateFile(int fd, int64_t size, const std::string& path) {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) RaiseOs("Cannot truncate", path);
  }
  SyncFile(fd, path);
}

// Best effort after a failed append; what stays behind is cut by the next Open.
void TryTruncate(int fd, int64_t size) noexcept {
  if (::ftruncate(fd, size) != 0) return;
}

int OpenFile(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) RaiseOs("Cannot open", path);
  }
}

int64_t FileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseOs("Cannot read the size of", path);
  return st.st_size;
}

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sequential reader of the length prefixes of one data file, a large chunk at a time.
class TPrefixWalker {
 public:
  TPrefixWalker(int fd, int64_t size, const std::string& path) : FFd(fd), FSize(size), FPath(path) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // The length prefix at pos, or false when fewer than 4 bytes are left there.
  bool PrefixAt(int64_t pos, uint32_t& len) {
    if (pos + 4 > FSize) return false;
    if (pos < FStart || pos + 4 > FStart + static_cast<int64_t>(FBuffer.size())) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(WalkChunk, FSize - pos));
      FBuffer.resize(n);
      ReadExact(FFd, FBuffer.data(), n, pos, FPath);
      FStart = pos;
    }
    len = GetU32(FBuffer.data() + (pos - FStart));
    return true;
  }

 private:
  int FFd;
  int64_t FSize;
  const std::string& FPath;
  TBytes FBuffer;
  int64_t FStart = 0;
};

// A file a stopped index rebuild left: an index file's name (8 hex digits) with the suffix.
bool IsIndexTempName(const std::string& name) {
  const std::string suffix = TDatabase::IndexTempSuffix;
  if (name.size() != 8 + suffix.size() || !name.ends_with(suffix)) return false;
  return std::all_of(name.begin(), name.begin() + 8,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ---- TFileHeader ----------------------------------------------------------------------

TBytes TFileHeader::ToBytes() const {
  TBytes out(Size, 0);
  PutU32(out.data(), Sign);
  std::memcpy(out.data() + 4, &DataOffset, 8);
  std::memcpy(out.data() + 12, &DataNum, 8);
  return out;
}

TFileHeader TFileHeader::FromBytes(std::span<const uint8_t> bytes) {
  uint8_t image[20] = {};
  std::memcpy(image, bytes.data(), std::min<size_t>(bytes.size(), sizeof(image)));
  TFileHeader header;
  header.Sign = GetU32(image);
  std::memcpy(&header.DataOffset, image + 4, 8);
  std::memcpy(&header.DataNum, image + 12, 8);
  return header;
}

// ---- file names -----------------------------------------------------------------------

std::string NewFileName(const std::string& Path) {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  for (;;) {
    uint32_t value;
    {
      std::lock_guard guard(mutex);
      value = static_cast<uint32_t>(random());
    }
    char name[9];
    std::snprintf(name, sizeof(name), "%08x", value);
    const std::string path = (fs::path(Path) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
}

// ---- TDatabase ------------------------------------------------------------------------

TDatabase::TDatabase(const std::string& DataPath) : FDataPath(DataPath) {
  std::error_code ec;
  fs::create_directories(FDataPath, ec);
  if (ec) throw Exception("Cannot create the folder " + FDataPath + ": " + ec.message());
  FLockFd = OpenFile(FDataPath, O_RDONLY | O_DIRECTORY);
  while (::flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool busy = errno == EWOULDBLOCK;
    const std::string reason = std::strerror(errno);
    CloseFd(FLockFd);
    if (busy) throw Exception("The data folder " + FDataPath + " is in use by another process");
    throw Exception("Cannot lock the data folder " + FDataPath + ": " + reason);
  }
}

TDatabase::~TDatabase() {
  CloseFiles();
  CloseFd(FLockFd);
}

void TDatabase::Close() {
  auto guard = Lock(*this);
  CloseFiles();
}

void TDatabase::PublishCount() noexcept {
  FHeldCount.store(FDataFiles.empty() ? 0 : static_cast<int64_t>(FIndex.size()), std::memory_order_release);
}

void TDatabase::CloseFiles() noexcept {
  for (auto& file : FDataFiles) CloseFd(file.Fd);
  CloseFd(FIndexFile.Fd);
}

void TDatabase::Open(const TRecordCheck& Check, int64_t CountedByTheState) {
  auto guard = Lock(*this);
  DecideOpen(Check, CountedByTheState);
  Mend();
}

namespace {

// A test seam: called after each step of a mend. Set and read under its own lock, called
// outside it.
std::mutex GMendStepHookLock;
std::function<void(const std::string&)> GMendStepHook;  // GMendStepHookLock

bool ByPlace(const TIndexData& a, const TIndexData& b) {
  return a.DataNum != b.DataNum ? a.DataNum < b.DataNum : a.DataOffset < b.DataOffset;
}

const char* const Unchanged = "; no file was changed";

}  // namespace

void TDatabase::SetMendStepHook(std::function<void(const std::string& Step)> Hook) {
  std::lock_guard guard(GMendStepHookLock);
  GMendStepHook = std::move(Hook);
}

void TDatabase::MendStepDone(const std::string& Step) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard guard(GMendStepHookLock);
    hook = GMendStepHook;
  }
  if (hook) hook(Step);
}

// The rule of the open, decided here before anything is written, in one place:
// 1. the entries are placed on the walk of the data files (an entry that names data that is
//    not there stops the open);
// 2. a saved state that counts more records than the data files lead to stops the open;
// 3. each record of the walk is classified: what acknowledges it (its entry, a later entry,
//    the saved state, nothing) and whether its end is confirmed;
// 4. one pass applies the rule: an acknowledged record whose end nothing confirms must be
//    whole, or the open stops; the records nothing acknowledges are kept while they prove
//    themselves, and everything from the first that does not is cut (Mend keeps it aside);
// 5. the index is written again unless it is exactly the kept records; the text that says
//    why is written from the classification.
void TDatabase::DecideOpen(const TRecordCheck& Check, int64_t CountedByTheState, const std::string& StateFile) {
  auto guard = Lock(*this);
  // The records held change here, whether the open is decided or stops.
  const TDefer publish([this] { PublishCount(); });
  LoadFiles();
  TIndexRead index;
  ReadIndexFile(index);
  TEntries& entries = index.Entries;
  const int64_t named = static_cast<int64_t>(entries.size());
  if (FDataFiles.empty() && named > 0)
    throw Exception("Record store: index file " + FIndexFile.FileName + " holds " + Str(named) +
                    " entries, but the folder holds no data file" + UnreadableFiles() + Unchanged);

  TWalk walk = WalkDataFiles(entries);
  const TPlacement placement = PlaceEntries(entries, walk);
  const int64_t walked = static_cast<int64_t>(walk.Records.size());
  if (CountedByTheState > walked) StopOnTheStatesCount(index, placement, walk, CountedByTheState, StateFile);
  // Bytes after the header of a file the open cannot read, whose header gives the number of
  // the next data file, may be records nothing lets it keep or cut: opening without them would
  // give that number and theirs to the next records, in a new data file beside them. (An index
  // whose signature is damaged gives number 0 beside a readable data file 0.)
  std::vector<std::string> holding;
  for (const auto& [number, text] : FUnreadableHolding)
    if (number == static_cast<int64_t>(FDataFiles.size())) holding.push_back(text);
  if (!holding.empty()) {
    throw Exception("Record store: the open cannot read as a data file " + Joined(holding) +
                    ", which has a store header but no store signature and may hold records: restore its "
                    "signature, or move it out of " + FDataPath + " to start without what it holds" + Unchanged);
  }
  if (FDataFiles.empty()) {
    // No record was ever stored: the first append writes a whole header where there is none.
    if (!FIndexFile.FileName.empty() && !index.Unusable.empty()) FIndexFile.Size = 0;
    return;
  }

  const TClassification classes(walk, placement, CountedByTheState,
                                 ZeroRecordsFrom(walk, placement, CountedByTheState));
  const int64_t kept = ApplyTheRule(Check, entries, walk, classes);
  std::vector<TCut> cuts = CutsAfter(walk, kept);

  FRebuildReason = RebuildReason(index, placement, classes, kept);
  if (FRebuildReason.empty()) FIndexFile.Fd = OpenFile(FIndexFile.FileName, O_RDWR);
  FRebuildKept = FRebuildReason.empty() ? std::string() : KeptByKind(classes, kept);
  FCuts = std::move(cuts);
  FIndex = std::move(walk.Records);
  FIndex.resize(static_cast<size_t>(kept));
}

TDatabase::TClassification::TClassification(const TWalk& walk, const TPlacement& placement, int64_t counted,
                                            int64_t zeroRecordsFrom)
    : FWalk(walk),
      FPlacement(placement),
      FWalked(static_cast<int64_t>(walk.Records.size())),
      FCounted(counted),
      FZeroFrom(zeroRecordsFrom) {
  if (!placement.Lead) return;
  FBounds.assign(walk.Firsts.begin() + 1, walk.Firsts.end());
  for (const int64_t bound : {placement.Named, counted, placement.LastNamed + 1, zeroRecordsFrom})
    FBounds.push_back(std::min(bound, FWalked));
  std::sort(FBounds.begin(), FBounds.end());
}

int64_t TDatabase::ZeroRecordsFrom(const TWalk& walk, const TPlacement& placement, int64_t counted) {
  // What an earlier release made of zeros after the last record. They acknowledge nothing and
  // go with their entries.
  const int64_t walked = static_cast<int64_t>(walk.Records.size());
  if (!placement.Lead || placement.Named != walked || walked == 0) return walked;
  const int64_t lastFile = walk.Records.back().DataNum;
  int64_t first = walked;
  while (first > counted && walk.Length(static_cast<size_t>(first - 1)) < MinRecordLength &&
         walk.Records[static_cast<size_t>(first - 1)].DataNum == lastFile)
    --first;
  if (first == walked) return walked;
  for (size_t g = static_cast<size_t>(lastFile) + 1; g < FDataFiles.size(); ++g)
    if (FDataFiles[g].Size > FDataFiles[g].DataOffset) return walked;
  TDataFile& file = FDataFiles[static_cast<size_t>(lastFile)];
  return ZerosOnly(file, file.End, file.Size) ? first : walked;
}

int64_t TDatabase::ApplyTheRule(const TRecordCheck& Check, TEntries& entries, const TWalk& walk,
                                const TClassification& classes) {
  const int64_t walked = static_cast<int64_t>(walk.Records.size());
  for (int64_t p = 0; p < walked;) {
    // Records p to end - 1 share their class and their data file.
    const int64_t end = classes.RunEnd(p);
    const TAck by = classes.By(p);
    if (by == TAck::ZeroRecord) return p;
    if (!Check) {
      p = end;
      continue;
    }
    if (by == TAck::Nothing) {
      // From the first record that does not prove itself, everything is cut.
      for (; p < end; ++p) {
        const TIndexData& place = walk.Records[static_cast<size_t>(p)];
        try {
          Check(PayloadAt(place, walk.Length(static_cast<size_t>(p))), TRecordProof::Proven);
        } catch (const std::exception& e) {
          Log("Record store: the record at offset " + Str(place.DataOffset) + " of data file " +
                  FDataFiles[static_cast<size_t>(place.DataNum)].FileName +
                  ", which no index entry acknowledges, does not prove itself (" + e.what() + "): it is cut",
              TLevel::ERROR);
          return p;
        }
      }
      continue;
    }
    // An acknowledged record whose end nothing confirms must be whole. Within a run of
    // entries, or of records the state counts, only the last one's end may go unconfirmed.
    for (int64_t q = by == TAck::LaterEntry ? p : end - 1; q < end; ++q) {
      if (classes.EndConfirmed(q)) continue;
      const TIndexData& place = walk.Records[static_cast<size_t>(q)];
      StopUnlessTheCheckTakesIt(
          Check, place, walk.Length(static_cast<size_t>(q)), TRecordProof::Whole,
          by == TAck::Entry   ? "index entry " + Str(EntryNaming(entries, place, q)) +
                                  " proves a record there whose end no later entry confirms"
          : by == TAck::State ? std::string("the saved state counts the record there, whose end nothing confirms")
                              : std::string("no index entry names the record there, yet entries name records after it"));
    }
    p = end;
  }
  return walked;
}

int64_t TDatabase::EntryNaming(TEntries& entries, const TIndexData& place, int64_t p) {
  // Entry p names record p wherever the entries lead the walk; elsewhere it is looked for (the
  // open is about to stop).
  if (static_cast<size_t>(p) < entries.size() && entries[static_cast<size_t>(p)] == place) return p;
  for (size_t k = 0; k < entries.size(); ++k)
    if (entries[k] == place) return static_cast<int64_t>(k);
  return p;
}

std::string TDatabase::RebuildReason(const TIndexRead& index, const TPlacement& placement,
                                     const TClassification& classes, int64_t kept) const {
  if (!index.Unusable.empty()) return index.Unusable;
  if (!placement.Lead) return placement.Differs;
  if (!index.BadHeader.empty()) return index.BadHeader;
  if (!index.Torn.empty()) return index.Torn;
  const int64_t named = placement.Named;
  if (kept < named)
    return "the index file " + FIndexFile.FileName + " ends with " + Str(named - kept) +
           " records shorter than a type code, with only zeros after them";
  if (kept == named) return "";
  return "the index file " + FIndexFile.FileName + " holds " + Str(named) +
         (classes.By(named) == TAck::State
              ? " entries, the saved state counts " + Str(classes.Counted()) + " records, and " +
                        Str(kept - named) + " complete records after the last entry are kept"
                  : " entries, and " + Str(kept - named) + " complete records after the last one prove themselves");
}

std::string TDatabase::KeptByKind(const TClassification& classes, int64_t kept) {
  int64_t by[5] = {};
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
  add(TAck::Nothing, " that prove themselves");
  return text.empty() ? text : text + ")";
}

void TDatabase::StopOnTheStatesCount(const TIndexRead& index, const TPlacement& placement, const TWalk& walk,
                                     int64_t counted, const std::string& StateFile) const {
  const int64_t walked = static_cast<int64_t>(walk.Records.size());
  std::string data;
  if (FDataFiles.empty()) {
    data = "no data file is readable" +
           (FUnreadable.empty() ? std::string() : "; the open cannot read as a data file: " + UnreadableList());
  } else {
    const TDataFile& last = FDataFiles.back();
    data = "the last, data file " + last.FileName + ", ends at offset " + Str(last.Size) +
           (last.End < last.Size ? ", its records at offset " + Str(last.End) : std::string()) +
           (FUnreadable.empty() ? std::string() : "; the open cannot read as a data file: " + UnreadableList());
  }
  std::string indexAsFound;
  const std::string name = "the index file " + FIndexFile.FileName;
  if (FIndexFile.FileName.empty())
    indexAsFound = "there is no index file";
  else if (!index.Unusable.empty())
    indexAsFound = name + " is damaged: " + index.Unusable;
  else if (!placement.Lead)
    indexAsFound = name + " is damaged: " + placement.Differs;
  else if (!index.BadHeader.empty())
    indexAsFound = name + " is damaged: " + index.BadHeader;
  else if (placement.Named < walked || !index.Torn.empty())
    indexAsFound = name + " is cut short: it holds " + Str(placement.Named) + " entries" +
                   (index.Torn.empty() ? std::string() : " (" + index.Torn + ")");
  else
    indexAsFound = name + " is whole: it holds " + Str(placement.Named) + " entries, one for each record";
  throw Exception("Record store: the saved state counts " + Str(counted) + " records, but the data files lead to " +
                  Str(walked) + " (" + data + ")" +
                  (StateFile.empty() ? std::string() : "; the saved state is in " + StateFile) + "; " + indexAsFound +
                  Unchanged);
}

std::vector<TDatabase::TCut> TDatabase::CutsAfter(const TWalk& walk, int64_t kept) {
  // Where the kept records end, everything is cut: from the first record not kept, or from
  // the walk's end in a file (an incomplete record), whichever comes first. An incomplete
  // record can only be the last one written: before a later file's records, nothing can
  // place the bytes after it, and the open stops.
  std::optional<TIndexData> cutAt;
  if (kept < static_cast<int64_t>(walk.Records.size())) cutAt = walk.Records[static_cast<size_t>(kept)];
  for (size_t f = 0; f < FDataFiles.size(); ++f) {
    const TDataFile& file = FDataFiles[f];
    if (file.End == file.Size) continue;
    const TIndexData tail{file.DataNum, file.End};
    if (cutAt && !ByPlace(tail, *cutAt)) break;
    for (size_t g = f + 1; g < FDataFiles.size(); ++g)
      if (FDataFiles[g].Size > FDataFiles[g].DataOffset)
        throw Exception("Record store: data file " + file.FileName + " ends inside a record at offset " +
                        Str(file.End) + ", but data file " + FDataFiles[g].FileName + " after it holds records" +
                        Unchanged);
    cutAt = tail;
    break;
  }
  std::vector<TCut> cuts;
  if (!cutAt) return cuts;
  for (size_t f = static_cast<size_t>(cutAt->DataNum); f < FDataFiles.size(); ++f) {
    TDataFile& file = FDataFiles[f];
    const int64_t from = static_cast<int64_t>(f) == cutAt->DataNum ? cutAt->DataOffset : file.DataOffset;
    file.End = std::min(file.End, from);
    if (from < file.Size) cuts.push_back(TCut{f, from});
  }
  return cuts;
}

void TDatabase::LoadFiles() {
  CloseFiles();
  FDataFiles.clear();
  FIndexFile = TIndexFile{};
  FIndex.clear();
  FIndexTemps.clear();
  FRebuildReason.clear();
  FRebuildKept.clear();
  FCuts.clear();
  FMended.clear();
  FUnreadable.clear();
  FUnreadableHolding.clear();

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(FDataPath, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) names.push_back(it->path().string());
  }
  if (ec) throw Exception("Cannot list the folder " + FDataPath + ": " + ec.message());
  std::sort(names.begin(), names.end());

  std::vector<std::string> indexFiles;
  for (const auto& name : names) {
    if (IsIndexTempName(fs::path(name).filename().string())) {
      FIndexTemps.push_back(name);
      continue;
    }
    // Bytes an open cut and kept aside: never a file of the store, whatever they begin with.
    if (fs::path(name).filename().string().starts_with(KeptAsidePrefix)) continue;
    int fd = OpenFile(name, O_RDONLY);
    TBytes image(TFileHeader::Size, 0);
    int64_t size = 0;
    try {
      size = FileSize(fd, name);
      ReadExact(fd, image.data(), static_cast<size_t>(std::min<int64_t>(size, TFileHeader::Size)), 0, name);
    } catch (...) {
      CloseFd(fd);
      throw;
    }
    CloseFd(fd);
    if (size < 4) continue;
    const TFileHeader header = TFileHeader::FromBytes(image);
    if (header.Sign == TFileHeader::DataSign) {
      // A data file whose header never reached the disk whole was being created when the
      // process stopped; no record was written to it.
      if (size < static_cast<int64_t>(TFileHeader::Size)) {
        Log("Record store: ignored the incomplete data file " + name + " (" + Str(size) + " bytes)",
            TLevel::ERROR);
        FUnreadable.push_back(name + " (a torn header, " + Str(size) + " bytes)");
        continue;
      }
      // Every data file the store writes begins its records right after the header.
      if (header.DataOffset != static_cast<int64_t>(TFileHeader::Size))
        throw Exception("Record store: data file " + name + " has a bad header (data offset " +
                        Str(header.DataOffset) + "); the store writes " + Str(TFileHeader::Size));
      TDataFile file;
      file.FileName = name;
      file.DataOffset = header.DataOffset;
      file.DataNum = header.DataNum;
      file.Size = size;
      file.End = header.DataOffset;
      FDataFiles.push_back(std::move(file));
    } else if (header.Sign == TFileHeader::IndexSign) {
      indexFiles.push_back(name);
      FIndexFile.FileName = name;
      FIndexFile.DataOffset = header.DataOffset;
      FIndexFile.Size = size;
    } else if (size >= static_cast<int64_t>(TFileHeader::Size) &&
               header.DataOffset == static_cast<int64_t>(TFileHeader::Size)) {
      // A store header whose signature is damaged: no walk can take it, but the open names
      // it when entries name a data file the folder does not hold.
      FUnreadable.push_back(name + " (no store signature; its header gives number " + Str(header.DataNum) + ")");
      if (size > static_cast<int64_t>(TFileHeader::Size))
        FUnreadableHolding.emplace_back(header.DataNum,
                                        name + " (" + Str(size - static_cast<int64_t>(TFileHeader::Size)) +
                                            " bytes after its header; its header gives number " +
                                            Str(header.DataNum) + ")");
    }
  }

  // Only one index can describe the data files, and nothing tells which one that is.
  if (indexFiles.size() > 1) {
    std::string list;
    for (const auto& name : indexFiles) list += (list.empty() ? "" : ", ") + name;
    throw Exception("Record store: the folder " + FDataPath + " holds " + Str(int64_t(indexFiles.size())) +
                    " index files (" + list + "); remove all but the store's own");
  }

  std::stable_sort(FDataFiles.begin(), FDataFiles.end(),
                   [](const TDataFile& a, const TDataFile& b) { return a.DataNum < b.DataNum; });
  for (size_t i = 0; i < FDataFiles.size(); ++i) {
    if (i > 0 && FDataFiles[i].DataNum == FDataFiles[i - 1].DataNum)
      throw Exception("Record store: data files " + FDataFiles[i - 1].FileName + " and " +
                      FDataFiles[i].FileName + " both have number " + Str(FDataFiles[i].DataNum));
    if (FDataFiles[i].DataNum != static_cast<int64_t>(i))
      throw Exception("Record store: the data files are not numbered 0 to " +
                      Str(int64_t(FDataFiles.size()) - 1) + ": " + FDataFiles[i].FileName + " has number " +
                      Str(FDataFiles[i].DataNum) + UnreadableFiles());
  }
}

TDatabase::TEntries::~TEntries() { CloseFd(FFd); }

void TDatabase::TEntries::Open(const std::string& Path, int64_t Offset, int64_t Count) {
  FFd = OpenFile(Path, O_RDONLY);
  FPath = Path;
  FOffset = Offset;
  FCount = static_cast<size_t>(Count);
}

TIndexData TDatabase::TEntries::Load(size_t k) {
  constexpr size_t chunk = WalkChunk / TIndexData::Size;
  FBuffer.resize(std::min(chunk, FCount - k));
  ReadExact(FFd, reinterpret_cast<uint8_t*>(FBuffer.data()), FBuffer.size() * TIndexData::Size,
            FOffset + static_cast<int64_t>(k * TIndexData::Size), FPath);
  FFirst = k;
  return FBuffer[0];
}

void TDatabase::ReadIndexFile(TIndexRead& result) const {
  const std::string& name = FIndexFile.FileName;
  if (name.empty()) {
    result.Unusable = "there is no index file";
    return;
  }
  if (FIndexFile.Size < static_cast<int64_t>(TFileHeader::Size)) {
    // Its header never reached the disk whole: no entry was written after it.
    result.Unusable = "the index file " + name + " has a torn header (" + Str(FIndexFile.Size) + " bytes)";
    return;
  }
  // A header whose data offset is damaged: the store writes its entries after the header
  // whatever it says, and they acknowledge their records as ever; the index is written again.
  if (FIndexFile.DataOffset != static_cast<int64_t>(TFileHeader::Size))
    result.BadHeader = "the index file " + name + " has a bad header (data offset " + Str(FIndexFile.DataOffset) + ")";
  const int64_t bytes = FIndexFile.Size - static_cast<int64_t>(TFileHeader::Size);
  const int64_t count = bytes / static_cast<int64_t>(TIndexData::Size);
  const int64_t torn = bytes % static_cast<int64_t>(TIndexData::Size);
  if (torn != 0)
    result.Torn = "the index file " + name + " ends inside entry " + Str(count) + " (" + Str(torn) + " bytes)";
  if (count > 0) result.Entries.Open(name, static_cast<int64_t>(TFileHeader::Size), count);
}

std::string TDatabase::UnreadableList() const { return Joined(FUnreadable); }

std::string TDatabase::UnreadableFiles() const {
  if (FUnreadable.empty()) return "";
  return " (the open cannot read as a data file: " + UnreadableList() + ")";
}

void TDatabase::StopWhereTheEntryNamesMissingData(int64_t k, const TIndexData& entry) const {
  {
    if (entry.DataNum < 0 || entry.DataNum >= static_cast<int64_t>(FDataFiles.size()))
      throw Exception("Record store: index entry " + Str(k) + " proves a record in data file " +
                      Str(entry.DataNum) + " at offset " + Str(entry.DataOffset) + ", but the folder holds no data file " +
                      Str(entry.DataNum) + UnreadableFiles() + Unchanged);
    const TDataFile& file = FDataFiles[static_cast<size_t>(entry.DataNum)];
    if (entry.DataOffset >= file.Size)
      throw Exception("Record store: data file " + file.FileName + " ends at offset " + Str(file.Size) +
                      ", but index entry " + Str(k) + " proves a record at offset " +
                      Str(entry.DataOffset) + Unchanged);
  }
}

TDatabase::TWalk TDatabase::WalkDataFiles(TEntries& entries) {
  // One sequential pass over the length prefixes of every data file.
  TWalk walk;
  walk.Records.reserve(entries.size());
  const size_t named = entries.size();
  bool matching = true;  // every record so far is the entry of its number
  for (auto& file : FDataFiles) {
    walk.Firsts.push_back(walk.Records.size());
    TPrefixWalker walker(DataFd(file), file.Size, file.FileName);
    int64_t pos = file.DataOffset;
    uint32_t len = 0;
    while (walker.PrefixAt(pos, len) && pos + 4 + int64_t{len} <= file.Size) {
      const TIndexData record{file.DataNum, pos};
      const size_t k = walk.Records.size();
      const int64_t end = pos + 4 + int64_t{len};
      const bool isEntry = matching && k < named && entries[k] == record;
      // Zeros and other short prefixes are no record unless the index proves one there: its
      // entry, and the next entry of the same file at its end.
      if (len < MinRecordLength &&
          !(isEntry && (k + 1 >= named || entries[k + 1].DataNum != file.DataNum || entries[k + 1].DataOffset == end)))
        break;
      matching = isEntry;
      if (isEntry) ++walk.Matched;
      walk.Records.push_back(record);
      pos = end;
    }
    file.End = pos;
    walk.Ends.push_back(pos);
  }
  walk.Firsts.push_back(walk.Records.size());
  return walk;
}

TDatabase::TPlacement TDatabase::PlaceEntries(TEntries& entries, const TWalk& walk) {
  const int64_t named = static_cast<int64_t>(entries.size());
  const int64_t walked = static_cast<int64_t>(walk.Records.size());
  TPlacement placement;
  const int64_t differs = walk.Matched;
  placement.Named = named;
  placement.LastNamed = differs - 1;
  if (differs == named) {  // every entry is the record of its number
    placement.LastNamed = named - 1;
    return placement;
  }

  // From the first entry that differs on, each entry names a record of the walk, or lies
  // where no record can be (a damaged entry), or proves a record the walk does not reach:
  // then the data is damaged and the open stops.
  placement.Lead = false;
  placement.NamedRecords.assign(static_cast<size_t>(walked), false);
  std::fill_n(placement.NamedRecords.begin(), differs, true);
  const auto nextAgrees = [&](int64_t k, const TIndexData& entry, int64_t end) {
    if (k + 1 >= named) return true;
    const TIndexData& next = entries[static_cast<size_t>(k) + 1];
    return next.DataNum != entry.DataNum || next.DataOffset == end;
  };
  // A damaged entry names no record, yet it was written after the record of its number (the
  // store appends in order, an entry per record): entry k acknowledges records 0 to k. Only an
  // entry of zeros, which a write the system did not finish may leave, acknowledges nothing.
  const auto acknowledgesByItsNumber = [&](int64_t k, const TIndexData& entry) {
    if (entry == TIndexData{0, 0}) return;
    if (k >= walked)
      throw Exception("Record store: index entry " + Str(k) + " of the index file " + FIndexFile.FileName +
                      " is damaged (" + Str(entry.DataNum) + ", " + Str(entry.DataOffset) +
                      "), and it acknowledges a record of that number, but the data files lead to " + Str(walked) +
                      " records" + Unchanged);
    placement.LastNamed = std::max(placement.LastNamed, k);
  };
  for (int64_t k = differs; k < named; ++k) {
    const TIndexData entry = entries[static_cast<size_t>(k)];
    StopWhereTheEntryNamesMissingData(k, entry);
    TDataFile& file = FDataFiles[static_cast<size_t>(entry.DataNum)];
    if (entry.DataOffset < file.DataOffset) {  // inside the header
      acknowledgesByItsNumber(k, entry);
      continue;
    }
    const auto at = std::lower_bound(walk.Records.begin(), walk.Records.end(), entry, ByPlace);
    if (at != walk.Records.end() && *at == entry) {
      const int64_t p = static_cast<int64_t>(at - walk.Records.begin());
      placement.NamedRecords[static_cast<size_t>(p)] = true;
      placement.LastNamed = std::max(placement.LastNamed, p);
      continue;
    }
    const std::string damaged = "Record store: data file " + file.FileName + " is damaged at offset ";
    const std::string proof = "index entry " + Str(k) + " proves a record";
    const auto prefixAt = [&](int64_t offset) {
      uint32_t value = 0;
      ReadExact(DataFd(file), reinterpret_cast<uint8_t*>(&value), 4, offset, file.FileName);
      return value;
    };
    if (entry.DataOffset >= file.End) {
      // The walk stopped at End, short of it.
      std::string what = "the file ends inside its length prefix";
      if (file.End + 4 <= file.Size) {
        const uint32_t len = prefixAt(file.End);
        what = len < MinRecordLength ? "its length prefix " + Str(len) + " is shorter than a type code"
                                     : "the record there runs past the end of the file (length prefix " + Str(len) + ")";
      }
      throw Exception(damaged + Str(file.End) + ": " + what + ", yet " + proof + " at offset " +
                      Str(entry.DataOffset) + Unchanged);
    }
    // Inside a record of the walk: the entry proves a record only when that record lies
    // whole in the file and ends where the next entry of the file begins.
    const int64_t end =
        entry.DataOffset + 4 > file.Size ? file.Size + 1 : entry.DataOffset + 4 + int64_t{prefixAt(entry.DataOffset)};
    if (end > file.Size || !nextAgrees(k, entry, end)) {
      acknowledgesByItsNumber(k, entry);
      continue;
    }
    const TIndexData over = *(std::upper_bound(walk.Records.begin(), walk.Records.end(), entry, ByPlace) - 1);
    throw Exception(damaged + Str(over.DataOffset) + ": the record there runs over offset " + Str(entry.DataOffset) +
                    ", where " + proof + Unchanged);
  }

  if (differs < walked) {
    const TIndexData& found = entries[static_cast<size_t>(differs)];
    const TIndexData& record = walk.Records[static_cast<size_t>(differs)];
    placement.Differs = "entry " + Str(differs) + " of the index file " + FIndexFile.FileName + " is (" +
                        Str(found.DataNum) + ", " + Str(found.DataOffset) + "), but record " + Str(differs) +
                        " of the data files begins at (" + Str(record.DataNum) + ", " + Str(record.DataOffset) + ")";
  } else {
    placement.Differs = "the index file " + FIndexFile.FileName + " holds " + Str(named) + " entries, the data files " +
                        Str(walked) + " complete records";
  }
  return placement;
}

TBytes TDatabase::PayloadAt(const TIndexData& place, uint32_t len) {
  TDataFile& file = FDataFiles[static_cast<size_t>(place.DataNum)];
  TBytes payload(len);
  if (len > 0) ReadExact(DataFd(file), payload.data(), len, place.DataOffset + 4, file.FileName);
  return payload;
}

void TDatabase::StopUnlessTheCheckTakesIt(const TRecordCheck& Check, const TIndexData& place, uint32_t len,
                                         TRecordProof proof, const std::string& why) {
  try {
    Check(PayloadAt(place, len), proof);
  } catch (const std::exception& e) {
    throw Exception("Record store: data file " + FDataFiles[static_cast<size_t>(place.DataNum)].FileName +
                    " is damaged at offset " + Str(place.DataOffset) + ": " + why + ", but it is no " +
                    (proof == TRecordProof::Whole ? "whole record (" : "record that proves itself (") + e.what() +
                    ")" + Unchanged);
  }
}

bool TDatabase::ZerosOnly(TDataFile& file, int64_t from, int64_t to) {
  TBytes chunk;
  for (int64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(WalkChunk, to - pos));
    chunk.resize(n);
    ReadExact(DataFd(file), chunk.data(), n, pos, file.FileName);
    if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != 0; })) return false;
    pos += static_cast<int64_t>(n);
  }
  return true;
}

std::string TDatabase::KeepAside(const TDataFile& file, int64_t from, std::span<const uint8_t> bytes) {
  const std::string base = (fs::path(FDataPath) / (std::string(KeptAsidePrefix) +
                                                   fs::path(file.FileName).filename().string() + "-at-" + Str(from)))
                               .string();
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // A mend that stopped left this file: it holds these bytes or their beginning. Any
      // other content belongs to another cut and stays.
      if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(bytes.size())) continue;
      TBytes held(static_cast<size_t>(st.st_size));
      int fd = OpenFile(path, O_RDWR);
      try {
        if (!held.empty()) ReadExact(fd, held.data(), held.size(), 0, path);
        if (!std::equal(held.begin(), held.end(), bytes.begin())) {
          CloseFd(fd);
          continue;
        }
        WriteExact(fd, bytes.data(), bytes.size(), 0, path);
        SyncFile(fd, path);
      } catch (...) {
        // A write that cannot complete (a full disk) leaves the file as it was found.
        TryTruncate(fd, static_cast<int64_t>(held.size()));
        CloseFd(fd);
        throw;
      }
      CloseFd(fd);
    } else {
      if (errno != ENOENT) RaiseOs("Cannot read", path);
      int fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL);
      try {
        WriteExact(fd, bytes.data(), bytes.size(), 0, path);
        SyncFile(fd, path);
      } catch (...) {
        // A write that cannot complete (a full disk) leaves no file: the folder stays as it was.
        CloseFd(fd);
        ::unlink(path.c_str());
        throw;
      }
      CloseFd(fd);
    }
    SyncFile(FLockFd, FDataPath);
    return path;
  }
}

void TDatabase::Mend() {
  auto guard = Lock(*this);
  // Each step is on disk before the next, and every prefix of the steps leaves a store from
  // which the next open decides the same mend: nothing is truncated before every byte to cut
  // is kept aside, and no entry ever names bytes that are gone.
  // 1. The bytes to cut, kept aside beside the store, a file for each data file (zeros only
  //    are not worth a file).
  std::vector<std::string> aside(FCuts.size());
  for (size_t i = 0; i < FCuts.size(); ++i) {
    TDataFile& file = FDataFiles[FCuts[i].File];
    if (ZerosOnly(file, FCuts[i].From, file.Size)) continue;
    TBytes bytes(static_cast<size_t>(file.Size - FCuts[i].From));
    ReadExact(DataFd(file), bytes.data(), bytes.size(), FCuts[i].From, file.FileName);
    aside[i] = KeepAside(file, FCuts[i].From, bytes);
    FMended.push_back("kept " + Str(static_cast<int64_t>(bytes.size())) + " bytes of data file " + file.FileName +
                      " from offset " + Str(FCuts[i].From) + " in " + aside[i]);
    MendStepDone("kept aside");
  }
  // Files a stopped index rebuild left: after the step that may find the disk full, so that a
  // mend that stops there has changed nothing.
  RemoveIndexTemps();
  // 2. The index: before the cuts, so that no entry ever names bytes that are gone.
  if (!FRebuildReason.empty()) {
    ReplaceIndex(FIndex);
    Log("Record store: " + FRebuildReason + "; rebuilt the index " + FIndexFile.FileName +
            " from the data files: " + Str(static_cast<int64_t>(FIndex.size())) + " records" + FRebuildKept,
        TLevel::ERROR);
    FMended.push_back("wrote the index " + FIndexFile.FileName + " (" + Str(static_cast<int64_t>(FIndex.size())) +
                      " records)");
    FRebuildReason.clear();
    MendStepDone("index written");
  }
  // 3. The cuts, from the last data file down to the one that holds the cut point: until that
  //    one is cut, its records after the cut point are still there, do not prove themselves,
  //    and the next open cuts from the same place (cutting it first would leave the later
  //    files' records right after the kept ones, a ledger that was never written).
  while (!FCuts.empty()) {
    const TCut cut = FCuts.back();
    TDataFile& file = FDataFiles[cut.File];
    TruncateFile(DataFd(file), cut.From, file.FileName);
    const std::string& keptIn = aside[FCuts.size() - 1];
    Log("Record store: cut " + Str(file.Size - cut.From) + " bytes from the end of data file " + file.FileName +
            ", from offset " + Str(cut.From) +
            (keptIn.empty() ? std::string(" (zeros only, not kept)") : "; kept aside in " + keptIn),
        TLevel::ERROR);
    FMended.push_back("cut data file " + file.FileName + " at offset " + Str(cut.From));
    file.Size = cut.From;
    FCuts.pop_back();
    MendStepDone("cut");
  }
}

std::string TDatabase::Unmended() const {
  auto guard = Lock(*this);
  std::string text;
  if (!FRebuildReason.empty())
    text = "rebuild the index from the data files (" + Str(static_cast<int64_t>(FIndex.size())) + " records), as " +
           FRebuildReason;
  for (const TCut& cut : FCuts) {
    const TDataFile& file = FDataFiles[cut.File];
    text += (text.empty() ? "" : "; ") + std::string("keep aside and cut ") + Str(file.Size - cut.From) +
            " bytes from data file " + file.FileName + " at offset " + Str(cut.From);
  }
  return text;
}

std::string TDatabase::Mended() const {
  auto guard = Lock(*this);
  std::string text;
  for (const auto& step : FMended) text += (text.empty() ? "" : "; ") + step;
  return text;
}

void TDatabase::RemoveIndexTemps() {
  for (const auto& name : FIndexTemps) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) RaiseOs("Cannot remove", name);
    Log("Record store: removed " + name + ", left by an index rebuild that stopped", TLevel::INFO);
    FMended.push_back("removed " + name + ", left by an index rebuild that stopped");
  }
  FIndexTemps.clear();
}

void TDatabase::ReplaceIndex(std::span<const TIndexData> entries) {
  CloseFd(FIndexFile.Fd);
  if (FIndexFile.FileName.empty()) FIndexFile.FileName = NewFileName(FDataPath);
  const std::string& name = FIndexFile.FileName;
  const std::string temp = name + IndexTempSuffix;
  TFileHeader header;
  header.Sign = TFileHeader::IndexSign;
  header.DataOffset = TFileHeader::Size;
  TBytes image = header.ToBytes();
  const size_t headerSize = image.size();
  image.resize(headerSize + entries.size() * TIndexData::Size);
  if (!entries.empty())
    std::memcpy(image.data() + headerSize, entries.data(), entries.size() * TIndexData::Size);
  int fd = OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
  try {
    WriteExact(fd, image.data(), image.size(), 0, temp);
    SyncFile(fd, temp);
    CloseFd(fd);
    if (::rename(temp.c_str(), name.c_str()) != 0) RaiseOs("Cannot rename " + temp + " to", name);
  } catch (...) {
    CloseFd(fd);
    ::unlink(temp.c_str());
    throw;
  }
  SyncFile(FLockFd, FDataPath);
  FIndexFile.Fd = OpenFile(name, O_RDWR);
  FIndexFile.DataOffset = TFileHeader::Size;
  FIndexFile.Size = static_cast<int64_t>(image.size());
}

int TDatabase::DataFd(TDataFile& file) {
  if (file.Fd < 0) file.Fd = OpenFile(file.FileName, O_RDWR);
  return file.Fd;
}

bool TDatabase::OpenIndex() {
  if (FDataFiles.empty()) return false;
  if (FIndexFile.Fd >= 0) return true;
  if (FIndexFile.FileName.empty()) FIndexFile.FileName = NewFileName(FDataPath);
  FIndexFile.Fd = OpenFile(FIndexFile.FileName, O_RDWR | O_CREAT);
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
  return FDataFiles.back();
}

TDataFile& TDatabase::GetAppendFile() {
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
  Mend();
  TDataFile& file = GetAppendFile();
  OpenIndex();
  if (batch.empty()) return;

  const int fd = DataFd(file);
  const int64_t start = file.Size;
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

  file.Size = file.End = start + static_cast<int64_t>(batch.size());
  FIndexFile.Size = indexEnd + static_cast<int64_t>(entries.size() * TIndexData::Size);
  FIndex.insert(FIndex.end(), entries.begin(), entries.end());
  // The new records are on disk and their entries in place: reads find them from here on.
  PublishCount();
}

const TIndexData& TDatabase::Entry(int64_t I) const {
  Require(I >= 0, "Bad index (" + Str(I) + ")");
  if (I >= Count()) RaiseReadError();
  return FIndex[static_cast<size_t>(I)];
}

TIndexData TDatabase::RecordEnd(int64_t I) const {
  const TIndexData& entry = FIndex[static_cast<size_t>(I)];
  const size_t next = static_cast<size_t>(I) + 1;
  if (next < FIndex.size() && FIndex[next].DataNum == entry.DataNum) return FIndex[next];
  return TIndexData{entry.DataNum, FDataFiles[static_cast<size_t>(entry.DataNum)].End};
}

TBytes TDatabase::ReadRawRange(const TIndexData& Start, const TIndexData& End) {
  auto guard = Lock(*this);
  if (End.DataNum < Start.DataNum) return {};
  struct TPiece {
    TDataFile* File;
    int64_t From, To;
  };
  std::vector<TPiece> pieces;
  size_t total = 0;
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
  TBytes record(static_cast<size_t>(end.DataOffset - entry.DataOffset));
  ReadExact(DataFd(file), record.data(), record.size(), entry.DataOffset, file.FileName);
  if (record.size() < 4 || GetU32(record.data()) != record.size() - 4)
    throw Exception("Record store: record " + Str(Index) + " in data file " + file.FileName + " is damaged");
  return TBytes(record.begin() + 4, record.end());
}

TBytes TDatabase::ReadRawData(int64_t Index, int64_t Count) {
  if (Count == 0) return {};
  auto guard = Lock(*this);
  const TIndexData first = Entry(Index);
  Require(Count > 0, "Bad count (" + Str(Count) + ")");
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
  for (int64_t i = Index + 1; i <= n; ++i) {
    const int64_t prevEnd = FDataFiles[static_cast<size_t>(prev.DataNum)].End;
    end = i == n ? TIndexData{prev.DataNum, prevEnd} : FIndex[static_cast<size_t>(i)];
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
    if (span < 4 || span > raw.size() - pos || GetU32(raw.data() + pos) != span - 4)
      throw Exception("Record store: the length prefix of record " + Str(i) + " (data file " +
                      FDataFiles[static_cast<size_t>(entry.DataNum)].FileName + ", offset " +
                      Str(entry.DataOffset) + ") does not match its place in the index; records " +
                      Str(Index) + " to " + Str(Index + Count - 1) + " are not returned");
    pos += span;
  }
  if (pos != raw.size())
    throw Exception("Record store: records " + Str(Index) + " to " + Str(Index + Count - 1) + " read as " +
                    Str(int64_t(raw.size())) + " bytes, but the index places " + Str(int64_t(pos)));
}

}  // namespace veltra
