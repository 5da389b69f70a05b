// Children forked from a test process whose fake server is answering: the
// child allocates (as RunInChild's bodies do) and must still end.
#include "tests/fork_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"
#include "tests/fake_update_server.h"
#include "tests/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(ForkGateTest, ChildrenThatAllocateEndWhileTheFakeServerAnswers) {
  FakeUpdateServer server;
  server.PutFile("/bin/x/1.0/windows-amd64.json", std::string(256 * 1024, 'j'));
  // Another process keeps the server's threads busy, one request after another.
  RunOptions client;
  client.program = "/bin/sh";
  client.args = {"-c", "while :; do curl -s -o /dev/null " +
                           server.Url("/bin/x/1.0/windows-amd64.json") + " || sleep 0.01; done"};
  BackgroundProgram requests(client);
  for (int waited = 0; server.Requests().size() < 5 && waited < 3000; ++waited) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(server.Requests().size(), 5u) << requests.error_output();

  constexpr int kRuns = 300;
  int ended = 0;
  for (int i = 0; i < kRuns; ++i) {
    RunResult child = RunInChild(
        [] {
          std::vector<std::string> texts;
          for (int k = 0; k < 4000; ++k) texts.emplace_back(100 + k % 3000, 'x');
        },
        10s);
    if (child.exit_status != 0) {
      ADD_FAILURE() << "run " << i << " ended with status " << child.exit_status
                    << (child.timed_out ? " (still running after 10 s)" : "");
      break;
    }
    ++ended;
  }
  EXPECT_EQ(kRuns, ended);
  EXPECT_GT(server.Requests().size(), static_cast<size_t>(kRuns));
}

}  // namespace
