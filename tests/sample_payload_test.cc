// The sample payloads that the default build carries: the shape of the
// web-client archive, the manifests and settings, and the sample launcher.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e_harness.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReadFileOrEmpty;

// This expands to a bare if statement, so the test ends early whenever the build carries its own
// payloads instead of the samples.
#define SKIP_UNLESS_SAMPLE() \
  if (!ZEL_BOX_IS_SAMPLE) GTEST_SKIP() << "the build carries payloads of its own"

std::string Payload(const std::string& name) {
  return ReadFileOrEmpty(std::string(ZEL_BOX_PAYLOAD_DIR) + "/" + name);
}

struct CentralEntry {
  std::string name;
  unsigned made_on;  // high byte of "version made by": 3 is Unix
  uint32_t mode;     // the Unix mode in the external attributes
};

// Reads `width` little-endian bytes from the highest address down. For example, bytes 0x34 0x12 at
// width 2 give 0x1234. bytes.at throws std::out_of_range when the archive is too short.
uint32_t Le(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  }
  return value;
}

// The archive's central directory, read straight from the bytes.
std::vector<CentralEntry> CentralDirectory(const std::string& zip) {
  // The last end-of-central-directory signature is used. In that ZIP record, offset 10 holds the
  // total entry count and offset 16 holds where the directory starts. An archive without the
  // signature yields an empty list, which the archive-shape test's ASSERT_FALSE then reports.
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return {};
  uint32_t count = Le(zip, end + 10, 2);
  size_t at = Le(zip, end + 16, 4);
  std::vector<CentralEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    // A record lacking the central-header signature empties the whole result, so a wrong offset
    // fails the test instead of reading garbage names.
    if (Le(zip, at, 4) != 0x02014b50) return {};
    uint32_t name_length = Le(zip, at + 28, 2);
    uint32_t extra_length = Le(zip, at + 30, 2);
    uint32_t comment_length = Le(zip, at + 32, 2);
    // In the ZIP central header, "version made by" sits at +4, the external attributes at +38 and
    // the name at +46.
    entries.push_back({zip.substr(at + 46, name_length), Le(zip, at + 4, 2) >> 8,
                       Le(zip, at + 38, 4) >> 16});
    // The fixed 46 bytes are followed by the name, extra and comment fields. For example, a 9-byte
    // name with no extra or comment moves `at` on by 55.
    at += 46 + name_length + extra_length + comment_length;
  }
  return entries;
}

TEST(SamplePayloadTest, WebClientArchiveHasTheApplicationsShape) {
  SKIP_UNLESS_SAMPLE();
  std::vector<CentralEntry> entries = CentralDirectory(Payload("ZEL.zip"));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ("ZEL\\", entries[0].name);
  std::vector<std::string> folders_seen;
  for (const CentralEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    // Every path must lie under "ZEL\" and use backslashes only, never '/'.
    EXPECT_EQ(0u, entry.name.rfind("ZEL\\", 0));
    EXPECT_EQ(std::string::npos, entry.name.find('/'));
    EXPECT_EQ(3u, entry.made_on);
    bool is_folder = entry.name.back() == '\\';
    // Folders must be directories with mode 0777 and files regular files with 0666.
    EXPECT_EQ(is_folder ? (S_IFDIR | 0777u) : (S_IFREG | 0666u), entry.mode);
    // Its folder has an entry of its own before it.
    std::string trimmed = is_folder ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
    size_t separator = trimmed.rfind('\\');
    if (separator != std::string::npos) {
      std::string parent = trimmed.substr(0, separator + 1);
      EXPECT_NE(folders_seen.end(), std::find(folders_seen.begin(), folders_seen.end(), parent));
    }
    if (is_folder) folders_seen.push_back(entry.name);
  }
  for (const char* client : {"biometricClient", "learnerClient", "lfClient", "localContentCreator"}) {
    std::string folder = std::string("ZEL\\") + client + "\\";
    EXPECT_NE(folders_seen.end(), std::find(folders_seen.begin(), folders_seen.end(), folder))
        << folder;
  }
}

