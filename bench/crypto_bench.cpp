// Costs of the node's hashing, signing, recovery and phrase derivation, each beside the raw
// library calls that do the same work, measured in the same run. Recovery is also measured on
// 1 .. all hardware threads: items_per_second of the threaded runs against the single one.

#include <benchmark/benchmark.h>
#include <cryptopp/keccak.h>
#include <cryptopp/sha.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_support.h"
#include "crypto/crypto.h"
#include "crypto/crypto_ethereum_signer.h"
#include "crypto/crypto_types.h"

namespace {

using veltra::TBytes;

const TBytes kKey = veltra::HexToBytes("1e2feb89414c343c1027c4d1c386bbc4cd613e30d8f16adf91b7584a2265b1f5");

TBytes Data(size_t size) {
  TBytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

// Set up like the node's own context: created once, blinded once, then shared read-only.
secp256k1_context* RawContext() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 17 + 1);
    if (!secp256k1_context_randomize(c, seed)) std::abort();
    return c;
  }();
  return ctx;
}

void RawKeccak(const TBytes& data, uint8_t* out) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  h.Final(out);
}

// ---- Keccak-256 --------------------------------------------------------------------------

void BM_Keccak_Raw(benchmark::State& state) {
  const TBytes data = Data(state.range(0));
  uint8_t out[32];
  for (auto _ : state) {
    RawKeccak(data, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Keccak_Raw)->Arg(32)->Arg(1024);

void BM_Keccak_Node(benchmark::State& state) {
  const TBytes data = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(veltra::Keccak256(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Keccak_Node)->Arg(32)->Arg(1024);

void BM_Keccak_NodeHashValue(benchmark::State& state) {
  const TBytes data = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(veltra::THashValue::Compute(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Keccak_NodeHashValue)->Arg(32)->Arg(1024);

// ---- signing (Keccak-256 of 32 bytes, then a recoverable signature) ------------------------

void BM_Sign_Raw(benchmark::State& state) {
  const TBytes data = Data(32);
  secp256k1_context* ctx = RawContext();
  for (auto _ : state) {
    uint8_t hash[32], out[65];
    RawKeccak(data, hash);
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash, kKey.data(), nullptr, nullptr))
      state.SkipWithError("sign");
    int recid;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out, &recid, &sig);
    out[64] = static_cast<uint8_t>(27 + (recid & 1));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sign_Raw);

void BM_Sign_Node(benchmark::State& state) {
  const TBytes data = Data(32);
  for (auto _ : state) benchmark::DoNotOptimize(veltra::SignData(data, kKey));
}
BENCHMARK(BM_Sign_Node);

// ---- recovery ----------------------------------------------------------------------------

const TBytes& SignedData() {
  static const TBytes data = Data(32);
  return data;
}
const TBytes& Signature() {
  static const TBytes sign = veltra::SignData(SignedData(), kKey);
  return sign;
}

void BM_Recover_Raw(benchmark::State& state) {
  const TBytes& data = SignedData();
  const TBytes& sign = Signature();
  secp256k1_context* ctx = RawContext();
  for (auto _ : state) {
    uint8_t hash[32], point[65], digest[32];
    RawKeccak(data, hash);
    secp256k1_pubkey pubkey;
    if (!veltra::bench::RawRecover(ctx, sign.data(), hash, pubkey)) state.SkipWithError("recover");
    size_t len = sizeof(point);
    secp256k1_ec_pubkey_serialize(ctx, point, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    CryptoPP::Keccak_256 h;
    h.Update(point + 1, 64);
    h.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Recover_Raw);
// The machine's own scaling limit for the same work, beside the node's threaded runs below.
BENCHMARK(BM_Recover_Raw)
    ->ThreadRange(1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

void BM_Recover_Node(benchmark::State& state) {
  const TBytes& data = SignedData();
  const TBytes& sign = Signature();
  for (auto _ : state) benchmark::DoNotOptimize(veltra::RecoverAddress(data, sign));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Recover_Node);

// Throughput on several threads: compare items_per_second with the threads:1 line.
BENCHMARK(BM_Recover_Node)
    ->ThreadRange(1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

// ---- phrase-derived key ------------------------------------------------------------------

// A phrase whose first digest is accepted, so both sides do one SHA-256 and one G·d.
const std::string kPhrase =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

void BM_PhraseKey_Raw(benchmark::State& state) {
  secp256k1_context* ctx = RawContext();
  for (auto _ : state) {
    uint8_t digest[32], point[65];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const uint8_t*>(kPhrase.data()),
                                       kPhrase.size());
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, digest)) state.SkipWithError("pubkey");
    size_t len = sizeof(point);
    secp256k1_ec_pubkey_serialize(ctx, point, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_PhraseKey_Raw);

void BM_PhraseKey_Node(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(veltra::GenerateKeyPairFromPhrase(kPhrase));
}
BENCHMARK(BM_PhraseKey_Node);

}  // namespace

BENCHMARK_MAIN();
