#include "platform/replacer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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

// lstat counts a folder or a dangling symbolic link as present, so the tests can show that the
// ".new" and ".old" names are fully gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Renames rather than deletes, so the file's bytes stay in the scratch folder while the original
// path becomes empty.
void MoveAway(const std::string& path) {
  ASSERT_EQ(0, rename(path.c_str(), (path + ".gone").c_str()));
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with 0755.
unsigned ModeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// A stand-in for the running executable in a scratch folder.
struct Installed {
  ScopedTempDir dir;
  std::string exe = dir.path() + "/ZEL_Server.exe";
  // The names the replacer is expected to derive: "." + the file name + ".new" or ".old", in the
  // executable's own folder.
  std::string new_file = dir.path() + "/.ZEL_Server.exe.new";
  std::string old_file = dir.path() + "/.ZEL_Server.exe.old";
  // Every test starts from this known content, so "old image" at the executable's path proves it
  // was left alone or put back.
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
  // Precheck creates and then deletes the ".new" file; success leaves neither that name nor a
  // changed executable.
  EXPECT_FALSE(Exists(installed.new_file));
  EXPECT_EQ("old image", ReadFileOrEmpty(installed.exe));
}

TEST(ReplacerTest, PrecheckFailsWhereTheNewFileCannotBeCreated) {
  ScopedTempDir dir;
  // The "folder" of this executable is a plain file, so nothing can be made in it.
  std::string not_a_folder = dir.path() + "/file";
  WriteFileOrDie(not_a_folder, "");
  ExecutableReplacer replacer(PathResult{not_a_folder + "/ZEL_Server.exe", Error()});
  // The failure comes from creating the ".new" file, so the message names the "open" step and that
  // path, with ENOTDIR's text.
  EXPECT_EQ("open " + not_a_folder + "/.ZEL_Server.exe.new: Not a directory",
            replacer.Precheck().message());
}

TEST(ReplacerTest, LookupErrorIsEveryOperationsError) {
  Error lookup("readlink /proc/self/exe: No such file or directory");
  // With a lookup error and an empty path, each operation returns the lookup error's message
  // unchanged, and Replace leaves rollback_err empty.
  ExecutableReplacer replacer(PathResult{"", lookup});
  EXPECT_EQ(lookup.message(), replacer.Precheck().message());
  ExecutableReplacer::ReplaceResult replaced = replacer.Replace(std::string_view("x"));
  EXPECT_EQ(lookup.message(), replaced.err.message());
  EXPECT_TRUE(replaced.rollback_err.ok());
  EXPECT_EQ(lookup.message(), replacer.OpenTarget().err.message());
}

TEST(ReplacerTest, ReplacementPutsTheNewImageInPlace) {
  Installed installed;
  // A leftover ".old" from an interrupted run, which step 2 of the replacement must delete.
  WriteFileOrDie(installed.old_file, "left from an earlier replacement");
  // umask 022 clears only the group and other write bits, so the 0755 asked for at creation stays
  // 0755 whatever mask the caller had; the old mask is restored right after.
  mode_t mask = umask(022);
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  // 20 bytes: "new image" (9), a NUL (1), "with a NUL" (10); the explicit length keeps the NUL, so
  // the check shows the stream overload reads past it.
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
  // A folder at the ".new" name makes step 1 fail with EISDIR, so the replacement stops there and
  // no ".old" name ever appears.
  ASSERT_EQ(0, mkdir(installed.new_file.c_str(), 0755));
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  ExecutableReplacer::ReplaceResult result = replacer.Replace(std::string_view("new image"));
  EXPECT_EQ("open " + installed.new_file + ": Is a directory", result.err.message());
  EXPECT_TRUE(result.rollback_err.ok());
  EXPECT_EQ("old image", ReadFileOrEmpty(installed.exe));
  EXPECT_FALSE(Exists(installed.old_file));
}

// Each case changes the disk just before one step of the replacement, or
// refuses renames, and says what the three files hold afterwards.
TEST(ReplacerTest, FailedMovesAreReportedAndRolledBack) {
  struct Case {
    const char* name;
    std::function<void(const Installed&, DisruptingFileSystem&)> disturb;
    std::function<std::string(const Installed&)> err, rollback_err;
    // What the three files hold afterwards ("" when absent).
    std::string exe, new_file, old_file;
    int renames;
  };
  Case cases[] = {
      {"the executable vanishes before it is kept aside: nothing moves, no new file stays",
       [](const Installed& i, DisruptingFileSystem& fs) {
         // Moving the executable away just before step 3 makes the link fail; the ".new" written
         // in step 1 must then be deleted, and no rename is attempted.
         fs.before_keep_aside = [&i = i] { MoveAway(i.exe); };
       },
       [](const Installed& i) {
         return "link " + i.exe + " " + i.old_file + ": No such file or directory";
       },
       [](const Installed&) { return ""; }, "", "", "", 0},
      {"the new file vanishes before it moves in: the executable never left its path",
       [](const Installed& i, DisruptingFileSystem& fs) {
         // The hook gets the rename's number; n == 1 is the move of ".new" over the executable.
         // The link kept the executable at its path throughout, so no roll-back rename follows
         // (one rename) and ".old" is deleted.
         fs.before_rename = [&i = i](int n) {
           if (n == 1) {
             ASSERT_EQ(0, unlink(i.new_file.c_str()));
           }
         };
       },
       [](const Installed& i) {
         return "rename " + i.new_file + " " + i.exe + ": No such file or directory";
       },
       [](const Installed&) { return ""; }, "old image", "", "", 1},
      {"every rename is refused: the executable never left its path",
       [](const Installed&, DisruptingFileSystem& fs) {
         // Every rename would fail with EIO, a roll-back's included; only one is counted because
         // the executable still holds the old image, so no roll-back is tried.
         fs.refuse_rename = [](const std::string& from, const std::string& to) {
           return OsError("rename", from + " " + to, EIO);
         };
       },
       [](const Installed& i) {
         return "rename " + i.new_file + " " + i.exe + ": Input/output error";
       },
       [](const Installed&) { return ""; }, "old image", "", "", 1},
      {"the executable and the new file vanish: the old image is put back",
       [](const Installed& i, DisruptingFileSystem& fs) {
         fs.before_rename = [&i = i](int n) {
           if (n != 1) return;
           // Emptying the executable's path before the move-in forces a roll-back: the second
           // rename moves ".old" back, so the old image reappears and ".old" is gone.
           MoveAway(i.exe);
           ASSERT_EQ(0, unlink(i.new_file.c_str()));
         };
       },
       [](const Installed& i) {
         return "rename " + i.new_file + " " + i.exe + ": No such file or directory";
       },
       [](const Installed&) { return ""; }, "old image", "", "", 2},
      {"a folder takes the executable's place: the old image stays as the old file",
       [](const Installed& i, DisruptingFileSystem& fs) {
         fs.before_rename = [&i = i](int n) {
           if (n != 1) return;
           // A non-empty folder at the executable's path makes both the move-in and the roll-back
           // rename fail with EISDIR; with the roll-back failed, ".new" and ".old" stay as they
           // are.
           ASSERT_EQ(0, unlink(i.exe.c_str()));
           ASSERT_EQ(0, mkdir(i.exe.c_str(), 0755));
           WriteFileOrDie(i.exe + "/inside", "");
         };
       },
       [](const Installed& i) { return "rename " + i.new_file + " " + i.exe + ": Is a directory"; },
       [](const Installed& i) { return "rename " + i.old_file + " " + i.exe + ": Is a directory"; },
       "", "new image", "old image", 2},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh install and file system, so hooks and rename counts never carry over
    // between cases.
    Installed installed;
    DisruptingFileSystem fs;
    c.disturb(installed, fs);
    ExecutableReplacer replacer(PathResult{installed.exe, Error()}, fs);
    ExecutableReplacer::ReplaceResult result = replacer.Replace(std::string_view("new image"));
    EXPECT_EQ(c.err(installed), result.err.message()) << c.name;
    EXPECT_EQ(c.rollback_err(installed), result.rollback_err.message()) << c.name;
    EXPECT_EQ(c.exe, ReadFileOrEmpty(installed.exe)) << c.name;
    EXPECT_EQ(c.new_file, ReadFileOrEmpty(installed.new_file)) << c.name;
    EXPECT_EQ(c.old_file, ReadFileOrEmpty(installed.old_file)) << c.name;
    // Failed renames are counted too, which tells a tried roll-back (2) from none (1).
    EXPECT_EQ(c.renames, fs.renames) << c.name;
  }
}

TEST(ReplacerTest, AKeptAsideImageGoesOnlyWhileTheExecutablesPathHoldsAProgram) {
  // The running test binary's own bytes serve as a program built for this machine.
  const std::string program = ReadFileOrEmpty("/proc/self/exe");
  struct Case {
    const char* name;
    const char* at_path;  // nullptr: nothing at the executable's path
    bool removed;
  } cases[] = {
      {"a program at the path", "program", true},
      {"a script at the path", "#!/bin/sh\n", false},
      {"nothing at the path", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    // Installed always writes "old image", so the path is emptied first and refilled per case.
    unlink(installed.exe.c_str());
    if (c.at_path) {
      // A "#!" script or an empty path is not a program for this machine, so ".old" may be the
      // only whole image and must survive.
      WriteFileOrDie(installed.exe, std::string(c.at_path) == "program" ? program : c.at_path);
    }
    WriteFileOrDie(installed.old_file, "the previous image");
    ExecutableReplacer(PathResult{installed.exe, Error()}).RemoveKeptAsideImage();
    EXPECT_EQ(!c.removed, Exists(installed.old_file));
  }
}

TEST(ReplacerTest, OpenTargetHoldsTheExecutable) {
  Installed installed;
  ExecutableReplacer replacer(PathResult{installed.exe, Error()});
  ExecutableReplacer::HeldResult held = replacer.OpenTarget();
  EXPECT_TRUE(held.err.ok());
  // A missing path reports the open step with ENOENT's text instead of a handle.
  EXPECT_NE(nullptr, held.file);
  ExecutableReplacer missing(PathResult{installed.dir.path() + "/gone", Error()});
  EXPECT_EQ("open " + installed.dir.path() + "/gone: No such file or directory",
            missing.OpenTarget().err.message());
}

}  // namespace
}  // namespace platform
