#include "updater/utilities/file_services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/log_lines.h"
#include "tests/test_support.h"

namespace updater::utilities {
namespace {

namespace fs = std::filesystem;
using testing_support::LoggedValues;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

constexpr char kLog[] = "logs/updater.log";

// Sets or clears the immutable attribute, which stops even root; false when
// the file system or the user cannot.
bool SetImmutable(const std::string& path, bool on) {
  testing_support::RunOptions chattr;
  chattr.program = "/usr/bin/chattr";
  chattr.args = {on ? "+i" : "-i", path};
  return testing_support::Run(chattr).exit_status == 0;
}

TEST(ChangeFilePermissionsTest, PreparesFoldersAndReportsOnlyAFailedModeChange) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  mode_t old = umask(022);
  fs::create_directory("existing");
  fs::permissions("existing", fs::perms(0700));
  // A folder in which nothing can be made: not writable for a user,
  // immutable for root.
  fs::create_directory("frozen");
  bool root = geteuid() == 0;
  if (root && !SetImmutable("frozen", true)) GTEST_SKIP() << "no chattr +i";
  if (!root) fs::permissions("frozen", fs::perms(0555));
  struct Case {
    const char* folder;
    bool exists_after;
  } cases[] = {
      {"./metabase/ro/downloads", true},
      {"existing", true},
      {"frozen/sub", false},  // missing, and the creation fails: not reported
  };
  for (const Case& c : cases) {
    auto [ok, err] = ChangeFilePermissions(c.folder);
    EXPECT_TRUE(ok) << c.folder;
    EXPECT_TRUE(err.ok()) << c.folder << ": " << err.message();
    EXPECT_EQ(c.exists_after, fs::is_directory(c.folder)) << c.folder;
    if (c.exists_after) {
      EXPECT_EQ(0755u, testing_support::ModeBitsOf(c.folder)) << c.folder;
    }
  }
  if (root) SetImmutable("frozen", false);
  umask(old);
  EXPECT_TRUE(LoggedValues(kLog, "ERROR").empty());
}

TEST(ChangeFilePermissionsTest, AFailedModeChangeIsLoggedAndReturned) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  fs::create_directory("locked");
  // A folder whose mode cannot change: not ours for a user, immutable for root.
  bool root = geteuid() == 0;
  std::string locked = root ? "locked" : "/";
  if (root && !SetImmutable(locked, true)) GTEST_SKIP() << "no chattr +i";
  WriteFileOrDie("file", "x");
  fs::create_directory_symlink("file", "link-to-file");
  fs::create_directory_symlink("self-loop", "self-loop");
  // Only a path that does not exist is made; a path that cannot be looked up
  // for another reason is opened up like an existing folder, which fails.
  struct Case {
    std::string folder;
    std::string error;
  } cases[] = {
      {locked, "chmod " + locked + ": Operation not permitted"},
      {"file/sub", "chmod file/sub: Not a directory"},
      {"./file/a/b", "chmod ./file/a/b: Not a directory"},
      {"link-to-file/sub", "chmod link-to-file/sub: Not a directory"},
      {"self-loop/sub", "chmod self-loop/sub: Too many levels of symbolic links"},
  };
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto [ok, err] = ChangeFilePermissions(c.folder);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.error, err.message());
    logged.push_back("ChangeFilePermissions() Ended With err :  " + c.error);
  }
  if (root) SetImmutable(locked, false);
  EXPECT_EQ(logged, LoggedValues(kLog, "ERROR"));
  EXPECT_TRUE(fs::is_regular_file("file"));
}

