// Log throughput: lines per second through the global Log() into daily files (with the
// console echo going to /dev/null), beside a baseline that writes the same bytes with a
// plain buffered fwrite in the same run. Prints the ratio at the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "../tests/support/null_ui.h"
#include "common/app_intf.h"
#include "common/app_logs.h"

namespace {

using namespace veltra;

constexpr int64_t kLines = 2'000'000;  // fixed, so both sides write the same bytes
const std::string kText = "FCache.Update: block 1234567 applied, 12 records, 3 tokens";
constexpr size_t kBuffer = 64 * 1024;

// A console that writes each line to /dev/null through a buffered stream.
class TNullConsole : public test::TNullUI {
 public:
  TNullConsole() : FOut(std::fopen("/dev/null", "w")) { std::setvbuf(FOut, nullptr, _IOFBF, kBuffer); }
  ~TNullConsole() override { std::fclose(FOut); }
  void DoMessage(const std::string& AMessage) override {
    // The log calls this under its own lock, one line at a time.
    fwrite_unlocked(AMessage.data(), 1, AMessage.size(), FOut);
    fputc_unlocked('\n', FOut);
  }

 private:
  std::FILE* FOut;
};

std::filesystem::path MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltra-log-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// What the log writes for line n (the same length as the log's own lines).
std::string SampleLine(int64_t n) { return std::to_string(n) + "\t05.03.24 14:07:09.042 - " + kText + "\n"; }

void BM_Log(benchmark::State& state) {
  const auto folder = MakeFolder();
  SetUI(std::make_shared<TNullConsole>());
  auto log = std::make_shared<TLog>(TLogLevel::LOG_INFO, (folder / "logs").string());
  SetLogs(log);
  for (auto _ : state) Log(kText, TLevel::INFO);
  SetLogs(nullptr);
  log.reset();  // flushes and closes
  SetUI(nullptr);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(folder);
}

void BM_BaselineBufferedWrite(benchmark::State& state) {
  const auto folder = MakeFolder();
  std::FILE* f = std::fopen((folder / "baseline.log").c_str(), "a");
  std::setvbuf(f, nullptr, _IOFBF, kBuffer);
  // The same bytes as the log's lines: prepared outside the timed loop.
  std::string lines;
  for (int64_t n = 1; n <= 1000; ++n) lines += SampleLine(n * 1000);
  std::vector<std::string_view> views;
  for (size_t pos = 0; pos < lines.size();) {
    const size_t end = lines.find('\n', pos) + 1;
    views.emplace_back(lines.data() + pos, end - pos);
    pos = end;
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = views[i];
    std::fwrite(v.data(), 1, v.size(), f);
    if (++i == views.size()) i = 0;
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_BaselineBufferedWrite)
    ->Iterations(kLines)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Log)->Iterations(kLines)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kNanosecond);

// Keeps lines per second of each run to print the ratio.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      // The median of the repetitions: the machine may be shared and noisy.
      if (it != r.counters.end() && r.aggregate_name == "median")
        Rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double log = 0, base = 0;
  for (const auto& [name, rate] : reporter.Rates) {
    if (name.find("BM_Log") == 0) log = rate;
    if (name.find("BM_BaselineBufferedWrite") == 0) base = rate;
  }
  if (log > 0 && base > 0)
    std::printf(
        "median of 5 runs: log %.0f lines/s; baseline buffered write %.0f lines/s; log/baseline = %.2f (goal "
        ">= 0.50)\n",
        log, base, log / base);
  benchmark::Shutdown();
  return 0;
}
