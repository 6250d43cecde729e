/*
 * Does the file work of the self-update: reading and extracting ZIP packages, staging files,
 * hashing and starting processes. An update spans three processes. First the node calls
 * RunUpdater, which puts the new program beside the package and spawns it with "update", the old
 * path and the package. That process waits in WaitForParentExit, then calls InstallUpdate, which
 * replaces the old program and the archive's other files and starts the program with "updated".
 * Program and extracted files are written through TStagedFile, so a failed write leaves its target
 * as it was.
 */
#include "node/update_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>

#include <cryptopp/sha.h>

#include "common/app_exceptions.h"
#include "common/app_files.h"
#include "common/app_paths.h"
#include "common/app_text.h"
#include "common/app_types.h"
#include "veltra_version.h"

// environ is passed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace veltra {

namespace fs = std::filesystem;

namespace {

// Mode of files taken out of a package (the program's own mode is copied separately).
constexpr mode_t ExtractedFileMode = 0644;

std::string ErrnoText(int err) { return std::strerror(err); }

// An entry name that, joined to a folder, stays inside it.
bool IsContainedEntryName(std::string_view name) {
  // Splits at slashes and refuses an absolute name or any segment that is exactly "..". "a/../b"
  // and "../x" fail, while "a..b/c" and the folder entry "a/" pass. An empty name is refused,
  // which later lets ExtractEntries read name.back().
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// An open ZIP archive, read only.
class TZipReader {
 public:
  explicit TZipReader(const std::string& fileName) {
    int err = 0;
    // ZIP_RDONLY opens the archive without the right to change it, and zip_discard in the
    // destructor closes it without writing anything.
    FZip = zip_open(fileName.c_str(), ZIP_RDONLY, &err);
    if (!FZip) {
      zip_error_t error;
      zip_error_init_with_code(&error, err);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      Fail("cannot open zip " + fileName + ": " + text);
    }
  }
  ~TZipReader() { zip_discard(FZip); }
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  zip_uint64_t Count() const {
    const zip_int64_t n = zip_get_num_entries(FZip, 0);
    // A negative count signals an error and is treated as an empty archive.
    return n < 0 ? 0 : static_cast<zip_uint64_t>(n);
  }

  std::string Name(zip_uint64_t index) const {
    const char* name = zip_get_name(FZip, index, ZIP_FL_ENC_GUESS);
    if (!name) Fail(std::string("cannot read zip entry name: ") + zip_strerror(FZip));
    return name;
  }

  // Index of the root entry named like Name, ignoring case.
  bool Find(const std::string& name, zip_uint64_t& index) const {
    // The match is against the whole stored name, so "bin/node" is not found as "node"; the first
    // match in archive order wins.
    for (zip_uint64_t i = 0, n = Count(); i < n; ++i) {
      if (SameTextAscii(Name(i), name)) {
        index = i;
        return true;
      }
    }
    return false;
  }

  // Every entry must stay inside the folder it is extracted into.
  void CheckEntries() const {
    for (zip_uint64_t i = 0, n = Count(); i < n; ++i) {
      const std::string name = Name(i);
      Require(IsContainedEntryName(name), "zip entry outside the target folder: " + name);
    }
  }

  // Writes the entry's content to an open descriptor.
  void CopyEntry(zip_uint64_t index, int fd, const std::string& target) const {
    zip_file_t* file = zip_fopen_index(FZip, index, 0);
    if (!file) Fail("cannot read zip entry " + Name(index) + ": " + zip_strerror(FZip));
    auto closeFile = Defer([file] { zip_fclose(file); });
    char buffer[65536];
    for (;;) {
      const zip_int64_t got = zip_fread(file, buffer, sizeof(buffer));
      // zip_fread returns a negative count on error and 0 at the end of the entry; Defer closes
      // the entry on either exit.
      if (got < 0) Fail("cannot read zip entry " + Name(index) + ": " + zip_file_strerror(file));
      if (got == 0) break;
      if (!WriteAll(fd, buffer, static_cast<size_t>(got)))
        Fail("cannot write " + target + ": " + ErrnoText(errno));
    }
  }

 private:
  zip_t* FZip = nullptr;
};

// A temporary file beside Target; removed unless Commit renamed it over Target.
class TStagedFile {
 public:
  explicit TStagedFile(const fs::path& target) : FTarget(target) {
    // The temporary sits in the target's folder, so the final rename stays on one file system.
    // mkstemp replaces the six X characters and creates the file exclusively, as a hidden name
    // that starts with a dot and the target's name.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    FFd = ::mkstemp(pattern.data());
    if (FFd < 0) Fail("cannot create a file beside " + target.string() + ": " + ErrnoText(errno));
    FPath = pattern;
  }
  // Until Commit succeeds, the temporary is closed and deleted, so an aborted write leaves only
  // the target as it was.
  ~TStagedFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }

  // Flushes, sets the mode and renames the file over the target.
  void Commit(mode_t mode) {
    // The mode is set and the data synced before the rename, so the target's name never points at
    // partial content.
    if (::fchmod(FFd, mode) != 0 || ::fsync(FFd) != 0)
      Fail("cannot write " + FTarget.string() + ": " + ErrnoText(errno));
    // FFd is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int fd = std::exchange(FFd, -1);
    if (::close(fd) != 0) Fail("cannot write " + FTarget.string() + ": " + ErrnoText(errno));
    if (::rename(FPath.c_str(), FTarget.c_str()) != 0)
      Fail("cannot replace " + FTarget.string() + ": " + ErrnoText(errno));
    // Cleared so that the destructor does not unlink the file that now carries the target's name.
    FPath.clear();
  }

 private:
  fs::path FTarget;
  std::string FPath;
  int FFd = -1;
};

void ExtractEntryTo(const TZipReader& zip, zip_uint64_t index, const fs::path& target) {
  TStagedFile staged(target);
  zip.CopyEntry(index, staged.Fd(), target.string());
  staged.Commit(ExtractedFileMode);
}

// Extracts every entry but the root entry named like Skip (ignoring case).
void ExtractEntries(const TZipReader& zip, const fs::path& folder, const std::string& skip) {
  // All names are checked before the first file is written, so a bad entry aborts with nothing
  // extracted.
  zip.CheckEntries();
  for (zip_uint64_t i = 0, n = zip.Count(); i < n; ++i) {
    const std::string name = zip.Name(i);
    // Skip is compared with the whole entry name ignoring case, as in TZipReader::Find, which
    // leaves the program entry to InstallUpdate.
    if (!skip.empty() && SameTextAscii(name, skip)) continue;
    const fs::path target = folder / name;
    std::error_code ec;
    // Names ending in a slash are folder entries. Files also get their parent folders created,
    // since an archive need not list its folders.
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) Fail("cannot create folder " + target.string() + ": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) Fail("cannot create folder " + target.parent_path().string() + ": " + ec.message());
    ExtractEntryTo(zip, i, target);
  }
}

mode_t FileMode(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0)
    Fail("cannot read attributes of " + fileName + ": " + ErrnoText(errno));
  // Keeps only the permission, setuid, setgid and sticky bits, ready for chmod.
  return st.st_mode & 07777;
}

