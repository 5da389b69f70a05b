/*
 * Checks the escaping against fixed words and the time value against fixed instants, in a zone set
 * through TZ.
 */
#include "updater/selfupdate/address_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace updater::selfupdate {
namespace {

TEST(QueryEscapeTest, KeepsUnreservedBytesAndEscapesTheRest) {
  struct {
    std::string word;
    const char* escaped;
  } cases[] = {
      {"TARNUpdate", "TARNUpdate"},
      {"24.01.02", "24.01.02"},
      {"windows-amd64", "windows-amd64"},
      {"a-z_A-Z.0-9~", "a-z_A-Z.0-9~"},
      {"", ""},
      {"two words", "two+words"},
      {"a+b", "a%2Bb"},
      {"../x/y?z=1&w#f%", "..%2Fx%2Fy%3Fz%3D1%26w%23f%25"},
      {"24.01.02 beta\t", "24.01.02+beta%09"},
      {"ä", "%C3%A4"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escaped, QueryEscape(c.word)) << c.word;
}

TEST(TimeQueryTest, LocalTimeWithZeroPaddedFields) {
  // A zone of fixed offset, so no time zone database is needed.
  setenv("TZ", "XYZ-05:30", 1);
  // localtime_r need not read TZ itself, so tzset makes the new zone take effect before the first
  // case.
  tzset();
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // POSIX TZ offsets count west as positive, so "XYZ-05:30" lies 5 h 30 min east of UTC: 14:07:09
  // UTC becomes 19:37:09 local.
  struct {
    int64_t unix_seconds;
    const char* value;
  } cases[] = {
      {1709647629, "2024-03-05_19:37:09"},  // 14:07:09 UTC
      {1704133984, "2024-01-02_00:03:04"},  // 18:33:04 UTC the day before
      {1704049199, "2024-01-01_00:29:59"},  // the year turns in the local zone first
  };
  for (const auto& c : cases) {
    // system_clock counts from the Unix epoch, so these seconds give exactly the instants named in
    // the case comments.
    system_clock::time_point when{seconds(c.unix_seconds)};
    EXPECT_EQ(c.value, TimeQueryValue(when));
    EXPECT_EQ(std::string("http://u/a.json?time=") + c.value,
              WithTimeQuery("http://u/a.json", when));
  }
}

}  // namespace
}  // namespace updater::selfupdate
