#include "node/console.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "common/app_logs.h"
#include "common/app_text.h"

namespace veltra {

namespace {
// Longest wait of one pass of the main loop for queued procedures.
constexpr uint32_t kMainLoopWaitMs = 100;
}  // namespace

sigset_t TConsoleCore::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

void TConsoleCore::BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int TConsoleCore::EventOfSignal(int Signal) {
  switch (Signal) {
    case SIGINT:
      return 0;
    case SIGQUIT:
      return 1;
    case SIGHUP:
    case SIGTERM:
      return 2;
    default:
      return -1;
  }
}

TConsoleCore::TConsoleCore(std::FILE* out) : FOut(out) {
  // The handler is installed from here on: a thread of its own takes the stop signals,
  // provided they are blocked (they are in the program; a test may leave them alone).
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  if (sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1)
    FSignalThread = std::thread([this] { SignalLoop(); });
}

TConsoleCore::~TConsoleCore() {
  if (FSignalThread.joinable()) {
    FStopping.store(true);
    // Wakes sigwait; the loop sees FStopping and ends without acting on the signal.
    pthread_kill(FSignalThread.native_handle(), SIGTERM);
    FSignalThread.join();
  }
}

void TConsoleCore::SignalLoop() {
  const sigset_t set = StopSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (FStopping.load()) return;
    const int event = EventOfSignal(sig);
    if (event >= 0) CtrlHandler(event);
  }
}

bool TConsoleCore::CtrlHandler(int Event) {
  const std::string text = "CtrlHandler " + std::to_string(Event);
  try {
    if (auto log = Logs())
      log->DoLog(text, TLevel::DEBUG);
    else
      DoMessage(text);
  } catch (...) {
    // A console that cannot be written must not keep the node from stopping.
  }
  if (Event < 0 || Event > 2) return false;
  DoTerminate();
  return true;
}

void TConsoleCore::Run() {
  auto core = AppCore();
  if (!core) Fail("node core not assigned");
  char banner[256];
  std::snprintf(banner, sizeof(banner), "Veltra Node %s.", core->GetAppVersionText().c_str());
  DoMessage(banner);
  DoMessage("Node is running. Press Ctrl-C to stop.");
  core->Start();
  while (!FTerminated.load()) RunMainThreadQueue(kMainLoopWaitMs);
  DoMessage("Terminating node...");
}

void TConsoleCore::DoTerminate() {
  FTerminated.store(true);
  WakeMainThread();
}

std::string TConsoleCore::SafeText(const std::string& Text) {
  const std::string text = TCode::SanitizeUtf8(Text);
  std::string out;
  out.reserve(text.size());
  AppendEscapedControls(out, text, /*keepTabs=*/true);
  return out;
}

void TConsoleCore::DoMessage(const std::string& AMessage) {
  std::string line = SafeText(AMessage);
  line += '\n';
  auto guard = Lock(*this);
  if (std::fwrite(line.data(), 1, line.size(), FOut) != line.size() || std::fflush(FOut) != 0) {
    const int err = errno;
    std::clearerr(FOut);
    throw Exception(std::string("I/O error writing the console: ") + std::strerror(err));
  }
}

void TConsoleCore::ShowMessage(const std::string& AMessage, TProc OnCloseProc) {
  DoMessage(AMessage);
  if (OnCloseProc) OnCloseProc();
}

void TConsoleCore::ShowException(const std::string& Reason, TProc OnCloseProc) {
  DoMessage(Reason);
  if (OnCloseProc) OnCloseProc();
}

void TConsoleCore::ShowWarning(const std::string& Reason, TProc OnCloseProc) {
  DoMessage(Reason);
  if (OnCloseProc) OnCloseProc();
}

}  // namespace veltra
