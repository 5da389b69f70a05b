/*
 * Checks WalkPathParts against a table of paths walked under each of the three PartAbove rules,
 * comparing the parts joined by "|".
 */
#include "platform/path_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// A marker that no joined path in the table can produce, since "<" and ">" are not separators
// here.
constexpr const char* kRefused = "<refused>";

// The parts joined by "|", or kRefused.
std::string Walked(std::string_view path, std::string_view separators, PartAbove above) {
  PathParts walked = WalkPathParts(path, separators, above);
  if (walked.refused) {
    // A refused walk must also leave no parts behind.
    EXPECT_TRUE(walked.parts.empty());
    return kRefused;
  }
  std::string joined;
  for (std::string_view part : walked.parts) {
    if (!joined.empty()) joined += '|';
    joined += part;
  }
  return joined;
}

// Each row gives the expected result under kDrop, kKeep and kRefuse; the rows differ only where a
// ".." climbs above the top.
TEST(WalkPathPartsTest, DotDotAboveTheTopFollowsTheRule) {
  struct Case {
    const char* path;
    const char* dropped;
    const char* kept;
    const char* refused;
  } cases[] = {
      {"", "", "", ""},
      {"a/b\\c", "a|b|c", "a|b|c", "a|b|c"},
      {"//a///b/", "a|b", "a|b", "a|b"},
      {"./a/./b/.", "a|b", "a|b", "a|b"},
      {"a/../b", "b", "b", "b"},
      {"a/b/../../c", "c", "c", "c"},
      {"..", "", "..", kRefused},
      {"../a", "a", "..|a", kRefused},
      {"a/../../b", "b", "..|b", kRefused},
      {"../../a/..", "", "..|..", kRefused},
      {"../a/../..", "", "..|..", kRefused},
      {"...", "...", "...", "..."},  // three dots are a name
      {"a/..b/.c", "a|..b|.c", "a|..b|.c", "a|..b|.c"},
  };
  for (const Case& c : cases) {
    // Both "/" and "\" separate here, so "a/b\c" yields three parts.
    EXPECT_EQ(c.dropped, Walked(c.path, "/\\", PartAbove::kDrop)) << c.path;
    EXPECT_EQ(c.kept, Walked(c.path, "/\\", PartAbove::kKeep)) << c.path;
    EXPECT_EQ(c.refused, Walked(c.path, "/\\", PartAbove::kRefuse)) << c.path;
  }
  // Only the separators asked for separate.
  EXPECT_EQ("a\\b|c", Walked("a\\b/c", "/", PartAbove::kDrop));
}

}  // namespace
}  // namespace platform
