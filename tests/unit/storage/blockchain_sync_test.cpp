// Records from the upstream node through WriteRawData: a ledger accepted batch by batch is
// taken whole in any cut, records that are wrong in themselves are still refused, and the
// start-up rebuilds a state that does not fit its store.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/app_exceptions.h"
#include "common/app_intf.h"
#include "storage/blockchain_cache.h"
#include "support/ledger_generator.h"
#include "unit/storage/blockchain_core_fixture.h"

namespace veltra::test {
namespace {

namespace fs = std::filesystem;

bool LineContaining(TCaptureUI& ui, const std::string& text) {
  for (const auto& line : ui.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Record offsets of a raw batch, and its end.
std::vector<size_t> Offsets(const TBytes& raw) {
  std::vector<size_t> out;
  for (const auto& r : ReadRawBatch(raw)) out.push_back(r.Offset);
  out.push_back(raw.size());
  return out;
}

// Writes IndexTo into a block record's bytes, prefix included.
void SetBlockIndexTo(TBytes& record, uint64_t indexTo) {
  std::memcpy(record.data() + RAW_HEADER_SIZE + TBlock::DataOffset + offsetof(TBlockData, IndexTo), &indexTo,
              sizeof(indexTo));
}

class SyncTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Signed records: the open checks the signature of the last record of the store.
    FGenerator = std::make_unique<TLedgerGenerator>(FSourceDir.Path(), 7);
    FGenerator->GrowTo(kRecords);
    FLedger = FGenerator->Ledger();
    FOffsets = Offsets(FLedger);
  }
  void TearDown() override {
    FGenerator.reset();
    LedgerTest::TearDown();
  }

  TBytes Slice(size_t fromRecord, size_t toRecord) const {
    return TBytes(FLedger.begin() + static_cast<ptrdiff_t>(FOffsets[fromRecord]),
                  FLedger.begin() + static_cast<ptrdiff_t>(FOffsets[toRecord]));
  }
  size_t Records() const { return FOffsets.size() - 1; }

  static constexpr int64_t kRecords = 600;
  TTempDir FSourceDir{"veltra-sync-source"};
  std::unique_ptr<TLedgerGenerator> FGenerator;
  TBytes FLedger;
  std::vector<size_t> FOffsets;
};

TEST_F(SyncTest, ALedgerAcceptedBatchByBatchIsTakenWholeInAnyCut) {
  // Whole in one answer, then answers cut at random records (inside the upstream's batches
  // too): the same store and the same state as the batch-by-batch ledger.
  const std::string expected = FGenerator->StateDigest(FGenerator->Core());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      FCore.reset();
      fs::remove_all(FDir / "data");
      FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
    }
    std::mt19937 random(static_cast<unsigned>(round));
    size_t at = 0;
    while (at < Records()) {
      const size_t n = round == 0 ? Records() : std::uniform_int_distribution<size_t>(1, 150)(random);
      const size_t to = std::min(Records(), at + n);
      ASSERT_NO_THROW(Core().WriteRawData(Slice(at, to))) << "records " << at << " to " << to;
      at = to;
    }
    EXPECT_EQ(Core().ReadRawData(uint64_t{0}, Records()), FLedger);
    EXPECT_EQ(FGenerator->StateDigest(Core()), expected);
  }
  // The state file written at the end holds the same state.
  Reopen();
  EXPECT_EQ(FGenerator->StateDigest(Core()), expected);
}

