/*
 * Checks ParseJSONFile end to end, each test in a fresh temporary folder. A missing manifest is
 * fetched once from a fake box server and never again. An existing file is decoded by the reading
 * rules without any fetch. A read failure is both logged and returned. The log file written during
 * each test is read back by level to check which lines each path through the code emits.
 */
#include "updater/utilities/json_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/fake_box_server.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"

namespace updater::utilities {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeBoxServer;
using testing_support::LoggedValues;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// Relative, so it resolves inside the test's temporary folder; its box file name is
// "windows-amd64.json".
constexpr char kManifestPath[] = "./windows-amd64.json";
// Written inside the temporary folder; LoggedValues reads it back by level.
constexpr char kLog[] = "logs/updater.log";

// The shipped manifest's layout: one line, keys in field order.
const std::string kShippedManifest =
    R"([{"softwareId":"TARN-Updater","artifactName":"TARNUpdater.exe","hashChecksum":"123",)"
    R"("centerInfoUrl":"NA","statusCheckingUrl":"NA","oldFilePath":"NA","downloadFilePath":"NA",)"
    R"("newFilePath":"NA","requireStatusChecking":false},)"
    R"({"softwareId":"TARN-ZEL","artifactName":"ZELLauncher.exe","hashChecksum":"9876543210",)"
    R"("centerInfoUrl":"http://localhost:4337/ZEL/centerinfo/getcenterinfo",)"
    R"("statusCheckingUrl":"http://localhost:4337/o/checkstatus",)"
    R"("oldFilePath":"./metabase/ro/framework/ZELLauncher.exe",)"
    R"("downloadFilePath":"./metabase/ro/downloads/ZELLauncher.exe",)"
    R"("newFilePath":"./metabase/ro/framework/ZELLauncher.exe","requireStatusChecking":true},)"
    R"({"softwareId":"ZEL-Client","artifactName":"ZEL.zip","hashChecksum":"42",)"
    R"("centerInfoUrl":"http://localhost:4337/ZEL/centerinfo/getcenterinfo",)"
    R"("statusCheckingUrl":"http://localhost:4337/o/checkstatus",)"
    R"("oldFilePath":"./metabase/ro/framework/ZEL.zip",)"
    R"("downloadFilePath":"./metabase/ro/downloads/ZEL.zip",)"
    R"("newFilePath":"./metabase/ro/framework/ZEL.zip","requireStatusChecking":false},)"
    R"({"softwareId":"Sync-Client","artifactName":"sync_client.json","hashChecksum":"7",)"
    R"("centerInfoUrl":"NA","statusCheckingUrl":"NA",)"
    R"("oldFilePath":"./metabase/ro/framework/sync_client.json",)"
    R"("downloadFilePath":"./metabase/ro/downloads/sync_client.json",)"
    R"("newFilePath":"./metabase/ro/framework/sync_client.json","requireStatusChecking":false}])";

// The second element of kShippedManifest, in the member order of SoftwareDetails.
const SoftwareDetails kLauncherEntry = {
    "TARN-ZEL",
    "ZELLauncher.exe",
    "9876543210",
    "http://localhost:4337/ZEL/centerinfo/getcenterinfo",
    "http://localhost:4337/o/checkstatus",
    "./metabase/ro/framework/ZELLauncher.exe",
    "./metabase/ro/downloads/ZELLauncher.exe",
    "./metabase/ro/framework/ZELLauncher.exe",
    true,
};

// Only the ids, so an order mismatch shows in a short message.
std::vector<std::string> IdsOf(const std::vector<SoftwareDetails>& entries) {
  std::vector<std::string> ids;
  for (const SoftwareDetails& e : entries) ids.push_back(e.SoftwareID);
  return ids;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // name is held as a pointer, so it must outlive the object; a variable that was set to "" leaves
  // old_ empty and is therefore removed, not restored, by the destructor.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

// Two reads of a missing manifest: the first fetches and saves it, the second finds the file and
// only decodes it.
TEST(ParseJSONFileTest, FirstReadFetchesTheManifestLaterReadsDoNot) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  FakeBoxServer server({{"windows-amd64.json", kShippedManifest}});
  // The local file server is never asked through a proxy.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv upper_proxy("HTTP_PROXY", "http://127.0.0.1:9");

  // The second pass must give the same entries as the first.
  for (int read = 1; read <= 2; ++read) {
    auto [entries, err] = ParseJSONFile(kManifestPath);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ((std::vector<std::string>{"TARN-Updater", "TARN-ZEL", "ZEL-Client", "Sync-Client"}),
              IdsOf(entries));
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ(kLauncherEntry, entries[1]);
    // Still one after the second read: a file that exists is not fetched again.
    EXPECT_EQ(1, server.RequestsFor("windows-amd64.json")) << "read " << read;
  }
  EXPECT_EQ(1, server.TotalRequests());
  // The fetched bytes are saved as the manifest unchanged.
  EXPECT_EQ(kShippedManifest, ReadFileOrEmpty(kManifestPath));
  // The ExtractArtifacts lines appear only for the first read; the three spaces after "Started:"
  // show LogDebug putting one space between its arguments.
  EXPECT_EQ((std::vector<std::string>{
                "JSON Parsing Started:   ./windows-amd64.json",
                "ExtractArtifacts() Started :   windows-amd64.json ----- ./windows-amd64.json",
                "ExtractArtifacts() Ended :   windows-amd64.json ----- ./windows-amd64.json",
                "JSON Parsing Ended:  ",
                "JSON Parsing Started:   ./windows-amd64.json",
                "JSON Parsing Ended:  ",
            }),
            LoggedValues(kLog, "DEBUG"));
}

// A box that lacks the file answers with its not-found page; that page is saved as the manifest
// and fails to decode, and since the file now exists the second call makes no request.
TEST(ParseJSONFileTest, AManifestTheBoxLacksHoldsTheNotFoundPageAndFailsToDecode) {
  ScopedTempDir dir;
  dir.Enter();
  FakeBoxServer server({});
  auto [entries, err] = ParseJSONFile(kManifestPath);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(FakeBoxServer::kNotFoundPage, ReadFileOrEmpty(kManifestPath));
  // Result unused: only the request count below matters.
  ParseJSONFile(kManifestPath);
  EXPECT_EQ(1, server.TotalRequests());
}

// An existing manifest is never fetched: no server runs here, so a fetch
// would end the test process.
TEST(ParseJSONFileTest, DecodesAnExistingManifestByTheReadingRules) {
  // error is the expected message, "" for success; entries are compared whole, so a failed element
  // shows as a default record.
  struct Case {
    const char* name;
    std::string content;
    std::vector<SoftwareDetails> entries;
    std::string error;
  } cases[] = {
      {"empty file", "", {}, "unexpected end of JSON input"},
      {"null", "null", {}, ""},
      {"empty array", " [ ]\n", {}, ""},
      {"not well-formed", R"([{"softwareId":"A"})", {}, "invalid JSON input"},
      {"top-level object",
       R"({"softwareId":"A"})",
       {},
       "json: cannot unmarshal object into value of type []SoftwareDetails"},
      {"text where the boolean belongs",
       R"([{"softwareId":"A","artifactName":"a.exe","requireStatusChecking":"true",)"
       R"("newFilePath":"./n"},{"softwareId":"B","requireStatusChecking":true}])",
       {{"A", "a.exe", "", "", "", "", "", "./n", false}, {"B", "", "", "", "", "", "", "", true}},
       "json: cannot unmarshal string into field SoftwareDetails.requireStatusChecking of type "
       "bool"},
      {"number where a text belongs: first error kept",
       R"([{"hashChecksum":123,"softwareId":"C"},{"softwareId":7}])",
       {{"C", "", "", "", "", "", "", "", false}, {}},
       "json: cannot unmarshal number into field SoftwareDetails.hashChecksum of type string"},
      {"an element that is not an object",
       R"([1,{"softwareId":"D"}])",
       {{}, {"D", "", "", "", "", "", "", "", false}},
       "json: cannot unmarshal number into value of type SoftwareDetails"},
      {"keys in other case, unknown keys, nulls and missing keys",
       R"([{"SOFTWAREID":"E","ArtifactName":"e.zip","unknown":[1,2],"hashchecksum":null,)"
       R"("REQUIRESTATUSCHECKING":true}, null])",
       {{"E", "e.zip", "", "", "", "", "", "", true}, {}},
       ""},
      {"exact key wins over a case-insensitive one",
       R"([{"SoftwareId":"other","softwareId":"exact"}])",
       {{"exact", "", "", "", "", "", "", "", false}},
       ""},
      {"members taken in the order of the file",
       R"([{"softwareId":"exact","SOFTWAREID":"folded","requireStatusChecking":"yes",)"
       R"("hashChecksum":1,"artifactName":"a","ARTIFACTNAME":"b","artifactName":"c"}])",
       {{"folded", "c", "", "", "", "", "", "", false}},
       "json: cannot unmarshal string into field SoftwareDetails.requireStatusChecking of type "
       "bool"},
  };
  // Each case writes its file first, so no fetch is made, and reads it twice to show that reading
  // changes neither the result nor the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    dir.Enter();
    testing_support::LogToFile(kLog);
    WriteFileOrDie(kManifestPath, c.content);
    for (int read = 0; read < 2; ++read) {
      auto [entries, err] = ParseJSONFile(kManifestPath);
      EXPECT_EQ(c.entries, entries);
      EXPECT_EQ(c.error, err.message());
    }
    EXPECT_EQ(c.content, ReadFileOrEmpty(kManifestPath));
    // Decoding failures are returned, not logged.
    EXPECT_TRUE(LoggedValues(kLog, "ERROR").empty());
    std::vector<std::string> debug = LoggedValues(kLog, "DEBUG");
    // ParseJSONFile logs the end line only when decoding succeeded, so two successful reads give 2
    // and failures give 0.
    size_t ended = std::count(debug.begin(), debug.end(), "JSON Parsing Ended:  ");
    EXPECT_EQ(c.error.empty() ? 2u : 0u, ended);
  }
}

// A folder under the manifest's name exists, so no fetch is made, yet reading it fails; the error
// is returned and logged once.
TEST(ParseJSONFileTest, AReadFailureIsLoggedAndReturned) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  // Created without "./"; it is the same path kManifestPath names inside the temporary folder.
  fs::create_directory("windows-amd64.json");
  auto [entries, err] = ParseJSONFile(kManifestPath);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ("read ./windows-amd64.json: Is a directory", err.message());
  EXPECT_EQ((std::vector<std::string>{"read ./windows-amd64.json: Is a directory"}),
            LoggedValues(kLog, "ERROR"));
}

}  // namespace
}  // namespace updater::utilities
