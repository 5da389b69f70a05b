/*
 * Tests the RFC 3339 form of ZonedTime, the JSON object of CenterInfo and the JSON string
 * escaping, each as a table of inputs and the exact text expected.
 */
#include "updater/model/center_info.h"

#include <gtest/gtest.h>

namespace updater::model {
namespace {

using namespace std::chrono;

// Midnight of day plus since_midnight, converted to the clock's own unit; a negative
// since_midnight reaches into the day before.
system_clock::time_point At(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

// The case before 1970 checks that a negative time with a fraction rounds down to 23:59:59 and
// keeps ".5", rather than showing a negative fraction.
TEST(ZonedTimeTest, Rfc3339Forms) {
  const sys_days kDay = 2024y / 1 / 2;
  const struct {
    const char* name;
    ZonedTime time;
    const char* form;
  } cases[] = {
      {"zero time", ZonedTime(), "0001-01-01T00:00:00Z"},
      {"whole second, UTC", ZonedTime(At(kDay, 3h + 4min + 5s), 0min), "2024-01-02T03:04:05Z"},
      {"trailing zeros dropped", ZonedTime(At(kDay, 5s + 500ms), 0min), "2024-01-02T00:00:05.5Z"},
      {"all nine digits", ZonedTime(At(kDay, 123456789ns), 0min), "2024-01-02T00:00:00.123456789Z"},
      {"one nanosecond", ZonedTime(At(kDay, 1ns), 0min), "2024-01-02T00:00:00.000000001Z"},
      {"offset east, date moves on", ZonedTime(At(kDay, 23h + 30min), 60min),
       "2024-01-03T00:30:00+01:00"},
      {"offset west with minutes", ZonedTime(At(kDay, 2h), -(5h + 30min)),
       "2024-01-01T20:30:00-05:30"},
      {"before 1970 with a fraction", ZonedTime(At(1970y / 1 / 1, -500ms), 0min),
       "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.time.Rfc3339(), c.form) << c.name;
  }
}

// In the zone case, 10:00:00.25 UTC at +120 minutes is 12:00:00.25 local, written as ".25" once
// trailing zeros are dropped.
TEST(CenterInfoTest, JsonForm) {
  const struct {
    const char* name;
    CenterInfo info;
    std::string json;
  } cases[] = {
      {"the gateway request",
       {"1234", "NA", ZonedTime()},
       R"({"learningCenterId":"1234","updateVersion":"NA","latestUploadedDateTimeClient":"0001-01-01T00:00:00Z"})"},
      {"empty texts left out, the time always written",
       {"", "", ZonedTime()},
       R"({"latestUploadedDateTimeClient":"0001-01-01T00:00:00Z"})"},
      {"only the version empty",
       {"7", "", ZonedTime()},
       R"({"learningCenterId":"7","latestUploadedDateTimeClient":"0001-01-01T00:00:00Z"})"},
      {"a real time in a zone",
       {"7", "24.01.02", ZonedTime(At(2024y / 3 / 4, 10h + 250ms), 120min)},
       R"({"learningCenterId":"7","updateVersion":"24.01.02","latestUploadedDateTimeClient":"2024-03-04T12:00:00.25+02:00"})"},
      {"HTML characters escaped",
       {"a&b<c>d", "NA", ZonedTime()},
       R"({"learningCenterId":"a\u0026b\u003cc\u003ed","updateVersion":"NA","latestUploadedDateTimeClient":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCenterInfo(c.info), c.json) << c.name;
  }
}

TEST(CenterInfoTest, StringEscapes) {
  const struct {
    std::string text;
    std::string form;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte, cut \xE2\x82", R"("bad \ufffd byte, cut \ufffd\ufffd")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"overlong \xC0\x80", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"too high \xF4\x90\x80\x80", R"("too high \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonStringForm(c.text), c.form) << c.text;
  }
}

}  // namespace
}  // namespace updater::model
