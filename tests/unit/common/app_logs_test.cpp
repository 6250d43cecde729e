/*
 * Tests TLog, which numbers each kept line and stamps it with the clock's time. Each line has the
 * form "number TAB dd.mm.yy hh:mm:ss.mmm marker text", and TLog sends it to the front end and to a
 * per-day file in its folder. The fixture fixes TZ to UTC, gives every log a clock that returns
 * FNow, and installs a recording front end. Each test then checks threshold filtering, shortening,
 * escaping, file rollover and folder pruning, the midnight switch, an unwritable folder,
 * concurrent numbering, and the global Log/SetLogs entry points.
 */
#include "common/app_logs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/app_intf.h"
#include "common/app_paths.h"
#include "support/null_ui.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// A front end that keeps the lines the log shows; optionally logs from inside DoMessage.
class TRecordingUI : public test::TNullUI {
 public:
  // The line is stored and "first" is decided under the lock. The nested Log runs after the lock
  // is released, so re-entering DoMessage cannot deadlock on FMutex. Because only the first line
  // triggers it, the nested line does not recurse.
  void DoMessage(const std::string& AMessage) override {
    bool first;
    {
      std::lock_guard l(FMutex);
      Lines.push_back(AMessage);
      first = Lines.size() == 1;
    }
    // Never while holding its own lock, as a front end must.
    if (LogFromInside && first) Log("from the console", TLevel::INFO);
  }

  std::mutex FMutex;
  std::vector<std::string> Lines;
  bool LogFromInside = false;
};

// Splits raw bytes on '\n' only, so a stray '\r' would stay in a line. A trailing fragment with no
// line end fails the test.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::string cur;
  for (char c : all) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_TRUE(cur.empty()) << "last line of " << file << " has no line end";
  return lines;
}

// The text after "number TAB time marker".
std::string TextOf(const std::string& line) { return line.substr(line.find('\t') + 1 + 21 + 3); }

// 2024-03-05 14:07:09.042 UTC.
constexpr TUnixTimestamp kMarch5 = 1709647629042;

