// The executable replacement as a user's machine lives through it: the real
// replacement runs in a process of its own (tests/programs/replace_helper),
// which is killed at each of its file-system steps in turn, has single steps
// fail, or has its disk stopped soon after it reported success. After each,
// the program's path must hold a whole executable that starts.
//
// The steps are the system calls that the replacement makes on the program,
// on its ".new" and ".old" files and on their folder, as strace sees them in a
// run of the code as it is; each is then stopped by strace itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace {

using testing_support::ReadFileOrEmpty;
using testing_support::Run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Two whole executables that differ: copies of the helper, each with a
// trailer of its own (the loader ignores bytes past the program's end).
struct Images {
  std::string helper = ReadFileOrEmpty(ZEL_REPLACE_HELPER);
  std::string old_image = helper + "\nthe old image\n";
  std::string new_image = helper + "\nthe new image, a little longer\n";
};

const Images& TheImages() {
  static const Images images;
  return images;
}

// An installation folder holding the old image as "zel-server", and the new
// image in a file outside it.
struct Scene {
  ScopedTempDir dir;
  std::string folder = dir.path() + "/install";
  std::string program = folder + "/zel-server";
  std::string new_file = folder + "/.zel-server.new";
  std::string old_file = folder + "/.zel-server.old";
  std::string image_file = dir.path() + "/image";
  std::string trace_file = dir.path() + "/trace";

  Scene() {
    EXPECT_EQ(0, mkdir(folder.c_str(), 0755));
    WriteFileOrDie(program, TheImages().old_image);
    EXPECT_EQ(0, chmod(program.c_str(), 0755));
    WriteFileOrDie(image_file, TheImages().new_image);
  }

  // The replacement of the program by the image, run under strace, which
  // records the calls on the four paths to `trace_file` and applies `inject`
  // ("SYSCALL:..." as strace's -e inject= takes it; "" for none).
  RunResult ReplaceTraced(const std::string& inject) const {
    RunOptions options;
    options.program = "/usr/bin/strace";
    options.args = {"-qq",   "-o", trace_file, "-P", folder,  "-P",
                    program, "-P", new_file,   "-P", old_file};
    if (!inject.empty()) {
      options.args.push_back("-e");
      options.args.push_back("inject=" + inject);
    }
    for (const char* arg : {ZEL_REPLACE_HELPER, "replace"}) options.args.push_back(arg);
    options.args.push_back(program);
    options.args.push_back(image_file);
    // The leak check at exit needs to trace the process itself, which strace already does.
    options.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
    return Run(options);
  }

  RunResult ReplaceUntraced() const {
    RunOptions options;
    options.program = ZEL_REPLACE_HELPER;
    options.args = {"replace", program, image_file};
    return Run(options);
  }

  // A fresh start of whatever the program's path holds.
  RunResult Start() const {
    RunOptions options;
    options.program = program;
    return Run(options);
  }
};

// The kill and failure runs check what a process leaves at the program's
// path, which does not depend on what reaches the disk; in a memory folder
// their many syncs stay off the disk that the other tests share.
struct MemoryTempFolder {
  std::optional<testing_support::ScopedEnv> tmpdir;
  MemoryTempFolder() {
    if (std::filesystem::is_directory("/dev/shm")) tmpdir.emplace("TMPDIR", "/dev/shm");
  }
};

// One system call of the replacement: its name and which call of that name it is.
struct Step {
  std::string name;
  int occurrence;
  std::string line;
};

std::vector<Step> StepsOf(const std::string& trace) {
  std::vector<Step> steps;
  std::map<std::string, int> seen;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    size_t paren = line.find('(');
    if (paren == 0 || paren == std::string::npos) continue;
    std::string name = line.substr(0, paren);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
      continue;
    steps.push_back({name, ++seen[name], line});
  }
  return steps;
}

// What the program's path holds: "old", "new", or a description of the damage.
std::string Holding(const std::string& path) {
  if (!Exists(path)) return "nothing";
  std::string bytes = ReadFileOrEmpty(path);
  if (bytes == TheImages().old_image) return "old";
  if (bytes == TheImages().new_image) return "new";
  return "a file of " + std::to_string(bytes.size()) + " bytes that is neither image";
}