void SetFileMode(const std::string& fileName, mode_t mode) {
  if (::chmod(fileName.c_str(), mode) != 0)
    Fail("cannot set attributes of " + fileName + ": " + ErrnoText(errno));
}

void CopyFileContent(const std::string& source, int fd, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("cannot read " + source + ": " + ErrnoText(errno));
  auto closeIn = Defer([in] { ::close(in); });
  char buffer[65536];
  for (;;) {
    // Reads in 64 KiB chunks, retries a read interrupted by a signal and passes each chunk to
    // WriteAll.
    const ssize_t got = ::read(in, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read " + source + ": " + ErrnoText(errno));
    }
    if (got == 0) break;
    if (!WriteAll(fd, buffer, static_cast<size_t>(got))) Fail("cannot write " + target + ": " + ErrnoText(errno));
  }
}

}  // namespace

std::string FormatFileVersion(uint32_t Major, uint32_t Minor, uint32_t Release) {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Release);
}

std::string GetFileVersion(const std::string& FileName) {
  std::error_code ec;
  // Only the running program's version is known; any other file, or one whose identity cannot be
  // compared, gives an empty string.
  if (!FileName.empty() && fs::equivalent(FileName, "/proc/self/exe", ec) && !ec) return GetAppFileVersion();
  return {};
}

