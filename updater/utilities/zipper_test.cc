#include "updater/utilities/zipper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/os.h"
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
    paths.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Enter();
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
  EXPECT_EQ((std::vector<std::string>{"Unzip() started : web.zip ---------- metabase/ro/web",
                                      "Unzip() ended"}),
            testing_support::LoggedValues("logs/updater.log", "DEBUG"));
}

TEST_F(UnzipTest, ArchivesMadeOnDosOrWindowsGiveReadOnlyOrReadWriteModes) {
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
  std::string outside = "zel-unzip-escape-" + std::to_string(getpid()) + ".txt";
  std::string absolute = "/tmp/" + outside;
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
    EXPECT_EQ((std::vector<std::string>{"bad.zip", "target/", "target/a/", "target/first.txt"}),
              TreeOf("."));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / outside));
    fs::current_path(dir_.path());
  }
}

TEST_F(UnzipTest, NamesThatStayInsideAreAccepted) {
  WriteZipOrDie("ok.zip", {UnixFolder("a/"), UnixFile("a/../top.txt", "t"),
                           UnixFile(".\\a\\.\\x.txt", "x"), UnixFile("a//y.txt", "y")});
  EXPECT_TRUE(Unzip("ok.zip", "target").ok());
  EXPECT_EQ((std::vector<std::string>{"a/", "a/x.txt", "a/y.txt", "top.txt"}), TreeOf("target"));
}

TEST_F(UnzipTest, AFileWhoseFolderHasNoEntryStopsWithItsCreationError) {
  WriteZipOrDie("nofolder.zip", {UnixFile("first.txt", "1"), UnixFile("x\\y.txt", "y"),
                                 UnixFile("after.txt", "2")});
  Error err = Unzip("nofolder.zip", "target");
  EXPECT_EQ("open target/x/y.txt: No such file or directory", err.message());
  EXPECT_EQ((std::vector<std::string>{"first.txt"}), TreeOf("target"));
}

TEST_F(UnzipTest, ACrcMismatchStopsTheRunAndEarlierEntriesStay) {
  ZipTestEntry damaged = UnixFile("bad.bin", std::string(70000, 'q'));
  damaged.corrupt_crc = true;
  WriteZipOrDie("crc.zip", {UnixFile("good.txt", "good"), damaged, UnixFile("after.txt", "2")});
  EXPECT_EQ("zip: checksum error", Unzip("crc.zip", "target").message());
  EXPECT_EQ("good", ReadFileOrEmpty("target/good.txt"));
  EXPECT_FALSE(fs::exists("target/after.txt"));
}

TEST_F(UnzipTest, OverwritesSameNamedFilesAndKeepsEverythingElse) {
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
  ASSERT_LT(fs::file_size("web.zip"), big.size() / 4) << "not compressed";

  EXPECT_TRUE(Unzip("web.zip", "web").ok());
  EXPECT_TRUE(ReadFileOrEmpty("web/ZEL/lf/app.js") == big);
  EXPECT_EQ(std::string(1000, '\x7f'), ReadFileOrEmpty("web/ZEL/lf/img/logo.bin"));
  EXPECT_EQ("<html></html>", ReadFileOrEmpty("web/ZEL/index.html"));
}

TEST_F(UnzipTest, AnArchiveThatCannotBeOpenedCreatesNothing) {
  WriteFileOrDie("text.zip", "not an archive");
  EXPECT_EQ("open missing.zip: No such file or directory",
            Unzip("missing.zip", "target").message());
  EXPECT_EQ("zip: not a valid zip file", Unzip("text.zip", "target").message());
  EXPECT_FALSE(fs::exists("target"));
}

}  // namespace
}  // namespace updater::utilities
