/*
 * Tests for starting detached programs, finding whether a given program file is running, and
 * reading the process umask. Each StartProgram test works in a temporary folder it enters, starts
 * a renamed copy of sleep and finds it again by name through the test support helpers. It then
 * kills the copy and waits until it is gone. The umask tests change the process-wide mask and
 * restore the saved one before they end.
 */
#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/processes.h"
#include "tests/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::ScopedTempDir;

// A real program under a name of the test's own: a copy of sleep.
std::string CopyOfSleep(const std::string& path) {
  // Overwriting lets the same name be reused, and 0755 makes the copy executable whatever the
  // umask left.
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

  // The descriptor stays open across the start, so the check below can show that the child never
  // received it.
  ASSERT_TRUE(StartProgram("./prog", {"30"}).ok());
  close(leaked);
  // The program is found by its name, so exactly one match means this start made it and no other
  // copy runs.
  std::vector<int> pids = testing_support::WaitForProcessesRunning("prog", seconds(5));
  ASSERT_EQ(1u, pids.size());
  int pid = pids[0];

  EXPECT_EQ((std::vector<std::string>{"./prog", "30"}), testing_support::CommandLineOf(pid));
  EXPECT_EQ(fs::current_path().string(), testing_support::ProcLink(pid, "cwd"));
  for (const char* fd : {"fd/0", "fd/1", "fd/2"}) {
    EXPECT_EQ("/dev/null", testing_support::ProcLink(pid, fd)) << fd;
  }
  // An empty link means no descriptor with that number is open in the child.
  EXPECT_EQ("", testing_support::ProcLink(pid, "fd/" + std::to_string(leaked)));
  // A process leading its own session has a session id equal to its pid.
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
    // Each message is the start step, the path, then the system's error text for that path.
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
  // A relative and an absolute path to the same file must give the same answer.
  EXPECT_TRUE(IsRunningProgramFile(fs::absolute("running").string()));
  EXPECT_FALSE(IsRunningProgramFile("idle"));
  EXPECT_FALSE(IsRunningProgramFile("missing"));
  EXPECT_TRUE(testing_support::KillAndWaitUntilGone(pids[0], seconds(5)));
}

TEST(CurrentUmaskTest, ReadsTheMaskAsSet) {
  const mode_t saved = umask(022);
  // The list ends on 0022, the mask set before the loop, so a read that only returned the first
  // mask it saw would fail.
  for (mode_t mask : {0000, 0002, 0022, 0027, 0077, 0777, 0022}) {
    umask(mask);
    EXPECT_EQ(static_cast<unsigned>(mask), CurrentUmask()) << std::oct << mask;
  }
  umask(saved);
}

TEST(CurrentUmaskTest, FilesMadeWhileTheMaskIsReadGetOnlyTheModeItAllows) {
  ScopedTempDir dir;
  const mode_t saved = umask(022);
  std::atomic<bool> done = false;
  std::atomic<unsigned> wrong_reads = 0;
  // The reader calls CurrentUmask without a break while the main thread creates files, so any read
  // that changes the process-wide mask, even briefly, shows up as a wrong read or as a file made
  // under the wrong mask.
  std::thread reader([&] {
    while (!done) wrong_reads += CurrentUmask() != 022u;
  });
  std::vector<std::string> wider;
  for (int i = 0; i < 4000; ++i) {
    std::string path = dir.path() + "/f" + std::to_string(i);
    // O_EXCL makes every file new, so its mode is 0666 less the mask: 0666 & ~022 gives 0644.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    struct stat st;
    bool made = fd >= 0 && fstat(fd, &st) == 0;
    if (fd >= 0) close(fd);
    if (!made) {
      ADD_FAILURE() << path << ": " << strerror(errno);
      break;  // the reader thread is still to be joined
    }
    if ((st.st_mode & 0777) != 0644) wider.push_back(path);
  }
  done = true;
  reader.join();
  umask(saved);
  EXPECT_EQ(0u, wrong_reads.load());
  // gtest evaluates the streamed message only when the check fails, so front() is read only when
  // `wider` has an entry.
  EXPECT_TRUE(wider.empty()) << wider.size() << " files with a mode wider than 0644, such as "
                             << wider.front();
}

// Without the "Umask:" line (a /proc that does not show it) the mask is
// still read correctly.
TEST(CurrentUmaskTest, WithoutTheStatusLineTheMaskIsStillRead) {
  // The child process runs without the status line; it reports "no mount namespace" when it cannot
  // arrange that, and the test is then skipped.
  testing_support::RunResult child = testing_support::RunTestProgram("umask_without_status");
  ASSERT_EQ(0, child.exit_status) << child.err;
  if (child.out.starts_with("no mount namespace")) GTEST_SKIP() << child.out;
  EXPECT_EQ("status gone\n27 27\n0 0\n777 777\nafter 27\n", child.out);
}

}  // namespace
}  // namespace platform
