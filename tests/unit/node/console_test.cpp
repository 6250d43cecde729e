#include "node/console.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "node/app_core.h"
#include "support/temp_dir.h"
#include "veltra_version.h"

namespace veltra {
namespace {

// A console that writes into a temporary file.
class ConsoleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (FFile) std::fclose(FFile);
  }
  std::vector<std::string> Lines() {
    std::fflush(FFile);
    std::rewind(FFile);
    std::vector<std::string> lines;
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), FFile)) {
      std::string line(buf);
      EXPECT_TRUE(line.ends_with("\n")) << line;
      line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  std::FILE* FFile = std::tmpfile();
};

TEST_F(ConsoleTest, OutsideTextCannotDriveTheTerminal) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"col\tumns", "col\tumns"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009B31m"},
      {"bad \xff utf-8 \x9b", "bad \xEF\xBF\xBD utf-8 \xEF\xBF\xBD"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
      {"del\x7f", "del\\x7F"},
  };
  TConsoleCore console(FFile);
  for (const auto& c : cases) {
    EXPECT_EQ(TConsoleCore::SafeText(c.text), c.shown);
    console.DoMessage(c.text);
  }
  ASSERT_TRUE(console.Flush());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].shown);
}

TEST_F(ConsoleTest, LinesFromManyThreadsStayWhole) {
  TConsoleCore console(FFile);
  const std::string a(300, 'a'), b(300, 'b');
  std::thread ta([&] {
    for (int i = 0; i < 200; ++i) console.DoMessage(a);
  });
  std::thread tb([&] {
    for (int i = 0; i < 200; ++i) console.DoMessage(b);
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(console.Flush());
  auto lines = Lines();
  EXPECT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_TRUE(line == a || line == b);
}

TEST_F(ConsoleTest, ShowOperationsPrintThenCallTheirCallback) {
  TConsoleCore console(FFile);
  std::vector<std::string> seen;
  auto proc = [&] { seen.push_back(Lines().back()); };
  console.ShowMessage("message", proc);
  console.ShowException("exception", proc);
  console.ShowWarning("warning", proc);
  console.ShowMessage("no callback", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"message", "exception", "warning"}));
  EXPECT_EQ(Lines().back(), "no callback");
}

TEST_F(ConsoleTest, ControlEventsZeroToTwoTerminateOthersAreRefused) {
  for (int event : {5, 6}) {
    TConsoleCore console(FFile);
    EXPECT_FALSE(console.CtrlHandler(event));
    EXPECT_FALSE(console.Terminated());
  }
  for (int event : {0, 1, 2}) {
    TConsoleCore console(FFile);
    EXPECT_TRUE(console.CtrlHandler(event));
    EXPECT_TRUE(console.Terminated());
  }
  // Without a log the handler's line goes straight to the console.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"CtrlHandler 5", "CtrlHandler 6", "CtrlHandler 0",
                                               "CtrlHandler 1", "CtrlHandler 2"}));
  EXPECT_EQ(TConsoleCore::EventOfSignal(SIGINT), 0);
  EXPECT_EQ(TConsoleCore::EventOfSignal(SIGQUIT), 1);
  EXPECT_EQ(TConsoleCore::EventOfSignal(SIGHUP), 2);
  EXPECT_EQ(TConsoleCore::EventOfSignal(SIGTERM), 2);
  EXPECT_EQ(TConsoleCore::EventOfSignal(SIGUSR1), -1);
}

TEST_F(ConsoleTest, AStopSignalReachesTheSignalThread) {
  sigset_t old;
  sigset_t set = TConsoleCore::StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old);
  {
    TConsoleCore console(FFile);
    ::kill(::getpid(), SIGTERM);
    // Bounded guard only: the signal thread answers long before.
    for (int i = 0; i < 1000 && !console.Terminated(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(console.Terminated());
  }  // the destructor ends the signal thread
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"CtrlHandler 2"});
}

