#include "net/net_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "net_test_util.h"

namespace veltra {
namespace {

using test::TextOf;

TEST(TWaitTest, NewSlotIsClearAndHoldsTimeout) {
  auto wait = std::make_shared<TWait>();
  EXPECT_FALSE(wait->GetSuccess());
  EXPECT_EQ(TextOf(wait->GetResultBytes()), "Timeout");
  EXPECT_FALSE(wait->Wait(0));
  EXPECT_FALSE(wait->Wait(5));
  // A time-out leaves the stored bytes as they were.
  EXPECT_EQ(TextOf(wait->GetResultBytes()), "Timeout");
}

TEST(TWaitTest, SignalBeforeWaitCountsAndStays) {
  std::shared_ptr<IWait> wait = std::make_shared<TWait>();
  wait->SetSuccess(true);
  wait->SetResultBytes({1, 2, 3});
  wait->Signal();
  wait->Signal();  // changes nothing
  EXPECT_TRUE(wait->Wait(0));
  EXPECT_TRUE(wait->Wait(0));  // nothing clears the slot again
  EXPECT_TRUE(wait->GetSuccess());
  EXPECT_EQ(wait->GetResultBytes(), (TBytes{1, 2, 3}));
}

TEST(TWaitTest, AnswerFromAnotherThreadWakesTheWaiter) {
  std::shared_ptr<IWait> wait = std::make_shared<TWait>();
  std::thread answer([slot = wait] {
    slot->SetResultBytes({42});
    slot->SetSuccess(true);
    slot->Signal();
  });
  // Bounded only as a guard: the answer arrives long before.
  EXPECT_TRUE(wait->Wait(60000));
  EXPECT_TRUE(wait->GetSuccess());
  EXPECT_EQ(wait->GetResultBytes(), TBytes{42});
  answer.join();
}

TEST(TWaitTest, LateAnswerAfterTheWaiterLetGoStillFindsALiveSlot) {
  std::shared_ptr<IWait> pending;
  {
    auto waiter = std::make_shared<TWait>();
    pending = waiter;  // the pending-request entry's reference
    EXPECT_FALSE(waiter->Wait(1));
  }  // the waiter gave up and let go
  pending->SetSuccess(true);
  pending->SetResultBytes({7});
  pending->Signal();
  EXPECT_TRUE(pending->Wait(0));
  EXPECT_EQ(pending->GetResultBytes(), TBytes{7});
}

TEST(TWaitTest, ReadsOverlappingALateAnswerAreSafe) {
  // A waiter that timed out reads the bytes while the answer is being stored.
  auto wait = std::make_shared<TWait>();
  wait->SetResultBytes(TBytes(3, 1));
  std::thread writer([wait] {
    for (int i = 0; i < 2000; ++i) wait->SetResultBytes(TBytes(static_cast<size_t>(i % 64), 1));
    wait->Signal();
  });
  bool torn = false;
  for (int i = 0; i < 2000 && !torn; ++i)
    for (auto b : wait->GetResultBytes()) torn |= b != 1;
  EXPECT_FALSE(torn);
  writer.join();
  EXPECT_TRUE(wait->Wait(0));
}

}  // namespace
}  // namespace veltra
