// The state cache file: choosing the file to load, loading it, rebuilding the state from
// the store, and writing a new file.
//
// Format, version 5, little-endian, fields back to back: version byte 5, the applied
// record count (u64), the sections tokens, assets, balances, hashes and blocks (each an
// i32 count and its entries), the validate4 count (i32) and the last block hash (32).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/app_files.h"
#include "common/app_logs.h"
#include "storage/blockchain_cache.h"

namespace veltra {

namespace fs = std::filesystem;

namespace {

constexpr const char* CacheFilePrefix = "cache";
// A file being written carries this prefix until it is complete and renamed; it does not
// begin with "cache", so neither the choice of the file to load nor the clean-up after a
// save takes it for a cache file.
constexpr const char* TempFilePrefix = "tmp.cache.";

constexpr size_t TokenMinSize = 53;
constexpr size_t AssetEntrySize = 52;
constexpr size_t BalanceEntrySize = 40;
constexpr size_t HashEntrySize = 40;
constexpr size_t BlockEntrySize = 8;

void AppendCount(TBytes& out, int64_t count) {
  // The low 32 bits of the collection's count.
  TCode::Append(out, static_cast<int32_t>(static_cast<uint32_t>(count)));
}

}  // namespace

// Bounds-checked, buffered reading of a cache file: the file is streamed in pieces of
// CacheFileReadBufferSize bytes, never read whole into memory, and nothing is read past
// the size the file had when it was opened.
class TCacheFileReader {
 public:
  // Opens the file; Exception when it cannot be opened or its size read.
  explicit TCacheFileReader(const std::string& path) : FPath(path) {
    FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw Exception("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(FFd, &st) != 0) {
      const int err = errno;
      ::close(FFd);
      throw Exception("cannot read " + path + ": " + std::strerror(err));
    }
    FSize = static_cast<uint64_t>(st.st_size);
  }
  ~TCacheFileReader() { ::close(FFd); }
  TCacheFileReader(const TCacheFileReader&) = delete;
  TCacheFileReader& operator=(const TCacheFileReader&) = delete;

  uint64_t Size() const { return FSize; }
  uint64_t Offset() const { return FPos; }
  // Starts again at offset 0.
  void Rewind() {
    FPos = 0;
    FBufStart = FBufEnd = 0;
  }

  void Need(uint64_t n) const {
    if (n > FSize - FPos) Short(n);
  }

  void Read(void* out, size_t n) {
    Need(n);
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (FPos < FBufStart || FPos >= FBufEnd) Fill();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, FBufEnd - FPos));
      std::memcpy(dst, FBuffer.data() + (FPos - FBufStart), take);
      dst += take;
      FPos += take;
      n -= take;
    }
  }

  template <typename T>
  T Value() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    Read(&value, sizeof(T));
    return value;
  }

  // A section's count: not negative, and at most the entries of entrySize bytes (the
  // least an entry takes) that the bytes left in the file can hold. The loader sizes each
  // table once from this count, so the rule also bounds what a damaged count can make it
  // allocate: no more than the file's own bytes could fill.
  size_t Count(size_t entrySize) {
    const int32_t n = Value<int32_t>();
    if (n < 0)
      throw ERangeError(fmt::format("cache file: negative section count {} at offset {}", n, FPos - 4));
    const uint64_t left = FSize - FPos;
    if (static_cast<uint64_t>(n) > left / entrySize)
      throw ERangeError(fmt::format("cache file: section count {} at offset {}: the {} bytes left hold at most {} "
                                    "entries of {} bytes",
                                    n, FPos - 4, left, left / entrySize, entrySize));
    return static_cast<size_t>(n);
  }

  // A text's length: not negative, and the text must fit in what is left.
  uint32_t StringLength() {
    const int32_t n = Value<int32_t>();
    if (n < 0)
      throw ERangeError(fmt::format("cache file: negative text length {} at offset {}", n, FPos - 4));
    Need(static_cast<uint64_t>(n));
    return static_cast<uint32_t>(n);
  }

  void SkipString() { Skip(StringLength()); }

  void Skip(uint64_t n) {
    Need(n);
    FPos += n;
  }

  // Appends the next n bytes to out.
  void CopyTo(TBytes& out, size_t n) {
    Need(n);
    const size_t at = out.size();
    out.resize(at + n);
    Read(out.data() + at, n);
  }

 private:
  void Fill() {
    if (FBuffer.empty()) FBuffer.resize(TCache::CacheFileReadBufferSize);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(FBuffer.size(), FSize - FPos));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(FFd, FBuffer.data() + got, want - got, static_cast<off_t>(FPos + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Exception("cannot read " + FPath + ": " + std::strerror(errno));
      }
      // The file shrank under us: what is missing reads as a short file.
      if (n == 0) throw ERangeError(fmt::format("cache file: ends at offset {}", FPos + got));
      got += static_cast<size_t>(n);
    }
    FBufStart = FPos;
    FBufEnd = FPos + got;
  }

  [[noreturn]] void Short(uint64_t n) const {
    throw ERangeError(fmt::format("cache file: {} bytes needed at offset {}, the file has {}", n, FPos, FSize));
  }

  std::string FPath;
  int FFd = -1;
  uint64_t FSize = 0;
  uint64_t FPos = 0;
  uint64_t FBufStart = 0, FBufEnd = 0;  // the file range held in FBuffer
  std::vector<uint8_t> FBuffer;
};

