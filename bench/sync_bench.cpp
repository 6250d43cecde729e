// One answer of about 1 MiB from the upstream node, made of whole batches of the generated
// mixed ledger (records that lean on earlier records of the same answer), handled by one
// WriteRawData call: validation, append with its syncs, state update. Beside it, in the same
// run, the same records validated, stored and applied batch by batch as the upstream took
// them (one WriteRawData call per batch). Each run starts from a copy of the same store.
// Goal: the whole answer takes at most 1.5 times the batch-by-batch time, and well under the
// 500 ms between two synchronisation requests.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/ledger_generator.h"
#include "bench_support.h"
#include "storage/blockchain_core.h"

namespace {

using namespace veltra;
namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int64_t kBaseRecords = 3000;  // stored before the answer
constexpr size_t kAnswerBytes = 1048576;
constexpr int kRuns = 7;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  bench::TBenchDir dir("veltra-sync-bench");
  const fs::path source = dir.Path / "source";
  std::vector<TBytes> batches;  // the answer's batches
  size_t answerRecords = 0;
  std::vector<int64_t> ends;
  {
    test::TLedgerGenerator generator(source, 5, false);
    generator.GrowTo(kBaseRecords);
    const int64_t base = generator.Count();  // a batch boundary
    generator.GrowTo(base + 9000);
    ends = generator.BatchEnds();
    size_t bytes = 0;
    int64_t start = base;
    for (int64_t end : ends) {
      if (end <= base) continue;
      TBytes batch =
          generator.Core().ReadRawData(static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
      if (bytes + batch.size() > kAnswerBytes) break;
      bytes += batch.size();
      answerRecords += static_cast<size_t>(end - start);
      batches.push_back(std::move(batch));
      start = end;
    }
    generator.Close();
    // The store as it stood before the answer: a copy cut back to the base.
    TBytes head;
    {
      TBlockchainCore core(source.string());
      head = core.ReadRawData(uint64_t{0}, static_cast<uint64_t>(base));
    }
    TBlockchainCore baseCore((dir.Path / "base").string());
    baseCore.WriteRawData(head);
  }
  TBytes answer;
  for (const TBytes& b : batches) answer.insert(answer.end(), b.begin(), b.end());

  std::vector<double> whole, byBatch;
  for (int run = 0; run < kRuns; ++run) {
    for (int way = 0; way < 2; ++way) {
      const fs::path folder = dir.Path / ("run" + std::to_string(run) + "-" + std::to_string(way));
      fs::copy(dir.Path / "base", folder, fs::copy_options::recursive);
      TBlockchainCore core(folder.string());
      const auto t0 = TClock::now();
      if (way == 0) {
        core.WriteRawData(answer);
      } else {
        for (const TBytes& b : batches) core.WriteRawData(b);
      }
      const double ms = std::chrono::duration<double, std::milli>(TClock::now() - t0).count();
      (way == 0 ? whole : byBatch).push_back(ms);
    }
  }
  // The fastest run of each: the appends wait for the disk, which a busy machine slows at
  // random; the medians are printed as well.
  const double w = *std::min_element(whole.begin(), whole.end());
  const double b = *std::min_element(byBatch.begin(), byBatch.end());
  std::printf("answer: %zu records in %zu batches, %zu bytes\n", answerRecords, batches.size(),
              answer.size());
  std::printf("whole answer (WriteRawData once):   %8.1f ms  %10.0f records/s\n", w,
              answerRecords / w * 1000);
  std::printf("batch by batch (baseline):          %8.1f ms  %10.0f records/s\n", b,
              answerRecords / b * 1000);
  std::printf("medians: whole %.1f ms, batch by batch %.1f ms\n", Median(whole), Median(byBatch));
  std::printf("ratio whole / batch by batch: %.2f (goal at most 1.5; whole answer goal well under 500 ms)\n",
              w / b);
  return 0;
}