std::string GetAppFileVersion() {
  return FormatFileVersion(VELTRA_VERSION_MAJOR, VELTRA_VERSION_MINOR, VELTRA_VERSION_PATCH);
}

std::string GetAppFileName() {
  std::error_code ec;
  // Takes the running executable's file name, or the fixed name when the link cannot be read, and
  // joins it to ProgramFolder().
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path name = ec ? fs::path("veltra-node") : exe.filename();
  return (ProgramFolder() / name).string();
}

std::string GetDownloadsPath() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path. mkdtemp creates a new folder accessible only
  // to the user, and the result ends with a slash; it is empty when creation fails.
  std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
  std::string pattern = CombinePath(base, "veltra-update-XXXXXX");
  if (!::mkdtemp(pattern.data())) return {};
  return pattern + "/";
}

std::string CombinePath(const std::string& Folder, const std::string& Name) {
  if (Folder.empty()) return Name;
  // Trailing slashes of Folder and leading slashes of Name are dropped, and one slash is put
  // between them: "/tmp//" and "/x" give "/tmp/x". A root Folder "/" is kept whole, giving "/x".
  size_t end = Folder.size();
  while (end > 1 && Folder[end - 1] == '/') --end;
  size_t start = 0;
  while (start < Name.size() && Name[start] == '/') ++start;
  std::string result = Folder.substr(0, end);
  if (result != "/") result += '/';
  return result + Name.substr(start);
}

bool StartProcess(const std::vector<std::string>& Args, pid_t* Pid) {
  // argv[0] is both the path that is executed, with no PATH search, and the child's first
  // argument.
  if (Args.empty() || Args[0].empty()) return false;
  std::vector<char*> argv;
  argv.reserve(Args.size() + 1);
  for (const auto& arg : Args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  auto freeActions = Defer([&actions] { posix_spawn_file_actions_destroy(&actions); });
  // Nothing but the standard streams reaches the child (the data folder lock above all).
  if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) return false;

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  auto freeAttr = Defer([&attr] { posix_spawnattr_destroy(&attr); });
  // The child starts with no blocked signals and every signal at its default action. SIGKILL and
  // SIGSTOP are taken out because their actions cannot be set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (posix_spawnattr_setsigmask(&attr, &none) != 0 || posix_spawnattr_setsigdefault(&attr, &all) != 0 ||
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
    return false;

  pid_t pid = 0;
  // True once the child is spawned; the child is not waited for.
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) return false;
  if (Pid) *Pid = pid;
  return true;
}

bool IsZipPackage(const std::string& FileName) {
  constexpr std::string_view ext = ".zip";
  // A case-insensitive test of the last four characters: "pkg.ZIP" is a ZIP package, while
  // "pkg.zip.part" is not.
  return FileName.size() >= ext.size() &&
         SameTextAscii(std::string_view(FileName).substr(FileName.size() - 4), ext);
}

bool IsPlainFileName(const std::string& Name) {
  // The NUL test matters because a std::string can hold NUL bytes that would cut a path short in
  // the system calls.
  return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
         Name.find('\0') == std::string::npos;
}

void CheckZipEntries(const std::string& ZipFile) { TZipReader(ZipFile).CheckEntries(); }

void ExtractZip(const std::string& ZipFile, const std::string& Folder) {
  TZipReader zip(ZipFile);
  ExtractEntries(zip, Folder, {});
}

bool ExtractZipFile(const std::string& ZipFile, const std::string& EntryName, const std::string& Folder) {
  // The plain-name rule keeps the target directly inside Folder; the result is false only when the
  // archive has no such entry.
  Require(IsPlainFileName(EntryName), "invalid file name: " + EntryName);
  TZipReader zip(ZipFile);
  zip_uint64_t index = 0;
  if (!zip.Find(EntryName, index)) return false;
  ExtractEntryTo(zip, index, fs::path(Folder) / EntryName);
  return true;
}

