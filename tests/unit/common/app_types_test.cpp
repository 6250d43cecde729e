/*
 * Tests the shared helpers: the guard functions Require, Fail and Defer, the reentrant lock on
 * TLockable, and TCode's byte encoding. The TCode tests fix a little-endian layout in which a text
 * is a 4-byte count followed by its UTF-8 bytes. Readers advance an int32_t offset only when they
 * succeed and raise ERangeError otherwise. Shuffle must move every element along a single cycle.
 * Hex builds a TBytes from a brace list, so expected bytes read in order.
 */
#include "common/app_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <thread>

namespace veltra {
namespace {

TBytes Hex(std::initializer_list<uint8_t> b) { return TBytes(b); }

// ---- guards ------------------------------------------------------------------------

TEST(GuardsTest, RequireRaisesItsOwnClassWithMessageAndCode) {
  EXPECT_NO_THROW(Require(true, "wrong sign", 0));
  try {
    Require(false, "wrong sign", 0);
    FAIL() << "no exception";
  } catch (const ERequireException& e) {
    EXPECT_STREQ(e.what(), "wrong sign");
    EXPECT_EQ(e.Code(), 0);
  }
  try {
    Require(false, std::string("insufficient funds"), 7);
    FAIL() << "no exception";
  } catch (const ERequireException& e) {
    EXPECT_EQ(e.Message(), "insufficient funds");
    EXPECT_EQ(e.Code(), 7);
  }
}

// Every derived exception class gets its own handler first, so plain becomes true only if Fail
// throws an Exception that is none of them.
TEST(GuardsTest, FailRaisesAPlainExceptionThatNoDerivedClassCatches) {
  bool plain = false;
  try {
    Fail("invalid rewards");
  } catch (const ERequireException&) {
  } catch (const ERangeError&) {
  } catch (const ENotFoundError&) {
  } catch (const EValidError&) {
  } catch (const EServiceUnavailable&) {
  } catch (const ERequestTimeout&) {
  } catch (const EKeyException&) {
  } catch (const Exception& e) {
    plain = true;
    EXPECT_STREQ(e.what(), "invalid rewards");
  }
  EXPECT_TRUE(plain);
}

TEST(GuardsTest, DeferRunsOnceInReverseOrderAlsoOnException) {
  std::string order;
  {
    auto a = Defer([&] { order += 'a'; });
    auto b = Defer([&] { order += 'b'; });
    auto empty = Defer(nullptr);  // releases without effect
  }
  // Locals are destroyed in reverse order of declaration, so b's callback runs before a's and the
  // string is "ba".
  EXPECT_EQ(order, "ba");

  int runs = 0;
  try {
    auto d = Defer([&] { ++runs; });
    throw Exception("boom");
  } catch (const Exception&) {
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    auto d = Defer([&] { ++runs; });
    TDefer moved(std::move(d));  // the moved-from guard must not run it again
  }
  // runs stays at 1 because only the guard that took over the callback runs it when it leaves
  // scope.
  EXPECT_EQ(runs, 1);
}

class TThing : public TLockable {};

TEST(GuardsTest, LockIsReentrantAndFreeForOthersOnlyAfterTheLastRelease) {
  TThing thing;
  // TryLock enters without waiting or not at all.
  auto otherThreadCanLock = [&] {
    // The probe calls TryLock on a new thread and joins it, so it reports whether another thread
    // could take the lock at that moment without ever blocking this test.
    std::atomic<bool> got{false};
    std::thread t([&] {
      auto l = TryLock(thing);
      got = l.owns_lock();
    });
    t.join();
    return got.load();
  };
  auto outer = Lock(thing);
  {
    auto inner = Lock(thing);  // same thread: does not block
    // TryLock on the owning thread succeeds even while two guards are held, which shows the lock
    // counts nested holds instead of refusing them.
    EXPECT_TRUE(TryLock(thing).owns_lock());
    EXPECT_FALSE(otherThreadCanLock());
  }
  EXPECT_FALSE(otherThreadCanLock());  // one guard still held
  // Releasing the outer guard brings the hold count to zero, and only now can the probe thread
  // take the lock.
  outer.unlock();
  EXPECT_TRUE(otherThreadCanLock());

  // A blocked thread proceeds once both guards are gone.
  std::atomic<int> counter{0};
  auto g1 = Lock(thing);
  auto g2 = Lock(thing);
  // The waiter blocks in Lock until both g2 and g1 are released, and join then waits for its
  // increment, so counter is 1 only if the last of two nested releases wakes it.
  std::thread waiter([&] {
    auto g = Lock(thing);
    counter = counter + 1;
  });
  g2.unlock();
  g1.unlock();
  waiter.join();
  EXPECT_EQ(counter, 1);
}

// ---- value and text forms ----------------------------------------------------------

TEST(CodeTest, ByteFormsOfValuesAndTexts) {
  struct Case {
    const char* name;
    TBytes actual;
    TBytes expected;
  };
  // The expected bytes are little-endian. 18 as a uint16_t is 0x12 0x00, 100000000 is 0x05F5E100
  // stored from its low byte up, and the double 1.0 is its IEEE 754 pattern 0x3FF0000000000000
  // reversed. A text is its byte count, then its bytes, so é counts 2.
  const Case cases[] = {
      {"empty text", TCode::BytesOf(""), Hex({0, 0, 0, 0})},
      {"abc", TCode::BytesOf("abc"), Hex({3, 0, 0, 0, 0x61, 0x62, 0x63})},
      {"e-acute counts bytes", TCode::BytesOf(std::string("\xC3\xA9")), Hex({2, 0, 0, 0, 0xC3, 0xA9})},
      {"Cardinal 1", TCode::BytesOf<uint32_t>(1), Hex({1, 0, 0, 0})},
      {"Word 18", TCode::BytesOf<uint16_t>(18), Hex({0x12, 0})},
      {"UInt64 1e8", TCode::BytesOf<uint64_t>(100000000), Hex({0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0})},
      {"Integer -2", TCode::BytesOf<int32_t>(-2), Hex({0xFE, 0xFF, 0xFF, 0xFF})},
      {"Int64 -1", TCode::BytesOf<int64_t>(-1), TBytes(8, 0xFF)},
      {"Byte", TCode::BytesOf<uint8_t>(0xAB), Hex({0xAB})},
      {"Double 1.0", TCode::BytesOf<double>(1.0), Hex({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

  TBytes appended;
  TCode::Append<uint16_t>(appended, 1);
  TCode::AppendString(appended, "ab");
  // Append writes 1 as the two bytes 01 00, and AppendString adds the 4-byte count 2 and then 'a'
  // 'b', giving eight bytes in all.
  EXPECT_EQ(appended, Hex({1, 0, 2, 0, 0, 0, 'a', 'b'}));
}

TEST(CodeTest, ReadersAdvanceTheirOffset) {
  TBytes data(12);
  // iota fills the bytes with 0 to 11, so the 8-byte read from offset 4 assembles bytes 4 to 11
  // little-endian into 0x0B0A090807060504 and leaves the offset at 12.
  std::iota(data.begin(), data.end(), 0);
  int32_t offset = 4;
  EXPECT_EQ(TCode::ValueOf<uint64_t>(data, offset), 0x0B0A090807060504ull);
  EXPECT_EQ(offset, 12);
  // The overload without an offset reads from the start, so bytes 0 to 3 give 0x03020100.
  EXPECT_EQ(TCode::ValueOf<uint32_t>(data), 0x03020100u);

  TBytes text = TCode::BytesOf("");
  const TBytes abc = TCode::BytesOf("abc");
  text.insert(text.end(), abc.begin(), abc.end());
  // text holds an empty text (4 count bytes) followed by "abc" (4 + 3 bytes), so the offset goes
  // from 0 to 4 and then to 11.
  offset = 0;
  EXPECT_EQ(TCode::StringOf(text, offset), "");
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(TCode::StringOf(text, offset), "abc");
  EXPECT_EQ(offset, 11);
}

TEST(CodeTest, InvalidUtf8DecodesToReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Invalid input decodes to U+FFFD, whose UTF-8 bytes are EF BF BD. A sequence cut short becomes
  // one replacement. Overlong, surrogate and above-range forms, and the bytes FF FE, become one
  // replacement per byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},  // valid 4-byte sequence
      {"\x80", R},                                     // lone continuation byte
      {"a\xC3", "a" + R},                              // truncated at the end
      {"\xE2\x82z", R + "z"},                          // truncated sequence is one replacement
      {"\xC0\xAF", R + R},                             // overlong form
      {"\xED\xA0\x80", R + R + R},                     // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},             // above U+10FFFF
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    const TBytes coded = TCode::BytesOf(c.in);
    int32_t offset = 0;
    EXPECT_EQ(TCode::StringOf(coded, offset), c.out) << testing::PrintToString(c.in);
    // The offset must still land at the end of the encoded text, because replacement changes what
    // is decoded, not how many bytes are consumed.
    EXPECT_EQ(offset, static_cast<int32_t>(coded.size()));
  }
}

TEST(CodeTest, ReadsPastTheEndAndNegativeCountsAreRefused) {
  struct Case {
    const char* name;
    TBytes data;
    int32_t offset;
    bool asString;
  };
  // Each case has too few bytes or an impossible count. 0xFFFFFFFF read as int32_t is -1, and
  // 0x7FFFFFFF asks for far more bytes than the single one present.
  const Case cases[] = {
      {"value longer than data", Hex({1, 2, 3}), 0, false},
      {"value at the end", Hex({1, 2, 3, 4}), 4, false},
      {"value past the end", Hex({1, 2, 3, 4}), 5, false},
      {"negative offset", Hex({1, 2, 3, 4, 5, 6, 7, 8}), -1, false},
      {"count cut short", Hex({3, 0, 0}), 0, true},
      {"text shorter than count", Hex({5, 0, 0, 0, 'a', 'b'}), 0, true},
      {"count -1", Hex({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 0, true},
      {"count of int32 max", Hex({0xFF, 0xFF, 0xFF, 0x7F, 'a'}), 0, true},
      {"count with empty data", TBytes{}, 0, true},
  };
  for (const auto& c : cases) {
    int32_t offset = c.offset;
    if (c.asString)
      EXPECT_THROW(TCode::StringOf(c.data, offset), ERangeError) << c.name;
    else
      EXPECT_THROW(TCode::ValueOf<uint32_t>(c.data, offset), ERangeError) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name << ": a failed read must not move the offset";
  }
  // Seven bytes cannot hold a uint64_t, even when the read starts at offset 0.
  EXPECT_THROW(TCode::ValueOf<uint64_t>(Hex({1, 2, 3, 4, 5, 6, 7})), ERangeError);
}

TEST(CodeTest, TrimValuesDropsSpacesAndControlCharacters) {
  // Leading and trailing spaces and control characters, including tab, CR and LF, are removed,
  // while inner spaces and non-ASCII bytes such as é stay. A string made only of such characters
  // becomes empty.
  const std::vector<std::string> in = {"  a b \t", "\x01x\x1F", "", " \r\n ", "\xC3\xA9 ", "plain"};
  const std::vector<std::string> out = {"a b", "x", "", "", "\xC3\xA9", "plain"};
  EXPECT_EQ(TCode::TrimValues(in), out);
}

TEST(CodeTest, ShuffleIsACyclicPermutation) {
  std::vector<std::string> two = {"a", "b"};
  TCode::Shuffle(two);
  // With two elements the only full cycle is a swap, so a second call restores the original order.
  EXPECT_EQ(two, (std::vector<std::string>{"b", "a"}));
  TCode::Shuffle(two);
  EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));

  std::vector<int> none;
  TCode::Shuffle(none);
  EXPECT_TRUE(none.empty());
  std::vector<int> one = {7};
  TCode::Shuffle(one);
  EXPECT_EQ(one, std::vector<int>{7});

  // For sizes 2 to 9, fifty rounds each check for one n-cycle: no element stays in place, and
  // following v from 0 comes back to 0 after exactly n steps. The steps <= n bound ends the walk
  // if it never returns.
  for (int n = 2; n <= 9; ++n) {
    for (int round = 0; round < 50; ++round) {
      std::vector<int> v(n);
      std::iota(v.begin(), v.end(), 0);
      TCode::Shuffle(v);
      // One cycle through all n elements: starting at 0, following v returns after n steps.
      int at = 0, steps = 0;
      do {
        ASSERT_NE(v[at], at) << "element " << at << " stayed in place";
        at = v[at];
        ++steps;
      } while (at != 0 && steps <= n);
      EXPECT_EQ(steps, n);
    }
  }
}

}  // namespace
}  // namespace veltra
