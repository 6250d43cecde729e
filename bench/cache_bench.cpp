// Rebuilding the state cache from a store of 1,000,000 mixed records (mostly transfers; a
// new token every 200 records and burns of the tokens minted so far, whose cost once grew
// with the number of tokens),
// beside the baseline of reading the same store and computing every record's transaction
// hash on one thread. The rebuild hashes on every core and applies in record order; it is
// also run on one thread for comparison. Reports the memory the state holds per address.
//
// Environment: VELTRA_CACHE_BENCH_RECORDS overrides the record count.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "../tests/support/ledger_builders.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_cache.h"
#include "storage/database_core.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using test::BlockOf;
using test::BurnOf;
using test::MigrateOf;
using test::RewardTo;
using test::SentBy;
using test::StakeOf;
using test::TransferOf;
using test::Validate40Of;
using test::Validate40x4Of;
using test::ValidateOf;

TAddress AddressOf(uint32_t n) {
  TAddress a;
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < sizeof(a.Data); ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    a.Data[i] = static_cast<uint8_t>(x >> 56);
  }
  return a;
}

// Stands in for a signature: records of different senders with equal data hash apart.
template <typename R>
R Signed(R record, int64_t i) {
  std::memcpy(record.Sign.Data, &i, sizeof(i));
  record.Sign.Data[64] = 27;
  return record;
}

template <typename R>
TBytes PayloadOf(const R& record) {
  TBytes p;
  TCode::Append(p, R::TypeCode);
  const TBytes body = record.ToBytes();
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

int64_t RecordCount() {
  if (const char* text = std::getenv("VELTRA_CACHE_BENCH_RECORDS"))
    return std::max<int64_t>(1, std::atoll(text));
  return 1000000;
}

constexpr uint32_t Senders = 2000;
constexpr uint32_t Recipients = 200000;
constexpr int64_t TokenEvery = 200;  // a mint of a new token among this many records

// The store, built once for the whole run.
class TBenchStore {
 public:
  TBenchStore() : FPath(fs::temp_directory_path() / ("veltra-cache-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(FPath);
    FDb = std::make_unique<TDatabase>((FPath / "data").string());
    FDb->Open();
    const int64_t n = RecordCount();
    std::vector<uint32_t> no(Senders + 1, 0);
    std::vector<TBytes> batch;
    TMint genesis;
    genesis.SenderAddress = AddressOf(0);
    genesis.Name = "Veltra";
    genesis.Ticker = "VLT";
    genesis.Digits = 8;
    genesis.Amount = 1000000000000000000ull;
    batch.push_back(PayloadOf(genesis));
    uint64_t rng = 12345;
    auto next = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      return rng;
    };
    std::vector<uint64_t> tokenIds;  // one new token every TokenEvery records
    for (int64_t i = 1; i < n; ++i) {
      const uint32_t s = static_cast<uint32_t>(next() % Senders) + 1;
      const TAddress sender = AddressOf(s);
      if (i % TokenEvery == 0) {
        TMint mint;
        mint.SenderAddress = sender;
        mint.No = ++no[s];
        mint.Name = "Token " + std::to_string(i);
        mint.Ticker = "T" + std::to_string(i);
        mint.Digits = 2;
        mint.Amount = 1000000;
        mint.Date = 1700000000000 + i;
        batch.push_back(PayloadOf(Signed(mint, i)));
        tokenIds.push_back(static_cast<uint64_t>(i));
        continue;
      }
      const TAddress to = AddressOf(Senders + 1 + static_cast<uint32_t>(next() % Recipients));
      const uint64_t kind = next() % 100;
      const TUnixTimestamp date = 1700000000000 + i;
      if (kind < 85) {
        const uint32_t number = ++no[s];
        const TTransfer t = TransferOf(number, to, 1 + next() % 1000, 10000);
        batch.push_back(PayloadOf(Signed(SentBy(t, sender, date), i)));
      } else if (kind < 90) {
        batch.push_back(PayloadOf(Signed(SentBy(StakeOf(++no[s], 100, 10000), sender, date), i)));
      } else if (kind < 93) {
        const uint32_t number = ++no[s];
        std::array<TValidateReward, 4> rewards;
        for (auto& r : rewards)
          r = RewardTo(AddressOf(Senders + 1 + static_cast<uint32_t>(next() % Recipients)), 5);
        batch.push_back(PayloadOf(Signed(SentBy(Validate40x4Of(number, {}, rewards), sender, date), i)));
      } else if (kind < 95) {
        batch.push_back(PayloadOf(Signed(SentBy(ValidateOf(++no[s], {}, 7), sender, date), i)));
      } else if (kind < 97) {
        batch.push_back(
            PayloadOf(Signed(SentBy(Validate40Of(++no[s], {}, RewardTo(to, 3)), sender, date), i)));
      } else if (kind < 98) {
        TBlockData d;
        std::memcpy(d.Hash.Data, &i, sizeof(i));
        d.Hash.Data[31] = 0xB1;
        d.IndexTo = static_cast<uint64_t>(i - 1);
        d.Reward = 100;
        batch.push_back(PayloadOf(SentBy(BlockOf(d), sender, date)));
      } else if (kind < 99) {
        batch.push_back(PayloadOf(Signed(SentBy(MigrateOf(++no[s], to, 1), sender, date), i)));
      } else if (!tokenIds.empty() && next() % 4 != 0) {
        const uint64_t token = tokenIds[next() % tokenIds.size()];
        batch.push_back(PayloadOf(Signed(SentBy(BurnOf(++no[s], token, 1, 10000), sender, date), i)));
      } else {
        batch.push_back(PayloadOf(TIconData{}));
      }
      if (batch.size() == 10000) {
        FDb->AppendData(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) FDb->AppendData(batch);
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
