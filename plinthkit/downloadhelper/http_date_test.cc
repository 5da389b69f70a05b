/*
 * Table tests for ParseHttpDate. Each accepted date is checked against its seconds since the
 * epoch, and each refusal against the exact error text that quotes the input.
 */
#include "plinthkit/downloadhelper/http_date.h"

#include <gtest/gtest.h>

#include <limits>

namespace plinthkit::downloadhelper {
namespace {

TEST(ParseHttpDateTest, AcceptsOnlyTheFixedForm) {
  // The smallest int64 marks refusals, because zero and negative second counts are valid expected
  // results.
  constexpr int64_t kRefused = std::numeric_limits<int64_t>::min();
  static const struct {
    std::string text;
    // Whole seconds since the epoch, negative before 1970.
    int64_t seconds;  // kRefused: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 02 Jan 2024 03:04:05 GMT", 1704164645},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", kRefused},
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
      {"Sun, 06 Nov 19x4 08:49:37 GMT", kRefused},
      // The instants a file time can hold run from 1677-09-21 to 2262-04-11
      // (nanoseconds in 64 bits); a date beyond them is no date at all.
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},
      {"Fri, 11 Apr 2262 23:47:17 GMT", kRefused},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kRefused},
      {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036},
      {"Tue, 21 Sep 1677 00:12:43 GMT", kRefused},
      {"Sat, 01 Jan 1600 00:00:00 GMT", kRefused},
      {"Mon, 01 Jan 0000 00:00:00 GMT", kRefused},
  };
  for (const auto& c : cases) {
    auto [when, err] = ParseHttpDate(c.text);
    // Refused texts are checked only for the message, since the returned time carries no meaning.
    if (c.seconds == kRefused) {
      EXPECT_EQ("parsing time \"" + c.text +
                    "\": not an HTTP date of the form \"Mon, 02 Jan 2006 15:04:05 GMT\"",
                err.message());
    } else {
      EXPECT_TRUE(err.ok()) << c.text;
      // Truncates the parsed time to whole seconds. The parser only produces whole-second
      // instants, so nothing is lost.
      EXPECT_EQ(c.seconds,
                std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count())
          << c.text;
    }
  }
}

}  // namespace
}  // namespace plinthkit::downloadhelper
