#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/raw_http_client.h"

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
      {"docs/empty.txt", "", At(kFileTime)},
      {"site/index.html", "<p>home</p>", At(kFileTime)},
  };
  std::vector<BoxFolder> folders = {
      {"",
       At(kFileTime),
       {{"b&c <d>.txt", false}, {"a.zip", false}, {"docs", true}, {"site", true}}},
      {"docs", At(kFileTime), {{"readme.txt", false}, {"empty.txt", false}}},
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

using testing_support::RawAnswer;
using testing_support::RawHttpClient;
using namespace std::chrono_literals;

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

long StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// True when the server has sent something (the client stops sending then).
bool AnswerWaiting(const RawHttpClient& client) {
  pollfd p = {client.fd(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(HttpFileServerTest, KeptAliveConnectionAnswersEachRequestAtOnce) {
  // With headers and body in separate small writes and Nagle's algorithm on,
  // every answer after the first waited for the client's delayed
  // acknowledgement (about 40 ms each).
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.connected());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.Send(Get("/docs/readme.txt")));
    auto answer = client.Read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(200, answer->status);
    EXPECT_EQ("read me\n", answer->body);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HttpFileServerTest, EmptyFileIsAnsweredWithLengthZeroAndTheConnectionGoesOn) {
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.Send(Get("/docs/empty.txt")));
  auto empty = client.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(200, empty->status);
  EXPECT_EQ("0", empty->Header("Content-Length"));
  EXPECT_EQ("Tue, 09 Jan 2024 13:05:23 GMT", empty->Header("Last-Modified"));
  ASSERT_TRUE(client.Send(Get("/docs/readme.txt")));
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ("read me\n", next->body);
}

TEST_F(HttpFileServerTest, EveryMethodGetsTheAnswerOfThePath) {
  struct {
    const char* method;
    const char* path;
    int status;
    const char* content_type;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"POST", "/docs/readme.txt", 200, "text/plain; charset=utf-8", "read me\n"},
      {"PUT", "/docs/readme.txt", 200, "text/plain; charset=utf-8", "read me\n"},
      {"DELETE", "/docs/readme.txt", 200, "text/plain; charset=utf-8", "read me\n"},
      {"OPTIONS", "/a.zip", 200, "application/zip", nullptr},
      {"BREW", "/docs/readme.txt", 200, "text/plain; charset=utf-8", "read me\n"},
      {"POST", "/missing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE", "/DOCS/readme.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/", 200, "text/html; charset=utf-8", nullptr},
      {"PATCH", "/docs", 301, "", ""},
  };
  RawHttpClient client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ASSERT_TRUE(client.Send(std::string(c.method) + " " + c.path +
                            " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.status, answer->status);
    EXPECT_EQ(c.content_type, answer->Header("Content-Type"));
    if (c.body) {
      EXPECT_EQ(c.body, answer->body);
    }
  }
}

TEST_F(HttpFileServerTest, RangeThatCannotBeParsedIsIgnoredWhereRangesNeverApply) {
  struct {
    const char* path;
    int status;
  } cases[] = {{"/", 200}, {"/docs", 301}, {"/docs/", 200}, {"/missing", 404}};
  RawHttpClient client(server_.port());
  for (const auto& c : cases) {
    for (const char* range : {"bytes=x-y", "pages=1-2", "bytes=5-1", "bytes=9999-"}) {
      SCOPED_TRACE(std::string(c.path) + " " + range);
      ASSERT_TRUE(client.Send(Get(c.path, std::string("Range: ") + range + "\r\n")));
      auto answer = client.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(c.status, answer->status);
      EXPECT_EQ("", answer->Header("Content-Range"));
    }
  }
}

TEST_F(HttpFileServerTest, LongAndAbsoluteFormTargetsAreServedByTheirPath) {
  std::string filler(20000, 'x');
  struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/" + filler, 404, "404 page not found\n"},
      {"/docs/" + filler + "/../readme.txt", 200, "read me\n"},
      {"/docs/readme.txt?" + filler, 200, "read me\n"},
      {"http://localhost:8888/docs/readme.txt", 200, "read me\n"},
      {"HTTP://127.0.0.1/docs/readme.txt?x=1", 200, "read me\n"},
      {"http://localhost:8888/nothing", 404, "404 page not found\n"},
  };
  RawHttpClient client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 60));
    ASSERT_TRUE(client.Send(Get(c.target)));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.status, answer->status);
    EXPECT_EQ(c.body, answer->body);
  }
}

