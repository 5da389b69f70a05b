// End-to-end: in a fresh installation folder, the artifact check installs the
// carried artifacts through the local file server and starts the sample
// launcher, which then serves the centre's login page from the unpacked web
// client on port 4337.
//
// The check runs in this test process, as the program's own start-up runs
// it: the local file server over the carried box, then the probe, then the
// check.
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/artifact_folders.h"
#include "tests/e2e_harness.h"
#include "tests/log_lines.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "updater/selfupdate/artifact_check.h"
#include "updater/utilities/box_server.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(ArtifactCheckScenario, FreshFolderEndsWithTheLauncherServingTheLoginPage) {
  ScopedTempDir dir;
  dir.Enter();
  // Ends the started launcher however the test ends, before the folder goes.
  struct StopLauncher {
    ~StopLauncher() { KillProcessesRunning(updater::utilities::kRunningCopy); }
  } stop_launcher;
  LogToFile("logs/updater.log");
  EnsureLocalFileServer();

  EXPECT_FALSE(updater::selfupdate::checkZELStatus());
  ASSERT_TRUE(updater::selfupdate::checkAndExtractArtifacts().ok());
  ASSERT_TRUE(WaitForPort(4337, 20s));

  httplib::Client launcher("localhost", 4337);
  auto page = launcher.Get("/lf");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(200, page->status);
  std::map<std::string, std::string> web =
      ArchiveTree(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip");
  EXPECT_EQ(web["ZEL/lfClient/index.html"], page->body);
  EXPECT_NE(std::string::npos, page->body.find("ZEL Centre Login"));
  EXPECT_TRUE(updater::selfupdate::checkZELStatus());
}

}  // namespace
