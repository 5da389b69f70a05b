/*
 * Tests for Unzip() and UnzipWith(). Each test runs in a fresh temporary folder that the fixture
 * enters, so the relative paths resolve there. Tests build archives from ZipTestEntry lists with
 * WriteZipOrDie, unpack them, and then check the tree (TreeOf), file contents, mode bits, errors
 * and logged lines. The last test runs each archive once on one thread through UnzipInto and again
 * on several thread counts, and requires the same Outcome from each run.
 */
#include "updater/utilities/zipper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/file_system.h"
#include "platform/os.h"
#include "tests/file_system_limits.h"
#include "tests/hostile_peer.h"
#include "tests/log_lines.h"
#include "tests/test_support.h"
#include "tests/zip_bytes.h"

namespace updater::utilities {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::UnixFile;
using testing_support::UnixFolder;
using testing_support::WriteFileOrDie;
using testing_support::WriteZipOrDie;
using testing_support::ZipTestEntry;

// Every path below `root`, relative to it, sorted.
std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders get a trailing "/", so a folder and a file with the same name compare as different.
    paths.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  // The directory iterator's order is unspecified; sorting lets a whole tree be compared with one
  // EXPECT_EQ.
  std::sort(paths.begin(), paths.end());
  return paths;
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Enter();
    // A mask of 022 removes write permission for group and others. So a recorded 0777 becomes 0755
    // and 0666 becomes 0644, which the expected modes assume. TearDown restores the previous mask.
    old_mask_ = umask(022);
  }
  void TearDown() override { umask(old_mask_); }

  ScopedTempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(UnzipTest, BackslashNamesBecomeNestedFoldersWithTheirRecordedModes) {
  testing_support::LogToFile("logs/updater.log");
  WriteZipOrDie("web.zip", {UnixFolder("ZEL\\", 0777), UnixFolder("ZEL\\lf\\", 0750),
                            UnixFile("ZEL\\lf\\index.html", "<html>", 0666),
                            UnixFile("ZEL\\lf\\run.sh", "#!", 0755), UnixFolder("a/b/", 0777),
                            UnixFile("a/b/c.txt", "abc", 0640)});

  EXPECT_TRUE(Unzip("web.zip", "metabase/ro/web").ok());
  EXPECT_EQ((std::vector<std::string>{"ZEL/", "ZEL/lf/", "ZEL/lf/index.html", "ZEL/lf/run.sh", "a/",
                                      "a/b/", "a/b/c.txt"}),
            TreeOf("metabase/ro/web"));
  EXPECT_EQ("<html>", ReadFileOrEmpty("metabase/ro/web/ZEL/lf/index.html"));
  EXPECT_EQ("abc", ReadFileOrEmpty("metabase/ro/web/a/b/c.txt"));
  // The expected modes are the recorded bits less the 022 mask: ZEL, recorded 0777, gives 0755 and
  // index.html, recorded 0666, gives 0644. The target and its parents have no entry and come out
  // 0755.
  struct {
    const char* path;
    unsigned mode;
  } modes[] = {
      {"metabase", 0755},
      {"metabase/ro/web", 0755},  // the target and its parents
      {"metabase/ro/web/ZEL", 0755},
      {"metabase/ro/web/ZEL/lf", 0750},
      {"metabase/ro/web/ZEL/lf/index.html", 0644},
      {"metabase/ro/web/ZEL/lf/run.sh", 0755},
      {"metabase/ro/web/a/b/c.txt", 0640},
  };
  for (const auto& m : modes) EXPECT_EQ(m.mode, testing_support::ModeBitsOf(m.path)) << m.path;
  // A clean run logs only these two debug values, with the archive and the target in the first.
  EXPECT_EQ((std::vector<std::string>{"Unzip() started : web.zip ---------- metabase/ro/web",
                                      "Unzip() ended"}),
            testing_support::LoggedValues("logs/updater.log", "DEBUG"));
}