TEST_F(HttpFileServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.Send(Get("/docs/readme.txt") + Get("/missing") +
                          "HEAD /a.zip HTTP/1.1\r\nHost: x\r\n\r\n" +
                          "POST /b%26c%20%3Cd%3E.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" +
                          Get("/docs/readme.txt", "Range: bytes=0-3\r\n")));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ("read me\n", first->body);
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(404, second->status);
  auto third = client.Read(true);
  ASSERT_TRUE(third);
  EXPECT_EQ("300000", third->Header("Content-Length"));
  auto fourth = client.Read();
  ASSERT_TRUE(fourth);
  EXPECT_EQ("odd name", fourth->body);
  auto fifth = client.Read();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(206, fifth->status);
  EXPECT_EQ("read", fifth->body);
}

TEST_F(HttpFileServerTest, RangesAreMergedAndMultiplePartsCarryTheFilesSize) {
  // "read me\n": 8 bytes.
  struct {
    std::string range;
    int status;
    std::string content_range;  // of a single-part answer
    std::string parts;          // "first-last" of each part of a multi-part answer
  } cases[] = {
      {"bytes=0-1,0-1", 206, "bytes 0-1/8", ""}, {"bytes=0-3,2-5", 206, "bytes 0-5/8", ""},
      {"bytes=0-1,2-3", 206, "bytes 0-3/8", ""}, {"bytes=0-,0-,0-,-8", 206, "bytes 0-7/8", ""},
      {"bytes=0-0,6-7", 206, "", "0-0 6-7"},     {"bytes=6-7,0-0,3-3", 206, "", "0-0 3-3 6-7"},
  };
  RawHttpClient client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ASSERT_TRUE(client.Send(Get("/docs/readme.txt", "Range: " + c.range + "\r\n")));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.status, answer->status);
    EXPECT_EQ(c.content_range, answer->Header("Content-Range"));
    if (c.parts.empty()) continue;
    std::string type = answer->Header("Content-Type");
    ASSERT_EQ(0u, type.find("multipart/byteranges; boundary=")) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    std::string expected;
    std::string file = "read me\n";
    size_t at = 0;
    while (at < c.parts.size()) {
      size_t space = c.parts.find(' ', at);
      std::string part = c.parts.substr(at, space == std::string::npos ? space : space - at);
      at = space == std::string::npos ? c.parts.size() : space + 1;
      size_t dash = part.find('-');
      size_t first = std::stoul(part.substr(0, dash));
      size_t last = std::stoul(part.substr(dash + 1));
      expected += (expected.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                  part +
                  "/8\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\n" +
                  file.substr(first, last - first + 1);
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(expected, answer->body);
  }
}

TEST_F(HttpFileServerTest, ManyRangesNeverMakeAnAnswerLargerThanTheFile) {
  // Thousands of whole-file and of scattered one-byte ranges in one request.
  std::string whole = "bytes=0-";
  for (int i = 0; i < 2700; ++i) whole += ",0-";
  std::string scattered = "bytes=0-0";
  for (int i = 2; i < 8000; i += 2) {
    // Appended piece by piece: "," + std::to_string(i) trips GCC 12's -Wrestrict.
    scattered += ',';
    scattered += std::to_string(i);
    scattered += '-';
    scattered += std::to_string(i);
  }
  RawHttpClient client(server_.port());
  for (const std::string& range : {whole, scattered}) {
    ASSERT_TRUE(client.Send(Get("/a.zip", "Range: " + range + "\r\n")));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->status == 200 || answer->status == 206) << answer->status;
    EXPECT_LE(answer->body.size(), 2 * kArchive.size());
  }
}

