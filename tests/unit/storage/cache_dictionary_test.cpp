#include "storage/cache_dictionary.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace veltra {
namespace {

// Key hash that returns the key itself, so tests choose home slots: the stored hash of
// key k is k + 1 (for k below 2^31 - 1) and its home slot in c slots is (k + 1) mod c.
struct TIdentityHash {
  uint32_t operator()(const uint32_t& key) const noexcept { return key; }
};
using TIdDict = TDictionary<uint32_t, int64_t, TIdentityHash>;

std::vector<uint32_t> KeysOf(const TIdDict& dict) {
  std::vector<uint32_t> keys;
  for (auto [key, value] : dict) keys.push_back(key);
  return keys;
}

struct TCapacityCase {
  int64_t Items;
  int64_t Slots;
};

class DictionaryCapacity : public ::testing::TestWithParam<TCapacityCase> {};

TEST_P(DictionaryCapacity, SlotCountIsLeastPowerOfTwoMoreThanTwiceTheItems) {
  const TDictionary<uint64_t, uint64_t> dict(GetParam().Items);
  EXPECT_EQ(dict.Capacity(), GetParam().Slots);
  EXPECT_EQ(dict.GrowThreshold(), GetParam().Slots / 2);
  EXPECT_EQ(dict.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rule, DictionaryCapacity,
                         ::testing::Values(TCapacityCase{0, 0}, TCapacityCase{1, 4}, TCapacityCase{2, 8},
                                           TCapacityCase{3, 8}, TCapacityCase{4, 16}, TCapacityCase{10, 32},
                                           TCapacityCase{5000, 16384}, TCapacityCase{100000, 262144}));

TEST(Dictionary, NegativeCapacityAndCapacityBelowCountAreRefused) {
  EXPECT_THROW(TIdDict(-1), EArgumentOutOfRangeException);
  TIdDict dict;
  for (uint32_t k = 0; k < 5; ++k) dict.Add(k, k);
  const int64_t slots = dict.Capacity();
  EXPECT_THROW(dict.SetCapacity(2), EArgumentOutOfRangeException);  // room for 3 < 5 items
  EXPECT_EQ(dict.Capacity(), slots);
  EXPECT_EQ(dict.Count(), 5);
}

TEST(Dictionary, EmptyDictionaryAnswersWithoutSlots) {
  const TIdDict dict;
  int64_t value = 7;
  EXPECT_FALSE(dict.TryGetValue(1, value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(dict.ContainsKey(1));
  EXPECT_EQ(dict.Collisions(), 0);
  EXPECT_EQ(dict.Find(1), nullptr);
  EXPECT_TRUE(KeysOf(dict).empty());
  EXPECT_TRUE(dict.ToArray().empty());
  auto enumerator = dict.GetEnumerator();
  EXPECT_FALSE(enumerator.MoveNext());
}

// Each insertion form grows the same way: 4 slots at the first key, 8 before the third.
TEST(Dictionary, GrowsBeforeInsertAtHalfLoad) {
  using TInsert = void (*)(TIdDict&, uint32_t);
  const std::vector<std::pair<const char*, TInsert>> forms = {
      {"Get", [](TIdDict& d, uint32_t k) { *d.Get(k) = k; }},
      {"Add", [](TIdDict& d, uint32_t k) { d.Add(k, k); }},
      {"AddOrSetValue", [](TIdDict& d, uint32_t k) { d.AddOrSetValue(k, k); }},
  };
  for (const auto& [name, insert] : forms) {
    SCOPED_TRACE(name);
    TIdDict dict;
    EXPECT_EQ(dict.Capacity(), 0);
    const std::vector<int64_t> expected = {4, 4, 8, 8, 16, 16, 16, 16, 32};
    for (uint32_t k = 0; k < expected.size(); ++k) {
      insert(dict, k * 1000);
      EXPECT_EQ(dict.Capacity(), expected[k]) << "after key " << k;
      EXPECT_LE(dict.Count(), dict.Capacity() / 2);
    }
    for (uint32_t k = 0; k < expected.size(); ++k) EXPECT_EQ(*dict.Find(k * 1000), k * 1000);
  }
}

TEST(Dictionary, GetInsertsZeroAndGivesTheStoredValue) {
  TDictionary<TAddress, uint64_t> balances;
  const TAddress a("0x00000000000000000000000000000000000000aa");
  uint64_t* balance = balances.Get(a);
  EXPECT_EQ(*balance, 0u);
  EXPECT_EQ(balances.Count(), 1);
  *balance += 250;
  *balances.Get(a) -= 50;
  EXPECT_EQ(balances.Count(), 1);
  uint64_t value = 0;
  EXPECT_TRUE(balances.TryGetValue(a, value));
  EXPECT_EQ(value, 200u);
}

TEST(Dictionary, AddRefusesDuplicatesAndKeepsTheValue) {
  TIdDict dict;
  dict.Add(1, 10);
  dict.Add(2, 20);
  try {
    dict.Add(2, 99);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed");
  }
  EXPECT_EQ(*dict.Find(2), 20);
  EXPECT_EQ(dict.Count(), 2);
  EXPECT_EQ(dict.Capacity(), 8);  // the growth before the look-up stays
  dict.AddOrSetValue(2, 21);
  EXPECT_EQ(*dict.Find(2), 21);
  EXPECT_EQ(dict.Count(), 2);
}

TEST(Dictionary, SameHomeSlotTakesTheNextSlotAndCountsOneCollision) {
  TIdDict dict(1);  // 4 slots
  dict.Add(3, 30);  // stored hash 4: home 0
  dict.Add(7, 70);  // stored hash 8: home 0, taken: slot 1
  EXPECT_EQ(dict.Capacity(), 4);
  EXPECT_EQ(dict.Collisions(), 1);
  EXPECT_EQ(KeysOf(dict), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(*dict.Find(3), 30);
  EXPECT_EQ(*dict.Find(7), 70);
  EXPECT_FALSE(dict.ContainsKey(11));  // same home, probes past both to the empty slot 2
  // A run that wraps from the last slot to slot 0.
  TIdDict wrap(1);
  wrap.Add(2, 1);  // home 3
  wrap.Add(6, 2);  // home 3, taken: slot 0
  EXPECT_EQ(KeysOf(wrap), (std::vector<uint32_t>{6, 2}));
  EXPECT_EQ(wrap.Collisions(), 1);
  EXPECT_TRUE(wrap.ContainsKey(6));
}

TEST(Dictionary, KeyHashWithAllLow31BitsSetIsStoredAsZero) {
  for (uint32_t key : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
    TIdDict dict(1);
    dict.Add(key, 5);
    EXPECT_TRUE(dict.ContainsKey(key));
    EXPECT_EQ(dict.Collisions(), 0);       // home slot 0
    EXPECT_EQ(KeysOf(dict).front(), key);  // in slot 0
    dict.Add(3, 6);                        // stored hash 4: home 0, now taken
    EXPECT_EQ(KeysOf(dict), (std::vector<uint32_t>{key, 3}));
    EXPECT_EQ(dict.Collisions(), 1);
  }
}

TEST(Dictionary, EnumerationFollowsSlotsNotInsertion) {
  TIdDict dict(3);  // 8 slots
  dict.Add(5, 50);  // slot 6
  dict.Add(1, 10);  // slot 2
  dict.Add(2, 20);  // slot 3
  EXPECT_EQ(KeysOf(dict), (std::vector<uint32_t>{1, 2, 5}));
  const auto pairs = dict.ToArray();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2], (TPair<uint32_t, int64_t>{5, 50}));
  std::vector<uint32_t> viaEnumerator;
  auto enumerator = dict.GetEnumerator();
  while (enumerator.MoveNext()) viaEnumerator.push_back(enumerator.Current().Key);
  EXPECT_EQ(viaEnumerator, KeysOf(dict));
  for (auto [key, value] : dict) value += 1;  // values change in place
  EXPECT_EQ(*dict.Find(5), 51);
  dict.Add(9, 90);  // home 2, taken by 1, then 2: slot 4
  EXPECT_EQ(KeysOf(dict), (std::vector<uint32_t>{1, 2, 9, 5}));
  EXPECT_EQ(dict.Collisions(), 1);
  // Growth keeps stored hashes: the order follows the new slot count.
  dict.Add(12, 120);  // 16 slots: 1->2, 2->3, 5->6, 9->10, 12->13
  EXPECT_EQ(dict.Capacity(), 16);
  EXPECT_EQ(KeysOf(dict), (std::vector<uint32_t>{1, 2, 5, 9, 12}));
  EXPECT_EQ(dict.Collisions(), 0);
  EXPECT_TRUE(dict.ContainsValue(90));
  EXPECT_FALSE(dict.ContainsValue(50));
}

TEST(Dictionary, SetPairsRefillsWithoutShrinking) {
  TIdDict dict(100);
  const int64_t slots = dict.Capacity();
  for (uint32_t k = 0; k < 50; ++k) dict.Add(k, k);
  const std::vector<TPair<uint32_t, int64_t>> pairs = {{7, 1}, {8, 2}, {7, 3}};
  dict.SetPairs(pairs);
  EXPECT_EQ(dict.Count(), 2);
  EXPECT_EQ(dict.Capacity(), slots);
  EXPECT_EQ(*dict.Find(7), 3);
  EXPECT_FALSE(dict.ContainsKey(0));
  // The pair constructor overwrites the same way.
  const TIdDict built(pairs);
  EXPECT_EQ(built.Count(), 2);
  EXPECT_EQ(built.Capacity(), 8);
  EXPECT_EQ(*built.Find(7), 3);
  // Past half load, SetPairs takes the capacity that as many insertions would grow it to.
  TIdDict small(1);
  std::vector<TPair<uint32_t, int64_t>> many;
  for (uint32_t k = 0; k < 10; ++k) many.push_back({k, k});
  small.SetPairs(many);
  EXPECT_EQ(small.Count(), 10);
  EXPECT_EQ(small.Capacity(), 32);
}

// Refill(n) empties the table and gives it at once the capacity that n insertions grow an
// empty table to, so that loading n items moves no slot; it never shrinks the table.
TEST(Dictionary, RefillSizesOnceForTheCountGiven) {
  for (const int64_t n : {0, 1, 2, 3, 4, 5, 8, 9, 1000, 1024, 1025}) {
    SCOPED_TRACE(n);
    TIdDict grown;
    for (uint32_t k = 0; k < n; ++k) grown.Add(k, k);
    TIdDict dict;
    dict.Add(99999, 1);
    dict.Clear();
    dict.Refill(n);
    EXPECT_EQ(dict.Count(), 0);
    EXPECT_EQ(dict.Capacity(), grown.Capacity());
    EXPECT_EQ(dict.GrowThreshold(), grown.Capacity() / 2);
    for (uint32_t k = 0; k < n; ++k) dict.AddOrSetValue(k, k);
    EXPECT_EQ(dict.Capacity(), grown.Capacity()) << "the load grew the table";
    EXPECT_EQ(dict.Count(), n);
  }
  TIdDict large(100);
  for (uint32_t k = 0; k < 50; ++k) large.Add(k, k);
  large.Refill(3);
  EXPECT_EQ(large.Capacity(), 256);
  EXPECT_EQ(large.Count(), 0);
  EXPECT_FALSE(large.ContainsKey(7));
  large.Add(7, 1);
  EXPECT_THROW(large.Refill(-1), EArgumentOutOfRangeException);
  EXPECT_EQ(large.Count(), 1);
}

// Slot arrays of HugePageSize bytes and more start on a huge page boundary and go back the
// way they came (the sanitizer build catches a mismatch at the limit).
TEST(Dictionary, SlotArraysFromTheHugePageSizeOnStartOnItsBoundary) {
  using dictionary_detail::HugePageSize;
  dictionary_detail::TSlotAllocator<uint64_t> slots;
  const size_t atLimit = HugePageSize / sizeof(uint64_t);
  for (const size_t n : {atLimit - 1, atLimit, atLimit + 1}) {
    SCOPED_TRACE(n);
    uint64_t* p = slots.allocate(n);
    if (n >= atLimit) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HugePageSize, 0u);
    }
    p[0] = 1;
    p[n - 1] = 2;
    slots.deallocate(p, n);
  }
}

// Slot arrays that take PrefaultMinBytes and more are in memory, every page of them, when
// they are handed out (their shares faulted in side by side); an array the threads share
// unevenly is covered to its end.
TEST(Dictionary, SlotArraysFromThePrefaultSizeOnAreInMemoryWhenHandedOut) {
  using dictionary_detail::HugePageSize;
  using dictionary_detail::PrefaultMinBytes;
  dictionary_detail::TSlotAllocator<uint64_t> slots;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t atLimit = PrefaultMinBytes / sizeof(uint64_t);
  for (const size_t n : {atLimit, atLimit + 1, atLimit + 3 * HugePageSize / sizeof(uint64_t) + 5}) {
    SCOPED_TRACE(n);
    uint64_t* p = slots.allocate(n);
    const size_t pages = (n * sizeof(uint64_t) + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(::mincore(p, pages * page, resident.data()), 0);
    EXPECT_EQ(static_cast<size_t>(std::count_if(resident.begin(), resident.end(),
                                                 [](unsigned char r) { return (r & 1) != 0; })),
              pages);
    slots.deallocate(p, n);
  }
  // Below the size the array is handed out as it is.
  const size_t below = (PrefaultMinBytes - HugePageSize) / sizeof(uint64_t);
  uint64_t* p = slots.allocate(below);
  p[0] = 1;
  p[below - 1] = 2;
  slots.deallocate(p, below);
}

TEST(Dictionary, ClearTrimAndCapacityWrite) {
  TIdDict dict;
  for (uint32_t k = 0; k < 20; ++k) dict.Add(k, k);
  EXPECT_EQ(dict.Capacity(), 64);
  dict.SetCapacity(99);  // room for 100
  EXPECT_EQ(dict.Capacity(), 256);
  dict.TrimExcess();  // room for 21
  EXPECT_EQ(dict.Capacity(), 64);
  dict.SetCapacity(63);  // slot count already 64: nothing
  EXPECT_EQ(dict.Capacity(), 64);
  for (uint32_t k = 0; k < 20; ++k) EXPECT_EQ(*dict.Find(k), k);
  dict.Clear();
  EXPECT_EQ(dict.Capacity(), 0);
  EXPECT_EQ(dict.GrowThreshold(), 0);
  EXPECT_TRUE(dict.IsEmpty());
  dict.Add(1, 1);
  EXPECT_EQ(dict.Capacity(), 4);
}

// Random operations against std::map, for each kind of key the ledger uses.
template <typename K, typename TMake>
void CheckAgainstMap(TMake make) {
  std::mt19937_64 random(42);
  TDictionary<K, uint64_t> dict;
  std::map<size_t, uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const size_t id = random() % 5000;
    const K key = make(id);
    switch (random() % 4) {
      case 0:
        *dict.Get(key) += step;
        model[id] += step;
        break;
      case 1:
        dict.AddOrSetValue(key, step);
        model[id] = step;
        break;
      case 2:
        if (model.count(id)) {
          EXPECT_THROW(dict.Add(key, 1), EListError);
        } else {
          dict.Add(key, step);
          model[id] = step;
        }
        break;
      default: {
        uint64_t value = 1;
        const auto& constDict = dict;
        EXPECT_EQ(constDict.TryGetValue(key, value), model.count(id) > 0);
        EXPECT_EQ(value, model.count(id) ? model[id] : 0);
      }
    }
    ASSERT_EQ(dict.Count(), static_cast<int64_t>(model.size()));
  }
  EXPECT_LE(dict.Count(), dict.Capacity() / 2);
  size_t seen = 0;
  for (auto [key, value] : dict) {
    (void)key;
    (void)value;
    ++seen;
  }
  EXPECT_EQ(seen, model.size());
  for (const auto& [id, value] : model) EXPECT_EQ(*dict.Find(make(id)), value);
}

TEST(Dictionary, MatchesAMapForEveryKeyKind) {
  auto bytesOf = [](size_t id, auto key) {
    // Spread the id over the image as a digest would, and keep a recognisable tail.
    std::mt19937_64 r(id);
    for (auto& b : key.Data) b = static_cast<uint8_t>(r());
    return key;
  };
  CheckAgainstMap<TAddress>([&](size_t id) { return bytesOf(id, TAddress()); });
  CheckAgainstMap<THashValue>([&](size_t id) { return bytesOf(id, THashValue()); });
  // Balance keys of one address under many token ids, and of many addresses.
  CheckAgainstMap<TTokenAddressPair>(
      [&](size_t id) { return TTokenAddressPair::Create(id % 50, bytesOf(id / 50, TAddress())); });
  CheckAgainstMap<std::string>([](size_t id) { return "T" + std::to_string(id); });
  CheckAgainstMap<int64_t>([](size_t id) { return static_cast<int64_t>(id) * 4096; });
}

}  // namespace
}  // namespace veltra