// A cache update that fails after its records were stored (an I/O error reading them back)
// leaves the state behind the store. WriteRawData says so, stores nothing more while the
// state cannot be brought up, and once the failure is gone brings the state up before it
// judges the next records: the end is the same store and state as a ledger taken in one go.
TEST_F(SyncTest, AFailedCacheUpdateHoldsFurtherRecordsUntilTheStateIsBroughtUp) {
  const std::string expected = FGenerator->StateDigest(FGenerator->Core());
  bool fail = true;
  Core().SetCacheUpdateHook([&] {
    if (fail) throw Exception("Input/output error");
  });
  // The answer's first piece is stored, then its cache update fails.
  EXPECT_THROW(Core().WriteRawData(Slice(0, Records() / 2)), EStateBehind);
  const int64_t stored = Core().RecordsCount();
  ASSERT_GT(stored, 0);
  EXPECT_TRUE(Core().StateBehind());
  const size_t next = static_cast<size_t>(stored);
  EXPECT_THROW(Core().WriteRawData(Slice(next, Records())), EStateBehind);
  EXPECT_EQ(Core().RecordsCount(), stored) << "stored while the state was behind";
  EXPECT_THROW(Core().UpdateState(), EStateBehind);
  EXPECT_TRUE(Core().StateBehind());

  fail = false;
  ASSERT_NO_THROW(Core().WriteRawData(Slice(next, Records())));
  EXPECT_FALSE(Core().StateBehind());
  EXPECT_EQ(Core().ReadRawData(uint64_t{0}, Records()), FLedger);
  EXPECT_EQ(FGenerator->StateDigest(Core()), expected);
  // A state level with its store: nothing to do.
  fail = true;
  EXPECT_NO_THROW(Core().UpdateState());
}

// A thread that must never wait behind a write enters the monitor for a short read when no
// write runs, and is turned away, without waiting, while a write holds the monitor.
TEST_F(SyncTest, AShortReadIsTurnedAwayWhileAWriteHoldsTheMonitor) {
  {
    auto read = Core().TryLockForShortRead();
    EXPECT_TRUE(read.owns_lock());
  }
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  Core().SetCacheUpdateHook([&] {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  });
  std::thread writer([&] { Core().WriteRawData(Slice(0, Records())); });
  entered.get_future().wait();  // the write holds the monitor, inside its cache update
  const auto read = Core().TryLockForShortRead();
  EXPECT_FALSE(read.owns_lock());
  {
    // Inside a short-read scope an operation raises at once instead of waiting for the write.
    const TShortReadScope scope;
    EXPECT_THROW(Core().RecordsCount(), ELedgerBusy);
    EXPECT_THROW(Core().GetLastBlocksInfo(0, 1), ELedgerBusy);
  }
  release.set_value();
  writer.join();
  EXPECT_EQ(Core().RecordsCount(), static_cast<int64_t>(Records()));
  EXPECT_TRUE(Core().TryLockForShortRead().owns_lock());
  // With no write, a short read goes in; a list build, a long operation, never does.
  const TShortReadScope scope;
  EXPECT_EQ(Core().RecordsCount(), static_cast<int64_t>(Records()));
  EXPECT_THROW(Core().GetLastBlocksInfo(0, 1), ELedgerBusy);
}

// Block lists built on several threads while writes append blocks read their records outside
// the monitor: each list is the whole block list of some moment, newest first, every view as
// the finished ledger shows it.
TEST_F(SyncTest, BlockListsBuiltDuringWritesShowTheBlocksOfOneMoment) {
  constexpr size_t kPiece = 40;
  constexpr int kReaders = 3;
  std::atomic<bool> writing{true};
  std::vector<std::vector<std::vector<TBlockInfo>>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      while (writing.load()) seen[static_cast<size_t>(r)].push_back(Core().GetLastBlocksInfo(0, 1 << 20));
    });
  for (size_t at = 0; at < Records(); at += kPiece)
    Core().WriteRawData(Slice(at, std::min(Records(), at + kPiece)));
  writing = false;
  for (auto& reader : readers) reader.join();
  const std::vector<TBlockInfo> all = Core().GetLastBlocksInfo(0, 1 << 20);
  ASSERT_GT(all.size(), 1u);
  size_t lists = 0;
  for (const auto& mine : seen)
    for (const auto& list : mine) {
      ++lists;
      ASSERT_LE(list.size(), all.size());
      const std::vector<TBlockInfo> expected(all.end() - static_cast<std::ptrdiff_t>(list.size()), all.end());
      ASSERT_EQ(list, expected) << "a list of " << list.size() << " blocks";
    }
  EXPECT_GT(lists, 0u);
}

