/*
 * Starts the real local file server once per test process and checks over HTTP what it serves:
 * each box file with its length, time and type, the manifest's checksums, the root and folder
 * listings, the 404 answer for unknown or differently cased names, and every loopback address. Two
 * death tests run in child processes to check the exit status and fatal line when the box is
 * missing or registered twice.
 */
#include "updater/local_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/xxhash64.h"
#include "tests/e2e_harness.h"
#include "tests/test_support.h"
#include "updater/resource_box.h"

namespace updater {
namespace {

using testing_support::FetchLocal;
using testing_support::ReadFileOrEmpty;

// The box and the server once per process; each test process has its own
// network, so port 8888 is free.
void EnsureServer() {
  // call_once because a second registerExecutablesBox ends the process with status 2, as the last
  // test shows, and a second StartServer would listen on the same port again.
  static std::once_flag once;
  std::call_once(once, [] {
    registerExecutablesBox();
    StartServer();
  });
}

std::string PayloadFile(const std::string& name) {
  return ReadFileOrEmpty(std::string(ZEL_BOX_PAYLOAD_DIR) + "/" + name);
}

TEST(LocalServerTest, ServesEveryBoxFileWithItsBytesLengthAndTime) {
  EnsureServer();
  struct {
    const char* name;
    const char* last_modified;
    const char* content_type;
  } cases[] = {
      {"ZEL.zip", "Tue, 09 Jan 2024 13:05:23 GMT", "application/zip"},
      {"ZELLauncher.exe", "Tue, 09 Jan 2024 13:16:47 GMT", "application/octet-stream"},
      {"sync_client.json", "Tue, 09 Jan 2024 12:32:33 GMT", "application/json"},
      {"windows-386.json", "Tue, 09 Jan 2024 12:32:33 GMT", "application/json"},
      {"windows-amd64.json", "Tue, 09 Jan 2024 13:16:52 GMT", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = PayloadFile(c.name);
    // An empty read means the payload file is missing; stopping here keeps that apart from a
    // serving fault.
    ASSERT_FALSE(expected.empty());
    auto res = FetchLocal(std::string("/") + c.name);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(200, res->status);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch reports the size instead of printing a
    // whole binary body.
    EXPECT_TRUE(res->body == expected) << "body of " << res->body.size() << " bytes differs";
    EXPECT_EQ(std::to_string(expected.size()), res->get_header_value("Content-Length"));
    EXPECT_EQ(c.last_modified, res->get_header_value("Last-Modified"));
    EXPECT_EQ(c.content_type, res->get_header_value("Content-Type"));
  }
}

TEST(LocalServerTest, ManifestChecksumsMatchTheFilesAsServed) {
  EnsureServer();
  auto manifest = FetchLocal("/windows-amd64.json");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(200, manifest->status);
  // The manifest is one line of JSON; entry 0 names the software and entries 1 to 3 name the
  // served artifacts.
  EXPECT_EQ(std::string::npos, manifest->body.find('\n'));
  nlohmann::json entries = nlohmann::json::parse(manifest->body);
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ("TARN-Updater", entries[0]["softwareId"]);
  for (size_t i = 1; i < entries.size(); ++i) {
    std::string name = entries[i]["artifactName"];
    SCOPED_TRACE(name);
    auto file = FetchLocal("/" + name);
    ASSERT_TRUE(file);
    ASSERT_EQ(200, file->status);
    // hashChecksum holds the XXH64 of the file's served bytes as decimal text.
    EXPECT_EQ(std::to_string(platform::Xxh64(file->body)),
              entries[i]["hashChecksum"].get<std::string>());
  }
}

TEST(LocalServerTest, RootListsEntriesInByteOrderWithTheFolderFirst) {
  EnsureServer();
  auto res = FetchLocal("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("text/html; charset=utf-8", res->get_header_value("Content-Type"));
  std::vector<std::string> links;
  for (size_t at = res->body.find("<a href=\""); at != std::string::npos;
       at = res->body.find("<a href=\"", at + 1)) {
    // 9 is the length of `<a href="`, so start is the first character of the link; the next search
    // starts one past this match.
    size_t start = at + 9;
    links.push_back(res->body.substr(start, res->body.find('"', start) - start));
  }
  // Byte order puts capitals before lower case and '.' before 'L'; the folder stands first.
  EXPECT_EQ((std::vector<std::string>{"ZEL/", "ZEL.zip", "ZELLauncher.exe", "sync_client.json",
                                      "windows-386.json", "windows-amd64.json"}),
            links);
}

TEST(LocalServerTest, FolderRedirectsToItsEmptyListing) {
  EnsureServer();
  httplib::Client client("http://localhost:8888");
  auto redirect = client.Get("/ZEL");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(301, redirect->status);
  EXPECT_EQ("/ZEL/", redirect->get_header_value("Location"));
  auto listing = client.Get("/ZEL/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(200, listing->status);
  // The folder is empty: its listing has the frame but no link.
  EXPECT_EQ(std::string::npos, listing->body.find("<a "));
  EXPECT_NE(std::string::npos, listing->body.find("<pre>"));
}

TEST(LocalServerTest, OtherNamesAndOtherLetterCaseAreNotFound) {
  EnsureServer();
  // Names match case for case, and the folder holds no copy of ZEL.zip.
  for (const char* path : {"/zel.zip", "/ZEL.ZIP", "/zellauncher.exe", "/Windows-amd64.json",
                           "/TARNUpdater.exe", "/ZEL/ZEL.zip", "/zel/"}) {
    SCOPED_TRACE(path);
    auto res = FetchLocal(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(404, res->status);
    EXPECT_EQ("text/plain; charset=utf-8", res->get_header_value("Content-Type"));
    EXPECT_EQ("404 page not found\n", res->body);
  }
}

TEST(LocalServerTest, AnswersThroughEveryLoopbackName) {
  EnsureServer();
  std::string expected = PayloadFile("sync_client.json");
  // The server answers on the IPv6 loopback as well as on the IPv4 one.
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto res = FetchLocal("/sync_client.json", host);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(200, res->status);
    EXPECT_EQ(expected, res->body);
  }
}

TEST(LocalServerDeathTest, NoBoxEndsTheProcessWithTheFatalLine) {
  // The threadsafe style starts the child by running the test program again, so it begins without
  // the box registered or the server started by earlier tests in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process in which nothing registered the box, and no box lies
  // beside the test program or is appended to it.
  EXPECT_EXIT(StartServer(), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Unable to load executable box: "
              "could not locate box \"executables\"\n$");
}

TEST(LocalServerDeathTest, SecondRegistrationEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the word "executables" is required in the error output.
  EXPECT_EXIT(
      {
        registerExecutablesBox();
        registerExecutablesBox();
      },
      testing::ExitedWithCode(2), "executables");
}

}  // namespace
}  // namespace updater
