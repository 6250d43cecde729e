#pragma once

// A veltra-node process in a folder of its own, for the system tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/app_types.h"
#include "support/temp_dir.h"  // ReadAll, WriteFile

namespace veltra::test {

// How a node process is started beyond the defaults.
struct TNodeOptions {
  // When not 0: the process's descriptor limit (soft and hard), set as soon as it runs.
  uint64_t DescriptorLimit = 0;
  // The standard output goes to a pipe of one page that the test reads only through
  // StdoutPipe (Stdout() stays empty), so that it can stall the node's console.
  bool StdoutPipe = false;
};

class TNodeProcess {
 public:
  // Copies the node binary into folder (once) and starts it there; its standard output and
  // error go to files beside it (stdout-<n>.txt, stderr-<n>.txt).
  explicit TNodeProcess(const std::filesystem::path& folder, const TNodeOptions& options = {});
  // Kills the process if it still runs.
  ~TNodeProcess();
  TNodeProcess(const TNodeProcess&) = delete;
  TNodeProcess& operator=(const TNodeProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // The read end of the standard output's pipe (TNodeOptions::StdoutPipe), else -1.
  int StdoutPipe() const { return FStdoutPipe; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output holds text; false when the process ended or the time
  // ran out first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig) const;
  // The exit code; -1 when the process did not end in time (it is then killed), -2 when it
  // ended through a signal.
  int WaitExit(std::chrono::milliseconds timeout);

 private:
  bool Exited();

  std::filesystem::path FStdout, FStderr;
  pid_t FPid = -1;
  int FStdoutPipe = -1;
  bool FEnded = false;
  int FStatus = 0;
};

// Every log file of the node in folder, one after the other.
std::string AllLogs(const std::filesystem::path& folder);
// A port on 127.0.0.1 that nobody uses right now, picked at random between kFirstTestPort and
// kLastTestPort, below the kernel's range of source ports for outgoing connections. The port
// stays reserved for this process until it ends (a lock on a file named after it in
// kTestPortLocks): test processes that run side by side never pick the same port, even
// before the node that is given it has bound it.
inline constexpr int kFirstTestPort = 20000;
inline constexpr const char* kTestPortLocks = "/tmp/veltra-test-ports";
inline constexpr int kLastTestPort = 32000;
uint16_t FreeLoopbackPort();
// Writes count signed transfers into folder/data the way the node stores them: sender and
// receiver are the keys of the two phrases, amounts run from firstAmount up, the fee is
// 10000 and the numbers from 1. Returns the raw batch written.
TBytes WriteTransferStore(const std::filesystem::path& folder, int count, const std::string& senderPhrase,
                          const std::string& receiverPhrase, uint64_t firstAmount);

}  // namespace veltra::test
