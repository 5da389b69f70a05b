/*
 * Tests the next-check helpers. ParseRfc3339 is checked against well-formed and malformed
 * timestamps. readTime is checked for a stored time, the zero time for a missing file, and a time
 * a thousand hours ahead for anything else. writeTime is checked for its local-zone text, the mode
 * of a new file, its failures, and a write-only file. randDuration is checked for range and
 * spread. Zones are set per case with ScopedTimeZone, files live in a ScopedTempDir, and the
 * write-only case runs a helper binary as an unprivileged user.
 */
#include "updater/selfupdate/next_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "platform/file.h"
#include "tests/test_support.h"

namespace updater::selfupdate {
namespace {

using namespace std::chrono;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::ScopedTimeZone;
using testing_support::WriteFileOrDie;

// Builds an expected CheckTime from whole seconds and an optional fraction.
CheckTime At(sys_seconds s, nanoseconds fraction = nanoseconds(0)) { return {s, fraction}; }

constexpr sys_days kJan2 = sys_days(year(2024) / 1 / 2);

// An offset is subtracted from the local time. So 03:04:05+05:30 lies 2:25:55 before midnight UTC,
// written as minus 2 h 26 min plus 5 s, while -10:00 moves it forward to 13:04:05. The refused
// cases cover trailing or leading space, lower-case letters, a missing zone or seconds, short
// fields, out-of-range fields, a zone without a colon, and a comma fraction.
TEST(ParseRfc3339, WholeTextMustBeOneTimestamp) {
  struct {
    const char* text;
    std::optional<CheckTime> want;
  } cases[] = {
      {"2024-01-02T03:04:05Z", At(kJan2 + hours(3) + minutes(4) + seconds(5))},
      {"2024-01-02T03:04:05+05:30", At(kJan2 - hours(2) - minutes(26) + seconds(5))},
      {"2024-01-02T03:04:05-00:00", At(kJan2 + hours(3) + minutes(4) + seconds(5))},
      {"2024-01-02T03:04:05-10:00", At(kJan2 + hours(13) + minutes(4) + seconds(5))},
      {"2024-01-02T03:04:05.5Z", At(kJan2 + hours(3) + minutes(4) + seconds(5), milliseconds(500))},
      // Nine digits count; further digits are read and dropped.
      {"2024-01-02T03:04:05.123456789123+00:00",
       At(kJan2 + hours(3) + minutes(4) + seconds(5), nanoseconds(123456789))},
      {"0001-01-01T00:00:00Z", CheckTime()},
      {"2024-02-29T23:59:59Z",
       At(sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(59))},
      {"2024-01-02T03:04:05Z\n", std::nullopt},
      {"2024-01-02T03:04:05Z ", std::nullopt},
      {" 2024-01-02T03:04:05Z", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"2024-01-02t03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05z", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04Z", std::nullopt},
      {"2024-1-02T03:04:05Z", std::nullopt},
      {"2024-13-02T03:04:05Z", std::nullopt},
      {"2023-02-29T03:04:05Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T23:60:00Z", std::nullopt},
      {"2024-01-02T23:59:60Z", std::nullopt},
      {"2024-01-02T03:04:05+24:00", std::nullopt},
      {"2024-01-02T03:04:05+05:60", std::nullopt},
      {"2024-01-02T03:04:05+0530", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-01-02T03:04:05,5Z", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<CheckTime> got = ParseRfc3339(c.text);
    // ASSERT ends the test at the first mismatch, so c.want is only dereferenced when both sides
    // hold a value.
    ASSERT_EQ(c.want.has_value(), got.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(c.want->utc_seconds, got->utc_seconds) << c.text;
      EXPECT_EQ(c.want->fraction, got->fraction) << c.text;
    }
  }
}

TEST(ReadTime, MissingFileIsDueAndUnreadableOnesWaitAThousandHours) {
  ScopedTempDir dir;
  const std::string file = dir.path() + "/cktime";
  // Reading a folder fails while its status succeeds, so that case must wait rather than be due.
  std::filesystem::create_directory(dir.path() + "/folder");
  struct {
    const char* name;
    const char* content;  // nullptr: no file written
    std::string path;
    std::optional<CheckTime> want;  // nothing: a thousand hours from now
  } cases[] = {
      {"no file", nullptr, file, CheckTime()},
      {"a timestamp", "2024-01-02T03:04:05+01:00", file,
       At(kJan2 + hours(2) + minutes(4) + seconds(5))},
      {"with a fraction", "2024-01-02T03:04:05.25Z", file,
       At(kJan2 + hours(3) + minutes(4) + seconds(5), milliseconds(250))},
      {"a line end after it", "2024-01-02T03:04:05Z\n", file, std::nullopt},
      {"text", "tomorrow", file, std::nullopt},
      {"empty", "", file, std::nullopt},
      {"a folder", nullptr, dir.path() + "/folder", std::nullopt},
      {"below a file", nullptr, file + "/cktime", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts without the file. The case below a file needs a plain file at that path, so
    // that the longer path runs through it, and "x" is written for it.
    std::filesystem::remove(file);
    if (c.content != nullptr || c.path == file + "/cktime")
      WriteFileOrDie(file, c.content ? c.content : "x");
    // Bounds are taken on both sides of the call because readTime reads the clock itself; a
    // delayed result must fall between them.
    CheckTime before = CheckTime::From(system_clock::now() + hours(1000));
    CheckTime got = readTime(c.path);
    CheckTime after = CheckTime::From(system_clock::now() + hours(1000));
    if (c.want) {
      EXPECT_EQ(c.want->utc_seconds, got.utc_seconds) << c.name;
      EXPECT_EQ(c.want->fraction, got.fraction) << c.name;
    } else {
      EXPECT_LE(before, got) << c.name;
      EXPECT_LE(got, after) << c.name;
    }
  }
}

TEST(WriteTime, LocalTimeToTheSecondWithItsZoneAndNoLineEnd) {
  // Being 999 ms past the second shows that the fraction is dropped, not rounded up.
  const auto when = kJan2 + hours(3) + minutes(4) + seconds(5) + milliseconds(999);
  // POSIX zone strings give the offset west of UTC. ZLT-3 is three hours ahead, and EST5 five
  // hours behind, which moves the text back to the previous day.
  struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC", "2024-01-02T03:04:05Z"},
      {"ZLT-3", "2024-01-02T06:04:05+03:00"},
      {"IST-5:30", "2024-01-02T08:34:05+05:30"},
      {"EST5", "2024-01-01T22:04:05-05:00"},
      // The offset is the one in force at the written instant.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-02T04:04:05+01:00"},
  };
  ScopedTempDir dir;
  const std::string file = dir.path() + "/cktime";
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    // Old content longer than any timestamp shows that the file is truncated, not partly
    // overwritten.
    WriteFileOrDie(file, "an older and longer content than any timestamp");
    ASSERT_TRUE(writeTime(file, when)) << c.zone;
    EXPECT_EQ(c.text, ReadFileOrEmpty(file)) << c.zone;
    // What is written reads back as the same instant, to the second.
    EXPECT_EQ(At(floor<seconds>(when)), readTime(file)) << c.zone;
  }
  // The same rule zone in summer gives +02:00, so 12:00 UTC is written as 14:00; the offset
  // follows the written instant.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(writeTime(file, sys_days(year(2024) / 7 / 1) + hours(12)));
  EXPECT_EQ("2024-07-01T14:00:00+02:00", ReadFileOrEmpty(file));
}

TEST(WriteTime, NewFileHasMode0644AndFailuresAreReported) {
  ScopedTempDir dir;
  // A umask of 0 lets the created mode be exactly what writeTime requests; the old mask is
  // restored right after.
  const mode_t old_mask = umask(0);
  const std::string file = dir.path() + "/cktime";
  EXPECT_TRUE(writeTime(file, system_clock::now()));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777u);

  std::filesystem::create_directory(dir.path() + "/folder");
  // A folder, a missing parent and a path through a file all fail to open, and each must report
  // false.
  EXPECT_FALSE(writeTime(dir.path() + "/folder", system_clock::now()));
  EXPECT_FALSE(writeTime(dir.path() + "/missing/cktime", system_clock::now()));
  EXPECT_FALSE(writeTime(file + "/cktime", system_clock::now()));
}

TEST(WriteTime, AFileTheUserMayWriteButNotReadIsWritten) {
  ScopedTempDir dir;
  const std::string file = dir.path() + "/cktime";
  WriteFileOrDie(file, "an older and longer content than any timestamp");
  // Giving the folder and the file to nobody, with the file at mode 0200, lets that user write the
  // file but not read it.
  ASSERT_EQ(0, chown(dir.path().c_str(), testing_support::kNobodyId, testing_support::kNobodyId));
  ASSERT_EQ(0, chown(file.c_str(), testing_support::kNobodyId, testing_support::kNobodyId));
  ASSERT_EQ(0, chmod(file.c_str(), 0200));

  ScopedTimeZone zone("UTC");
  // Permission bits bind this user: the file cannot be read.
  testing_support::RunResult child =
      testing_support::RunAsNobody("updater_steps", {"write-time", file});
  // The expected output and stamp are what the write-time step of updater_steps reports and
  // writes.
  EXPECT_EQ(0, child.exit_status) << child.err;
  EXPECT_EQ("unreadable written\n", child.out);
  EXPECT_EQ("2024-01-02T03:00:00Z", ReadFileOrEmpty(file));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0200u, st.st_mode & 07777u) << "an existing file keeps its mode";
}

TEST(RandDuration, UniformBelowTheMaximumInWholeNanoseconds) {
  // Maxima of zero, below zero and one nanosecond all give zero, since [0, 1) holds only zero.
  EXPECT_EQ(nanoseconds(0), randDuration(nanoseconds(0)));
  EXPECT_EQ(nanoseconds(0), randDuration(nanoseconds(-5)));
  EXPECT_EQ(nanoseconds(0), randDuration(nanoseconds(1)));

  // Every value below a small maximum comes up, each about as often.
  constexpr int kMax = 8;
  // 80000 draws over 8 values expect 10000 each. Every count must stay strictly between 9000 and
  // 11000.
  constexpr int kDraws = 80000;
  int counts[kMax] = {};
  for (int i = 0; i < kDraws; ++i) {
    int64_t n = randDuration(nanoseconds(kMax)).count();
    ASSERT_GE(n, 0);
    ASSERT_LT(n, kMax);
    ++counts[n];
  }
  for (int count : counts) {
    EXPECT_GT(count, kDraws / kMax * 9 / 10);
    EXPECT_LT(count, kDraws / kMax * 11 / 10);
  }

  // A day's spread reaches both halves and stays below the day.
  bool low = false, high = false;
  // With 200 draws over a day, missing either half is very unlikely if the draws are uniform.
  for (int i = 0; i < 200; ++i) {
    nanoseconds d = randDuration(hours(24));
    ASSERT_GE(d, nanoseconds(0));
    ASSERT_LT(d, hours(24));
    (d < hours(12) ? low : high) = true;
  }
  EXPECT_TRUE(low && high);
  std::set<int64_t> distinct;
  // Twenty draws over a day in nanoseconds should seldom collide. Requiring more than 15 distinct
  // values leaves room for a few repeats.
  for (int i = 0; i < 20; ++i) distinct.insert(randDuration(hours(24)).count());
  EXPECT_GT(distinct.size(), 15u);
}

}  // namespace
}  // namespace updater::selfupdate
