#pragma once

// TDictionary: the node's own hash map for all ledger state held in memory. Open
// addressing with linear probing over a power-of-two slot array that is never more than
// half full; each slot holds the stored 31-bit hash, the key and the value inline.
//
// Beside the usual operations, Get returns a pointer to the stored value and inserts a
// zero value first when the key is missing (one look-up for a read-modify-write), SetPairs
// refills the table from an array without shrinking it, and Refill empties it and sizes it
// once for a count of items about to be added.
//
// Not thread-safe: every instance belongs to one owner that serialises access to it.

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/app_exceptions.h"
#include "crypto/crypto_types.h"

namespace veltra {

// A count or capacity out of its allowed range (a negative capacity, fewer items than the
// dictionary holds).
class EArgumentOutOfRangeException : public Exception {
  using Exception::Exception;
};

// A list rule broken: Add with a key already present ("Duplicates not allowed").
class EListError : public Exception {
  using Exception::Exception;
};

// ---- key hashes -----------------------------------------------------------------------
// A key hash is a function object giving a 32-bit value for a key. TDictionaryHash<K> is
// the default of each key type; a dictionary may be given another as its third parameter.

namespace dictionary_detail {

// Spreads a 64-bit word over the 32 bits returned (Fibonacci hashing: the high half of
// the product depends on every bit of the word).
inline uint32_t MixWord(uint64_t word) noexcept {
  return static_cast<uint32_t>((word * 0x9E3779B97F4A7C15ull) >> 32);
}

// Hash over every byte of a byte image: 8-byte words, then the tail.
inline uint32_t HashImage(const void* data, size_t size) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0xCBF29CE484222325ull ^ size;
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = std::rotl((h ^ word) * 0x9E3779B97F4A7C15ull, 29);
    p += 8;
    size -= 8;
  }
  if (size > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, size);
    h = std::rotl((h ^ word) * 0x9E3779B97F4A7C15ull, 29);
  }
  return MixWord(h);
}

// Slot arrays of at least this many bytes start on a boundary of this size and are offered
// to the kernel for transparent huge pages (madvise MADV_HUGEPAGE). A table of a million
// hashes (2^21 slots of 48 bytes) takes 24,576 page faults in 4 KiB pages, which cost
// several times the filling itself; in 2 MiB pages it takes 48. Where huge pages are off
// the advice changes nothing, and an array takes less than one huge page more than its
// slots.
inline constexpr size_t HugePageSize = size_t{2} << 20;

// Slot arrays of at least PrefaultMinBytes have their pages faulted in by up to
// PrefaultThreads threads at once, each over its own share, before the array is filled.
// The first touch of a page is the costly part of a fresh table: the kernel clears the
// page, and where it runs in a virtual machine that has handed memory left idle back to its
// host, the host must supply the page first. Measured on a million-record start after an
// idle pause, one thread spent most of the start in those faults; they proceed side by side.
inline constexpr size_t PrefaultMinBytes = size_t{16} << 20;
inline constexpr unsigned PrefaultThreads = 4;
inline constexpr size_t PrefaultStride = 4096;  // one write per page of the smallest size

// Writes a zero byte into every page of [p, p + bytes) (memory just allocated, so nothing
// it holds is changed for any reader), the shares on threads of their own when the range
// is long enough. A thread that cannot be started leaves its share to the caller.
inline void Prefault(char* p, size_t bytes) {
  if (bytes < PrefaultMinBytes) return;
  const unsigned n = std::max(1u, std::min(PrefaultThreads, std::thread::hardware_concurrency()));
  const size_t share = (bytes / n + HugePageSize - 1) / HugePageSize * HugePageSize;  // whole huge pages
  auto touch = [p, bytes, share](unsigned part) {
    const size_t end = std::min(bytes, (part + 1) * share);
    for (size_t at = part * share; at < end; at += PrefaultStride)
      static_cast<volatile char*>(p)[at] = 0;
  };
  std::vector<std::thread> threads;
  for (unsigned part = 1; part < n; ++part) {
    try {
      threads.emplace_back(touch, part);
    } catch (...) {
      break;
    }
  }
  touch(0);
  for (unsigned part = 1 + static_cast<unsigned>(threads.size()); part < n; ++part) touch(part);
  for (std::thread& thread : threads) thread.join();
}