TEST_F(HttpFileServerTest, OversizedHeadersAndBodiesAreRefusedWithoutBeingKept) {
  long before = StatusField("VmRSS:");
  // 200 MB of header lines: refused once the header block passes its limit.
  {
    RawHttpClient client(server_.port());
    ASSERT_TRUE(client.Send("GET /docs/readme.txt HTTP/1.1\r\n"));
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "X-Filler: " + std::string(90, 'f') + "\r\n";
    for (int i = 0; i < 2000 && client.Send(lines) && !AnswerWaiting(client); ++i) {
    }
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(431, answer->status);
  }
  // A declared body beyond the limit: refused at once, before it is sent.
  {
    RawHttpClient client(server_.port());
    ASSERT_TRUE(client.Send("POST /docs/readme.txt HTTP/1.1\r\nContent-Length: 600000000\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(413, answer->status);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // 200 MB in chunks: refused once the body passes its limit.
  {
    RawHttpClient client(server_.port());
    ASSERT_TRUE(
        client.Send("POST /docs/readme.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    for (int i = 0; i < 200 && client.Send(chunk) && !AnswerWaiting(client); ++i) {
    }
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(413, answer->status);
  }
  EXPECT_LT(StatusField("VmRSS:") - before, 64 * 1024) << "kB";
  // A body within the limit is read past, and the connection goes on.
  RawHttpClient client(server_.port());
  ASSERT_TRUE(
      client.Send("POST /docs/readme.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n" +
                  Get("/docs/readme.txt")));
  for (int i = 0; i < 2; ++i) {
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ("read me\n", answer->body);
  }
}

TEST_F(HttpFileServerTest, IdleAndTricklingClientsCostNothingAndBlockNoOne) {
  {
    // The serving threads are all up once the first answer has come.
    RawHttpClient first(server_.port());
    ASSERT_TRUE(first.Send(Get("/docs/readme.txt")));
    ASSERT_TRUE(first.Read());
    std::this_thread::sleep_for(200ms);
  }
  long threads_before = StatusField("Threads:");
  long rss_before = StatusField("VmRSS:");
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(server_.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::vector<std::unique_ptr<RawHttpClient>> trickling;
  for (int i = 0; i < 200; ++i) {
    trickling.push_back(std::make_unique<RawHttpClient>(server_.port()));
    ASSERT_TRUE(trickling.back()->Send("GET /docs/readme.txt HTTP/1.1\r\n"));
  }
  // Idle connections wake nothing.
  double cpu_before = ProcessCpuSeconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(ProcessCpuSeconds() - cpu_before, 0.2);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& client : trickling) client->Send("X");
      std::this_thread::sleep_for(1s);
    }
  });
  for (const char* path :
       {"/a.zip", "/b%26c%20%3Cd%3E.txt", "/docs/readme.txt", "/docs/empty.txt", "/site/"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    RawHttpClient client(server_.port());
    ASSERT_TRUE(client.Send(Get(path)));
    auto answer = client.Read(false, 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(200, answer->status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (std::string(path) == "/a.zip") {
      EXPECT_TRUE(answer->body == kArchive);
    }
  }
  done = true;
  trickle.join();
  // A fixed set of serving threads, a few kB per connection.
  EXPECT_LE(StatusField("Threads:") - threads_before, 0);
  EXPECT_LT(StatusField("VmRSS:") - rss_before, 32 * 1024) << "kB";
}

TEST_F(HttpFileServerTest, ConnectionsBeyondTheCapAreRefusedAndServingGoesOn) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 10000) GTEST_SKIP() << "needs 10,000 descriptors";
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 4200; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(server_.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // The cap holds at 4,096; the last ones are told so and closed.
  int refused = 0;
  for (size_t i = 4150; i < clients.size(); ++i) {
    auto answer = clients[i]->Read(false, 5s);
    if (answer && answer->status == 503 && clients[i]->ClosedByServer()) ++refused;
  }
  EXPECT_EQ(50, refused);
  ASSERT_TRUE(clients[0]->Send(Get("/docs/readme.txt")));
  auto answer = clients[0]->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ("read me\n", answer->body);
  clients.clear();
  RawHttpClient fresh(server_.port());
  ASSERT_TRUE(fresh.Send(Get("/docs/readme.txt")));
  auto later = fresh.Read();
  ASSERT_TRUE(later);
  EXPECT_EQ("read me\n", later->body);
}

TEST_F(HttpFileServerTest, RequestAfterThirtySecondsIdleIsAnswered) {
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.Send(Get("/docs/readme.txt")));
  ASSERT_TRUE(client.Read());
  std::this_thread::sleep_for(31s);
  ASSERT_TRUE(client.Send(Get("/docs/readme.txt")));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ("read me\n", answer->body);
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
