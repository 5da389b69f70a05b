// The next-check file "cktime" in the update folder: the earliest time at
// which the update cycle checks for a new version again.
//
// The file holds exactly one RFC 3339 timestamp to the second with its zone
// ("2024-01-02T03:04:05+05:30", "Z" for UTC), no line end and nothing else.
// It is read only when a check is not forced, and rewritten at every due
// check. Only the update cycle touches it, on the main thread.
#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace updater::selfupdate {

// A point in time to the nanosecond over the years 0000 to 9999, which the
// clock's own time points cannot all hold. The default is the zero time,
// year 1, January 1, midnight, UTC.
struct CheckTime {
  std::chrono::sys_seconds utc_seconds = std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
  std::chrono::nanoseconds fraction{0};  // within [0, 1s)

  static CheckTime From(std::chrono::system_clock::time_point when);
  friend auto operator<=>(const CheckTime&, const CheckTime&) = default;
};

// An RFC 3339 timestamp ("T" and "Z" upper case; a fraction of any length
// after the seconds, of which nine digits count) as the instant it names;
// nothing when `text` as a whole is not one.
std::optional<CheckTime> ParseRfc3339(std::string_view text);

// The stored next-check time: the zero time when the file does not exist
// (a check is due); the current time plus 1,000 hours when it cannot be read
// or does not hold exactly one timestamp (no check is due until it is
// replaced).
CheckTime readTime(const std::string& path);

// Writes `when`, as read in the local zone, to the second as the whole file
// (created or truncated, mode 0644). True when the write succeeded.
bool writeTime(const std::string& path, std::chrono::system_clock::time_point when);

// The text that writeTime writes: "2024-01-02T03:04:05+01:00".
std::string NextCheckText(std::chrono::system_clock::time_point when);

// A pseudo-random duration, uniform in [0, max) in whole nanoseconds, from
// the process-wide generator.
std::chrono::nanoseconds randDuration(std::chrono::nanoseconds max);

}  // namespace updater::selfupdate