template <typename T>
struct TSlotAllocator {
  using value_type = T;

  TSlotAllocator() noexcept = default;
  template <typename U>
  TSlotAllocator(const TSlotAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > (std::numeric_limits<size_t>::max() - HugePageSize) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < HugePageSize) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + HugePageSize - 1) & ~(HugePageSize - 1);
    void* p = ::operator new(rounded, std::align_val_t(HugePageSize));
    (void)::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
    Prefault(static_cast<char*>(p), rounded);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < HugePageSize) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    ::operator delete(p, std::align_val_t(HugePageSize));
  }

  friend bool operator==(const TSlotAllocator&, const TSlotAllocator&) noexcept { return true; }
};

}  // namespace dictionary_detail

// Default: the byte image of a plain key without padding (every byte takes part).
template <typename K>
struct TDictionaryHash {
  static_assert(std::is_trivially_copyable_v<K> && std::has_unique_object_representations_v<K>,
                "give this key type a TDictionaryHash specialisation");
  uint32_t operator()(const K& key) const noexcept { return dictionary_detail::HashImage(&key, sizeof(K)); }
};

// Integers and enumerations: their value, spread.
template <typename K>
requires std::is_integral_v<K> || std::is_enum_v<K>
struct TDictionaryHash<K> {
  uint32_t operator()(const K& key) const noexcept {
    return dictionary_detail::MixWord(static_cast<uint64_t>(key));
  }
};

// Texts: over their characters (exact, case-sensitive equality goes with it).
template <>
struct TDictionaryHash<std::string> {
  uint32_t operator()(const std::string& key) const noexcept {
    const size_t h = std::hash<std::string_view>()(std::string_view(key));
    return static_cast<uint32_t>(h ^ (static_cast<uint64_t>(h) >> 32));
  }
};

// Keys that are already uniform bytes (digests, addresses derived from digests): their
// leading 8 bytes carry all the spread a table can use.
template <typename K>
struct TLeadingBytesHash {
  static_assert(std::is_trivially_copyable_v<K> && sizeof(K) >= 8);
  uint32_t operator()(const K& key) const noexcept {
    uint64_t word;
    std::memcpy(&word, &key, 8);
    return dictionary_detail::MixWord(word);
  }
};

template <>
struct TDictionaryHash<TAddress> : TLeadingBytesHash<TAddress> {};
template <>
struct TDictionaryHash<THashValue> : TLeadingBytesHash<THashValue> {};

// Balance key: the address is uniform, the token id is a small count; both take part.
template <>
struct TDictionaryHash<TTokenAddressPair> {
  uint32_t operator()(const TTokenAddressPair& key) const noexcept {
    uint64_t word;
    std::memcpy(&word, key.Address.Data, 8);
    return dictionary_detail::MixWord(word ^ (key.TokenId * 0xC2B2AE3D27D4EB4Full));
  }
};

// ---- the dictionary -------------------------------------------------------------------

// One key and its value, as ToArray returns them and SetPairs and the pair constructor
// take them.
template <typename K, typename V>
struct TPair {
  K Key{};
  V Value{};

  bool operator==(const TPair&) const = default;
};

template <typename K, typename V, typename THash = TDictionaryHash<K>, typename TEqual = std::equal_to<K>>
class TDictionary {
 public:
  using TKeyValuePair = TPair<K, V>;
  using PValue = V*;

  // One slot. HashCode -1 marks an empty slot; an occupied slot holds the stored hash of
  // its key, which is never -1.
  struct TItem {
    int32_t HashCode = -1;
    K Key{};
    V Value{};

    bool IsEmpty() const noexcept { return HashCode == -1; }
    void Clear() {
      Key = K{};
      Value = V{};
      HashCode = -1;
    }
  };
  using TItemArray = std::vector<TItem, dictionary_detail::TSlotAllocator<TItem>>;

