/*
 * Checks, for each listed stream, which bytes JsonValueEnd keeps and whether it reports done. Each
 * stream is fed whole, byte by byte and in pieces of three, so every result must hold wherever the
 * pieces are cut.
 */
#include "platform/json_value_end.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using Rest = JsonValueEnd::Rest;

TEST(JsonValueEndTest, KeepsTheFirstValueAndWhatShowsItsEnd) {
  const struct {
    const char* name;
    std::string stream;
    Rest rest;
    std::string kept;
    bool done;
  } cases[] = {
      {"an object", R"( {"a":"}","b":[1,{"c":"\"]"}]} {"next":1})", Rest::kIgnored,
       R"( {"a":"}","b":[1,{"c":"\"]"}]})", true},
      {"an array after blanks", "\r\n\t [[], [[]]]\n", Rest::kIgnored, "\r\n\t [[], [[]]]", true},
      {"a string with escapes", R"("a\\\"b" "c")", Rest::kIgnored, R"("a\\\"b")", true},
      {"a literal", "true false", Rest::kIgnored, "true", true},
      {"a number and the byte after it", "-1.5e+3,7", Rest::kIgnored, "-1.5e+3,", true},
      {"a number at the end of the stream", "42", Rest::kIgnored, "42", false},
      {"a byte-order mark before the value", "\xEF\xBB\xBF{}", Rest::kIgnored, "\xEF\xBB\xBF{}",
       true},
      {"no value: the first byte shows it", "<html>", Rest::kIgnored, "<", true},
      {"a misspelt literal", "nul1", Rest::kIgnored, "nul1", true},
      {"a cut-off value", R"({"a":[1,)", Rest::kIgnored, R"({"a":[1,)", false},
      {"only blanks", "   ", Rest::kIgnored, "   ", false},
      {"blanks after the one value", "{} \n\t", Rest::kBlanks, "{} \n\t", false},
      {"text after the one value", "{}  x{}", Rest::kBlanks, "{}  x", true},
      {"text right after a number", "12x", Rest::kBlanks, "12x", true},
      {"a blank after a number", "12 ", Rest::kBlanks, "12 ", false},
  };
  for (const auto& c : cases) {
    // A piece size of stream.size() + 1 makes substr hand over the whole stream in one Feed; sizes
    // 1 and 3 cut strings, escapes and literals across pieces.
    for (size_t piece : {c.stream.size() + 1, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      JsonValueEnd end(c.rest);
      std::string kept;
      // Feeding stops once done, as a reader would. A stream that ends first leaves done false, as
      // with "42", whose end would need one more byte.
      for (size_t at = 0; at < c.stream.size() && !end.done(); at += piece) {
        std::string part = c.stream.substr(at, piece);
        // Only the prefix that Feed reports as kept is appended, so bytes after the ending byte in
        // that piece are dropped.
        kept += part.substr(0, end.Feed(part));
      }
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(end.done(), c.done);
      if (end.done()) {
        // After the end, each further piece is refused entirely.
        EXPECT_EQ(end.Feed("more"), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace platform
