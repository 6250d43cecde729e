#pragma once

// What the answers of one HTTP connection hold against the server's answer budget: the
// reservation of the answer being built or handed over, and the bytes waiting in the
// connection's send queue. The budget counts their sum for the connection's account (in the
// group of its client address).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/app_types.h"
#include "net/net_byte_budget.h"

namespace veltra {

class THTTPAnswerAccount {
 public:
  // Opens the account in Budget, in the group of Address; OnCut is called (outside the
  // budget's lock) when the budget cuts it.
  THTTPAnswerAccount(std::shared_ptr<TSharedByteBudget> Budget, std::string Address, TProc OnCut);
  THTTPAnswerAccount(const THTTPAnswerAccount&) = delete;
  THTTPAnswerAccount& operator=(const THTTPAnswerAccount&) = delete;

  // An answer of at most Bytes is about to be built, or was built: it is reserved until it
  // has been handed to the connection (a second call replaces the first reservation). False
  // when the budget (or the address's share) has no room for it: what an earlier call
  // reserved is given back then, so the account holds the send queue alone.
  bool Reserve(size_t Bytes);
  // The connection's send queue now holds Queued bytes (called under its send lock). A growth
  // is paid for by the reservation as far as it goes (the account's count stays while the
  // answer moves into the queue); False refuses a growth beyond it that does not fit; an
  // account the budget cut is let be.
  bool OnQueued(size_t Queued);
  // What was reserved beyond the send queue is given back: the answer was handed to the
  // connection (what the system did not take at once counts in the send queue), or it will
  // not be sent.
  void GiveBack();

  // Bytes reserved for the answer being built or handed over.
  size_t Pending() const;
  // Bytes counted for the send queue.
  size_t Queued() const;
  // What the budget counts for this account.
  size_t Held() const { return FAccount->Held(); }
  // True once the budget cut this account. Takes no lock.
  bool Cut() const { return FAccount->Cut(); }

 private:
  const std::shared_ptr<TSharedByteBudget> FBudget;  // outlives FAccount
  const std::shared_ptr<TSharedByteBudget::TAccount> FAccount;
  // Guards the two counts; a leaf but for the budget's lock, taken under the connection's
  // send lock.
  mutable std::mutex FMutex;
  size_t FPending = 0;  // bytes of an answer not yet handed to the connection
  size_t FQueued = 0;   // bytes in the connection's send queue
};

}  // namespace veltra