  // The view of one occupied slot that enumeration yields: the key cannot be changed in
  // place, the value can (through a non-const dictionary).
  template <bool IsConst>
  struct TSlotRef {
    const K& Key;
    std::conditional_t<IsConst, const V&, V&> Value;
  };

  // Walks the occupied slots in slot order over the live slot array (no snapshot).
  class TPairEnumerator {
   public:
    explicit TPairEnumerator(const TDictionary& ADictionary) : FDictionary(&ADictionary) {}
    bool MoveNext() {
      const int64_t last = static_cast<int64_t>(FDictionary->FItems.size()) - 1;
      do {
        if (FIndex >= last) return false;
        ++FIndex;
      } while (FDictionary->FItems[static_cast<size_t>(FIndex)].IsEmpty());
      return true;
    }
    TKeyValuePair Current() const {
      const TItem& item = FDictionary->FItems[static_cast<size_t>(FIndex)];
      return TKeyValuePair{item.Key, item.Value};
    }

   private:
    const TDictionary* FDictionary;
    int64_t FIndex = -1;
  };

  // Range-for support over occupied slots, in slot order.
  template <bool IsConst>
  class TIterator {
   public:
    using TArray = std::conditional_t<IsConst, const TItemArray, TItemArray>;
    TIterator(TArray* items, size_t index) : FItems(items), FIndex(index) { SkipEmpty(); }
    TSlotRef<IsConst> operator*() const {
      auto& item = (*FItems)[FIndex];
      return TSlotRef<IsConst>{item.Key, item.Value};
    }
    TIterator& operator++() {
      ++FIndex;
      SkipEmpty();
      return *this;
    }
    bool operator==(const TIterator& other) const { return FIndex == other.FIndex; }

   private:
    void SkipEmpty() {
      while (FIndex < FItems->size() && (*FItems)[FIndex].IsEmpty()) ++FIndex;
    }
    TArray* FItems;
    size_t FIndex;
  };

  TDictionary() : TDictionary(0) {}

  // ACapacity: the number of items to make room for (see InternalSetCapacity). A negative
  // capacity raises EArgumentOutOfRangeException.
  explicit TDictionary(int64_t ACapacity, THash AHash = THash(), TEqual AEqual = TEqual())
      : FHash(std::move(AHash)), FEqual(std::move(AEqual)) {
    if (ACapacity < 0) throw EArgumentOutOfRangeException("Argument out of range");
    InternalSetCapacity(ACapacity);
  }

  // Room for every pair, then AddOrSetValue for each in order: a later pair with an equal
  // key overwrites an earlier one.
  explicit TDictionary(std::span<const TKeyValuePair> AItems)
      : TDictionary(static_cast<int64_t>(AItems.size())) {
    for (const auto& pair : AItems) AddOrSetValue(pair.Key, pair.Value);
  }

  int64_t Count() const noexcept { return FCount; }
  int64_t Capacity() const noexcept { return static_cast<int64_t>(FItems.size()); }
  bool IsEmpty() const noexcept { return FCount == 0; }
  int64_t GrowThreshold() const noexcept { return FGrowThreshold; }

  // When the number of slots differs from n + 1, makes room for n + 1 items.
  void SetCapacity(int64_t n) {
    if (Capacity() != n + 1) InternalSetCapacity(n + 1);
  }

  // Number of occupied slots that are not their key's home slot.
  int64_t Collisions() const noexcept {
    int64_t result = 0;
    const size_t mask = FItems.size() - 1;
    for (size_t p = 0; p < FItems.size(); ++p) {
      const TItem& item = FItems[p];
      if (!item.IsEmpty() && (static_cast<size_t>(item.HashCode) & mask) != p) ++result;
    }
    return result;
  }

  // Pointer to the value of Key; a missing key is inserted first with a zero value. The
  // pointer stays valid until the next insertion into this dictionary.
  PValue Get(const K& Key) {
    const int32_t h = Hash(Key);
    int64_t i = GetBucketIndex(Key, h);
    if (i >= 0) return &FItems[static_cast<size_t>(i)].Value;
    if (FCount >= FGrowThreshold) {
      Grow();
      i = GetBucketIndex(Key, h);
    }
    return DoAdd(h, ~i, Key, V{});
  }