TEST(SamplePayloadTest, ManifestsAndSettingsHaveTheirShape) {
  SKIP_UNLESS_SAMPLE();
  const char* ids[] = {"TARN-Updater", "TARN-ZEL", "ZEL-Client", "Sync-Client"};
  const char* keys[] = {"softwareId",       "artifactName",     "hashChecksum",
                        "centerInfoUrl",    "statusCheckingUrl", "oldFilePath",
                        "downloadFilePath", "newFilePath",       "requireStatusChecking"};
  // The amd64 manifest must be compact: one line with no spaces.
  std::string amd64 = Payload("windows-amd64.json");
  EXPECT_EQ(std::string::npos, amd64.find('\n'));
  EXPECT_EQ(std::string::npos, amd64.find(' '));
  // ordered_json keeps the file's key order, which the order check below depends on.
  auto entries = nlohmann::ordered_json::parse(amd64);
  ASSERT_EQ(4u, entries.size());
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(ids[i], entries[i]["softwareId"]);
    std::vector<std::string> order;
    for (auto it = entries[i].begin(); it != entries[i].end(); ++it) order.push_back(it.key());
    EXPECT_EQ(std::vector<std::string>(std::begin(keys), std::end(keys)), order);
    // The first entry (TARN-Updater) is left out of the path checks.
    if (i == 0) continue;
    std::string name = entries[i]["artifactName"];
    EXPECT_EQ("./metabase/ro/downloads/" + name, entries[i]["downloadFilePath"].get<std::string>());
    EXPECT_EQ("./metabase/ro/framework/" + name, entries[i]["oldFilePath"].get<std::string>());
    EXPECT_EQ("./metabase/ro/framework/" + name, entries[i]["newFilePath"].get<std::string>());
  }
  // Only TARN-ZEL is expected to require status checks, against the launcher's own port 4337.
  EXPECT_EQ(true, entries[1]["requireStatusChecking"]);
  EXPECT_EQ("http://localhost:4337/o/checkstatus", entries[1]["statusCheckingUrl"]);

  std::string i386 = Payload("windows-386.json");
  // The 386 manifest must be laid out over several lines. Only its ids are compared, so plain json
  // is enough.
  EXPECT_GT(std::count(i386.begin(), i386.end(), '\n'), 4);
  auto others = nlohmann::json::parse(i386);
  ASSERT_EQ(4u, others.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ids[i], others[i]["softwareId"]);

  auto settings = nlohmann::json::parse(Payload("sync_client.json"));
  std::vector<std::string> setting_keys;
  for (auto it = settings.begin(); it != settings.end(); ++it) setting_keys.push_back(it.key());
  // Sorting makes the comparison independent of the order in the file.
  std::sort(setting_keys.begin(), setting_keys.end());
  EXPECT_EQ((std::vector<std::string>{"apiServerIp", "apiServerPort", "mode", "monitors",
                                      "syncServerIp", "syncServerPort", "syncTimeInterval"}),
            setting_keys);
}

TEST(SamplePayloadTest, LauncherServesStatusCentreInfoAndLoginPages) {
  SKIP_UNLESS_SAMPLE();
  testing_support::ScopedTempDir installation;
  std::string launcher = installation.path() + "/rsvrsoasvmnnhg.pass";
  fs::copy_file(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZELLauncher.exe", launcher);
  // The copy is given owner read, write and execute bits so that it can be run.
  fs::permissions(launcher, fs::perms::owner_all);
  testing_support::WriteFileOrDie(installation.path() + "/metabase/ro/web/ZEL/lfClient/index.html",
                                  "<p>lf login</p>");
  testing_support::WriteFileOrDie(
      installation.path() + "/metabase/ro/web/ZEL/learnerClient/index.html", "<p>zel login</p>");

  testing_support::RunOptions options;
  options.program = launcher;
  // The first argument is the word the launcher requires (see the next test). The mode and centre
  // code that follow come back in the status and centre-info answers below.
  options.args = {"launcher", "safemode", "ABC"};
  options.cwd = installation.path();
  testing_support::BackgroundProgram program(options);
  // The requests only start once port 4337 accepts connections.
  ASSERT_TRUE(testing_support::WaitForPort(4337, 60s)) << program.error_output();

  httplib::Client client("localhost", 4337);
  auto status = client.Get("/o/checkstatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(200, status->status);
  EXPECT_EQ("safemode", nlohmann::json::parse(status->body)["mode"]);
  auto info = client.Get("/ZEL/centerinfo/getcenterinfo");
  ASSERT_TRUE(info);
  EXPECT_EQ("ABC", nlohmann::json::parse(info->body)["centerCode"]);
  struct {
    const char* path;
    int status;
    const char* body;
  } pages[] = {{"/lf", 200, "<p>lf login</p>"}, {"/zel", 200, "<p>zel login</p>"}};
  for (const auto& page : pages) {
    auto res = client.Get(page.path);
    ASSERT_TRUE(res) << page.path;
    EXPECT_EQ(page.status, res->status) << page.path;
    EXPECT_EQ(page.body, res->body) << page.path;
  }
  // Deleting the page while the launcher runs must turn /lf into a 404, so the page is expected to
  // be looked up on disk for each request.
  fs::remove(installation.path() + "/metabase/ro/web/ZEL/lfClient/index.html");
  auto gone = client.Get("/lf");
  ASSERT_TRUE(gone);
  EXPECT_EQ(404, gone->status);
}

TEST(SamplePayloadTest, LauncherRefusesACommandLineWithoutItsWord) {
  SKIP_UNLESS_SAMPLE();
  testing_support::RunOptions options;
  options.program = std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZELLauncher.exe";
  options.args = {"safemode"};
  auto result = testing_support::Run(options);
  // Without "launcher" first, the expected result is exit status 2 with a usage line on standard
  // error.
  EXPECT_EQ(2, result.exit_status);
  EXPECT_NE(std::string::npos, result.err.find("usage:"));
}

}  // namespace
