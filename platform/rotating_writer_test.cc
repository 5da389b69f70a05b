/*
 * Tests RotatedName's format and the RotatingWriter's behaviour: making folder and file with their
 * modes, when rotation happens at opening versus later, refusal of oversize lines, error texts and
 * retrying, undoing a line the disk cannot hold, a failed rename, lines from many threads across
 * rotations, and pruning by count and by age. The fixed clock kNow makes every rotated name
 * predictable, and the fixture's umask lets the mode checks be exact.
 */
#include "platform/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/file_system_limits.h"
#include "tests/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// 2024-05-06 07:08:09.123 UTC.
const system_clock::time_point kNow = sys_days(2024y / May / 6) + 7h + 8min + 9s + 123ms;

// Returns 0 for a missing path, which no test expects as a real mode.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names only, folders included, in sorted order.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class RotatingWriterTest : public testing::Test {
 protected:
  // umask 022 leaves the writer's 0744 and 0644 unchanged, so mode checks hold whatever mask the
  // test runner has. The "logs" folder does not exist yet.
  RotatingWriterTest() : log_(dir_.path() + "/logs/updater.log") { umask(022); }

  // Both limits are non-zero, so every writer made from these options starts the pruning thread.
  RotatingWriterOptions Options(int64_t max_bytes) {
    RotatingWriterOptions options;
    options.path = log_;
    options.max_bytes = max_bytes;
    options.max_backups = 100;
    options.max_age_days = 100;
    options.now = [] { return kNow; };
    return options;
  }

  std::string Rotated(system_clock::time_point when) { return RotatedName(log_, when); }

  ScopedTempDir dir_;
  std::string log_;
};

TEST(RotatedName, UtcTimeBetweenNameAndExtension) {
  // A zone whose offset is not whole hours would shift both hours and minutes if the local zone
  // leaked into the name.
  testing_support::ScopedTimeZone zone("Asia/Kolkata");  // the name ignores the local zone
  struct Case {
    const char* path;
    system_clock::time_point when;
    const char* want;
  } cases[] = {
      {"logs/updater.log", kNow, "logs/updater-2024-05-06T07-08-09.123.log"},
      {"logs/updater.log", sys_days(2025y / December / 31) + 23h + 59min + 59s + 999999us,
       "logs/updater-2025-12-31T23-59-59.999.log"},
      {"/var/x/updater.log", sys_days(2024y / January / 2),
       "/var/x/updater-2024-01-02T00-00-00.000.log"},
      {"updater.log", kNow, "updater-2024-05-06T07-08-09.123.log"},
      {"logs/updater", kNow, "logs/updater-2024-05-06T07-08-09.123"},
      {"logs/app.tar.gz", kNow, "logs/app.tar-2024-05-06T07-08-09.123.gz"},
  };
  // The path is printed on failure to tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(c.want, RotatedName(c.path, c.when)) << c.path;
}

// The second line is appended to the same file, and only that file exists afterwards.
TEST_F(RotatingWriterTest, FirstLineCreatesFolderAndFileWithTheirModes) {
  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("first\n").ok());
  ASSERT_TRUE(writer.Write("second\n").ok());
  EXPECT_EQ("first\nsecond\n", ReadFileOrEmpty(log_));
  EXPECT_EQ(0744u, ModeOf(dir_.path() + "/logs"));
  EXPECT_EQ(0644u, ModeOf(log_));
  EXPECT_EQ(std::set<std::string>{"updater.log"}, FilesIn(dir_.path() + "/logs"));
}

