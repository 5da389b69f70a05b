/*
 * Tests three ways of building a ResourceBox: from tables carried in the program, from a folder on
 * disk, and from a zip archive appended to a program file. Each test looks up entries with
 * FindFile and FindFolder and checks their bytes, entry lists and modification times against what
 * it set up. The failing cases expect an empty box together with an error.
 */
#include "platform/resource_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "tests/test_support.h"

namespace platform {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// Reduces a BoxTime to whole seconds since its clock's epoch, so the tests can compare it with the
// integer times they set.
int64_t Seconds(BoxTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

TEST(CarriedBoxTest, PointsIntoTheCarriedBytesWithTheTablesTimes) {
  // Two strings separated by an embedded NUL: "first" fills offsets 0 to 4, the NUL sits at 5, and
  // "second" starts at offset 6, which is why the second file points at kData + 6 with size 6.
  static const char kData[] = "first\0second";
  static const uint64_t kFirstSize = 5;
  static const uint64_t kSecondSize = 6;
  // Each file gives a name, a pointer to its bytes, a pointer to its size and its time in seconds;
  // the assertions below read these back through the box.
  static const CarriedFile kFiles[] = {{"one.bin", kData, &kFirstSize, 1704805523},
                                       {"two.bin", kData + 6, &kSecondSize, 1704806212}};
  // The root list ends with nullptr and is also counted as 3 in its folder entry; the trailing
  // slash of "sub/" is expected to come back as the name "sub" flagged as a folder.
  static const char* const kRoot[] = {"one.bin", "two.bin", "sub/", nullptr};
  static const char* const kSub[] = {nullptr};
  static const CarriedFolder kFolders[] = {{"", 1704806203, kRoot, 3}, {"sub", 1704805530, kSub, 0}};
  // The payload's own time is the one box.time() is expected to report, separate from each file's
  // and folder's time.
  static const CarriedPayload kPayload = {1704806203, kFiles, 2, kFolders, 2};

  ResourceBox box = CarriedBox("executables", kPayload);
  EXPECT_EQ("executables", box.name());
  EXPECT_EQ(1704806203, Seconds(box.time()));
  const BoxFile* two = box.FindFile("two.bin");
  ASSERT_NE(nullptr, two);
  EXPECT_EQ("second", two->bytes);
  EXPECT_EQ(kData + 6, two->bytes.data());  // not a copy
  EXPECT_EQ(1704806212, Seconds(two->modified));
  // Lookups are case sensitive: "TWO.bin" finds nothing.
  EXPECT_EQ(nullptr, box.FindFile("TWO.bin"));

  const BoxFolder* root = box.FindFolder("");
  ASSERT_NE(nullptr, root);
  ASSERT_EQ(3u, root->entries.size());
  EXPECT_EQ("sub", root->entries[2].name);
  EXPECT_TRUE(root->entries[2].is_folder);
  EXPECT_FALSE(root->entries[0].is_folder);
  const BoxFolder* sub = box.FindFolder("sub");
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(1704805530, Seconds(sub->modified));
  EXPECT_TRUE(sub->entries.empty());
}

// Sets both access and modification time. A failed ASSERT inside this helper returns only from the
// helper, so the calling test keeps running and reports the failure.
void SetTime(const std::string& path, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
}

TEST(FolderBoxTest, ReadsFilesAndFoldersWithTheirOwnTimes) {
  ScopedTempDir dir;
  WriteFileOrDie(dir.path() + "/box/a.txt", "alpha");
  WriteFileOrDie(dir.path() + "/box/sub/b.txt", "beta");
  // Times are set only after every file is written, because creating an entry changes its folder's
  // modification time.
  SetTime(dir.path() + "/box/a.txt", 1704805523);
  SetTime(dir.path() + "/box/sub/b.txt", 1704805524);
  SetTime(dir.path() + "/box/sub", 1704805525);
  SetTime(dir.path() + "/box", 1704805526);

  BoxResult result = FolderBox("box", dir.path() + "/box");
  ASSERT_TRUE(result.err.ok()) << result.err.message();
  const ResourceBox& box = *result.box;
  EXPECT_EQ(1704805526, Seconds(box.time()));
  ASSERT_NE(nullptr, box.FindFile("sub/b.txt"));
  EXPECT_EQ("beta", box.FindFile("sub/b.txt")->bytes);
  EXPECT_EQ(1704805524, Seconds(box.FindFile("sub/b.txt")->modified));
  EXPECT_EQ("alpha", box.FindFile("a.txt")->bytes);
  const BoxFolder* sub = box.FindFolder("sub");
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(1704805525, Seconds(sub->modified));
  ASSERT_EQ(1u, sub->entries.size());
  EXPECT_EQ("b.txt", sub->entries[0].name);
  const BoxFolder* root = box.FindFolder("");
  ASSERT_NE(nullptr, root);
  ASSERT_EQ(2u, root->entries.size());

  // A missing folder gives no box and an error of the form "stat <path>: <system message>".
  BoxResult missing = FolderBox("box", dir.path() + "/nothing");
  EXPECT_FALSE(missing.box);
  EXPECT_EQ("stat " + dir.path() + "/nothing: No such file or directory", missing.err.message());
}

TEST(AppendedArchiveBoxTest, ReadsTheBoxFromAnArchiveAfterTheProgram) {
  ScopedTempDir dir;
  WriteFileOrDie(dir.path() + "/executables/ZEL.zip", "archive bytes");
  WriteFileOrDie(dir.path() + "/executables/ZEL/x.txt", "inner");
  WriteFileOrDie(dir.path() + "/other/y.txt", "not in the box");
  // 4096 bytes of filler stand for the program, so the archive starts well after offset zero.
  WriteFileOrDie(dir.path() + "/program", std::string(4096, '\x7f'));
  testing_support::RunOptions zip;
  zip.program = "/bin/sh";
  // zip -A adjusts the offsets inside the archive for the bytes prepended to it. Only the folder
  // named like the box ("executables") should show up, with that prefix removed; "other" must stay
  // out.
  zip.args = {"-c",
              "zip -qr box.zip executables other && cat program box.zip > with-box && "
              "zip -qA with-box"};
  zip.cwd = dir.path();
  auto made = testing_support::Run(zip);
  ASSERT_EQ(0, made.exit_status) << made.err;

  BoxResult result = AppendedArchiveBox("executables", dir.path() + "/with-box");
  ASSERT_TRUE(result.err.ok()) << result.err.message();
  EXPECT_EQ("archive bytes", result.box->FindFile("ZEL.zip")->bytes);
  EXPECT_EQ("inner", result.box->FindFile("ZEL/x.txt")->bytes);
  EXPECT_EQ(nullptr, result.box->FindFile("y.txt"));
  EXPECT_EQ(nullptr, result.box->FindFile("other/y.txt"));
  ASSERT_NE(nullptr, result.box->FindFolder("ZEL"));

  // A program with no archive after it yields no box and an error.
  BoxResult plain = AppendedArchiveBox("executables", dir.path() + "/program");
  EXPECT_FALSE(plain.box);
  EXPECT_FALSE(plain.err.ok());
}

}  // namespace
}  // namespace platform
