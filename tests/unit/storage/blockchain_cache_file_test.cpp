// State cache file: byte layout, choice of the file to load, rebuild and catch-up, safe
// replacement, and damaged files refused.

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "unit/storage/blockchain_cache_test_support.h"

namespace veltra::test::cache {
namespace {

namespace fs = std::filesystem;


// A well-formed image of the empty state with the given applied count.
TBytes EmptyImage(uint64_t count, uint8_t version = 5) {
  TBytes image;
  TCode::Append(image, version);
  TCode::Append(image, count);
  for (int i = 0; i < 5; ++i) TCode::Append(image, int32_t{0});
  TCode::Append(image, int32_t{0});
  image.resize(image.size() + 32, 0);
  return image;
}

TBytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const TBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One record of every kind that changes each section of the file.
std::vector<TBytes> SmallLedger() {
  return {
      Payload(Mint(S, "VLT", 1000000, 0, 0)),
      Payload(Transfer(S, R, 0, 100, 10, 1)),
      Payload(Stake(S, 500, 10, 2, 1700000000000)),
      Payload(Mint(R, "ABC", 77, 1, 1, 2, "Alpha")),
      IconPayload(),
      Payload(Validate4(S, {Reward(0, R, 1), Reward(1, S, 2), Reward(0, R, 3), Reward(1, S, 4)}, 3)),
      Payload(Block(R, HashFilled(0xB1), THashValue{}, 4, 9)),
  };
}

struct TBalancesReference {
  uint64_t S0, R0, R3;
};

class CacheFileTest : public CacheTest {
 protected:
  fs::path Path(const std::string& name) const { return fs::path(DataPath()) / name; }
};

TEST_F(CacheFileTest, EmptyStoreWritesTheEmptyImage) {
  OpenCache();
  EXPECT_EQ(CountLines("Open cache file ..."), 1u);
  EXPECT_EQ(CountLines("No cache file. Create new one ..."), 1u);
  EXPECT_EQ(CountLines("Updating cache from 0 to 0"), 1u);
  EXPECT_EQ(CountLines("Cache file ready to save."), 1u);
  EXPECT_EQ(CountLines("Cache file saved ok."), 1u);
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("cache."));
  EXPECT_EQ(FCache->CacheFileName(), Path(files[0]).string());
  const TBytes image = ReadFile(Path(files[0]));
  EXPECT_EQ(image.size(), TCache::EmptyCacheFileSize);
  EXPECT_EQ(image, EmptyImage(0));
  // A file of count 0 is never chosen.
  EXPECT_EQ(FCache->GetActualCacheFilename(), Path("cache").string());
  EXPECT_TRUE(Files("tmp.").empty());
}

TEST_F(CacheFileTest, ImageLayout) {
  Append({Payload(Mint(S, "ABC", 77, 0, 0, 2, "Alpha"))});
  const TBytes image = OpenCache().SaveToBytes();
  // version, count 1, token count 1, then Id 0, "ABC", "Alpha".
  const TBytes head = {5, 1, 0, 0, 0, 0, 0,   0,   0,   1, 0, 0, 0, 0,   0,   0,   0,   0,   0,
                       0, 0, 3, 0, 0, 0, 'A', 'B', 'C', 5, 0, 0, 0, 'A', 'l', 'p', 'h', 'a', 2};
  ASSERT_GE(image.size(), head.size());
  EXPECT_EQ(TBytes(image.begin(), image.begin() + static_cast<ptrdiff_t>(head.size())), head);
  // assets: 1 entry of 52 bytes, balances: 1 of 40 (token 0 debited by the fee 0, token
  // 0's mint credits token id 0), hashes: 1 of 40, blocks 0, validate4 0, zero hash.
  const size_t tokenSize = 8 + (4 + 3) + (4 + 5) + 1 + 8 + (4 + std::string("Description of ABC").size()) +
                           (4 + std::string("https://icons/ABC").size()) + 20;
  size_t offset = 9 + 4 + tokenSize;
  auto count = [&](size_t entrySize) {
    int32_t n = -1;
    if (offset + 4 > image.size()) return n;
    std::memcpy(&n, image.data() + offset, 4);
    offset += 4 + static_cast<size_t>(n) * entrySize;
    return n;
  };
  EXPECT_EQ(count(52), 1);
  EXPECT_EQ(count(40), 1);
  EXPECT_EQ(count(40), 1);
  EXPECT_EQ(count(8), 0);
  EXPECT_EQ(offset + 4 + 32, image.size());
}

TEST_F(CacheFileTest, LargestCountIsChosenAndLoadedWithoutWriting) {
  Append(std::vector<TBytes>(250, IconPayload()));
  WriteFile(Path("cache.12"), EmptyImage(100));
  WriteFile(Path("cache.7"), EmptyImage(250));
  WriteFile(Path("cache.3"), EmptyImage(400, 4));  // another version: never chosen
  TCache& cache = OpenCache();
  EXPECT_EQ(cache.CacheFileName(), Path("cache.7").string());
  EXPECT_EQ(cache.CacheIndex(), 250u);
  EXPECT_EQ(CountLines("Updating cache"), 0u);
  EXPECT_EQ(CountLines("Cache file saved ok."), 0u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"cache.12", "cache.3", "cache.7"}));
}