TEST_F(UnzipTest, ArchivesMadeOnDosOrWindowsGiveReadOnlyOrReadWriteModes) {
  // The expectations tie each entry's last field to a mode. 0x10 gives a 0755 folder. Values with
  // bit 0x01 set (0x21, 0x01) give 0444. Values without it (0x20, 0x00) give 0644.
  WriteZipOrDie("dos.zip", {
                               ZipTestEntry{"dir\\", "", 0, 0x10},
                               ZipTestEntry{"dir\\rw.txt", "rw", 0, 0x20},
                               ZipTestEntry{"dir\\ro.txt", "ro", 0, 0x21},
                               ZipTestEntry{"ntfs.txt", "n", 10, 0x01},
                               ZipTestEntry{"vfat.txt", "v", 14, 0x00},
                           });
  EXPECT_TRUE(Unzip("dos.zip", "out").ok());
  EXPECT_EQ(0755u, testing_support::ModeBitsOf("out/dir"));
  EXPECT_EQ(0644u, testing_support::ModeBitsOf("out/dir/rw.txt"));
  EXPECT_EQ(0444u, testing_support::ModeBitsOf("out/dir/ro.txt"));
  EXPECT_EQ(0444u, testing_support::ModeBitsOf("out/ntfs.txt"));
  EXPECT_EQ(0644u, testing_support::ModeBitsOf("out/vfat.txt"));
  EXPECT_EQ("ro", ReadFileOrEmpty("out/dir/ro.txt"));
}

TEST_F(UnzipTest, EntriesOutsideTheTargetAreRefusedAndNothingEscapes) {
  // The process id makes the escape target's name unique to this run, so a file left by another
  // process cannot satisfy or spoil the exists checks.
  std::string outside = "zel-unzip-escape-" + std::to_string(getpid()) + ".txt";
  std::string absolute = "/tmp/" + outside;
  // Each name climbs above the target, is absolute (Unix, backslash or drive letter), or holds a
  // control byte. All of them must give the same refusal.
  const std::string names[] = {
      "..\\" + outside, "../" + outside,     "a\\..\\..\\" + outside, "a/./../../" + outside, "..",
      absolute,         "\\tmp\\" + outside, "C:\\" + outside,        "c:/" + outside,
      // A control byte anywhere in a name: no real name holds one.
      "evil\n.txt",     "tab\tname",          "\x1b[2J",                "del\x7f",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ScopedTempDir work;
    fs::current_path(work.path());
    fs::create_directory("target");
    WriteZipOrDie("bad.zip", {UnixFolder("a/"), UnixFile("first.txt", "1"), UnixFile(name, "evil"),
                              UnixFile("after.txt", "2")});
    Error err = Unzip("bad.zip", "target");
    EXPECT_EQ("zip entry outside the target folder: " + name, err.message());
    // Entries before the refused one stay; none after it are written.
    EXPECT_EQ((std::vector<std::string>{"a/", "first.txt"}), TreeOf("target"));
    // Checking "." as well shows that nothing was written next to the target folder.
    EXPECT_EQ((std::vector<std::string>{"bad.zip", "target/", "target/a/", "target/first.txt"}),
              TreeOf("."));
    // The absolute name and the temp-folder path are the two places an escape could land outside
    // the work folder.
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / outside));
    // This returns to the fixture's folder before `work` goes out of scope at the end of the loop
    // body.
    fs::current_path(dir_.path());
  }
}

TEST_F(UnzipTest, NamesThatStayInsideAreAccepted) {
  // "a/../top.txt" resolves to top.txt and ".\a\.\x.txt" to a/x.txt. "a//y.txt" skips the empty
  // part and gives a/y.txt. None of them leaves the target.
  WriteZipOrDie("ok.zip", {UnixFolder("a/"), UnixFile("a/../top.txt", "t"),
                           UnixFile(".\\a\\.\\x.txt", "x"), UnixFile("a//y.txt", "y")});
  EXPECT_TRUE(Unzip("ok.zip", "target").ok());
  EXPECT_EQ((std::vector<std::string>{"a/", "a/x.txt", "a/y.txt", "top.txt"}), TreeOf("target"));
}

