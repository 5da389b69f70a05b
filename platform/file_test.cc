#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/os.h"
#include "tests/processes.h"
#include "tests/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

TEST(FileTest, ARunningProgramsFileIsNeitherOverwrittenNorRemoved) {
  ScopedTempDir dir;
  dir.Enter();
  fs::copy_file("/bin/sleep", "prog");
  fs::permissions("prog", fs::perms(0755));
  std::string before = ReadFileOrEmpty("prog");
  ASSERT_TRUE(StartProgram("./prog", {"30"}).ok());
  std::vector<int> pids = testing_support::WaitForProcessesRunning("prog", seconds(5));
  ASSERT_EQ(1u, pids.size());

  auto [file, open_err] = File::OpenForWriting("./prog", 0666);
  EXPECT_EQ("open ./prog: Text file busy", open_err.message());
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ("remove ./prog: Text file busy", RemoveFile("./prog").message());
  EXPECT_EQ(before, ReadFileOrEmpty("prog"));

  ASSERT_TRUE(testing_support::KillAndWaitUntilGone(pids[0], seconds(5)));
  EXPECT_TRUE(File::OpenForWriting("./prog", 0666).err.ok());
  EXPECT_EQ("", ReadFileOrEmpty("prog"));
  EXPECT_TRUE(RemoveFile("./prog").ok());
  EXPECT_FALSE(fs::exists("prog"));
}

TEST(FileTest, CopyDataCopiesEveryByteFromThePosition) {
  ScopedTempDir dir;
  dir.Enter();
  std::string data = testing_support::PatternBytes((3 << 20) + 17);
  WriteFileOrDie("source", data);
  WriteFileOrDie("destination", std::string(5 << 20, 'x'));

  auto [in, in_err] = File::OpenForReading("source");
  ASSERT_TRUE(in_err.ok());
  char head[17];
  ASSERT_EQ(17u, in.Read(head, sizeof head).size);
  auto [out, out_err] = File::OpenForWriting("destination", 0666);
  ASSERT_TRUE(out_err.ok());
  ASSERT_TRUE(CopyData(in, out).ok());
  ASSERT_TRUE(out.Close().ok());
  EXPECT_TRUE(ReadFileOrEmpty("destination") == data.substr(17));
}

TEST(FileTest, CopyDataReportsTheFailingWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("source", testing_support::PatternBytes(100000));
  auto [in, in_err] = File::OpenForReading("source");
  auto [out, out_err] = File::OpenForWriting("/dev/full", 0666);
  ASSERT_TRUE(in_err.ok() && out_err.ok());
  EXPECT_EQ("write /dev/full: No space left on device", CopyData(in, out).message());
}

TEST(FileTest, OpenAndReadErrorsNameTheOperationAndPath) {
  ScopedTempDir dir;
  dir.Enter();
  fs::create_directory("folder");
  EXPECT_EQ("open missing: No such file or directory", ReadFile("missing").err.message());
  EXPECT_EQ("read folder: Is a directory", ReadFile("folder").err.message());
  EXPECT_EQ("open no/such/file: No such file or directory",
            File::OpenForWriting("no/such/file", 0666).err.message());
  EXPECT_FALSE(fs::exists("no"));
  EXPECT_EQ("remove missing: No such file or directory", RemoveFile("missing").message());
}

TEST(FileTest, OpenForWritingCreatesWithTheModeLessTheMask) {
  ScopedTempDir dir;
  dir.Enter();
  mode_t old = umask(022);
  EXPECT_TRUE(File::OpenForWriting("created", 0666).err.ok());
  umask(old);
  EXPECT_EQ(0644u, testing_support::ModeBitsOf("created"));
}

TEST(FileTest, MakeFoldersCreatesParentsWithTheMode) {
  ScopedTempDir dir;
  dir.Enter();
  mode_t old = umask(022);
  EXPECT_TRUE(MakeFolders("a/b/c", 0750).ok());
  EXPECT_TRUE(MakeFolders("a/b/c/", 0750).ok());  // existing: no error
  umask(old);
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(0750u, testing_support::ModeBitsOf(folder)) << folder;
  }
  WriteFileOrDie("file", "x");
  EXPECT_EQ("mkdir file: Not a directory", MakeFolders("file", 0755).message());
  EXPECT_EQ("mkdir file: Not a directory", MakeFolders("file/sub", 0755).message());
  EXPECT_EQ("mkdir: No such file or directory", MakeFolders("", 0755).message());
}

}  // namespace
}  // namespace platform
