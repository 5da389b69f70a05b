/*
 * Checks PathBelowFolder on a table of names, each with the cleaned relative path it must give or
 * the refusal it must report. It also checks that EntryPathsInsideWorkingFolder reports the first
 * refused path in the order downloadFilePath, newFilePath, oldFilePath.
 */
#include "updater/utilities/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace updater::utilities {
namespace {

using namespace std::string_literals;

TEST(PathBelowFolderTest, RelativePathsThatStayBelowTheFolder) {
  // Names built with the s suffix keep an embedded NUL, where a plain literal would end.
  const struct {
    std::string name;
    const char* relative;  // nullptr: refused
    // Empty when the name is taken.
    const char* refusal;
  } cases[] = {
      {"", "", ""},
      {".", "", ""},
      {"./metabase/ro/downloads/ZEL.zip", "metabase/ro/downloads/ZEL.zip", ""},
      {"ZEL\\lf\\index.html", "ZEL/lf/index.html", ""},
      {"a//b/./c/", "a/b/c", ""},
      {"a/../b", "b", ""},
      {"a/b/../../c", "c", ""},
      {"..x/y..", "..x/y..", ""},
      {"...", "...", ""},
      {"naïve/日本.txt", "naïve/日本.txt", ""},
      {"..", nullptr, "climbs out with \"..\""},
      {"../x", nullptr, "climbs out with \"..\""},
      {"a/../../x", nullptr, "climbs out with \"..\""},
      {"a\\..\\..\\x", nullptr, "climbs out with \"..\""},
      {"./..", nullptr, "climbs out with \"..\""},
      {"/etc/passwd", nullptr, "is absolute"},
      {"\\x", nullptr, "is absolute"},
      {"C:\\x", nullptr, "is absolute"},
      {"c:x", nullptr, "is absolute"},
      {"./C:x", nullptr, "is absolute"},
      {"a/../c:\\x", nullptr, "is absolute"},
      {"a/C:x", "a/C:x", ""},
      {"\x9f:\\x", "\x9f:/x", ""},
      {"//server/share", nullptr, "is absolute"},
      {"..\0x"s, nullptr, "holds a control byte"},
      {"a\0"s, nullptr, "holds a control byte"},
      {"\0"s, nullptr, "holds a control byte"},
      {"a\nb", nullptr, "holds a control byte"},
      {"a\tb", nullptr, "holds a control byte"},
      {"a\rb", nullptr, "holds a control byte"},
      {"\x1f", nullptr, "holds a control byte"},
      {"a\x7f", nullptr, "holds a control byte"},
      // The control byte is found before the ".." is looked at.
      {"../\x01", nullptr, "holds a control byte"},
  };
  for (const auto& c : cases) {
    // PrintToString shows control bytes and NULs in the trace in escaped form.
    SCOPED_TRACE(testing::PrintToString(c.name));
    PathBelow below = PathBelowFolder(c.name);
    // A null relative means refused; then the cleaned path must be empty too.
    EXPECT_EQ(c.relative != nullptr, below.inside);
    EXPECT_EQ(c.relative ? c.relative : "", below.relative);
    EXPECT_EQ(c.refusal, below.refusal);
  }
}

// A valid entry is varied one path set at a time; cases hold several bad paths so that only the
// first checked one may be named.
TEST(PathBelowFolderTest, EntryPathsAreRefusedByTheFirstThatLeavesTheFolder) {
  SoftwareDetails entry;
  entry.SoftwareID = "TARN-ZEL";
  entry.DownloadFilePath = "./metabase/ro/downloads/ZELLauncher.exe";
  entry.NewFilePath = "./metabase/ro/framework/ZELLauncher.exe";
  entry.OldFilePath = "./metabase/ro/framework/ZELLauncher.exe";
  EXPECT_TRUE(EntryPathsInsideWorkingFolder(entry).ok());
  // An empty path names no file: it is not taken for the folder, nor refused.
  SoftwareDetails empty = entry;
  empty.NewFilePath = "";
  EXPECT_TRUE(EntryPathsInsideWorkingFolder(empty).ok());

  // fresh holds NewFilePath; each expected error names the first refused path in checking order,
  // so "/etc/shadow" is not reported once "/dev/zero" is refused.
  const struct {
    std::string download, fresh, old;
    const char* error;
  } cases[] = {
      {"../x", "../y", "../z",
       "downloadFilePath \"../x\" climbs out with \"..\": it does not lie inside the working "
       "folder"},
      {"d", "/dev/zero", "/etc/shadow",
       "newFilePath \"/dev/zero\" is absolute: it does not lie inside the working folder"},
      {"d", "n", "C:\\Windows\\x",
       "oldFilePath \"C:\\Windows\\x\" is absolute: it does not lie inside the working folder"},
      {"d\tx", "n", "o",
       "downloadFilePath \"d\tx\" holds a control byte: it does not lie inside the working "
       "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A copy, so the valid entry stays unchanged for the next case.
    SoftwareDetails hostile = entry;
    hostile.DownloadFilePath = c.download;
    hostile.NewFilePath = c.fresh;
    hostile.OldFilePath = c.old;
    EXPECT_EQ(c.error, EntryPathsInsideWorkingFolder(hostile).message());
  }
}

}  // namespace
}  // namespace updater::utilities