// Every log test runs in UTC with a fixed clock, a front end that records, and a temporary folder.
class LogTest : public testing::Test {
 protected:
  // Under UTC the marker for kMarch5 is always 14:07:09.042, whatever zone the machine uses.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) FSavedTZ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
    FUI = std::make_shared<TRecordingUI>();
    SetUI(FUI);
  }
  void TearDown() override {
    // The global log is cleared before the front end, so no later test inherits either.
    SetLogs(nullptr);
    SetUI(nullptr);
    if (FSavedTZ)
      setenv("TZ", FSavedTZ->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::unique_ptr<TLog> MakeLog(TLogLevel level, fs::path folder = {}) {
    // An empty folder argument means FDir/logs.
    auto log = std::make_unique<TLog>(level, (folder.empty() ? FDir / "logs" : folder).string());
    // The clock reads FNow through this on each call, so a test moves time by assigning FNow.
    log->SetClock([this] { return FNow; });
    return log;
  }

  test::TTempDir FDir;
  std::shared_ptr<TRecordingUI> FUI;
  TUnixTimestamp FNow = kMarch5;
  std::optional<std::string> FSavedTZ;
};

TEST_F(LogTest, LineFormatGoesToConsoleAndDailyFile) {
  auto log = MakeLog(TLogLevel::LOG_TRACE);
  // The folder is created only when the first line is written.
  EXPECT_FALSE(fs::exists(FDir / "logs")) << "nothing on disk before the first line";
  log->DoLog("FCache.Update", TLevel::INFO);
  log->DoLog("bad thing", TLevel::ERROR);
  log->DoLog("fatal thing", TLevel::FATAL);
  log->DoLog("detail", TLevel::TRACE);
  log->DoLog("debug", TLevel::DEBUG);
  EXPECT_EQ(log->GetLogFileName(), (FDir / "logs" / "2024-03-05.log").string());
  log.reset();

  // The marker is '-' for TRACE, DEBUG and INFO, and '!' for ERROR and FATAL. Numbers follow call
  // order.
  const std::vector<std::string> expected = {
      "1\t05.03.24 14:07:09.042 - FCache.Update", "2\t05.03.24 14:07:09.042 ! bad thing",
      "3\t05.03.24 14:07:09.042 ! fatal thing",   "4\t05.03.24 14:07:09.042 - detail",
      "5\t05.03.24 14:07:09.042 - debug",
  };
  EXPECT_EQ(FUI->Lines, expected);
  EXPECT_EQ(ReadLines(FDir / "logs" / "2024-03-05.log"), expected);
  EXPECT_EQ(fs::directory_iterator(FDir / "logs")->path().filename(), "2024-03-05.log");
}

// An ERROR line is on disk at once, before any Flush. After Flush the INFO line is there too.
TEST_F(LogTest, ErrorLinesAndFlushReachTheFileWhileTheLogIsOpen) {
  auto log = MakeLog(TLogLevel::LOG_INFO);
  const fs::path file = FDir / "logs" / "2024-03-05.log";
  log->DoLog("failure", TLevel::ERROR);
  EXPECT_EQ(ReadLines(file), std::vector<std::string>{"1\t05.03.24 14:07:09.042 ! failure"});
  log->DoLog("note", TLevel::INFO);
  log->Flush();
  EXPECT_EQ(ReadLines(file).size(), 2u);
}

TEST_F(LogTest, ThresholdFiltersAndDroppedMessagesUseNoNumber) {
  const TLevel all[] = {TLevel::TRACE, TLevel::DEBUG, TLevel::INFO, TLevel::ERROR, TLevel::FATAL};
  struct Case {
    TLogLevel threshold;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {TLogLevel::LOG_NONE, {}},
      {TLogLevel::LOG_INFO,
       {"1\t05.03.24 14:07:09.042 - 2", "2\t05.03.24 14:07:09.042 ! 3", "3\t05.03.24 14:07:09.042 ! 4"}},
      {TLogLevel::LOG_DEBUG,
       {"1\t05.03.24 14:07:09.042 - 1", "2\t05.03.24 14:07:09.042 - 2", "3\t05.03.24 14:07:09.042 ! 3",
        "4\t05.03.24 14:07:09.042 ! 4"}},
      {TLogLevel::LOG_TRACE,
       {"1\t05.03.24 14:07:09.042 - 0", "2\t05.03.24 14:07:09.042 - 1", "3\t05.03.24 14:07:09.042 - 2",
        "4\t05.03.24 14:07:09.042 ! 3", "5\t05.03.24 14:07:09.042 ! 4"}},
  };
  for (const auto& c : cases) {
    const fs::path folder = FDir / ("logs" + std::to_string(static_cast<int>(c.threshold)));
    auto log = MakeLog(c.threshold, folder);
    for (TLevel level : all) log->DoLog(std::to_string(static_cast<int>(level)), level);
    log.reset();
    if (c.written.empty()) {
      EXPECT_FALSE(fs::exists(folder)) << "LOG_NONE creates no folder";
    } else {
      EXPECT_EQ(ReadLines(folder / "2024-03-05.log"), c.written);
    }
  }
}

// The limit is 800 UTF-16 code units. Above it, the first 400 and last 400 units are kept, with "
// ... " between them.
TEST_F(LogTest, LongTextsAreShortenedByUtf16CodeUnits) {
  const std::string e = "\xC3\xA9";              // 1 code unit, 2 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 2 code units, 4 bytes
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"800 units pass whole", std::string(800, 'a'), std::string(800, 'a')},
      {"801 units", std::string(400, 'a') + "X" + std::string(400, 'b'),
       std::string(400, 'a') + " ... " + std::string(400, 'b')},
      {"two-byte characters count once",
       [&] {
         std::string s;
         for (int i = 0; i < 800; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 800; ++i) s += e;
         return s;
       }()},
      {"surrogate pairs count twice",
       [&] {
         std::string s;
         for (int i = 0; i < 401; ++i) s += smile;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += smile;
         s += " ... ";
         for (int i = 0; i < 200; ++i) s += smile;
         return s;
       }()},
      {"a pair across the cut is left out",
       "a" +
           [&] {
             std::string s;
             for (int i = 0; i < 401; ++i) s += smile;
             return s;
           }() +
           "z",
       "a" +
           [&] {
             std::string s;
             for (int i = 0; i < 199; ++i) s += smile;
             s += " ... ";
             for (int i = 0; i < 199; ++i) s += smile;
             return s;
           }() +
           "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(TLog::Shorten(c.in), c.out) << c.name;

  // DoLog applies the same shortening before writing.
  auto log = MakeLog(TLogLevel::LOG_INFO);
  log->DoLog(std::string(801, 'q'), TLevel::INFO);
  log.reset();
  const auto lines = ReadLines(FDir / "logs" / "2024-03-05.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), std::string(400, 'q') + " ... " + std::string(400, 'q'));
}

TEST_F(LogTest, ControlCharactersAndInvalidUtf8CannotForgeLinesOrDriveTheTerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"peer said\n2\t05.03.24 14:07:09.042 - forged", "peer said\\n2\\t05.03.24 14:07:09.042 - forged"},
      {"a\rb", "a\\rb"},
      {"\x1B[2J\x07\x7F", "\\x1B[2J\\x07\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\u009B31m"},                                     // U+009B, the 8-bit CSI
      {"bad \xC2 byte", "bad \xEF\xBF\xBD byte"},            // invalid UTF-8 is replaced
      {"caf\xC3\xA9 \xC2\xA0ok", "caf\xC3\xA9 \xC2\xA0ok"},  // printable non-ASCII stays
  };
  auto log = MakeLog(TLogLevel::LOG_INFO);
  for (const auto& c : cases) log->DoLog(c.in, TLevel::INFO);
  log.reset();
  const auto lines = ReadLines(FDir / "logs" / "2024-03-05.log");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(TextOf(lines[i]), cases[i].out);
    EXPECT_EQ(TextOf(FUI->Lines[i]), cases[i].out);
  }
}

