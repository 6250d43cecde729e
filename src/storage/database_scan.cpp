#include "storage/database_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "storage/database_files.h"

namespace veltra {

using namespace store_files;

namespace {

namespace fs = std::filesystem;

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
      const size_t n = static_cast<size_t>(std::min<int64_t>(ReadChunk, FSize - pos));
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
  const std::string suffix = TStoreLayout::IndexTempSuffix;
  return name.size() == 8 + suffix.size() && name.ends_with(suffix) && IsStoreFileName(name.substr(0, 8));
}

struct TFd {
  int Fd = -1;
  ~TFd() { CloseFd(Fd); }
};

// The first whole entries of a file (at most two), read after its header.
std::vector<TIndexData> FirstEntries(const TScannedFile& file) {
  const int64_t whole = (file.Size - static_cast<int64_t>(TFileHeader::Size)) / static_cast<int64_t>(TIndexData::Size);
  std::vector<TIndexData> entries(static_cast<size_t>(std::clamp<int64_t>(whole, 0, 2)));
  if (entries.empty()) return entries;
  TFd fd{OpenFile(file.Name, O_RDONLY)};
  ReadExact(fd.Fd, reinterpret_cast<uint8_t*>(entries.data()), entries.size() * TIndexData::Size,
            static_cast<int64_t>(TFileHeader::Size), file.Name);
  return entries;
}

// Whether a file reads as no data file of the store's: its header is as the store writes one
// past its fields (zeros), and the bytes after it frame no record (a length prefix shorter than
// a type code, or one that runs past the end of the file).
bool FramesNoRecord(const TScannedFile& file) {
  TBytes image(static_cast<size_t>(std::min<int64_t>(file.Size, static_cast<int64_t>(TFileHeader::Size) + 4)));
  TFd fd{OpenFile(file.Name, O_RDONLY)};
  ReadExact(fd.Fd, image.data(), image.size(), 0, file.Name);
  if (image.size() < TFileHeader::Size ||
      !std::all_of(image.begin() + TFileHeader::FieldsSize, image.begin() + TFileHeader::Size, [](uint8_t b) { return b == 0; }))
    return false;
  if (image.size() < TFileHeader::Size + 4) return true;
  const uint32_t len = GetU32(image.data() + TFileHeader::Size);
  return len < TStoreLayout::MinRecordLength ||
         static_cast<int64_t>(TFileHeader::Size) + 4 + int64_t{len} > file.Size;
}

// Whether a file with neither signature reads as the index: its first entry is the place of
// the store's first record (data file 0, right after its header), as an index's first entry
// always is; or, that entry damaged, the second is in step after it; or, beside a data file 0
// and with a header that gives number 0 (an index header gives none), its first entry is torn,
// zeros, or one of its fields is as written; or it reads as no data file (FramesNoRecord): an
// index whose entries are all damaged. A data file's records read otherwise (a length prefix
// and a type code in the first eight bytes).
bool ReadsAsTheIndex(const TScannedFile& file, bool dataFileZero) {
  const TIndexData first{0, static_cast<int64_t>(TFileHeader::Size)};
  const std::vector<TIndexData> entries = FirstEntries(file);
  if (!entries.empty() && entries[0] == first) return true;
  if (entries.size() == 2) {
    const TIndexData& second = entries[1];
    if ((second.DataNum == 0 && second.DataOffset > first.DataOffset && second.DataOffset < TStoreLayout::OffsetsBelow) ||
        second == TIndexData{1, first.DataOffset})
      return true;
  }
  // Torn, zeros, or the first entry with one of its fields as written.
  if (dataFileZero && file.Header.DataNum == 0 &&
      (entries.empty() || entries[0].DataNum == 0 || entries[0].DataOffset == first.DataOffset))
    return true;
  return FramesNoRecord(file);
}

void FindUnsignedIndex(TStoreScan& scan) {
  if (!scan.IndexFiles.empty()) return;
  const bool dataFileZero = std::any_of(scan.DataFiles.begin(), scan.DataFiles.end(), [&](const TScannedDataFile& d) {
    return scan.Files[d.File].Header.DataNum == 0;
  });
  int64_t found = -1;
  for (size_t f = 0; f < scan.Files.size(); ++f) {
    const TScannedFile& file = scan.Files[f];
    if (file.Header.Sign == TFileHeader::DataSign || file.Size <= static_cast<int64_t>(TFileHeader::Size) ||
        !IsStoreFileName(fs::path(file.Name).filename().string()))
      continue;
    if (!ReadsAsTheIndex(file, dataFileZero)) continue;
    if (found >= 0) return;  // two of them: nothing tells which one is the index
    found = static_cast<int64_t>(f);
  }
  scan.UnsignedIndex = found;
}

void ReadEntries(TStoreScan& scan) {
  if (scan.IndexFiles.empty() && scan.UnsignedIndex < 0) return;
  const TScannedFile& index =
      scan.Files[scan.IndexFiles.empty() ? static_cast<size_t>(scan.UnsignedIndex) : scan.IndexFiles.back()];
  const int64_t bytes = index.Size - static_cast<int64_t>(TFileHeader::Size);
  if (bytes <= 0) return;
  const int64_t count = bytes / static_cast<int64_t>(TIndexData::Size);
  scan.IndexTornBytes = bytes % static_cast<int64_t>(TIndexData::Size);
  if (count == 0) return;
  scan.Entries.resize(static_cast<size_t>(count));
  TFd fd{OpenFile(index.Name, O_RDONLY)};
  ReadExact(fd.Fd, reinterpret_cast<uint8_t*>(scan.Entries.data()), scan.Entries.size() * TIndexData::Size,
            static_cast<int64_t>(TFileHeader::Size), index.Name);
}

// One sequential pass over the length prefixes of every walked file.
void Walk(TStoreScan& scan) {
  const std::vector<TIndexData>& entries = scan.Entries;
  const size_t named = entries.size();
  bool matching = true;  // every record so far is the entry of its number
  for (TScannedDataFile& data : scan.DataFiles) {
    const TScannedFile& file = scan.Files[data.File];
    scan.Firsts.push_back(scan.Walked());
    int64_t pos = file.Header.DataOffset;
    if (pos != static_cast<int64_t>(TFileHeader::Size)) {
      data.End = file.Size;  // the open stops on such a header
      continue;
    }
    TFd fd{OpenFile(file.Name, O_RDONLY)};
    TPrefixWalker walker(fd.Fd, file.Size, file.Name);
    uint32_t len = 0;
    while (walker.PrefixAt(pos, len) && pos + 4 + int64_t{len} <= file.Size) {
      const TIndexData record{file.Header.DataNum, pos};
      const size_t k = scan.Walked();
      const int64_t end = pos + 4 + int64_t{len};
      const bool isEntry = matching && k < named && entries[k] == record;
      // Zeros and other short prefixes are no record unless the index proves one there: its
      // entry, and the next entry of the same file at its end.
      if (len < TStoreLayout::MinRecordLength &&
          !(isEntry && (k + 1 >= named || entries[k + 1].DataNum != record.DataNum ||
                        entries[k + 1].DataOffset == end)))
        break;
      matching = isEntry;
      if (isEntry)
        ++scan.Matched;
      else
        scan.WalkTail.push_back(record);
      pos = end;
    }
    data.End = pos;
    data.PrefixAtEnd = walker.PrefixAt(pos, data.EndPrefix);
    data.ZerosAfterEnd = ZerosOnly(fd.Fd, pos, file.Size, file.Name);
  }
  scan.Firsts.push_back(scan.Walked());
}

// The place entry names with the one byte it sets that the store's entries never set (a high
// byte of the number, a top byte of the offset: TStoreLayout::OffsetsBelow) zeroed; the entry
// itself where it sets none or more than one.
TIndexData WithoutAStrayByte(const TIndexData& entry) {
  TIndexData place = entry;
  auto* b = reinterpret_cast<uint8_t*>(&place);
  constexpr size_t Stray[] = {1, 2, 3, 4, 5, 6, 7, 13, 14, 15};
  static_assert(TStoreLayout::OffsetsBelow == int64_t{1} << 40);
  const auto set = std::count_if(std::begin(Stray), std::end(Stray), [&](size_t i) { return b[i] != 0; });
  if (set != 1) return entry;
  for (const size_t i : Stray) b[i] = 0;
  return place;
}

// The prefixes where entries that name no walked record point into a walked file's records.
void ReadEntryPrefixes(TStoreScan& scan) {
  std::vector<TFd> fds(scan.DataFiles.size());
  const auto walkedFile = [&](const TIndexData& place) {
    return std::find_if(scan.DataFiles.begin(), scan.DataFiles.end(), [&](const TScannedDataFile& d) {
      return scan.Files[d.File].Header.DataNum == place.DataNum;
    });
  };
  for (size_t k = static_cast<size_t>(scan.Matched); k < scan.Entries.size(); ++k) {
    TIndexData entry = scan.Entries[k];
    auto data = walkedFile(entry);
    if (data == scan.DataFiles.end() || entry.DataOffset >= scan.Files[data->File].Size) {
      entry = WithoutAStrayByte(entry);
      data = walkedFile(entry);
    }
    if (data == scan.DataFiles.end()) continue;
    const TScannedFile& file = scan.Files[data->File];
    // No record lies in a header, whatever the header says its data offset is.
    if (entry.DataOffset < std::max(file.Header.DataOffset, static_cast<int64_t>(TFileHeader::Size)) ||
        entry.DataOffset >= data->End)
      continue;
    const size_t at = scan.LowerBound(entry);
    if (at < scan.Walked() && scan.Record(at) == entry) continue;
    TEntryPrefix found{static_cast<int64_t>(k), entry.DataOffset + 4 <= file.Size, 0, entry};
    if (found.Whole) {
      TFd& fd = fds[static_cast<size_t>(data - scan.DataFiles.begin())];
      if (fd.Fd < 0) fd.Fd = OpenFile(file.Name, O_RDONLY);
      ReadExact(fd.Fd, reinterpret_cast<uint8_t*>(&found.Prefix), 4, entry.DataOffset, file.Name);
    }
    scan.EntryPrefixes.push_back(found);
  }
}

}  // namespace