TEST_F(UnzipTest, AFileWhoseFolderHasNoEntryStopsWithItsCreationError) {
  // There is no folder entry for "x", and file entries make no folders. So opening target/x/y.txt
  // fails, and after.txt is never reached.
  WriteZipOrDie("nofolder.zip", {UnixFile("first.txt", "1"), UnixFile("x\\y.txt", "y"),
                                 UnixFile("after.txt", "2")});
  Error err = Unzip("nofolder.zip", "target");
  EXPECT_EQ("open target/x/y.txt: No such file or directory", err.message());
  EXPECT_EQ((std::vector<std::string>{"first.txt"}), TreeOf("target"));
}

TEST_F(UnzipTest, ACrcMismatchStopsTheRunAndEarlierEntriesStay) {
  // This entry is stored; the similar test further down deflates it. Both forms must report the
  // checksum error.
  ZipTestEntry damaged = UnixFile("bad.bin", std::string(70000, 'q'));
  damaged.corrupt_crc = true;
  WriteZipOrDie("crc.zip", {UnixFile("good.txt", "good"), damaged, UnixFile("after.txt", "2")});
  EXPECT_EQ("zip: checksum error", Unzip("crc.zip", "target").message());
  EXPECT_EQ("good", ReadFileOrEmpty("target/good.txt"));
  EXPECT_FALSE(fs::exists("target/after.txt"));
}

TEST_F(UnzipTest, OverwritesSameNamedFilesAndKeepsEverythingElse) {
  // The old content is longer than "new", so any leftover tail would show if the file were not
  // truncated.
  WriteFileOrDie("target/a.txt", "an older and much longer content");
  WriteFileOrDie("target/keep.txt", "kept");
  WriteFileOrDie("target/sub/keep2.txt", "kept too");
  WriteZipOrDie("new.zip",
                {UnixFile("a.txt", "new"), UnixFolder("sub/"), UnixFile("sub/b.txt", "b")});
  EXPECT_TRUE(Unzip("new.zip", "target").ok());
  EXPECT_EQ("new", ReadFileOrEmpty("target/a.txt"));
  EXPECT_EQ("kept", ReadFileOrEmpty("target/keep.txt"));
  EXPECT_EQ("kept too", ReadFileOrEmpty("target/sub/keep2.txt"));
  EXPECT_EQ("b", ReadFileOrEmpty("target/sub/b.txt"));
}

TEST_F(UnzipTest, UnpacksACompressedArchiveMadeByZip) {
  if (!fs::exists("/usr/bin/zip")) GTEST_SKIP() << "zip is not installed";
  std::string big;
  // About 2 MB of repeated lines, which compress well.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i % 977) + "\n";
  WriteFileOrDie("src/ZEL/lf/app.js", big);
  WriteFileOrDie("src/ZEL/lf/img/logo.bin", std::string(1000, '\x7f'));
  WriteFileOrDie("src/ZEL/index.html", "<html></html>");
  testing_support::RunOptions zip;
  zip.program = "/usr/bin/zip";
  zip.args = {"-q", "-r", "../web.zip", "ZEL"};
  zip.cwd = "src";
  testing_support::RunResult made = testing_support::Run(zip);
  ASSERT_EQ(0, made.exit_status) << made.err;
  // If the archive were not under a quarter of the data, the deflate path would not be exercised.
  ASSERT_LT(fs::file_size("web.zip"), big.size() / 4) << "not compressed";

  EXPECT_TRUE(Unzip("web.zip", "web").ok());
  // EXPECT_TRUE on == keeps a failure from printing the 2 MB string.
  EXPECT_TRUE(ReadFileOrEmpty("web/ZEL/lf/app.js") == big);
  EXPECT_EQ(std::string(1000, '\x7f'), ReadFileOrEmpty("web/ZEL/lf/img/logo.bin"));
  EXPECT_EQ("<html></html>", ReadFileOrEmpty("web/ZEL/index.html"));
}

TEST_F(UnzipTest, AnArchiveThatCannotBeOpenedCreatesNothing) {
  WriteFileOrDie("text.zip", "not an archive");
  // The open failure is returned before the target is made, so "target" never exists.
  EXPECT_EQ("open missing.zip: No such file or directory",
            Unzip("missing.zip", "target").message());
  EXPECT_EQ("zip: not a valid zip file", Unzip("text.zip", "target").message());
  EXPECT_FALSE(fs::exists("target"));
}

