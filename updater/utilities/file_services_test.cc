#include "updater/utilities/file_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "tests/file_system_limits.h"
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

// A copy killed part-way leaves its staged file (".NAME.XXXXXX.tmp") beside
// the destination; the next copy to that destination removes it, and only it.
TEST(CopyFileTest, AStagedFileLeftByAKilledCopyIsRemovedByTheNextCopy) {
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("source", "new launcher");
  fs::create_directory("framework");
  const std::vector<std::string> left = {"framework/.ZELLauncher.exe.a1B2c3.tmp",
                                         "framework/.ZELLauncher.exe.Zz9Yy8.tmp"};
  const std::vector<std::string> kept = {
      "framework/.ZELLauncher.exe.tmp",         // not a staged name
      "framework/.ZELLauncher.exe.a1B2c.tmp",   // five characters
      "framework/ZELLauncher.exe.a1B2c3.tmp",   // no leading dot
      "framework/.ZEL.zip.a1B2c3.tmp",          // another destination's
      "framework/.ZELLauncher.exe.a1B2c3.tmpx"  // another ending
  };
  for (const auto& path : left) WriteFileOrDie(path, std::string(1 << 20, 'p'));
  for (const auto& path : kept) WriteFileOrDie(path, "keep");
  fs::create_directory("framework/.ZELLauncher.exe.Folder.tmp");  // not a file

  ASSERT_TRUE(CopyFile("source", "framework/ZELLauncher.exe").ok());
  EXPECT_EQ("new launcher", ReadFileOrEmpty("framework/ZELLauncher.exe"));
  for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_EQ("keep", ReadFileOrEmpty(path)) << path;
  EXPECT_TRUE(fs::is_directory("framework/.ZELLauncher.exe.Folder.tmp"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("framework")) ++entries;
  EXPECT_EQ(kept.size() + 2, entries);  // the kept ones, the folder and the copy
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

// The names of the entries of `folder`.
std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whatever step of the copy fails, the copy is reported as failed, the
// destination holds its previous copy (or stays missing) and the folder holds
// no partial file.
TEST(CopyFileTest, AFailedCopyLeavesThePreviousCopyOrNoneAndNoPartialFile) {
  using platform::FileOperation;
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);
  const std::string source = testing_support::PatternBytes((2 << 20) + 5);
  WriteFileOrDie("source", source);
  fs::create_directory("framework");
  const std::string destination = "framework/ZELLauncher.exe";
  struct {
    FileOperation operation;
    int error_number;
    std::string error;  // "" for the rename, whose staged name varies
  } cases[] = {
      {FileOperation::kCreate, ENOSPC, "open " + destination + ": No space left on device"},
      {FileOperation::kWrite, EIO, "write " + destination + ": Input/output error"},
      {FileOperation::kWrite, ENOSPC, "write " + destination + ": No space left on device"},
      {FileOperation::kSync, EIO, "sync " + destination + ": Input/output error"},
      {FileOperation::kClose, EIO, "close " + destination + ": Input/output error"},
      {FileOperation::kRename, EACCES, ""},
  };
  for (const auto& c : cases) {
    for (bool previous : {true, false}) {
      SCOPED_TRACE(c.error + (previous ? " over a previous copy" : " with none"));
      fs::remove(destination);
      if (previous) WriteFileOrDie(destination, "the previous copy");
      Error err;
      {
        testing_support::InjectedFault fault(c.operation, destination, c.error_number);
        err = CopyFile("source", destination);
      }
      ASSERT_FALSE(err.ok());
      if (c.error.empty()) {
        EXPECT_TRUE(err.message().starts_with("rename framework/.ZELLauncher.exe."))
            << err.message();
        EXPECT_TRUE(err.message().ends_with(" " + destination + ": Permission denied"))
            << err.message();
      } else {
        EXPECT_EQ(c.error, err.message());
      }
      if (previous) {
        EXPECT_EQ("the previous copy", ReadFileOrEmpty(destination));
        EXPECT_EQ(std::set<std::string>{"ZELLauncher.exe"}, NamesIn("framework"));
      } else {
        EXPECT_TRUE(NamesIn("framework").empty());
      }
      // A destination that cannot be opened ends the copy before its last line.
      EXPECT_EQ(c.operation != FileOperation::kCreate,
                LoggedValues(kLog, "DEBUG").back() == "CopyFile() Ended  ");
    }
  }
  // With nothing in the way the same copy succeeds.
  EXPECT_TRUE(CopyFile("source", destination).ok());
  EXPECT_TRUE(ReadFileOrEmpty(destination) == source);
  EXPECT_EQ(std::set<std::string>{"ZELLauncher.exe"}, NamesIn("framework"));
}

// A disk that fills up part-way through the copy: the previous copy stays
// whole, no cut copy is left, and once there is room the copy succeeds.
TEST(CopyFileTest, AFullDiskLeavesThePreviousCopyUntilThereIsRoom) {
  ScopedTempDir dir;
  dir.Enter();
  const std::string source = testing_support::PatternBytes(1 << 20);
  WriteFileOrDie("source", source);
  testing_support::SmallDisk disk(dir.path() + "/framework", 256 << 10);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  for (bool previous : {true, false}) {
    SCOPED_TRACE(previous ? "over a previous copy" : "with none");
    fs::remove("framework/ZEL.zip");
    if (previous) WriteFileOrDie("framework/ZEL.zip", "the previous copy");

    EXPECT_EQ("write framework/ZEL.zip: No space left on device",
              CopyFile("source", "framework/ZEL.zip").message());
    if (previous) {
      EXPECT_EQ("the previous copy", ReadFileOrEmpty("framework/ZEL.zip"));
      EXPECT_EQ(std::set<std::string>{"ZEL.zip"}, NamesIn("framework"));
    } else {
      EXPECT_TRUE(NamesIn("framework").empty());
    }
  }
  ASSERT_TRUE(disk.Resize(4 << 20));
  EXPECT_TRUE(CopyFile("source", "framework/ZEL.zip").ok());
  EXPECT_TRUE(ReadFileOrEmpty("framework/ZEL.zip") == source);
  EXPECT_EQ(std::set<std::string>{"ZEL.zip"}, NamesIn("framework"));
}

// A stale copy that its user may not write (read-only bits, the copier not
// root) is replaced whole; on a disk that refuses every change the failure is
// reported and the stale copy stays as it was, never cut.
TEST(CopyFileTest, AReadOnlyStaleCopyIsReplacedOrTheFailureReported) {
  ScopedTempDir dir;
  dir.Enter();
  testing_support::LogToFile(kLog);  // the child's standard output carries only its result
  const std::string source = testing_support::PatternBytes(300000);
  WriteFileOrDie("source", source);
  fs::permissions("source", fs::perms(0644));
  fs::create_directory("framework");
  WriteFileOrDie("framework/ZEL.zip", "a stale copy");
  fs::permissions("framework/ZEL.zip", fs::perms(0444));
  fs::permissions(dir.path(), fs::perms(0755));
  testing_support::GiveTo(dir.path(), testing_support::kNobodyId);

  testing_support::RunResult child =
      testing_support::RunAsNobody("updater_steps", {"copy", "source", "framework/ZEL.zip"});
  ASSERT_EQ(0, child.exit_status) << child.err;
  EXPECT_EQ("", child.out);
  EXPECT_TRUE(ReadFileOrEmpty("framework/ZEL.zip") == source);
  EXPECT_EQ(0644u, testing_support::ModeBitsOf("framework/ZEL.zip"));
  EXPECT_EQ(std::set<std::string>{"ZEL.zip"}, NamesIn("framework"));

  testing_support::SmallDisk disk(dir.path() + "/readonly", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  WriteFileOrDie("readonly/ZEL.zip", "a stale copy");
  ASSERT_TRUE(disk.SetReadOnly(true));
  EXPECT_EQ("open readonly/ZEL.zip: Read-only file system",
            CopyFile("source", "readonly/ZEL.zip").message());
  EXPECT_EQ("a stale copy", ReadFileOrEmpty("readonly/ZEL.zip"));
  EXPECT_EQ(std::set<std::string>{"ZEL.zip"}, NamesIn("readonly"));
}

}  // namespace
}  // namespace updater::utilities
