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

TEST(DecodeFieldsTest, MembersAreReadInTheOrderTheDocumentGivesThem) {
  // Each member is matched to its field on its own and a later member that
  // names the same field replaces the earlier one, so the order in the
  // document decides, never the order of the keys' bytes.
  struct Case {
    const char* json;
    std::string id;
    std::string hash;
    std::string err;  // "" for none
  } cases[] = {
      {R"({"softwareId":"exact","softwareid":"folded"})", "folded", "", ""},
      {R"({"softwareid":"folded","softwareId":"exact"})", "exact", "", ""},
      {R"({"softwareId":"exact","SOFTWAREID":"folded"})", "folded", "", ""},
      {R"({"SOFTWAREID":"folded","softwareId":"exact"})", "exact", "", ""},
      // A key that comes twice counts twice.
      {R"({"softwareId":"a","SOFTWAREID":"b","softwareId":"c"})", "c", "", ""},
      {R"({"softwareid":"a","softwareId":"b","softwareid":"c"})", "c", "", ""},
      // The first wrong type in the document is the error that comes back.
      {R"({"requireStatusChecking":"yes","hashChecksum":5})", "", "",
       "json: cannot unmarshal string into field Record.requireStatusChecking of type bool"},
      {R"({"softwareId":"s","HASHCHECKSUM":[1],"hashChecksum":5})", "s", "",
       "json: cannot unmarshal array into field Record.hashChecksum of type string"},
      {R"({"softwareid":true,"hashChecksum":"h","SoftwareId":7})", "", "h",
       "json: cannot unmarshal bool into field Record.softwareId of type string"},
      // A wrong type keeps the value of an earlier member; a later one still counts.
      {R"({"hashChecksum":"h","HashChecksum":false})", "", "h",
       "json: cannot unmarshal bool into field Record.hashChecksum of type string"},
      {R"({"hashChecksum":5,"hashChecksum":"h"})", "", "h",
       "json: cannot unmarshal number into field Record.hashChecksum of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record record;
    Error err = Decode(c.json, &record);
    EXPECT_EQ(c.err, err.message());
    EXPECT_EQ(c.id, record.id);
    EXPECT_EQ(c.hash, record.hash);
  }
}

}  // namespace
}  // namespace updater::utilities
