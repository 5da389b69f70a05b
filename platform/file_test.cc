#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/gzip_reader.h"
#include "platform/os.h"
#include "platform/zip_reader.h"
#include "tests/hostile_peer.h"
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
  EXPECT_EQ("remove ./prog: Text file busy", RemoveFileUnlessRunning("./prog").message());
  EXPECT_EQ(before, ReadFileOrEmpty("prog"));

  ASSERT_TRUE(testing_support::KillAndWaitUntilGone(pids[0], seconds(5)));
  EXPECT_TRUE(File::OpenForWriting("./prog", 0666).err.ok());
  EXPECT_EQ("", ReadFileOrEmpty("prog"));
  EXPECT_TRUE(RemoveFileUnlessRunning("./prog").ok());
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
  EXPECT_EQ("remove missing: No such file or directory",
            RemoveFileUnlessRunning("missing").message());
}

// Fails the read of `path` that comes after `good_reads` successful ones.
class FailingRead : public FileFaults {
 public:
  FailingRead(std::string path, int good_reads) : path_(std::move(path)), left_(good_reads) {}
  int Before(FileOperation operation, const std::string& path) override {
    if (operation != FileOperation::kRead || path != path_) return 0;
    return left_-- > 0 ? 0 : EIO;
  }

 private:
  std::string path_;
  int left_;
};

// A read that fails part-way gives the error and no bytes: a caller never
// takes the front of a file for the whole of it.
TEST(FileTest, AReadErrorPartWayGivesNoBytes) {
  ScopedTempDir dir;
  dir.Enter();
  WriteFileOrDie("big", std::string(200000, 'b'));
  for (int good_reads : {0, 1, 2}) {
    FailingRead faults("big", good_reads);
    SetFileFaults(&faults);
    auto [bytes, err] = ReadFile("big");
    SetFileFaults(nullptr);
    EXPECT_EQ("read big: Input/output error", err.message()) << good_reads;
    EXPECT_EQ(0u, bytes.size()) << good_reads;
  }
  EXPECT_TRUE(ReadFile("big").bytes == std::string(200000, 'b'));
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

// A name is walked once, part by part: a name of 32,000 parts (an archive's
// folder entry from the network) costs no memory beyond one copy of it, and
// one longer than any system call takes is refused before anything is made.
TEST(FileTest, MakeFoldersRefusesANameBeyondThePathLimitWithoutGrowing) {
  ScopedTempDir dir;
  dir.Enter();
  std::string deep = "sbUpdate/";
  for (int i = 0; i < 32000; ++i) deep += "d/";
  testing_support::ResetPeakResident();
  const size_t before = testing_support::PeakResidentBytes();
  Error err = MakeFolders(deep, 0755);
  EXPECT_LT(testing_support::PeakResidentBytes(), before + (50u << 20));
  EXPECT_EQ("mkdir " + deep.substr(0, 64) + "... (64009 bytes): File name too long", err.message());
  EXPECT_FALSE(fs::exists("sbUpdate"));

  // Just below the limit, every part is made.
  std::string long_name = "l";
  while (long_name.size() + 2 < PATH_MAX - 1) long_name += "/l";
  EXPECT_TRUE(MakeFolders(long_name, 0755).ok());
  EXPECT_TRUE(fs::is_directory(long_name));
  EXPECT_TRUE(MakeFolders("a//b///c/", 0755).ok());
  EXPECT_TRUE(fs::is_directory("a/b/c"));
}

// Every reader of whole files in the platform layer takes regular files only:
// a FIFO blocks the open and a device never ends, and each would hold the
// caller (and the artifact lock) for ever. Both fail at once instead.
TEST(FileTest, FifosAndDevicesAreFilesThatCannotBeRead) {
  ScopedTempDir dir;
  dir.Enter();
  ASSERT_EQ(0, mkfifo("fifo", 0644));
  fs::create_symlink("/dev/zero", "zero-link");
  const std::vector<std::string> paths = {"/dev/zero", "fifo", "zero-link", "/dev/null"};
  const std::vector<std::pair<const char*, std::function<Error(const std::string&)>>> readers = {
      {"File::OpenForReading", [](const std::string& p) { return File::OpenForReading(p).err; }},
      {"ReadFile", [](const std::string& p) { return ReadFile(p).err; }},
      {"GzipReader::OpenFile", [](const std::string& p) { return GzipReader::OpenFile(p).err; }},
      {"ZipReader::Open", [](const std::string& p) { return ZipReader::Open(p).err; }},
  };
  for (const auto& [reader, read] : readers) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(reader) + " " + path);
      EXPECT_EQ("open " + path + ": not a regular file", read(path).message());
    }
  }
  // A regular file reads as ever, also through a link.
  WriteFileOrDie("plain", "bytes");
  fs::create_symlink("plain", "plain-link");
  EXPECT_EQ("bytes", ReadFile("plain-link").bytes);
}

// A FIFO as the target of a write takes what its buffer holds and then
// refuses more, instead of waiting for a reader that never comes.
// File times are seconds in 64 bits and a download may set any four-digit
// year; the status's nanosecond clock holds 1677-2262 only, so a time beyond
// it reads as the clock's nearest end instead of overflowing.
TEST(FileTest, StatusOfAFileTimeBeyondTheClockIsItsNearestEnd) {
  ScopedTempDir dir;
  dir.Enter();
  using Clock = std::chrono::system_clock;
  struct {
    int64_t seconds;
    Clock::time_point read;
  } cases[] = {
      {1704164645, Clock::from_time_t(1704164645)},
      {253402300799, Clock::time_point::max()},  // 9999, or the file system's last second
      {-11676096000, Clock::time_point::min()},  // 1600, or the file system's first second
  };
  for (const auto& c : cases) {
    WriteFileOrDie("file", "x");
    ASSERT_TRUE(SetFileTimes("file", std::chrono::sys_seconds(seconds(c.seconds)),
                             std::chrono::sys_seconds(seconds(c.seconds)))
                    .ok());
    struct stat st;
    ASSERT_EQ(0, stat("file", &st));
    auto [status, err] = StatFile("file");
    ASSERT_TRUE(err.ok()) << err.message();
    // A file system that cannot go beyond the clock's range stores less.
    bool beyond = st.st_mtim.tv_sec > 9223372036 || st.st_mtim.tv_sec < -9223372036;
    if (beyond || c.seconds == 1704164645) {
      EXPECT_TRUE(c.read == status.modification_time) << c.seconds;
    }
  }
}

TEST(FileTest, WritingIntoAFifoFailsInsteadOfWaiting) {
  ScopedTempDir dir;
  dir.Enter();
  ASSERT_EQ(0, mkfifo("fifo", 0644));
  WriteFileOrDie("source", std::string(4 << 20, 'x'));
  auto [in, in_err] = File::OpenForReading("source");
  ASSERT_TRUE(in_err.ok());
  auto [out, out_err] = File::OpenForWriting("fifo", 0666);
  ASSERT_TRUE(out_err.ok()) << out_err.message();
  EXPECT_EQ("write fifo: Resource temporarily unavailable", CopyData(in, out).message());
}

}  // namespace
}  // namespace platform
