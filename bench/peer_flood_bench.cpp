// Memory of a node under a flood of peers that never prove a key: 40 connections each announce
// a frame of MaxFrameLength (16 MiB) and push 15 MiB of it as fast as the node takes it. The
// figure is the growth of the node's resident set over its idle resident set (the baseline,
// measured in the same run on the same node just before the flood). Goal: at most 64 MiB.
//
// Run: build/release/bin/bench_peer_flood   (starts build/.../veltra-node in a temporary folder)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client_support.h"
#include "net/net_custom_handler.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPeers = 40;
constexpr size_t kSentPerPeer = 15u * 1024u * 1024u;
constexpr auto kFloodTime = 3s;  // each peer sends for at most this long
constexpr double kGoalMiB = 64.0;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resident set of a process in KiB (0 when it cannot be read).
long RssKiB(pid_t pid) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

bool WaitForLog(const fs::path& folder, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "logs", ec))
      if (ReadAll(e.path()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One unproven peer: announces a whole frame and sends most of it; returns the bytes the
// node took before it closed the connection (or the time ran out).
size_t Flood(uint16_t port) {
  const int fd = veltra::test::ConnectLoopback(port);
  if (fd < 0) return 0;
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  const int32_t length = veltra::MaxFrameLength;
  std::memcpy(chunk.data(), &length, sizeof(length));
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + kFloodTime;
  while (sent < kSentPerPeer && std::chrono::steady_clock::now() < deadline) {
    const size_t n = std::min(chunk.size(), kSentPerPeer - sent);
    const ssize_t r = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;  // closed by the node
    sent += static_cast<size_t>(r);
    std::memset(chunk.data(), 0x5a, sizeof(length));
  }
  ::close(fd);
  return sent;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/veltra-bench-flood-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  fs::copy_file(VELTRA_NODE_BINARY, dir / "veltra-node");
  const uint16_t port = veltra::bench::FreeLoopbackPort();
  std::ofstream(dir / "settings.ini") << "[connections]\nlisten_to=127.0.0.1:" << port
                                      << "\nnodes=\n[http]\nenabled=n\n[settings]\nauto_update=n\n"
                                         "logs_level=info\n[miner]\nenabled=n\n";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string exe = (dir / "veltra-node").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);

  int rc = 0;
  if (!WaitForLog(dir, "Server started at port: " + std::to_string(port), 30s)) {
    std::fprintf(stderr, "the node did not start\n");
    rc = 1;
  } else {
    std::this_thread::sleep_for(500ms);
    const long idle = RssKiB(pid);
    std::atomic<bool> done{false};
    std::atomic<long> peak{idle};
    std::thread sampler([&] {
      while (!done.load()) {
        const long now = RssKiB(pid);
        if (now > peak.load()) peak.store(now);
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<std::thread> peers;
    std::vector<size_t> taken(kPeers, 0);
    for (int i = 0; i < kPeers; ++i) peers.emplace_back([&, i] { taken[static_cast<size_t>(i)] = Flood(port); });
    for (auto& t : peers) t.join();
    std::this_thread::sleep_for(200ms);
    done = true;
    sampler.join();
    size_t total = 0;
    for (size_t t : taken) total += t;
    const double growth = static_cast<double>(peak.load() - idle) / 1024.0;
    std::printf("peer flood: %d unproven peers, each announcing a %d-byte frame and sending up to %zu bytes\n",
                kPeers, veltra::MaxFrameLength, kSentPerPeer);
    std::printf("  baseline: idle node RSS          %8.1f MiB\n", static_cast<double>(idle) / 1024.0);
    std::printf("  peak RSS under the flood          %8.1f MiB\n", static_cast<double>(peak.load()) / 1024.0);
    std::printf("  growth                            %8.1f MiB (goal at most %.0f MiB): %s\n", growth, kGoalMiB,
                growth <= kGoalMiB ? "met" : "NOT met");
    std::printf("  bytes the peers got into their sockets before the node closed them: %zu (%.1f KiB per peer)\n", total,
                static_cast<double>(total) / kPeers / 1024.0);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
