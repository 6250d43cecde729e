#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/app_date_utils.h"
#include "common/app_types.h"

namespace veltra {

// The configured log threshold.
enum class TLogLevel : uint8_t { LOG_NONE = 0, LOG_INFO = 1, LOG_DEBUG = 2, LOG_TRACE = 3 };

// The process-wide log: numbered lines, echoed to the front end, appended to a daily file
// in the logs folder. Never throws.
//
// Line: number, TAB, local time "dd.mm.yy hh:mm:ss.zzz", " ! " (ERROR, FATAL) or " - ",
// text. Files: <folder>/yyyy-mm-dd.log (local date of each line), continued in
// yyyy-mm-dd(N).log once a file holds MaxFileSize bytes. UTF-8, LF line ends.
//
// The text is made safe before it is written: invalid UTF-8 becomes U+FFFD, then texts of
// more than 800 UTF-16 code units are shortened (Shorten), then every control character
// (U+0000-U+001F including TAB, U+007F, U+0080-U+009F) is escaped as \n, \r, \t or \xHH /
// \u00HH, so a logged text can neither start a line of its own nor drive a terminal.
//
// The folder is kept to a total size (MaxFolderSize by default): whenever a file is opened,
// the oldest files of the log's own naming (yyyy-mm-dd.log, yyyy-mm-dd(N).log; by date, then
// N) other than the open one are deleted until the others and the room the open file may
// still grow into (MaxFileSize at most) fit. Other files in the folder are left alone.
//
// The file stays open and its size is tracked. Lines are buffered: they reach the file
// within FlushInterval, at once for ERROR and FATAL lines, and when the log is destroyed.
// When the folder or the file cannot be written, the failure is reported once on stderr
// (again only after a write has succeeded in between), the line still goes to the console
// and the caller goes on; every later line tries the file again.
class TLog : public TLockable {
 public:
  using TClock = std::function<TUnixTimestamp()>;

  static constexpr uint64_t MaxFileSize = 20971520;  // 20 MiB
  static constexpr size_t ShortenLimit = 800;        // longer texts are shortened
  static constexpr size_t ShortenKeep = 400;         // UTF-16 code units kept at each end
  static constexpr std::chrono::milliseconds FlushInterval{100};
  static constexpr uint64_t MaxFolderSize = 1024ull * 1024 * 1024;  // 1 GiB
  static constexpr size_t LockSpins = 200;  // tries for the lock before a thread sleeps on it

  // folder: where the daily files go; empty means "logs" beside the program.
  // maxFolderSize: the bound on the total size of the log's files in the folder.
  // Nothing is created on disk until the first line is written.
  explicit TLog(TLogLevel logLevel, std::string folder = {}, uint64_t maxFolderSize = MaxFolderSize);
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Writes one message when the threshold lets it through. Callable from any thread.
  // Takes the log's lock and, inside it, hands the line to UI()->DoMessage.
  void DoLog(const std::string& AText, TLevel Level) noexcept;
  bool CanLog(TLevel Level) const { return CanLog(FLogLevel, Level); }
  static bool CanLog(TLogLevel threshold, TLevel Level);
  TLogLevel LogLevel() const { return FLogLevel; }
  const std::string& Path() const { return FPath; }

  // Texts of more than 800 UTF-16 code units become their first 400, " ... " and their
  // last 400 code units; a character is never split (a surrogate pair that straddles a
  // cut is left out). Text is UTF-8.
  static std::string Shorten(const std::string& Text);
  // The file the next line goes to (local date of now, roll-over by size).
  std::string GetLogFileName();
  // Writes the buffered lines to the file now.
  void Flush() noexcept;

  // The source of the current time (UTC milliseconds); for tests. Local time follows TZ.
  void SetClock(TClock clock);

 private:
  void AppendText(std::string& line, const std::string& text);
  void UpdateTimeCache(TUnixTimestamp now);
  void IncrementLogNumText();
  std::string ChooseFileName(const std::string& date) const;
  bool OpenFile(const std::string& date);
  // Deletes the oldest files of the log's own naming but the open one while the folder is
  // over its bound.
  void TrimFolder() noexcept;
  void CloseFile() noexcept;
  void WriteLine(const std::string& line, bool flushNow);
  void FlushLocked() noexcept;
  void ReportFailure(const std::string& what, const std::string& reason) noexcept;
  void StartFlusher();
  void FlusherLoop();

  TLogLevel FLogLevel;
  std::string FPath;
  uint64_t FMaxFolderSize;
  uint64_t FLogNum = 0;
  char FLogNumText[20] = {};  // FLogNum in decimal, right-aligned: [FLogNumStart, end)
  size_t FLogNumStart = sizeof FLogNumText;
  TClock FClock;

  // Local time of the last second seen: "dd.mm.yy hh:mm:ss" and "yyyy-mm-dd".
  int64_t FCachedSecond = std::numeric_limits<int64_t>::min();
  char FTimeText[24] = {};
  std::string FDate;

  // Open file and what is known of it, so a line costs one buffered write.
  static constexpr size_t kBufferSize = 64 * 1024;
  int FFd = -1;
  std::string FOut;  // lines not yet written to FFd
  std::string FFileName;
  std::string FFileDate;
  uint64_t FFileSize = 0;
  bool FReportedFailure = false;
  int FDepth = 0;     // > 0 while DoLog runs on the lock's owner (a re-entrant call)
  std::string FLine;  // reused line buffer

  // Background flush of buffered lines.
  std::thread FFlusher;
  std::mutex FFlushMutex;
  std::condition_variable FFlushCv;
  bool FStopping = false;
};

// The global log; empty until the node core creates it.
std::shared_ptr<TLog> Logs();
// Replaces the global log; returns once no thread can still be using the previous one
// (which is then released here). Must not be called from inside a Log() call (a front
// end's DoMessage), which it would wait for.
void SetLogs(std::shared_ptr<TLog> log);

// Logs through the global log; does nothing while it is empty. Never throws.
void Log(const std::string& text, TLevel level = TLevel::INFO) noexcept;
// True when the global log would write a line of this level: callers on busy paths ask
// before they build a line of a level that is rarely wanted.
bool LogWanted(TLevel level) noexcept;

}  // namespace veltra
