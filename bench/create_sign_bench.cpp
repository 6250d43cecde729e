// POST /coins/transfer/create-sign on a node of this process (a temporary folder, HTTP on
// 127.0.0.1) with 8 keep-alive connections of the benchmark's own client, beside the raw
// rate of one libsecp256k1 signing plus one recovery on one thread, measured in the same
// run. Each request signs a transfer and validates it with every check, its signature
// recovered. Goal: create-sign at 8 connections >= 0.5 x cores x the raw rate (x_goal >= 1).

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/ledger_builders.h"
#include "bench_support.h"
#include "common/app_intf.h"
#include "common/app_paths.h"
#include "http_client_support.h"
#include "node/app_core.h"
#include "storage/blockchain_core.h"

namespace veltra {
namespace {

using TClock = std::chrono::steady_clock;
constexpr int kConnections = 8;
constexpr double kSeconds = 5;

struct TSetup {
  bench::TBenchDir Dir{"veltra-create-sign-bench"};
  std::shared_ptr<TAppCore> Core;
  uint16_t HttpPort = bench::FreeLoopbackPort();
  test::TAccount Owner{0x4001}, Sender{0x4002}, Receiver{0x4003};

  TSetup() {
    SetProgramFolder(Dir.Path);
    bench::WriteApiOnlySettings(Dir.Path, HttpPort);
    Core = std::make_shared<TAppCore>();
    SetAppCore(Core);
    Core->Start();
    Core->SetBlockchainSynchronized(true);  // no upstream node: the API answers all the same
    Core->BlockchainCore().DoTransaction(test::MintRecord(Owner, test::GenesisMint()));
    Core->BlockchainCore().DoTransaction(
        test::TransferRecord(Owner, 1, Sender.Address, 100000000000000ULL));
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

// One raw signing and one raw recovery per item, on the calling thread; items per second.
double RawSignRecoverRate(double seconds) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  uint8_t key[32] = {};
  key[31] = 7;
  uint8_t digest[32] = {};
  int64_t items = 0;
  const auto start = TClock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (TClock::now() < end) {
    for (int i = 0; i < 100; ++i, ++items) {
      digest[items % 32] ^= static_cast<uint8_t>(items);
      secp256k1_ecdsa_recoverable_signature sig;
      uint8_t sign[65];
      int recid = 0;
      if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest, key, nullptr, nullptr))
        throw Exception("raw signing failed");
      secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sign, &recid, &sig);
      sign[64] = static_cast<uint8_t>(27 + recid);
      secp256k1_pubkey pubkey;
      if (!bench::RawRecover(ctx, sign, digest, pubkey)) throw Exception("raw recovery failed");
      benchmark::DoNotOptimize(pubkey);
    }
  }
  const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
  secp256k1_context_destroy(ctx);
  return static_cast<double>(items) / elapsed;
}

// The machine's own ceiling in this run: the raw work on kConnections threads at once.
double RawSignRecoverRateThreads(double seconds) {
  std::vector<double> rates(kConnections);
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) threads.emplace_back([&, t] { rates[t] = RawSignRecoverRate(seconds); });
  for (auto& t : threads) t.join();
  double sum = 0;
  for (double r : rates) sum += r;
  return sum;
}

void BM_CreateSign_8Connections_BesideRawSignAndRecover(benchmark::State& state) {
  TSetup& s = Setup();
  const std::string body = R"({"from":")" + s.Sender.Address.ToString() + R"(","to":")" +
                           s.Receiver.Address.ToString() + R"(","amount":1000,"private_key":")" +
                           s.Sender.Key.ToText() + "\"}";
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    const double raw = RawSignRecoverRate(2);
    std::atomic<int64_t> requests{0}, failures{0};
    std::vector<std::thread> clients;
    const auto start = TClock::now();
    const auto end = start + std::chrono::duration<double>(kSeconds);
    for (int c = 0; c < kConnections; ++c)
      clients.emplace_back([&] {
        bench::THttpClient client(s.HttpPort);
        while (TClock::now() < end) {
          if (client.Request("POST", "/coins/transfer/create-sign", body) == 200)
            ++requests;
          else
            ++failures;
        }
      });
    for (auto& c : clients) c.join();
    const double rate = static_cast<double>(requests) / std::chrono::duration<double>(TClock::now() - start).count();
    if (failures > 0) state.SkipWithError("a create-sign request failed");
    state.counters["create_sign_per_s"] = rate;
    state.counters["baseline_raw_sign_recover_per_s_1core"] = raw;
    state.counters["cores"] = cores;
    state.counters["x_goal"] = rate / (0.5 * cores * raw);
    state.counters["raw_sign_recover_per_s_8threads"] = RawSignRecoverRateThreads(2);
  }
}
BENCHMARK(BM_CreateSign_8Connections_BesideRawSignAndRecover)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same work called on the node core from 8 threads, without HTTP: what the ledger side
// alone allows.
void BM_DoSignedTransfer_8Threads_BesideRawSignAndRecover(benchmark::State& state) {
  TSetup& s = Setup();
  const std::string from = s.Sender.Address.ToString(), to = s.Receiver.Address.ToString();
  const std::string key = s.Sender.Key.ToText();
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    const double raw = RawSignRecoverRate(2);
    std::atomic<int64_t> calls{0};
    std::vector<std::thread> threads;
    const auto start = TClock::now();
    const auto end = start + std::chrono::duration<double>(kSeconds);
    for (int c = 0; c < kConnections; ++c)
      threads.emplace_back([&] {
        while (TClock::now() < end) {
          benchmark::DoNotOptimize(s.Core->DoSignedTransfer(from, to, 1000, key));
          ++calls;
        }
      });
    for (auto& t : threads) t.join();
    const double rate = static_cast<double>(calls) / std::chrono::duration<double>(TClock::now() - start).count();
    state.counters["calls_per_s"] = rate;
    state.counters["baseline_raw_sign_recover_per_s_1core"] = raw;
    state.counters["x_goal"] = rate / (0.5 * cores * raw);
  }
}
BENCHMARK(BM_DoSignedTransfer_8Threads_BesideRawSignAndRecover)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace veltra

BENCHMARK_MAIN();