void CheckZipAppFile(const std::string& ZipFile, const std::string& EntryName) {
  TZipReader zip(ZipFile);
  zip_uint64_t index = 0;
  Require(zip.Find(EntryName, index), "not found appfile in zip");
}

void CheckPackage(const std::string& Package) {
  if (!IsZipPackage(Package)) return;
  CheckZipEntries(Package);
  // The archive must hold a root entry named like the running program's file.
  CheckZipAppFile(Package, fs::path(GetAppFileName()).filename().string());
}

std::string Sha256Hex(const std::string& Data) {
  CryptoPP::SHA256 hash;
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  hash.CalculateDigest(digest, reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
  // Writes two lowercase hex digits per byte, high nibble first, so a byte of 171 gives "ab".
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof(digest));
  for (uint8_t b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string FileSha256Hex(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) Fail("cannot read " + FileName);
  // The whole file is read into memory before hashing.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Fail("cannot read " + FileName);
  return Sha256Hex(data);
}

void DeleteFileRetry(const std::string& FileName) {
  if (::unlink(FileName.c_str()) == 0) return;
  // Retries once after three seconds; a second failure raises with its errno text.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (::unlink(FileName.c_str()) != 0) Fail("cannot delete " + FileName + ": " + ErrnoText(errno));
}

bool RunUpdater(const std::string& Package) {
  return IsZipPackage(Package) ? RunZipUpdater(Package) : RunExeUpdater(Package);
}

// Extracts the new program next to the package and gives it the running program's mode in place of
// the extraction mode. It is then started as updater with the old path and the package. Returns
// false when the archive lacks the program or the spawn fails.
bool RunZipUpdater(const std::string& Package) {
  const std::string appPath = GetAppFileName();
  const std::string appName = fs::path(appPath).filename().string();
  const std::string folder = fs::path(Package).parent_path().string();
  const std::string newApp = CombinePath(folder, appName);
  if (!ExtractZipFile(Package, appName, folder)) return false;
  SetFileMode(newApp, FileMode(appPath));
  return StartProcess({newApp, "update", appPath, Package});
}

// A non-ZIP package is itself the new program: it receives the running program's mode and is
// started as updater.
bool RunExeUpdater(const std::string& Package) {
  const std::string appPath = GetAppFileName();
  SetFileMode(Package, FileMode(appPath));
  return StartProcess({Package, "update", appPath, Package});
}

bool InstallUpdate(const std::string& OldAppPath, const std::string& Package) {
  // The mode is read before the old program is deleted, so that its replacement can receive it.
  const mode_t mode = FileMode(OldAppPath);
  const fs::path target(OldAppPath);
  const std::string appName = target.filename().string();
  const bool isZip = IsZipPackage(Package);

  // The new program is written beside the old one first: a package that cannot be read
  // (refused entries, no program inside, unreadable file) leaves the old program alone.
  TStagedFile staged(target);
  std::unique_ptr<TZipReader> zip;
  if (isZip) {
    zip = std::make_unique<TZipReader>(Package);
    zip->CheckEntries();
    zip_uint64_t index = 0;
    Require(zip->Find(appName, index), "not found appfile in zip");
    zip->CopyEntry(index, staged.Fd(), OldAppPath);
  } else {
    CopyFileContent(Package, staged.Fd(), OldAppPath);
  }

  // The old program is unlinked only after the new content is fully staged; the staged file then
  // takes its name.
  DeleteFileRetry(OldAppPath);
  staged.Commit(mode);
  // Every other entry of the archive lands beside the program.
  if (zip) ExtractEntries(*zip, target.parent_path(), appName);
  // The result says only whether the installed program could be spawned.
  return StartProcess({OldAppPath, "updated"});
}

void WaitForParentExit(int TimeoutMs) {
  const pid_t parent = ::getppid();
  // A parent id of 1 or below is taken to mean that the starter has already gone.
  if (parent <= 1) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0) return;  // already gone
  auto closeFd = Defer([fd] { ::close(fd); });
  // A pidfd becomes readable when its process exits, so poll ends at the parent's exit or after
  // TimeoutMs and retries only on EINTR. A timeout also returns, and the caller goes on either
  // way.
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, TimeoutMs) < 0 && errno == EINTR) {
  }
}

}  // namespace veltra
