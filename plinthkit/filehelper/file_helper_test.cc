/*
 * Checks the file helper against its header's promises: a table of inputs and cleaned forms for
 * CleanPath, a few joins, and the file operations run inside a fresh temporary folder that each
 * test enters, so relative names like "missing" resolve there and the file system's error texts
 * can be compared byte for byte.
 */
#include "plinthkit/filehelper/file_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace plinthkit::filehelper {
namespace {

using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

TEST(CleanPathTest, CleansWithWindowsRulesAndGivesSlashes) {
  // The NUL row is built with an explicit length of 8 because a plain literal would end at the
  // NUL; it checks that the byte passes through unchanged.
  static const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./a", "a"},
      {".\\a\\.", "a"},
      {"a\\b\\c", "a/b/c"},
      {"a//b\\\\\\c", "a/b/c"},
      {"a/./b", "a/b"},
      // ".." removes the element before it ...
      {"a/b/../c", "a/c"},
      {"a\\b\\..\\..", "."},
      // ... stays at the start of a relative path, and is never removed later ...
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"..\\x\\y\\..\\..\\..", "../.."},
      // ... and is dropped right after the root.
      {"/../a", "/a"},
      {"\\..\\..\\a\\..\\b", "/b"},
      // A trailing separator comes back as exactly one "/".
      {"a/b/", "a/b/"},
      {"a\\b\\\\", "a/b/"},
      {"a/b/./", "a/b/"},
      {"a/..\\", "./"},
      {"/", "//"},
      // Drive letters.
      {"C:", "C:."},
      {"C:\\a", "C:/a"},
      {"c:/x/../y", "c:/y"},
      {"C:a\\b", "C:a/b"},
      {"C:\\..\\a", "C:/a"},
      {"C:\\", "C://"},
      {"1:\\a", "1:/a"},
      // Network shares: kept whole in front, even alone.
      {"\\\\server\\share\\x", "//server/share/x"},
      {"\\\\server\\share", "//server/share"},
      {"//server/share/../x", "//server/share/x"},
      {"//server//share", "/server/share"},
      {"\\\\.\\share\\x", "/share/x"},
      {"\\\\server\\.share\\x", "/server/.share/x"},
      // Six control characters become a backslash and a letter, the
      // backslash then a separator.
      {"dir\nname", "dir/nname"},
      {"dir\tname", "dir/tname"},
      {"dir\rname", "dir/rname"},
      {"dir\bname", "dir/bname"},
      {"dir\aname", "dir/aname"},
      {"dir\vname", "dir/vname"},
      {"\n", "/n"},
      {"a\n", "a/n"},
      {"a\t\n/", "a/t/n/"},
      // Other control characters pass through.
      {"dir\fname", "dir\fname"},
      {std::string("dir\0name", 8), std::string("dir\0name", 8)},
  };
  // The input is printed with each failure, since several rows hold control characters that do not
  // show in the expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, CleanPath(c.in)) << "input: \"" << c.in << "\"";
  }
}

// Joining cleans as well, so the folder's trailing "/" does not double and ".." climbs out of it:
// "a/b/" with ".." gives "a"; an empty folder leaves the name alone.
TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ("a/b/x_backup.gz", JoinPath("a/b/", "x_backup.gz"));
  EXPECT_EQ("x", JoinPath("", "x"));
  EXPECT_EQ("/x", JoinPath("/", "x"));
  EXPECT_EQ("C:/d/x", JoinPath("C:/d/", "x"));
  EXPECT_EQ("a", JoinPath("a/b/", ".."));
}

TEST(FileOperationsTest, AvailabilityAndInformation) {
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("file.bin", "12345");
  std::filesystem::create_directory("folder");

  EXPECT_TRUE(FileAvailabilityCheck("file.bin"));
  EXPECT_TRUE(FileAvailabilityCheck("folder"));
  EXPECT_FALSE(FileAvailabilityCheck("missing"));
  // A path that goes through a regular file fails its status query, so it counts as unavailable
  // just like a missing one.
  EXPECT_FALSE(FileAvailabilityCheck("file.bin/inside"));

  auto [info, err] = FileInfo("file.bin");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ("file.bin", info.name);
  EXPECT_EQ(5, info.size);
  EXPECT_FALSE(info.is_dir);

  auto folder = FileInfo("folder");
  ASSERT_TRUE(folder.err.ok());
  EXPECT_TRUE(folder.info.is_dir);

  // Errors come back in the file system's own form, operation, path and reason, with nothing
  // added.
  EXPECT_EQ("stat missing: No such file or directory", FileInfo("missing").err.message());
}

TEST(FileOperationsTest, RenameReplacesAndReportsErrors) {
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("old", "new content");
  WriteFileOrDie("target", "replaced");
  ASSERT_TRUE(RenameFile("old", "target").ok());
  EXPECT_EQ("new content", ReadFileOrEmpty("target"));
  EXPECT_FALSE(FileAvailabilityCheck("old"));

  // The first rename moved "old" away, so repeating it fails, and the message names both paths.
  EXPECT_EQ("rename old target: No such file or directory", RenameFile("old", "target").message());
}

TEST(FileOperationsTest, DeleteRemovesReadOnlyFilesAndEmptyFolders) {
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("readonly", "x");
  // Mode 0444 makes the file read-only; the delete below must still remove it.
  ASSERT_EQ(0, chmod("readonly", 0444));
  std::filesystem::create_directory("empty");
  WriteFileOrDie("full/inside", "x");

  EXPECT_TRUE(DeleteFile("readonly").ok());
  EXPECT_FALSE(FileAvailabilityCheck("readonly"));
  EXPECT_TRUE(DeleteFile("empty").ok());
  EXPECT_FALSE(FileAvailabilityCheck("empty"));

  EXPECT_EQ("remove missing: No such file or directory", DeleteFile("missing").message());
  // A folder with content is not removed, and its file stays, as the next check shows.
  EXPECT_EQ("remove full: Directory not empty", DeleteFile("full").message());
  EXPECT_TRUE(FileAvailabilityCheck("full/inside"));
}

TEST(FileOperationsTest, ReadGivesWholeContentOrTheError) {
  ScopedTempDir dir;
  dir.Enter();
  // 200000 bytes with a NUL in the middle: the whole content must come back, so reading may
  // neither stop at a NUL byte nor after a first part of the file.
  std::string content(200000, 'z');
  content[12345] = '\0';
  WriteFileOrDie("big", content);
  auto [bytes, err] = ReadFile("big");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(content, bytes);

  auto missing = ReadFile("missing");
  EXPECT_EQ("open missing: No such file or directory", missing.err.message());
  EXPECT_EQ("", missing.bytes);
  // Reading a folder is an error as well.
  EXPECT_FALSE(ReadFile(".").err.ok());
}

}  // namespace
}  // namespace plinthkit::filehelper
