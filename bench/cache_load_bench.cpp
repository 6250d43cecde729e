// The node's start on a store of 1,000,000 mixed records (the rebuild benchmark's store,
// cache_bench_store.h): the ledger's construction (TBlockchainCore), which opens the store
// with its record check, loads the saved state or replays the store, mends the store and
// saves the state. Each start runs in a process of its own (a build of this program, with
// --start <folder>), in three kinds:
//
//   cold    on the saved state, after an idle pause (--idle, default 10 s): the memory the
//           last process freed has gone cold (a virtual machine may have handed it back to
//           its host) and is taken fresh;
//   warm    on the saved state, right after another start;
//   replay  without a state file: the state is rebuilt from every record and saved.
//
// Builds of other commits (--compare=<label>=<their bench_cache_load>) start on the same
// store, their starts interleaved with this build's (A B A B ...), --rounds of each kind
// each, each round beginning with the next build. Every start reports its time, its
// processor time (user and kernel), its memory peak (VmHWM) and its size once started
// (VmRSS, the steady size).
//
// Environment: VELTRA_CACHE_BENCH_RECORDS overrides the record count.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cache_bench_store.h"
#include "storage/blockchain_cache.h"
#include "storage/blockchain_core.h"
#include "storage/database_core.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// ---- the start, in the child process ------------------------------------------------------

int RunStart(const char* folder) {
  const size_t before = StatusBytes("VmRSS:");
  const auto start = Clock::now();
  TBlockchainCore core(folder);
  const double seconds = SecondsSince(start);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %.6f %.6f %zu %zu %zu %lld\n", seconds, Seconds(usage.ru_utime), Seconds(usage.ru_stime), before,
              StatusBytes("VmHWM:"), StatusBytes("VmRSS:"), static_cast<long long>(core.RecordsCount()));
  std::fflush(stdout);
  // The shutdown is not part of the start.
  ::_exit(0);
}

// ---- the parent ---------------------------------------------------------------------------

struct TStart {
  double Seconds = 0, User = 0, System = 0;
  size_t Before = 0, Peak = 0, Steady = 0;
};

enum TKind { Cold, Warm, Replay, KindCount };
constexpr const char* KindNames[KindCount] = {"cold", "warm", "replay"};

struct TProgram {
  std::string Label, Path;
  std::vector<TStart> Starts[KindCount];
};

// Builds the store and its state file once, in <folder>/data.
class TBenchData {
 public:
  TBenchData() : FDir("veltra-cache-load") {
    const fs::path data = FDir.Path / "data";
    TDatabase db(data.string());
    db.Open();
    // The records carry stand-in signatures: the last is an icon, which is signed by
    // nobody, so that no check of the last record at the store's open turns on them.
    bench::WriteBenchStore(db, std::max<int64_t>(1, bench::RecordCount() - 1));
    db.AppendData({bench::PayloadOf(TIconData{})});
    TCache cache(&db);
    cache.SetWorkerCount(std::max(1u, std::thread::hardware_concurrency()));
    cache.Open();  // rebuilds the state and writes its file
  }
  fs::path Folder() const { return FDir.Path; }
  fs::path DataFolder() const { return FDir.Path / "data"; }

 private:
  bench::TBenchDir FDir;
};

void RemoveStateFiles(const fs::path& data) {
  std::vector<fs::path> states;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("cache")) states.push_back(entry.path());
  for (const fs::path& path : states) fs::remove(path);
}

TStart RunChild(const TProgram& program, const fs::path& folder) {
  const std::string command = "'" + program.Path + "' --start '" + folder.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw Exception("cannot start " + program.Path);
  TStart s;
  long long records = 0;
  const int fields = std::fscanf(pipe, "%lf %lf %lf %zu %zu %zu %lld", &s.Seconds, &s.User, &s.System, &s.Before,
                                 &s.Peak, &s.Steady, &records);
  if (::pclose(pipe) != 0 || fields != 7 || records != bench::RecordCount())
    throw Exception("the start of " + program.Label + " failed");
  return s;
}