TEST(RemoveContentsTest, EmptiesTheFolderAndKeepsIt) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  WriteFileOrDie("web/ZEL/lf/index.html", "x");
  WriteFileOrDie("web/top.txt", "y");
  fs::create_directories("web/empty");
  fs::create_symlink("../outside.txt", "web/link");
  WriteFileOrDie("outside.txt", "kept");

  EXPECT_TRUE(RemoveContents("web").ok());
  EXPECT_TRUE(fs::is_directory("web"));
  EXPECT_TRUE(fs::is_empty("web"));
  EXPECT_EQ("kept", ReadFileOrEmpty("outside.txt"));  // links are removed, not followed
  EXPECT_TRUE(RemoveContents("web").ok());            // an empty folder is no error
  EXPECT_TRUE(LoggedValues(kLog, "ERROR").empty());
  EXPECT_EQ(
      (std::vector<std::string>{"RemoveContents() Started:   web", "RemoveContents() Ended:  ",
                                "RemoveContents() Started:   web", "RemoveContents() Ended:  "}),
      LoggedValues(kLog, "DEBUG"));
}

TEST(RemoveContentsTest, AMissingFolderGivesTheOpenErrorAndIsNotCreated) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  EXPECT_EQ("open missing: No such file or directory", RemoveContents("missing").message());
  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_EQ((std::vector<std::string>{"RemoveContents() error:   open missing: No such file or "
                                      "directory"}),
            LoggedValues(kLog, "ERROR"));
}

TEST(RemoveContentsTest, StopsAtTheFirstFailure) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  WriteFileOrDie("folder/locked/inner.txt", "x");
  // A file that cannot be removed: for a user, in a folder without write
  // permission; root needs the immutable attribute.
  bool root = geteuid() == 0;
  if (root && !SetImmutable("folder/locked/inner.txt", true)) GTEST_SKIP() << "no chattr +i";
  if (!root) fs::permissions("folder/locked", fs::perms(0555));

  Error err = RemoveContents("folder");

  if (root) SetImmutable("folder/locked/inner.txt", false);
  if (!root) fs::permissions("folder/locked", fs::perms(0755));
  std::string why = root ? "Operation not permitted" : "Permission denied";
  EXPECT_EQ("remove folder/locked: " + why, err.message());
  EXPECT_TRUE(fs::exists("folder/locked/inner.txt"));
  EXPECT_EQ((std::vector<std::string>{"RemoveContents() error:   remove folder/locked: " + why}),
            LoggedValues(kLog, "ERROR"));
}

TEST(CopyFileTest, CopiesExactlyTheSourceBytesAndItsPermissionBits) {
  ScopedTempDir dir;
  dir.Enter();
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 11));
  WriteFileOrDie("source", data);
  fs::permissions("source", fs::perms(0750));
  WriteFileOrDie("destination", std::string((7 << 20), 'x'));  // longer: truncated

  EXPECT_TRUE(CopyFile("source", "destination").ok());
  EXPECT_TRUE(ReadFileOrEmpty("destination") == data);
  EXPECT_EQ(0750u, testing_support::ModeBitsOf("destination"));
}

TEST(CopyFileTest, OpenFailuresAreReturnedAndLeaveTheDestinationAlone) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  WriteFileOrDie("destination", "old bytes");
  WriteFileOrDie("source", "new bytes");
  EXPECT_EQ("open missing: No such file or directory",
            CopyFile("missing", "destination").message());
  EXPECT_EQ("old bytes", ReadFileOrEmpty("destination"));
  EXPECT_EQ("open no/folder/file: No such file or directory",
            CopyFile("source", "no/folder/file").message());
  EXPECT_FALSE(fs::exists("no"));
  EXPECT_TRUE(LoggedValues(kLog, "ERROR").empty());
  EXPECT_EQ((std::vector<std::string>{
                "CopyFile() Started  Source: missing Destination:  destination",
                "CopyFile() Started  Source: source Destination:  no/folder/file",
            }),
            LoggedValues(kLog, "DEBUG"));
}

TEST(CopyFileTest, AFailedCopyKeepsTheBytesWrittenAndIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  WriteFileOrDie("source", "bytes");
  EXPECT_EQ("write /dev/full: No space left on device", CopyFile("source", "/dev/full").message());
  std::vector<std::string> debug = LoggedValues(kLog, "DEBUG");
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ("CopyFile() Ended  ", debug.back());
}

}  // namespace
}  // namespace updater::utilities
