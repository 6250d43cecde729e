#include "http/http_answer_account.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltra {
namespace {

// The accounts of one connection's answers, driven step by step without a socket: what a
// connection reserves for an answer, what its send queue holds as the answer moves into it,
// and what it gives back, against a budget shared with other connections of its address and
// of others.
enum class TOp { Reserve, Queued, GiveBack };

struct TStep {
  const char* Who;  // "A1", "A2": address A; "B1": address B
  TOp Op;
  size_t Bytes;  // Reserve: the answer's bytes; Queued: what the send queue now holds
  bool Ok;       // the step's result (GiveBack: always true)
  size_t Held;   // what the budget counts for Who afterwards
};

struct TScenario {
  const char* Name;
  std::vector<TStep> Steps;
};

constexpr size_t kLimit = 1000;  // the budget
constexpr size_t kShare = 500;   // what one address holds at most
constexpr size_t kSmall = 10;    // what an account holds whatever its address holds

// An answer of 320 bytes: a head of 20, a body of 300.
const TScenario kScenarios[] = {
    {"the socket takes part of the head, another connection of the address asks between head and body",
     {
         {"A1", TOp::Reserve, 320, true, 320},
         // 5 of the head's 20 bytes went out at once; 15 wait in the queue. The reservation
         // pays for them: the answer still counts whole.
         {"A1", TOp::Queued, 15, true, 320},
         // The address's share holds the unsent answer: one byte more than what is left is
         // refused, what is left is taken.
         {"A2", TOp::Reserve, kShare - 320 + 1, false, 0},
         {"A2", TOp::Reserve, kShare - 320, true, kShare - 320},
         // The body moves into the queue: paid for by the reservation, never refused.
         {"A1", TOp::Queued, 315, true, 320},
         {"A1", TOp::GiveBack, 0, true, 315},
         {"A1", TOp::Queued, 100, true, 100},
         {"A1", TOp::Queued, 0, true, 0},
     }},
    {"the socket takes the head whole and part of the body",
     {
         {"A1", TOp::Reserve, 320, true, 320},
         {"A1", TOp::Queued, 250, true, 320},
         {"A2", TOp::Reserve, kShare - 319, false, 0},
         {"A1", TOp::GiveBack, 0, true, 250},
         {"A2", TOp::Reserve, kShare - 250, true, kShare - 250},
     }},
    {"a build reserved at its bound counts at its real size, larger or smaller",
     {
         {"A1", TOp::Reserve, 200, true, 200},
         {"A1", TOp::Reserve, 320, true, 320},
         {"A1", TOp::Reserve, 120, true, 120},
         {"A1", TOp::Queued, 100, true, 120},
         {"A1", TOp::GiveBack, 0, true, 100},
     }},
    {"an answer past the share is refused and gives back what was reserved, keeping the queue",
     {
         {"A1", TOp::Queued, 30, true, 30},
         {"A1", TOp::Reserve, 200, true, 230},
         {"A1", TOp::Reserve, kShare - 30 + 1, false, 30},
         {"A1", TOp::Queued, 0, true, 0},
     }},
    {"a small answer with nothing reserved counts only for what stays in the queue",
     {
         {"A1", TOp::Reserve, kShare, true, kShare},
         {"A2", TOp::Queued, kSmall, true, kSmall},
         {"A2", TOp::Queued, 0, true, 0},
         {"A2", TOp::GiveBack, 0, true, 0},
     }},
    {"another address holds its own share beside",
     {
         {"A1", TOp::Reserve, kShare, true, kShare},
         {"B1", TOp::Reserve, kShare, true, kShare},
         {"B1", TOp::Queued, 10, true, kShare},
     }},
    {"past the budget a new answer is refused and no one is cut; a small one always fits",
     {
         {"A1", TOp::Reserve, kShare, true, kShare},
         {"B1", TOp::Reserve, 400, true, 400},
         {"B1", TOp::Queued, 400, true, 400},
         {"B1", TOp::GiveBack, 0, true, 400},
         // One byte past the budget: refused, though others hold more than it.
         {"C1", TOp::Reserve, kLimit - kShare - 400 + 1, false, 0},
         {"C1", TOp::Reserve, kLimit - kShare - 400, true, kLimit - kShare - 400},
         {"C2", TOp::Queued, kSmall, true, kSmall},
         {"C3", TOp::Reserve, kSmall + 1, false, 0},
         // The answers that hold the room keep it while they move into their queues.
         {"A1", TOp::Queued, kShare, true, kShare},
         {"B1", TOp::Queued, 0, true, 0},
     }},
};

TEST(HTTPAnswerAccountTest, AReservationPaysForWhatMovesIntoTheQueue) {
  for (const TScenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.Name);
    auto budget = THTTPAnswerAccount::NewBudget(kLimit, kShare, kSmall);
    std::map<std::string, std::unique_ptr<THTTPAnswerAccount>> accounts;
    for (size_t i = 0; i < scenario.Steps.size(); ++i) {
      const TStep& step = scenario.Steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + " of " + step.Who);
      auto& account = accounts[step.Who];
      if (!account) account = std::make_unique<THTTPAnswerAccount>(budget, std::string(1, step.Who[0]));
      bool ok = true;
      switch (step.Op) {
        case TOp::Reserve:
          ok = account->Reserve(step.Bytes);
          break;
        case TOp::Queued:
          ok = account->OnQueued(step.Bytes);
          break;
        case TOp::GiveBack:
          account->GiveBack();
          break;
      }
      EXPECT_EQ(ok, step.Ok);
      EXPECT_EQ(account->Held(), step.Held);
    }
    size_t held = 0;
    for (const auto& [who, account] : accounts) held += account->Held();
    EXPECT_EQ(budget->Held(), held);
  }
}

}  // namespace
}  // namespace veltra
