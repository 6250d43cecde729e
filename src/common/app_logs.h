#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/app_types.h"

namespace veltra {

// The configured log threshold.
enum class TLogLevel : uint8_t { LOG_NONE = 0, LOG_INFO = 1, LOG_DEBUG = 2, LOG_TRACE = 3 };

// The process-wide log: numbered lines, echoed to the front end, appended to a daily file
// in the logs folder. Never throws.
class TLog : public TLockable {
 public:
  // folder: where the daily files go; empty means "logs" beside the program.
  explicit TLog(TLogLevel logLevel, std::string folder = {});
  ~TLog();

  void DoLog(const std::string& AText, TLevel Level);
  bool CanLog(TLevel Level) const;
  TLogLevel LogLevel() const { return FLogLevel; }
  const std::string& Path() const { return FPath; }

  static std::string Shorten(const std::string& Text);
  // The file the next line goes to (date of now, roll-over by size).
  std::string GetLogFileName();

 private:
  TLogLevel FLogLevel;
  std::string FPath;
  uint64_t FLogNum = 0;
  // Open file and what is known of it, so a line costs one buffered write.
  std::FILE* FFile = nullptr;
  std::string FFileName;
  uint64_t FFileSize = 0;
  bool FReportedFailure = false;
};

// The global log; empty until the node core creates it.
std::shared_ptr<TLog> Logs();
void SetLogs(std::shared_ptr<TLog> log);

// Logs through the global log; does nothing while it is empty.
void Log(const std::string& text, TLevel level = TLevel::INFO);

}  // namespace veltra
