/*
 * Tests the centre-folder search over temporary metabase/ro trees. It checks that the first name
 * in byte order starting with the case-sensitive prefix wins and that files count as well as
 * folders. It also checks that a missing ro folder, or one that is a file, gives the empty result,
 * and that messy or relative base folders give cleaned paths.
 */
#include "updater/selfupdate/center_directory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_support.h"

namespace updater::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// An entry to create under metabase/ro: a folder when folder is true, else a small file.
struct Entry {
  std::string name;
  bool folder;
};

TEST(CenterDirectoryTest, FirstMatchingEntryInByteOrder) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string found;  // "" for not found
  } cases[] = {
      {"byte order, not number order", {{"cc_20", true}, {"cc_100", true}}, "cc_100"},
      {"prefix compared with case", {{"CC_7", true}}, ""},
      {"a file counts as the centre",
       {{"cc_notes.txt", false}, {"downloads", true}},
       "cc_notes.txt"},
      {"a file after a folder in byte order", {{"cc_notes.txt", false}, {"cc_1", true}}, "cc_1"},
      {"upper case sorts first", {{"cc_b", true}, {"cc_B", true}, {"cc_a", true}}, "cc_B"},
      {"an entry named only the prefix", {{"cc_", true}, {"cc_9", true}}, "cc_"},
      {"prefix inside the name is no match", {{"xcc_1", true}, {"framework", true}}, ""},
      {"empty folder", {}, ""},
  };
  // Each case gets its own temporary folder so entries from earlier cases cannot compete.
  for (const auto& c : cases) {
    ScopedTempDir dir;
    std::string ro = dir.path() + "/metabase/ro";
    fs::create_directories(ro);
    for (const Entry& e : c.entries) {
      if (e.folder) {
        fs::create_directories(ro + "/" + e.name);
      } else {
        WriteFileOrDie(ro + "/" + e.name, "notes");
      }
    }
    // Searched with the prefix "cc_", so "CC_7" and "xcc_1" do not match.
    CenterDirectory center = GetCenterDirectoryPath(dir.path(), "cc_");
    EXPECT_EQ(center.found, !c.found.empty()) << c.name;
    EXPECT_EQ(center.name, c.found) << c.name;
    EXPECT_EQ(center.path, c.found.empty() ? "" : ro + "/" + c.found) << c.name;
  }
}

TEST(CenterDirectoryTest, MissingOrUnreadableFolderFindsNothing) {
  ScopedTempDir dir;
  EXPECT_FALSE(GetCenterDirectoryPath(dir.path(), "cc_").found) << "no metabase";
  // ro exists but as a file, so listing it fails and nothing is found.
  WriteFileOrDie(dir.path() + "/metabase/ro", "a file, not a folder");
  CenterDirectory center = GetCenterDirectoryPath(dir.path(), "cc_");
  EXPECT_FALSE(center.found);
  EXPECT_EQ(center.name, "");
  EXPECT_EQ(center.path, "");
}

// A trailing slash, a doubled slash, a "." and a ".." in the base all reduce to the same cleaned
// path.
TEST(CenterDirectoryTest, PathIsCleaned) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() + "/install/metabase/ro/cc_42");
  const struct {
    std::string base;
  } cases[] = {{dir.path() + "/install"},
               {dir.path() + "/install/"},
               {dir.path() + "//install/."},
               {dir.path() + "/other/../install"}};
  for (const auto& c : cases) {
    CenterDirectory center = GetCenterDirectoryPath(c.base, "cc_");
    EXPECT_TRUE(center.found) << c.base;
    EXPECT_EQ(center.path, dir.path() + "/install/metabase/ro/cc_42") << c.base;
  }
}

TEST(CenterDirectoryTest, RelativeBaseFolder) {
  ScopedTempDir dir;
  // The temporary folder becomes current, so the empty base means the relative metabase folder and
  // the returned path stays relative.
  dir.Enter();
  fs::create_directories("metabase/ro/cc_5");
  CenterDirectory center = GetCenterDirectoryPath("", "cc_");
  EXPECT_EQ(center.name, "cc_5");
  EXPECT_EQ(center.path, "metabase/ro/cc_5");
}

}  // namespace
}  // namespace updater::selfupdate
