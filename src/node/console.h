#pragma once

// The console front end: every message of the node becomes one line on the standard output,
// and every request to stop the node ends in the terminate flag that the main loop polls.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "common/app_intf.h"

namespace veltra {

class TConsoleCore final : public IUI, public TLockable {
 public:
  // Signals that stop the node: SIGINT (event 0, Ctrl-C), SIGQUIT (1, Ctrl-\), SIGHUP (2,
  // terminal closed) and SIGTERM (handled as 2). The program blocks them in every thread
  // before it starts any; the front end's own thread takes them with sigwait.
  static sigset_t StopSignals();
  static void BlockStopSignals();
  // The console event number of a stop signal; -1 for other signals.
  static int EventOfSignal(int Signal);

  // out: where the lines go (the standard output by default). Starts the signal thread
  // when the stop signals are blocked in the calling thread.
  explicit TConsoleCore(std::FILE* out = stdout);
  ~TConsoleCore() override;
  TConsoleCore(const TConsoleCore&) = delete;
  TConsoleCore& operator=(const TConsoleCore&) = delete;

  void Run() override;
  void DoTerminate() override;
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

  // The text as it may reach a terminal: invalid UTF-8 becomes U+FFFD and every control
  // character but TAB is escaped (\n, \r, \xHH, \u00HH for U+0080-U+009F), so outside text
  // can neither start a line of its own nor drive the terminal. Lines of the log (already
  // escaped, TAB-separated) pass unchanged.
  static std::string SafeText(const std::string& Text);

 private:
  void SignalLoop();

  std::FILE* FOut;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStopping{false};
  std::thread FSignalThread;
};

}  // namespace veltra