// The counts that bound a list are read without the monitor: while a write holds it, they
// come at once, the records as soon as the store holds them (before the state has applied
// them), the blocks once applied; and they follow each write, and the next start.
TEST_F(SyncTest, TheHeldCountsAreReadWithoutTheMonitorAndFollowTheWrites) {
  EXPECT_EQ(Core().RecordsHeld(), 0);
  EXPECT_EQ(Core().BlocksHeld(), 0);
  const size_t half = Records() / 2;
  const auto listed = [&] { return static_cast<int64_t>(Core().GetLastBlocksInfo(0, Records()).size()); };
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool stopped = false;
  int64_t blocksApplied = -1;
  Core().SetCacheUpdateHook([&] {
    // The update of the write's last piece: every record stored, the piece not yet applied.
    if (stopped || Core().RecordsCount() != static_cast<int64_t>(half)) return;
    stopped = true;
    blocksApplied = listed();
    entered.set_value();
    released.wait();
  });
  std::thread writer([&] { Core().WriteRawData(Slice(0, half)); });
  entered.get_future().wait();  // the write holds the monitor
  EXPECT_FALSE(Core().TryLockForShortRead().owns_lock());
  // A read that waited for the monitor would wait for this thread: a deadlock, not a slow pass.
  auto counts = std::async(std::launch::async, [&] { return std::pair(Core().RecordsHeld(), Core().BlocksHeld()); });
  const bool answered = counts.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the counts waited for the monitor";
  const auto [recordsDuring, blocksDuring] = counts.get();
  EXPECT_EQ(recordsDuring, static_cast<int64_t>(half));
  EXPECT_EQ(blocksDuring, blocksApplied);

  const int64_t blocksInHalf = listed();
  ASSERT_GT(blocksInHalf, 0) << "the first half of the ledger holds no block";
  EXPECT_EQ(Core().RecordsHeld(), static_cast<int64_t>(half));
  EXPECT_EQ(Core().BlocksHeld(), blocksInHalf);
  Core().WriteRawData(Slice(half, Records()));
  EXPECT_EQ(Core().RecordsHeld(), static_cast<int64_t>(Records()));
  EXPECT_GT(listed(), blocksInHalf);
  EXPECT_EQ(Core().BlocksHeld(), listed());
  Reopen();
  EXPECT_EQ(Core().RecordsHeld(), static_cast<int64_t>(Records()));
  EXPECT_EQ(Core().BlocksHeld(), listed());
}

// Threads that keep the processor of the calling thread busy: the caller and the spinners
// are pinned to that one processor until the object is destroyed (the caller's own set is
// then restored), so that every yield of the caller may give the processor away for a whole
// time slice, as on a loaded machine.
class TBusyProcessor {
 public:
  explicit TBusyProcessor(int spinners) {
    const pthread_t self = pthread_self();
    if (pthread_getaffinity_np(self, sizeof(FOwnSet), &FOwnSet) != 0) return;
    int cpu = sched_getcpu();
    for (int i = 0; (cpu < 0 || !CPU_ISSET(cpu, &FOwnSet)) && i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &FOwnSet)) cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(self, sizeof(one), &one) != 0) return;
    std::atomic<int> started{0}, failed{0};
    for (int i = 0; i < spinners; ++i)
      FSpinners.emplace_back([this, one, &started, &failed] {
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) failed.fetch_add(1);
        started.fetch_add(1);
        while (!FStop.load(std::memory_order_relaxed)) {
        }
      });
    while (started.load() < spinners) std::this_thread::yield();
    FPinned = failed.load() == 0;
  }
  ~TBusyProcessor() {
    FStop = true;
    for (auto& t : FSpinners) t.join();
    pthread_setaffinity_np(pthread_self(), sizeof(FOwnSet), &FOwnSet);
  }
  TBusyProcessor(const TBusyProcessor&) = delete;
  TBusyProcessor& operator=(const TBusyProcessor&) = delete;
  bool Pinned() const { return FPinned; }

 private:
  cpu_set_t FOwnSet{};
  bool FPinned = false;
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FSpinners;
};

