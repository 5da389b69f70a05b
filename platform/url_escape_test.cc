/*
 * Checks both entry points against a table of texts and safe sets, including the bytes that only a
 * safe set can keep.
 */
#include "platform/url_escape.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UrlEscapedTest, KeepsLettersDigitsAndTheSafeSetOnly) {
  // Built with an explicit length of 34 because the text starts with a NUL byte.
  const std::string every_other =
      std::string("\0 \t%+/?#&=:@!$'()*,;[]\"<>\\^`{|}\x7f\x80\xff", 34);
  static constexpr UrlSafeSet kNothingElse = {"", false};
  static constexpr UrlSafeSet kColon = {":", true};
  // Names NUL as kept to show that the code still encodes it.
  static constexpr UrlSafeSet kNul = {std::string_view("-\0", 2), false};
  struct Case {
    std::string text;
    // Held by reference; every set named in the table is static or a header constant, so none
    // outlives its object.
    const UrlSafeSet& safe;
    std::string escaped;
  } cases[] = {
      {"", kUrlPath, ""},
      {"azAZ09", kNothingElse, "azAZ09"},
      {"-_.~/", kNothingElse, "%2D%5F%2E%7E%2F"},
      {"a b", kNothingElse, "a%20b"},
      {"-_.~/ ", kUrlQueryWord, "-_.~%2F+"},
      {"-_.~/ ", kUrlPath, "-_.~/%20"},
      {"a:b c", kColon, "a:b+c"},
      {"\xc3\xa4", kUrlPath, "%C3%A4"},         // upper-case digits, each byte
      {std::string("-\0-", 3), kNul, "-%00-"},  // NUL is encoded even when named
      {"%41%4g%a%", kUrlPath, "%2541%254g%25a%25"},
      {"%41%4g%a%", kUrlRawQuery, "%41%254g%25a%25"},  // only whole escapes stay
      {"%e9%C3", kUrlRawQuery, "%e9%C3"},
      {"/a b?c=d&e#f\\", kUrlHref, "/a%20b%3Fc=d&e%23f%5C"},
      {"/a b?c=d&e#f\\", kUrlRawQuery, "/a%20b?c=d&e%23f%5C"},
      {every_other, kUrlPath,
       "%00%20%09%25%2B/%3F%23%26%3D%3A%40%21%24%27%28%29%2A%2C%3B%5B%5D%22%3C%3E%5C%5E%60%7B%7C%"
       "7D%7F%80%FF"},
      {every_other, kUrlHref,
       "%00%20%09%25+/%3F%23&=:@!$'()*,;%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D%7F%80%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped, UrlEscaped(c.text, c.safe)) << testing::PrintToString(c.text);
    // Starts from a non-empty string so the test shows AppendUrlEscaped adds to out rather than
    // replacing it.
    std::string out = "kept";
    AppendUrlEscaped(out, c.text, c.safe);
    EXPECT_EQ("kept" + c.escaped, out);
  }
}

}  // namespace
}  // namespace platform
