// End-to-end: in a fresh installation folder, the artifact check installs the
// carried artifacts through the local file server and starts the sample
// launcher, which then serves the centre's login page from the unpacked web
// client on port 4337.
//
// The first scenario runs the check in this test process, as the program's
// own start-up runs it: the local file server over the carried box, then the
// probe, then the check. The second runs the program itself, whose update
// cycle finds no update server (the test's network has only loopback) and so
// runs the probe and the check on its own.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(WaitForPort(4337, 60s));

  ExpectLauncherServesTheLoginPage(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip");
  EXPECT_TRUE(updater::selfupdate::checkZELStatus());
}

TEST(ArtifactCheckScenario, TheProgramItselfInstallsAndStartsTheLauncher) {
  Installation installation;
  std::unique_ptr<BackgroundProgram> program = StartProgram(installation, {"safemode"});
  ASSERT_TRUE(WaitForPort(4337, 60s)) << installation.ReadLog() << program->error_output();

  ExpectLauncherServesTheLoginPage(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip");
  for (const char* artifact : {"ZELLauncher.exe", "ZEL.zip", "sync_client.json"}) {
    const std::string shipped =
        ReadFileOrEmpty(installation.Path("metabase/ro/downloads/") + artifact);
    EXPECT_FALSE(shipped.empty()) << artifact;
    EXPECT_EQ(shipped, ReadFileOrEmpty(installation.Path("metabase/ro/framework/") + artifact))
        << artifact;
  }
  EXPECT_TRUE(program->running()) << "the program goes on to its console loop";
}

}  // namespace
