// The cheap routes of a node's HTTP port (GET /version, /blockscount, a balance) driven by
// wrk, this build's node beside a baseline node program in the same run: two nodes on the same
// ledger, measured in turn (paired rounds), each round's requests a second and the node's CPU
// per request (its process CPU over the requests wrk counted); then, per node and route, the
// futex calls per request (the node's threads traced by strace while wrk runs, slower for it).
// Goal: requests a second and CPU per request no worse than the baseline.
//
// Needs wrk and strace on the PATH.
//
// Usage: bench_http_cheap <baseline veltra-node> [rounds, default 6] [seconds a round, default 3]
//        [seconds idle before each node's turn, default 0: warm; about 10: cold]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client_support.h"
#include "node_process.h"
#include "standin_root.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

using namespace veltra;
using namespace std::chrono_literals;

constexpr int kConnections = 64;
constexpr int kWrkThreads = 2;

// The output of a shell command.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// The process's user and system CPU, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// Requests wrk completed ("N requests in ...").
long WrkRequests(const std::string& out) {
  const size_t at = out.find(" requests in ");
  if (at == std::string::npos) return 0;
  size_t from = at;
  while (from > 0 && out[from - 1] != ' ' && out[from - 1] != '\n') --from;
  return std::atol(out.substr(from, at - from).c_str());
}

std::string Wrk(uint16_t http, const std::string& route, int seconds) {
  return Run("wrk -t" + std::to_string(kWrkThreads) + " -c" + std::to_string(kConnections) + " -d" +
             std::to_string(seconds) + "s 'http://127.0.0.1:" + std::to_string(http) + route + "' 2>&1");
}

struct TNode {
  test::TTempDir Dir;
  std::unique_ptr<test::TStandInRoot> Root;
  uint16_t Http = 0;
  std::unique_ptr<test::TNodeProcess> Process;
  TNode(const char* name, const std::string& program) : Dir(name) {
    const TBytes batch = test::WriteGenesisStore(Dir.Path());
    Root = std::make_unique<test::TStandInRoot>(batch);
    Http = test::FreeLoopbackPort();
    std::string settings = test::NodeSettings("", test::Loopback(Root->Port()), Http);
    test::WriteFile(Dir.Path() / "settings.ini", settings);
    if (!program.empty()) std::filesystem::copy_file(program, Dir.Path() / "veltra-node");
    Process = std::make_unique<test::TNodeProcess>(Dir.Path());
    if (!Process->WaitForOutput(test::kSynchronized, 60s) || !Process->WaitForOutput("HTTP Server started at port", 30s)) {
      std::fprintf(stderr, "the node did not start:\n%s%s\n", Process->Stdout().c_str(), Process->Stderr().c_str());
      std::exit(1);
    }
  }
  ~TNode() {
    Process->Signal(SIGINT);
    Process->WaitExit(test::kStopTimeout);
  }
};

struct TFigures {
  std::vector<double> PerSecond, CpuMicros;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_http_cheap <baseline veltra-node> [rounds] [seconds a round] [seconds idle]\n");
    return 2;
  }
  const std::string baseline = std::filesystem::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 3;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 0;
  TNode nodes[2] = {TNode("veltra-bench-cheap-this", ""), TNode("veltra-bench-cheap-base", baseline)};
  const char* names[2] = {"this build", "baseline"};
  const std::string address = test::Alice().Address.ToString();
  const std::vector<std::string> routes = {"/version", "/blockscount", "/coins/balance/byaddress?address=" + address};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("wrk -t%d -c%d, %d paired rounds of %d s a route, %d s idle before each; baseline %s\n", kWrkThreads,
              kConnections, rounds, seconds, idle, baseline.c_str());
  for (const auto& route : routes) {
    TFigures figures[2];
    int faster = 0, cheaper = 0;
    for (auto& node : nodes) Wrk(node.Http, route, 1);  // warm
    for (int round = 0; round < rounds; ++round) {
      double perSecond[2], cpu[2];
      // Alternate which node goes first.
      for (int k = 0; k < 2; ++k) {
        const int i = (round + k) % 2;
        if (idle > 0) std::this_thread::sleep_for(std::chrono::seconds(idle));  // cold: both nodes idle first
        const long before = CpuTicks(nodes[i].Process->Pid());
        const long requests = WrkRequests(Wrk(nodes[i].Http, route, seconds));
        const long ticks = CpuTicks(nodes[i].Process->Pid()) - before;
        perSecond[i] = static_cast<double>(requests) / seconds;
        cpu[i] = requests > 0 ? 1e6 * static_cast<double>(ticks) / tick / static_cast<double>(requests) : 0;
        figures[i].PerSecond.push_back(perSecond[i]);
        figures[i].CpuMicros.push_back(cpu[i]);
      }
      faster += perSecond[0] >= perSecond[1];
      cheaper += cpu[0] <= cpu[1];
    }
    std::printf("%-40s req/s %9.0f vs %9.0f (x%.3f, faster in %d of %d)   CPU/req %6.2f us vs %6.2f us (x%.3f, "
                "cheaper in %d of %d)\n",
                route.substr(0, 40).c_str(), Median(figures[0].PerSecond), Median(figures[1].PerSecond),
                Median(figures[0].PerSecond) / std::max(1.0, Median(figures[1].PerSecond)), faster, rounds,
                Median(figures[0].CpuMicros), Median(figures[1].CpuMicros),
                Median(figures[0].CpuMicros) / std::max(1e-9, Median(figures[1].CpuMicros)), cheaper, rounds);
    std::fflush(stdout);
  }
  // Futex calls per request: strace counts the node's calls while wrk runs.
  for (const auto& route : routes) {
    for (int i = 0; i < 2; ++i) {
      const std::string summary = "/tmp/veltra-bench-cheap-strace-" + std::to_string(::getpid());
      const pid_t pid = nodes[i].Process->Pid();
      const pid_t tracer = ::fork();
      if (tracer == 0) {
        const std::string target = std::to_string(pid);
        ::execlp("strace", "strace", "-qq", "-f", "-c", "-e", "trace=futex", "-o", summary.c_str(), "-p", target.c_str(),
                 static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      std::this_thread::sleep_for(1s);  // attached to every thread
      const long requests = WrkRequests(Wrk(nodes[i].Http, route, seconds));
      ::kill(tracer, SIGINT);
      ::waitpid(tracer, nullptr, 0);
      long calls = 0;
      std::ifstream in(summary);
      for (std::string line; std::getline(in, line);)
        if (line.find("futex") != std::string::npos) {
          std::istringstream words(line);
          std::string w;
          std::vector<std::string> parts;
          while (words >> w) parts.push_back(w);
          if (parts.size() >= 5) calls = std::atol(parts[3].c_str());
        }
      std::filesystem::remove(summary);
      std::printf("%-10s %-40s futex calls per request %.3f (%ld calls, %ld requests under strace)\n", names[i],
                  route.substr(0, 40).c_str(), requests > 0 ? static_cast<double>(calls) / requests : 0.0, calls,
                  requests);
      std::fflush(stdout);
    }
  }
  return 0;
}
