/*
 * Reads HTTP dates in three textual forms and writes the fixed one. Each reader walks the text
 * with a Cursor and fills a Fields record; Instant then turns the record into seconds through the
 * std::chrono calendar, which refuses days and times that do not exist. ReadHttpDate always tries
 * the IMF-fixdate first and the two older forms only when asked. WriteHttpDate clamps the instant
 * to the four-digit years before formatting it.
 */
#include "platform/http_date.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

namespace platform {
namespace {

using namespace std::chrono;

// Index 0 is Sunday, which matches weekday::c_encoding() in WriteHttpDate; kMonths is indexed
// 0-11, the range Fields::month holds.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date from left to right; each step consumes its part or fails.
class Cursor {
 public:
  // A failed Literal or Digits leaves the rest untouched, which lets ReadAsctimeDate try a second
  // day layout at the same place; a chain that fails partway leaves the cursor advanced, so each
  // reader makes its own Cursor.
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view part) {
    if (!rest_.starts_with(part)) return false;
    rest_.remove_prefix(part.size());
    return true;
  }

  // Exactly `width` decimal digits.
  bool Digits(size_t width, int* value) {
    if (rest_.size() < width) return false;
    int number = 0;
    // Widths are 1, 2 or 4, so number stays far inside int; "1994" reads as 1994, while "19x4"
    // fails and consumes nothing.
    for (size_t i = 0; i < width; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return false;
      number = number * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    *value = number;
    return true;
  }

  // One of `names`; `index` is its place in the list.
  bool Name(std::span<const std::string_view> names, int* index = nullptr) {
    // The first name that matches wins, and matching is case-sensitive, so "nov" is not a month.
    for (size_t i = 0; i < names.size(); ++i) {
      if (Literal(names[i])) {
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "hh:mm:ss"
  bool Clock(int* hours, int* minutes, int* seconds) {
    return Digits(2, hours) && Literal(":") && Digits(2, minutes) && Literal(":") &&
           Digits(2, seconds);
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Every reader that succeeds sets all six fields, so values left behind by a reader that failed
// partway are overwritten.
struct Fields {
  int year = 0;
  int month = 0;  // 0-11
  int day = 0;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(std::string_view text, Fields* f) {
  Cursor c(text);
  return c.Name(kWeekdays) && c.Literal(", ") && c.Digits(2, &f->day) && c.Literal(" ") &&
         c.Name(kMonths, &f->month) && c.Literal(" ") && c.Digits(4, &f->year) && c.Literal(" ") &&
         c.Clock(&f->hours, &f->minutes, &f->seconds) && c.Literal(" GMT") && c.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ReadRfc850Date(std::string_view text, Fields* f) {
  Cursor c(text);
  if (!(c.Name(kLongWeekdays) && c.Literal(", ") && c.Digits(2, &f->day) && c.Literal("-") &&
        c.Name(kMonths, &f->month) && c.Literal("-") && c.Digits(2, &f->year) && c.Literal(" ") &&
        c.Clock(&f->hours, &f->minutes, &f->seconds) && c.Literal(" GMT") && c.AtEnd())) {
    return false;
  }
  // Two-digit years map onto 1969-2068: "94" becomes 1994, "68" becomes 2068.
  f->year += f->year < 69 ? 2000 : 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day has a blank before it)
bool ReadAsctimeDate(std::string_view text, Fields* f) {
  Cursor c(text);
  // Digits(2) consumes nothing when it fails, so " 6" after the month is retried as a blank and
  // one digit; "06" and "16" take the first branch.
  return c.Name(kWeekdays) && c.Literal(" ") && c.Name(kMonths, &f->month) && c.Literal(" ") &&
         (c.Digits(2, &f->day) || (c.Literal(" ") && c.Digits(1, &f->day))) && c.Literal(" ") &&
         c.Clock(&f->hours, &f->minutes, &f->seconds) && c.Literal(" ") && c.Digits(4, &f->year) &&
         c.AtEnd();
}

std::optional<sys_seconds> Instant(const Fields& f) {
  // chrono months count from 1 and Fields from 0. ok() refuses a day the month lacks, such as 31
  // February, while the clock needs its own check because two digits reach 99.
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                      day{static_cast<unsigned>(f.day)}};
  if (!date.ok() || f.hours > 23 || f.minutes > 59 || f.seconds > 59) return std::nullopt;
  return sys_days(date) + hours(f.hours) + minutes(f.minutes) + seconds(f.seconds);
}

}  // namespace

HttpDateResult ReadHttpDate(std::string_view text, HttpDateForms forms) {
  Fields fields;
  // The RFC 850 and asctime readers run only under kAllThree, and only after the IMF-fixdate
  // reader has failed.
  bool read = ReadImfFixdate(text, &fields) ||
              (forms == HttpDateForms::kAllThree &&
               (ReadRfc850Date(text, &fields) || ReadAsctimeDate(text, &fields)));
  std::optional<sys_seconds> when = read ? Instant(fields) : std::nullopt;
  if (when) return {*when, Error()};
  std::string message = "parsing time \"" + std::string(text) + "\": not an HTTP date";
  if (forms == HttpDateForms::kImfFixdateOnly) {
    message += " of the form \"Mon, 02 Jan 2006 15:04:05 GMT\"";
  }
  return {{}, Error(std::move(message))};
}

std::string WriteHttpDate(sys_seconds when) {
  // Clamping to 0000-01-01 00:00:00 through 9999-12-31 23:59:59 keeps the year non-negative and
  // four digits wide for %04d.
  constexpr sys_seconds kFirst = sys_days(year{0} / January / 1);
  constexpr sys_seconds kLast =
      sys_days(year{9999} / December / 31) + hours(23) + minutes(59) + seconds(59);
  when = std::clamp(when, kFirst, kLast);
  // floor, not truncation, keeps negative instants right: -1 second gives the day 1969-12-31 and
  // the clock 23:59:59.
  sys_days day_point = floor<days>(when);
  year_month_day date(day_point);
  hh_mm_ss<seconds> clock(when - day_point);
  // The result is always 29 characters, so 40 bytes leave room, and n is that length.
  char text[40];
  int n = snprintf(
      text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
      kWeekdays[weekday(day_point).c_encoding()].data(), static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace platform
