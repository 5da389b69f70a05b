/*
 * Breaks an instant into calendar date, clock time, weekday and zone, in the local zone or in UTC.
 * The time_point overloads first split the instant into whole seconds and a forward nanosecond
 * fraction. The C library's reentrant localtime_r or gmtime_r then breaks down the seconds, and
 * FromTm copies the result into a CivilTime. ReloadLocalZone rereads TZ through tzset, so a later
 * local breakdown follows a changed zone.
 */
#include "platform/civil_time.h"

#include <time.h>

namespace platform {
namespace {

using Clock = std::chrono::system_clock;

struct Split {
  time_t seconds;
  int64_t nanosecond;
};

// Whole seconds and the forward fraction, also for times before 1970.
Split SplitSeconds(Clock::time_point when) {
  // C++ division truncates toward zero, so -1.5 s (-1500000000 ns) first gives seconds -1 and
  // nanosecond -500000000; the fix-up below turns that into -2 and 500000000.
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  Split split{static_cast<time_t>(nanos / 1000000000), nanos % 1000000000};
  if (split.nanosecond < 0) {
    split.nanosecond += 1000000000;
    --split.seconds;
  }
  return split;
}

CivilTime FromTm(const struct tm& tm, int64_t nanosecond) {
  CivilTime civil;
  civil.year = tm.tm_year + 1900;
  civil.month = tm.tm_mon + 1;
  civil.day = tm.tm_mday;
  civil.weekday = tm.tm_wday;
  civil.hour = tm.tm_hour;
  civil.minute = tm.tm_min;
  civil.second = tm.tm_sec;
  civil.nanosecond = nanosecond;
  civil.offset_seconds = tm.tm_gmtoff;
  // Starting from tm = {} leaves tm_zone null if the library sets no abbreviation; that case
  // becomes "".
  civil.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return civil;
}

}  // namespace

CivilTime LocalCivilTime(Clock::time_point when) {
  Split split = SplitSeconds(when);
  struct tm tm = {};
  localtime_r(&split.seconds, &tm);
  return FromTm(tm, split.nanosecond);
}

// Whole seconds go straight to time_t with no nanosecond count, so instants too far from 1970 for
// a nanosecond count still convert.
CivilTime LocalCivilTime(std::chrono::sys_seconds when) {
  time_t seconds = static_cast<time_t>(when.time_since_epoch().count());
  struct tm tm = {};
  localtime_r(&seconds, &tm);
  return FromTm(tm, 0);
}

CivilTime UtcCivilTime(Clock::time_point when) {
  Split split = SplitSeconds(when);
  struct tm tm = {};
  gmtime_r(&split.seconds, &tm);
  return FromTm(tm, split.nanosecond);
}

void ReloadLocalZone() { tzset(); }

}  // namespace platform
