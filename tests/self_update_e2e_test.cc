// End-to-end: the program 24.01.02, started in a fresh installation, finds a
// real build of 24.02.01 published on the update server, replaces itself with
// it, and the next start runs 24.02.01.
//
// The program's update base is the production one; the test's network has
// only loopback, so the program reaches the fake update server as its HTTP
// proxy, as a centre behind a proxy would reach the real one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/xxhash64.h"
#include "tests/e2e_harness.h"
#include "tests/fake_update_server.h"
#include "tests/test_support.h"
#include "build_values.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Waits until `done` holds, at most `timeout`.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(SelfUpdateScenario, TheProgramReplacesItselfAndTheNextStartRunsTheNewVersion) {
  const std::string next = ReadFileOrEmpty(ZEL_NEXT_SERVER_BINARY);
  ASSERT_FALSE(next.empty());
  const Release release = MakeRelease(ZEL_NEXT_SERVER_BINARY);
  ASSERT_EQ(44u, release.sha256_base64.size());

  FakeUpdateServer server;
  server.PutInfoManifest("TARNUpdate",
                         R"({"Version":"24.02.01","Sha256":")" + release.sha256_base64 + R"("})");
  server.PutRelease("TARNUpdate", "24.02.01",
                    R"([{"softwareId":"TARN-Updater","artifactName":"windows-amd64.gz",)"
                    R"("hashChecksum":")" +
                        std::to_string(platform::Xxh64(release.gz)) + R"("}])",
                    release.gz);
  const std::map<std::string, std::string> env = {{"HTTP_PROXY", server.Base()}};

  Installation installation;
  ASSERT_NE(next, ReadFileOrEmpty(installation.program()));
  {
    std::unique_ptr<BackgroundProgram> program = StartProgram(installation, {"safemode"}, env);
    // The update step pauses 10 seconds before the download; after the
    // replacement the cycle still reports its status, so the scenario waits
    // for the cycle's end, the line naming the next start's version.
    bool updated = WaitFor(
        [&] {
          return installation.ReadLog().find("Next run, the version will be : ") !=
                 std::string::npos;
        },
        90s);
    ASSERT_TRUE(updated) << installation.ReadLog() << program->error_output();
    program->Stop();
  }
  const std::string log = installation.ReadLog();
  for (const char* line :
       {"BackgroundRun() Started ", "u.wantUpdate() true ", "Fetched gz", "Binary created gz"}) {
    EXPECT_EQ(1u, LogLinesWith(log, "DEBUG", line).size()) << line << "\n" << log;
  }
  EXPECT_EQ(1u, LogLinesWith(log, "ERROR", std::string("The current version : ") +
                                               updater::build::kBuildVersion).size())
      << log;
  EXPECT_EQ(1u, LogLinesWith(log, "ERROR", "Next run, the version will be : 24.02.01").size())
      << log;
  EXPECT_EQ(std::string::npos, log.find("Failed To Update")) << log;
  EXPECT_TRUE(server.Requests("/api/TARNUpdate/windows-amd64.json").size() == 1);

  EXPECT_TRUE(ReadFileOrEmpty(installation.program()) == next) << "the program was not replaced";
  EXPECT_EQ(0755u, ModeBitsOf(installation.program()));
  EXPECT_FALSE(Exists(installation.Path(".zel-server.new")));
  EXPECT_FALSE(Exists(installation.Path(".zel-server.old")));

  std::unique_ptr<BackgroundProgram> again = StartProgram(installation, {"safemode"}, env);
  bool shown = WaitFor(
      [&] {
        return again->terminal_output().find(" You are using ZEL version : 24.02.01") !=
               std::string::npos;
      },
      60s);
  EXPECT_TRUE(shown) << again->terminal_output() << again->error_output();
  EXPECT_TRUE(WaitFor(
      [&] {
        return LogLinesWith(installation.ReadLog(), "ERROR", "The current version : 24.02.01")
                   .size() == 1;
      },
      60s))
      << installation.ReadLog();
}

}  // namespace
