#pragma once

// TSafeList<T>: a list of objects that locks itself and owns its items. Removing an item
// or clearing the list frees the items: the list calls the item's BeforeDestruction (when
// T has one: a socket disconnects or stops) and drops its reference.
//
// Enumerators work on snapshots: the list never changes an array that it has handed out,
// so an enumerator yields exactly the items the list held when it was taken, however the
// list changes afterwards, and enumerating holds no lock.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/app_types.h"

namespace veltra {

template <typename T>
class TSafeList : public TLockable {
 public:
  using TItem = std::shared_ptr<T>;
  using TItems = std::vector<TItem>;

  class TEnumerator {
   public:
    explicit TEnumerator(std::shared_ptr<const TItems> Items) : FItems(std::move(Items)) {}
    bool MoveNext() {
      if (FIndex < static_cast<int64_t>(FItems->size()) - 1) {
        ++FIndex;
        return true;
      }
      return false;
    }
    const TItem& Current() const { return (*FItems)[static_cast<size_t>(FIndex)]; }

   private:
    std::shared_ptr<const TItems> FItems;
    int64_t FIndex = -1;
  };

  TSafeList() : FItems(std::make_shared<const TItems>()) {}
  ~TSafeList() { Clear(); }
  TSafeList(const TSafeList&) = delete;
  TSafeList& operator=(const TSafeList&) = delete;

  // Appends Value; the list now owns it.
  void Add(TItem Value) {
    auto guard = Lock(*this);
    auto items = std::make_shared<TItems>(*FItems);
    items->push_back(std::move(Value));
    FItems = std::move(items);
  }

  // Extracts Value and frees it; nothing when Value is not in the list.
  void Remove(const T* Value) {
    auto guard = Lock(*this);
    TItem item = Extract(Value);
    FreeItem(item);
  }

  // The caller holds the monitor. Takes the first item that is the same object as Value
  // out of the list and returns it (empty when there is none); the caller owns it.
  TItem Extract(const T* Value) {
    const TItems& items = *FItems;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].get() == Value) {
        auto rest = std::make_shared<TItems>();
        rest->reserve(items.size() - 1);
        rest->insert(rest->end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
        rest->insert(rest->end(), items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end());
        TItem found = items[i];
        FItems = std::move(rest);
        return found;
      }
    }
    return nullptr;
  }

  // Frees every item in insertion order, then empties the list.
  void Clear() {
    auto guard = Lock(*this);
    std::shared_ptr<const TItems> snapshot = FItems;
    for (TItem item : *snapshot) FreeItem(item);
    FItems = std::make_shared<const TItems>();
  }

  int64_t Count() const {
    auto guard = Lock(*this);
    return static_cast<int64_t>(FItems->size());
  }

  // An enumerator over the items as they are now; taking it does not lock.
  TEnumerator GetEnumerator() const { return TEnumerator(Snapshot()); }

  // The items as they are now, in order.
  TItems ToArray() const { return *Snapshot(); }

  // Range-for over a snapshot.
  class TRange {
   public:
    explicit TRange(std::shared_ptr<const TItems> Items) : FItems(std::move(Items)) {}
    typename TItems::const_iterator begin() const { return FItems->begin(); }
    typename TItems::const_iterator end() const { return FItems->end(); }

   private:
    std::shared_ptr<const TItems> FItems;
  };
  TRange Items() const { return TRange(Snapshot()); }

 private:
  std::shared_ptr<const TItems> Snapshot() const {
    auto guard = Lock(*this);
    return FItems;
  }

  static void FreeItem(TItem& item) {
    if (!item) return;
    if constexpr (requires(T & t) { t.BeforeDestruction(); }) item->BeforeDestruction();
    item.reset();
  }

  std::shared_ptr<const TItems> FItems;
};

}  // namespace veltra
