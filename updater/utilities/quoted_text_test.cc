/*
 * Checks QuotedText against expected literals covering each escape kind, valid multibyte UTF-8
 * left alone, and invalid or overlong sequences shown byte by byte.
 */
#include "updater/utilities/quoted_text.h"

#include <gtest/gtest.h>

namespace updater::utilities {
namespace {

TEST(QuotedTextTest, EscapesWhatCannotStandInAQuotedText) {
  struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"rename /a/x /a/.x.old: Permission denied", R"("rename /a/x /a/.x.old: Permission denied")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\ZEL\ZEL_Server.exe)", R"("C:\\ZEL\\ZEL_Server.exe")"},
      {"line\nnext\ttab\rcr", R"("line\nnext\ttab\rcr")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\x00esc\x1b del\x7f")"},
      {"größe ✓ 😀", R"("größe ✓ 😀")"},
      {"bad \xff byte \xc3", R"("bad \xff byte \xc3")"},
      {"c1 \xc2\x85 ls \xe2\x80\xa8", R"("c1 \u0085 ls \u2028")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
  };
  // The input is printed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(c.quoted, QuotedText(c.text)) << c.text;
}

}  // namespace
}  // namespace updater::utilities
