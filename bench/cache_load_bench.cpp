// A start on a valid state file: the store of 1,000,000 mixed records of the rebuild
// benchmark (cache_bench_store.h) and the state file written for it. Each start runs in a
// process of its own (this program again, with --start <data folder>): it opens the store,
// then the state cache, which loads the file and applies no record. The times are printed
// beside the baseline of reading the same files sequentially (warm) in the same run, and the
// start's memory peak (VmHWM) beside the size of the started process (VmRSS).
//
// Environment: VELTRA_CACHE_BENCH_RECORDS overrides the record count.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cache_bench_store.h"
#include "storage/blockchain_cache.h"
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

// ---- the start, in the child process ------------------------------------------------------

int RunStart(const char* folder) {
  const size_t before = StatusBytes("VmRSS:");
  const auto start = Clock::now();
  TDatabase db(folder);
  db.Open();
  const double store = SecondsSince(start);
  const auto loadStart = Clock::now();
  TCache cache(&db);
  cache.Open();
  const double load = SecondsSince(loadStart);
  if (cache.CacheIndex() != static_cast<uint64_t>(db.Count()) || cache.Changed()) {
    std::fprintf(stderr, "the state file was not loaded as it is\n");
    return 1;
  }
  std::printf("%.6f %.6f %zu %zu %zu\n", store, load, before, StatusBytes("VmHWM:"), StatusBytes("VmRSS:"));
  std::fflush(stdout);
  // The shutdown is not part of the start.
  ::_exit(0);
}

// ---- the parent ---------------------------------------------------------------------------

struct TStart {
  double Store = 0, Load = 0;
  size_t Before = 0, Peak = 0, Started = 0;
};

std::string Self;
fs::path DataFolder;
std::vector<fs::path> StateFiles, AllFiles;

// Builds the store and its state file once.
class TBenchData {
 public:
  TBenchData() : FDir("veltra-cache-load") {
    DataFolder = FDir.Path / "data";
    const int64_t n = bench::RecordCount();
    {
      TDatabase db(DataFolder.string());
      db.Open();
      // The records carry stand-in signatures: the last is an icon, which is signed by
      // nobody, so that no check of the last record at the store's open turns on them.
      bench::WriteBenchStore(db, std::max<int64_t>(1, n - 1));
      db.AppendData({bench::PayloadOf(TIconData{})});
      TCache cache(&db);
      cache.SetWorkerCount(std::max(1u, std::thread::hardware_concurrency()));
      cache.Open();  // rebuilds the state and writes its file
    }
    for (const auto& entry : fs::directory_iterator(DataFolder)) {
      if (!entry.is_regular_file()) continue;
      AllFiles.push_back(entry.path());
      if (entry.path().filename().string().starts_with("cache")) StateFiles.push_back(entry.path());
    }
  }

 private:
  bench::TBenchDir FDir;
};

uint64_t ReadFiles(const std::vector<fs::path>& files) {
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  for (const fs::path& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Exception("cannot open " + path.string());
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
  }
  return total;
}

TStart RunChild() {
  const std::string command = "'" + Self + "' --start '" + DataFolder.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw Exception("cannot start " + Self);
  TStart s;
  const int fields = std::fscanf(pipe, "%lf %lf %zu %zu %zu", &s.Store, &s.Load, &s.Before, &s.Peak, &s.Started);
  if (::pclose(pipe) != 0 || fields != 5) throw Exception("the start failed");
  return s;
}

double BestRead[2] = {1e300, 1e300};  // the state file, every file of the store's folder
uint64_t ReadBytes[2] = {0, 0};
TStart BestStart{1e300, 1e300};
std::vector<TStart> Starts;

void ReadBaseline(benchmark::State& state, int slot, const std::vector<fs::path>& files) {
  ReadFiles(files);  // warm
  for (auto _ : state) {
    const auto start = Clock::now();
    ReadBytes[slot] = ReadFiles(files);
    const double seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
    BestRead[slot] = std::min(BestRead[slot], seconds);
  }
  state.counters["MB"] = static_cast<double>(ReadBytes[slot]) / 1e6;
}

void BM_ReadStateFileBaseline(benchmark::State& state) { ReadBaseline(state, 0, StateFiles); }
void BM_ReadAllFilesBaseline(benchmark::State& state) { ReadBaseline(state, 1, AllFiles); }

void BM_StartOnStateFile(benchmark::State& state) {
  for (auto _ : state) {
    const TStart s = RunChild();
    state.SetIterationTime(s.Store + s.Load);
    Starts.push_back(s);
    if (s.Store + s.Load < BestStart.Store + BestStart.Load) BestStart = s;
  }
  state.counters["load_ms"] = BestStart.Load * 1e3;
  state.counters["peak_MiB"] = static_cast<double>(BestStart.Peak) / 1048576.0;
  state.counters["started_MiB"] = static_cast<double>(BestStart.Started) / 1048576.0;
}

BENCHMARK(BM_ReadStateFileBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ReadAllFilesBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_StartOnStateFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  using namespace veltra;
  if (argc == 3 && std::string(argv[1]) == "--start") return RunStart(argv[2]);
  Self = fs::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("building a store of %lld records and its state file ...\n",
              static_cast<long long>(bench::RecordCount()));
  TBenchData data;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (BestRead[0] < 1e300 && BestRead[1] < 1e300 && !Starts.empty()) {
    const TStart& s = BestStart;
    const double mib = 1048576.0;
    std::printf("\nbaseline: read the state file (%.1f MB):          %7.1f ms\n", ReadBytes[0] / 1e6,
                BestRead[0] * 1e3);
    std::printf("baseline: read every file of the store (%.1f MB): %7.1f ms\n", ReadBytes[1] / 1e6,
                BestRead[1] * 1e3);
    std::printf("start (best of %zu): store open %.1f ms + state load %.1f ms = %.1f ms = %.1f x the read of every file\n",
                Starts.size(), s.Store * 1e3, s.Load * 1e3, (s.Store + s.Load) * 1e3,
                (s.Store + s.Load) / BestRead[1]);
    std::printf("state load alone: %.1f x the read of the state file\n", s.Load / BestRead[0]);
    std::printf("every start (store open + state load, ms):");
    for (const TStart& t : Starts) std::printf(" %.0f+%.0f", t.Store * 1e3, t.Load * 1e3);
    std::printf("\n");
    // The start whose peak stands highest above its started size.
    const TStart* worst = &Starts.front();
    for (const TStart& t : Starts)
      if (static_cast<double>(t.Peak) / t.Started > static_cast<double>(worst->Peak) / worst->Started) worst = &t;
    std::printf("memory: %.1f MiB before the start, peak %.1f MiB, started %.1f MiB: peak = %.2f x started "
                "(goal <= 1.3)\n",
                worst->Before / mib, worst->Peak / mib, worst->Started / mib,
                static_cast<double>(worst->Peak) / static_cast<double>(worst->Started));
  }
  return 0;
}
