#include "http/http_answer_account.h"

#include <algorithm>

namespace veltra {

std::shared_ptr<TSharedByteBudget> THTTPAnswerAccount::NewBudget(size_t Limit, size_t Share, size_t SmallAnswer) {
  return std::make_shared<TSharedByteBudget>(Limit, Share, SmallAnswer, TSharedByteBudget::TRule::RefuseGrowth);
}

THTTPAnswerAccount::THTTPAnswerAccount(std::shared_ptr<TSharedByteBudget> Budget, std::string Address)
    : FBudget(std::move(Budget)), FAccount(FBudget->Open(nullptr, std::move(Address))) {}

bool THTTPAnswerAccount::Reserve(size_t Bytes) {
  std::lock_guard guard(FMutex);
  FPending = Bytes;
  if (FBudget->Charge(*FAccount, FPending + FQueued)) return true;
  FPending = 0;
  FBudget->Charge(*FAccount, FQueued);  // a shrink: never refused
  return false;
}

bool THTTPAnswerAccount::OnQueued(size_t Queued) {
  std::lock_guard guard(FMutex);
  // What moves into the queue is paid for by the reservation: an answer that goes into the
  // queue piece by piece (its head, then its body) keeps its whole count until it has been
  // handed over, so no other account takes that room between the pieces.
  if (Queued > FQueued) FPending -= std::min(Queued - FQueued, FPending);
  FQueued = Queued;
  return FBudget->Charge(*FAccount, FPending + FQueued);
}

void THTTPAnswerAccount::GiveBack() {
  std::lock_guard guard(FMutex);
  if (FPending == 0) return;
  FPending = 0;
  FBudget->Charge(*FAccount, FQueued);
}

size_t THTTPAnswerAccount::Pending() const {
  std::lock_guard guard(FMutex);
  return FPending;
}

}  // namespace veltra
