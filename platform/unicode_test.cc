#include "platform/unicode.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
