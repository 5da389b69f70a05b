// End-to-end: the real program whose update server trickles the update info
// at 2 bytes a second, a rate that passes the stall bound but not the floor
// under the average rate (1 KiB a second over a minute). The request ends
// after its minute with the floor's error, the update cycle ends, and the
// console's loop then answers Ctrl-C.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "tests/e2e_harness.h"
#include "tests/fake_update_server.h"
#include "tests/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(TrickleScenario, ATrickledUpdateInfoEndsAtTheRateFloorAndCtrlCEndsTheProgram) {
  FakeUpdateServer server;
  // 300 bytes at 2 a second would take two and a half minutes.
  Answer trickle =
      Answer::Body(R"({"Version":"24.02.01","Sha256":")" + std::string(256, 'A') + R"("})");
  trickle.bytes_per_second = 2;
  server.SetAnswer("/api/TARNUpdate/windows-amd64.json", trickle);
  Installation installation;
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<BackgroundProgram> program =
      StartProgram(installation, {"safemode"}, {{"HTTP_PROXY", server.Base()}});
  ASSERT_TRUE(WaitForLogText(installation, "Failed To Update", 150s))
      << installation.ReadLog() << program->error_output();
  const auto cycle = std::chrono::steady_clock::now() - start;
  EXPECT_LT(cycle, 140s) << "the trickle was not cut at its floor";
  const std::string log = installation.ReadLog();
  EXPECT_NE(std::string::npos,
            log.find("the transfer is slower than 1024 bytes a second over 60 s"))
      << log;
  EXPECT_EQ(1u, server.Requests("/api/TARNUpdate/windows-amd64.json").size());

  program->SendInput("\x03");
  ASSERT_TRUE(program->WaitForExit(60s)) << installation.ReadLog() << program->error_output();
  EXPECT_EQ(0, program->exit_status()) << program->error_output();
}

}  // namespace
