// Record store and own dictionary, each beside a baseline measured in the same run:
// - appends of 1,000-record batches (synced) beside a plain write + fsync of the same bytes
//   (and beside the same bytes plus their entries synced as two ordered writes);
// - sequential ReadRawSize over the whole store beside a plain sequential read of its files;
// - opening a store of 1,000,000 signed transfers as the node does (the index held against
//   the data files, the signature of the last record of each data file checked), beside a
//   plain sequential read of the same files (goal: at most 1.5 times as long);
// - insert and look-up of 1,000,000 addresses beside std::unordered_map (with the standard
//   hash of addresses, and with the dictionary's own).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "../tests/support/ledger_builders.h"
#include "crypto/crypto_types.h"
#include "ledger/blockchain_transactions.h"
#include "storage/cache_dictionary.h"
#include "storage/database_core.h"

namespace {

using namespace veltra;
using test::RawOf;
namespace fs = std::filesystem;

constexpr size_t BatchRecords = 1000;
constexpr size_t RecordSize = 200;  // payload bytes, about a signed transfer

// A fresh folder under the temporary folder, removed at the end.
struct TScratch {
  fs::path Path;
  TScratch() {
    std::string pattern = (fs::temp_directory_path() / "veltra-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Path = pattern;
  }
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
};

std::vector<TBytes> MakeBatch(uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<TBytes> batch(BatchRecords, TBytes(RecordSize));
  for (auto& record : batch)
    for (auto& b : record) b = static_cast<uint8_t>(random());
  return batch;
}

void SetRates(benchmark::State& state, size_t records, size_t bytes) {
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- appends --------------------------------------------------------------------------

void BM_StoreAppendBatch(benchmark::State& state) {
  TScratch scratch;
  TDatabase store(scratch.Path.string());
  store.Open();
  const TBytes raw = RawOf(MakeBatch(1));
  size_t batches = 0;
  for (auto _ : state) {
    store.AppendRawData(raw);
    ++batches;
  }
  SetRates(state, batches * BatchRecords, batches * raw.size());
}
BENCHMARK(BM_StoreAppendBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteFsync(benchmark::State& state) {
  TScratch scratch;
  const std::string name = (scratch.Path / "plain").string();
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const TBytes raw = RawOf(MakeBatch(1));
  size_t batches = 0;
  for (auto _ : state) {
    if (::write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) std::abort();
    if (::fsync(fd) != 0) std::abort();
    ++batches;
  }
  ::close(fd);
  SetRates(state, batches * BatchRecords, batches * raw.size());
}
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least an ordered two-file commit costs: the same bytes written and synced, then 16
// bytes per record written to a second file and synced. Shows the store's own overhead
// apart from its second flush.
void BM_PlainTwoFileCommit(benchmark::State& state) {
  TScratch scratch;
  const std::string dataName = (scratch.Path / "data").string();
  const std::string indexName = (scratch.Path / "index").string();
  const int data = ::open(dataName.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int index = ::open(indexName.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const TBytes raw = RawOf(MakeBatch(1));
  const TBytes entries(BatchRecords * 16, 1);
  size_t batches = 0;
  for (auto _ : state) {
    if (::write(data, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) std::abort();
    if (::fdatasync(data) != 0) std::abort();
    if (::write(index, entries.data(), entries.size()) != static_cast<ssize_t>(entries.size())) std::abort();
    if (::fdatasync(index) != 0) std::abort();
    ++batches;
  }
  ::close(data);
  ::close(index);
  SetRates(state, batches * BatchRecords, batches * raw.size());
}
BENCHMARK(BM_PlainTwoFileCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- sequential reads -----------------------------------------------------------------

// One store of 200 batches (about 40 MB), built once for both read benchmarks.
struct TReadStore {
  TScratch Scratch;
  std::unique_ptr<TDatabase> Store;
  size_t Bytes = 0;
  TReadStore() {
    Store = std::make_unique<TDatabase>(Scratch.Path.string());
    Store->Open();
    for (uint64_t b = 0; b < 200; ++b) {
      const TBytes raw = RawOf(MakeBatch(b));
      Store->AppendRawData(raw);
      Bytes += raw.size();
    }
  }
};

TReadStore& ReadStore() {
  static TReadStore store;
  return store;
}

void BM_StoreReadRawSizeAll(benchmark::State& state) {
  TReadStore& rs = ReadStore();
  size_t bytes = 0;
  for (auto _ : state) {
    const int64_t count = rs.Store->Count();
    int64_t index = 0;
    size_t read = 0;
    while (index < count) {
      const TBytes chunk = rs.Store->ReadRawSize(index, 1048576);
      // Count the records of the chunk to move on.
      for (size_t pos = 0; pos < chunk.size(); ++index) {
        uint32_t len;
        std::memcpy(&len, chunk.data() + pos, 4);
        pos += 4 + len;
      }
      read += chunk.size();
      benchmark::DoNotOptimize(chunk.data());
    }
    if (read != rs.Bytes) std::abort();
    bytes += read;
  }
  SetRates(state, 0, bytes);
  state.counters.erase("records/s");
}
BENCHMARK(BM_StoreReadRawSizeAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSequentialRead(benchmark::State& state) {
  TReadStore& rs = ReadStore();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(rs.Scratch.Path)) files.push_back(entry.path().string());
  size_t bytes = 0;
  TBytes buffer(1048576);
  for (auto _ : state) {
    for (const auto& name : files) {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        benchmark::DoNotOptimize(buffer.data());
        bytes += static_cast<size_t>(got);
      }
      ::close(fd);
    }
  }
  SetRates(state, 0, bytes);
  state.counters.erase("records/s");
}
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- opening ----------------------------------------------------------------------------

// One store of 1,000,000 signed transfers (one record, 166 bytes with its prefix, stored
// again and again: about 167 MB in four data files and a 16 MB index), built once for both
// open benchmarks.
struct TOpenStore {
  static constexpr int64_t Records = 1000000;
  TScratch Scratch;
  std::vector<std::string> Files;
  TOpenStore() {
    {
      const test::TAccount sender(0x5101), receiver(0x5102);
      const TBytes record = test::TransferRecord(sender, 1, receiver.Address, 1000);
      TBytes batch;
      for (size_t r = 0; r < BatchRecords; ++r) batch.insert(batch.end(), record.begin(), record.end());
      TDatabase store(Scratch.Path.string());
      store.Open();
      for (uint64_t b = 0; b < Records / BatchRecords; ++b) store.AppendRawData(batch);
    }
    for (const auto& entry : fs::directory_iterator(Scratch.Path)) Files.push_back(entry.path().string());
  }
};

TOpenStore& OpenStore() {
  static TOpenStore store;
  return store;
}

size_t FilesBytes(const std::vector<std::string>& files) {
  size_t bytes = 0;
  for (const auto& name : files) bytes += fs::file_size(name);
  return bytes;
}

// Open as the node does at start: list the folder, read the headers, hold the index against
// the data files, check the records whose end no entry confirms.
void BM_StoreOpenProof(benchmark::State& state) {
  TOpenStore& os = OpenStore();
  for (auto _ : state) {
    TDatabase store(os.Scratch.Path.string());
    store.Open([](std::span<const uint8_t> payload, TDatabase::TRecordProof proof) {
      CheckRecord(payload, proof == TDatabase::TRecordProof::Proven);
    });
    if (store.Count() != TOpenStore::Records) std::abort();
  }
  SetRates(state, state.iterations() * TOpenStore::Records, state.iterations() * FilesBytes(os.Files));
}
BENCHMARK(BM_StoreOpenProof)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: every file of the same store read once from start to end.
void BM_OpenPlainSequentialRead(benchmark::State& state) {
  TOpenStore& os = OpenStore();
  TBytes buffer(1048576);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& name : os.Files) {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        benchmark::DoNotOptimize(buffer.data());
        bytes += static_cast<size_t>(got);
      }
      ::close(fd);
    }
  }
  SetRates(state, state.iterations() * TOpenStore::Records, bytes);
}
BENCHMARK(BM_OpenPlainSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- dictionary -----------------------------------------------------------------------

const std::vector<TAddress>& Addresses() {
  static const std::vector<TAddress> addresses = [] {
    std::vector<TAddress> result(1000000);
    std::mt19937_64 random(7);
    for (auto& a : result)
      for (auto& b : a.Data) b = static_cast<uint8_t>(random());
    return result;
  }();
  return addresses;
}

void BM_DictionaryInsertLookup(benchmark::State& state) {
  const auto& addresses = Addresses();
  for (auto _ : state) {
    TDictionary<TAddress, uint64_t> dict;
    for (const auto& a : addresses) *dict.Get(a) += 1;
    uint64_t sum = 0, value = 0;
    for (const auto& a : addresses)
      if (dict.TryGetValue(a, value)) sum += value;
    if (sum != addresses.size()) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addresses.size()));
}
BENCHMARK(BM_DictionaryInsertLookup)->Unit(benchmark::kMillisecond);

// std::unordered_map with the hash THash, doing what the dictionary benchmark does.
template <typename THash>
void UnorderedMapInsertLookup(benchmark::State& state) {
  const auto& addresses = Addresses();
  for (auto _ : state) {
    std::unordered_map<TAddress, uint64_t, THash> map;
    for (const auto& a : addresses) map[a] += 1;
    uint64_t sum = 0;
    for (const auto& a : addresses) {
      const auto it = map.find(a);
      if (it != map.end()) sum += it->second;
    }
    if (sum != addresses.size()) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addresses.size()));
}

void BM_UnorderedMapInsertLookup(benchmark::State& state) {
  UnorderedMapInsertLookup<std::hash<TAddress>>(state);
}
BENCHMARK(BM_UnorderedMapInsertLookup)->Unit(benchmark::kMillisecond);

// std::unordered_map given the dictionary's own key hash: the difference is the table.
struct TSameHash {
  size_t operator()(const TAddress& a) const noexcept { return TDictionaryHash<TAddress>()(a); }
};

void BM_UnorderedMapSameHashInsertLookup(benchmark::State& state) {
  UnorderedMapInsertLookup<TSameHash>(state);
}
BENCHMARK(BM_UnorderedMapSameHashInsertLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
