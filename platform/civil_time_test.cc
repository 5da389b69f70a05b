/*
 * Checks that the local breakdown of one fixed instant follows whichever TZ was set and reloaded
 * just before the call. The cases cover UTC, zones east and west of it, and a half-hour offset
 * that crosses midnight.
 */
#include "platform/civil_time.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace platform {
namespace {

TEST(CivilTimeTest, LocalPartsFollowTheZoneReloadedBeforeTheCall) {
  // 2024-01-08 14:05:09 UTC, a Monday.
  auto when = std::chrono::system_clock::from_time_t(1704722709);
  struct Case {
    const char* tz;
    int day, weekday, hour, minute;
    const char* zone;
  } cases[] = {
      {"UTC0", 8, 1, 14, 5, "UTC"},
      {"ZLT-3", 8, 1, 17, 5, "ZLT"},      // three hours east
      {"WST+10", 8, 1, 4, 5, "WST"},      // ten hours west
      {"LHT-10:30", 9, 2, 0, 35, "LHT"},  // past midnight: next day, Tuesday
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv zone("TZ", c.tz);
    // TZ is set first and the zone reloaded after it; otherwise the breakdown could still use the
    // previous case's zone.
    ReloadLocalZone();
    CivilTime parts = LocalCivilTime(when);
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(2024, parts.year);
    EXPECT_EQ(1, parts.month);
    EXPECT_EQ(c.day, parts.day);
    EXPECT_EQ(c.weekday, parts.weekday);
    EXPECT_EQ(c.hour, parts.hour);
    EXPECT_EQ(c.minute, parts.minute);
    EXPECT_EQ(9, parts.second);
    EXPECT_EQ(c.zone, parts.zone);
  }
}

}  // namespace
}  // namespace platform
