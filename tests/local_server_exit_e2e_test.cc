// End-to-end: the program ends with the status of its way out while clients
// are downloading from its local file server on port 8888, run after run.
//
// Each run has a network of its own (so that several runs go at once), and
// strace holds the program at the moment that matters: on the folder error,
// the preparation of the first folder waits 1 s and then fails, while the
// clients download (a shorter wait left the clients of many runs, on a loaded
// machine, without a single answer before the end); on Ctrl-C, the 5-second pause before the event loop is
// skipped, and Ctrl-C is typed once the screen is up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"
#include "tests/raw_http_client.h"
#include "tests/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

enum class WayOut { kFolderError, kCtrlC };

ino_t NetworkOf(const std::string& pid) {
  struct stat info = {};
  if (stat(("/proc/" + pid + "/ns/net").c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// Clients that download box files from port 8888 in the network of process
// `pid`, one request after another on kept-alive connections, until the
// object goes away.
class Downloaders {
 public:
  Downloaders(int pid, int count) : pid_(pid) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~Downloaders() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int answers() const { return answers_; }

 private:
  void Run(int i) {
    // The program enters its own network just after it starts.
    std::string pid = std::to_string(pid_);
    ino_t own = NetworkOf("self");
    while (!stop_ && NetworkOf(pid) == own) std::this_thread::sleep_for(1ms);
    int ns = open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    bool entered = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    if (!entered) return;
    const std::string request = std::string("GET /") + (i % 2 ? "ZEL.zip" : "ZELLauncher.exe") +
                                " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    while (!stop_) {
      RawHttpClient client(8888);
      if (!client.connected()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      while (!stop_ && client.Send(request) && client.Read(false, 2s)) ++answers_;
    }
  }

  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::vector<std::thread> threads_;
};

std::string ReadSmallFile(const std::string& path) {
  std::string text = ReadFileOrEmpty(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every process below `root` (and `root` itself) with each of its threads:
// name, state, the kernel function it waits in and its system call, for a run
// that did not end.
std::string ProcessTree(int root) {
  std::string out;
  std::vector<int> pids = {root};
  for (size_t i = 0; i < pids.size(); ++i) {
    const std::string dir = "/proc/" + std::to_string(pids[i]);
    out += "process " + std::to_string(pids[i]) + " " + ReadSmallFile(dir + "/cmdline") + "\n";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
      const std::string t = task.path().string();
      const std::string stat = ReadSmallFile(t + "/stat");
      const size_t name = stat.find('(');  // "(name) state ..."
      out += "  thread " + task.path().filename().string() + " " +
             stat.substr(name == std::string::npos ? 0 : name, 40) +
             " wchan=" + ReadSmallFile(t + "/wchan") + " syscall=" + ReadSmallFile(t + "/syscall") +
             "\n";
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadSmallFile(entry.path().string() + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      if (sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == pids[i]) {
        pids.push_back(std::atoi(name.c_str()));
      }
    }
  }
  return out;
}

struct Outcome {
  int status = -1;
  int answers = 0;
  std::string error_output;
};

// One run of the program in `installation`, ended by `way` while 16 clients
// download.
class ExitRun {
 public:
  ExitRun(const Installation& installation, WayOut way) : way_(way) {
    std::string strace = way == WayOut::kFolderError
                             ? "strace -qq -o /dev/null -e trace=chmod,fchmodat "
                               "-e inject=chmod,fchmodat:error=EPERM:delay_enter=1000000"
                             : "strace -qq -o /dev/null -e trace=clock_nanosleep,nanosleep "
                               "-e inject=clock_nanosleep,nanosleep:retval=0";
    RunOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"-n", "--", "/bin/sh", "-c",
                    "ip link set lo up && exec " + strace + " ./zel-server safemode"};
    options.cwd = installation.path();
    // The leak checker stops the program's threads with ptrace, which a
    // program under strace refuses; it would report false leaks.
    options.env_set = {{"TERM", "xterm-256color"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    program_ = std::make_unique<BackgroundProgram>(options);
    downloaders_ = std::make_unique<Downloaders>(program_->pid(), 16);
  }

  // Types Ctrl-C once the screen is up (Ctrl-C way), then waits for the end.
  Outcome Finish() {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool typed = way_ != WayOut::kCtrlC;
    while (program_->running() && std::chrono::steady_clock::now() < deadline) {
      if (!typed &&
          program_->terminal_output().find("Opening Browser Please Wait") != std::string::npos) {
        program_->SendInput("\x03");
        typed = true;
      }
      std::this_thread::sleep_for(5ms);
    }
    Outcome outcome;
    if (!program_->WaitForExit(1s)) {
      outcome.error_output = "still running after 60 s:\n" + ProcessTree(program_->pid());
    }
    outcome.answers = downloaders_->answers();
    downloaders_.reset();
    outcome.status = program_->exit_status();
    outcome.error_output += program_->error_output();
    program_.reset();
    return outcome;
  }

 private:
  WayOut way_;
  std::unique_ptr<BackgroundProgram> program_;
  std::unique_ptr<Downloaders> downloaders_;
};

// `default_runs` in the suite; ZEL_EXIT_RUNS sets another count (300 for the
// full check, which takes minutes).
void ExpectStatusZeroInEveryRun(WayOut way, int default_runs) {
  if (!std::filesystem::exists("/usr/bin/strace") || !std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs strace and unshare";
  }
  int runs = default_runs;
  if (const char* text = std::getenv("ZEL_EXIT_RUNS")) runs = std::max(1, std::atoi(text));
  const int kRuns = runs;
  constexpr int kAtOnce = 6;
  std::vector<std::unique_ptr<Installation>> installations;
  for (int i = 0; i < kAtOnce; ++i) {
    installations.push_back(std::make_unique<Installation>());
    // An existing folder: its preparation changes its mode (which fails).
    std::filesystem::create_directories(installations.back()->Path("metabase/ro/downloads"));
  }
  int ended_right = 0;
  int answered = 0;
  for (int done = 0; done < kRuns; done += kAtOnce) {
    std::vector<std::unique_ptr<ExitRun>> runs;
    for (int i = 0; i < kAtOnce && done + i < kRuns; ++i) {
      runs.push_back(std::make_unique<ExitRun>(*installations[i], way));
    }
    for (auto& run : runs) {
      Outcome outcome = run->Finish();
      if (outcome.status == 0) {
        ++ended_right;
      } else {
        ADD_FAILURE() << "run ended with status " << outcome.status << "\n"
                      << outcome.error_output.substr(0, 4000);
      }
      answered += outcome.answers > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(kRuns, ended_right);
  // The clients were downloading in most runs, not only connecting.
  EXPECT_GT(answered, kRuns / 2);
}

TEST(LocalServerExitScenario, FolderErrorWhileClientsDownloadEndsWithStatusZero) {
  ExpectStatusZeroInEveryRun(WayOut::kFolderError, 24);
}

TEST(LocalServerExitScenario, CtrlCWhileClientsDownloadEndsWithStatusZero) {
  // Each run goes through the update cycle and the screen: a few seconds.
  ExpectStatusZeroInEveryRun(WayOut::kCtrlC, 6);
}

}  // namespace