namespace {

// Walks a cache file without building its sections (the big ones are skipped, not read)
// and returns its stored count; ERangeError when anything is out of place: another
// version, a count or length that runs past the end, or bytes after the last field.
uint64_t WalkCacheImage(TCacheFileReader& r) {
  r.Rewind();
  const uint8_t version = r.Value<uint8_t>();
  if (version != TCache::CacheFileVersion) throw ERangeError(fmt::format("cache file: version {}", version));
  const uint64_t count = r.Value<uint64_t>();
  for (size_t n = r.Count(TokenMinSize); n > 0; --n) {
    r.Skip(8);
    r.SkipString();  // Ticker
    r.SkipString();  // Name
    r.Skip(1 + 8);   // Digits, ExRate
    r.SkipString();  // Description
    r.SkipString();  // IconURL
    r.Skip(20);      // AddressOwner
  }
  r.Skip(r.Count(AssetEntrySize) * AssetEntrySize);
  r.Skip(r.Count(BalanceEntrySize) * BalanceEntrySize);
  r.Skip(r.Count(HashEntrySize) * HashEntrySize);
  r.Skip(r.Count(BlockEntrySize) * BlockEntrySize);
  r.Skip(4 + 32);
  if (r.Offset() != r.Size())
    throw ERangeError(fmt::format("cache file: {} bytes after the last field", r.Size() - r.Offset()));
  return count;
}

// The stored count of a well-formed cache file, or nothing (unreadable files included).
std::optional<uint64_t> CheckCacheFile(const fs::path& path) {
  try {
    TCacheFileReader r(path.string());
    return WalkCacheImage(r);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// Regular files of the folder whose names begin with prefix, sorted by name.
std::vector<fs::path> ListFiles(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> result;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && it->is_regular_file(ec)) result.push_back(it->path());
  }
  std::sort(result.begin(), result.end());
  return result;
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  const int err = errno;
  const std::string message = fmt::format("{} {}: {}", what, path, std::strerror(err));
  if (err == ENOSPC || err == EDQUOT) throw EStateFileNoRoom(message);
  throw Exception(message);
}

void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("cannot open folder", folder.string());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  if (rc != 0) ThrowErrno("cannot sync folder", folder.string());
}

