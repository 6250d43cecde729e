/*
 * Tracks the bytes held by each account against a shared limit and per-group shares. All counts
 * (each account's FHeld, the total and the group totals) change only in SetHeldLocked, under
 * FLock. Charge tests the group share first and the limit second. Under CutBiggest it then picks
 * the accounts to cut, marks them, frees their bytes, and calls their OnCut after the lock is
 * released. Destroying an account gives its bytes back and removes it from FAccounts.
 */
#include "net/net_byte_budget.h"

#include <algorithm>

namespace veltra {

TSharedByteBudget::TAccount::~TAccount() { FBudget.Close(*this); }

size_t TSharedByteBudget::TAccount::Held() const {
  std::lock_guard guard(FBudget.FLock);
  return FHeld;
}

std::shared_ptr<TSharedByteBudget::TAccount> TSharedByteBudget::Open(TProc OnCut, std::string Group) {
  // Uses new because the constructor is private and only this friend class can reach it.
  std::shared_ptr<TAccount> account(new TAccount(*this, std::move(OnCut), std::move(Group)));
  std::lock_guard guard(FLock);
  FAccounts.push_back(account.get());
  return account;
}

void TSharedByteBudget::Close(TAccount& Account) {
  std::lock_guard guard(FLock);
  SetHeldLocked(Account, 0);
  std::erase(FAccounts, &Account);
}

void TSharedByteBudget::SetHeldLocked(TAccount& Account, size_t Count) {
  // The arithmetic is unsigned; the intermediate may wrap, but the result is exact. For example,
  // total 100, account 30 and Count 50 give 120.
  FHeld = FHeld - Account.FHeld + Count;
  if (!Account.FGroup.empty() && Count != Account.FHeld) {
    size_t& group = FGroupHeld[Account.FGroup];
    group = group - Account.FHeld + Count;
    // Groups that drop to zero are erased, so the map holds only groups that hold something.
    if (group == 0) FGroupHeld.erase(Account.FGroup);
  }
  Account.FHeld = Count;
}

size_t TSharedByteBudget::GroupHeld(const std::string& Group) const {
  std::lock_guard guard(FLock);
  const auto it = FGroupHeld.find(Group);
  return it == FGroupHeld.end() ? 0 : it->second;
}

bool TSharedByteBudget::Charge(TAccount& Account, size_t Count) {
  std::vector<TProc> cuts;
  {
    std::lock_guard guard(FLock);
    // A cut account already holds 0, so only a charge of 0 succeeds.
    if (Account.FCut.load(std::memory_order_relaxed)) return Count == 0;
    if (Count <= Account.FHeld) {
      SetHeldLocked(Account, Count);
      return true;
    }
    const size_t growth = Count - Account.FHeld;
    // The comparison is written as growth against share minus groupHeld so that nothing overflows.
    // With share 1000, groupHeld 900 and growth 200, 900 > 800 and the charge is refused.
    if (!Account.FGroup.empty() && Count > FSmallCount) {
      const auto group = FGroupHeld.find(Account.FGroup);
      const size_t groupHeld = group == FGroupHeld.end() ? 0 : group->second;
      if (growth > FGroupShare || groupHeld > FGroupShare - growth) return false;
    }
    const bool fits = growth <= FLimit && FHeld <= FLimit - growth;
    if (fits || (FRule == TRule::RefuseGrowth && Count <= FSmallCount)) {  // no account to look at
      SetHeldLocked(Account, Count);
      return true;
    }
    if (FRule == TRule::RefuseGrowth) return false;
    // The accounts cut to make room, biggest first; none when they would not make enough.
    std::vector<TAccount*> victims;
    size_t freed = 0;
    std::vector<TAccount*> others;
    for (TAccount* other : FAccounts)
      if (other != &Account && !other->FCut.load(std::memory_order_relaxed) && other->FHeld > Count)
        others.push_back(other);
    std::sort(others.begin(), others.end(), [](TAccount* a, TAccount* b) { return a->FHeld > b->FHeld; });
    for (TAccount* other : others) {
      if (growth <= FLimit && FHeld - freed <= FLimit - growth) break;
      victims.push_back(other);
      freed += other->FHeld;
    }
    // If cutting every candidate still does not make room, the charge is refused and no one is
    // cut.
    if (growth > FLimit || FHeld - freed > FLimit - growth) return false;
    for (TAccount* victim : victims) {
      victim->FCut.store(true, std::memory_order_release);
      SetHeldLocked(*victim, 0);
      if (victim->FOnCut) cuts.push_back(victim->FOnCut);
    }
    SetHeldLocked(Account, Count);
  }
  // The OnCut calls run outside FLock because they close connections and must not take the
  // budget's lock.
  for (const TProc& cut : cuts) cut();
  return true;
}

size_t TSharedByteBudget::Held() const {
  std::lock_guard guard(FLock);
  return FHeld;
}

}  // namespace veltra
