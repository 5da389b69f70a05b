// Local time: the calendar parts of an instant in the machine's local zone.
//
// The zone is read afresh at every call (from TZ, or the system's zone when
// TZ is not set), so a program that runs for days follows a change of TZ made
// before the call. May be called from any thread.
#pragma once

#include <chrono>
#include <string>

namespace platform {

struct LocalTimeParts {
  int year = 0;     // e.g. 2024
  int month = 0;    // 1 to 12
  int day = 0;      // 1 to 31
  int weekday = 0;  // 0 Sunday to 6 Saturday
  int hour = 0;     // 0 to 23
  int minute = 0;
  int second = 0;
  std::string zone;  // the zone's abbreviation at that instant, e.g. "UTC", "CET"
};

LocalTimeParts LocalTime(std::chrono::system_clock::time_point when);

}  // namespace platform