// Writes a file under a temporary name (write: its whole content, given the open file),
// syncs it, renames it to path and syncs the folder: path then holds either nothing or the
// whole image.
void ReplaceFile(const fs::path& path, const fs::path& tempPath, const std::function<void(int fd)>& write) {
  const std::string temp = tempPath.string();
  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("cannot create", temp);
  try {
    write(fd);
    if (::fsync(fd) != 0) ThrowErrno("cannot sync", temp);
    const int closed = ::close(fd);
    fd = -1;  // closed either way: never closed twice, another thread may have the number by then
    if (closed != 0) ThrowErrno("cannot close", temp);
  } catch (...) {
    // No part of the file stays behind (the next start would ignore it; the next save
    // removes what a kill left).
    if (fd >= 0) ::close(fd);
    ::unlink(tempPath.c_str());
    throw;
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tempPath.c_str());
    errno = err;
    ThrowErrno("cannot rename " + temp + " to", path.string());
  }
  SyncFolder(path.parent_path());
}

}  // namespace

// Gathers the bytes of a cache file: all in memory, or, given an open file, written to it
// in pieces of CacheFileWriteBufferSize bytes as the entries are produced, so that a save
// never holds the whole image (a million-record state makes one of some 53 MB).
class TCacheFileWriter {
 public:
  TCacheFileWriter() = default;
  TCacheFileWriter(int fd, std::string path) : FFd(fd), FPath(std::move(path)) {
    FOut.reserve(TCache::CacheFileWriteBufferSize);
  }
  TCacheFileWriter(const TCacheFileWriter&) = delete;
  TCacheFileWriter& operator=(const TCacheFileWriter&) = delete;

  // The bytes produced and not yet written.
  TBytes& Out() { return FOut; }
  // Called after each entry: a full piece goes to the file.
  void Entry() {
    if (FFd >= 0 && FOut.size() >= TCache::CacheFileWriteBufferSize) Drain();
  }
  // Writes what is left to the file.
  void Finish() {
    if (FFd >= 0 && !FOut.empty()) Drain();
  }
  // Whether a write to the file failed (else a failure came from producing the bytes).
  bool WriteFailed() const { return FWriteFailed; }
  TBytes Take() { return std::move(FOut); }

 private:
  void Drain() {
    if (!WriteAll(FFd, FOut.data(), FOut.size())) {
      FWriteFailed = true;
      ThrowErrno("cannot write", FPath);
    }
    FOut.clear();
  }

  int FFd = -1;
  std::string FPath;
  TBytes FOut;
  bool FWriteFailed = false;
};

// ---- sections ---------------------------------------------------------------------------

void TCache::TTokensCache::ToFile(TCacheFileWriter& Writer) const {
  TBytes& Out = Writer.Out();
  AppendCount(Out, Count());
  for (const auto& slot : *this) {
    const TBytes token = slot.Value.ToBytes();
    Out.insert(Out.end(), token.begin(), token.end());
    Writer.Entry();
  }
}

void TCache::TTokensCache::FromFile(TCacheFileReader& r) {
  const size_t n = r.Count(TokenMinSize);
  Refill(static_cast<int64_t>(n));
  TBytes image;
  for (size_t i = 0; i < n; ++i) {
    // The token's image gathered field by field, then read as the ledger reads it.
    image.clear();
    r.CopyTo(image, 8);
    for (int text = 0; text < 2; ++text) {
      const uint32_t length = r.StringLength();
      TCode::Append(image, static_cast<int32_t>(length));
      r.CopyTo(image, length);
    }
    r.CopyTo(image, 1 + 8);
    for (int text = 0; text < 2; ++text) {
      const uint32_t length = r.StringLength();
      TCode::Append(image, static_cast<int32_t>(length));
      r.CopyTo(image, length);
    }
    r.CopyTo(image, 20);
    int32_t tokenOffset = 0;
    const TToken token = TToken::From(image, tokenOffset);
    // Each token is entered under its own ticker.
    AddOrSetValue(token.Ticker, token);
  }
}

void TCache::TAssetsCache::ToFile(TCacheFileWriter& Writer) const {
  TBytes& Out = Writer.Out();
  AppendCount(Out, Count());
  for (const auto& slot : *this) {
    TCode::Append(Out, slot.Key);
    TCode::Append(Out, slot.Value.Staking);
    TCode::Append(Out, slot.Value.Reward);
    TCode::Append(Out, slot.Value.FirstStaking);
    TCode::Append(Out, slot.Value.No);
    TCode::Append(Out, slot.Value.No2);
    Writer.Entry();
  }
}

