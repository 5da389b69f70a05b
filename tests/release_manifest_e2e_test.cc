// End-to-end: the program itself, told of release 24.02.01 by an update
// server whose answer for the release's artifact manifest is a web page (a
// captive portal or a proxy's error page, with status 200). The working
// manifest must stay byte for byte, the launcher must be started, and so it
// must be at the next start too, when the update server cannot be reached.
//
// The program, as built, names its update server by a host of its own; the
// test points it at the fake server as its HTTP proxy.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/artifact_folders.h"
#include "tests/e2e_harness.h"
#include "tests/fake_update_server.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "updater/utilities/box_server.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr char kReleaseManifest[] = "/bin/TARNUpdate/24.02.01/windows-amd64.json";

// Ends a program run and the launcher that it started, so that the next run
// starts from a centre whose launcher is not running.
void EndRun(const Installation& installation, BackgroundProgram& program) {
  program.Stop();
  KillProcessesRunning(installation.Path(updater::utilities::kRunningCopy));
}

TEST(ReleaseManifestScenario, AWebPageForTheReleaseManifestLeavesTheWorkingOneAndTheLauncher) {
  Installation installation;
  struct StopLauncher {
    const Installation& installation;
    ~StopLauncher() { KillProcessesRunning(installation.Path(updater::utilities::kRunningCopy)); }
  } stop_launcher{installation};
  // The carried manifest in another layout than the carried file's, so that
  // any rewrite of it shows.
  const std::string working = BoxManifest().dump(2) + "\n";
  WriteFileOrDie(installation.Path("windows-amd64.json"), working);

  {
    FakeUpdateServer server;
    server.PutInfoManifest("TARNUpdate",
                           R"({"Version":"24.02.01","Sha256":")" + std::string(43, 'A') + "=\"}");
    Answer page = Answer::Body(
        "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>"
        "<body><form action=\"/login\">Sign in to the network</form></body></html>\n");
    page.content_type = "text/html";
    server.SetAnswer(kReleaseManifest, page);
    std::unique_ptr<BackgroundProgram> program =
        StartProgram(installation, {"safemode"}, {{"HTTP_PROXY", server.Base()}, {"NO_PROXY", ""}});

    ASSERT_TRUE(WaitForLogText(installation, "Error While Parsing File: ", 90s))
        << installation.ReadLog() << program->error_output();
    EXPECT_EQ(1u, server.Requests(kReleaseManifest).size());
    EXPECT_TRUE(server.Requests("/bin/TARNUpdate/24.02.01/windows-amd64.gz").empty());
    EXPECT_EQ(working, ReadFileOrEmpty(installation.Path("windows-amd64.json")));
    EXPECT_FALSE(std::filesystem::exists(installation.Path("windows-amd64.json.tmp")));
    ASSERT_TRUE(WaitForPort(4337, 60s)) << installation.ReadLog();
    ExpectLauncherServesTheLoginPage(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip");
    EXPECT_TRUE(program->running());
    EndRun(installation, *program);
  }

  // The next start: the update server is gone (its port refuses), so the
  // update step fails and the program checks and starts the launcher from
  // the working manifest.
  int closed_port = 0;
  {
    FakeUpdateServer gone;
    closed_port = gone.port();
  }
  std::unique_ptr<BackgroundProgram> program = StartProgram(
      installation, {"safemode"},
      {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed_port)}, {"NO_PROXY", ""}});
  ASSERT_TRUE(WaitForPort(4337, 60s)) << installation.ReadLog() << program->error_output();
  ExpectLauncherServesTheLoginPage(std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip");
  EXPECT_EQ(working, ReadFileOrEmpty(installation.Path("windows-amd64.json")));
  EXPECT_TRUE(program->running());
}

}  // namespace
