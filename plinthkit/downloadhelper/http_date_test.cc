#include "plinthkit/downloadhelper/http_date.h"

#include <gtest/gtest.h>

namespace plinthkit::downloadhelper {
namespace {

TEST(ParseHttpDateTest, AcceptsOnlyTheFixedForm) {
  static const struct {
    std::string text;
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 02 Jan 2024 03:04:05 GMT", 1704164645},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", -1},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", -1},        // asctime
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Sun, 31 Feb 2024 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", -1},
  };
  for (const auto& c : cases) {
    auto [when, err] = ParseHttpDate(c.text);
    if (c.seconds < 0) {
      EXPECT_EQ("parsing time \"" + c.text +
                    "\": not an HTTP date of the form \"Mon, 02 Jan 2006 15:04:05 GMT\"",
                err.message());
    } else {
      EXPECT_TRUE(err.ok()) << c.text;
      EXPECT_EQ(c.seconds,
                std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count())
          << c.text;
    }
  }
}

}  // namespace
}  // namespace plinthkit::downloadhelper
