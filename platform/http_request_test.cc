#include "platform/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// One "/" first, no empty, "." or ".." part, a ".." above the top dropped,
// and a final "/" where the path ended in a folder ("/", "/." or "/..").
TEST(HttpCleanPathTest, DropsDotPartsAndKeepsTheFolderForm) {
  struct {
    std::string raw;
    std::string clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a/b/../../..", "/"},
      {"/../../a", "/a"},
      {"/a/../../b/", "/b/"},
      {"/.a/..b/...", "/.a/..b/..."},
      {"/a\\..\\b", "/a\\..\\b"},
      {"/docs/", "/docs/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.clean, CleanPath(c.raw)) << testing::PrintToString(c.raw);
  }
}

}  // namespace
}  // namespace platform::http
