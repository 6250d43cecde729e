// The miner's nonce search step (the two ledger checks under the facade's monitor, then the
// SHA-256 proof over the nonce and the covered records) beside raw SHA-256 of the same
// bytes, in the same run, for a window of 1 record and the full window of 100.

#include <benchmark/benchmark.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "../tests/support/ledger_builders.h"
#include "bench_support.h"
#include "common/app_paths.h"
#include "node/miner_core.h"
#include "storage/blockchain_core.h"
#include "storage/blockchain_pow.h"

namespace veltra {
namespace {

// A ledger of MINER_WINDOW records: the genesis mint and transfers.
struct TSetup {
  // The folder named for this bench; its path is both the program folder and the folder the core
  // opens its ledger in.
  bench::TBenchDir Dir{"veltra-miner-bench"};
  std::unique_ptr<TBlockchainCore> Core;

  // The program folder is set before the core is made, and both point at the same directory. The
  // genesis mint is written first as its own transaction, then one batch of transfers numbered 1
  // to MINER_WINDOW - 1.
  TSetup() {
    SetProgramFolder(Dir.Path);
    Core = std::make_unique<TBlockchainCore>(Dir.Path.string());
    const test::TAccount owner(0x2001), receiver(0x2002);
    Core->DoTransaction(test::MintRecord(owner, test::GenesisMint()));
    TBytes batch;
    // Amounts grow with the number: transfer 1 sends 1001, transfer 2 sends 1002.
    for (uint32_t no = 1; no < MINER_WINDOW; ++no)
      test::Append(batch, test::TransferRecord(owner, no, receiver.Address, 1000 + no));
    Core->DoTransaction(batch);
  }
};

// A function-local static, so the ledger is built once, on first use, and both benchmarks at both
// window sizes read the same records.
TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// Keyed by the window size, the benchmark argument. The reporter fills these maps and main reads
// them after all runs.
std::map<int64_t, double> gSearchRate, gShaRate;

void BM_NonceSearchStep(benchmark::State& state) {
  TBlockchainCore& core = *Setup().Core;
  const uint64_t records = static_cast<uint64_t>(state.range(0));
  // The first `records` records from the start of the ledger: the bytes the proof covers.
  const TBytes covered = core.ReadRawData(uint64_t{0}, records);
  const int64_t count = core.RecordsCount();
  const THashValue prev = core.GetLastBlockHash();
  const uint64_t target = GetTarget(MIN_MINING_STAKE);
  uint64_t nonce = 1, found = 0;
  for (auto _ : state) {
    // Both checks are inside the timed step, as in the miner's search. Nothing here writes to the
    // ledger, so they add their cost without firing.
    if (core.RecordsCount() != count) state.SkipWithError("the ledger changed");
    if (!(core.GetLastBlockHash() == prev)) state.SkipWithError("the last block changed");
    // The post-increment gives every step a new nonce, so no two hashes share an input.
    const TBytes hash = GetMiningHash(nonce++, covered);
    // Counting hits against the target keeps the comparison in the timed work; `found` then goes
    // to DoNotOptimize.
    found += HashToUInt64(hash) < target;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["nonces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The 8 bytes are the nonce. The raw benchmark reports the same figure, so the two rows can be
  // checked to cover equal input.
  state.counters["bytes"] = static_cast<double>(covered.size() + 8);
}

void BM_RawSha256(benchmark::State& state) {
  TBlockchainCore& core = *Setup().Core;
  const TBytes covered = core.ReadRawData(uint64_t{0}, static_cast<uint64_t>(state.range(0)));
  uint64_t nonce = 1;
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256 sha;
  for (auto _ : state) {
    // The nonce's 8 in-memory bytes go first, then the records. Crypto++ Final also restarts the
    // hasher, so the next pass starts fresh.
    sha.Update(reinterpret_cast<const uint8_t*>(&nonce), sizeof(nonce));
    sha.Update(covered.data(), covered.size());
    sha.Final(digest);
    ++nonce;
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hashes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(covered.size() + 8);
}

// Each Arg becomes its own run, named like "BM_NonceSearchStep/100/min_time:0.500".
BENCHMARK(BM_NonceSearchStep)->Arg(1)->Arg(MINER_WINDOW)->MinTime(0.5);
BENCHMARK(BM_RawSha256)->Arg(1)->Arg(MINER_WINDOW)->MinTime(0.5);

// Collects the rates to print them side by side after the run.
class TRateReporter : public benchmark::ConsoleReporter {
 public:
  // Runs without a rate, or with an error, are skipped. The window size is read after the first
  // '/'. For "BM_RawSha256/100/min_time:0.500", atoll reads "100/..." and stops at the slash,
  // giving 100.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const int64_t arg = std::atoll(name.substr(name.find('/') + 1).c_str());
      (name.rfind("BM_NonceSearchStep", 0) == 0 ? gSearchRate : gShaRate)[arg] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  veltra::TRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Windows measured on only one side are skipped. With 900,000 nonces/s against 1,000,000
  // hashes/s the ratio printed is 0.90.
  for (const auto& [records, search] : veltra::gSearchRate) {
    const auto sha = veltra::gShaRate.find(records);
    if (sha == veltra::gShaRate.end()) continue;
    std::printf(
        "window of %lld records: nonce search %.0f nonces/s, raw SHA-256 of the same bytes %.0f hashes/s, "
        "ratio %.2f\n",
        static_cast<long long>(records), search, sha->second, search / sha->second);
  }
  benchmark::Shutdown();
  return 0;
}
