/*
 * Checks the default text forms of single values, lists, joined value lists and points in time.
 * FormOf wraps AppendTextForm so that each expectation compares one value with its text. The time
 * cases set the process zone per case with ScopedTimeZone, and they check TimeForm and the
 * system_clock overload of AppendTextForm against the same expected text.
 */
#include "plinthkit/logginghelper/text_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "tests/test_support.h"

namespace plinthkit::logginghelper {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Starts from an empty string, so the result is exactly one value's form.
template <typename T>
std::string FormOf(const T& value) {
  std::string out;
  AppendTextForm(out, value);
  return out;
}

TEST(TextForm, ValuesOfEveryKindTheSystemLogs) {
  // The literal arrives as a char array, which converts to const char* without a user conversion
  // and so takes that overload.
  EXPECT_EQ("plain text", FormOf("plain text"));
  EXPECT_EQ("with \"quotes\"", FormOf(std::string("with \"quotes\"")));
  EXPECT_EQ("", FormOf(std::string_view()));
  EXPECT_EQ("0", FormOf(0));
  EXPECT_EQ("-42", FormOf(-42));
  // The two extremes show that widening to int64_t and uint64_t keeps every value whole.
  EXPECT_EQ("-9223372036854775808", FormOf(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("18446744073709551615", FormOf(std::numeric_limits<uint64_t>::max()));
  // uint8_t is unsigned char, a type distinct from char, so it prints as a number and not as a
  // character.
  EXPECT_EQ("200", FormOf(static_cast<uint8_t>(200)));
  EXPECT_EQ("-3", FormOf(static_cast<short>(-3)));
  EXPECT_EQ("true", FormOf(true));
  EXPECT_EQ("false", FormOf(false));
  EXPECT_EQ("open ./x: No such file or directory", FormOf(OsError("open", "./x", ENOENT)));
  EXPECT_EQ("<nil>", FormOf(Error()));
  EXPECT_EQ("<nil>", FormOf(nullptr));
  EXPECT_EQ("<nil>", FormOf(static_cast<const char*>(nullptr)));
  EXPECT_EQ("<nil>", FormOf(std::optional<int>()));
  EXPECT_EQ("7", FormOf(std::optional<int>(7)));
}

TEST(TextForm, ListsAreBracketedAndBlankSeparated) {
  EXPECT_EQ("[]", FormOf(std::vector<int>{}));
  EXPECT_EQ("[1 -2 3]", FormOf(std::vector<int>{1, -2, 3}));
  // Elements are not trimmed: the blank that ends "a " plus the separator gives two blanks.
  EXPECT_EQ("[a  b]", FormOf(std::vector<std::string>{"a ", "b"}));
  // Inner vectors recurse through the same template, and an empty one still prints its brackets.
  EXPECT_EQ("[[1 2] []]", FormOf(std::vector<std::vector<int>>{{1, 2}, {}}));
  EXPECT_EQ("[boom <nil>]", FormOf(std::vector<Error>{Error("boom"), Error()}));
}

TEST(TextForm, ValuesOfOneCallAreJoinedBySingleBlanks) {
  EXPECT_EQ("[]", ListForm());
  EXPECT_EQ("[one]", ListForm("one"));
  // The blank that ends the first text and the separator both stay.
  EXPECT_EQ("[Error While Getting Hostname:  boom]",
            ListForm("Error While Getting Hostname: ", Error("boom")));
  // An empty text still gets its separator, which leaves a blank before the closing bracket.
  EXPECT_EQ("[hostname: ]", ListForm("hostname:", ""));
  EXPECT_EQ("[a 1 true [x y]]", ListForm("a", 1, true, std::vector<std::string>{"x", "y"}));
}

TEST(TextForm, PointInTimeInTheLocalZone) {
  const sys_days day = 2024y / January / 2;
  // `at` is 2024-01-02 03:04:05 UTC, the base of most cases.
  const auto at = day + 3h + 4min + 5s;
  // 678900us is 678900000 ns, cut to ".6789". Asia/Kolkata's +19800 s moves 03:04:05 to 08:34:05,
  // and 120ms shows as ".12".
  struct Case {
    const char* zone;
    system_clock::time_point when;
    const char* want;
  } cases[] = {
      {"UTC", at + 678900us, "2024-01-02 03:04:05.6789 +0000 UTC"},
      {"UTC", at, "2024-01-02 03:04:05 +0000 UTC"},
      {"UTC", at + 1ns, "2024-01-02 03:04:05.000000001 +0000 UTC"},
      {"UTC", at + 500ms, "2024-01-02 03:04:05.5 +0000 UTC"},
      {"Asia/Kolkata", at + 120ms, "2024-01-02 08:34:05.12 +0530 IST"},
      {"America/New_York", at, "2024-01-01 22:04:05 -0500 EST"},
      {"America/New_York", sys_days(2024y / July / 1) + 12h, "2024-07-01 08:00:00 -0400 EDT"},
      {"America/St_Johns", at, "2024-01-01 23:34:05 -0330 NST"},
      {"Europe/London", at, "2024-01-02 03:04:05 +0000 GMT"},
      // Before 1970 the fraction still counts forward from the whole second.
      {"UTC", sys_days(1970y / January / 1) - 250ms, "1969-12-31 23:59:59.75 +0000 UTC"},
  };
  for (const Case& c : cases) {
    // The zone is set inside the loop body, so each case's zone lasts only for its own iteration.
    testing_support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(c.want, TimeForm(c.when)) << c.zone;
    // FormOf takes the system_clock overload, so both paths must give the same text.
    EXPECT_EQ(c.want, FormOf(c.when)) << c.zone;
  }
}

}  // namespace
}  // namespace plinthkit::logginghelper
