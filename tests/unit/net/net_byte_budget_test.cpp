// The budget that connections share for the bytes they hold: whom it cuts when it runs short.

#include "net/net_byte_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace veltra {
namespace {

TEST(SharedByteBudgetTest, ARunningShortBudgetCutsTheBiggestHoldersAndNeverASmallerOne) {
  // Holders a, b, c hold 50, 30 and 20 of a bound of 100 (at the bound). Then one account
  // grows to Count: who is cut, and whether the growth is taken.
  struct TCase {
    const char* Name;
    int Grower;  // 0 to 2: a, b, c grow; 3: a new account d
    size_t Count;
    bool Taken;
    std::vector<bool> CutAfter;  // a, b, c
    size_t HeldAfter;
  };
  const TCase cases[] = {
      {"a shrinking account is always taken", 0, 10, true, {false, false, false}, 60},
      {"a new account at the bound: nothing left, the biggest goes", 3, 1, true, {true, false, false}, 51},
      {"a new request smaller than the biggest cuts it", 3, 49, true, {true, false, false}, 99},
      {"a new request as large as the biggest is refused", 3, 50, false, {false, false, false}, 100},
      {"growing to the size of the biggest: the grower is refused", 2, 50, false, {false, false, false}, 100},
      {"the smallest holder grows below the biggest: the biggest goes", 2, 49, true, {true, false, false}, 79},
      {"the biggest grows: refused, nobody cut", 0, 51, false, {false, false, false}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSharedByteBudget budget(100);
    int cutCount[3] = {0, 0, 0};
    std::vector<std::shared_ptr<TSharedByteBudget::TAccount>> accounts;
    for (int i = 0; i < 3; ++i) accounts.push_back(budget.Open([&cutCount, i] { ++cutCount[i]; }));
    auto d = budget.Open(nullptr);
    ASSERT_TRUE(budget.Charge(*accounts[0], 50));
    ASSERT_TRUE(budget.Charge(*accounts[1], 30));
    ASSERT_TRUE(budget.Charge(*accounts[2], 20));  // at the bound
    ASSERT_EQ(budget.Held(), 100u);
    TSharedByteBudget::TAccount& grower = c.Grower == 3 ? *d : *accounts[static_cast<size_t>(c.Grower)];
    EXPECT_EQ(budget.Charge(grower, c.Count), c.Taken);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(accounts[i]->Cut(), c.CutAfter[i]) << i;
      EXPECT_EQ(cutCount[i], c.CutAfter[i] ? 1 : 0) << i;
    }
    EXPECT_EQ(budget.Held(), c.HeldAfter);
  }

  TSharedByteBudget budget(100);
  auto a = budget.Open(nullptr), b = budget.Open(nullptr);
  EXPECT_FALSE(budget.Charge(*a, 101)) << "more than the whole bound";
  ASSERT_TRUE(budget.Charge(*a, 60));
  ASSERT_TRUE(budget.Charge(*b, 40));
  ASSERT_TRUE(budget.Charge(*b, 1));  // the new account c below cuts a: 60 > 59
  auto c = budget.Open(nullptr);
  EXPECT_TRUE(budget.Charge(*c, 59));
  EXPECT_TRUE(a->Cut());
  EXPECT_EQ(a->Held(), 0u);
  EXPECT_FALSE(budget.Charge(*a, 1)) << "a cut account takes nothing more";
  EXPECT_TRUE(budget.Charge(*a, 0));
  EXPECT_EQ(budget.Held(), 60u);
  // An account that goes gives its bytes back.
  c.reset();
  EXPECT_EQ(budget.Held(), 1u);
}

// The accounts of one group hold at most the share together: at the share a growth is
// taken, one past it refused without cutting anyone (though the bound has room and another
// group holds more); an account at the small count is never refused for its group; what a
// cut or closed account held leaves its group.
TEST(SharedByteBudgetTest, AGroupHoldsAtMostItsShare) {
  TSharedByteBudget budget(100, 40, 5);
  int cuts = 0;
  auto a1 = budget.Open(nullptr, "a");
  auto a2 = budget.Open(nullptr, "a");
  auto b = budget.Open([&cuts] { ++cuts; }, "b");
  ASSERT_TRUE(budget.Charge(*b, 40));
  ASSERT_TRUE(budget.Charge(*a1, 30));
  EXPECT_TRUE(budget.Charge(*a2, 10));  // at the share
  EXPECT_EQ(budget.GroupHeld("a"), 40u);
  EXPECT_FALSE(budget.Charge(*a2, 11));  // one past it
  EXPECT_EQ(a2->Held(), 10u);
  EXPECT_EQ(cuts, 0);
  ASSERT_TRUE(budget.Charge(*a2, 0));
  auto a3 = budget.Open(nullptr, "a");
  ASSERT_TRUE(budget.Charge(*a2, 10));
  EXPECT_TRUE(budget.Charge(*a3, 5));  // the small count passes the share
  EXPECT_FALSE(budget.Charge(*a3, 6));
  EXPECT_EQ(budget.GroupHeld("a"), 45u);
  a1.reset();
  EXPECT_EQ(budget.GroupHeld("a"), 15u);
  EXPECT_EQ(budget.Held(), 55u);
  // A group's growth that fits its share but not the bound cuts another group's bigger holder.
  auto c = budget.Open(nullptr, "c");
  ASSERT_TRUE(budget.Charge(*c, 39));
  EXPECT_TRUE(budget.Charge(*a2, 25));
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(budget.GroupHeld("b"), 0u);
  EXPECT_TRUE(b->Cut());
}

}  // namespace
}  // namespace veltra
