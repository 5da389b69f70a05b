/*
 * Checks ReadHttpDate against tables of texts with their expected seconds since 1970, once with
 * only the IMF-fixdate and once with all three forms. It also checks that WriteHttpDate writes
 * text that reading gives back. Refusals are compared by their full error message, which quotes
 * the text.
 */
#include "platform/http_date.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace platform {
namespace {

// Every expected instant lies within the years 0000-9999, far from the smallest int64, so this
// value can mark a refusal without clashing with a real date.
constexpr int64_t kRefused = std::numeric_limits<int64_t>::min();

struct DateCase {
  std::string text;
  int64_t seconds;  // kRefused: refused
};

// Checks each case with `forms`; a refusal must carry `refusal` for its text.
void ExpectDates(HttpDateForms forms, const std::vector<DateCase>& cases,
                 std::string_view refusal) {
  // A refused case must give exactly "parsing time \"TEXT\": " followed by the form-specific
  // ending; an accepted one must carry no error and the expected count of seconds.
  for (const auto& c : cases) {
    auto [when, err] = ReadHttpDate(c.text, forms);
    if (c.seconds == kRefused) {
      EXPECT_EQ("parsing time \"" + c.text + "\": " + std::string(refusal), err.message());
    } else {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
      EXPECT_EQ(c.seconds, when.time_since_epoch().count()) << c.text;
    }
  }
}

TEST(ReadHttpDateTest, ImfFixdateOnlyTakesTheFixedFormInEveryFourDigitYear) {
  // Blanks at either end, and a final NUL (kept by building the string with its length, 30), are
  // refused because the reader must end exactly after "GMT". "Sat, 01 Jan 10000" is refused
  // because four digits are taken as the year and the fifth meets the expected blank.
  ExpectDates(HttpDateForms::kImfFixdateOnly,
              {
                  {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                  {"Tue, 02 Jan 2024 03:04:05 GMT", 1704164645},
                  {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
                  {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                  {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
                  {"", kRefused},
                  // The two older forms are not IMF-fixdates.
                  {"Sunday, 06-Nov-94 08:49:37 GMT", kRefused},  // RFC 850
                  {"Sun Nov  6 08:49:37 1994", kRefused},        // asctime
                  {"Sun, 06 Nov 1994 08:49:37 UTC", kRefused},
                  {"Sun, 6 Nov 1994 08:49:37 GMT", kRefused},
                  {"Xyz, 06 Nov 1994 08:49:37 GMT", kRefused},
                  {"Sun, 06 nov 1994 08:49:37 GMT", kRefused},
                  {"Sun, 31 Feb 2024 08:49:37 GMT", kRefused},
                  {"Sun, 06 Nov 1994 24:00:00 GMT", kRefused},
                  {"Sun, 06 Nov 1994 08:60:00 GMT", kRefused},
                  {"Sun, 06 Nov 1994 08:49:37 GMT ", kRefused},
                  {" Sun, 06 Nov 1994 08:49:37 GMT", kRefused},
                  {"Sun, 06 Nov 19x4 08:49:37 GMT", kRefused},
                  {"Sun, 06 Nov 1994 08:49:37 GM", kRefused},
                  {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), kRefused},
                  // Instants are seconds in 64 bits, as file times are: the years
                  // beyond a nanosecond clock's 1677-2262 are dates like any other.
                  {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},
                  {"Fri, 11 Apr 2262 23:47:17 GMT", 9223372037},
                  {"Mon, 01 Jan 2300 00:00:00 GMT", 10413792000},
                  {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
                  {"Tue, 21 Sep 1677 00:12:43 GMT", -9223372037},
                  {"Sat, 01 Jan 1600 00:00:00 GMT", -11676096000},
                  {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
                  {"Sat, 01 Jan 10000 00:00:00 GMT", kRefused},
              },
              "not an HTTP date of the form \"Mon, 02 Jan 2006 15:04:05 GMT\"");
}

TEST(ReadHttpDateTest, AllThreeTakesTheObsoleteFormsToo) {
  // "Sun Nov 6" with one blank is refused because a one-digit day needs its leading blank. "Sun,
  // 06-Nov-94" is refused because RFC 850 needs the long weekday. The fixed form without " GMT"
  // fits none of the three readers.
  ExpectDates(HttpDateForms::kAllThree,
              {
                  {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                  {"Mon, 01 Jan 2300 00:00:00 GMT", 10413792000},
                  {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
                  {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},       // 69-99: the 1900s
                  {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // 00-68: the 2000s
                  {"Sun, 06-Nov-94 08:49:37 GMT", kRefused},       // RFC 850 has the long name
                  {"Sunday, 06-Nov-1994 08:49:37 GMT", kRefused},
                  {"Sunday, 06 Nov 1994 08:49:37 GMT", kRefused},
                  {"Sun Nov  6 08:49:37 1994", 784111777},
                  {"Sun Nov 16 08:49:37 1994", 784975777},
                  {"Sun Nov 06 08:49:37 1994", 784111777},
                  {"Sun Nov 6 08:49:37 1994", kRefused},
                  {"Sun Nov  6 08:49:37 1994 GMT", kRefused},
                  {"Sun Nov 31 08:49:37 1994", kRefused},
                  {"Sunday Nov  6 08:49:37 1994", kRefused},
                  {"", kRefused},
                  {"Sun, 06 Nov 1994 08:49:37", kRefused},
                  {"sun, 06 nov 1994 08:49:37 gmt", kRefused},
              },
              "not an HTTP date");
}

TEST(WriteHttpDateTest, WritesTheFixedFormThatReadingTakesBack) {
  static const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1704769523, "Tue, 09 Jan 2024 03:05:23 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {10413792000, "Mon, 01 Jan 2300 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      // Outside the four-digit years: the nearest instant inside them.
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {std::numeric_limits<int64_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  // Each row is written, compared, then read back; rows outside the four-digit years read back as
  // the clamped instant, so the expected seconds pass through the same bounds WriteHttpDate uses.
  for (const auto& c : cases) {
    std::chrono::sys_seconds when{std::chrono::seconds(c.seconds)};
    // The int64 extremes check that clamping handles the widest inputs, writing the first or last
    // second of the range.
    EXPECT_EQ(c.text, WriteHttpDate(when)) << c.seconds;
    auto [read, err] = ReadHttpDate(c.text, HttpDateForms::kImfFixdateOnly);
    EXPECT_TRUE(err.ok()) << c.text;
    EXPECT_EQ(std::clamp(c.seconds, int64_t{-62167219200}, int64_t{253402300799}),
              read.time_since_epoch().count());
  }
}

}  // namespace
}  // namespace platform
