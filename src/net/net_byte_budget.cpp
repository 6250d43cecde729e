#include "net/net_byte_budget.h"

#include <algorithm>

namespace veltra {

TSharedByteBudget::TAccount::~TAccount() { FBudget.Close(*this); }

size_t TSharedByteBudget::TAccount::Held() const {
  std::lock_guard guard(FBudget.FLock);
  return FHeld;
}

bool TSharedByteBudget::TAccount::Cut() const {
  std::lock_guard guard(FBudget.FLock);
  return FCut;
}

std::shared_ptr<TSharedByteBudget::TAccount> TSharedByteBudget::Open(TProc OnCut) {
  std::shared_ptr<TAccount> account(new TAccount(*this, std::move(OnCut)));
  std::lock_guard guard(FLock);
  FAccounts.push_back(account.get());
  return account;
}

void TSharedByteBudget::Close(TAccount& Account) {
  std::lock_guard guard(FLock);
  FHeld -= Account.FHeld;
  Account.FHeld = 0;
  std::erase(FAccounts, &Account);
}

bool TSharedByteBudget::Charge(TAccount& Account, size_t Count) {
  std::vector<TProc> cuts;
  {
    std::lock_guard guard(FLock);
    if (Account.FCut) return Count == 0;
    if (Count <= Account.FHeld) {
      FHeld -= Account.FHeld - Count;
      Account.FHeld = Count;
      return true;
    }
    const size_t growth = Count - Account.FHeld;
    if (growth <= FLimit && FHeld <= FLimit - growth) {  // it fits: no account to look at
      FHeld += growth;
      Account.FHeld = Count;
      return true;
    }
    // The accounts cut to make room, biggest first; none when they would not make enough.
    std::vector<TAccount*> victims;
    size_t freed = 0;
    std::vector<TAccount*> others;
    for (TAccount* other : FAccounts)
      if (other != &Account && !other->FCut && other->FHeld > Count) others.push_back(other);
    std::sort(others.begin(), others.end(), [](TAccount* a, TAccount* b) { return a->FHeld > b->FHeld; });
    for (TAccount* other : others) {
      if (growth <= FLimit && FHeld - freed <= FLimit - growth) break;
      victims.push_back(other);
      freed += other->FHeld;
    }
    if (growth > FLimit || FHeld - freed > FLimit - growth) return false;
    for (TAccount* victim : victims) {
      victim->FCut = true;
      victim->FHeld = 0;
      if (victim->FOnCut) cuts.push_back(victim->FOnCut);
    }
    FHeld = FHeld - freed + growth;
    Account.FHeld = Count;
  }
  for (const TProc& cut : cuts) cut();
  return true;
}

size_t TSharedByteBudget::Held() const {
  std::lock_guard guard(FLock);
  return FHeld;
}

}  // namespace veltra
