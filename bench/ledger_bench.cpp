// Reading, hashing and checking a batch of 10,000 signed transfers, beside the bare
// libsecp256k1 recovery of the same signatures, one thread. Each is timed alone, and once
// more interleaved in short runs of records, so that a busy machine slows both alike; the
// last line prints the ratio of the interleaved sums. The goal is at most 1.15.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "crypto/crypto_ethereum_signer.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"

namespace {

using namespace veltra;

constexpr size_t kTransfers = 10000;

struct TFixture {
  TBytes Batch;
  // For the bare recovery: the ECDSA message digest (Keccak-256 of DataHash) and the
  // 65-byte signature of every transfer.
  std::vector<std::array<uint8_t, 32>> Digests;
  std::vector<TSign> Signs;
};

const TFixture& Fixture() {
  static const TFixture fixture = [] {
    TFixture f;
    const TPrivateKey key("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
    const TAddress sender = key.PublicKey().Address();
    f.Batch.reserve(kTransfers * 166);
    for (size_t i = 0; i < kTransfers; ++i) {
      TTransfer t;
      t.SenderAddress = sender;
      t.Data.No = static_cast<uint32_t>(i + 1);
      t.Data.To.Data[0] = static_cast<uint8_t>(i);
      t.Data.To.Data[1] = static_cast<uint8_t>(i >> 8);
      t.Data.Amount = 100000000 + i;
      t.Data.Fee = 100000;
      t.Date = 1700000000000 + static_cast<int64_t>(i);
      t.SignBy(key);
      const TBytes raw = ToRawRecord(t);
      f.Batch.insert(f.Batch.end(), raw.begin(), raw.end());
      std::array<uint8_t, 32> digest;
      Keccak256(t.DataHash().Bytes(), *reinterpret_cast<uint8_t(*)[32]>(digest.data()));
      f.Digests.push_back(digest);
      f.Signs.push_back(t.Sign);
    }
    return f;
  }();
  return fixture;
}

// One step of the baseline: recover the public key of transfer i, nothing else.
inline void RecoverStep(const secp256k1_context* ctx, const TFixture& f, size_t i, benchmark::State& state) {
  secp256k1_pubkey pubkey;
  if (!bench::RawRecover(ctx, f.Signs[i].Data, f.Digests[i].data(), pubkey))
    state.SkipWithError("recovery failed");
  benchmark::DoNotOptimize(pubkey);
}

// One step of the node's walk: the transfer of a record, its transaction hash and the
// check of its signature against the sender.
inline void LedgerStep(const TRawRecord& record) {
  const TTransfer t = TTransfer::From(record.Body);
  benchmark::DoNotOptimize(t.Hash());
  t.CheckSign();
}

// Baseline: parse the compact signature and recover the public key, nothing else.
void BM_RawSecp256k1Recover(benchmark::State& state) {
  const TFixture& f = Fixture();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  for (auto _ : state) {
    for (size_t i = 0; i < kTransfers; ++i) RecoverStep(ctx, f, i, state);
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfers));
}

// The node's walk: read every raw record, take the transfer, its transaction hash, and
// check its signature against the sender.
void BM_LedgerReadHashCheck(benchmark::State& state) {
  const TFixture& f = Fixture();
  for (auto _ : state) {
    TRawBatchReader reader(f.Batch);
    TRawRecord record;
    size_t count = 0;
    while (reader.Next(record)) {
      LedgerStep(record);
      ++count;
    }
    if (count != kTransfers) state.SkipWithError("wrong record count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfers));
}

// Both walks over the same records, alternating in runs of kChunk records (long enough
// for each to run with warm caches, short enough that load on the machine hits both
// alike), each timed on its own.
constexpr size_t kChunk = 50;

void BM_Interleaved(benchmark::State& state) {
  using TClock = std::chrono::steady_clock;
  const TFixture& f = Fixture();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  TClock::duration ledgerTime{}, rawTime{};
  for (auto _ : state) {
    TRawBatchReader reader(f.Batch);
    TRawRecord record;
    for (size_t first = 0; first < kTransfers; first += kChunk) {
      const size_t last = std::min(first + kChunk, kTransfers);
      const auto t0 = TClock::now();
      for (size_t i = first; i < last; ++i) {
        if (!reader.Next(record)) state.SkipWithError("wrong record count");
        LedgerStep(record);
      }
      const auto t1 = TClock::now();
      for (size_t i = first; i < last; ++i) RecoverStep(ctx, f, i, state);
      const auto t2 = TClock::now();
      ledgerTime += t1 - t0;
      rawTime += t2 - t1;
    }
  }
  secp256k1_context_destroy(ctx);
  const double n = static_cast<double>(state.iterations());
  state.counters["ledger_ms"] = std::chrono::duration<double, std::milli>(ledgerTime).count() / n;
  state.counters["raw_ms"] = std::chrono::duration<double, std::milli>(rawTime).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(ledgerTime) / std::chrono::duration<double>(rawTime);
}

BENCHMARK(BM_RawSecp256k1Recover)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LedgerReadHashCheck)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Keeps the counters of the interleaved run for the ratio line.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_name.function_name == "BM_Interleaved" && run.counters.count("ratio")) Interleaved = run;
  }
  std::optional<Run> Interleaved;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture();  // build and sign the batch outside the timings
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.Interleaved) {
    const auto& c = reporter.Interleaved->counters;
    std::printf(
        "10,000 transfers, interleaved: read+hash+check %.2f ms, bare libsecp256k1 recovery %.2f ms, "
        "ratio %.3f (goal <= 1.15)\n",
        c.at("ledger_ms").value, c.at("raw_ms").value, c.at("ratio").value);
  }
  benchmark::Shutdown();
  return 0;
}
