// The mend of the record store: carries out what the open decided (database_decide.h), one
// step at a time, each synced before the next and reported to the mend step hook. Every prefix
// of the steps leaves a store from which the next open decides the same mend: nothing is
// truncated before every byte to cut is kept aside, and no entry ever names bytes that are
// gone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/app_logs.h"
#include "storage/database_core.h"
#include "storage/database_files.h"

namespace veltra {

using namespace store_files;

namespace {

namespace fs = std::filesystem;

// A test seam: called after each step of a mend. Set and read under its own lock, called
// outside it.
std::mutex GMendStepHookLock;
std::function<void(const std::string&)> GMendStepHook;  // GMendStepHookLock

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

void TDatabase::Mend() {
  auto guard = Lock(*this);
  while (FNextStep < FDecision.Steps.size()) {
    const TMendStep step = FDecision.Steps[FNextStep];
    ++FNextStep;
    MendStep(step);
  }
}

void TDatabase::MendStep(const TMendStep& step) {
  using TKind = TMendStep::TKind;
  switch (step.Kind) {
    case TKind::KeepAside: {
      // 1. The bytes to cut, kept aside beside the store, a file for each data file (zeros only
      //    are not worth a file).
      const TCut& cut = FDecision.Cuts[step.Item];
      TDataFile& file = FDataFiles[cut.File];
      if (ZerosOnly(DataFd(file), cut.From, file.Size, file.FileName)) return;
      TBytes bytes(static_cast<size_t>(file.Size - cut.From));
      ReadExact(DataFd(file), bytes.data(), bytes.size(), cut.From, file.FileName);
      FAside[step.Item] = KeepAside(file, cut.From, bytes);
      FMended.push_back("kept " + Str(static_cast<int64_t>(bytes.size())) + " bytes of data file " + file.FileName +
                        " from offset " + Str(cut.From) + " in " + FAside[step.Item]);
      MendStepDone("kept aside");
      return;
    }
    case TKind::RemoveIndexTemp:
      // Files a stopped index rebuild left: after the step that may find the disk full, so
      // that a mend that stops there has changed nothing.
      RemoveLeftFile(FIndexTemps[step.Item], "left by an index rebuild that stopped");
      return;
    case TKind::RemoveEmpty:
      RemoveLeftFile(FEmptyFiles[step.Item], "an empty file named as the store names its files (a process stopped "
                                             "right after creating it)");
      return;
    case TKind::WriteIndex:
      // 2. The index: before the cuts, so that no entry ever names bytes that are gone.
      ReplaceIndex(FIndex);
      Log("Record store: " + FDecision.RebuildReason + "; rebuilt the index " + FIndexFile.FileName +
              " from the data files: " + Str(static_cast<int64_t>(FIndex.size())) + " records" +
              FDecision.RebuildKept,
          TLevel::ERROR);
      FMended.push_back("wrote the index " + FIndexFile.FileName + " (" + Str(static_cast<int64_t>(FIndex.size())) +
                        " records)");
      FDecision.RebuildReason.clear();
      MendStepDone("index written");
      return;
    case TKind::Cut: {
      // 3. The cuts, from the last data file down to the one that holds the cut point: until
      //    that one is cut, its records after the cut point are still there, do not prove
      //    themselves, and the next open cuts from the same place (cutting it first would leave
      //    the later files' records right after the kept ones, a ledger that was never written).
      const TCut& cut = FDecision.Cuts[step.Item];
      TDataFile& file = FDataFiles[cut.File];
      TruncateFile(DataFd(file), cut.From, file.FileName);
      const std::string& keptIn = FAside[step.Item];
      Log("Record store: cut " + Str(file.Size - cut.From) + " bytes from the end of data file " + file.FileName +
              ", from offset " + Str(cut.From) +
              (keptIn.empty() ? std::string(" (zeros only, not kept)") : "; kept aside in " + keptIn),
          TLevel::ERROR);
      FMended.push_back("cut data file " + file.FileName + " at offset " + Str(cut.From));
      file.Size = cut.From;
      MendStepDone("cut");
      return;
    }
  }
}

std::string TDatabase::Unmended() const {
  auto guard = Lock(*this);
  std::string text;
  if (!FDecision.RebuildReason.empty())
    text = "rebuild the index from the data files (" + Str(static_cast<int64_t>(FIndex.size())) + " records), as " +
           FDecision.RebuildReason;
  // A cut is pending until its step is written.
  std::vector<bool> cutDone(FDecision.Cuts.size(), false);
  for (size_t s = 0; s < FNextStep; ++s)
    if (FDecision.Steps[s].Kind == TMendStep::TKind::Cut) cutDone[FDecision.Steps[s].Item] = true;
  for (size_t i = 0; i < FDecision.Cuts.size(); ++i) {
    if (cutDone[i]) continue;
    const TCut& cut = FDecision.Cuts[i];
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

void TDatabase::RemoveLeftFile(const std::string& name, const std::string& why) {
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) RaiseOs("Cannot remove", name);
  Log("Record store: removed " + name + ", " + why, TLevel::INFO);
  FMended.push_back("removed " + name + ", " + why);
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

}  // namespace veltra