// A socket thread's short read never waits for another read that holds the monitor (a
// history walk here; a peer's 1 MiB answer, the miner's reads): it tries a bounded number of
// times without yielding, so a busy processor cannot stretch its wait, and is turned away, to
// answer on a ledger worker, long before the read ends.
TEST_F(LedgerTest, AShortReadIsTurnedAwayWithinItsWaitWhileAnotherReadHoldsTheMonitor) {
  BuildBase();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread reader([&] {
    bool first = true;
    Core().EnumTxns([&](const TTransactionInfo&, bool& doContinue) {
      if (first) {
        first = false;
        entered.set_value();
        released.wait();
      }
      doContinue = false;
    });
  });
  entered.get_future().wait();  // the read holds the monitor until the test lets it go
  constexpr auto kGenerousBound = std::chrono::seconds(1);  // a thousand times the wait
  {
    const TBusyProcessor busy(3);
    ASSERT_TRUE(busy.Pinned());
    const auto start = std::chrono::steady_clock::now();
    const auto read = Core().TryLockForShortRead();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(read.owns_lock());
    EXPECT_LT(waited, kGenerousBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
  release.set_value();
  reader.join();
  // The read is over: a short read gets in.
  EXPECT_TRUE(Core().TryLockForShortRead().owns_lock());
}

TEST_F(SyncTest, ARecordWrongInItselfIsRefusedAfterTheRecordsBeforeItAreStored) {
  // The first block, and the first transfer after the genesis batches.
  size_t block = 0, transfer = 0;
  const auto records = ReadRawBatch(FLedger);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!block && records[i].TypeCode == MINEBLOCK_TRANSACTION) block = i;
    if (!transfer && records[i].TypeCode == TRANSFER_TRANSACTION) transfer = i;
  }
  ASSERT_GT(block, 0u);
  ASSERT_GT(transfer, 0u);
  struct TCase {
    const char* Name;
    size_t Index;
    std::function<void(TBytes&)> Damage;  // on the record's bytes, prefix included
    std::string Expected;
  };
  const TCase cases[] = {
      // Its proof is the upstream's to judge, a Reward above 0 is not.
      {"a block without reward", block,
       [](TBytes& r) {
         std::memset(r.data() + RAW_HEADER_SIZE + TBlock::DataOffset + offsetof(TBlockData, Reward), 0, 8);
       },
       "wrong reward MINEBLOCK_TRANSACTION"},
      // A block covers records before it only: its own index is the first it may not cover,
      // whether the records before it came in its answer or were stored before.
      {"a block that covers itself", block,
       [block](TBytes& r) { SetBlockIndexTo(r, block); },
       "block covers records at or past its own index"},
      {"a block that covers the largest index", block,
       [](TBytes& r) { SetBlockIndexTo(r, std::numeric_limits<uint64_t>::max()); },
       "block covers records at or past its own index"},
      {"a transfer without fee", transfer,
       [](TBytes& r) {
         std::memset(r.data() + RAW_HEADER_SIZE + TTransfer::DataOffset + offsetof(TTransferData, Fee), 0, 8);
       },
       "wrong fee"},
      {"a broken layout", transfer,
       [](TBytes& r) {
         const uint32_t length = TYPE_CODE_SIZE + 10;  // a transfer of 10 bytes
         std::memcpy(r.data(), &length, sizeof(length));
         r.resize(RAW_LENGTH_SIZE + length);
       },
       "transfer record too short: 10 bytes, needs 160"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FCore.reset();
    fs::remove_all(FDir / "data");
    FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
    TBytes damaged = Slice(c.Index, c.Index + 1);
    c.Damage(damaged);
    const TBytes answer = Concat({Slice(0, c.Index), damaged, Slice(c.Index + 1, Records())});
    try {
      Core().WriteRawData(answer);
      ADD_FAILURE() << "not refused";
    } catch (const ERecordRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.Expected);
      EXPECT_EQ(e.RecordIndex(), c.Index);
    }
    // What came before it is the ledger's, stored and applied; nothing from it on.
    EXPECT_EQ(Core().RecordsCount(), static_cast<int64_t>(c.Index));
    EXPECT_EQ(Core().ReadRawData(uint64_t{0}, c.Index), Slice(0, c.Index));
    // Asked for again, the same record is refused at once as the first of its answer.
    try {
      Core().WriteRawData(Concat({damaged, Slice(c.Index + 1, Records())}));
      ADD_FAILURE() << "not refused again";
    } catch (const ERecordRefused& e) {
      EXPECT_EQ(e.RecordIndex(), 0u);
    }
    EXPECT_EQ(Core().RecordsCount(), static_cast<int64_t>(c.Index));
  }
}

