// DoValidation of a batch of 10,000 signed transfers (signatures recovered on all cores)
// beside the raw libsecp256k1 recovery of the same 10,000 signatures on one thread, in the
// same run. Goal: validation rate >= 0.7 x cores x the single-thread recovery rate.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/support/ledger_builders.h"
#include "bench_support.h"
#include "common/app_paths.h"
#include "crypto/crypto_ethereum_signer.h"
#include "storage/blockchain_core.h"

namespace veltra {
namespace {

constexpr int kTransfers = 10000;

// Shared fixture: a ledger in a scratch folder where the sender holds funds, the serialized batch
// of signed transfers, and, for each transfer at the same index, the digest and signature the raw
// benchmarks recover from.
struct TSetup {
  bench::TBenchDir Dir{"veltra-validation-bench"};
  std::unique_ptr<TBlockchainCore> Core;
  TBytes Batch;
  // The raw recovery inputs: the signed message digest and the signature of each transfer.
  std::vector<std::array<uint8_t, 32>> Messages;
  std::vector<TSign> Signs;

  // The mint and the funding transfer must be applied before the batch is built, so that
  // DoValidation sees a sender whose balance covers every transfer in the batch.
  TSetup() {
    SetProgramFolder(Dir.Path);
    Core = std::make_unique<TBlockchainCore>(Dir.Path.string());
    const test::TAccount owner(0x2001), sender(0x2002), receiver(0x2003);
    Core->DoTransaction(test::MintRecord(owner, test::GenesisMint()));
    Core->DoTransaction(test::TransferRecord(owner, 1, sender.Address, 100000000000000ULL));

    Batch.reserve(kTransfers * 166);
    // Each transfer is numbered i + 1, so all 10,000 records differ even though sender, receiver
    // and amounts repeat.
    for (int i = 0; i < kTransfers; ++i) {
      TTransfer t = test::TransferOf(static_cast<uint32_t>(i + 1), receiver.Address, 1000, 10000);
      t.SenderAddress = sender.Address;
      t.SignBy(sender.Key);
      test::Append(Batch, ToRawRecord(t));
      // The raw recovery input is the Keccak-256 of the transfer's data hash, kept beside its
      // signature so both benchmarks recover exactly the same 10,000 signatures.
      const THashValue dataHash = t.DataHash();
      std::array<uint8_t, 32> msg{};
      uint8_t digest[32];
      Keccak256(dataHash.Bytes(), digest);
      std::copy(digest, digest + 32, msg.begin());
      Messages.push_back(msg);
      Signs.push_back(t.Sign);
    }
  }
};

// The function-local static builds the fixture once for all three benchmarks; main calls this
// before running them, so ledger setup and signing stay out of every timing.
TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// Each rate comes from the last run of its benchmark and is read by main; it stays 0 when a filter
// skips that benchmark.
double gRawRate = 0;         // recoveries per second, one thread
double gValidationRate = 0;  // records per second, DoValidation
double gRawAllRate = 0;      // recoveries per second, one thread per core

bool RawRecover(const secp256k1_context* ctx, const TSetup& s, int i) {
  secp256k1_pubkey pub;
  const bool ok = bench::RawRecover(ctx, s.Signs[i].Data, s.Messages[i].data(), pub);
  benchmark::DoNotOptimize(pub);
  return ok;
}

// Only the recovery loop is timed, and seconds sums wall time over iterations, so rate = items /
// seconds; for example, 3 iterations in 1.5 s give 30,000 / 1.5 = 20,000 recoveries/s.
void BM_RawRecoverySingleThread(benchmark::State& state) {
  TSetup& s = Setup();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  int64_t items = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTransfers; ++i) benchmark::DoNotOptimize(RawRecover(ctx, s, i));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    items += kTransfers;
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(items);
  gRawRate = static_cast<double>(items) / seconds;
}
BENCHMARK(BM_RawRecoverySingleThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The machine's own ceiling in this run: the same recoveries split over one thread per core.
void BM_RawRecoveryAllCores(benchmark::State& state) {
  TSetup& s = Setup();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // hardware_concurrency may report 0, so at least one worker is used.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t items = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The counter is reset on every iteration, and workers claim blocks of 16 indices; a claim of
    // 9984 covers 9984..9999, and the next claim of 10000 ends that worker.
    std::atomic<int> next{0};
    auto worker = [&] {
      for (;;) {
        const int first = next.fetch_add(16, std::memory_order_relaxed);
        if (first >= kTransfers) return;
        for (int i = first; i < std::min(kTransfers, first + 16); ++i)
          benchmark::DoNotOptimize(RawRecover(ctx, s, i));
      }
    };
    std::vector<std::jthread> threads;
    // Starting cores - 1 threads and then working on the calling thread gives one worker per core.
    for (int t = 1; t < cores; ++t) threads.emplace_back(worker);
    worker();
    // Clearing the jthreads joins them, so the clock stops only after every recovery has finished.
    threads.clear();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    items += kTransfers;
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(items);
  gRawAllRate = static_cast<double>(items) / seconds;
}
BENCHMARK(BM_RawRecoveryAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DoValidationAllCores(benchmark::State& state) {
  TSetup& s = Setup();
  int64_t items = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The same batch is passed to DoValidation on each iteration, and each call counts as 10,000
    // records.
    benchmark::DoNotOptimize(s.Core->DoValidation(s.Batch));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    items += kTransfers;
  }
  state.SetItemsProcessed(items);
  gValidationRate = static_cast<double>(items) / seconds;
}
BENCHMARK(BM_DoValidationAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  veltra::Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The ratio is printed only when both rates were measured; for example, 8 cores, 20,000 raw/s
  // and 120,000 records/s give 120,000 / 160,000 = 0.75, which meets the 0.70 goal.
  if (veltra::gRawRate > 0 && veltra::gValidationRate > 0) {
    const double ratio = veltra::gValidationRate / (cores * veltra::gRawRate);
    std::printf(
        "\nraw recovery, 1 thread: %.0f/s; DoValidation of %d transfers: %.0f records/s on %u cores\n"
        "validation / (cores x raw) = %.2f (goal >= 0.70)\n"
        "raw recovery on all cores: %.0f/s = %.2f x cores x raw (what this machine gave in this run)\n",
        veltra::gRawRate, veltra::kTransfers, veltra::gValidationRate, cores, ratio, veltra::gRawAllRate,
        veltra::gRawAllRate / (cores * veltra::gRawRate));
  }
  return 0;
}
