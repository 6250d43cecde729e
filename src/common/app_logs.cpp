#include "common/app_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/app_files.h"
#include "common/app_intf.h"
#include "common/app_paths.h"
#include "common/app_text.h"

namespace veltra {

namespace {

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

}  // namespace

TLog::TLog(TLogLevel logLevel, std::string folder, uint64_t maxFolderSize)
    : FLogLevel(logLevel), FPath(std::move(folder)), FMaxFolderSize(maxFolderSize), FClock(&UnixTimestamp::Now) {
  if (FPath.empty()) FPath = (ProgramFolder() / "logs").string();
  FLine.reserve(256);
}

TLog::~TLog() {
  {
    std::lock_guard lk(FFlushMutex);
    FStopping = true;
  }
  FFlushCv.notify_all();
  if (FFlusher.joinable()) FFlusher.join();
  auto guard = Lock(*this);
  CloseFile();
}

bool TLog::CanLog(TLogLevel threshold, TLevel Level) {
  switch (threshold) {
    case TLogLevel::LOG_NONE:
      return false;
    case TLogLevel::LOG_INFO:
      return Level >= TLevel::INFO;
    case TLogLevel::LOG_DEBUG:
      return Level >= TLevel::DEBUG;
    case TLogLevel::LOG_TRACE:
      return true;
  }
  return false;
}

void TLog::SetClock(TClock clock) {
  auto guard = Lock(*this);
  FClock = clock ? std::move(clock) : TClock(&UnixTimestamp::Now);
  FCachedSecond = std::numeric_limits<int64_t>::min();
}

std::string TLog::Shorten(const std::string& Text) {
  // Cheap upper bound first: never more code units than bytes.
  if (Text.size() <= ShortenLimit) return Text;
  if (Utf16Length(Text) <= ShortenLimit) return Text;

  // Head: whole characters while they fit into ShortenKeep units.
  size_t head = 0, taken = 0;
  while (head < Text.size()) {
    const size_t u = Utf16Units(static_cast<uint8_t>(Text[head]));
    if (taken + u > ShortenKeep) break;
    taken += u;
    ++head;
    while (head < Text.size() && IsContinuation(static_cast<uint8_t>(Text[head]))) ++head;
  }
  // Tail: whole characters from the end while they fit.
  size_t tail = Text.size();
  taken = 0;
  while (tail > head) {
    size_t start = tail - 1;
    while (start > head && IsContinuation(static_cast<uint8_t>(Text[start]))) --start;
    const size_t u = std::max<size_t>(1, Utf16Units(static_cast<uint8_t>(Text[start])));
    if (taken + u > ShortenKeep) break;
    taken += u;
    tail = start;
  }
  std::string out;
  out.reserve(head + 5 + (Text.size() - tail));
  out.append(Text, 0, head);
  out += " ... ";
  out.append(Text, tail, std::string::npos);
  return out;
}

namespace {

// True when every byte is printable ASCII (0x20-0x7E): such a text needs no escaping.
bool IsPlainAscii(const std::string& text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // A byte >= 0x80, a byte < 0x20, or a byte equal to 0x7F.
    const uint64_t below = (x - kOnes * 0x20) & ~x;
    const uint64_t y = x ^ (kOnes * 0x7F);
    const uint64_t del = (y - kOnes) & ~y;
    if ((x | below | del) & kHigh) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto b = static_cast<uint8_t>(*p);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

}  // namespace

void TLog::AppendText(std::string& line, const std::string& text) {
  // Fast path: short printable ASCII goes in as it is.
  if (text.size() <= ShortenLimit && IsPlainAscii(text)) {
    line += text;
    return;
  }
  AppendEscapedControls(line, Shorten(TCode::SanitizeUtf8(text)));
}

void TLog::IncrementLogNumText() {
  // FLogNum in decimal, kept up to date digit by digit (right-aligned in the buffer).
  size_t i = sizeof FLogNumText;
  while (i > FLogNumStart) {
    char& d = FLogNumText[--i];
    if (d != '9') {
      ++d;
      return;
    }
    d = '0';
  }
  FLogNumText[--FLogNumStart] = '1';
}

void TLog::UpdateTimeCache(TUnixTimestamp now) {
  const int64_t second = now >= 0 ? now / 1000 : -((-now + 999) / 1000);
  if (second == FCachedSecond) return;
  FCachedSecond = second;
  const time_t t = static_cast<time_t>(second);
  struct tm local {};
  localtime_r(&t, &local);
  // Two digits of each field (the year as yy) for the line, four for the file's year.
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char* p = FTimeText;  // dd.mm.yy hh:mm:ss
  two(p, local.tm_mday);
  p[2] = '.';
  two(p + 3, local.tm_mon + 1);
  p[5] = '.';
  two(p + 6, (local.tm_year + 1900) % 100);
  p[8] = ' ';
  two(p + 9, local.tm_hour);
  p[11] = ':';
  two(p + 12, local.tm_min);
  p[14] = ':';
  two(p + 15, local.tm_sec);
  p[17] = '\0';
  char date[11];  // yyyy-mm-dd
  const int year = local.tm_year + 1900;
  two(date, year / 100);
  two(date + 2, year % 100);
  date[4] = '-';
  two(date + 5, local.tm_mon + 1);
  date[7] = '-';
  two(date + 8, local.tm_mday);
  date[10] = '\0';
  FDate = date;
}

void TLog::DoLog(const std::string& AText, TLevel Level) noexcept {
  if (!CanLog(Level)) return;
  try {
    // The lock is held for one short line at a time: a thread that finds it taken spins a
    // moment before it sleeps, which spares both sides a system call on a busy node.
    std::unique_lock<std::recursive_mutex> guard(Monitor(), std::defer_lock);
    for (size_t spin = 0; !guard.try_lock(); ++spin) {
      if (spin == LockSpins) {
        guard.lock();
        break;
      }
      CpuRelax();
    }
    // A front end that logs from DoMessage re-enters here on the same thread: build that
    // line in a buffer of its own.
    std::string nested;
    std::string& line = FDepth == 0 ? FLine : nested;
    struct TDepth {
      int& FValue;
      explicit TDepth(int& value) : FValue(value) { ++FValue; }
      ~TDepth() { --FValue; }
    } depth(FDepth);

    const TUnixTimestamp now = FClock();
    UpdateTimeCache(now);
    ++FLogNum;
    IncrementLogNumText();

    line.clear();
    line.append(FLogNumText + FLogNumStart, sizeof FLogNumText - FLogNumStart);
    line += '\t';
    line.append(FTimeText, 17);  // dd.mm.yy hh:mm:ss
    const int ms = static_cast<int>(((now % 1000) + 1000) % 1000);
    const char msText[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                           static_cast<char>('0' + ms % 10)};
    line.append(msText, sizeof msText);
    line += Level >= TLevel::ERROR ? " ! " : " - ";
    AppendText(line, AText);

    // The file first, then the console: a front end that logs from inside DoMessage then
    // shows and files its line after this one.
    line += '\n';
    try {
      if (FFd >= 0 && (FDate != FFileDate || FFileSize >= MaxFileSize)) CloseFile();
      if (FFd >= 0 || OpenFile(FDate)) WriteLine(line, Level >= TLevel::ERROR);
    } catch (...) {
      // Out of memory while reporting a failure: the console still gets the line.
    }
    line.pop_back();
    if (IUI* ui = UIRaw()) {
      try {
        ui->DoMessage(line);
      } catch (...) {
        // The console's trouble is not the caller's.
      }
    }
  } catch (...) {
    // Logging never fails its caller (out of memory while building a line, a lock error).
  }
}

std::string TLog::ChooseFileName(const std::string& date) const {
  namespace fs = std::filesystem;
  const fs::path folder(FPath);
  for (uint64_t n = 0;; ++n) {
    const fs::path name = folder / (n == 0 ? date + ".log" : date + "(" + std::to_string(n) + ").log");
    struct stat st {};
    // A missing file (or one that cannot be examined) is chosen: the open reports it.
    if (::stat(name.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < MaxFileSize)
      return name.string();
  }
}

std::string TLog::GetLogFileName() {
  try {
    auto guard = Lock(*this);
    UpdateTimeCache(FClock());
    if (FFd >= 0 && FFileDate == FDate && FFileSize < MaxFileSize) return FFileName;
    return ChooseFileName(FDate);
  } catch (...) {
    return {};
  }
}

bool TLog::OpenFile(const std::string& date) {
  std::error_code ec;
  std::filesystem::create_directories(FPath, ec);
  if (ec) {
    ReportFailure("cannot create the log folder " + FPath, ErrorText(ec));
    return false;
  }
  const std::string name = ChooseFileName(date);
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ReportFailure("cannot open the log file " + name, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) st.st_size = 0;
  FFd = fd;
  FFileName = name;
  FFileDate = date;
  FFileSize = static_cast<uint64_t>(st.st_size);
  FOut.clear();
  TrimFolder();
  StartFlusher();
  return true;
}

namespace {

// The order of a file of the log's own naming: its date, then its number (0 for none).
// False for any other name.
bool OwnLogFile(const std::string& name, std::string& date, uint64_t& number) {
  static constexpr char kPattern[] = "dddd-dd-dd";
  if (name.size() < 14 || !name.ends_with(".log")) return false;
  for (size_t i = 0; i < 10; ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : name[i] != kPattern[i]) return false;
  }
  date = name.substr(0, 10);
  const std::string rest = name.substr(10, name.size() - 14);
  number = 0;
  if (rest.empty()) return true;
  if (rest.size() < 3 || rest.size() > 22 || rest.front() != '(' || rest.back() != ')') return false;
  for (size_t i = 1; i + 1 < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(rest[i] - '0');
  }
  return true;
}

}  // namespace

void TLog::TrimFolder() noexcept {
  try {
    namespace fs = std::filesystem;
    struct TFile {
      std::string Date;
      uint64_t Number;
      fs::path Path;
      uint64_t Size;
    };
    std::vector<TFile> others;
    uint64_t othersSize = 0;
    std::error_code ec;
    for (fs::directory_iterator it(FPath, ec), end; !ec && it != end; it.increment(ec)) {
      TFile file;
      if (!OwnLogFile(it->path().filename().string(), file.Date, file.Number)) continue;
      if (it->path() == fs::path(FFileName)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      file.Path = it->path();
      file.Size = static_cast<uint64_t>(st.st_size);
      othersSize += file.Size;
      others.push_back(std::move(file));
    }
    // The open file may still grow to MaxFileSize (half the bound when that is smaller).
    const uint64_t room = std::max(FFileSize, std::min(MaxFileSize, FMaxFolderSize / 2));
    if (othersSize + room <= FMaxFolderSize) return;
    std::sort(others.begin(), others.end(), [](const TFile& a, const TFile& b) {
      return a.Date != b.Date ? a.Date < b.Date : a.Number < b.Number;
    });
    for (const TFile& file : others) {
      if (othersSize + room <= FMaxFolderSize) break;
      if (fs::remove(file.Path, ec)) othersSize -= file.Size;
    }
  } catch (...) {
    // Out of memory while listing the folder: the next file opened tries again.
  }
}

void TLog::CloseFile() noexcept {
  if (FFd < 0) return;
  FlushLocked();
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

void TLog::WriteLine(const std::string& line, bool flushNow) {
  FOut += line;
  FFileSize += line.size();
  if (flushNow || FOut.size() >= kBufferSize) FlushLocked();
}

void TLog::FlushLocked() noexcept {
  if (FFd < 0 || FOut.empty()) return;
  if (!WriteAll(FFd, FOut.data(), FOut.size())) {
    const int err = errno;
    FOut.clear();
    try {
      ReportFailure("cannot write the log file " + FFileName, std::strerror(err));
    } catch (...) {
    }
    ::close(FFd);
    FFd = -1;  // the next line opens the file again
    return;
  }
  FOut.clear();
  FReportedFailure = false;  // the file works (again): a later failure is worth a report
}

void TLog::Flush() noexcept {
  try {
    auto guard = Lock(*this);
    FlushLocked();
  } catch (...) {
  }
}

void TLog::ReportFailure(const std::string& what, const std::string& reason) noexcept {
  if (FReportedFailure) return;
  FReportedFailure = true;
  std::fprintf(stderr, "Log: %s: %s; lines go to the console only until the file can be written.\n",
               what.c_str(), reason.c_str());
  std::fflush(stderr);
}

void TLog::StartFlusher() {
  if (FFlusher.joinable()) return;
  FFlusher = std::thread([this] { FlusherLoop(); });
}

void TLog::FlusherLoop() {
  std::unique_lock lk(FFlushMutex);
  while (!FStopping) {
    FFlushCv.wait_for(lk, FlushInterval, [this] { return FStopping; });
    if (FStopping) break;
    lk.unlock();
    Flush();
    lk.lock();
  }
}

// The global log. Log() is the hot path: it must not pay for a reference count, yet a
// thread logging while the log is replaced or released must never see a freed object
// (the signal thread may log at any moment). Readers register in the slot of the current
// epoch while they use the raw pointer; SetLogs publishes the new pointer, then twice
// switches the epoch and waits for the slot just left to drain, before it drops the old
// log. New readers enter the other slot, so a steady stream of lines cannot hold SetLogs
// up for ever.
namespace {

// Lock order: WriteMutex, then SharedMutex. Shared sits behind a plain mutex rather than in a
// std::atomic<std::shared_ptr>: libstdc++ 12 reads that pointer after a relaxed unlock, which
// does not order the read before the next exchange.
struct TLogGlobal {
  std::mutex WriteMutex;         // serialises SetLogs
  std::mutex SharedMutex;        // guards Shared
  std::shared_ptr<TLog> Shared;  // what Logs() hands out
  std::atomic<TLog*> Raw{nullptr};
  // The threshold of the log in Raw (LOG_NONE without one), for LogWanted.
  std::atomic<TLogLevel> Threshold{TLogLevel::LOG_NONE};
  std::atomic<unsigned> Epoch{0};
  std::atomic<int64_t> Readers[2] = {0, 0};
};

TLogGlobal& LogGlobal() {
  static TLogGlobal global;
  return global;
}

}  // namespace

std::shared_ptr<TLog> Logs() {
  auto& g = LogGlobal();
  std::lock_guard lock(g.SharedMutex);
  return g.Shared;
}

void SetLogs(std::shared_ptr<TLog> log) {
  auto& g = LogGlobal();
  std::shared_ptr<TLog> old;
  {
    std::lock_guard lock(g.WriteMutex);
    g.Threshold.store(log ? log->LogLevel() : TLogLevel::LOG_NONE);
    g.Raw.store(log.get());
    {
      std::lock_guard sharedLock(g.SharedMutex);
      old = std::exchange(g.Shared, std::move(log));
    }
    // Drain both slots, each while new readers are sent to the other one: a reader that
    // could still hold the old pointer registered before the store above, in either slot.
    for (int round = 0; round < 2; ++round) {
      const unsigned e = g.Epoch.load();
      g.Epoch.store(e ^ 1u);
      while (g.Readers[e].load() != 0) std::this_thread::yield();
    }
  }
  // old goes here, after every reader that could have seen it has left.
}

void Log(const std::string& text, TLevel level) noexcept {
  auto& g = LogGlobal();
  const unsigned e = g.Epoch.load();
  g.Readers[e].fetch_add(1);
  if (TLog* log = g.Raw.load()) log->DoLog(text, level);  // never throws
  g.Readers[e].fetch_sub(1);
}

bool LogWanted(TLevel level) noexcept {
  return TLog::CanLog(LogGlobal().Threshold.load(std::memory_order_relaxed), level);
}

}  // namespace veltra
