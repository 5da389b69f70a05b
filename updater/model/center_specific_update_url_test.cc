/*
 * Checks DecodeCenterSpecificUpdateURL with two tables. One holds bodies that must decode, each
 * compared field by field with the expected texts. The other holds bodies that must fail. Texts
 * flattens a record into strings, so a whole answer is compared in one assertion and a mismatch
 * shows every field.
 */
#include "updater/model/center_specific_update_url.h"

#include <gtest/gtest.h>

namespace updater::model {
namespace {

// The answer's fields in order, for comparing whole records.
std::vector<std::string> Texts(const CenterSpecificUpdateURL& a) {
  // The flag is written as "true" or "false" so that it sits in the same string list as the six
  // texts.
  return {a.IsSpecificURLRequired ? "true" : "false",
          a.UPDATER_API_URL,
          a.UPDATER_BIN_URL,
          a.UPDATER_DIFF_URL,
          a.UPDATE_STATUS_URL,
          a.SB_UPDATE_URL,
          a.ZEL_LIVE_SB_UPDATE_URL};
}

TEST(CenterSpecificUpdateURLTest, DecodesByTheReadingRules) {
  // In the last row the later key wins whether it is exact or folded: UPDATER_API_URL ends as
  // "exact", UPDATER_BIN_URL ends as "folded" because Updater_Bin_Url comes after it, and the flag
  // ends false.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> fields;
  } cases[] = {
      {"every field",
       R"({"isSpecificURLRequired":true,"UPDATER_API_URL":"a","UPDATER_BIN_URL":"b",)"
       R"("UPDATER_DIFF_URL":"c","UPDATE_STATUS_URL":"d","SB_UPDATE_URLs":"e",)"
       R"("ZEL_LIVE_SB_UPDATE_URL":"f"})",
       {"true", "a", "b", "c", "d", "e", "f"}},
      {"keys in lower case",
       R"({"isspecificurlrequired":true,"updater_api_url":"a","sb_update_urls":"e"})",
       {"true", "a", "", "", "", "e", ""}},
      {"SB_UPDATE_URL is not the secure-browser field",
       R"({"isSpecificURLRequired":true,"SB_UPDATE_URL":"e"})",
       {"true", "", "", "", "", "", ""}},
      {"null values and unknown keys",
       R"({"isSpecificURLRequired":null,"UPDATER_API_URL":null,)"
       R"("other":[1,{"x":2}],"UPDATER_BIN_URL":"b"})",
       {"false", "", "b", "", "", "", ""}},
      {"white space around the value",
       " \r\n\t{\"UPDATER_DIFF_URL\" : \"c\"}\n ",
       {"false", "", "", "c", "", "", ""}},
      {"a null answer decodes to nothing", "null", {"false", "", "", "", "", "", ""}},
      {"texts kept as they stand",
       R"({"UPDATER_API_URL":"no final slash \u0026 <>"})",
       {"false", "no final slash & <>", "", "", "", "", ""}},
      {"of two spellings of a key the later one in the body counts",
       R"({"updater_api_url":"folded","UPDATER_API_URL":"exact",)"
       R"("UPDATER_BIN_URL":"exact","Updater_Bin_Url":"folded","isSpecificURLRequired":true,)"
       R"("ISSPECIFICURLREQUIRED":false})",
       {"false", "exact", "folded", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    // The error's message is printed with the case name, so a failing row names itself and shows
    // why it failed.
    auto [answer, err] = DecodeCenterSpecificUpdateURL(c.body);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(Texts(answer), c.fields) << c.name;
  }
}

// A wrong type anywhere spoils the whole body: "flag given as a string" fails even though its text
// field is valid. The answer is never looked at, since it is not to be used after an error.
TEST(CenterSpecificUpdateURLTest, UndecodableAnswers) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"only white space", "  \n"},
      {"not JSON", "<html>Bad Gateway</html>"},
      {"trailing text", R"({"isSpecificURLRequired":true} x)"},
      {"two values", R"({} {})"},
      {"flag given as a string", R"({"isSpecificURLRequired":"true","UPDATER_API_URL":"a"})"},
      {"text given as a number", R"({"isSpecificURLRequired":true,"UPDATER_API_URL":5})"},
      {"an array, not an object", R"([{"isSpecificURLRequired":true}])"},
      {"cut short", R"({"isSpecificURLRequired":true,"UPDA)"},
      {"byte-order mark before the value", "\xEF\xBB\xBF{\"isSpecificURLRequired\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeCenterSpecificUpdateURL(c.body).err.ok()) << c.name;
  }
}

}  // namespace
}  // namespace updater::model
