// Transaction histories of the node core on a ledger of 1,000,000 transfers, each beside
// a plain read of the store measured in the same run:
// - the first page (20 rows) of the ledger history, and the first page of an address that
//   sends in every record: both need only the newest records, so they should cost no more
//   than reading the last 1000 records of the store (the baseline);
// - a page (20 rows) of an address with only 10 records in the whole ledger: the walk views
//   every record, beside reading every record of the store in chunks of 1000;
// - while such a full walk runs, the longest wait of another thread for the ledger (its
//   monitor is held for bounded steps only, not for the walk).
//
// The store is written straight through the record store (one signed transfer, varied
// cheaply: the views do not check signatures), then the node core opens it and builds its
// state once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/support/ledger_builders.h"
#include "bench_support.h"
#include "common/app_intf.h"
#include "common/app_paths.h"
#include "ledger/blockchain_types.h"
#include "node/app_core.h"
#include "storage/blockchain_core.h"
#include "storage/database_core.h"

namespace veltra {
namespace {

constexpr int64_t kRecords = 1000000;
constexpr int64_t kRareEvery = 100000;  // the rare address receives one record in this many
constexpr int64_t kBatch = 10000;
constexpr int64_t kBaselineRecords = 1000;

using TClock = std::chrono::steady_clock;

double MsSince(TClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(TClock::now() - t0).count();
}

struct TSetup {
  bench::TBenchDir Dir{"veltra-history-bench"};
  std::unique_ptr<TAppCore> Core;
  test::TAccount Sender{0x3001}, Busy{0x3002}, Rare{0x3003};

