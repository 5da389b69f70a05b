// Every reader of a JSON answer or manifest fed what no real one holds:
// nesting far past any real answer (up to the largest answer read), and
// numbers beyond the range of a double. Deep nesting gets each reader's own
// error and the cycle goes on; a huge number under a key that no field
// takes is passed over. The readers run in the test process: each refuses
// before it builds anything, so a reader that did not would end the test run.
// Then the real program against a gateway and update server answering so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"
#include "tests/hostile_peer.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "updater/selfupdate/artifact_check.h"
#include "updater/selfupdate/release_download.h"
#include "updater/selfupdate/secure_browser.h"
#include "updater/selfupdate/updater.h"
#include "updater/selfupdate/version_check.h"
#include "updater/service_addresses.h"
#include "updater/utilities/json_parser.h"

namespace {

using namespace std::chrono_literals;
using namespace updater;
using namespace updater::selfupdate;
using testing_support::HostileAnswer;
using testing_support::HostilePeer;

constexpr char kTooDeep[] = "json: the value is nested deeper than 512 levels";
constexpr char kDefaultApi[] = "api=http://updates.norb.example/api/";

enum class Reader { kGateway, kInfo, kReleaseManifest, kSBManifest, kManifestFile, kUpdatedFile };

// Runs `reader` on `body` and says what it did, in one line.
std::string Read(Reader reader, const std::string& body) {
  const std::string head = HostileAnswer::Head("200 OK", {"Content-Type: application/json"});
  switch (reader) {
    case Reader::kGateway: {
      HostilePeer peer(HostileAnswer{head + body});
      UpdateGatewayURL = peer.Url("/o/updater/updatergateway");
      setCenterSpecificUpdaterURLs("1234");
      return "api=" + UpdaterApiURL;
    }
    case Reader::kInfo: {
      HostilePeer peer(HostileAnswer{head + body});
      Updater u;
      u.ApiURL = peer.Url("/api/");
      u.CmdName = "TARNUpdate";
      Error err = fetchInfo(u);
      return err.ok() ? "version=" + u.Info.Version : err.message();
    }
    case Reader::kReleaseManifest: {
      HostilePeer peer(HostileAnswer{head + body});
      ManifestDownload got =
          downloadUpdateHashJSON(peer.Url("/bin/TARNUpdate/2/windows-amd64.json"), "m.json");
      return got.stored ? "stored" : got.err.message();
    }
    case Reader::kSBManifest: {
      HostilePeer peer(HostileAnswer{head + body});
      SBUpdateResult got = downloadUpdateSBJSON(peer.Url("/sbUpdate/sbUpdate.json"), {});
      return got.err.ok() ? "hash=" + got.hash : got.err.message();
    }
    case Reader::kManifestFile:
    case Reader::kUpdatedFile: {
      const std::string path = reader == Reader::kManifestFile ? std::string("./windows-amd64.json")
                                                               : std::string(kUpdatedManifest);
      std::filesystem::create_directories("metabase/ro/framework");
      testing_support::WriteFileOrDie(path, body);
      auto [entries, err] = utilities::ParseJSONFile(path);
      return err.ok() ? "entries=" + std::to_string(entries.size()) : err.message();
    }
  }
  return "";
}

std::string Deep(size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

class HostileJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Enter();
    testing_support::LogToFile("logs/updater.log");
    setDefaultUpdaterURLs();
  }

  testing_support::ScopedTempDir dir_;
};

