#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace platform {
namespace {

BoxTime At(int64_t seconds) { return BoxTime(std::chrono::seconds(seconds)); }

// 2024-01-09 13:05:23 UTC and one second later.
constexpr int64_t kFileTime = 1704805523;

const std::string kArchive(300000, 'z');

// A small tree: two files at the root, a folder with a file and a folder
// holding an index page.
ResourceBox TestBox() {
  std::vector<BoxFile> files = {
      {"a.zip", kArchive, At(kFileTime)},
      {"b&c <d>.txt", "odd name", At(kFileTime)},
      {"docs/readme.txt", "read me\n", At(kFileTime)},
      {"site/index.html", "<p>home</p>", At(kFileTime)},
  };
  std::vector<BoxFolder> folders = {
      {"", At(kFileTime), {{"b&c <d>.txt", false}, {"a.zip", false}, {"docs", true}, {"site", true}}},
      {"docs", At(kFileTime), {{"readme.txt", false}}},
      {"site", At(kFileTime), {{"index.html", false}}},
  };
  return ResourceBox("test", At(kFileTime), folders, files);
}

class HttpFileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Listen(0).ok());
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.message();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_.port()); }

  ResourceBox box_ = TestBox();
  HttpFileServer server_{box_};
  std::thread thread_;
  Error served_;
};

TEST_F(HttpFileServerTest, PathsAreCleanedAndFoldersRedirected) {
  struct {
    const char* path;
    int status;
    const char* location;  // "" when no redirect
    const char* body;      // nullptr: not checked
  } cases[] = {
      {"/docs/readme.txt", 200, "", "read me\n"},
      {"/docs/../docs/./readme.txt", 200, "", "read me\n"},
      {"/../../docs/readme.txt", 200, "", "read me\n"},
      {"//docs//readme.txt", 200, "", "read me\n"},
      {"/b%26c%20%3Cd%3E.txt", 200, "", "odd name"},
      {"/docs", 301, "/docs/", nullptr},
      {"/docs/readme.txt/", 301, "/docs/readme.txt", nullptr},
      {"/site/index.html", 301, "/site/", nullptr},
      {"/site/", 200, "", "<p>home</p>"},
      {"/docs/README.TXT", 404, "", "404 page not found\n"},
      {"/missing/", 404, "", "404 page not found\n"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status);
    EXPECT_EQ(c.location, res->get_header_value("Location"));
    if (c.body) {
      EXPECT_EQ(c.body, res->body);
    }
  }
}

TEST_F(HttpFileServerTest, ListingIsSortedEscapedAndMarksFolders) {
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("Tue, 09 Jan 2024 13:05:23 GMT", res->get_header_value("Last-Modified"));
  EXPECT_EQ(
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"a.zip\">a.zip</a>\n"
      "<a href=\"b&amp;c%20%3Cd%3E.txt\">b&amp;c &lt;d&gt;.txt</a>\n"
      "<a href=\"docs/\">docs/</a>\n"
      "<a href=\"site/\">site/</a>\n"
      "</pre>\n",
      res->body);
}

TEST_F(HttpFileServerTest, HeadGivesTheHeadersWithoutTheBody) {
  auto res = Client().Head("/a.zip");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("300000", res->get_header_value("Content-Length"));
  EXPECT_EQ("Tue, 09 Jan 2024 13:05:23 GMT", res->get_header_value("Last-Modified"));
  EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpFileServerTest, ByteRangesAnswerPartsOfTheFile) {
  // "read me\n" is 8 bytes.
  struct {
    const char* path;
    const char* range;
    int status;
    const char* body;
    const char* content_range;  // nullptr: not checked
  } cases[] = {
      {"/docs/readme.txt", "bytes=2-5", 206, "ad m", "bytes 2-5/8"},
      {"/docs/readme.txt", "bytes=5-", 206, "me\n", "bytes 5-7/8"},
      {"/docs/readme.txt", "bytes=5-100", 206, "me\n", "bytes 5-7/8"},
      {"/docs/readme.txt", "bytes=-3", 206, "me\n", "bytes 5-7/8"},
      {"/docs/readme.txt", "bytes=-100", 206, "read me\n", "bytes 0-7/8"},
      {"/docs/readme.txt", "bytes=100-200", 416, "", "bytes */8"},
      {"/docs/readme.txt", "bytes=8-", 416, "", "bytes */8"},
      {"/docs/readme.txt", "bytes=6-2", 416, "", nullptr},
      {"/docs/readme.txt", "bytes=100-200,0-0", 206, "r", "bytes 0-0/8"},
      {"/missing", "bytes=0-3", 404, "404 page not found\n", ""},
      {"/docs/", "bytes=5000-6000", 200, nullptr, ""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.range);
    auto res = client.Get(c.path, {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status);
    if (c.body) {
      EXPECT_EQ(c.body, res->body);
    }
    if (c.content_range) {
      EXPECT_EQ(c.content_range, res->get_header_value("Content-Range"));
    }
  }
  auto tail = client.Get("/a.zip", {{"Range", "bytes=299990-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(206, tail->status);
  EXPECT_EQ(std::string(10, 'z'), tail->body);
}

TEST_F(HttpFileServerTest, ConditionalRequestsFollowTheModificationTime) {
  struct {
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"If-Modified-Since", "Tue, 09 Jan 2024 13:05:23 GMT", 304},
      {"If-Modified-Since", "Tuesday, 09-Jan-24 13:05:24 GMT", 304},
      {"If-Modified-Since", "Tue Jan  9 13:05:22 2024", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Tue, 09 Jan 2024 13:05:22 GMT", 412},
      {"If-Unmodified-Since", "Tue, 09 Jan 2024 13:05:23 GMT", 200},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto res = client.Get("/docs/readme.txt", {{c.header, c.value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status);
    EXPECT_EQ(c.status == 200 ? "read me\n" : "", res->body);
  }
}

TEST_F(HttpFileServerTest, LargeFileArrivesWholeOverManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(8);
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] {
      auto res = Client().Get("/a.zip");
      if (res && res->status == 200) bodies[i] = res->body;
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& body : bodies) EXPECT_TRUE(body == kArchive);
}

TEST(HttpFileServerListenTest, PortInUseIsReportedWithTheSystemsText) {
  ResourceBox box = TestBox();
  HttpFileServer first(box);
  ASSERT_TRUE(first.Listen(0).ok());
  HttpFileServer second(box);
  Error err = second.Listen(first.port());
  EXPECT_EQ("listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use",
            err.message());
}

}  // namespace
}  // namespace platform
