#pragma once

// The console front end: every message of the node becomes one line on the standard output,
// and every request to stop the node ends in the terminate flag that the main loop polls.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/app_intf.h"

namespace veltra {

// The lines, and their bytes, that may wait for the console's writer. A line that finds the
// queue full is dropped and counted; the count is shown once the queue has drained.
inline constexpr size_t MaxConsoleQueueLines = 4096;
inline constexpr size_t MaxConsoleQueueBytes = 1024 * 1024;
// How long the destructor lets the writer finish the queued lines, and how long a Show
// operation waits for its line, before they go on without it (a stalled terminal).
inline constexpr std::chrono::milliseconds ConsoleDrainTimeout{1000};
// The text of the line that reports dropped lines, after their count.
inline constexpr char ConsoleDroppedText[] = " console lines dropped: the output did not keep up";

// Lines reach the output through a bounded queue and a writer thread of their own, so a
// terminal or pipe that stops reading never holds up a thread that logs: DoMessage only
// queues (or drops) the line. The writer waits for the output with poll and writes at most
// PIPE_BUF bytes at a time, so it never blocks for longer than one poll interval and the
// destructor can always end it.
class TConsoleCore final : public IUI, public TLockable {
 public:
  // Signals that stop the node: SIGINT (event 0, Ctrl-C), SIGQUIT (1, Ctrl-\), SIGHUP (2,
  // terminal closed) and SIGTERM (handled as 2). The program blocks them in every thread
  // before it starts any; the front end's own thread takes them with sigwait.
  static sigset_t StopSignals();
  static void BlockStopSignals();
  // The console event number of a stop signal; -1 for other signals.
  static int EventOfSignal(int Signal);

  // out: where the lines go (the standard output by default). Starts the writer thread,
  // then the signal thread when the stop signals are blocked in the calling thread. When
  // the second start fails, the writer is ended and joined before the failure is raised.
  explicit TConsoleCore(std::FILE* out = stdout);
  // Tests: runs just before the signal thread is started; what it raises counts as a
  // failure to start it.
  static void SetSignalThreadStartHook(TProc Hook);
  ~TConsoleCore() override;
  TConsoleCore(const TConsoleCore&) = delete;
  TConsoleCore& operator=(const TConsoleCore&) = delete;

  void Run() override;
  void DoTerminate() override;
  // Queues the line for the writer; drops it (and counts it) when the queue is full. A line
  // that cannot be written (the output is closed) is lost; nothing is raised.
  void DoMessage(const std::string& AMessage) override;
  void ShowMessage(const std::string& AMessage, TProc OnCloseProc) override;
  void ShowException(const std::string& Reason, TProc OnCloseProc) override;
  void ShowWarning(const std::string& Reason, TProc OnCloseProc) override;
  void DoSynchronize(uint64_t Position, uint64_t Count) override {}
  void DataChange() override {}
  void DoConnectionFailed(const std::string& Address) override {}

  // What the console control handler does for one event: "CtrlHandler <n>" to the log at
  // DEBUG (or straight to the console while there is no log), then terminate for events
  // 0 to 2. Returns whether the event was handled.
  bool CtrlHandler(int Event);

  bool Terminated() const { return FTerminated.load(); }

  // Waits until every queued line is written, for at most Timeout; true when it was.
  bool Flush(std::chrono::milliseconds Timeout = ConsoleDrainTimeout);
  // Lines dropped so far and not yet reported; lines waiting in the queue.
  uint64_t DroppedLines();
  size_t QueuedLines();

  // The text as it may reach a terminal: invalid UTF-8 becomes U+FFFD and every control
  // character but TAB is escaped (\n, \r, \xHH, \u00HH for U+0080-U+009F), so outside text
  // can neither start a line of its own nor drive the terminal. Lines of the log (already
  // escaped, TAB-separated) pass unchanged.
  static std::string SafeText(const std::string& Text);

 private:
  void SignalLoop();
  void WriterLoop();
  // Lets the writer finish the queued lines (for at most ConsoleDrainTimeout) and joins it.
  void StopWriter();
  // Writes all of Text to the output; false when it failed or the stop deadline passed.
  bool WriteOut(const std::string& Text);

  std::FILE* FOut;
  int FFd;
  std::mutex FQueueLock;
  std::condition_variable FQueueCond;  // lines queued, the queue drained, stop
  std::string FQueue;                  // FQueueLock; the lines waiting, each ending with LF
  size_t FQueueLines = 0;              // FQueueLock; lines in FQueue
  uint64_t FDropped = 0;               // FQueueLock
  bool FWriting = false;               // FQueueLock; the writer holds lines taken off the queue
  bool FWriterIdle = false;            // FQueueLock; the writer waits for a first line
  size_t FFlushWaiters = 0;            // FQueueLock; Flush calls waiting for the queue to drain
  bool FStopWriter = false;            // FQueueLock
  std::chrono::steady_clock::time_point FStopDeadline{};  // FQueueLock
  std::thread FWriter;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStopping{false};
  std::thread FSignalThread;
};

}  // namespace veltra
