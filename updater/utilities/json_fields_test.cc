#include "updater/utilities/json_fields.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

// Text nested `depth` levels deep: arrays, or objects under the key "a".
std::string Nested(size_t depth, bool objects = false) {
  std::string text;
  text.reserve(depth * 6 + 1);
  for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

constexpr char kTooDeep[] = "json: the value is nested deeper than 512 levels";

// Nesting is judged before the value is built, so no depth of input up to
// the largest answer can exhaust the stack while it is built, copied or
// dropped; both parsers refuse the same texts.
TEST(ParseJsonTest, NestingDeeperThanTheBoundIsRefusedBeforeAnythingIsBuilt) {
  const struct {
    const char* name;
    std::string text;
    std::string err;  // "" for none
  } cases[] = {
      {"4 MiB of [", std::string(size_t{4} << 20, '['), kTooDeep},
      {"100,000 arrays", Nested(100000), kTooDeep},
      {"100,000 objects", Nested(100000, true), kTooDeep},
      {"513 levels", Nested(513), kTooDeep},
      {"mixed, 513 levels", "[" + Nested(256, true) + std::string(",") + Nested(512) + "]",
       kTooDeep},
      {"512 levels", Nested(512), ""},
      {"512 objects", Nested(512, true), ""},
      {"brackets inside a text count for nothing",
       "[\"" + std::string(100000, '[') + "\\\"" + std::string(100000, '{') + "\"]", ""},
      {"cut short at 513 levels", Nested(513).substr(0, 600), kTooDeep},
      {"cut short at 512 levels", Nested(512).substr(0, 512), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedJson whole = ParseJson(c.text);
    if (c.err == "unexpected end of JSON input") {
      EXPECT_EQ("invalid JSON input", whole.err.message());
    } else {
      EXPECT_EQ(c.err, whole.err.message());
    }
    std::istringstream in(c.text);
    ParsedJson first = ParseFirstJson(in);
    EXPECT_EQ(c.err, first.err.message());
    if (c.err.empty()) {
      EXPECT_EQ(whole.value, first.value);
    }
  }
}

// A number beyond the range of a double is passed over where no field takes
// it; where a field does, it stays a number of the wrong type for that field.
TEST(ParseJsonTest, NumbersBeyondTheRangeOfADoubleDoNotFailTheRead) {
  const struct {
    std::string json;
    std::string id;
    std::string err;
  } cases[] = {
      {R"({"n":1e400,"softwareId":"a"})", "a", ""},
      {R"({"n":-1E+400,"m":[1e999999999999999999999,{"k":2e308}],"softwareId":"a"})", "a", ""},
      {"{\"n\":1" + std::string(400, '0') + ",\"softwareId\":\"a\"}", "a", ""},
      {R"({"n":1e-400,"small":0.0000e-99999,"softwareId":"a"})", "a", ""},
      {R"({"softwareId":1e400})", "",
       "json: cannot unmarshal number into field Record.softwareId of type string"},
      {R"({"requireStatusChecking":-1e400,"softwareId":"b"})", "b",
       "json: cannot unmarshal number into field Record.requireStatusChecking of type bool"},
      // Not numbers: left to the parser's judgement, or texts.
      {R"({"n":"1e400","softwareId":"a"})", "a", ""},
      {R"({"n":01e400,"softwareId":"a"})", "", "invalid JSON input"},
      {R"({"n":1e400e,"softwareId":"a"})", "", "invalid JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Record record;
    EXPECT_EQ(c.err, Decode(c.json, &record).message());
    EXPECT_EQ(c.id, record.id);
    std::istringstream in(c.json);
    ParsedJson first = ParseFirstJson(in);
    ParsedJson whole = ParseJson(c.json);
    EXPECT_EQ(whole.err.message(), first.err.message());
    EXPECT_EQ(whole.value, first.value);
  }
}

// The first value is taken as before: what follows it is not read.
TEST(ParseJsonTest, TheFirstValueLeavesWhatFollowsItInTheStream) {
  std::istringstream in(R"({"a":[1,2]} rest)");
  ParsedJson first = ParseFirstJson(in);
  EXPECT_TRUE(first.err.ok());
  EXPECT_EQ(2u, first.value["a"].size());
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(" rest", rest);
}

}  // namespace
}  // namespace updater::utilities