// Records an upstream stored that the accepting node's rules would refuse, because the
// upstream judged them against the store as it stood before their batch: a block over records
// of its own batch, stored without its proof, and a mint without fee in the first batch. In
// whatever answers the ledger comes, cut at any record near them, the follower takes the same
// records and reaches the same state.
TEST_F(LedgerTest, RecordsItsUpstreamStoredAreTakenWhereverItsAnswersAreCut) {
  BuildBase();  // records 0-10; A has staked

  TBlockData unproven;  // over the transfer before it; its Reward is not the fees, its hash no proof
  unproven.IndexTo = 11;  // its own index less one: the last record a block may cover
  unproven.Reward = 2000000000000ULL;
  unproven.StakeAmount = A_STAKE;
  unproven.Hash = HashFilled(9);
  TMintFields freeMint;
  freeMint.Fee = 0;
  const struct {
    const char* Name;
    TBytes Ledger;
    size_t FirstCut;  // answers end before each record from here on, one at a time
  } cases[] = {
      {"a block over records of its batch",
       Concat({Core().ReadRawData(uint64_t{0}, 11),     // 0-10
               TransferRecord(A(), 3, B().Address, 5),  // 11
               BlockRecord(A(), unproven),              // 12
               TransferRecord(A(), 4, C().Address, 7),  // 13
               TransferRecord(B(), 2, C().Address, 9)}),
       9},
      {"a mint without fee in the first batch",
       Concat({MintRecord(Owner(), GenesisMint()), TransferRecord(Owner(), 1, A().Address, FUNDING),
               MintRecord(A(), freeMint),  // 2
               TransferRecord(A(), 2, B().Address, 5)}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<size_t> offsets = Offsets(c.Ledger);
    const size_t records = offsets.size() - 1;
    auto slice = [&](size_t from, size_t to) {
      return TBytes(c.Ledger.begin() + static_cast<ptrdiff_t>(offsets[from]),
                    c.Ledger.begin() + static_cast<ptrdiff_t>(offsets[to]));
    };
    auto state = [&] {
      std::string out =
          std::to_string(Core().RecordsCount()) + " " + Core().GetLastBlockHash().ToText() + "\n";
      for (const TAccount* a : {&Owner(), &A(), &B(), &C()})
        for (const uint64_t value : {Core().Balance(a->Address, 0), Core().Balance(a->Address, GOLD_ID),
                                     Core().Balance(a->Address, SLV_ID), Core().StakingBalance(a->Address),
                                     Core().GetRewardBalance(a->Address), uint64_t{Core().GetNo(a->Address)}})
          out += std::to_string(value) + " ";
      return out;
    };
    // A new follower takes the ledger in answers that end before each of the records in cuts.
    auto takeIn = [&](std::vector<size_t> cuts) {
      FCore.reset();
      fs::remove_all(FDir / "data");
      FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
      cuts.push_back(records);
      size_t from = 0;
      for (const size_t to : cuts) {
        try {
          Core().WriteRawData(slice(from, to));
        } catch (const std::exception& e) {
          return "the answer from record " + std::to_string(from) + " refused: " + e.what();
        }
        from = to;
      }
      EXPECT_TRUE(Core().ReadRawData(uint64_t{0}, records) == c.Ledger);
      return state();
    };
    const std::string whole = takeIn({});
    EXPECT_EQ(Core().RecordsCount(), static_cast<int64_t>(records)) << whole;
    std::vector<size_t> each;
    for (size_t cut = c.FirstCut; cut < records; ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(takeIn({cut}), whole);
      each.push_back(cut);
    }
    EXPECT_EQ(takeIn(each), whole) << "record by record";
  }
  EXPECT_EQ(Core().GetTokenData("GOLD", true).AddressOwner, A().Address) << "the mint is the ledger's";

  // The accepting node still refuses such a block: it never stores a block it did not prove.
  const TBytes& ledger = cases[0].Ledger;
  const std::vector<size_t> offsets = Offsets(ledger);
  auto slice = [&](size_t from, size_t to) {
    return TBytes(ledger.begin() + static_cast<ptrdiff_t>(offsets[from]),
                  ledger.begin() + static_cast<ptrdiff_t>(offsets[to]));
  };
  FCore.reset();
  fs::remove_all(FDir / "data");
  FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
  ASSERT_NO_THROW(Core().WriteRawData(slice(0, 12)));
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(slice(12, 13)); }), "wrong reward MINEBLOCK_TRANSACTION");
  EXPECT_EQ(ErrorOf([&] { Core().DoTransaction(slice(12, 13)); }), "wrong reward MINEBLOCK_TRANSACTION");
  EXPECT_EQ(ErrorOf([&] { Core().DoValidation(slice(11, 13)); }), "duplicate transaction");
  ASSERT_NO_THROW(Core().WriteRawData(slice(12, 13)));
  EXPECT_EQ(Core().GetRewardBalance(A().Address), unproven.Reward) << "the block is the ledger's";
}