void TCache::TAssetsCache::FromFile(TCacheFileReader& r) {
  const size_t n = r.Count(AssetEntrySize);
  Refill(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const TAddress address = r.Value<TAddress>();
    TAssets assets;
    assets.Staking = r.Value<uint64_t>();
    assets.Reward = r.Value<uint64_t>();
    assets.FirstStaking = r.Value<int64_t>();
    assets.No = r.Value<uint32_t>();
    assets.No2 = r.Value<uint32_t>();
    AddOrSetValue(address, assets);
  }
}

void TCache::TBalancesCache::ToFile(TCacheFileWriter& Writer) const {
  TBytes& Out = Writer.Out();
  AppendCount(Out, Count());
  for (const auto& slot : *this) {
    TCode::Append(Out, slot.Key);
    TCode::Append(Out, slot.Value);
    Writer.Entry();
  }
}

void TCache::TBalancesCache::FromFile(TCacheFileReader& r) {
  const size_t n = r.Count(BalanceEntrySize);
  // Its slots are freed first: the section alone sizes the table.
  Clear();
  Refill(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    TTokenAddressPair key = r.Value<TTokenAddressPair>();
    key.EmptyFill = 0;  // always 0, so that equal pairs compare equal
    const uint64_t balance = r.Value<uint64_t>();
    AddOrSetValue(key, balance);
  }
}

void TCache::THashesCache::ToFile(TCacheFileWriter& Writer) const {
  TBytes& Out = Writer.Out();
  AppendCount(Out, Count());
  for (const auto& slot : *this) {
    TCode::Append(Out, slot.Key);
    TCode::Append(Out, slot.Value);
    Writer.Entry();
  }
}

void TCache::THashesCache::FromFile(TCacheFileReader& r) {
  const size_t n = r.Count(HashEntrySize);
  Refill(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const THashValue hash = r.Value<THashValue>();
    const int64_t index = r.Value<int64_t>();
    AddOrSetValue(hash, index);
  }
}

void TCache::TBlocksCache::ToFile(TCacheFileWriter& Writer) const {
  TBytes& Out = Writer.Out();
  AppendCount(Out, Count());
  for (const int64_t index : FItems) {
    TCode::Append(Out, index);
    Writer.Entry();
  }
}

void TCache::TBlocksCache::FromFile(TCacheFileReader& r) {
  const size_t n = r.Count(BlockEntrySize);
  FItems.reserve(FItems.size() + n);
  for (size_t i = 0; i < n; ++i) FItems.push_back(r.Value<int64_t>());
}

// ---- the whole image --------------------------------------------------------------------

TBytes TCache::SaveToBytes() const {
  TCacheFileWriter writer;
  writer.Out().reserve(EmptyCacheFileSize + static_cast<size_t>(FTokens.Count()) * 80 +
                       static_cast<size_t>(FAssets.Count()) * AssetEntrySize +
                       static_cast<size_t>(FBalances.Count()) * BalanceEntrySize +
                       static_cast<size_t>(FHashes.Count()) * HashEntrySize +
                       static_cast<size_t>(FBlocks.Count()) * BlockEntrySize);
  SaveToFile(writer);
  return writer.Take();
}

void TCache::SaveToFile(TCacheFileWriter& Writer) const {
  TBytes& out = Writer.Out();
  TCode::Append(out, CacheFileVersion);
  TCode::Append(out, FCacheIndex);
  FTokens.ToFile(Writer);
  FAssets.ToFile(Writer);
  FBalances.ToFile(Writer);
  FHashes.ToFile(Writer);
  FBlocks.ToFile(Writer);
  TCode::Append(out, FValid4TxCount);
  TCode::Append(out, FLastBlockHash);
}

