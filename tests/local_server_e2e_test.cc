// End-to-end: the real zel-server in a temporary installation folder serves
// its resource box on port 8888.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e_harness.h"
#include "tests/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(LocalServerScenario, ServesTheBoxFromTheInstallationFolder) {
  Installation installation;
  auto program = StartProgram(installation, {"safemode"});
  // Stops the test when port 8888 never opens within 60 s, showing the program's error output as
  // the reason.
  ASSERT_TRUE(WaitForPort(8888, 60s)) << program->error_output();

  auto listing = FetchLocal("/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(200, listing->status);
  // The listing at "/" must contain a link to the archive by name.
  EXPECT_NE(std::string::npos, listing->body.find("<a href=\"ZEL.zip\">ZEL.zip</a>"));

  auto archive = FetchLocal("/ZEL.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(200, archive->status);
  std::string expected = ReadFileOrEmpty(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip");
  // An empty expected file would let an empty body compare equal, so it stops the test first.
  ASSERT_FALSE(expected.empty());
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both whole archives.
  EXPECT_TRUE(archive->body == expected);
  EXPECT_EQ("Tue, 09 Jan 2024 13:05:23 GMT", archive->get_header_value("Last-Modified"));

  program->Stop();
  // Safe mode logs at debug level: the server's first line comes before the
  // executable's folder.
  std::string log = installation.ReadLog();
  size_t starting = log.find("[Starting ZEL Server]");
  EXPECT_NE(std::string::npos, starting) << log;
  EXPECT_LT(starting, log.find("[Executable Path: "));
}

TEST(LocalServerScenario, PortTakenEndsTheProgramWithTheFatalLine) {
  FakeServer other;
  // Listening on all addresses takes the same port the program binds as ":8888", so the program's
  // own listen fails with address in use.
  ASSERT_TRUE(other.Start(8888, "0.0.0.0"));
  Installation installation;
  RunOptions options;
  options.program = installation.program();
  options.cwd = installation.path();
  RunResult result = testing_support::Run(options);

  EXPECT_EQ(1, result.exit_status);
  EXPECT_EQ("Unable to Start Local Updater Server: listen tcp :8888: bind: Address already in use",
            FatalLineMessage(result.err))
      << result.err;
  std::string log = installation.ReadLog();
  // Exactly one ERROR line must carry the failure message.
  auto lines = LogLinesWith(
      log, "ERROR",
      "Unable to Start Local Updater Server: listen tcp :8888: bind: Address already in use");
  ASSERT_EQ(1u, lines.size()) << log;
  // Matches the JSON text of the "M" field, whose message begins with the position
  // "local_server.cc:" and a line number.
  EXPECT_NE(std::string::npos, lines[0].find("\"M\":\"local_server.cc:")) << lines[0];
  // Nothing after the failure: the folders were never prepared.
  EXPECT_FALSE(std::filesystem::exists(installation.Path("metabase")));
}

}  // namespace
