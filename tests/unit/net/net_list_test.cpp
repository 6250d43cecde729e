/*
 * Tests TSafeList, a list that holds items by shared_ptr and hands out enumerators. Each TItem
 * writes to a shared journal string, so the order of BeforeDestruction calls and destructor runs
 * can be compared as text. The tests cover enumerator snapshots taken before an Add or Remove,
 * removing the same or an unknown item, Extract under the list's lock, Clear and the list's own
 * destructor, and item types without BeforeDestruction.
 */
#include "net/net_list.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

// Records what happens to it in a shared journal.
struct TItem {
  // The journal is held by reference, so it must outlive every item: "!name" marks
  // BeforeDestruction and "~name" marks the destructor.
  TItem(std::string Name, std::string& Journal) : FName(std::move(Name)), FJournal(Journal) {}
  ~TItem() { FJournal += "~" + FName; }
  void BeforeDestruction() { FJournal += "!" + FName; }
  std::string FName;
  std::string& FJournal;
};

// Takes the enumerator by value and drains it, so each call starts at that enumerator's first
// item.
std::string Names(TSafeList<TItem>::TEnumerator Enumerator) {
  std::string out;
  while (Enumerator.MoveNext()) out += Enumerator.Current()->FName;
  return out;
}

TEST(SafeListTest, EnumeratorsKeepTheirSnapshot) {
  std::string journal;
  TSafeList<TItem> list;
  EXPECT_EQ(list.Count(), 0);
  auto a = std::make_shared<TItem>("a", journal);
  auto b = std::make_shared<TItem>("b", journal);
  list.Add(a);
  auto beforeAdd = list.GetEnumerator();
  list.Add(b);
  list.Add(std::make_shared<TItem>("c", journal));
  auto beforeRemove = list.GetEnumerator();
  list.Remove(b.get());
  EXPECT_EQ(journal, "!b");  // freed by the list; the enumerator still holds it
  b.reset();
  EXPECT_EQ(journal, "!b");

  EXPECT_EQ(Names(beforeAdd), "a");
  EXPECT_EQ(Names(beforeRemove), "abc");  // the removed item in its place
  // Reassigning drops the old snapshot, which was the last owner of b once the test reset its own
  // pointer, so "~b" shows up only here.
  beforeRemove = list.GetEnumerator();
  EXPECT_EQ(journal, "!b~b");
  EXPECT_EQ(Names(list.GetEnumerator()), "ac");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.ToArray().size(), 2u);
  std::string ranged;
  for (const auto& item : list.Items()) ranged += item->FName;
  EXPECT_EQ(ranged, "ac");
}

TEST(SafeListTest, RemoveTwiceFreesOnceAndUnknownItemsAreIgnored) {
  std::string journal;
  TSafeList<TItem> list;
  TItem* raw = nullptr;
  {
    auto x = std::make_shared<TItem>("x", journal);
    raw = x.get();
    list.Add(x);
  }
  TItem outsider("o", journal);
  // An item the list never held is ignored: no BeforeDestruction call and no journal entry.
  list.Remove(&outsider);
  EXPECT_EQ(journal, "");
  list.Remove(raw);
  // The second Remove of the same pointer finds nothing, so the journal holds a single "!x~x".
  list.Remove(raw);
  EXPECT_EQ(journal, "!x~x");
  EXPECT_EQ(list.Count(), 0);
}

TEST(SafeListTest, ExtractHandsTheItemOverWithoutFreeingIt) {
  std::string journal;
  TSafeList<TItem> list;
  auto a = std::make_shared<TItem>("a", journal);
  list.Add(a);
  list.Add(std::make_shared<TItem>("b", journal));
  std::shared_ptr<TItem> taken;
  {
    // Extract is called while Lock(list) holds the list; the repeated Extract returns null because
    // the item has already left.
    auto guard = Lock(list);
    taken = list.Extract(a.get());
    EXPECT_EQ(list.Extract(a.get()), nullptr);
  }
  EXPECT_EQ(taken, a);
  EXPECT_EQ(journal, "");
  EXPECT_EQ(Names(list.GetEnumerator()), "b");
}

TEST(SafeListTest, ClearAndDestructionFreeEveryItemInOrder) {
  std::string journal;
  {
    TSafeList<TItem> list;
    for (const char* name : {"1", "2", "3"}) list.Add(std::make_shared<TItem>(name, journal));
    list.Clear();
    // Clear calls BeforeDestruction on every item, in order, before any of them is released.
    EXPECT_EQ(journal, "!1!2!3~1~2~3");
    EXPECT_EQ(list.Count(), 0);
    journal.clear();
    for (const char* name : {"4", "5"}) list.Add(std::make_shared<TItem>(name, journal));
  }
  EXPECT_EQ(journal, "!4!5~4~5");
}

// Items without BeforeDestruction are simply released.
TEST(SafeListTest, PlainItems) {
  TSafeList<std::string> list;
  auto s = std::make_shared<std::string>("s");
  list.Add(s);
  // The count is 2 because both the test and the list own the string; after Clear only the test
  // does.
  EXPECT_EQ(s.use_count(), 2);
  list.Clear();
  EXPECT_EQ(s.use_count(), 1);
}

}  // namespace
}  // namespace veltra
