/*
 * Tests conversion between millisecond Unix timestamps and day-based TDateTime values, in which
 * day 25569.0 is timestamp 0. The UTC cases check exact day and half-day values, seconds that
 * truncate toward zero, and round-half-to-even for milliseconds that land exactly on .5. A fixture
 * then sets a Central European TZ rule, so local conversions can be checked for both winter and
 * summer offsets and for round trips.
 */
#include "common/app_date_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace veltra {
namespace {

TEST(UnixTimestampTest, UtcConversionsAndSeconds) {
  EXPECT_EQ(UnixTimestamp::FromDateTime(25569.0, true), 0);
  EXPECT_EQ(UnixTimestamp::ToDateTime(0, true), 25569.0);
  // Half a day is 86,400,000 / 2 = 43,200,000 ms.
  EXPECT_EQ(UnixTimestamp::FromDateTime(25569.5, true), 43200000);
  EXPECT_EQ(UnixTimestamp::ToDateTime(86400000, true), 25570.0);

  const std::pair<TUnixTimestamp, int64_t> seconds[] = {{1999, 1}, {-1500, -1}, {0, 0},
                                                        {-999, 0}, {1000, 1},   {1700000000123, 1700000000}};
  // Truncation goes toward zero: -1500 ms gives -1 and -999 ms gives 0, not -2 and -1.
  for (auto [ms, s] : seconds) EXPECT_EQ(UnixTimestamp::ToSeconds(ms), s) << ms;

  const TUnixTimestamp now = UnixTimestamp::Now();
  EXPECT_GT(now, 1700000000000);  // after 2023
}

TEST(UnixTimestampTest, HalfwayMillisecondsRoundToEven) {
  // (d - 25569) * 86,400,000 is exactly k + 0.5 for d = 25569 + j / 2048 with odd j.
  const std::pair<int, TUnixTimestamp> cases[] = {
      {1, 42188},     // 42187.5
      {3, 126562},    // 126562.5
      {-1, -42188},   // -42187.5
      {-3, -126562},  // -126562.5
  };
  // Since 86,400,000 / 2048 = 42187.5, ties go to the even neighbour: 42188 rather than 42187, and
  // 126562 rather than 126563.
  for (auto [j, expected] : cases)
    EXPECT_EQ(UnixTimestamp::FromDateTime(25569.0 + j / 2048.0, true), expected) << j;
}

// Central European rules written out, so no time zone database is needed.
class LocalTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The caller's TZ is kept so TearDown can restore it, and tzset makes the C library reread the
    // variable.
    if (const char* tz = std::getenv("TZ")) FSaved = tz;
    // POSIX rule: one hour east of UTC, with summer time from the last Sunday of March to the last
    // Sunday of October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (FSaved)
      setenv("TZ", FSaved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> FSaved;
};

TEST_F(LocalTimeTest, LocalTimeUsesTheZoneRuleOfThatMoment) {
  struct Case {
    const char* name;
    int64_t utcSeconds;  // of the moment
    int offsetHours;     // local - UTC at that moment
  };
  const Case cases[] = {
      {"winter 2024-01-15 11:00 UTC", 1705316400, 1},
      {"summer 2024-07-15 10:00 UTC", 1721037600, 2},
      {"before 1970", -86400 * 200, 1},
  };
  for (const auto& c : cases) {
    // The extra 250 ms checks that fractions of a second survive both round trips.
    const TUnixTimestamp ms = c.utcSeconds * 1000 + 250;
    const TDateTime local = UnixTimestamp::ToDateTime(ms, false);
    const TDateTime utc = UnixTimestamp::ToDateTime(ms, true);
    // The difference in days, times 24, is the offset in hours.
    EXPECT_NEAR((local - utc) * 24.0, c.offsetHours, 1e-6) << c.name;
    EXPECT_EQ(UnixTimestamp::FromDateTime(local, false), ms) << c.name;
    EXPECT_EQ(UnixTimestamp::FromDateTime(utc, true), ms) << c.name;
  }
}

}  // namespace
}  // namespace veltra
