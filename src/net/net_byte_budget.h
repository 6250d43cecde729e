#pragma once

// The budget that connections share for the bytes they hold in memory: the peers'
// unfinished frames and their send queues, and the HTTP answers, each a budget of its own.

#include <cstddef>
#include <memory>
#include <mutex>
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
class TSharedByteBudget {
 public:
  class TAccount {
   public:
    // Gives back what the account holds.
    ~TAccount();
    TAccount(const TAccount&) = delete;
    TAccount& operator=(const TAccount&) = delete;
    size_t Held() const;
    // True once the budget cut this account.
    bool Cut() const;

   private:
    friend class TSharedByteBudget;
    TAccount(TSharedByteBudget& Budget, TProc OnCut) : FBudget(Budget), FOnCut(std::move(OnCut)) {}
    TSharedByteBudget& FBudget;
    TProc FOnCut;       // closes the connection; must not block nor take the budget's lock
    size_t FHeld = 0;   // the budget's lock
    bool FCut = false;  // the budget's lock
  };

  explicit TSharedByteBudget(size_t Limit) : FLimit(Limit) {}
  TSharedByteBudget(const TSharedByteBudget&) = delete;
  TSharedByteBudget& operator=(const TSharedByteBudget&) = delete;
  // A new account holding nothing; OnCut is called (outside the budget's lock) when the budget
  // cuts it. The budget must outlive its accounts.
  std::shared_ptr<TAccount> Open(TProc OnCut);
  // Sets what Account holds to Count. Growing past the limit first cuts the biggest other
  // accounts while each holds more than Count; false (and nothing changed) when that does not
  // make room, or when the account was cut.
  bool Charge(TAccount& Account, size_t Count);
  size_t Held() const;
  size_t Limit() const { return FLimit; }

 private:
  void Close(TAccount& Account);

  const size_t FLimit;
  mutable std::mutex FLock;
  size_t FHeld = 0;                  // FLock
  std::vector<TAccount*> FAccounts;  // FLock
};

}  // namespace veltra
