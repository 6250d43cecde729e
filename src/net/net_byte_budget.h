#pragma once

// The budget that connections share for the bytes they hold in memory: the peers'
// unfinished frames and their send queues, and the HTTP answers, each a budget of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/app_types.h"

namespace veltra {

// A bound shared by many connections on the bytes they hold (unfinished frames, send queues,
// answers).
// Each connection holds an account. When an account would grow past the bound, the accounts
// that hold the most are cut first (their connections closed, their bytes counted free at
// once), as long as each of them holds more than the growing account would; otherwise the
// growing account is refused and its own connection goes. So a connection with a small
// request is never the one cut while others hold more.
// Accounts may be opened in a group (the connections of one client address): a group holds
// at most its share of the bound, and a growth past the share is refused without cutting
// anyone, so one group never takes the room of the others. An account that holds no more
// than the budget's small count is never refused for its group's share.
// A budget under the rule RefuseGrowth cuts no one: a growth past the bound is refused, and an
// account that holds no more than the small count is never refused at all (such accounts may
// take the total past the bound, by at most the small count each).
class TSharedByteBudget {
 public:
  enum class TRule : uint8_t { CutBiggest, RefuseGrowth };

  class TAccount {
   public:
    // Gives back what the account holds.
    ~TAccount();
    TAccount(const TAccount&) = delete;
    TAccount& operator=(const TAccount&) = delete;
    size_t Held() const;
    // True once the budget cut this account. Takes no lock.
    bool Cut() const { return FCut.load(std::memory_order_acquire); }

   private:
    friend class TSharedByteBudget;
    TAccount(TSharedByteBudget& Budget, TProc OnCut, std::string Group)
        : FBudget(Budget), FOnCut(std::move(OnCut)), FGroup(std::move(Group)) {}
    TSharedByteBudget& FBudget;
    TProc FOnCut;       // closes the connection; must not block nor take the budget's lock
    const std::string FGroup;  // empty: none
    size_t FHeld = 0;   // the budget's lock
    std::atomic<bool> FCut{false};  // written under the budget's lock
  };

  // GroupShare: what the accounts of one group may hold together (no share by default);
  // SmallCount: what an account may hold whatever its group holds; Rule: how a growth past
  // the limit is met.
  explicit TSharedByteBudget(size_t Limit, size_t GroupShare = std::numeric_limits<size_t>::max(),
                             size_t SmallCount = 0, TRule Rule = TRule::CutBiggest)
      : FLimit(Limit), FGroupShare(GroupShare), FSmallCount(SmallCount), FRule(Rule) {}
  TSharedByteBudget(const TSharedByteBudget&) = delete;
  TSharedByteBudget& operator=(const TSharedByteBudget&) = delete;
  // A new account holding nothing, in Group (empty: in none); OnCut is called (outside the
  // budget's lock) when the budget cuts it. The budget must outlive its accounts.
  std::shared_ptr<TAccount> Open(TProc OnCut, std::string Group = {});
  // Sets what Account holds to Count. A growth that would take its group past the share is
  // refused. Growing past the limit first cuts the biggest other accounts while each holds
  // more than Count (under CutBiggest); false (and nothing changed) when that does not make
  // room, or when the account was cut.
  bool Charge(TAccount& Account, size_t Count);
  size_t Held() const;
  // What the accounts of Group hold together.
  size_t GroupHeld(const std::string& Group) const;
  size_t Limit() const { return FLimit; }
  size_t GroupShare() const { return FGroupShare; }

 private:
  void Close(TAccount& Account);
  // FLock held: Account now holds Count (its group's count follows).
  void SetHeldLocked(TAccount& Account, size_t Count);

  const size_t FLimit;
  const size_t FGroupShare;
  const size_t FSmallCount;
  const TRule FRule;
  mutable std::mutex FLock;
  size_t FHeld = 0;                  // FLock
  std::vector<TAccount*> FAccounts;  // FLock
  std::unordered_map<std::string, size_t> FGroupHeld;  // FLock; groups holding something
};

}  // namespace veltra