TEST_F(RotatingWriterTest, AtTheFirstLineAFileThatWouldReachTheLimitIsRotated) {
  struct Case {
    int64_t short_of_limit;  // existing size = limit - this
    bool rotated;
  } cases[] = {{20, true}, {21, false}, {1, true}, {100, false}};
  const std::string line(19, 'n');  // 20 bytes with its line feed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.short_of_limit);
    // Each case starts from a fresh folder; the writer of the previous case was destroyed at the
    // end of its block, closing its file.
    fs::remove_all(dir_.path() + "/logs");
    const std::string old(static_cast<size_t>(100 - c.short_of_limit), 'o');
    WriteFileOrDie(log_, old);
    // The new file after rotation must inherit this 0600 rather than get 0644.
    chmod(log_.c_str(), 0600);
    {
      RotatingWriter writer(Options(100));
      ASSERT_TRUE(writer.Write(line + "\n").ok());
    }
    if (c.rotated) {
      EXPECT_EQ(line + "\n", ReadFileOrEmpty(log_));
      EXPECT_EQ(old, ReadFileOrEmpty(Rotated(kNow)));
      EXPECT_EQ(0600u, ModeOf(log_)) << "the new file keeps the old file's mode";
    } else {
      EXPECT_EQ(old + line + "\n", ReadFileOrEmpty(log_));
      EXPECT_FALSE(fs::exists(Rotated(kNow)));
    }
  }
}

TEST_F(RotatingWriterTest, LaterInTheRunOnlyAnOverflowingLineRotates) {
  RotatingWriter writer(Options(100));
  // With their line feeds these are 60 and 40 bytes, together exactly the limit.
  const std::string sixty(59, 'a'), forty(39, 'b');
  ASSERT_TRUE(writer.Write(sixty + "\n").ok());
  ASSERT_TRUE(writer.Write(forty + "\n").ok());  // exactly the limit: appended
  EXPECT_EQ(sixty + "\n" + forty + "\n", ReadFileOrEmpty(log_));
  EXPECT_FALSE(fs::exists(Rotated(kNow)));

  // The mode of the open file is changed so the rotated replacement is seen to inherit 0640.
  chmod(log_.c_str(), 0640);
  ASSERT_TRUE(writer.Write("c\n").ok());  // one byte more: rotated first
  EXPECT_EQ("c\n", ReadFileOrEmpty(log_));
  EXPECT_EQ(sixty + "\n" + forty + "\n", ReadFileOrEmpty(Rotated(kNow)));
  EXPECT_EQ(0640u, ModeOf(log_));
}

TEST_F(RotatingWriterTest, ALineLongerThanTheLimitIsRefused) {
  RotatingWriter writer(Options(10));
  // The refusal happens before opening, so no file appears; 10 bytes, exactly the limit, are then
  // accepted.
  EXPECT_EQ("write length 11 exceeds maximum file size 10", writer.Write("0123456789\n").message());
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(writer.Write("012345678\n").ok());
  EXPECT_EQ("012345678\n", ReadFileOrEmpty(log_));
}

// Each path fails at a different step of opening; because fd stays -1, the second Write runs the
// same steps and gets the same error.
TEST_F(RotatingWriterTest, FailuresGiveTheirTextsAndTheNextLineStartsAgain) {
  const std::string file = dir_.path() + "/plain";
  // An ordinary file used as a folder makes the stat fail with "Not a directory".
  WriteFileOrDie(file, "");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      // Under /proc nothing can be created, even by root.
      {"/proc/self/missing/updater.log",
       "can't make directories for new logfile: mkdir /proc/self/missing: No such file or "
       "directory"},
      {"/proc/self/updater.log",
       "can't open new logfile: open /proc/self/updater.log: No such file or directory"},
      {file + "/updater.log",
       "error getting log file info: stat " + file + "/updater.log: Not a directory"},
  };
  for (const Case& c : cases) {
    RotatingWriterOptions options = Options(100);
    options.path = c.path;
    RotatingWriter writer(options);
    EXPECT_EQ(c.want, writer.Write("x\n").message());
    EXPECT_EQ(c.want, writer.Write("x\n").message()) << "the second line tries again";
  }
}