TEST_F(CacheFileTest, CatchUpWritesANewFileAndDeletesTheOthers) {
  std::vector<TBytes> records = SmallLedger();
  Append(records);
  const TBytes reference = OpenCache().SaveToBytes();
  FCache.reset();  // saves
  RemoveCacheFiles();
  // A file of the state after the first 5 records, and an older one.
  {
    TTempDir other("veltra-cache-part");
    TDatabase partial((other / "data").string());
    partial.Open();
    partial.AppendData(std::vector<TBytes>(records.begin(), records.begin() + 5));
    TCache cache(&partial);
    cache.Open();
    WriteFile(Path("cache.40"), cache.SaveToBytes());
  }
  WriteFile(Path("cache.41"), EmptyImage(3));
  FUI->Clear();
  TCache& cache = OpenCache();
  EXPECT_EQ(CountLines("Updating cache from 5 to 7"), 1u);
  EXPECT_EQ(CountLines("Cache file saved ok."), 1u);
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0], "cache.40");
  EXPECT_EQ(cache.CacheFileName(), Path(files[0]).string());
  // The caught-up state answers as the state rebuilt from record 0.
  EXPECT_EQ(cache.GetBalance(S, 0), 1000000u - 10 - 100 - 10 + 2 + 4);
  EXPECT_EQ(cache.GetLastBlockHash(), HashFilled(0xB1));
  EXPECT_EQ(cache.Valid4TxCount(), 1);
  EXPECT_EQ(cache.GetTokenData("ABC", true).Name, "Alpha");
  EXPECT_EQ(cache.SaveToBytes().size(), reference.size());
}

TEST_F(CacheFileTest, FileOfALongerLedgerIsDeletedAndTheStateRebuilt) {
  Append(SmallLedger());
  WriteFile(Path("cache.9"), EmptyImage(300));
  TCache& cache = OpenCache();
  EXPECT_EQ(CountLines("Invalid cache file. Updating ..."), 1u);
  EXPECT_EQ(CountLines("Open cache file ..."), 2u);
  EXPECT_EQ(CountLines("No cache file. Create new one ..."), 1u);
  EXPECT_EQ(CountLines("Updating cache from 0 to 7"), 1u);
  EXPECT_EQ(cache.CacheIndex(), 7u);
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0], "cache.9");
}

TEST_F(CacheFileTest, FallbackFileOfAnotherVersionIsRebuilt) {
  Append(SmallLedger());
  WriteFile(Path("cache"), EmptyImage(7, 4));
  TCache& cache = OpenCache();
  EXPECT_EQ(CountLines("Incorrect cache file version. Create new one ..."), 1u);
  EXPECT_EQ(cache.CacheIndex(), 7u);
  EXPECT_EQ(Files().size(), 1u);  // the old "cache" is deleted after the save
}

TEST_F(CacheFileTest, SavedStateLoadsBack) {
  Append(SmallLedger());
  const TBytes saved = OpenCache().SaveToBytes();
  FUI->Clear();
  FCache.reset();
  TCache& cache = OpenCache();
  EXPECT_EQ(CountLines("Cache.Close"), 1u);
  EXPECT_EQ(CountLines("Updating cache"), 0u);
  EXPECT_EQ(cache.SaveToBytes().size(), saved.size());
  EXPECT_EQ(cache.GetBalance(R, 3), 77u);
  EXPECT_EQ(cache.GetStakingBalance(S), 500u);
  EXPECT_EQ(cache.GetStakingDate(S), 1700000000000);
  EXPECT_EQ(cache.GetNo(S), 3u);
  EXPECT_EQ(cache.Blocks().Items(), std::vector<int64_t>{6});
  EXPECT_EQ(cache.GetTransactionIndexByHash(HashFilled(0xB1)), 6);
  EXPECT_EQ(cache.GetTokens().size(), 2u);
  // Tickers by token id come back with the tokens.
  EXPECT_EQ(cache.GetTokenTicker(0), "VLT");
  EXPECT_EQ(cache.GetTokenTicker(3), "ABC");
  EXPECT_EQ(cache.GetTokenTicker(1), "");
}