// The signal thread cannot be started (the system is out of threads): the front end is not
// made, its writer thread is ended and joined, and the process goes on.
TEST_F(ConsoleTest, AFailedStartOfTheSignalThreadEndsTheWriterAndRaises) {
  sigset_t old;
  sigset_t set = TConsoleCore::StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old);
  TConsoleCore::SetSignalThreadStartHook(
      [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  EXPECT_THROW(TConsoleCore console(FFile), std::system_error);
  TConsoleCore::SetSignalThreadStartHook(nullptr);
  // A front end made afterwards works as usual.
  {
    TConsoleCore console(FFile);
    console.DoMessage("after");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"after"});
}

// A pipe whose reader stops: the console's queue takes lines up to its bounds, drops the
// rest without holding up the callers, and reports how many it dropped once it drains.
TEST(ConsoleQueueTest, AStalledOutputDropsLinesPastTheBoundsAndReportsThemOnceDrained) {
  const struct {
    const char* name;
    size_t lines;       // lines the queue takes at its bound
    size_t lineLength;  // without the line end
  } cases[] = {
      {"line bound", MaxConsoleQueueLines, 10},
      {"byte bound", MaxConsoleQueueBytes / 1024, 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Fill the pipe so that the writer stalls on its first line.
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
    ::fcntl(fds[1], F_SETFL, flags);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    std::string got;
    {
      TConsoleCore console(out);
      console.DoMessage("first");
      // The writer takes the first line and waits for room in the pipe.
      for (int i = 0; i < 1000 && console.QueuedLines() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(console.QueuedLines(), 0u);
      const std::string line(c.lineLength, 'x');
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < c.lines; ++i) console.DoMessage(line);
      EXPECT_EQ(console.QueuedLines(), c.lines);
      EXPECT_EQ(console.DroppedLines(), 0u);
      console.DoMessage(line);
      console.DoMessage(line);
      EXPECT_EQ(console.DroppedLines(), 2u);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "callers were held up";

      // The reader comes back: everything queued arrives, then the report.
      std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      });
      EXPECT_TRUE(console.Flush(std::chrono::seconds(10)));
      std::fclose(out);  // the writer is idle: the reader sees the end
      reader.join();
    }
    ::close(fds[0]);
    ASSERT_GE(got.size(), filled);
    const std::string text = got.substr(filled);
    const std::string line(c.lineLength, 'x');
    std::string expected = "first\n";
    for (size_t i = 0; i < c.lines; ++i) expected += line + "\n";
    expected += "2" + std::string(ConsoleDroppedText) + "\n";
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  }
}

TEST_F(ConsoleTest, RunPrintsTheBannerStartsTheCoreAndRunsTheQueueUntilTerminated) {
  test::TTempDir dir("veltra-console");
  const auto oldFolder = ProgramFolder();
  SetProgramFolder(dir.Path());
  {
    std::ofstream(dir / "settings.ini") << "[http]\nenabled=n\n[connections]\nlisten_to=\nnodes=\n[settings]"
                                           "\nauto_update=n\nlogs_level=none\n";
  }
  auto console = std::make_shared<TConsoleCore>(FFile);
  SetUI(console);
  SetAppCore(std::make_shared<TAppCore>());
  bool ranOnMain = false;
  const auto mainId = std::this_thread::get_id();
  // Queued from another thread before the loop starts; the loop runs it on this thread.
  std::thread([&] {
    InMainThread([&] {
      ranOnMain = std::this_thread::get_id() == mainId;
      UI()->DoTerminate();
    });
  }).join();
  UI()->Run();
  ReleaseAppInterfaces();
  ASSERT_TRUE(console->Flush());
  SetProgramFolder(oldFolder);
  EXPECT_TRUE(ranOnMain);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string("Veltra Node ") + VELTRA_VERSION_TEXT + " Beta.");
  EXPECT_EQ(lines[1], "Node is running. Press Ctrl-C to stop.");
  EXPECT_EQ(lines[2], "No keys found. New keys generated and saved in the \"keys\" folder");
  EXPECT_TRUE(lines[3].starts_with("Keys from the file \"0x")) << lines[3];
  EXPECT_EQ(lines[4], "Terminating node...");
}

}  // namespace
}  // namespace veltra