// A file exactly at MaxFileSize counts as full, so the first line is appended to (1), which still
// has room.
TEST_F(LogTest, FullFilesRollOverToTheFirstNumberedFileWithRoom) {
  const fs::path dir = FDir / "logs";
  fs::create_directories(dir);
  auto sized = [&](const std::string& name, uintmax_t size) {
    std::ofstream(dir / name, std::ios::binary).put('x');
    fs::resize_file(dir / name, size);
  };
  sized("2024-03-05.log", TLog::MaxFileSize);
  sized("2024-03-05(1).log", 100);
  {
    auto log = MakeLog(TLogLevel::LOG_INFO);
    log->DoLog("one", TLevel::INFO);
  }
  EXPECT_EQ(fs::file_size(dir / "2024-03-05(1).log"),
            100 + std::string("1\t05.03.24 14:07:09.042 - one\n").size());
  EXPECT_EQ(fs::file_size(dir / "2024-03-05.log"), TLog::MaxFileSize);

  // Now (1) is over the limit as well, so (2) is chosen. GetLogFileName already reports it before
  // any line is written.
  fs::resize_file(dir / "2024-03-05(1).log", TLog::MaxFileSize + 5);
  {
    auto log = MakeLog(TLogLevel::LOG_INFO);
    EXPECT_EQ(log->GetLogFileName(), (dir / "2024-03-05(2).log").string());
    log->DoLog("two", TLevel::INFO);
  }
  EXPECT_EQ(ReadLines(dir / "2024-03-05(2).log"), std::vector<std::string>{"1\t05.03.24 14:07:09.042 - two"});
}

