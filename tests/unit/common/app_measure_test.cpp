/*
 * Tests TMeasure against a fake clock: SetUp installs FakeTicks as the tick source and TearDown
 * resets it to nullptr, so each test sets gTicks before calling Start and Step. Each Step formats
 * the milliseconds since the previous step into V, and Elapsed counts from Start.
 */
#include "common/app_measure.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

uint32_t gTicks = 0;
uint32_t FakeTicks() { return gTicks; }

class MeasureTest : public testing::Test {
 protected:
  void SetUp() override { TMeasure::SetTickSource(&FakeTicks); }
  void TearDown() override { TMeasure::SetTickSource(nullptr); }
};

TEST_F(MeasureTest, StepsRecordMillisecondsSinceTheLastStop) {
  gTicks = 1000;
  TMeasure m = TMeasure::Start();
  EXPECT_TRUE(m.V.empty());
  gTicks = 1012;
  const TMeasure copy = m.Step("Save: %dms");
  ASSERT_EQ(m.V, std::vector<std::string>{"Save: 12ms"});
  EXPECT_EQ(copy.V, m.V);
  gTicks = 1015;
  m.Step("CacheUpdate: %dms (100%%)");
  EXPECT_EQ(m.ToString(), "Save: 12ms, CacheUpdate: 3ms (100%)");
  EXPECT_EQ(m.Elapsed(), 15u);
  EXPECT_EQ(copy.V.size(), 1u);  // the copy is a value of its own
}

TEST_F(MeasureTest, ElapsedWrapsLikeA32BitTickCount) {
  gTicks = 0xFFFFFFF0u;
  TMeasure m = TMeasure::Start();
  gTicks = 0x10;
  m.Step("Validate: %dms");
  // Started at 0xFFFFFFF0 and stepped at 0x10, the unsigned 32-bit subtraction 0x10 - 0xFFFFFFF0
  // wraps to 0x20, so the step shows 32 ms rather than a huge value.
  EXPECT_EQ(m.Elapsed(), 0x20u);
  EXPECT_EQ(m.ToString(), "Validate: 32ms");
}

}  // namespace
}  // namespace veltra
