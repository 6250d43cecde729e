#include "node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace veltra::test {

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::atomic<int> gCounter{0};

}  // namespace

TNodeProcess::TNodeProcess(const std::filesystem::path& folder) {
  const auto exe = folder / "veltra-node";
  if (!std::filesystem::exists(exe)) std::filesystem::copy_file(VELTRA_NODE_BINARY, exe);
  const int n = ++gCounter;
  FStdout = folder / ("stdout-" + std::to_string(n) + ".txt");
  FStderr = folder / ("stderr-" + std::to_string(n) + ".txt");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, FStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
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
  if (rc != 0) throw std::runtime_error("cannot start " + path);
}

TNodeProcess::~TNodeProcess() {
  if (FPid > 0 && !Exited()) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, &FStatus, 0);
  }
}

std::string TNodeProcess::Stdout() const { return ReadAll(FStdout); }
std::string TNodeProcess::Stderr() const { return ReadAll(FStderr); }

bool TNodeProcess::Exited() {
  if (FEnded) return true;
  const pid_t r = ::waitpid(FPid, &FStatus, WNOHANG);
  if (r == FPid) FEnded = true;
  return FEnded;
}

bool TNodeProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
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
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -2;
}

}  // namespace veltra::test