namespace {

// The walk's position that Bound (std::lower_bound or std::upper_bound, by place) gives for
// place: the walk's records are the matched entries, then the walk's tail.
template <typename TBound>
size_t WalkBound(const TStoreScan& scan, const TIndexData& place, TBound Bound) {
  const auto matched = scan.Entries.begin() + scan.Matched;
  const auto in = Bound(scan.Entries.begin(), matched, place);
  if (in != matched) return static_cast<size_t>(in - scan.Entries.begin());
  return static_cast<size_t>(scan.Matched) +
         static_cast<size_t>(Bound(scan.WalkTail.begin(), scan.WalkTail.end(), place) - scan.WalkTail.begin());
}

}  // namespace

size_t TStoreScan::LowerBound(const TIndexData& place) const {
  return WalkBound(*this, place, [](auto from, auto to, const TIndexData& p) {
    return std::lower_bound(from, to, p, PlaceBefore);
  });
}

size_t TStoreScan::UpperBound(const TIndexData& place) const {
  return WalkBound(*this, place, [](auto from, auto to, const TIndexData& p) {
    return std::upper_bound(from, to, p, PlaceBefore);
  });
}

bool IsStoreFileName(const std::string& Name) {
  return Name.size() == 8 &&
         std::all_of(Name.begin(), Name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TBytes TFileHeader::ToBytes() const {
  TBytes out(Size, 0);
  PutU32(out.data(), Sign);
  std::memcpy(out.data() + 4, &DataOffset, 8);
  std::memcpy(out.data() + 12, &DataNum, 8);
  return out;
}

TFileHeader TFileHeader::FromBytes(std::span<const uint8_t> bytes) {
  uint8_t image[TFileHeader::FieldsSize] = {};
  std::memcpy(image, bytes.data(), std::min<size_t>(bytes.size(), sizeof(image)));
  TFileHeader header;
  header.Sign = GetU32(image);
  std::memcpy(&header.DataOffset, image + 4, 8);
  std::memcpy(&header.DataNum, image + 12, 8);
  return header;
}

TStoreScan ScanStore(const std::string& Path, int64_t CountedByTheState, const std::string& StateFile) {
  TStoreScan scan;
  scan.Path = Path;
  scan.CountedByTheState = CountedByTheState;
  scan.StateFile = StateFile;

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(Path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) names.push_back(it->path().string());
  }
  if (ec) throw Exception("Cannot list the folder " + Path + ": " + ec.message());
  std::sort(names.begin(), names.end());

  for (auto& name : names) {
    const std::string base = fs::path(name).filename().string();
    if (IsIndexTempName(base)) {
      scan.IndexTemps.push_back(std::move(name));
      continue;
    }
    // Bytes an open cut and kept aside: never a file of the store, whatever they begin with.
    if (base.starts_with(TStoreLayout::KeptAsidePrefix)) {
      scan.KeptAside.push_back(std::move(name));
      continue;
    }
    TFd fd{OpenFile(name, O_RDONLY)};
    uint8_t image[TFileHeader::FieldsSize] = {};
    const int64_t size = FileSize(fd.Fd, name);
    ReadExact(fd.Fd, image, static_cast<size_t>(std::min<int64_t>(size, sizeof(image))), 0, name);
    TScannedFile file{std::move(name), size, TFileHeader::FromBytes(image)};
    const size_t at = scan.Files.size();
    if (size >= 4 && file.Header.Sign == TFileHeader::IndexSign) scan.IndexFiles.push_back(at);
    if (size >= static_cast<int64_t>(TFileHeader::Size) && file.Header.Sign == TFileHeader::DataSign)
      scan.DataFiles.push_back(TScannedDataFile{at});
    scan.Files.push_back(std::move(file));
  }
  std::stable_sort(scan.DataFiles.begin(), scan.DataFiles.end(),
                   [&](const TScannedDataFile& a, const TScannedDataFile& b) {
                     return scan.Files[a.File].Header.DataNum < scan.Files[b.File].Header.DataNum;
                   });
  FindUnsignedIndex(scan);
  ReadEntries(scan);
  Walk(scan);
  ReadEntryPrefixes(scan);
  return scan;
}

}  // namespace veltra
