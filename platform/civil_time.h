// Civil time: a point in time broken down into calendar date, clock time and
// zone, in the machine's local zone or in UTC.
//
// The local zone is the one the process was started with (TZ, else the
// system's zone); a program that changes TZ while it runs calls
// ReloadLocalZone() afterwards. Both breakdowns may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

struct CivilTime {
  int year = 0;                // four digits in every date the system meets
  int month = 0;               // 1-12
  int day = 0;                 // 1-31
  int weekday = 0;             // 0 Sunday to 6 Saturday
  int hour = 0;                // 0-23
  int minute = 0;              // 0-59
  int second = 0;              // 0-60
  int64_t nanosecond = 0;      // 0-999,999,999, always counted forward from the whole second
  int64_t offset_seconds = 0;  // east of UTC; 0 in UTC
  std::string zone;            // the zone's abbreviation: "UTC", "CET", "IST", ...
};

CivilTime LocalCivilTime(std::chrono::system_clock::time_point when);
CivilTime UtcCivilTime(std::chrono::system_clock::time_point when);

// The same for an instant in whole seconds, which holds every four-digit year
// (a file time or an HTTP date); its nanosecond is 0.
CivilTime LocalCivilTime(std::chrono::sys_seconds when);

// Reads the local zone again from the environment.
void ReloadLocalZone();

}  // namespace platform
