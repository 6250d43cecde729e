// Rebuilding the state cache from a store of 1,000,000 mixed records (cache_bench_store.h;
// the burns of the tokens minted so far once cost more with every token), beside the
// baseline of reading the same store and computing every record's transaction hash on one
// thread. The rebuild hashes on every core and applies in record order; it is
// also run on one thread for comparison. Reports the memory the state holds per address.
//
// Environment: VELTRA_CACHE_BENCH_RECORDS overrides the record count.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "cache_bench_store.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_cache.h"
#include "storage/database_core.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using bench::RecordCount;

// The store, built once for the whole run.
class TBenchStore {
 public:
  TBenchStore() : FPath(fs::temp_directory_path() / ("veltra-cache-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(FPath);
    FDb = std::make_unique<TDatabase>((FPath / "data").string());
    FDb->Open();
    bench::WriteBenchStore(*FDb, bench::RecordCount());
  }

  ~TBenchStore() {
    FDb.reset();
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }

  TDatabase& Db() { return *FDb; }

 private:
  fs::path FPath;
  std::unique_ptr<TDatabase> FDb;
};

TBenchStore& Store() {
  static TBenchStore store;
  return store;
}

// The transaction hash of one record, as a verifying walk computes it.
THashValue HashOfRecord(std::span<const uint8_t> data) {
  const TPayload payload = ReadPayload(data);
  THashValue hash{};
  VisitSignedRecord(payload.TypeCode, payload.Body, [&](const auto& record) {
    if constexpr (HasTxHash<std::remove_cvref_t<decltype(record)>>)
      hash = record.Hash();
    else
      hash = record.Data.Hash;  // a block
  });
  return hash;
}

double BestSeconds[3] = {1e300, 1e300, 1e300};  // baseline, rebuild all cores, rebuild one thread

void Note(int slot, double seconds) { BestSeconds[slot] = std::min(BestSeconds[slot], seconds); }

void BM_ReadAndHashBaseline(benchmark::State& state) {
  TDatabase& db = Store().Db();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint8_t mix = 0;
    const int64_t count = db.Count();
    for (int64_t i = 0; i < count; i += TCache::UpdateChunkSize) {
      const std::vector<TBytes> records = db.ReadData(i, std::min(TCache::UpdateChunkSize, count - i));
      for (const TBytes& record : records) mix ^= HashOfRecord(record).Data[0];
    }
    benchmark::DoNotOptimize(mix);
    Note(0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["records"] = static_cast<double>(db.Count());
  state.counters["records_per_s"] = static_cast<double>(db.Count()) / BestSeconds[0];
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void Rebuild(benchmark::State& state, unsigned workers, int slot) {
  TDatabase& db = Store().Db();
  for (auto _ : state) {
    const size_t before = ResidentBytes();
    // Never opened, so its destruction writes no cache file.
    TCache cache(&db);
    cache.SetWorkerCount(workers);
    const auto start = std::chrono::steady_clock::now();
    cache.Update();
    Note(slot, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const size_t after = ResidentBytes();
    state.PauseTiming();
    std::unordered_set<TAddress> addresses;
    for (const auto& slotRef : cache.Balances()) addresses.insert(slotRef.Key.Address);
    for (const auto& slotRef : cache.Assets()) addresses.insert(slotRef.Key);
    const double held =
        static_cast<double>(cache.Balances().Capacity()) * sizeof(TCache::TBalancesCache::TItem) +
        static_cast<double>(cache.Assets().Capacity()) * sizeof(TCache::TAssetsCache::TItem);
    state.counters["records_per_s"] = static_cast<double>(db.Count()) / BestSeconds[slot];
    state.counters["addresses"] = static_cast<double>(addresses.size());
    state.counters["state_bytes_per_address"] = held / static_cast<double>(addresses.size());
    state.counters["rss_bytes_per_address"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(addresses.size());
    state.counters["hashes_held_MB"] =
        static_cast<double>(cache.Hashes().Capacity()) * sizeof(TCache::THashesCache::TItem) / 1e6;
    state.ResumeTiming();
  }
}

void BM_RebuildAllCores(benchmark::State& state) {
  Rebuild(state, std::max(1u, std::thread::hardware_concurrency()), 1);
}
void BM_RebuildOneThread(benchmark::State& state) { Rebuild(state, 1, 2); }

BENCHMARK(BM_ReadAndHashBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RebuildAllCores)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RebuildOneThread)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("building a store of %lld records ...\n", static_cast<long long>(veltra::RecordCount()));
  veltra::Store();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using veltra::BestSeconds;
  if (BestSeconds[0] < 1e300 && BestSeconds[1] < 1e300) {
    std::printf("\nbaseline (read + hash every record, 1 thread): %.3f s\n", BestSeconds[0]);
    std::printf("rebuild, %u threads hashing:                  %.3f s  = %.2f x baseline (goal <= 1.5)\n",
                std::max(1u, std::thread::hardware_concurrency()), BestSeconds[1],
                BestSeconds[1] / BestSeconds[0]);
    if (BestSeconds[2] < 1e300)
      std::printf("rebuild, 1 thread:                             %.3f s  = %.2f x baseline\n",
                  BestSeconds[2], BestSeconds[2] / BestSeconds[0]);
  }
  return 0;
}
