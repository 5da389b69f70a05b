// The build's payload check and embedding (zel_box_tool embed), run on copies
// of the payload folder that this build carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/xxhash64.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileOrEmpty;
using testing_support::RunOptions;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// ZEL_BINARY_DIR comes from the build, so the test runs the tool that the same build produced.
const std::string kTool = std::string(ZEL_BINARY_DIR) + "/bin/zel_box_tool";

class BoxToolTest : public testing::Test {
 public:
  // Each test works on its own copy of the payload folder, so spoiling it never touches the
  // build's folder.
  void SetUp() override {
    payload_ = dir_.path() + "/payload";
    fs::copy(ZEL_BOX_PAYLOAD_DIR, payload_);
  }

  // The tool's arguments are the embed command, the payload folder, the assembly output and the
  // table output.
  testing_support::RunResult Embed() {
    RunOptions options;
    options.program = kTool;
    options.args = {"embed", payload_, dir_.path() + "/box.S", dir_.path() + "/box.cc"};
    return testing_support::Run(options);
  }

  // Reads the manifest from the copy and returns the hashChecksum of the entry whose artifactName
  // matches; it returns "" when no entry matches.
  std::string ListedChecksum(const std::string& name) {
    auto entries = nlohmann::json::parse(ReadFileOrEmpty(payload_ + "/windows-amd64.json"));
    for (const auto& entry : entries) {
      if (entry["artifactName"] == name) return entry["hashChecksum"];
    }
    return "";
  }

  ScopedTempDir dir_;
  std::string payload_;
};

TEST_F(BoxToolTest, CarriesEveryFileWithTheIndexTimes) {
  auto result = Embed();
  // The tool's error output is printed when it fails, to show why.
  ASSERT_EQ(0, result.exit_status) << result.err;
  std::string assembly = ReadFileOrEmpty(dir_.path() + "/box.S");
  std::string table = ReadFileOrEmpty(dir_.path() + "/box.cc");
  struct {
    const char* name;
    const char* time;  // seconds since 1970 of the index's UTC time
  } cases[] = {
      {"ZEL.zip", "1704805523"},          {"ZELLauncher.exe", "1704806207"},
      {"sync_client.json", "1704803553"}, {"windows-386.json", "1704803553"},
      {"windows-amd64.json", "1704806212"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assembly must pull in each file with .incbin on its path inside the copy.
    EXPECT_NE(std::string::npos, assembly.find(".incbin \"" + payload_ + "/" + c.name + "\""));
    EXPECT_NE(std::string::npos, table.find("{\"" + std::string(c.name) + "\", "));
    EXPECT_NE(std::string::npos,
              table.find("{\"" + std::string(c.name) + "\", zel_box_data_")) << table;
    // The index's time for each file must close one of the table's entries.
    EXPECT_NE(std::string::npos, table.find(std::string(", ") + c.time + "},")) << table;
  }
  // Box time 13:16:43 and the folder "ZEL" at 13:05:30.
  EXPECT_NE(std::string::npos, table.find("{\"\", 1704806203, "));
  EXPECT_NE(std::string::npos, table.find("{\"ZEL\", 1704805530, "));
}

TEST_F(BoxToolTest, RefusesABrokenPayloadFolderWithAClearMessage) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> spoil;
    std::function<std::string(BoxToolTest&)> message;
  };
  // Each case changes the copy in one way and builds the exact message the tool must print for
  // that change.
  std::vector<Case> cases = {
      {"file missing", [](const std::string& dir) { fs::remove(dir + "/sync_client.json"); },
       [](BoxToolTest& t) { return "payload file " + t.payload_ + "/sync_client.json is missing"; }},
      {"archive changed",
       [](const std::string& dir) {
         // Appending one byte changes the file, so its XXH64 no longer matches the manifest's
         // listed checksum.
         WriteFileOrDie(dir + "/ZEL.zip", ReadFileOrEmpty(dir + "/ZEL.zip") + "x");
       },
       [](BoxToolTest& t) {
         // The expected digest is computed again from the spoiled bytes with platform::Xxh64.
         return t.payload_ + "/windows-amd64.json: checksum of ZEL.zip is listed as \"" +
                t.ListedChecksum("ZEL.zip") + "\" but the file's XXH64 is " +
                std::to_string(platform::Xxh64(ReadFileOrEmpty(t.payload_ + "/ZEL.zip")));
       }},
      {"settings changed", [](const std::string& dir) { WriteFileOrDie(dir + "/sync_client.json", "{}"); },
       [](BoxToolTest& t) {
         return t.payload_ + "/windows-amd64.json: checksum of sync_client.json is listed as \"" +
                t.ListedChecksum("sync_client.json") + "\" but the file's XXH64 is " +
                std::to_string(platform::Xxh64("{}"));
       }},
      {"index without a time",
       [](const std::string& dir) {
         auto index = nlohmann::json::parse(ReadFileOrEmpty(dir + "/box_index.json"));
         // erase(3) removes the fourth element of "files"; the expected message shows that it held
         // windows-386.json's time.
         index["files"].erase(3);
         WriteFileOrDie(dir + "/box_index.json", index.dump());
       },
       [](BoxToolTest&) { return std::string("box_index.json gives no time for windows-386.json"); }},
      {"index time unreadable",
       [](const std::string& dir) {
         auto index = nlohmann::json::parse(ReadFileOrEmpty(dir + "/box_index.json"));
         index["box"] = "9 January 2024";
         WriteFileOrDie(dir + "/box_index.json", index.dump());
       },
       [](BoxToolTest&) {
         return std::string(
             "box_index.json: time of the box is not \"YYYY-MM-DD hh:mm:ss\": \"9 January 2024\"");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from a clean copy, so the changes of earlier cases do not add up.
    fs::remove_all(payload_);
    fs::copy(ZEL_BOX_PAYLOAD_DIR, payload_);
    c.spoil(payload_);
    // The message is built after spoiling, because it uses the spoiled file's digest and listed
    // checksum.
    std::string expected = "zel_box_tool: " + c.message(*this) + "\n";
    auto result = Embed();
    EXPECT_EQ(1, result.exit_status);
    EXPECT_EQ(expected, result.err);
    // A refused payload must leave no assembly output behind.
    EXPECT_FALSE(fs::exists(dir_.path() + "/box.S"));
  }
}

}  // namespace