// The log's lines at error level and the values of each.
std::vector<std::string> ErrorLines(const std::string& log) {
  return testing_support::LoggedValues(log, "ERROR");
}

// There are two liars. One is a deflated 1 MiB entry declaring 1000 bytes. The other is a stored
// 19-byte entry declaring 10. Both must fail at their declared size.
TEST_F(UnzipTest, DataLargerThanItsDeclaredSizeIsAnErrorAndTheEntryIsRemoved) {
  const std::string log = dir_.path() + "/logs/updater.log";
  testing_support::LogToFile(log);
  ZipTestEntry lie = UnixFile("lie.bin", std::string(1 << 20, 'z'));
  lie.deflate = true;
  lie.declared_size = 1000;
  ZipTestEntry stored_lie = UnixFile("short.txt", "more than ten bytes");
  stored_lie.declared_size = 10;
  for (const ZipTestEntry& liar : {lie, stored_lie}) {
    SCOPED_TRACE(liar.name);
    // The target and the log are reset for each liar, so TreeOf and ErrorLines see only this
    // case's run.
    fs::remove_all("target");
    fs::remove_all(dir_.path() + "/logs");
    testing_support::LogToFile(log);
    WriteZipOrDie("lie.zip", {UnixFile("a.txt", "a"), liar, UnixFile("after.txt", "2")});
    Error err = Unzip("lie.zip", "target");
    EXPECT_EQ("zip " + liar.name + ": the data is larger than its declared size of " +
                  std::to_string(liar.declared_size) + " bytes",
              err.message());
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), TreeOf("target"));
    // Exactly one error line per failed run, carrying the returned message.
    EXPECT_EQ((std::vector<std::string>{"Unzip() error:  " + err.message()}), ErrorLines(log));
  }
}

TEST_F(UnzipTest, ADamagedEntryIsRemovedAndItsErrorLoggedOnce) {
  const std::string log = dir_.path() + "/logs/updater.log";
  testing_support::LogToFile(log);
  ZipTestEntry damaged = UnixFile("bad.bin", std::string(70000, 'q'));
  damaged.corrupt_crc = true;
  damaged.deflate = true;
  WriteZipOrDie("crc.zip", {UnixFile("good.txt", "good"), damaged, UnixFile("after.txt", "2")});
  EXPECT_EQ("zip: checksum error", Unzip("crc.zip", "target").message());
  EXPECT_EQ((std::vector<std::string>{"good.txt"}), TreeOf("target"));
  EXPECT_EQ((std::vector<std::string>{"Unzip() error:  zip: checksum error"}), ErrorLines(log));
}

// A secure-browser bundle of three 1 GiB runs of zeros (3 MB packed) into a
// disk of 160 MB: refused before a byte is written, every time.
TEST_F(UnzipTest, AnArchiveLargerThanTheFreeRoomIsRefusedBeforeWriting) {
  const std::string log = dir_.path() + "/logs/updater.log";
  testing_support::LogToFile(log);
  std::vector<ZipTestEntry> entries = {UnixFolder("sbUpdate/")};
  for (const char* name : {"sbUpdate/a.bin", "sbUpdate/b.bin", "sbUpdate/c.bin"}) {
    entries.push_back(testing_support::DeflatedZeros(name, uint64_t{1} << 30));
  }
  WriteZipOrDie("zeros.zip", entries);
  ASSERT_LT(fs::file_size("zeros.zip"), 4u << 20);
  // The test needs a file system of 160 MiB to measure free room, and is skipped where one cannot
  // be made.
  testing_support::SmallDisk disk(dir_.path() + "/disk", 160 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const std::string target = dir_.path() + "/disk/sb";
  const uint64_t free_before = platform::FreeSpace(dir_.path() + "/disk").available;
  // Two runs show that the refusal repeats and writes nothing. Each run adds one more error line,
  // so the count equals `run`.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Error err = Unzip("zeros.zip", target);
    // 3 × 2^30 = 3221225472 bytes are declared; whole GiBs need no block rounding. The reserve is
    // 5% of 160 MiB = 8388608, under the 64 MiB cap.
    EXPECT_TRUE(err.message().starts_with("zip zeros.zip: the entries need 3221225472 bytes, more "
                                          "than the "))
        << err.message();
    EXPECT_TRUE(err.message().ends_with(" bytes free in " + target + " less a reserve of 8388608"))
        << err.message();
    EXPECT_EQ(std::vector<std::string>{}, TreeOf(target));
    EXPECT_EQ(free_before, platform::FreeSpace(dir_.path() + "/disk").available);
    std::vector<std::string> errors = ErrorLines(log);
    ASSERT_EQ(static_cast<size_t>(run), errors.size());
    EXPECT_EQ("Unzip() error:  " + err.message(), errors.back());
  }
  // With its declared sizes cut to fit, the same data is stopped at them.
  for (size_t i = 1; i < entries.size(); ++i) entries[i].declared_size = 4 << 20;
  WriteZipOrDie("zeros.zip", entries);
  EXPECT_EQ("zip sbUpdate/a.bin: the data is larger than its declared size of 4194304 bytes",
            Unzip("zeros.zip", target).message());
  EXPECT_EQ((std::vector<std::string>{"sbUpdate/"}), TreeOf(target));
  // The removed partial file leaves the free room as it was before.
  EXPECT_EQ(free_before, platform::FreeSpace(dir_.path() + "/disk").available);
}