// The size is tracked from the file's existing length. MaxFileSize - 5 is below the limit, so
// "first" is appended and pushes the size past it. "second" then rolls over to (1), and numbering
// continues at 2.
TEST_F(LogTest, AnOpenFileRollsOverOnceItsTrackedSizeReachesTheLimit) {
  const fs::path dir = FDir / "logs";
  fs::create_directories(dir);
  std::ofstream(dir / "2024-03-05.log", std::ios::binary).put('x');
  fs::resize_file(dir / "2024-03-05.log", TLog::MaxFileSize - 5);
  {
    auto log = MakeLog(TLogLevel::LOG_INFO);
    log->DoLog("first", TLevel::INFO);  // the file is below the limit: it still takes this line
    log->DoLog("second", TLevel::INFO);
    log->DoLog("third", TLevel::INFO);
  }
  EXPECT_EQ(fs::file_size(dir / "2024-03-05.log"),
            TLog::MaxFileSize - 5 + std::string("1\t05.03.24 14:07:09.042 - first\n").size());
  EXPECT_EQ(
      ReadLines(dir / "2024-03-05(1).log"),
      (std::vector<std::string>{"2\t05.03.24 14:07:09.042 - second", "3\t05.03.24 14:07:09.042 - third"}));
}

TEST_F(LogTest, OpeningAFileDeletesTheOldestOwnFilesWhileTheFolderIsOverItsBound) {
  // Three old files of MaxFileSize each (sparse), oldest first by date and then number, and
  // files of other names that are never counted nor deleted. The new day's file may still
  // grow by MaxFileSize.
  const uint64_t M = TLog::MaxFileSize;
  const std::vector<std::string> old = {"2024-03-01.log", "2024-03-02.log", "2024-03-02(1).log"};
  const struct {
    const char* name;
    uint64_t bound;
    uint64_t extra;  // bytes added to the newest old file
    std::vector<std::string> kept;
  } cases[] = {
      {"at the bound", 4 * M, 0, old},
      {"one byte past it", 4 * M, 1, {"2024-03-02.log", "2024-03-02(1).log"}},
      {"two files past it", 3 * M, 1, {"2024-03-02(1).log"}},
      {"only the open file fits", M, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = FDir / c.name;
    fs::create_directories(dir);
    for (const auto& name : old) {
      std::ofstream(dir / name, std::ios::binary).put('x');
      fs::resize_file(dir / name, M + (name == old.back() ? c.extra : 0));
    }
    // Names that do not match date.log or date(number).log are never counted, even at 2M each.
    for (const char* foreign : {"notes.txt", "2024-03-0x.log", "2024-03-01(a).log"}) {
      std::ofstream(dir / foreign, std::ios::binary).put('x');
      fs::resize_file(dir / foreign, 2 * M);
    }
    {
      // The third constructor argument is the folder's size bound.
      auto log = std::make_unique<TLog>(TLogLevel::LOG_INFO, dir.string(), c.bound);
      log->SetClock([this] { return FNow; });
      log->DoLog("new day", TLevel::INFO);
    }
    std::vector<std::string> kept;
    for (const auto& name : old)
      if (fs::exists(dir / name)) kept.push_back(name);
    EXPECT_EQ(kept, c.kept);
    for (const char* foreign : {"notes.txt", "2024-03-0x.log", "2024-03-01(a).log"})
      EXPECT_TRUE(fs::exists(dir / foreign)) << foreign;
    EXPECT_EQ(ReadLines(dir / "2024-03-05.log"), std::vector<std::string>{"1\t05.03.24 14:07:09.042 - new day"});
  }
}

TEST_F(LogTest, ALineAfterMidnightGoesToTheNewDaysFile) {
  FNow = 1709683199999;  // 2024-03-05 23:59:59.999
  auto log = MakeLog(TLogLevel::LOG_INFO);
  log->DoLog("late", TLevel::INFO);
  // One millisecond later it is 00:00:00.000 UTC on March 6.
  FNow += 1;
  log->DoLog("early", TLevel::INFO);
  log.reset();
  EXPECT_EQ(ReadLines(FDir / "logs" / "2024-03-05.log"),
            std::vector<std::string>{"1\t05.03.24 23:59:59.999 - late"});
  EXPECT_EQ(ReadLines(FDir / "logs" / "2024-03-06.log"),
            std::vector<std::string>{"2\t06.03.24 00:00:00.000 - early"});
}

// A folder under a regular file cannot be created. The failure is written to stderr once, naming
// the path. DoLog does not throw, and the console still gets every line.
TEST_F(LogTest, AFolderThatCannotBeWrittenIsReportedOnceAndLinesStillReachTheConsole) {
  std::ofstream(FDir / "plain-file") << "not a folder";
  auto log = MakeLog(TLogLevel::LOG_INFO, FDir / "plain-file" / "logs");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log->DoLog("one", TLevel::INFO));
  EXPECT_NO_THROW(log->DoLog("two", TLevel::ERROR));
  EXPECT_EQ(log->GetLogFileName(), (FDir / "plain-file" / "logs" / "2024-03-05.log").string());
  log.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("plain-file"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "reported once: " << err;
  EXPECT_EQ(FUI->Lines,
            (std::vector<std::string>{"1\t05.03.24 14:07:09.042 - one", "2\t05.03.24 14:07:09.042 ! two"}));
}

// Across 2000 lines from 4 threads, the numbers in the file run 1, 2, 3… in order. The console
// holds the same lines in the same order, so numbering, writing and display happen in one order.
TEST_F(LogTest, ConcurrentLinesKeepTheirNumbersInFileAndConsoleOrder) {
  auto log = MakeLog(TLogLevel::LOG_INFO);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log->DoLog("thread " + std::to_string(t), TLevel::INFO);
    });
  for (auto& t : threads) t.join();
  log.reset();
  const auto lines = ReadLines(FDir / "logs" / "2024-03-05.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(lines, FUI->Lines);
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i].substr(0, lines[i].find('\t')), std::to_string(i + 1));
}