  // Inserts; a key already present raises EListError "Duplicates not allowed" and
  // inserts nothing (the table may have grown).
  void Add(const K& Key, const V& Value) {
    if (FCount >= FGrowThreshold) Grow();
    const int32_t h = Hash(Key);
    const int64_t i = GetBucketIndex(Key, h);
    if (i >= 0) throw EListError("Duplicates not allowed");
    DoAdd(h, ~i, Key, Value);
  }

  // Overwrites the value of an equal key, else inserts.
  void AddOrSetValue(const K& Key, const V& Value) {
    const int32_t h = Hash(Key);
    int64_t i = GetBucketIndex(Key, h);
    if (i >= 0) {
      DoSetValue(i, Value);
      return;
    }
    if (FCount >= FGrowThreshold) {
      Grow();
      i = GetBucketIndex(Key, h);
    }
    DoAdd(h, ~i, Key, Value);
  }

  // True and the value when present; false and a zero value when not. Never inserts.
  bool TryGetValue(const K& Key, V& Value) const {
    const int64_t i = GetBucketIndex(Key, Hash(Key));
    if (i >= 0) {
      Value = FItems[static_cast<size_t>(i)].Value;
      return true;
    }
    Value = V{};
    return false;
  }

  // The stored value of Key, or nullptr when absent. Never inserts.
  const V* Find(const K& Key) const {
    const int64_t i = GetBucketIndex(Key, Hash(Key));
    return i >= 0 ? &FItems[static_cast<size_t>(i)].Value : nullptr;
  }

  bool ContainsKey(const K& Key) const { return GetBucketIndex(Key, Hash(Key)) >= 0; }

  // Scans every occupied slot in slot order.
  bool ContainsValue(const V& Value) const {
    for (const TItem& item : FItems)
      if (!item.IsEmpty() && item.Value == Value) return true;
    return false;
  }

  // No items and no slots.
  void Clear() {
    FCount = 0;
    TItemArray().swap(FItems);
    FGrowThreshold = 0;
  }

  // Empties the table and sizes it once for ACount items: the capacity that ACount
  // insertions would grow it to (the least power of two from 4 slots whose half holds
  // ACount; 0 slots for 0), never less than the present capacity. Up to ACount insertions
  // after it then move no slot. When the table must grow, the old slots are freed before
  // the new ones are taken, so the two are never held at once. A negative ACount raises
  // EArgumentOutOfRangeException.
  void Refill(int64_t ACount) {
    if (ACount < 0) throw EArgumentOutOfRangeException("Argument out of range");
    FCount = 0;
    const int64_t c = SlotsToHold(ACount);
    if (c <= Capacity()) {
      for (TItem& item : FItems) item.Clear();
      return;
    }
    if (static_cast<uint64_t>(c) > FItems.max_size()) throw std::bad_alloc();
    TItemArray().swap(FItems);
    FGrowThreshold = 0;
    TItemArray(static_cast<size_t>(c)).swap(FItems);
    FGrowThreshold = c / 2;
  }

  // Empties every slot, keeping the capacity (grown once when the pairs need more), then
  // AddOrSetValue for each pair in order.
  void SetPairs(std::span<const TKeyValuePair> AItems) {
    Refill(static_cast<int64_t>(AItems.size()));
    for (const auto& pair : AItems) AddOrSetValue(pair.Key, pair.Value);
  }

  void TrimExcess() { InternalSetCapacity(FCount + 1); }

  // The pairs in slot order.
  std::vector<TKeyValuePair> ToArray() const {
    std::vector<TKeyValuePair> result;
    result.reserve(static_cast<size_t>(FCount));
    for (const TItem& item : FItems)
      if (!item.IsEmpty()) result.push_back(TKeyValuePair{item.Key, item.Value});
    return result;
  }

  TPairEnumerator GetEnumerator() const { return TPairEnumerator(*this); }

