// Transaction histories of the node core on a ledger of 1,000,000 transfers, each beside
// a plain read of the store measured in the same run:
// - the first page (20 rows) of the ledger history, and the first page of an address that
//   sends in every record: both need only the newest records, so they should cost no more
//   than reading the last 1000 records of the store (the baseline);
// - a page (20 rows) of an address with only 10 records in the whole ledger: the walk views
//   every record, beside reading every record of the store in chunks of 1000;
// - that page beside reading the store's data files and scanning them for the address's 20
//   bytes (the least a history of a rare address must do); goal: within 3x;
// - while such a full walk runs, the longest wait of another thread for the ledger (its
//   monitor is held for bounded steps only, not for the walk);
// - a balance over HTTP (GET /coins/balance/byaddress, a short read of the ledger, by a
//   keep-alive client of the bench's own) while walks run back to back on two threads (a rare address's history and a ledger history that views every
//   record), its p50 and p99 beside the same requests with no walk; goal: p99 <= 20 ms.
//
// The store is written straight through the record store (one signed transfer, varied
// cheaply: the views do not check signatures), then the node core opens it and builds its
// state once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/support/ledger_builders.h"
#include "bench_support.h"
#include "http_client_support.h"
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
  std::shared_ptr<TAppCore> Core;
  uint16_t HttpPort = bench::FreeLoopbackPort();
  test::TAccount Sender{0x3001}, Busy{0x3002}, Rare{0x3003};

  TSetup() {
    SetProgramFolder(Dir.Path);
    bench::WriteApiOnlySettings(Dir.Path, HttpPort);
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
      const TBytes mint = test::MintRecord(Sender, test::GenesisMint());
      batch.emplace_back(mint.begin() + RAW_LENGTH_SIZE, mint.end());
      for (int64_t i = 1; i < kRecords; ++i) {
        t.Data.No = static_cast<uint32_t>(i + 1);  // a new hash for every record
        t.Data.To = (i % kRareEvery == kRareEvery / 2) ? Rare.Address : Busy.Address;
        // The last record of a batch may be the last of its data file, whose signature the
        // open checks.
        if (static_cast<int64_t>(batch.size()) + 1 == kBatch || i + 1 == kRecords) t.SignBy(Sender.Key);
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
    Core = std::make_shared<TAppCore>();
    SetAppCore(Core);
    Core->Start();
    Core->SetBlockchainSynchronized(true);  // no upstream node: the API answers all the same
    std::fprintf(stderr, "node core opened (state built) in %.0f ms\n", MsSince(t0));
    if (Core->RecordsCount() != kRecords) throw Exception("the store does not hold every record");
  }
  ~TSetup() {
    Core.reset();
    ReleaseAppInterfaces();  // stops and frees the core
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

// The baseline of a rare address's history: every data file of the store read in 1 MiB
// pieces and scanned for the address's 20 bytes. Returns the matches.
int64_t ReadAndScanStoreFiles(const std::filesystem::path& data, const TAddress& address) {
  int64_t found = 0;
  std::vector<char> buffer(1 << 20);
  const auto needle = address.Bytes();
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    std::ifstream in(entry.path(), std::ios::binary);
    uint32_t sign = 0;  // data files only: not the index, not the cache file
    if (!in.read(reinterpret_cast<char*>(&sign), sizeof(sign)) || sign != TFileHeader::DataSign) continue;
    size_t keep = 0;  // bytes of the previous piece kept, so a match across pieces is found
    while (in) {
      in.read(buffer.data() + keep, static_cast<std::streamsize>(buffer.size() - keep));
      const size_t n = keep + static_cast<size_t>(in.gcount());
      for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, needle[0], buffer.data() + n - p)));
           ++p)
        if (static_cast<size_t>(buffer.data() + n - p) >= needle.size() &&
            std::memcmp(p, needle.data(), needle.size()) == 0)
          ++found;
      keep = std::min<size_t>(n, needle.size() - 1);
      std::memmove(buffer.data(), buffer.data() + n - keep, keep);
    }
  }
  return found;
}

void BM_UserHistory_RareAddress_BesideStoreScan(benchmark::State& state) {
  TSetup& s = Setup();
  const std::string rare = s.Rare.Address.ToString();
  double walk = 1e300, scan = 1e300;
  for (auto _ : state) {
    auto t0 = TClock::now();
    auto page = s.Core->GetUserLastTransactions(rare, 0, 20, "VLT");
    walk = std::min(walk, MsSince(t0));
    if (page.size() != kRecords / kRareEvery) state.SkipWithError("wrong page");
    t0 = TClock::now();
    const int64_t found = ReadAndScanStoreFiles(s.Dir.Path / "data", s.Rare.Address);
    scan = std::min(scan, MsSince(t0));
    if (found < kRecords / kRareEvery) state.SkipWithError("the scan missed records");
  }
  state.counters["walk_ms"] = walk;
  state.counters["baseline_read_scan_files_ms"] = scan;
  state.counters["x_baseline"] = walk / scan;
}
BENCHMARK(BM_UserHistory_RareAddress_BesideStoreScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// Latencies of a balance (a short read of the ledger) on one keep-alive connection for the
// given time, sorted.
std::vector<double> BalanceLatencies(uint16_t port, const std::string& address, double seconds) {
  const std::string target = "/coins/balance/byaddress?address=" + address;
  bench::THttpClient client(port);
  std::vector<double> ms;
  const auto end = TClock::now() + std::chrono::duration<double>(seconds);
  while (TClock::now() < end) {
    const auto t0 = TClock::now();
    if (client.Request("GET", target) != 200) throw Exception("GET " + target + ": " + client.Body());
    ms.push_back(MsSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void BM_Balance_WhileWalksRun(benchmark::State& state) {
  TSetup& s = Setup();
  const std::string rare = s.Rare.Address.ToString();
  const std::string busyAddress = s.Busy.Address.ToString();
  constexpr double kSeconds = 5;
  for (auto _ : state) {
    const std::vector<double> idle = BalanceLatencies(s.HttpPort, busyAddress, kSeconds);
    std::atomic<bool> done{false};
    std::atomic<int64_t> walks{0};
    std::vector<std::thread> walkers;
    walkers.emplace_back([&] {
      while (!done) {
        benchmark::DoNotOptimize(s.Core->GetUserLastTransactions(rare, 0, 20, "VLT"));
        ++walks;
      }
    });
    walkers.emplace_back([&] {
      while (!done) {
        benchmark::DoNotOptimize(s.Core->GetLastTransactions(kRecords, 20));  // views every record
        ++walks;
      }
    });
    const std::vector<double> busy = BalanceLatencies(s.HttpPort, busyAddress, kSeconds);
    done = true;
    for (auto& w : walkers) w.join();
    state.counters["walks"] = static_cast<double>(walks.load());
    state.counters["requests"] = static_cast<double>(busy.size());
    state.counters["p50_ms"] = Percentile(busy, 0.50);
    state.counters["p99_ms"] = Percentile(busy, 0.99);
    state.counters["max_ms"] = busy.empty() ? 0 : busy.back();
    state.counters["baseline_requests"] = static_cast<double>(idle.size());
    state.counters["baseline_p50_ms"] = Percentile(idle, 0.50);
    state.counters["baseline_p99_ms"] = Percentile(idle, 0.99);
  }
}
BENCHMARK(BM_Balance_WhileWalksRun)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace veltra

BENCHMARK_MAIN();
