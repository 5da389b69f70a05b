#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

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

// The code points a walk over `text` meets, one U+FFFD for each byte that does
// not start a valid sequence.
std::vector<char32_t> Walk(std::string_view text) {
  std::vector<char32_t> seen;
  while (!text.empty()) {
    auto [code_point, length] = DecodeUtf8(text);
    seen.push_back(length == 0 ? 0xFFFD : code_point);
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return seen;
}

TEST(DecodeUtf8Test, EachBadByteIsOneReplacementCharacter) {
  constexpr char32_t kBad = 0xFFFD;
  struct Case {
    std::string text;
    std::vector<char32_t> seen;
  } cases[] = {
      {"", {}},
      {std::string("a\0\x7f", 3), {'a', 0, 0x7F}},
      {"\xc2\x80\xdf\xbf", {0x80, 0x7FF}},                     // shortest and longest two-byte
      {"\xe0\xa0\x80\xef\xbf\xbf", {0x800, 0xFFFF}},           // three-byte
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0x10000, 0x10FFFF}},  // four-byte
      {"\xed\x9f\xbf\xee\x80\x80", {0xD7FF, 0xE000}},          // either side of the surrogates
      {"\xef\xbf\xbd", {0xFFFD}},                              // a real U+FFFD is valid
      {"\x80", {kBad}},                                        // stray continuation byte
      {"a\xbfz", {'a', kBad, 'z'}},
      {"\xff\xfe", {kBad, kBad}},                              // never a lead byte
      {"\xf5\x80\x80\x80", {kBad, kBad, kBad, kBad}},          // lead byte above U+10FFFF
      {"\xc0\xaf", {kBad, kBad}},                              // overlong "/"
      {"\xc1\xbf", {kBad, kBad}},
      {"\xe0\x80\xaf", {kBad, kBad, kBad}},                    // overlong three-byte
      {"\xe0\x9f\xbf", {kBad, kBad, kBad}},
      {"\xf0\x8f\xbf\xbf", {kBad, kBad, kBad, kBad}},          // overlong four-byte
      {"\xed\xa0\x80", {kBad, kBad, kBad}},                    // high surrogate
      {"\xed\xbf\xbf", {kBad, kBad, kBad}},                    // low surrogate
      {"\xf4\x90\x80\x80", {kBad, kBad, kBad, kBad}},          // above U+10FFFF
      {"\xc3", {kBad}},                                        // cut off at the end
      {"\xe2\x82", {kBad, kBad}},
      {"\xf0\x9f\x98", {kBad, kBad, kBad}},
      {"\xe2\x82x", {kBad, kBad, 'x'}},                        // cut off by an ASCII byte
      {"\xe2\xe2\x82\xac", {kBad, 0x20AC}},                    // cut off by a new lead byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.seen, Walk(c.text)) << testing::PrintToString(c.text);
  }
}

TEST(AppendEscapedUtf8Test, WritesEachCharacterAsTheFormSays) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {{0x80, 0x9F}, {0x20AC, 0x20AC}};
  EscapeForm form = {
      .short_escapes = "\"\"\\\\\nn",
      .escaped_bytes = "<\x7f",
      .byte_form = "[%02x]",
      .escaped_code_points = kRanges,
      .code_point_form = "{%04x}",
      .bad_byte_as_replacement = true,
  };
  struct Case {
    std::string text;
    std::string replaced;  // bad bytes as U+FFFD
    std::string as_bytes;  // bad bytes as themselves
  } cases[] = {
      {"", "", ""},
      {"plain nn text", "plain nn text", "plain nn text"},  // a letter of a short escape stays
      {"\"q\"\\\n", R"(\"q\"\\\n)", R"(\"q\"\\\n)"},
      {"\t\x1f\x7f<>&", "[09][1f][7f][3c]>&", "[09][1f][7f][3c]>&"},
      {"\xc2\x85\xc2\xa0\xe2\x82\xac\xe2\x82\xad", "{0085}\xc2\xa0{20ac}\xe2\x82\xad",
       "{0085}\xc2\xa0{20ac}\xe2\x82\xad"},
      {"\xff\xe2\x82", "{fffd}{fffd}{fffd}", "[ff][e2][82]"},
      {"\xed\xa0\x80", "{fffd}{fffd}{fffd}", "[ed][a0][80]"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    form.bad_byte_as_replacement = true;
    AppendEscapedUtf8(out, c.text, form);
    EXPECT_EQ("kept:" + c.replaced, out) << testing::PrintToString(c.text);
    out.clear();
    form.bad_byte_as_replacement = false;
    AppendEscapedUtf8(out, c.text, form);
    EXPECT_EQ(c.as_bytes, out) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace platform
