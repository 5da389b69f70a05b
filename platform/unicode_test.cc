#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string>

namespace platform {
namespace {

TEST(ToUpperUnicode, SimpleOneToOneMapping) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"centre1", "CENTRE1"},
      {"Mixed-Case_9.x~", "MIXED-CASE_9.X~"},
      {"école été", "ÉCOLE ÉTÉ"},
      {"straße", "STRAßE"},  // no single upper-case letter: kept
      {"ﬁx", "ﬁX"},          // a ligature has none either
      {"ωµſıǆǅÿ", "ΩΜSIǄǄŸ"},
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // DESERET SMALL LONG I, outside the BMP
      {"日本 123 !?", "日本 123 !?"},
      {"a\xff"
       "b",
       "A\xef\xbf\xbd"
       "B"},  // an invalid byte becomes U+FFFD
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, ToUpperUnicode(c.text)) << testing::PrintToString(c.text);
  }
}

TEST(FitToColumnsTest, TextAsWideAsTheRoomOrWiderEndsInAnEllipsis) {
  const std::string e = "\u2026";
  struct Case {
    std::string text;
    int room;
    std::string shown;
  } cases[] = {
      {"", 5, ""},
      {"abcd", 5, "abcd"},       // one column narrower than the room: whole
      {"abcde", 5, "abcd" + e},  // exactly as wide: the last column is the ellipsis
      {"abcdefgh", 5, "abcd" + e},
      {"abc", 1, e},
      {"abc", 0, ""},
      {"a\tb\nc", 5, "abc"},  // control characters take no column
      {"\xff"
       "ab",
       5,
       "\uFFFD"
       "ab"},
      {"\u00e9t\u00e9", 3, "\u00e9t" + e},  // counted in characters, not bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, FitToColumns(c.text, c.room)) << c.text << " in " << c.room;
  }
}

TEST(FitToColumnsTest, WideCharactersCountTwoColumns) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
  // Four two-column characters need 8 columns; in 8 only three fit before the ellipsis.
  EXPECT_EQ(
      "\u6f22\u5b57\u6f22"
      "\u2026",
      FitToColumns("\u6f22\u5b57\u6f22\u5b57", 8));
  EXPECT_EQ("\u6f22\u5b57\u6f22\u5b57", FitToColumns("\u6f22\u5b57\u6f22\u5b57", 9));
  // A wide character that would cross into the ellipsis' column is left out.
  EXPECT_EQ(
      "a\u6f22"
      "\u2026",
      FitToColumns("a\u6f22\u5b57", 5));
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace platform