// ---- start-up ------------------------------------------------------------------------------

fs::path OnlyCacheFile(const fs::path& data) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("cache")) found = entry.path();
  return found;
}

TEST_F(LedgerTest, ACacheFileThatDoesNotFitTheStoreIsRebuiltFromTheStore) {
  BuildBase();
  Core().DoTransaction(TransferRecord(A(), 3, B().Address, 5));
  const uint64_t balanceB = Core().Balance(B().Address, 0);
  FCore.reset();  // saves the state of 12 records
  // The file claims one record fewer than its state holds: applying record 11 again fails.
  const fs::path cache = OnlyCacheFile(FDir / "data");
  ASSERT_FALSE(cache.empty());
  std::string image;
  {
    std::ifstream in(cache, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(image.size(), 9u);
  const uint64_t low = 11;
  std::memcpy(image.data() + 1, &low, sizeof(low));
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << image;

  FUI->Clear();
  ASSERT_NO_THROW(FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()));
  EXPECT_TRUE(LineContaining(*FUI, "does not fit the store (record 11: Duplicates not allowed). Rebuilding"));
  EXPECT_EQ(Core().RecordsCount(), 12);
  EXPECT_EQ(Core().Balance(B().Address, 0), balanceB);
  // The damaged file is gone; the rebuilt state was saved and loads as it is.
  Reopen();
  EXPECT_EQ(Core().Balance(B().Address, 0), balanceB);
}

TEST_F(LedgerTest, AStoreWhoseOwnReplayFailsStopsTheStartWithTheRecordAndTheReason) {
  BuildBase();
  const std::vector<TBytes> again = Core().ReadData(2, 1);
  Core().WriteData(again[0]);  // record 11 repeats record 2
  FCore.reset();
  for (const auto& entry : fs::directory_iterator(FDir / "data"))
    if (entry.path().filename().string().starts_with("cache")) fs::remove(entry.path());
  try {
    FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
    ADD_FAILURE() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The store cannot be replayed: record 11: Duplicates not allowed");
  }
}

// The index that an open rebuilds reaches the disk only once the state has replayed on it:
// a start that stops on the way leaves every file of the store as it was.
TEST_F(LedgerTest, AnIndexRebuiltAtOpenIsWrittenOnlyOnceTheStoreHasReplayed) {
  BuildBase();
  // Record 2 with one byte more after its fields, which its reader does not read: whole, and
  // it repeats no record byte for byte, yet its hash is record 2's. Its entry acknowledges it
  // (a record no entry acknowledges would have to end with its fields).
  TBytes again = Core().ReadRawData(2, 1);
  again.push_back(0);
  const uint32_t length = static_cast<uint32_t>(again.size() - 4);
  std::memcpy(again.data(), &length, 4);
  FCore.reset();
  // The store's file that begins with Sign.
  const auto signedFile = [&](const char* Sign) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(FDir / "data")) {
      std::ifstream in(entry.path(), std::ios::binary);
      char sign[4] = {};
      in.read(sign, 4);
      if (std::memcmp(sign, Sign, 4) == 0) found = entry.path();
    }
    return found;
  };
  const fs::path dataFile = signedFile("DATA");
  ASSERT_FALSE(dataFile.empty());
  // Record 11 in the data file and its entry in the index, then 3 bytes of a next entry, as an
  // append stopped inside its index write leaves them: the index is rebuilt with 12 records.
  const fs::path indexFile = signedFile("IDX0");
  ASSERT_FALSE(indexFile.empty());
  {
    const TIndexData place{0, static_cast<int64_t>(fs::file_size(dataFile))};
    std::ofstream out(dataFile, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(again.data()), static_cast<std::streamsize>(again.size()));
    std::ofstream index(indexFile, std::ios::binary | std::ios::app);
    index.write(reinterpret_cast<const char*>(&place), sizeof place);
    index.write("\x01\x02\x03", 3);
  }
  for (const auto& entry : fs::directory_iterator(FDir / "data"))
    if (entry.path().filename().string().starts_with("cache")) fs::remove(entry.path());
  const auto before = FolderFiles(FDir / "data");
  FUI->Clear();
  EXPECT_EQ(ErrorOf([&] { FCore = std::make_unique<TBlockchainCore>(FDir.Path().string()); }),
            "The store cannot be replayed: record 11: Duplicates not allowed");
  EXPECT_EQ(FolderFiles(FDir / "data"), before);
  EXPECT_FALSE(LineContaining(*FUI, "rebuilt the index"));
  EXPECT_TRUE(LineContaining(*FUI, "the start stopped before the store was mended (rebuild the index from the "
                                   "data files (12 records), as the index file "));

  // Without that record the store replays, and then the rebuilt index is written.
  fs::resize_file(dataFile, fs::file_size(dataFile) - again.size());
  fs::path index;
  for (const auto& [name, bytes] : before)
    if (bytes.starts_with("IDX0")) index = FDir / "data" / name;
  fs::resize_file(index, 1024 + 16 * 10 + 3);  // torn inside entry 10
  FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
  EXPECT_EQ(Core().RecordsCount(), 11);
  EXPECT_TRUE(LineContaining(*FUI, "rebuilt the index")) << FUI->Lines().size();
  EXPECT_EQ(fs::file_size(index), 1024u + 16 * 11);
}

}  // namespace
}  // namespace veltra::test