TEST(ReplacementCrashTest, KilledAtEachStepTheProgramIsWholeAndStarts) {
  MemoryTempFolder memory;
  std::vector<Step> steps;
  {
    Scene scene;
    RunResult run = scene.ReplaceTraced("");
    ASSERT_EQ(0, run.exit_status) << run.out << run.err;
    ASSERT_EQ("new", Holding(scene.program));
    steps = StepsOf(ReadFileOrEmpty(scene.trace_file));
  }
  // The replacement is made of these kinds of step; each must have been seen
  // (and so be killed at below).
  std::set<std::string> names;
  for (const Step& step : steps) names.insert(step.name);
  for (const char* kind : {"openat", "write", "fsync", "close", "link", "rename", "unlink"}) {
    EXPECT_TRUE(names.count(kind)) << "no " << kind << " among the replacement's steps";
  }

  for (const Step& step : steps) {
    SCOPED_TRACE("killed at " + step.line);
    Scene scene;
    RunResult run =
        scene.ReplaceTraced(step.name + ":signal=SIGKILL:when=" + std::to_string(step.occurrence));
    // strace ends the way its program ended.
    EXPECT_TRUE(run.signal == SIGKILL || run.exit_status == 128 + SIGKILL)
        << run.exit_status << " " << run.signal << " " << run.out;
    std::string held = Holding(scene.program);
    EXPECT_TRUE(held == "old" || held == "new") << held;
    RunResult start = scene.Start();
    EXPECT_EQ(0, start.exit_status) << start.err;
    EXPECT_EQ("started\n", start.out);

    // What the killed run left behind does not stand in the next one's way.
    RunResult again = scene.ReplaceUntraced();
    EXPECT_EQ(0, again.exit_status) << again.out;
    EXPECT_EQ("new", Holding(scene.program));
    EXPECT_FALSE(Exists(scene.new_file));
    EXPECT_FALSE(Exists(scene.old_file));
  }
}

TEST(ReplacementCrashTest, FailedStepsAreReportedAndLeaveTheProgramWhole) {
  MemoryTempFolder memory;
  struct Case {
    const char* inject;
    // The reported error, with PROGRAM, NEW, OLD and FOLDER standing for the paths.
    std::string err;
    std::string program_holds;
  };
  const Case cases[] = {
      {"write:error=ENOSPC:when=1", "err: write NEW: No space left on device", "old"},
      {"write:error=EIO:when=1", "err: write NEW: Input/output error", "old"},
      {"fsync:error=EIO:when=1", "err: fsync NEW: Input/output error", "old"},
      {"close:error=EIO:when=1", "err: close NEW: Input/output error", "old"},
      {"link:error=EACCES:when=1", "err: link PROGRAM OLD: Permission denied", "old"},
      {"rename:error=EACCES", "err: rename NEW PROGRAM: Permission denied", "old"},
      {"rename:error=EIO", "err: rename NEW PROGRAM: Input/output error", "old"},
      // The folder could not be made durable after the new image moved in:
      // the old image is put back.
      {"fsync:error=EIO:when=2", "err: fsync FOLDER: Input/output error", "old"},
      // A file system without hard links: the old image is copied aside instead.
      {"link:error=EPERM:when=1", "err: ", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    Scene scene;
    std::string err = c.err;
    for (auto [word, path] : {std::pair<std::string, std::string>{"FOLDER", scene.folder},
                              {"PROGRAM", scene.program},
                              {"NEW", scene.new_file},
                              {"OLD", scene.old_file}}) {
      for (size_t at; (at = err.find(word)) != std::string::npos;)
        err.replace(at, word.size(), path);
    }
    RunResult run = scene.ReplaceTraced(c.inject);
    EXPECT_EQ(err + "\nrollback_err: \n", run.out) << ReadFileOrEmpty(scene.trace_file);
    EXPECT_EQ(c.program_holds == "new" ? 0 : 1, run.exit_status);
    EXPECT_EQ(c.program_holds, Holding(scene.program));
    EXPECT_EQ(0755u, testing_support::ModeBitsOf(scene.program));
    EXPECT_FALSE(Exists(scene.new_file));
    EXPECT_FALSE(Exists(scene.old_file));
    EXPECT_EQ("started\n", scene.Start().out);
  }
}

// The disk stops the way a power cut would, at once after the replacement
// returns (tests/programs/power_cut_replace.cc): only what the program's own
// syncs made durable is there.
TEST(ReplacementPowerCutTest, ProgramIsWholeAfterTheDiskStopsSoonAfterSuccess) {
  ScopedTempDir dir;
  const std::string disk = dir.path() + "/disk.img";
  const std::string mnt = dir.path() + "/mnt";
  const std::string old_file = dir.path() + "/old-image";
  const std::string image_file = dir.path() + "/image";
  const std::string found_file = dir.path() + "/found";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  WriteFileOrDie(old_file, TheImages().old_image);
  WriteFileOrDie(image_file, TheImages().new_image);
  RunOptions mkfs;
  mkfs.program = "/usr/sbin/mkfs.ext4";
  mkfs.args = {"-q", "-F", disk, "64M"};
  RunResult made = testing_support::Run(mkfs);
  ASSERT_EQ(0, made.exit_status) << made.err;

  RunResult child = testing_support::RunTestProgram(
      "power_cut_replace", {disk, mnt, old_file, image_file, found_file, ZEL_REPLACE_HELPER});
  if (child.out.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.out;
  ASSERT_EQ(0, child.exit_status) << child.err;
  EXPECT_EQ("replacement status 0\nprogram of " + std::to_string(TheImages().new_image.size()) +
                " bytes\n",
            child.out);
  EXPECT_TRUE(ReadFileOrEmpty(found_file) == TheImages().new_image);
}

}  // namespace