  TSetup() {
    SetProgramFolder(Dir.Path);
    std::ofstream(Dir.Path / "settings.ini")
        << "[http]\nenabled=n\n[miner]\nenabled=n\n[settings]\nauto_update=n\nlogs_level=none\n";
    auto t0 = TClock::now();
    {
      TDatabase db((Dir.Path / "data").string());
      db.Open();
      TTransfer t = test::TransferOf(1, Busy.Address, 1000, 10000);
      t.SenderAddress = Sender.Address;
      t.SignBy(Sender.Key);
      std::vector<TBytes> batch;
      batch.reserve(kBatch);
      // Record 0 mints the native coin: the views name the coin's ticker after it.
      const TBytes mint = test::MintRecord(Sender, test::GenesisSpec());
      batch.emplace_back(mint.begin() + RAW_LENGTH_SIZE, mint.end());
      for (int64_t i = 1; i < kRecords; ++i) {
        t.Data.No = static_cast<uint32_t>(i + 1);  // a new hash for every record
        t.Data.To = (i % kRareEvery == kRareEvery / 2) ? Rare.Address : Busy.Address;
        TBytes payload = TCode::BytesOf(TTransfer::TypeCode);
        const TBytes body = t.ToBytes();
        payload.insert(payload.end(), body.begin(), body.end());
        batch.push_back(std::move(payload));
        if (static_cast<int64_t>(batch.size()) == kBatch) {
          db.AppendData(batch);
          batch.clear();
        }
      }
    }
    std::fprintf(stderr, "store of %lld records written in %.0f ms\n", static_cast<long long>(kRecords),
                 MsSince(t0));
    t0 = TClock::now();
    Core = std::make_unique<TAppCore>();
    Core->Start();
    std::fprintf(stderr, "node core opened (state built) in %.0f ms\n", MsSince(t0));
    if (Core->RecordsCount() != kRecords) throw Exception("the store does not hold every record");
  }
  ~TSetup() {
    Core.reset();
    ReleaseAppInterfaces();
  }
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// The baseline: the last 1000 records of the store, as payloads.
void ReadLastRecords(TSetup& s) {
  auto records = s.Core->BlockchainCore().ReadData(kRecords - kBaselineRecords, kBaselineRecords);
  benchmark::DoNotOptimize(records);
}

// The best of a few runs of the baseline, in milliseconds.
double BaselineMs(TSetup& s) {
  double best = 1e300;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = TClock::now();
    ReadLastRecords(s);
    best = std::min(best, MsSince(t0));
  }
  return best;
}

// Reports the best page time and its ratio to the baseline.
template <typename Fn>
void RunAgainstBaseline(benchmark::State& state, Fn&& page) {
  TSetup& s = Setup();
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = TClock::now();
    page(s);
    best = std::min(best, MsSince(t0));
  }
  const double base = BaselineMs(s);
  state.counters["best_ms"] = best;
  state.counters["baseline_read_last_1000_ms"] = base;
  state.counters["x_baseline"] = best / base;
}

void BM_Baseline_ReadLast1000Records(benchmark::State& state) {
  TSetup& s = Setup();
  for (auto _ : state) ReadLastRecords(s);
}
BENCHMARK(BM_Baseline_ReadLast1000Records)->Unit(benchmark::kMillisecond);

void BM_LedgerHistory_FirstPage20(benchmark::State& state) {
  RunAgainstBaseline(state, [&](TSetup& s) {
    auto page = s.Core->GetLastTransactions(0, 20);
    if (page.size() != 20) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_LedgerHistory_FirstPage20)->Unit(benchmark::kMillisecond);

void BM_UserHistory_BusyAddress_FirstPage20(benchmark::State& state) {
  RunAgainstBaseline(state, [&](TSetup& s) {
    auto page = s.Core->GetUserLastTransactions(s.Sender.Address.ToString(), 0, 20, "VLT");
    if (page.size() != 20) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_UserHistory_BusyAddress_FirstPage20)->Unit(benchmark::kMillisecond);

void BM_Baseline_ReadWholeStoreIn1000s(benchmark::State& state) {
  TSetup& s = Setup();
  for (auto _ : state) {
    for (int64_t start = 0; start < kRecords; start += kBaselineRecords) {
      auto records = s.Core->BlockchainCore().ReadData(start, kBaselineRecords);
      benchmark::DoNotOptimize(records);
    }
  }
}
BENCHMARK(BM_Baseline_ReadWholeStoreIn1000s)->Unit(benchmark::kMillisecond)->Iterations(2);

// A page of an address with 10 records: the walk views the whole ledger. Meanwhile another
// thread keeps asking the ledger for its record count; its longest wait shows how long the
// ledger's monitor is held at a time.
// Asks the ledger for its record count every 200 us until done; returns the longest wait.
double LongestLedgerWait(TSetup& s, const std::atomic<bool>& done, int64_t& asks) {
  double longest = 0;
  while (!done.load()) {
    const auto t0 = TClock::now();
    benchmark::DoNotOptimize(s.Core->RecordsCount());
    longest = std::max(longest, MsSince(t0));
    ++asks;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return longest;
}

void BM_UserHistory_RareAddress_Page20(benchmark::State& state) {
  TSetup& s = Setup();
  const std::string rare = s.Rare.Address.ToString();
  double walkMs = 0, maxWaitMs = 0, idleMaxWaitMs = 0;
  int64_t asks = 0, idleAsks = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double wait = 0;
    std::thread asker([&] { wait = LongestLedgerWait(s, done, asks); });
    const auto t0 = TClock::now();
    auto page = s.Core->GetUserLastTransactions(rare, 0, 20, "VLT");
    walkMs = MsSince(t0);
    done = true;
    asker.join();
    maxWaitMs = std::max(maxWaitMs, wait);
    if (page.size() != kRecords / kRareEvery) state.SkipWithError("wrong page");

    // The same asking for as long, with no walk: what the machine alone costs.
    state.PauseTiming();
    std::atomic<bool> idleDone{false};
    std::thread idle([&] { wait = LongestLedgerWait(s, idleDone, idleAsks); });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(walkMs));
    idleDone = true;
    idle.join();
    idleMaxWaitMs = std::max(idleMaxWaitMs, wait);
    state.ResumeTiming();
  }
  state.counters["walk_ms"] = walkMs;
  state.counters["ledger_max_wait_ms"] = maxWaitMs;
  state.counters["ledger_asks"] = static_cast<double>(asks);
  state.counters["idle_max_wait_ms"] = idleMaxWaitMs;
  state.counters["idle_asks"] = static_cast<double>(idleAsks);
}
BENCHMARK(BM_UserHistory_RareAddress_Page20)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace veltra

BENCHMARK_MAIN();