void TCache::LoadFromFile(TCacheFileReader& r) {
  // The whole file is checked first (every count and length within the file, nothing
  // after the last field), so the sections below read only what is there.
  WalkCacheImage(r);
  try {
    r.Rewind();
    r.Skip(1);
    const uint64_t cacheIndex = r.Value<uint64_t>();
    FTokens.FromFile(r);
    FAssets.FromFile(r);
    FBalances.FromFile(r);
    FHashes.FromFile(r);
    FBlocks.Clear();
    FBlocks.FromFile(r);
    FValid4TxCount = r.Value<int32_t>();
    FLastBlockHash = r.Value<THashValue>();
    FCacheIndex = cacheIndex;
    IndexTokenIds();
    PublishBlocks();
  } catch (...) {
    // Nothing half-loaded stays behind: the state is rebuilt from record 0.
    ClearState();
    throw;
  }
}

void TCache::ClearState() {
  FTokens.SetPairs({});
  FAssets.SetPairs({});
  FBalances.Clear();
  FHashes.SetPairs({});
  FBlocks.Clear();
  FTokenTickers.clear();
  FValid4TxCount = 0;
  FLastBlockHash = THashValue{};
  FCacheIndex = 0;
  FUpdateFailed = false;
  PublishBlocks();
}

// ---- choosing, loading and saving -------------------------------------------------------

std::string TCache::GetActualCacheFilename() const {
  const fs::path folder(FDatabase->DataPath());
  std::string result = (folder / CacheFilePrefix).string();
  uint64_t best = 0;
  for (const fs::path& path : ListFiles(folder, CacheFilePrefix)) {
    // An unreadable or malformed file is never chosen.
    const std::optional<uint64_t> count = CheckCacheFile(path);
    if (count && *count > best) {
      best = *count;
      result = path.string();
    }
  }
  return result;
}

uint64_t TCache::SavedCount() const { return CheckCacheFile(FCacheFileName).value_or(0); }

void TCache::Rebuild() {
  try {
    Update();
  } catch (const std::exception& e) {
    // The records of the store itself do not replay: the node cannot start on them.
    throw Exception(fmt::format("The store cannot be replayed: record {}: {}", FCacheIndex, e.what()));
  }
  FSaveDue = true;
  FOpened = true;
}

void TCache::Open() {
  Load();
  SaveLoaded();
}

void TCache::SaveLoaded() {
  if (FSaveDue) FlushCacheFile();
}

void TCache::ForgetUnsaved() {
  FOpened = false;
  FUpdateFailed = false;
  FSaveDue = false;
}

void TCache::Load() {
  FOutOfPlace.clear();
  // A file of a longer ledger is not loaded; the save after the start replaces it.
  bool ofNoUse = false;
  for (;;) {
    Log("Open cache file ...", TLevel::DEBUG);
    std::error_code ec;
    if (ofNoUse || !fs::exists(FCacheFileName, ec)) {
      Log("No cache file. Create new one ...", TLevel::DEBUG);
      Rebuild();
      return;
    }
    std::optional<TCacheFileReader> file;
    uint8_t version = 0;
    try {
      file.emplace(FCacheFileName);
      if (file->Size() > 0) version = file->Value<uint8_t>();
    } catch (const Exception& e) {
      Log("Unreadable cache file (" + e.Message() + "). Create new one ...", TLevel::ERROR);
      Rebuild();
      return;
    }
    if (file->Size() == 0 || version != CacheFileVersion) {
      Log("Incorrect cache file version. Create new one ...", TLevel::DEBUG);
      Rebuild();
      return;
    }
    if (file->Size() >= 9) {
      const uint64_t count = file->Value<uint64_t>();
      if (count > static_cast<uint64_t>(FDatabase->Count())) {
        file.reset();
        // The file belongs to a longer ledger. The node's start never gets here (the store's
        // open stops on such a state first); the state's own users replace it, and say so.
        Log(fmt::format("Invalid cache file. Updating ... (the state file {} counts {} records, the store holds {}; "
                        "the state is rebuilt and the file replaced)",
                        FCacheFileName, count, FDatabase->Count()),
            TLevel::ERROR);
        FCacheIndex = 0;
        ofNoUse = true;
        continue;
      }
    }
    try {
      LoadFromFile(*file);
    } catch (const Exception& e) {
      Log("Damaged cache file (" + e.Message() + "). Create new one ...", TLevel::ERROR);
      Rebuild();
      return;
    }
    FOutOfPlace = WhereTheLoadedStateDisagrees();
    if (FCacheIndex < static_cast<uint64_t>(FDatabase->Count())) {
      try {
        Update();
      } catch (const std::exception& e) {
        // The file does not fit the store (its count too low, say): the store decides.
        Log(fmt::format("Cache file {} does not fit the store (record {}: {}). Rebuilding the state from the "
                        "store ...",
                        FCacheFileName, FCacheIndex, e.what()),
            TLevel::ERROR);
        // The rebuilt state's file replaces it; when the store itself does not replay,
        // the node stops and the file stays as it was.
        ClearState();
        Rebuild();
        return;
      }
      FSaveDue = true;
    }
    FOpened = true;
    return;
  }
}

