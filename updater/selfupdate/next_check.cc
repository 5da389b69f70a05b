/*
 * Reads and writes the next-check time as RFC 3339 text. ParseRfc3339 walks the text with Digits
 * and Expect, which share one index and advance it only on success. It then converts the fields to
 * UTC seconds plus a nanosecond fraction. readTime maps a missing file to the zero time and any
 * other read or parse failure to now plus a fixed delay. writeTime stores the instant in the local
 * zone through NextCheckText.
 */
#include "updater/selfupdate/next_check.h"

#include <filesystem>
#include <system_error>

#include "platform/civil_time.h"
#include "platform/file.h"
#include "platform/random.h"
#include "updater/model/center_info.h"

namespace updater::selfupdate {
namespace {

using namespace std::chrono;

constexpr unsigned kNextCheckMode = 0644;
constexpr auto kUnreadableDelay = hours(1000);

// Reads exactly `width` decimal digits at `at`, advancing it.
std::optional<int> Digits(std::string_view text, size_t& at, size_t width) {
  // The index never passes the end here, so the subtraction cannot wrap; fewer than width
  // characters left is a failure.
  if (text.size() - at < width) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

// Consumes exactly one expected character; at the end or on any other character it fails without
// moving the index.
bool Expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

CheckTime CheckTime::From(system_clock::time_point when) {
  CheckTime t;
  // floor rather than truncation keeps the fraction in [0, 1s) even for an instant before the
  // epoch.
  t.utc_seconds = floor<seconds>(when);
  t.fraction = duration_cast<nanoseconds>(when - t.utc_seconds);
  return t;
}

std::optional<CheckTime> ParseRfc3339(std::string_view text) {
  size_t at = 0;
  auto year = Digits(text, at, 4);
  if (!year || !Expect(text, at, '-')) return std::nullopt;
  auto month = Digits(text, at, 2);
  if (!month || !Expect(text, at, '-')) return std::nullopt;
  auto day = Digits(text, at, 2);
  if (!day || !Expect(text, at, 'T')) return std::nullopt;
  auto hour = Digits(text, at, 2);
  if (!hour || !Expect(text, at, ':')) return std::nullopt;
  auto minute = Digits(text, at, 2);
  if (!minute || !Expect(text, at, ':')) return std::nullopt;
  auto second = Digits(text, at, 2);
  if (!second) return std::nullopt;

  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t first = at;
    // The first fraction digit is worth 10^8 ns, so ".5" gives 500000000. After nine digits scale
    // reaches 0, and any further digits are consumed but add nothing.
    int64_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot with no digit after it is refused.
    if (at == first) return std::nullopt;
  }

  int offset_minutes = 0;
  // Z means a zero offset; the empty branch exists only to consume the letter.
  if (Expect(text, at, 'Z')) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    auto zone_hours = Digits(text, at, 2);
    if (!zone_hours || !Expect(text, at, ':')) return std::nullopt;
    auto zone_minutes = Digits(text, at, 2);
    if (!zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
    // For example, +05:30 gives 330 minutes. These are subtracted below, so a local 03:04:05
    // becomes 21:34:05 UTC.
    offset_minutes = sign * (*zone_hours * 60 + *zone_minutes);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone refuses the whole text, a line end or a space included.
  if (at != text.size()) return std::nullopt;

  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() rejects a day the month lacks, such as the 29th of February outside a leap year. A
  // second of 60 is refused as well, so leap seconds do not parse.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  CheckTime t;
  t.utc_seconds =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset_minutes);
  t.fraction = nanoseconds(nanos);
  return t;
}

CheckTime readTime(const std::string& path) {
  auto [bytes, err] = platform::ReadFile(path);
  if (err.ok()) {
    if (std::optional<CheckTime> stored = ParseRfc3339(bytes)) return *stored;
  } else {
    // Only a file that is not there makes a check due; any other failure
    // (a folder, a path through a file, no permission) postpones it.
    std::error_code status_err;
    (void)std::filesystem::status(path, status_err);
    // Only a missing path component yields this code. A folder path makes status succeed, and a
    // path through a file gives a different code, so both fall through to the delay.
    if (status_err == std::errc::no_such_file_or_directory) return CheckTime();
  }
  // Reached both for text that does not parse and for any read failure other than absence.
  return CheckTime::From(system_clock::now() + kUnreadableDelay);
}

std::string NextCheckText(system_clock::time_point when) {
  platform::CivilTime local = platform::LocalCivilTime(when);
  // The offset is the one the local zone has at `when`, converted to whole minutes. The sub-second
  // part of `when` is dropped by the floor.
  model::ZonedTime zoned(floor<seconds>(when),
                         duration_cast<minutes>(seconds(local.offset_seconds)));
  return zoned.Rfc3339();
}

bool writeTime(const std::string& path, system_clock::time_point when) {
  std::string text = NextCheckText(when);
  auto [file, err] = platform::File::OpenWriteOnly(path, kNextCheckMode);
  if (!err.ok()) return false;
  platform::Error write_err = file.Write(text.data(), text.size());
  // Close runs even after a failed write, and both must succeed for the result to be true.
  platform::Error close_err = file.Close();
  return write_err.ok() && close_err.ok();
}

nanoseconds randDuration(nanoseconds max) { return platform::UniformDuration(max); }

}  // namespace updater::selfupdate
