#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/processes.h"
#include "tests/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::ScopedTempDir;

// A real program under a name of the test's own: a copy of sleep.
std::string CopyOfSleep(const std::string& path) {
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms(0755));
  return path;
}

TEST(StartProgramTest, StartsDetachedWithNullStdioAndIsReapedWhenItEnds) {
  ScopedTempDir dir;
  dir.Enter();
  CopyOfSleep("prog");
  // An open descriptor without close-on-exec must not reach the program.
  int leaked = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 3);

  ASSERT_TRUE(StartProgram("./prog", {"30"}).ok());
  close(leaked);
  std::vector<int> pids = testing_support::WaitForProcessesRunning("prog", seconds(5));
  ASSERT_EQ(1u, pids.size());
  int pid = pids[0];

  EXPECT_EQ((std::vector<std::string>{"./prog", "30"}), testing_support::CommandLineOf(pid));
  EXPECT_EQ(fs::current_path().string(), testing_support::ProcLink(pid, "cwd"));
  for (const char* fd : {"fd/0", "fd/1", "fd/2"}) {
    EXPECT_EQ("/dev/null", testing_support::ProcLink(pid, fd)) << fd;
  }
  EXPECT_EQ("", testing_support::ProcLink(pid, "fd/" + std::to_string(leaked)));
  EXPECT_EQ(pid, getsid(pid)) << "not in a session of its own";
  EXPECT_TRUE(IsRunningProgramFile("prog"));

  // Gone entirely, not left as a zombie.
  EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pid, seconds(5)));
  EXPECT_FALSE(IsRunningProgramFile("prog"));
}

TEST(StartProgramTest, ReportsWhyAProgramCouldNotStart) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::WriteFileOrDie("plain.txt", "hello\n");
  testing_support::WriteFileOrDie("not-a-program", "hello\n");
  fs::permissions("not-a-program", fs::perms(0755));
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"./missing", "start ./missing: No such file or directory"},
      {"./plain.txt", "start ./plain.txt: Permission denied"},
      {"./not-a-program", "start ./not-a-program: Exec format error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, StartProgram(c.path, {"launcher"}).message()) << c.path;
  }
}

TEST(IsRunningProgramFileTest, OnlyTheFileThatRunsCounts) {
  ScopedTempDir dir;
  dir.Enter();
  CopyOfSleep("running");
  CopyOfSleep("idle");  // the same bytes, another file
  ASSERT_TRUE(StartProgram("./running", {"30"}).ok());
  std::vector<int> pids = testing_support::WaitForProcessesRunning("running", seconds(5));
  ASSERT_EQ(1u, pids.size());

  EXPECT_TRUE(IsRunningProgramFile("running"));
  EXPECT_TRUE(IsRunningProgramFile(fs::absolute("running").string()));
  EXPECT_FALSE(IsRunningProgramFile("idle"));
  EXPECT_FALSE(IsRunningProgramFile("missing"));
  EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pids[0], seconds(5)));
}

}  // namespace
}  // namespace platform
