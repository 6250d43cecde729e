#include "node/console.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/app_logs.h"
#include "common/app_text.h"

namespace veltra {

namespace {
// Longest wait of one pass of the main loop for queued procedures.
constexpr uint32_t kMainLoopWaitMs = 100;
// Longest wait of the writer for the output to take bytes, before it looks at the stop flag.
constexpr int kWriterPollMs = 100;
// Queued bytes that end the writer's wait for a burst to gather.
constexpr size_t kWriterBatchBytes = 64 * 1024;
// Longest time the writer lets lines gather after the first one of a burst, so that a busy
// node pays one wake-up and one write for many lines rather than for each.
constexpr std::chrono::milliseconds kWriterGather{2};

std::mutex GSignalThreadStartHookLock;
TProc GSignalThreadStartHook;  // tests only; GSignalThreadStartHookLock

// True when every byte is printable ASCII or a tab: such a line is shown as it is.
bool IsPlainLine(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if ((b < 0x20 && b != '\t') || b >= 0x7F) return false;
  }
  return true;
}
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

TConsoleCore::TConsoleCore(std::FILE* out) : FOut(out), FFd(::fileno(out)) {
  // What the stream holds goes out before the writer's first line.
  std::fflush(FOut);
  FWriter = std::thread([this] { WriterLoop(); });
  try {
    // The handler is installed from here on: a thread of its own takes the stop signals,
    // provided they are blocked (they are in the program; a test may leave them alone).
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1) {
      TProc hook;
      {
        std::lock_guard guard(GSignalThreadStartHookLock);
        hook = GSignalThreadStartHook;
      }
      if (hook) hook();
      FSignalThread = std::thread([this] { SignalLoop(); });
    }
  } catch (...) {
    // No destructor runs for a constructor that raises: the writer ends here.
    StopWriter();
    throw;
  }
}

TConsoleCore::~TConsoleCore() {
  if (FSignalThread.joinable()) {
    FStopping.store(true);
    // Wakes sigwait; the loop sees FStopping and ends without acting on the signal.
    pthread_kill(FSignalThread.native_handle(), SIGTERM);
    FSignalThread.join();
  }
  StopWriter();
}

void TConsoleCore::SetSignalThreadStartHook(TProc Hook) {
  std::lock_guard guard(GSignalThreadStartHookLock);
  GSignalThreadStartHook = std::move(Hook);
}

void TConsoleCore::StopWriter() {
  {
    std::lock_guard guard(FQueueLock);
    FStopWriter = true;
    FStopDeadline = std::chrono::steady_clock::now() + ConsoleDrainTimeout;
  }
  FQueueCond.notify_all();
  FWriter.join();
}

void TConsoleCore::WriterLoop() {
  std::string batch;
  std::unique_lock lock(FQueueLock);
  while (true) {
    if (FQueue.empty() && FDropped > 0) {
      // Drained after a stall: say how much was lost.
      FQueue = std::to_string(FDropped) + ConsoleDroppedText + "\n";
      FQueueLines = 1;
      FDropped = 0;
    }
    if (FQueue.empty()) {
      FQueueCond.notify_all();  // Flush waits for this
      if (FStopWriter) return;
      FWriterIdle = true;
      FQueueCond.wait(lock);
      FWriterIdle = false;
      continue;
    }
    if (FStopWriter && std::chrono::steady_clock::now() >= FStopDeadline) return;
    // Let a burst gather; a stop, a Flush or a full batch ends the wait at once.
    FQueueCond.wait_for(lock, kWriterGather,
                        [this] { return FStopWriter || FFlushWaiters > 0 || FQueue.size() >= kWriterBatchBytes; });
    // Everything queued goes in one batch; the buffers trade places, so neither side
    // allocates once both have grown.
    batch.clear();
    batch.swap(FQueue);
    FQueueLines = 0;
    FWriting = true;
    lock.unlock();
    WriteOut(batch);  // a failed write loses the batch: there is nobody to tell
    lock.lock();
    FWriting = false;
  }
}

bool TConsoleCore::WriteOut(const std::string& Text) {
  const char* p = Text.data();
  size_t left = Text.size();
  while (left > 0) {
    pollfd pfd{FFd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, kWriterPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      std::lock_guard guard(FQueueLock);
      if (FStopWriter && std::chrono::steady_clock::now() >= FStopDeadline) return false;
      continue;
    }
    if (pfd.revents & (POLLERR | POLLNVAL)) return false;
    // Room for PIPE_BUF bytes is what a ready pipe promises: a write of no more never blocks.
    const ssize_t n = ::write(FFd, p, std::min<size_t>(left, PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool TConsoleCore::Flush(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FQueueLock);
  ++FFlushWaiters;
  FQueueCond.notify_all();  // the writer stops gathering
  const bool drained =
      FQueueCond.wait_for(lock, Timeout, [this] { return FQueue.empty() && !FWriting && FDropped == 0; });
  --FFlushWaiters;
  return drained;
}

uint64_t TConsoleCore::DroppedLines() {
  std::lock_guard guard(FQueueLock);
  return FDropped;
}

size_t TConsoleCore::QueuedLines() {
  std::lock_guard guard(FQueueLock);
  return FQueueLines;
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
  if (IsPlainLine(Text)) return Text;
  const std::string text = TCode::SanitizeUtf8(Text);
  std::string out;
  out.reserve(text.size());
  AppendEscapedControls(out, text, /*keepTabs=*/true);
  return out;
}

void TConsoleCore::DoMessage(const std::string& AMessage) {
  // A plain line (the usual case) is queued as it is, without a copy of its own.
  std::string escaped;
  const bool plain = IsPlainLine(AMessage);
  if (!plain) escaped = SafeText(AMessage);
  const std::string& text = plain ? AMessage : escaped;
  bool wake;
  {
    std::lock_guard guard(FQueueLock);
    if (FQueueLines >= MaxConsoleQueueLines || FQueue.size() + text.size() + 1 > MaxConsoleQueueBytes) {
      ++FDropped;
      return;
    }
    FQueue += text;
    FQueue += '\n';
    ++FQueueLines;
    // Only an idle writer needs a wake-up: a busy one takes this line with the rest.
    wake = std::exchange(FWriterIdle, false) || FQueue.size() >= kWriterBatchBytes;
  }
  if (wake) FQueueCond.notify_all();
}

// The Show operations call back once their line is out (or ConsoleDrainTimeout has passed).
void TConsoleCore::ShowMessage(const std::string& AMessage, TProc OnCloseProc) {
  DoMessage(AMessage);
  Flush();
  if (OnCloseProc) OnCloseProc();
}

void TConsoleCore::ShowException(const std::string& Reason, TProc OnCloseProc) {
  DoMessage(Reason);
  Flush();
  if (OnCloseProc) OnCloseProc();
}

void TConsoleCore::ShowWarning(const std::string& Reason, TProc OnCloseProc) {
  DoMessage(Reason);
  Flush();
  if (OnCloseProc) OnCloseProc();
}

}  // namespace veltra