TEST_F(RotatingWriterTest, ALineThatTheDiskCannotTakeWholeLeavesTheFileAsItWas) {
  // Two pages of disk: the third line of 3,000 bytes fits only in part.
  testing_support::SmallDisk disk(dir_.path() + "/logs", 2 * 4096);
  // Skipped where a size-limited disk cannot be set up.
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  RotatingWriter writer(Options(1 << 20));
  const std::string line = std::string(2999, 'x') + "\n";
  ASSERT_TRUE(writer.Write(line).ok());
  ASSERT_TRUE(writer.Write(line).ok());
  // The first two lines take 6000 bytes; the third is written partly and then truncated away.
  EXPECT_EQ("write " + log_ + ": No space left on device", writer.Write(line).message());
  EXPECT_EQ(line + line, ReadFileOrEmpty(log_)) << "no cut line";

  ASSERT_TRUE(disk.Resize(1 << 20));
  ASSERT_TRUE(writer.Write("{\"next\":1}\n").ok());
  EXPECT_EQ(line + line + "{\"next\":1}\n", ReadFileOrEmpty(log_)) << "nothing glued to it";
}

TEST_F(RotatingWriterTest, FailedRenameLosesTheLineAndKeepsTheOldFile) {
  // 95 + 11 bytes reach the limit at opening, so the first Write tries to rotate and the rename
  // fails.
  WriteFileOrDie(log_, std::string(95, 'o'));
  // A folder that is not empty under the rotated name cannot be replaced.
  WriteFileOrDie(Rotated(kNow) + "/inside", "");
  RotatingWriter writer(Options(100));
  EXPECT_EQ("can't rename log file: rename " + log_ + ": Is a directory",
            writer.Write("0123456789\n").message());
  EXPECT_EQ(std::string(95, 'o'), ReadFileOrEmpty(log_));

  fs::remove_all(Rotated(kNow));
  // With the folder gone the same line rotates and then succeeds.
  ASSERT_TRUE(writer.Write("0123456789\n").ok());
  EXPECT_EQ("0123456789\n", ReadFileOrEmpty(log_));
  EXPECT_EQ(std::string(95, 'o'), ReadFileOrEmpty(Rotated(kNow)));
}