double ReadEveryFile(const fs::path& data) {
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  for (const auto& entry : fs::directory_iterator(data)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Exception("cannot open " + entry.path().string());
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return SecondsSince(start);
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void Report(const std::vector<TProgram>& programs) {
  const double mib = 1048576.0;
  std::printf("\n%-12s %-7s %5s %8s %8s %8s %8s %8s %10s %10s %6s\n", "build", "start", "runs", "min s", "median",
              "max s", "user s", "sys s", "peak MiB", "steady MiB", "peak/steady");
  for (int kind = 0; kind < KindCount; ++kind)
    for (const TProgram& p : programs) {
      const std::vector<TStart>& starts = p.Starts[kind];
      if (starts.empty()) continue;
      std::vector<double> seconds, user, system;
      const TStart* worst = &starts.front();  // the start of highest peak over its steady size
      for (const TStart& s : starts) {
        seconds.push_back(s.Seconds);
        user.push_back(s.User);
        system.push_back(s.System);
        if (static_cast<double>(s.Peak) / s.Steady > static_cast<double>(worst->Peak) / worst->Steady) worst = &s;
      }
      std::printf("%-12s %-7s %5zu %8.3f %8.3f %8.3f %8.3f %8.3f %10.1f %10.1f %6.2f\n", p.Label.c_str(),
                  KindNames[kind], starts.size(), Quantile(seconds, 0), Quantile(seconds, 0.5), Quantile(seconds, 1),
                  Quantile(user, 0.5), Quantile(system, 0.5), worst->Peak / mib, worst->Steady / mib,
                  static_cast<double>(worst->Peak) / static_cast<double>(worst->Steady));
    }
  std::printf("(user s, sys s: medians; peak and steady: the start of highest peak over its steady size)\n");
  for (int kind = 0; kind < KindCount; ++kind)
    for (const TProgram& p : programs) {
      if (p.Starts[kind].empty()) continue;
      std::printf("%s %s, each start (s):", p.Label.c_str(), KindNames[kind]);
      for (const TStart& s : p.Starts[kind]) std::printf(" %.3f", s.Seconds);
      std::printf("\n");
    }
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_cache_load [--rounds=N] [--idle=SECONDS] [--label=NAME] [--kinds=cold,warm,replay]\n"
               "                        [--compare=LABEL=PATH ...]\n"
               "  PATH: another build of this program; its starts are interleaved with this one's\n");
  return 2;
}

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  using namespace veltra;
  if (argc == 3 && std::string(argv[1]) == "--start") return RunStart(argv[2]);
  int rounds = 10;
  double idle = 10;
  bool wanted[KindCount] = {true, true, true};
  std::vector<TProgram> programs(1);
  programs[0].Label = "this";
  programs[0].Path = fs::read_symlink("/proc/self/exe").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&arg](const std::string& flag) { return arg.substr(flag.size()); };
    if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(value("--rounds=").c_str()));
    } else if (arg.starts_with("--idle=")) {
      idle = std::max(0.0, std::atof(value("--idle=").c_str()));
    } else if (arg.starts_with("--label=")) {
      programs[0].Label = value("--label=");
    } else if (arg.starts_with("--kinds=")) {
      const std::string kinds = "," + value("--kinds=") + ",";
      for (int kind = 0; kind < KindCount; ++kind)
        wanted[kind] = kinds.find("," + std::string(KindNames[kind]) + ",") != std::string::npos;
    } else if (arg.starts_with("--compare=")) {
      const std::string comparison = value("--compare=");
      const size_t eq = comparison.find('=');
      if (eq == std::string::npos) return Usage();
      programs.push_back(TProgram{comparison.substr(0, eq), comparison.substr(eq + 1), {}});
    } else {
      return Usage();
    }
  }
  std::printf("building a store of %lld records and its state file ...\n",
              static_cast<long long>(bench::RecordCount()));
  std::fflush(stdout);
  TBenchData data;
  uintmax_t stateBytes = 0, allBytes = 0;
  for (const auto& entry : fs::directory_iterator(data.DataFolder())) {
    allBytes += entry.file_size();
    if (entry.path().filename().string().starts_with("cache")) stateBytes += entry.file_size();
  }
  std::printf("store folder %.1f MB (state file %.1f MB); read every file (warm): %.1f ms\n", allBytes / 1e6,
              stateBytes / 1e6, ReadEveryFile(data.DataFolder()) * 1e3);
  // One start of each build first, not counted: its program and the store's files in the
  // page cache.
  for (const TProgram& p : programs) RunChild(p, data.Folder());
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d of %d ...\n", round + 1, rounds);
    std::fflush(stdout);
    // Each round begins with the next build, so that none always follows the same one.
    std::vector<TProgram*> order;
    for (size_t k = 0; k < programs.size(); ++k) order.push_back(&programs[(k + round) % programs.size()]);
    if (wanted[Cold])
      for (TProgram* p : order) {
        std::this_thread::sleep_for(std::chrono::duration<double>(idle));
        p->Starts[Cold].push_back(RunChild(*p, data.Folder()));
      }
    if (wanted[Warm]) {
      RunChild(*order.back(), data.Folder());  // the first warm start follows a start too
      for (TProgram* p : order) p->Starts[Warm].push_back(RunChild(*p, data.Folder()));
    }
    if (wanted[Replay])
      for (TProgram* p : order) {
        RemoveStateFiles(data.DataFolder());
        p->Starts[Replay].push_back(RunChild(*p, data.Folder()));  // saves the state again
      }
  }
  Report(programs);
  return 0;
}
