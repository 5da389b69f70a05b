/*
 * The text is checked against a fixed 29-character layout by position. Numeric fields are read
 * with Digits, and weekday and month names with IndexOf. The fields are then checked as a calendar
 * date and summed into whole seconds, which must fit the system clock's range. Every refusal
 * returns the same error, quoting the input.
 */
#include "plinthkit/downloadhelper/http_date.h"

#include <array>
#include <string>

namespace plinthkit::downloadhelper {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number in text[at, at + width), or -1.
int Digits(std::string_view text, size_t at, size_t width) {
  // Widths are at most 4, so value stays at or below 9999. The caller's length check keeps every
  // index inside the text.
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The match is exact and case-sensitive, so "nov" is refused. The index is 0-based.
template <size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

HttpDateResult ParseHttpDate(std::string_view text) {
  using namespace std::chrono;
  // The message is built once, so every kind of refusal reports the same text.
  Error bad("parsing time \"" + std::string(text) +
            "\": not an HTTP date of the form \"Mon, 02 Jan 2006 15:04:05 GMT\"");
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  //  0123456789012345678901234567
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return {{}, bad};
  }
  // Adding one to the 0-based index gives the calendar month, so "Nov" at index 10 becomes month
  // 11.
  int month = IndexOf(kMonths, text.substr(8, 3));
  int day_number = Digits(text, 5, 2);
  int year_number = Digits(text, 12, 4);
  int hours = Digits(text, 17, 2);
  int minutes = Digits(text, 20, 2);
  int seconds = Digits(text, 23, 2);
  // The weekday only has to be one of the seven names; it is not compared with the date. Hours 24
  // and seconds 60 are refused.
  if (IndexOf(kWeekdays, text.substr(0, 3)) < 0 || month < 0 || day_number < 0 || year_number < 0 ||
      hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) {
    return {{}, bad};
  }
  year_month_day date{year{year_number}, std::chrono::month{static_cast<unsigned>(month + 1)},
                      day{static_cast<unsigned>(day_number)}};
  // This catches days the month lacks, such as 31 Feb 2024 or day 00. 29 Feb 2024 passes because
  // 2024 is a leap year.
  if (!date.ok()) return {{}, bad};
  // In whole seconds the sum cannot overflow for any four-digit year; the
  // instant must then fit the clock's own ticks (nanoseconds in 64 bits:
  // 1677-09-21 to 2262-04-11), or it names no time that a file can carry.
  sys_seconds when = sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                     std::chrono::seconds(seconds);
  // ceil and floor keep both bounds on whole seconds inside the clock's range, which the tests
  // expect to be ±9223372036 s. Year 0000, 1600 and 9999 fail here.
  if (when < ceil<std::chrono::seconds>(system_clock::time_point::min()) ||
      when > floor<std::chrono::seconds>(system_clock::time_point::max())) {
    return {{}, bad};
  }
  // The instant lies within the clock's range, so converting to the clock's duration cannot
  // overflow.
  return {time_point_cast<system_clock::duration>(when), Error()};
}

}  // namespace plinthkit::downloadhelper