TEST_F(HostileJsonTest, NestingPastTheBoundGetsEachReadersOwnError) {
  const struct {
    const char* name;
    std::string body;
  } bodies[] = {
      {"4 MiB of [", std::string(size_t{4} << 20, '[')},
      {"100,000 arrays", Deep(100000, "[", "]")},
      {"100,000 objects", Deep(100000, "{\"a\":", "}")},
      {"an object holding 100,000 arrays", "{\"hash\":\"1\",\"n\":" + Deep(100000, "[", "]") + "}"},
  };
  const struct {
    Reader reader;
    std::string did;
  } readers[] = {
      {Reader::kGateway, kDefaultApi},      {Reader::kInfo, kTooDeep},
      {Reader::kReleaseManifest, kTooDeep}, {Reader::kSBManifest, kTooDeep},
      {Reader::kManifestFile, kTooDeep},    {Reader::kUpdatedFile, kTooDeep},
  };
  for (const auto& b : bodies) {
    for (const auto& r : readers) {
      SCOPED_TRACE(std::string(b.name) + ", reader " + std::to_string(static_cast<int>(r.reader)));
      EXPECT_EQ(r.did, Read(r.reader, b.body));
    }
  }
  // The gateway's error line is its own; the default addresses are kept.
  std::vector<std::string> errors = testing_support::LoggedValues("logs/updater.log", "ERROR");
  EXPECT_EQ(
      static_cast<size_t>(std::count(errors.begin(), errors.end(), "Error occured unmarshaling")),
      std::size(bodies));
}

TEST_F(HostileJsonTest, HugeNumbersUnderKeysNoFieldTakesArePassedOver) {
  const struct {
    Reader reader;
    std::string body;
    std::string did;
  } cases[] = {
      {Reader::kGateway,
       R"({"n":1e400,"isSpecificURLRequired":true,"UPDATER_API_URL":"http://c.example/api/"})",
       "api=http://c.example/api/"},
      {Reader::kInfo,
       R"({"Version":"2","big":[-1E+999],"Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})",
       "version=2"},
      {Reader::kReleaseManifest, R"([{"softwareId":"TARN-Updater","size":1e400}])", "stored"},
      {Reader::kSBManifest, R"({"hash":"4242","n":{"m":1e400}})", "hash=4242"},
      {Reader::kManifestFile, R"([{"softwareId":"TARN-ZEL","n":1e400},{"n":2e400}])", "entries=2"},
      {Reader::kUpdatedFile, R"([{"softwareId":"TARN-ZEL","n":1e400}])", "entries=1"},
      // Under a field that is read, the number is the wrong type, as any number is.
      {Reader::kSBManifest, R"({"hash":1e400})",
       "json: cannot unmarshal number into field SBUpdate.hash of type string"},
      {Reader::kInfo, R"({"Version":1e400})",
       "json: cannot unmarshal number into field UpdateInfo.Version of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.did, Read(c.reader, c.body));
  }
}

// The real program whose gateway, update server and status service all
// answer with JSON nested 100,000 deep (through the proxy that every request
// takes): it starts, serves port 8888, draws its screen and ends its update
// cycle with the update info's error.
TEST(HostileJsonScenario, TheProgramStartsAndServesWhateverTheAnswersNest) {
  HostilePeer peer(HostileAnswer{HostileAnswer::Head("200 OK", {"Content-Type: application/json"}) +
                                 Deep(100000, "[", "]")});
  testing_support::Installation installation;
  std::filesystem::create_directories(installation.Path("metabase/ro/cc_1234"));
  auto program = testing_support::StartProgram(
      installation, {"safemode"}, {{"HTTP_PROXY", peer.Url("")}, {"http_proxy", peer.Url("")}});
  ASSERT_TRUE(testing_support::WaitForPort(8888, 60s)) << program->error_output();
  ASSERT_TRUE(testing_support::WaitForLogText(installation, "Failed To Update", 120s))
      << installation.ReadLog();
  auto listing = testing_support::FetchLocal("/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(200, listing->status);
  EXPECT_TRUE(program->running());
  const std::string log = installation.ReadLog();
  EXPECT_FALSE(testing_support::LogLinesWith(log, "ERROR", "Error occured unmarshaling").empty())
      << log;
  EXPECT_NE(std::string::npos, program->terminal_output().find("Opening Browser Please Wait"))
      << program->terminal_output();
  EXPECT_FALSE(
      testing_support::LogLinesWith(log, "ERROR", "Error While Fetching Update Info").empty());
  EXPECT_NE(log.find(std::string("Failed To Update: \\n\\t") + kTooDeep), std::string::npos) << log;
  program->Stop();
}

}  // namespace