  TIterator<false> begin() { return TIterator<false>(&FItems, 0); }
  TIterator<false> end() { return TIterator<false>(&FItems, FItems.size()); }
  TIterator<true> begin() const { return TIterator<true>(&FItems, 0); }
  TIterator<true> end() const { return TIterator<true>(&FItems, FItems.size()); }

 private:
  // The stored hash: the low 31 bits of the key hash, plus 1, cut to 31 bits again;
  // never -1.
  int32_t Hash(const K& Key) const {
    const uint32_t h = FHash(Key);
    return static_cast<int32_t>(((h & 0x7FFFFFFFu) + 1) & 0x7FFFFFFFu);
  }

  // The slot of Key when present; else the complement of the first empty slot of its
  // probe run (a negative number). With no slots: the least Int64.
  int64_t GetBucketIndex(const K& Key, int32_t H) const {
    if (FItems.empty()) return std::numeric_limits<int64_t>::min();
    const size_t mask = FItems.size() - 1;
    size_t i = static_cast<size_t>(H) & mask;
    for (;;) {
      const TItem& item = FItems[i];
      if (item.HashCode == -1) break;
      if (item.HashCode == H && FEqual(item.Key, Key)) return static_cast<int64_t>(i);
      i = (i + 1) & mask;
    }
    return ~static_cast<int64_t>(i);
  }

  // Room for n items: the least power of two c from 4 on with c div 2 > n; 0 slots for
  // n = 0. Fewer items than Count raises EArgumentOutOfRangeException.
  void InternalSetCapacity(int64_t n) {
    if (n < FCount) throw EArgumentOutOfRangeException("Argument out of range");
    int64_t c = 0;
    if (n > 0) {
      // Past 2^62 slots the count would overflow: no allocation could hold it anyway.
      if (n >= (int64_t{1} << 61)) throw std::bad_alloc();
      c = 4;
      while (c / 2 <= n) c *= 2;
    }
    Rehash(c);
  }

  // The slots that n insertions grow an empty table to: the least power of two c from 4
  // with c div 2 >= n (a table grows when an insertion would take its count above half);
  // 0 for n = 0.
  static int64_t SlotsToHold(int64_t n) {
    if (n == 0) return 0;
    if (n >= (int64_t{1} << 61)) throw std::bad_alloc();
    int64_t c = 4;
    while (c / 2 < n) c *= 2;
    return c;
  }

  // Moves every occupied slot, in old slot order, into a new array of c slots with its
  // stored hash (the key hash is not computed again). The old array stays in place when
  // the new one cannot be allocated.
  void Rehash(int64_t c) {
    if (c == Capacity()) return;
    if (c < 0 || static_cast<uint64_t>(c) > FItems.max_size()) throw std::bad_alloc();
    TItemArray items(static_cast<size_t>(c));
    const size_t mask = static_cast<size_t>(c) - 1;
    for (TItem& old : FItems) {
      if (old.IsEmpty()) continue;
      // Keys are distinct, so the first empty slot of the probe run is the one.
      size_t i = static_cast<size_t>(old.HashCode) & mask;
      while (!items[i].IsEmpty()) i = (i + 1) & mask;
      items[i].HashCode = old.HashCode;
      items[i].Key = std::move(old.Key);
      items[i].Value = std::move(old.Value);
    }
    FItems.swap(items);
    FGrowThreshold = c / 2;
  }

  void Grow() { Rehash(FItems.empty() ? 4 : Capacity() * 2); }

  PValue DoAdd(int32_t H, int64_t i, const K& Key, const V& Value) {
    TItem& item = FItems[static_cast<size_t>(i)];
    item.HashCode = H;
    item.Key = Key;
    item.Value = Value;
    ++FCount;
    return &item.Value;
  }

  void DoSetValue(int64_t i, const V& Value) { FItems[static_cast<size_t>(i)].Value = Value; }

  TItemArray FItems;
  int64_t FCount = 0;
  THash FHash;
  TEqual FEqual;
  int64_t FGrowThreshold = 0;
};

}  // namespace veltra
