#include <time.h>

#include "platform/local_time.h"

namespace platform {

LocalTimeParts LocalTime(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  // localtime_r reads the zone only once per process; tzset() re-reads it.
  tzset();
  struct tm tm = {};
  localtime_r(&seconds, &tm);
  LocalTimeParts parts;
  parts.year = tm.tm_year + 1900;
  parts.month = tm.tm_mon + 1;
  parts.day = tm.tm_mday;
  parts.weekday = tm.tm_wday;
  parts.hour = tm.tm_hour;
  parts.minute = tm.tm_min;
  parts.second = tm.tm_sec;
  parts.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return parts;
}

}  // namespace platform