// A folder entry of 32,000 parts (a 128 KB archive): refused as too long a
// name, with no more memory than a copy of it, and the other entries go on.
TEST_F(UnzipTest, AFolderNameBeyondThePathLimitCostsNoMemory) {
  // 32000 "d/" parts make a name of about 64 KB.
  std::string deep = "sbUpdate/";
  for (int i = 0; i < 32000; ++i) deep += "d/";
  WriteZipOrDie("deep.zip", {UnixFolder("sbUpdate/"), UnixFolder(deep), UnixFile("sbUpdate/x", "x")});
  testing_support::ResetPeakResident();
  const size_t before = testing_support::PeakResidentBytes();
  // Success is expected: a failing folder entry is passed over. sbUpdate/x is still written, and
  // the deep folder is absent.
  EXPECT_TRUE(Unzip("deep.zip", "target").ok());
  EXPECT_LT(testing_support::PeakResidentBytes(), before + (50u << 20));
  EXPECT_EQ((std::vector<std::string>{"sbUpdate/", "sbUpdate/x"}), TreeOf("target"));
}

// What one unpacking left: every path below the folder with the content of
// each file, the error, and the log's lines.
struct Outcome {
  // Relative path to file content, or "<dir>" for a folder, so a file replacing a folder changes
  // the map.
  std::map<std::string, std::string> tree;
  std::string error;
  std::vector<std::string> log;
};

// Each call gets its own work folder and makes it the current one; the caller must restore the
// folder afterwards. The seeded kept.txt and d/old.txt test keeping and overwriting under every
// thread count.
Outcome UnzipInto(const std::string& work, const std::vector<ZipTestEntry>& entries,
                  unsigned threads) {
  fs::create_directories(work);
  fs::current_path(work);
  WriteFileOrDie("target/kept.txt", "kept");
  WriteFileOrDie("target/d/old.txt", "an older and longer content");
  testing_support::LogToFile(work + "/logs/updater.log");
  WriteZipOrDie("a.zip", entries);
  Outcome outcome;
  outcome.error = UnzipWith("a.zip", "target", threads).message();
  for (const auto& entry : fs::recursive_directory_iterator("target")) {
    std::string path = fs::relative(entry.path(), "target").string();
    outcome.tree[path] = entry.is_directory() ? "<dir>" : ReadFileOrEmpty(entry.path().string());
  }
  for (const auto& line : testing_support::ReadLogLines(work + "/logs/updater.log")) {
    // Level and values together, so the comparison also covers the level of each line.
    outcome.log.push_back(line.level + " " + line.values);
  }
  return outcome;
}

