#pragma once

// What the answers of one HTTP connection hold against the server's answer budget: the
// reservation of the answer being built or handed over, and the bytes waiting in the
// connection's send queue. The budget counts their sum for the connection's account (in the
// group of its client address). The budget cuts no account: an answer that does not fit is
// refused (and answered 503) before anything of it is sent, and an answer whose status line
// has gone out keeps its room until the client has taken it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "net/net_byte_budget.h"

namespace veltra {

class THTTPAnswerAccount {
 public:
  // The answers' budget of a server: Limit in all, Share for the connections of one client
  // address; a growth past either is refused and no one is cut; an account of at most
  // SmallAnswer bytes is never refused.
  static std::shared_ptr<TSharedByteBudget> NewBudget(size_t Limit, size_t Share, size_t SmallAnswer);
  // Opens the account in Budget (made by NewBudget), in the group of Address.
  THTTPAnswerAccount(std::shared_ptr<TSharedByteBudget> Budget, std::string Address);
  THTTPAnswerAccount(const THTTPAnswerAccount&) = delete;
  THTTPAnswerAccount& operator=(const THTTPAnswerAccount&) = delete;

  // An answer of at most Bytes is about to be built, or was built: it is reserved until it
  // has been handed to the connection (a second call replaces the first reservation). False
  // when the budget (or the address's share) has no room for it: what an earlier call
  // reserved is given back then, so the account holds the send queue alone.
  bool Reserve(size_t Bytes);
  // The connection's send queue now holds Queued bytes (called under its send lock). A growth
  // is paid for by the reservation as far as it goes (the account's count stays while the
  // answer moves into the queue); False refuses a growth beyond it that does not fit.
  bool OnQueued(size_t Queued);
  // What was reserved beyond the send queue is given back: the answer was handed to the
  // connection (what the system did not take at once counts in the send queue), or it will
  // not be sent.
  void GiveBack();

  // Bytes reserved for the answer being built or handed over.
  size_t Pending() const;
  // What the budget counts for this account.
  size_t Held() const { return FAccount->Held(); }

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