TEST_F(LogTest, GlobalLogAndAConsoleThatLogsFromInsideDoMessage) {
  // With no global log, Log does nothing.
  EXPECT_NO_THROW(Log("nobody listens"));  // no global log: nothing happens
  std::shared_ptr<TLog> log = MakeLog(TLogLevel::LOG_INFO);
  SetLogs(log);
  FUI->LogFromInside = true;
  Log("outer");
  Log("debug is dropped", TLevel::DEBUG);
  SetLogs(nullptr);
  log.reset();
  EXPECT_EQ(FUI->Lines, (std::vector<std::string>{"1\t05.03.24 14:07:09.042 - outer",
                                                  "2\t05.03.24 14:07:09.042 - from the console"}));
  EXPECT_EQ(ReadLines(FDir / "logs" / "2024-03-05.log"),
            (std::vector<std::string>{"1\t05.03.24 14:07:09.042 - outer",
                                      "2\t05.03.24 14:07:09.042 - from the console"}));
}

TEST_F(LogTest, ReplacingTheGlobalLogWhileOtherThreadsLogFreesNothingInUse) {
  // With no front end, lines go only to the files.
  SetUI(nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      while (!stop) Log("busy");
    });
  // A thread that takes its own reference, as the console's signal thread does.
  writers.emplace_back([&] {
    // This thread holds the shared_ptr returned by Logs(), so that log must live until the thread
    // lets go of it.
    while (!stop)
      if (auto log = Logs()) log->DoLog("held", TLevel::INFO);
  });
  for (int round = 0; round < 50; ++round) {
    // Three folders are reused in turn, so several rounds write to the same files.
    SetLogs(MakeLog(TLogLevel::LOG_INFO, FDir / ("logs" + std::to_string(round % 3))));
    SetLogs(nullptr);  // the old log is destroyed here, while the writers keep calling Log
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(Logs(), nullptr);
}

// The folder is taken from ProgramFolder when TLog is constructed. Restoring the folder afterwards
// does not change Path().
TEST_F(LogTest, DefaultFolderIsLogsBesideTheProgram) {
  const fs::path saved = ProgramFolder();
  SetProgramFolder(FDir.Path());
  TLog log(TLogLevel::LOG_INFO);
  SetProgramFolder(saved);
  EXPECT_EQ(log.Path(), (FDir / "logs").string());
}

}  // namespace
}  // namespace veltra