TEST_F(UnzipTest, UnpackingOnManyThreadsGivesWhatOnePassGives) {
  // Files of many sizes, deflated and stored, so that the threads hand over
  // data in pieces and run ahead of the writer.
  std::vector<ZipTestEntry> good = {UnixFolder("d/")};
  // Sizes are (i*i*97) % 90000: i=0 gives 0 bytes, i=1 gives 97 and i=39 gives 57537. Every third
  // file (i % 3 == 0) is stored. Subfolders follow i = 5, 15, 25 and 35.
  for (int i = 0; i < 40; ++i) {
    std::string data;
    for (int n = 0; n < (i * i * 97) % 90000; ++n) data += static_cast<char>('a' + (n * i) % 23);
    ZipTestEntry file = UnixFile("d/f" + std::to_string(i) + ".txt", data);
    file.deflate = i % 3 != 0;
    good.push_back(file);
    if (i % 10 == 5) good.push_back(UnixFolder("d/sub" + std::to_string(i) + "/"));
  }
  // This overwrites the seeded d/old.txt with shorter content.
  good.push_back(UnixFile("d/old.txt", "new"));
  good.push_back(UnixFile("d/big.bin", std::string(3 << 20, 'b')));
  good.back().deflate = true;

  // This returns `good` with `failing` inserted before index `at`.
  auto with = [&](size_t at, ZipTestEntry failing) {
    std::vector<ZipTestEntry> entries = good;
    entries.insert(entries.begin() + static_cast<long>(at), failing);
    return entries;
  };
  auto crc = [](std::string name, size_t size) {
    ZipTestEntry entry = UnixFile(name, std::string(size, 'c'));
    entry.deflate = true;
    entry.corrupt_crc = true;
    return entry;
  };
  auto lie = [](std::string name) {
    ZipTestEntry entry = UnixFile(name, std::string(600000, 'l'));
    entry.deflate = true;
    entry.declared_size = 100;
    return entry;
  };
  const struct {
    const char* name;
    std::vector<ZipTestEntry> entries;
  } cases[] = {
      {"good", good},
      {"damaged first", with(1, crc("d/bad.bin", 1000))},
      {"damaged in the middle", with(20, crc("d/bad.bin", 500000))},
      {"damaged last", with(good.size(), crc("d/bad.bin", 10))},
      {"damaged big one", with(good.size() - 1, crc("d/bad.bin", 4 << 20))},
      {"lie in the middle", with(12, lie("d/lie.bin"))},
      {"no folder", with(30, UnixFile("none/x.txt", "x"))},
      {"overwrites a folder", with(25, UnixFile("d/sub5", "x"))},
      {"outside after good ones", with(33, UnixFile("../escape.txt", "e"))},
      {"outside first", with(0, UnixFile("/abs.txt", "e"))},
      {"two failures", with(10, crc("d/bad1.bin", 20000))},
  };
  // UnzipThreads() may equal one of the fixed counts; the duplicate run is harmless.
  std::vector<unsigned> thread_counts = {2, 3, 8, UnzipThreads()};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipTestEntry> entries = c.entries;
    // A second damaged entry is added at index 30, after the first at 10. Only the first failure
    // may be returned and logged.
    if (std::string(c.name) == "two failures") {
      entries.insert(entries.begin() + 30, crc("d/bad2.bin", 30000));
    }
    // Numbered base folders keep every case and thread count apart.
    const std::string base = dir_.path() + "/" + std::to_string(run++);
    Outcome one = UnzipInto(base + "/one/w", entries, 1);
    // Only the "good" case may succeed with one thread; every other case must fail.
    EXPECT_EQ(std::string(c.name) == "good", one.error.empty()) << one.error;
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      const unsigned threads = thread_counts[t];
      SCOPED_TRACE(threads);
      Outcome many = UnzipInto(base + "/many" + std::to_string(t) + "/w", entries, threads);
      EXPECT_EQ(one.error, many.error);
      EXPECT_TRUE(one.tree == many.tree) << one.tree.size() << " " << many.tree.size();
      EXPECT_EQ(one.log, many.log);
    }
  }
  // UnzipInto left the current folder inside a work folder; this returns to the fixture's folder.
  fs::current_path(dir_.path());
}

}  // namespace
}  // namespace updater::utilities
