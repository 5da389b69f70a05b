#include "updater/utilities/json_fields.h"

#include <gtest/gtest.h>

namespace updater::utilities {
namespace {

struct Record {
  std::string id;
  std::string hash;
  bool flag = false;
};

Error Decode(const std::string& text, Record* record) {
  auto [value, err] = ParseJson(text);
  if (!err.ok()) return err;
  return DecodeFields(
      value, "Record",
      {TextField("softwareId", &record->id), TextField("hashChecksum", &record->hash),
       BoolField("requireStatusChecking", &record->flag)});
}

TEST(DecodeFieldsTest, KeysMatchExactlyOrWithoutRegardToLetterCase) {
  struct Case {
    const char* json;
    std::string id;
    std::string hash;
    bool flag;
  } cases[] = {
      {R"({"softwareId":"a"})", "a", "", false},
      {R"({"SOFTWAREID":"a","HashCheckSum":"1","requirestatuschecking":true})", "a", "1", true},
      // Unicode folding: the Kelvin sign is a "k", the long s an "s".
      {"{\"hashChec\xE2\x84\xAAsum\":\"2\",\"\xC5\xBFoftwareId\":\"b\"}", "b", "2", false},
      // Not letter case: other characters, other lengths.
      {R"({"software_id":"x","softwareIdx":"y","hashChecksu":"z"})", "", "", false},
      {"{\"softwareId\xC5\xBF\":\"x\",\"\xC3\xA9softwareId\":\"y\"}", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record record;
    EXPECT_TRUE(Decode(c.json, &record).ok());
    EXPECT_EQ(c.id, record.id);
    EXPECT_EQ(c.hash, record.hash);
    EXPECT_EQ(c.flag, record.flag);
  }
}

TEST(DecodeFieldsTest, AWrongTypeLeavesOnlyThatFieldAndTheFirstErrorIsKept) {
  Record record;
  Error err =
      Decode(R"({"hashChecksum":5,"requireStatusChecking":"yes","softwareId":"c"})", &record);
  EXPECT_EQ("json: cannot unmarshal number into field Record.hashChecksum of type string",
            err.message());
  EXPECT_EQ("c", record.id);
  EXPECT_EQ("", record.hash);
  EXPECT_FALSE(record.flag);
}

}  // namespace
}  // namespace updater::utilities
