// End-to-end: the program's first installation on a disk that fills up
// while the artifacts are copied into the framework folder. No installed
// copy may be left cut short (each is whole or missing), the failure shows
// in the log, and once there is room again the next start installs
// everything and the launcher serves the login page.
//
// The installation folder's "metabase" is a small tmpfs of the test's own
// (a private mount namespace), sized to hold the shipped copies, the web
// client and the small installed copies, but only half of the launcher's
// installed copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/artifact_folders.h"
#include "tests/e2e_harness.h"
#include "tests/file_system_limits.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "updater/utilities/box_server.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kArtifacts[] = {"ZELLauncher.exe", "ZEL.zip", "sync_client.json"};

TEST(FullDiskScenario, AFullDiskAtTheFirstInstallationLeavesNoCutCopyAndIsRepairedLater) {
  Installation installation;
  struct StopLauncher {
    const Installation& installation;
    ~StopLauncher() { KillProcessesRunning(installation.Path(updater::utilities::kRunningCopy)); }
  } stop_launcher{installation};
  const std::string archive = std::string(ZEL_BOX_PAYLOAD_DIR) + "/ZEL.zip";
  size_t room = 0;
  for (const char* artifact : kArtifacts) room += DiskBytesOf(BoxPayload(artifact).size());
  room += DiskBytesOf(BoxPayload("ZEL.zip").size()) +
          DiskBytesOf(BoxPayload("sync_client.json").size());
  for (const auto& [name, bytes] : ArchiveTree(archive)) {
    if (bytes != "<dir>") room += DiskBytesOf(bytes.size());
  }
  const size_t launcher = BoxPayload("ZELLauncher.exe").size();
  room += launcher / 2;
  SmallDisk disk(installation.Path("metabase"), room);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();

  {
    std::unique_ptr<BackgroundProgram> program = StartProgram(installation, {"safemode"});
    ASSERT_TRUE(WaitForLogText(installation, "LaunchZEL() ended ", 90s))
        << installation.ReadLog() << program->error_output();
    for (const char* artifact : kArtifacts) {
      SCOPED_TRACE(artifact);
      const std::string installed = installation.Path("metabase/ro/framework/") + artifact;
      if (fs::exists(installed)) {
        EXPECT_TRUE(ReadFileOrEmpty(installed) == BoxPayload(artifact)) << "a cut copy";
      }
    }
    EXPECT_FALSE(fs::exists(installation.Path("metabase/ro/framework/ZELLauncher.exe")))
        << "the disk had no room for it";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(installation.Path("metabase/ro/framework"))) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ((std::set<std::string>{"ZEL.zip", "sync_client.json"}), names);
    EXPECT_FALSE(LogLinesWith(installation.ReadLog(), "ERROR",
                              "write ./metabase/ro/framework/ZELLauncher.exe: No space left on "
                              "device")
                     .empty())
        << installation.ReadLog();
    const std::string running = installation.Path(updater::utilities::kRunningCopy);
    if (fs::exists(running)) {
      EXPECT_TRUE(ReadFileOrEmpty(running) == BoxPayload("ZELLauncher.exe"));
    }
    program->Stop();
    KillProcessesRunning(running);
  }

  ASSERT_TRUE(disk.Resize(64 << 20));
  std::unique_ptr<BackgroundProgram> program = StartProgram(installation, {"safemode"});
  ASSERT_TRUE(WaitForPort(4337, 60s)) << installation.ReadLog() << program->error_output();
  ExpectLauncherServesTheLoginPage(archive);
  for (const char* artifact : kArtifacts) {
    EXPECT_TRUE(ReadFileOrEmpty(installation.Path("metabase/ro/framework/") + artifact) ==
                BoxPayload(artifact))
        << artifact;
  }
}

}  // namespace
