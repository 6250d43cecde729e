/*
 * Starts node executables as child processes and watches them, for system tests. Each TNodeProcess
 * copies the built node binary into its folder, spawns it with stdin from /dev/null, stdout to a
 * numbered file or a pipe and stderr to a numbered file, then reaps it through waitpid.
 * WaitForOutput and WaitExit poll every 20 ms, rereading the output files, and the destructor
 * kills a child still running. FreeLoopbackPort picks a random test port that binds on loopback
 * and reserves it with a file lock shared across test processes. WriteTransferStore fills a store
 * with signed transfers and returns their bytes.
 */
#include "node_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/database_core.h"

extern char** environ;

namespace veltra::test {

namespace {

// Numbers every process started by this test binary, so several nodes started in one folder each
// get their own stdout and stderr files.
std::atomic<int> gCounter{0};

}  // namespace

TNodeProcess::TNodeProcess(const std::filesystem::path& folder, const TNodeOptions& options) {
  const auto exe = folder / "veltra-node";
  // Copied only when absent, so later processes in the same folder run the copy already there.
  if (!std::filesystem::exists(exe)) std::filesystem::copy_file(VELTRA_NODE_BINARY, exe);
  const int n = ++gCounter;
  FStdout = folder / ("stdout-" + std::to_string(n) + ".txt");
  FStderr = folder / ("stderr-" + std::to_string(n) + ".txt");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int pipeFds[2] = {-1, -1};
  if (options.StdoutPipe) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    ::fcntl(pipeFds[0], F_SETPIPE_SZ, 4096);
    FStdoutPipe = pipeFds[0];
    // The pipe's own descriptors carry O_CLOEXEC and close in the child at exec; only the
    // duplicate on stdout stays open there.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, FStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, FStderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = exe.string();
  std::vector<char*> argv{path.data(), nullptr};
  const int rc = posix_spawn(&FPid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write end, so a reader of the pipe sees end of file once the child's
  // stdout closes.
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
  if (options.DescriptorLimit != 0) {
    // The node raises its soft limit to the hard one at start: both go down here.
    const rlimit limit{options.DescriptorLimit, options.DescriptorLimit};
    // Applied to the already running child, so the limit only holds from this point on.
    if (::prlimit(FPid, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("cannot limit " + path);
  }
}

TNodeProcess::~TNodeProcess() {
  // Exited reaps a child that has ended, so only a live child is killed here.
  if (FPid > 0 && !Exited()) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, &FStatus, 0);
  }
  if (FStdoutPipe >= 0) ::close(FStdoutPipe);
}

std::string TNodeProcess::Stdout() const { return ReadAll(FStdout); }
std::string TNodeProcess::Stderr() const { return ReadAll(FStderr); }

bool TNodeProcess::Exited() {
  if (FEnded) return true;
  // FEnded is remembered because, once reaped, the pid is gone and a second waitpid for it would
  // fail.
  const pid_t r = ::waitpid(FPid, &FStatus, WNOHANG);
  if (r == FPid) FEnded = true;
  return FEnded;
}

bool TNodeProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
    // After the child ends, one last read catches output written just before exit.
    if (Exited()) return Stdout().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TNodeProcess::Signal(int sig) const { ::kill(FPid, sig); }

int TNodeProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &FStatus, 0);
      FEnded = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returns the exit code of a normal exit (a node exiting with 1 gives 1), -2 when a signal ended
  // it, and -1 above when the deadline forced a kill.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -2;
}

std::string AllLogs(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  // With no logs folder the error code is set and the result is empty; files are joined in
  // directory order.
  for (const auto& e : std::filesystem::directory_iterator(folder / "logs", ec)) text += ReadAll(e.path());
  return text;
}

namespace {

// Takes the reservation of port for this process: a lock on its file, held until the process
// ends (the descriptor is never closed). False when another process, or this one, holds it.
bool ReservePort(int port) {
  std::error_code ignored;
  std::filesystem::create_directories(kTestPortLocks, ignored);
  const std::string path = std::string(kTestPortLocks) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Returns true here, so a port is never refused for want of a lock folder.
  if (fd < 0) return true;  // no place for locks: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port chosen there could
  // be taken as the source port of any outgoing connection of the nodes that run meanwhile.
  static std::mutex lock;
  std::lock_guard guard(lock);
  // Seeded from the process id and the clock, so test processes running side by side draw
  // different ports.
  static std::mt19937 random(static_cast<uint32_t>(::getpid()) * 2654435761u ^
                             static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(kFirstTestPort, kLastTestPort);
  for (int attempt = 0; attempt < 256; ++attempt) {
    const int port = pick(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 0 means no port, whether a socket cannot be made or all 256 draws are taken.
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (free && ReservePort(port)) return static_cast<uint16_t>(port);
  }
  return 0;
}

TBytes WriteTransferStore(const std::filesystem::path& folder, int count, const std::string& senderPhrase,
                          const std::string& receiverPhrase, uint64_t firstAmount) {
  const auto pair = GenerateKeyPairFromPhrase(senderPhrase);
  const auto receiver = GenerateKeyPairFromPhrase(receiverPhrase).PublicKey.Address();
  TBytes batch;
  for (int i = 0; i < count; ++i) {
    TTransfer t;
    t.SenderAddress = pair.PublicKey.Address();
    t.Data.No = static_cast<uint32_t>(i + 1);
    t.Data.To = receiver;
    t.Data.Amount = firstAmount + static_cast<uint64_t>(i);
    t.Data.Fee = 10000;
    // Numbers count up from 1 and dates and amounts rise by one per record, so every record
    // differs from the others.
    t.Date = 1700000000000 + i;
    t.SignBy(pair.PrivateKey);
    const TBytes raw = ToRawRecord(t);
    batch.insert(batch.end(), raw.begin(), raw.end());
  }
  TDatabase store((folder / "data").string());
  store.Open();
  store.AppendRawData(batch);
  // A wrong count is reported, but the batch is still returned.
  EXPECT_EQ(store.Count(), count);
  return batch;
}

}  // namespace veltra::test
