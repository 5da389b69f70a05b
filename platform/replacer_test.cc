#include "platform/replacer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/disrupting_file_system.h"
#include "tests/test_support.h"

namespace platform {
namespace {

using testing_support::DisruptingFileSystem;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// A stand-in for the running executable in a scratch folder.
struct Installed {
  ScopedTempDir dir;
  std::string exe = dir.path() + "/ZEL_Server.exe";
  std::string new_file = dir.path() + "/.ZEL_Server.exe.new";
  std::string old_file = dir.path() + "/.ZEL_Server.exe.old";
  Installed() { WriteFileOrDie(exe, "old image"); }
};

TEST(ReplacerTest, NamesItsFilesBesideTheExecutable) {
  ExecutableReplacer replacer(PathResult{"/opt/zel/ZEL_Server.exe", Error()});
  EXPECT_EQ("/opt/zel/.ZEL_Server.exe.new", replacer.new_path());
  EXPECT_EQ("/opt/zel/.ZEL_Server.exe.old", replacer.old_path());
}

TEST(ReplacerTest, PrecheckLeavesNothingBehind) {
  Installed installed;
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  EXPECT_TRUE(replacer.Precheck().ok());
  EXPECT_FALSE(Exists(installed.new_file));
  EXPECT_EQ("old image", ReadFileOrEmpty(installed.exe));
}

TEST(ReplacerTest, PrecheckFailsWhereTheNewFileCannotBeCreated) {
  ScopedTempDir dir;
  // The "folder" of this executable is a plain file, so nothing can be made in it.
  std::string not_a_folder = dir.path() + "/file";
  WriteFileOrDie(not_a_folder, "");
  ExecutableReplacer replacer(PathResult{not_a_folder + "/ZEL_Server.exe", Error()});
  EXPECT_EQ("open " + not_a_folder + "/.ZEL_Server.exe.new: Not a directory",
            replacer.Precheck().message());
}

TEST(ReplacerTest, LookupErrorIsEveryOperationsError) {
  Error lookup("readlink /proc/self/exe: No such file or directory");
  ExecutableReplacer replacer(PathResult{"", lookup});
  EXPECT_EQ(lookup.message(), replacer.Precheck().message());
  ExecutableReplacer::ReplaceResult replaced = replacer.Replace(std::string_view("x"));
  EXPECT_EQ(lookup.message(), replaced.err.message());
  EXPECT_TRUE(replaced.rollback_err.ok());
  EXPECT_EQ(lookup.message(), replacer.OpenTarget().err.message());
}

TEST(ReplacerTest, ReplacementPutsTheNewImageInPlace) {
  Installed installed;
  WriteFileOrDie(installed.old_file, "left from an earlier replacement");
  mode_t mask = umask(022);
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  std::istringstream image(std::string("new image\0with a NUL", 20));
  ExecutableReplacer::ReplaceResult result = replacer.Replace(image);
  umask(mask);
  EXPECT_TRUE(result.err.ok()) << result.err.message();
  EXPECT_TRUE(result.rollback_err.ok());
  EXPECT_EQ(std::string("new image\0with a NUL", 20), ReadFileOrEmpty(installed.exe));
  EXPECT_EQ(0755u, ModeOf(installed.exe));
  EXPECT_FALSE(Exists(installed.new_file));
  EXPECT_FALSE(Exists(installed.old_file));
}

TEST(ReplacerTest, ExecutableIsUntouchedWhenTheNewFileCannotBeWritten) {
  Installed installed;
  ASSERT_EQ(0, mkdir(installed.new_file.c_str(), 0755));
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  ExecutableReplacer::ReplaceResult result = replacer.Replace(std::string_view("new image"));
  EXPECT_EQ("open " + installed.new_file + ": Is a directory", result.err.message());
  EXPECT_TRUE(result.rollback_err.ok());
  EXPECT_EQ("old image", ReadFileOrEmpty(installed.exe));
  EXPECT_FALSE(Exists(installed.old_file));
}

TEST(ReplacerTest, ExecutableThatCannotBeMovedAsideStaysInPlace) {
  Installed installed;
  DisruptingFileSystem fs;
  // The executable disappears just before it is moved aside.
  fs.before_rename = [&](int n) {
    if (n == 1) {
      ASSERT_EQ(0, rename(installed.exe.c_str(), (installed.exe + ".elsewhere").c_str()));
    }
  };
  ExecutableReplacer replacer(PathResult{installed.exe, Error()}, fs);
  ExecutableReplacer::ReplaceResult result = replacer.Replace(std::string_view("new image"));
  EXPECT_EQ("rename " + installed.exe + " " + installed.old_file + ": No such file or directory",
            result.err.message());
  EXPECT_TRUE(result.rollback_err.ok());
  EXPECT_EQ(1, fs.renames);  // nothing else was moved
  EXPECT_EQ("new image", ReadFileOrEmpty(installed.new_file));
}

TEST(ReplacerTest, FailedMoveIntoPlaceIsRolledBack) {
  Installed installed;
  DisruptingFileSystem fs;
  // The new file vanishes after the executable has been moved aside.
  fs.before_rename = [&](int n) {
    if (n == 2) {
      ASSERT_EQ(0, unlink(installed.new_file.c_str()));
    }
  };
  ExecutableReplacer replacer(PathResult{installed.exe, Error()}, fs);
  ExecutableReplacer::ReplaceResult result = replacer.Replace(std::string_view("new image"));
  EXPECT_EQ("rename " + installed.new_file + " " + installed.exe + ": No such file or directory",
            result.err.message());
  EXPECT_TRUE(result.rollback_err.ok()) << result.rollback_err.message();
  EXPECT_EQ("old image", ReadFileOrEmpty(installed.exe));
  EXPECT_FALSE(Exists(installed.old_file));
}

TEST(ReplacerTest, FailedRollBackLeavesTheOldImageAsTheOldFile) {
  Installed installed;
  DisruptingFileSystem fs;
  // A folder with content takes the executable's place once it has moved aside.
  fs.before_rename = [&](int n) {
    if (n == 2) {
      ASSERT_EQ(0, mkdir(installed.exe.c_str(), 0755));
      WriteFileOrDie(installed.exe + "/inside", "");
    }
  };
  ExecutableReplacer replacer(PathResult{installed.exe, Error()}, fs);
  ExecutableReplacer::ReplaceResult result = replacer.Replace(std::string_view("new image"));
  EXPECT_EQ("rename " + installed.new_file + " " + installed.exe + ": Is a directory",
            result.err.message());
  EXPECT_EQ("rename " + installed.old_file + " " + installed.exe + ": Is a directory",
            result.rollback_err.message());
  EXPECT_EQ("old image", ReadFileOrEmpty(installed.old_file));
  EXPECT_EQ("new image", ReadFileOrEmpty(installed.new_file));
}

TEST(ReplacerTest, OpenTargetHoldsTheExecutable) {
  Installed installed;
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  ExecutableReplacer::HeldResult held = replacer.OpenTarget();
  EXPECT_TRUE(held.err.ok());
  EXPECT_NE(nullptr, held.file);
  ExecutableReplacer missing(PathResult{installed.dir.path() + "/gone", Error()});
  EXPECT_EQ("open " + installed.dir.path() + "/gone: No such file or directory",
            missing.OpenTarget().err.message());
}

}  // namespace
}  // namespace platform