// The file is written at close only when the state changed since it was loaded or saved:
// by records applied, or by a sequence number handed out.
TEST_F(CacheFileTest, CloseWritesTheFileOnlyForAChangedState) {
  Append(SmallLedger());
  OpenCache();  // rebuilt and saved
  const auto saved = Files();
  ASSERT_EQ(saved.size(), 1u);
  const struct {
    const char* change;
    std::function<void(TCache&)> make;
    bool written;
  } cases[] = {
      {"nothing", [](TCache& cache) { EXPECT_EQ(cache.GetBalance(S, 0), cache.GetBalance(S, 0)); }, false},
      {"a sequence number", [](TCache& cache) { cache.IncNo(R); }, true},
      {"a record applied",
       [this](TCache& cache) {
         Append({Payload(Transfer(R, S, 0, 1, 1, 2))});
         cache.Update();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const auto before = Files();
    ASSERT_EQ(before.size(), 1u);
    const TBytes beforeBytes = ReadFile(Path(before[0]));
    TCache& cache = OpenCache();
    EXPECT_FALSE(cache.Changed());
    c.make(cache);
    EXPECT_EQ(cache.Changed(), c.written);
    const TBytes state = cache.SaveToBytes();
    FUI->Clear();
    FCache.reset();
    EXPECT_EQ(CountLines("Cache.Close"), 1u);
    EXPECT_EQ(CountLines("Cache file saved ok."), c.written ? 1u : 0u);
    const auto after = Files();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after == before, !c.written);
    // A written file holds the state; an unwritten one is the file as it was.
    EXPECT_EQ(ReadFile(Path(after[0])), c.written ? state : beforeBytes);
  }
}

// Every proper prefix of a good file, and the file with a byte added, is refused: it is
// never chosen, and when it is the file to load the state is rebuilt from the store.
TEST_F(CacheFileTest, TruncatedOrExtendedFileIsRefusedAndRebuilt) {
  // A ledger that fills every section of the file.
  const TTransfer tx = Transfer(S, R, 3, 7, 1, 1);
  const std::vector<TBytes> records = {Payload(Mint(S, "T", 10, 0, 0, 0, "")), Payload(tx),
                                       Payload(Block(R, HashFilled(0xB1), THashValue{}, 1, 9))};
  Append(records);
  const TBytes good = OpenCache().SaveToBytes();
  FCache.reset();
  FUI->Clear();

  // Lengths 0 to size - 1, and size meaning the good file with one byte added. Each
  // thread has a store of its own, since a save deletes the other cache files.
  const size_t threads = 8;
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      TTempDir dir("veltra-cache-cut");
      const fs::path data = dir / "data";
      TDatabase db(data.string());
      db.Open();
      db.AppendData(records);
      const TCache probe(&db);
      for (size_t length = t; length <= good.size(); length += threads) {
        SCOPED_TRACE(length);
        TBytes damaged(good.begin(), good.begin() + static_cast<ptrdiff_t>(length));
        if (length == good.size()) damaged.push_back(0);
        WriteFile(data / "cache.5", damaged);
        EXPECT_EQ(probe.GetActualCacheFilename(), (data / "cache").string());
        fs::rename(data / "cache.5", data / "cache");  // make it the file to load
        {
          TCache cache(&db);
          cache.Open();
          EXPECT_EQ(cache.CacheIndex(), 3u);
          EXPECT_EQ(cache.GetBalance(S, 0), 9u);
          EXPECT_EQ(cache.GetBalance(R, 0), 9u);
          EXPECT_EQ(cache.GetBalance(R, 3), 7u);
          EXPECT_EQ(cache.GetTransactionIndexByHash(tx.Hash()), 1);
          EXPECT_EQ(cache.GetLastBlockHash(), HashFilled(0xB1));
          EXPECT_EQ(cache.SaveToBytes(), good);  // rebuilt from record 0 as the first state was
          EXPECT_FALSE(fs::exists(data / "cache"));
        }
        for (const auto& entry : fs::directory_iterator(data))
          if (entry.path().filename().string().starts_with("cache")) fs::remove(entry.path());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(CountLines("Incorrect cache file version. Create new one ..."), 1u);  // the empty file
  EXPECT_EQ(CountLines("Damaged cache file"), good.size());
  EXPECT_EQ(CountLines("Updating cache from 0 to 3"), good.size() + 1);
}

TEST_F(CacheFileTest, MalformedSectionsAreRefused) {
  Append(SmallLedger());
  const TBytes good = OpenCache().SaveToBytes();
  FCache.reset();
  RemoveCacheFiles();
  struct Case {
    const char* Name;
    size_t Offset;
    int32_t Value;
  };
  const Case cases[] = {
      {"negative token count", 9, -1},
      {"huge token count", 9, 0x7FFFFFFF},
      {"token count one too many", 9, 3},
      {"negative text length", 9 + 4 + 8, -5},
      {"huge text length", 9 + 4 + 8, 0x7FFFFFF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes bad = good;
    std::memcpy(bad.data() + c.Offset, &c.Value, 4);
    WriteFile(Path("cache"), bad);
    FUI->Clear();
    {
      TCache cache(FDb.get());
      EXPECT_EQ(cache.CacheFileName(), Path("cache").string());
      cache.Open();
      EXPECT_EQ(CountLines("Damaged cache file"), 1u);
      EXPECT_EQ(cache.CacheIndex(), 7u);
      EXPECT_EQ(cache.GetBalance(R, 3), 77u);
    }
    RemoveCacheFiles();
  }
}

// The offsets of the five section counts of a well-formed image.
std::array<size_t, 5> SectionOffsets(const TBytes& image) {
  auto int32At = [&](size_t at) {
    int32_t v = 0;
    std::memcpy(&v, image.data() + at, 4);
    return static_cast<size_t>(v);
  };
  std::array<size_t, 5> offsets{};
  size_t at = 9;
  offsets[0] = at;
  const size_t tokens = int32At(at);
  at += 4;
  for (size_t t = 0; t < tokens; ++t) {
    at += 8;
    at += 4 + int32At(at);  // Ticker
    at += 4 + int32At(at);  // Name
    at += 1 + 8;
    at += 4 + int32At(at);  // Description
    at += 4 + int32At(at);  // IconURL
    at += 20;
  }
  const size_t entrySizes[] = {52, 40, 40, 8};
  for (size_t s = 1; s < 5; ++s) {
    offsets[s] = at;
    at += 4 + int32At(at) * entrySizes[s - 1];
  }
  return offsets;
}

// A section's count may claim at most the entries (of its least entry size) that the bytes
// left in the file hold; the table is sized from it, so one past that is refused before
// anything is allocated. At the limit the count passes, and the entries that are not there
// are refused when read.
TEST_F(CacheFileTest, SectionCountsAreBoundedByTheBytesLeft) {
  Append(SmallLedger());
  const TBytes good = OpenCache().SaveToBytes();
  FCache.reset();
  RemoveCacheFiles();
  const std::array<size_t, 5> offsets = SectionOffsets(good);
  const size_t entrySizes[] = {53, 52, 40, 40, 8};
  const char* names[] = {"tokens", "assets", "balances", "hashes", "blocks"};
  for (size_t section = 0; section < 5; ++section) {
    const size_t at = offsets[section];
    const size_t limit = (good.size() - at - 4) / entrySizes[section];
    const struct {
      size_t Count;
      bool ByTheRule;
    } cases[] = {{limit, false}, {limit + 1, true}, {0x7FFFFFFF, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(names[section]) + " count " + std::to_string(c.Count));
      TBytes bad = good;
      const int32_t count = static_cast<int32_t>(c.Count);
      std::memcpy(bad.data() + at, &count, 4);
      WriteFile(Path("cache"), bad);
      FUI->Clear();
      {
        TCache cache(FDb.get());
        cache.Open();
        EXPECT_EQ(CountLines("Damaged cache file"), 1u);
        EXPECT_EQ(CountLines(fmt::format("section count {} at offset {}:", c.Count, at)), c.ByTheRule ? 1u : 0u);
        EXPECT_EQ(cache.CacheIndex(), 7u);
        EXPECT_EQ(cache.GetBalance(R, 3), 77u);
      }
      RemoveCacheFiles();
    }
  }
}

TEST_F(CacheFileTest, FailedUpdateKeepsTheLastGoodFile) {
  const TTransfer tx = Transfer(S, R, 0, 1, 1, 1);
  Append({Payload(Mint(S, "VLT", 1000, 0, 0)), Payload(tx)});
  OpenCache();
  FCache.reset();
  const auto goodFiles = Files();
  ASSERT_EQ(goodFiles.size(), 1u);
  const TBytes goodImage = ReadFile(Path(goodFiles[0]));
  Append({Payload(tx)});  // refused: its hash is entered
  FUI->Clear();
  // The file does not fit the store, and the store itself does not replay: the start stops
  // with the record and the reason.
  try {
    OpenCache();
    ADD_FAILURE() << "opened";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The store cannot be replayed: record 2: Duplicates not allowed");
  }
  FCache.reset();  // Close must not save the stopped state
  EXPECT_EQ(Files(), goodFiles);
  EXPECT_EQ(ReadFile(Path(goodFiles[0])), goodImage);
  EXPECT_EQ(CountLines("Cache file saved ok."), 0u);
  EXPECT_EQ(CountLines("Cache file not saved"), 1u);
}

TEST_F(CacheFileTest, UnopenedCacheSavesNothing) {
  Append(SmallLedger());
  OpenCache();
  FCache.reset();
  const auto files = Files();
  { TCache unopened(FDb.get()); }
  EXPECT_EQ(Files(), files);
}

TEST_F(CacheFileTest, LeftoverTemporaryFilesAreIgnoredAndRemoved) {
  Append(SmallLedger());
  WriteFile(Path("tmp.cache.3"), EmptyImage(7));
  TCache& cache = OpenCache();
  EXPECT_EQ(CountLines("No cache file. Create new one ..."), 1u);
  EXPECT_TRUE(Files("tmp.").empty());
  EXPECT_EQ(cache.CacheIndex(), 7u);
}

TEST_F(CacheFileTest, EverySaveTakesANewName) {
  Append(SmallLedger());
  OpenCache();
  std::string previous = FCache->CacheFileName();
  for (int i = 0; i < 20; ++i) {
    FCache->FlushCacheFile();
    EXPECT_NE(FCache->CacheFileName(), previous);
    previous = FCache->CacheFileName();
    EXPECT_EQ(Files(), std::vector<std::string>{fs::path(previous).filename().string()});
  }
}

// A save streams the image to the file in pieces of CacheFileWriteBufferSize bytes: the
// file holds the image byte for byte, whether it ends within the first piece, just past it
// or pieces later, and loads back to the same state.
// The address of the n-th added sender (n from 1), apart from the ledger's own addresses.
TAddress AddedSender(size_t n) {
  TAddress address{};
  const uint32_t i = static_cast<uint32_t>(n);
  std::memcpy(address.Data, &i, sizeof(i));
  address.Data[19] = 0xA5;
  return address;
}

TEST_F(CacheFileTest, StreamedSaveWritesTheWholeImage) {
  Append(SmallLedger());
  const size_t smallImage = OpenCache().SaveToBytes().size();
  constexpr size_t AssetEntry = 52;
  const size_t fitting = (TCache::CacheFileWriteBufferSize - smallImage) / AssetEntry;  // new addresses
  for (const size_t added : {fitting, fitting + 1, 3 * fitting + 7}) {
    SCOPED_TRACE(added);
    TCache& cache = OpenCache();
    for (uint32_t i = 0; i < added; ++i) cache.IncNo(AddedSender(i + 1));
    cache.FlushCacheFile();
    const TBytes image = cache.SaveToBytes();
    EXPECT_EQ(image.size() > TCache::CacheFileWriteBufferSize, added > fitting);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(Path(files[0])), image);
    EXPECT_TRUE(Files("tmp.").empty());
    const int64_t assets = cache.Assets().Count();
    const TCache& loaded = OpenCache();
    EXPECT_EQ(loaded.Assets().Count(), assets);
    EXPECT_EQ(loaded.SaveToBytes().size(), image.size());
    const TAssets* last = loaded.Assets().Find(AddedSender(added));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->No2, 1u);  // the number handed out
    FCache.reset();
    // The next case starts from the ledger alone.
    for (const std::string& name : Files()) fs::remove(Path(name));
  }
}

}  // namespace
}  // namespace veltra::test::cache