// 8 threads write 500 lines each, 4 to 123 bytes long, across many rotations of a 4096-byte limit.
// Every file must stay within the limit, end in a line feed, and hold only lines whose fill letter
// matches their thread number, and all 4000 lines must be found.
TEST_F(RotatingWriterTest, LinesOfManyThreadsStayWholeAcrossRotations) {
  std::atomic<int64_t> tick{0};
  RotatingWriterOptions options = Options(4096);
  options.max_backups = 0;  // keep every copy, so that every line can be counted
  options.max_age_days = 0;
  options.now = [&] { return kNow + milliseconds(tick++); };  // a new name for each rotation
  constexpr int kThreads = 8, kLinesEach = 500;
  {
    RotatingWriter writer(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          std::string line =
              std::to_string(t) + ":" + std::string(1 + (i * 7 + t) % 120, 'a' + t) + "\n";
          ASSERT_TRUE(writer.Write(line).ok());
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  int lines = 0;
  for (const std::string& name : FilesIn(dir_.path() + "/logs")) {
    std::string content = ReadFileOrEmpty(dir_.path() + "/logs/" + name);
    // Rotated copies must obey the limit too.
    EXPECT_LE(content.size(), 4096u) << name;
    ASSERT_FALSE(content.empty()) << name;
    ASSERT_EQ('\n', content.back()) << name;
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      std::string line = content.substr(start, end - start);
      size_t colon = line.find(':');
      ASSERT_NE(std::string::npos, colon) << line;
      // The fill letter is rebuilt from the thread number before the colon; any other letter means
      // lines were mixed.
      char fill = static_cast<char>('a' + std::stoi(line.substr(0, colon)));
      EXPECT_EQ(std::string::npos, line.find_first_not_of(fill, colon + 1)) << line;
      ++lines;
      start = end + 1;
    }
  }
  EXPECT_EQ(kThreads * kLinesEach, lines);
}

// Names of rotated copies next to names that only look like them.
const char* const kNotCopies[] = {
    "updater.log.1",
    "updater-2000-01-01T00-00-00.000.txt",
    "updater-2000-13-01T00-00-00.000.log",  // no thirteenth month
    "updater-2001-02-29T00-00-00.000.log",  // no leap day in 2001
    "updater-2000-01-01T00-00-00.00.log",
    "updater-2000-01-01T00:00:00.000.log",
    "other-2000-01-01T00-00-00.000.log",
    "updater-2000-01-01T00-00-00.000.log.zip",
};

// 100 copies stamped 1 to 100 minutes before kNow, then a rotation at kNow makes 101; the oldest
// by name, 100 minutes back, must go. Look-alike names and a folder with a copy's name must
// survive, and the 100-day age limit touches none.
TEST_F(RotatingWriterTest, PruningKeepsTheNewestHundredByTheTimeInTheirNames) {
  const std::string logs = dir_.path() + "/logs";
  std::set<std::string> older;
  for (int i = 1; i <= 100; ++i) {
    std::string copy = Rotated(kNow - minutes(i));
    WriteFileOrDie(copy, "old");
    // File times run the other way, so only the name can tell which is oldest.
    fs::last_write_time(copy, fs::file_time_type::clock::now() - minutes(1000 - i));
    older.insert(fs::path(copy).filename());
  }
  for (const char* name : kNotCopies) WriteFileOrDie(logs + "/" + name, "keep");
  fs::create_directory(logs + "/updater-2000-01-02T00-00-00.000.log");
  // 90 bytes, so the 11-byte line below rotates at opening.
  WriteFileOrDie(log_, std::string(90, 'x'));

  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("0123456789\n").ok());  // 90 + 11 > 100: rotated
  // Covers both wake-ups, at opening and after rotation, since the target is read once Write has
  // returned.
  writer.WaitForPruning();

  std::set<std::string> want = older;
  want.erase(fs::path(Rotated(kNow - minutes(100))).filename());
  want.insert(fs::path(Rotated(kNow)).filename());
  want.insert("updater.log");
  want.insert("updater-2000-01-02T00-00-00.000.log");
  for (const char* name : kNotCopies) want.insert(name);
  EXPECT_EQ(want, FilesIn(logs));
}

// Only names decide age: the limit is 100 days and the cutoff comparison is strict. Look-alike
// names must all survive.
TEST_F(RotatingWriterTest, PruningRemovesCopiesOlderThanTheAgeLimit) {
  const std::string logs = dir_.path() + "/logs";
  struct Case {
    system_clock::time_point when;
    const char* suffix;
    bool kept;
  } cases[] = {
      {kNow - days(99), "", true},
      {kNow - days(100), "", true},  // exactly the limit is not older
      {kNow - days(100) - 1ms, "", false},
      {kNow - days(400), "", false},
      {kNow - days(400) + 1ms, ".gz", false},  // a compressed copy counts too
      {kNow - days(1), ".gz", true},
  };
  std::set<std::string> want = {"updater.log"};
  for (const Case& c : cases) {
    // Adding ".gz" after the rotated name gives a compressed copy that pruning also recognises.
    std::string copy = Rotated(c.when) + c.suffix;
    WriteFileOrDie(copy, "old");
    if (c.kept) want.insert(fs::path(copy).filename());
  }
  for (const char* name : kNotCopies) {
    WriteFileOrDie(logs + "/" + name, "keep");
    want.insert(name);
  }
  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("line\n").ok());  // opening wakes the pruning
  writer.WaitForPruning();
  EXPECT_EQ(want, FilesIn(logs));
}

}  // namespace
}  // namespace platform