std::string TCache::DrawCacheFileName() {
  const fs::path folder(FDatabase->DataPath());
  auto nameOf = [&](unsigned n) {
    return (folder / (std::string(CacheFilePrefix) + "." + std::to_string(n))).string();
  };
  std::uniform_int_distribution<unsigned> draw(0, 999);
  std::error_code ec;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = nameOf(draw(FRandom));
    if (!fs::exists(path, ec) && !ec) return path;
  }
  // Nearly every name taken: the first free one, if any.
  for (unsigned n = 0; n < 1000; ++n) {
    const std::string path = nameOf(n);
    if (!fs::exists(path, ec) && !ec) return path;
  }
  throw Exception("no free cache file name in " + folder.string());
}

void TCache::FlushCacheFile() {
  if (FUpdateFailed) {
    // The last good file stays: the state stopped before a record it could not apply.
    Log("Cache file not saved: the state is behind the store after a failed update", TLevel::ERROR);
    return;
  }
  const std::string path = DrawCacheFileName();
  const fs::path target(path);
  const fs::path temp = target.parent_path() / (TempFilePrefix + target.extension().string().substr(1));
  // What a save that was killed on its way left is never a state: it goes first, so that
  // the room it holds serves this save (on a full disk it is all the room there is).
  for (const fs::path& left : ListFiles(target.parent_path(), TempFilePrefix)) {
    std::error_code ec;
    fs::remove(left, ec);
  }
  Log("Cache file ready to save.", TLevel::DEBUG);
  // The image is written as it is produced: a failure on the way leaves no file behind.
  ReplaceFile(target, temp, [this, &temp](int fd) {
    TCacheFileWriter writer(fd, temp.string());
    try {
      SaveToFile(writer);
      writer.Finish();
    } catch (const std::exception& e) {
      if (!writer.WriteFailed()) Log(std::string("Exception on preparing cache file: ") + e.what(), TLevel::DEBUG);
      throw;
    }
  });
  FCacheFileName = path;
  FChanged = false;
  FSaveDue = false;
  Log("Cache file saved ok.", TLevel::DEBUG);
  DeleteOtherCacheFiles(path);
}

void TCache::DeleteOtherCacheFiles(const std::string& Keep) const {
  const fs::path folder(FDatabase->DataPath());
  std::vector<fs::path> files = ListFiles(folder, CacheFilePrefix);
  // Files left by a save that stopped before its rename.
  for (fs::path& temp : ListFiles(folder, TempFilePrefix)) files.push_back(std::move(temp));
  for (const fs::path& file : files) {
    if (file.string() == Keep) continue;
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) throw Exception("cannot delete " + file.string() + ": " + ec.message());
  }
}

void TCache::Close() {
  Log("Cache.Close", TLevel::DEBUG);
  // A state that was never loaded or rebuilt is not saved: it would replace the good
  // file. One whose update failed is refused by FlushCacheFile, which says so.
  if (!FOpened && !FUpdateFailed) return;
  // The file on disk already holds this state.
  if (!FChanged && !FSaveDue && !FUpdateFailed) return;
  FlushCacheFile();
}

}  // namespace veltra
