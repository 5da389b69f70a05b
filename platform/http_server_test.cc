/*
 * Tests the HTTP file server end to end over loopback, with clients in the test process. The
 * fixture calls Listen(0) and then runs Serve() on its own thread; TearDown calls Stop(), joins,
 * and checks that Serve() returned no error. The first tests use httplib for paths, listings,
 * HEAD, ranges and time conditions. The later ones send exact bytes through RawHttpClient and
 * measure timing, CPU, threads and memory from /proc. BoundedServer sets the limits per test over
 * a box holding a 64 MB file, and ServerProcess runs the server under its own descriptor limit.
 */
#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/raw_http_client.h"
#include "tests/test_support.h"

namespace platform {
namespace {

// Wraps a count of seconds in a BoxTime, the time type that each file and folder of the test boxes
// carries.
BoxTime At(int64_t seconds) { return BoxTime(std::chrono::seconds(seconds)); }

// 2024-01-09 13:05:23 UTC and one second later.
constexpr int64_t kFileTime = 1704805523;

// Contents of a.zip. Its 300,000 bytes are the Content-Length that the HEAD and pipelining tests
// expect, and the whole-body comparisons check against this string.
const std::string kArchive(300000, 'z');

// A small tree: two files at the root, a folder with a file and a folder
// holding an index page.
ResourceBox TestBox() {
  // Each entry is a path, its bytes and its modification time. "b&c <d>.txt" carries characters
  // that must be escaped in URLs and in HTML, and docs/empty.txt is the zero-length case.
  std::vector<BoxFile> files = {
      {"a.zip", kArchive, At(kFileTime)},
      {"b&c <d>.txt", "odd name", At(kFileTime)},
      {"docs/readme.txt", "read me\n", At(kFileTime)},
      {"docs/empty.txt", "", At(kFileTime)},
      {"site/index.html", "<p>home</p>", At(kFileTime)},
  };
  // The root folder lists "b&c <d>.txt" before "a.zip", so the listing test can see that the
  // server sorts by name rather than keeping this order. site holds only index.html, which the
  // folder answer uses.
  std::vector<BoxFolder> folders = {
      {"",
       At(kFileTime),
       {{"b&c <d>.txt", false}, {"a.zip", false}, {"docs", true}, {"site", true}}},
      {"docs", At(kFileTime), {{"readme.txt", false}, {"empty.txt", false}}},
      {"site", At(kFileTime), {{"index.html", false}}},
  };
  // All paths and folder times share one time, so every Last-Modified and time-condition
  // expectation derives from kFileTime.
  return ResourceBox("test", At(kFileTime), folders, files);
}

class HttpFileServerTest : public testing::Test {
 protected:
  // Listen() runs before the Serve thread starts, so port() is known at once. Connections made
  // before Serve() picks them up wait in the backlog rather than being refused.
  void SetUp() override {
    ASSERT_TRUE(server_.Listen(0).ok());
    // served_ is written only by this thread and read in TearDown only after join(), so the two
    // never touch it at the same time.
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  // The order matters: Stop() makes Serve() return, and join() then waits for served_ to be set
  // before it is checked.
  void TearDown() override {
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.message();
  }
  // Builds a new httplib client for each call. Tests that need one connection across several
  // requests keep the returned client.
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_.port()); }

  // box_ is declared before server_, so it is built first and destroyed last; the server sends
  // bodies straight from the box's bytes.
  ResourceBox box_ = TestBox();
  HttpFileServer server_{box_};
  std::thread thread_;
  Error served_;
};

// Checks path handling. Dot segments are resolved, ".." never climbs above the root, repeated
// slashes collapse and percent escapes are decoded. A folder without a trailing slash, a file with
// one, and a folder's index.html each get a 301 to the proper form. Lookup is case-sensitive, so
// README.TXT is a 404.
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
  // One client is reused for every case, so each answer, redirects included, must leave the
  // connection usable.
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status);
    // Cases without a redirect expect an empty Location, which is what httplib's get_header_value
    // gives for a missing header.
    EXPECT_EQ(c.location, res->get_header_value("Location"));
    if (c.body) {
      EXPECT_EQ(c.body, res->body);
    }
  }
}

// Checks the listing. Entries are sorted by name, and each href percent-escapes the space and
// angle brackets while '&' becomes "&amp;". The link text escapes HTML, folders get a trailing
// slash, and Last-Modified is the folder's time in HTTP date form.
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

// HEAD on the 300,000-byte archive reports the full Content-Length and Last-Modified but brings no
// body.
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
  // A suffix-free open range near the end of the archive: 300000 - 299990 = 10 bytes, all 'z'.
  auto tail = client.Get("/a.zip", {{"Range", "bytes=299990-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(206, tail->status);
  EXPECT_EQ(std::string(10, 'z'), tail->body);
}

// A file modified no later than If-Modified-Since gets 304. That holds when the date is equal in
// the IMF form and when it is one second later in the older RFC 850 form. One second earlier in
// asctime form gets 200, and an unparseable date is ignored. If-Unmodified-Since one second before
// the file's time gives 412; an equal time lets the request through.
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
    // Only a 200 carries the file; 304 and 412 must come with an empty body.
    EXPECT_EQ(c.status == 200 ? "read me\n" : "", res->body);
  }
}

// Eight threads each fetch the archive on their own connection at the same time. A failed or
// non-200 answer leaves that body empty, so it fails the comparison.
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
  // The comparison goes inside EXPECT_TRUE, so a mismatch reports false instead of printing 300 KB
  // bodies.
  for (const auto& body : bodies) EXPECT_TRUE(body == kArchive);
}

using testing_support::RawAnswer;
using testing_support::RawHttpClient;
using namespace std::chrono_literals;

// Builds a GET head with a Host line. extra must be whole header lines, each ending in CRLF,
// because the final CRLF closes the head.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Returns the number after the first /proc/self/status line that starts with field. rfind(field,
// 0) == 0 is a prefix test, and stol skips the leading blanks and stops before a " kB" unit. Gives
// -1 when no line matches. VmRSS is in kB and Threads is a count.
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
  // A zero timeout makes this a check, not a wait; the test loops use it to stop sending once an
  // answer has started to arrive.
  pollfd p = {client.fd(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// CPU time of the whole process. Because the server runs in this process, it includes the serving
// threads as well as the test's own threads.
double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(HttpFileServerTest, KeptAliveConnectionAnswersEachRequestAtOnce) {
  // With headers and body in separate small writes and Nagle's algorithm on,
  // every answer after the first waited for the client's delayed
  // acknowledgement (at least 40 ms each). A busy machine delays some round
  // trips, not most of them: the median stays far below the delayed
  // acknowledgement, which a waiting answer cannot get under.
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.connected());
  // Each round trip covers one send and one full read on the same kept-alive connection, 50 in
  // all.
  std::vector<std::chrono::steady_clock::duration> round_trips;
  for (int i = 0; i < 50; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(Get("/docs/readme.txt")));
    auto answer = client.Read();
    ASSERT_TRUE(answer) << i;
    round_trips.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(200, answer->status);
    EXPECT_EQ("read me\n", answer->body);
  }
  // nth_element puts the middle value of the 50 at index 25 without sorting everything. 20 ms lies
  // well under the 40 ms minimum of a delayed acknowledgement.
  auto median = round_trips.begin() + static_cast<std::ptrdiff_t>(round_trips.size() / 2);
  std::nth_element(round_trips.begin(), median, round_trips.end());
  EXPECT_LT(*median, 20ms);
}

// An empty file must be sent with Content-Length 0 and no body. The next request on the same
// connection shows that the server neither ended the connection nor lost its place in the stream.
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

// Every method gets the answer GET would get for the same path: POST, PUT, DELETE, OPTIONS, an
// unknown method, a 404 for a path that differs in case, and PATCH on a folder, which redirects.
// Each request declares an empty body, so requests can follow one another on the one connection.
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

// A Range header on answers that never take ranges is ignored, whether it is malformed, names
// another unit, is reversed, or starts past any size. The status stays that of the path, and no
// Content-Range appears: four values on four paths make 16 requests on one connection.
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

// The 20,000-byte filler makes request heads larger than 8 KB but under the 64 KB limit. An
// unknown long name is a 404, and a long segment undone by ".." still finds the file. A long query
// is ignored. In absolute form, the scheme (in any case) and the host with its port are stripped,
// leaving only the path.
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
    // Only the first 60 characters go into the trace, so a failure report does not print the
    // 20,000-byte filler.
    SCOPED_TRACE(c.target.substr(0, 60));
    ASSERT_TRUE(client.Send(Get(c.target)));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.status, answer->status);
    EXPECT_EQ(c.body, answer->body);
  }
}

// Five requests leave in one write, and their answers must come back in order. The POST's 5-byte
// body has to be read past exactly; otherwise "hello" would be taken as the start of the next
// request.
TEST_F(HttpFileServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  RawHttpClient client(server_.port());
  ASSERT_TRUE(client.Send(Get("/docs/readme.txt") + Get("/missing") +
                          "HEAD /a.zip HTTP/1.1\r\nHost: x\r\n\r\n" +
                          "POST /b%26c%20%3Cd%3E.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
                          Get("/docs/readme.txt", "Range: bytes=0-3\r\n")));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ("read me\n", first->body);
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(404, second->status);
  // The HEAD answer is read with true, since it declares Content-Length 300000 yet no body
  // follows.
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

// Worked merges on "read me\n". A duplicate 0-1 stays 0-1. Overlapping 0-3 and 2-5 become 0-5, and
// touching 0-1 and 2-3 become 0-3. Several whole-file forms become 0-7. Single-part answers carry
// Content-Range in the head. Ranges that stay apart give a multipart answer, sorted by start, with
// no head Content-Range.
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
    // The boundary is whatever follows '=' in the Content-Type; the expected body is rebuilt
    // around it.
    ASSERT_EQ(0u, type.find("multipart/byteranges; boundary=")) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    std::string expected;
    std::string file = "read me\n";
    size_t at = 0;
    // Rebuilds the multipart body from the "first-last" list. For "0-0 6-7", part one is byte "r"
    // and part two is bytes 6 and 7, "e\n". Each part after the first starts with CRLF before its
    // delimiter.
    while (at < c.parts.size()) {
      size_t space = c.parts.find(' ', at);
      // For the last item find gives npos, and a substr length of npos takes the rest of the
      // string.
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
    // The closing delimiter ends the body, with two dashes after the boundary.
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(expected, answer->body);
  }
}

// whole holds 2,701 ranges that all cover the file. scattered holds 4,000 one-byte ranges: 0-0,
// then 2, 4 and so on up to 7998. Both headers stay under the 64 KB head limit. Either a merged
// 206 or a whole-file 200 is accepted. Twice the file allows for multipart framing but not for a
// copy of the data per range.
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

// Resident memory is measured in kB before three refused uploads and compared afterwards.
TEST_F(HttpFileServerTest, OversizedHeadersAndBodiesAreRefusedWithoutBeingKept) {
  long before = StatusField("VmRSS:");
  // 200 MB of header lines: refused once the header block passes its limit.
  {
    RawHttpClient client(server_.port());
    ASSERT_TRUE(client.Send("GET /docs/readme.txt HTTP/1.1\r\n"));
    std::string lines;
    // Each line is 10 + 90 + 2 = 102 bytes, so one send is 102,000 bytes, and 2,000 sends come to
    // about 204 MB. The loop stops as soon as a send fails or an answer is waiting.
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
    // 600,000,000 declared bytes exceed the 1 MB body limit, so the answer comes before any body
    // byte is sent, and the connection is closed.
    ASSERT_TRUE(client.Send("POST /docs/readme.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 600000000\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(413, answer->status);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // 200 MB in chunks: refused once the body passes its limit.
  {
    RawHttpClient client(server_.port());
    ASSERT_TRUE(
        client.Send("POST /docs/readme.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Hex 100000 is 1,048,576 bytes per chunk, and 200 chunks make 200 MiB. The body limit is
    // passed during the first chunks.
    std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    for (int i = 0; i < 200 && client.Send(chunk) && !AnswerWaiting(client); ++i) {
    }
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(413, answer->status);
  }
  // 64 * 1024 kB allows at most 64 MB of growth, far below the hundreds of MB that were offered.
  EXPECT_LT(StatusField("VmRSS:") - before, 64 * 1024) << "kB";
  // A body within the limit is read past, and the connection goes on.
  RawHttpClient client(server_.port());
  ASSERT_TRUE(
      client.Send("POST /docs/readme.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n" +
                  Get("/docs/readme.txt")));
  // Two answers with the file: one for the chunked POST, whose body was dropped, and one for the
  // GET that followed it.
  for (int i = 0; i < 2; ++i) {
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ("read me\n", answer->body);
  }
}

// Opens 2,000 connections that send nothing and 200 that send a request line and never finish the
// head. It then checks CPU, answers to newcomers, thread count and memory. The first block makes
// sure every serving thread exists before the counts are taken.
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
  // Adds one byte per second to each unfinished head. The byte is 'X', which never ends a line, so
  // none of these heads ever completes.
  std::thread trickle([&] {
    while (!done) {
      for (auto& client : trickling) client->Send("X");
      std::this_thread::sleep_for(1s);
    }
  });
  for (const char* path :
       {"/a.zip", "/b%26c%20%3Cd%3E.txt", "/docs/readme.txt", "/docs/empty.txt", "/site/"}) {
    SCOPED_TRACE(path);
    // Answered while every trickling request is still unfinished: the
    // trickle goes on until the end, and the wait here stays below the 60 s
    // head limit, so a server that waited for those requests would fail.
    RawHttpClient client(server_.port());
    ASSERT_TRUE(client.Send(Get(path)));
    // The 30 s read limit stays under the 60 s head bound, as the existing comment requires.
    auto answer = client.Read(false, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(200, answer->status);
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

// 31 s idle stays inside the 75 s keep-alive bound, so the same connection must still be answered.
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

// A second server binding a port that is already listening must fail. Its message has the form
// "listen tcp :<port>: bind: " followed by the system's error text. Neither server is served, so
// neither needs Stop().
TEST(HttpFileServerListenTest, PortInUseIsReportedWithTheSystemsText) {
  ResourceBox box = TestBox();
  HttpFileServer first(box);
  ASSERT_TRUE(first.Listen(0).ok());
  HttpFileServer second(box);
  Error err = second.Listen(first.port());
  EXPECT_EQ("listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use",
            err.message());
}


// A server with bounds set by the test, over a box with a file too large for
// the sockets' buffers.
class BoundedServer {
 public:
  // The Serve thread starts only when Listen() succeeded; otherwise thread_ stays empty, and the
  // destructor's joinable() check skips the join.
  explicit BoundedServer(HttpServerOptions options) : server_(box_, options) {
    listening_ = server_.Listen(0).ok();
    if (listening_) thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  // Stop() comes before join() so that Serve() returns and the thread can end.
  ~BoundedServer() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.message();
  }
  bool listening() const { return listening_; }
  int port() const { return server_.port(); }

 private:
  // The box holds a 64 MB file that a stalled client cannot take in at once, and the small
  // docs/readme.txt that the helper functions fetch.
  static ResourceBox BigBox() {
    std::vector<BoxFile> files = {
        {"big.bin", Big(), At(kFileTime)},
        {"docs/readme.txt", "read me\n", At(kFileTime)},
    };
    std::vector<BoxFolder> folders = {
        {"", At(kFileTime), {{"big.bin", false}, {"docs", true}}},
        {"docs", At(kFileTime), {{"readme.txt", false}}},
    };
    return ResourceBox("test", At(kFileTime), folders, files);
  }
  // A function-local static, built once on first use and shared by every BoundedServer in the run.
  static const std::string& Big() {
    static const std::string big(64 * 1024 * 1024, 'b');
    return big;
  }

  // Declared before server_, so the server's constructor receives an already built box and the box
  // outlives the server.
  ResourceBox box_ = BigBox();
  HttpFileServer server_;
  bool listening_ = false;
  std::thread thread_;
  Error served_;
};

using Ending = RawHttpClient::Ending;

// A fresh client from `source` gets the small file.
void ExpectServed(int port, const std::string& source) {
  // Each connection comes from source, a loopback address chosen by the test, so the per-address
  // share can be exercised from one machine.
  RawHttpClient fresh(port, "127.0.0.1", source);
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.Send(Get("/docs/readme.txt")));
  auto answer = fresh.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(200, answer->status);
  EXPECT_EQ("read me\n", answer->body);
}

// `count` connections from `source` that have had one answer each, in order.
std::vector<std::unique_ptr<RawHttpClient>> Answered(int port, const std::string& source,
                                                     int count) {
  // Each client gets its answer before the next one connects, so the vector runs from the oldest
  // to the newest connection. Every client is left idle, with no request in progress.
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port, "127.0.0.1", source));
    EXPECT_TRUE(clients.back()->Send(Get("/docs/readme.txt")));
    EXPECT_TRUE(clients.back()->Read());
  }
  return clients;
}

bool StillServed(RawHttpClient& client) {
  // Gives false when the connection can no longer take a request or answers with anything but 200.
  if (!client.Send(Get("/docs/readme.txt"))) return false;
  auto answer = client.Read();
  return answer && answer->status == 200;
}

// Room for 40 connections, 20 from one address.
HttpServerOptions SmallCap() {
  // connection_cap 40 and peer_share 20, both set explicitly.
  HttpServerOptions options;
  options.connection_cap = 40;
  options.peer_share = 20;
  return options;
}

// 60 connections from one address, with a share of 20. From the 21st on, each newcomer closes the
// oldest idle connection of its own address: the 21st closes the first, and the 60th closes the
// 40th. That leaves the last 20 open, and a second address still gets in.
TEST(HttpFileServerBoundsTest, AnAddressAtItsShareMakesRoomFromItsOwnOldestIdleConnections) {
  BoundedServer server(SmallCap());
  ASSERT_TRUE(server.listening());
  // One address: it keeps its share, its oldest idle connections go first.
  auto one = Answered(server.port(), "127.0.0.1", 60);
  // Any ending other than kOpen, close or reset, counts as closed.
  for (int i = 0; i < 40; ++i) EXPECT_NE(Ending::kOpen, one[i]->WaitForEnd()) << i;
  for (int i = 40; i < 60; ++i) EXPECT_TRUE(StillServed(*one[i])) << i;
  ExpectServed(server.port(), "127.0.0.2");
}

// 42 addresses with two connections each make 84, so no address reaches its share of 20. Only the
// cap of 40 forces closures, taken from the oldest idle connection of any address.
TEST(HttpFileServerBoundsTest, AFullServerClosesTheOldestIdleConnectionsOfAnyAddress) {
  BoundedServer server(SmallCap());
  ASSERT_TRUE(server.listening());
  // Many addresses, each within its share.
  std::vector<std::unique_ptr<RawHttpClient>> many;
  for (int round = 0; round < 2; ++round) {
    for (int host = 10; host < 52; ++host) {
      auto answered = Answered(server.port(), "127.0.0." + std::to_string(host), 1);
      many.push_back(std::move(answered[0]));
    }
  }
  ExpectServed(server.port(), "127.0.0.2");
  // 84 connections and the fresh one: the 45 oldest made room.
  for (int i = 0; i < 45; ++i) EXPECT_NE(Ending::kOpen, many[i]->WaitForEnd()) << i;
  for (size_t i = 45; i < many.size(); ++i) EXPECT_TRUE(StillServed(*many[i])) << i;
}

// 40 POSTs, 20 from each of two addresses, fill both the shares and the cap. Each declares 10 body
// bytes with Expect: 100-continue, so the server sends 100 and then waits for a body that never
// comes. That leaves no idle connection to close.
TEST(HttpFileServerBoundsTest, AtTheCapTheRefusedClientReadsAWhole503) {
  BoundedServer server(SmallCap());
  ASSERT_TRUE(server.listening());
  // Every slot holds a request in progress: a body the server waits for.
  std::vector<std::unique_ptr<RawHttpClient>> busy;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    for (int i = 0; i < 20; ++i) {
      busy.push_back(std::make_unique<RawHttpClient>(server.port(), "127.0.0.1", source));
      ASSERT_TRUE(busy.back()->Send(
          "POST /docs/readme.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
          "Content-Length: 10\r\n\r\n"));
      auto go_on = busy.back()->Read();
      ASSERT_TRUE(go_on);
      ASSERT_EQ(100, go_on->status);
    }
  }
  int whole = 0;
  for (int i = 0; i < 20; ++i) {
    // The 20 refusals happen one after another, so each has ended before the next and fewer than
    // 64 linger at once.
    RawHttpClient refused(server.port(), "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(refused.Send(Get("/docs/readme.txt")));
    auto answer = refused.Read();
    // The refusal only counts when the full body arrives and the connection then ends with
    // kClosed, that is, without a reset.
    if (answer && answer->status == 503 && answer->body == "503 Service Unavailable" &&
        refused.WaitForEnd() == Ending::kClosed) {
      ++whole;
    }
  }
  EXPECT_EQ(20, whole);
  // Closing the busy clients frees the slots. The server may not see this at once, so a newcomer
  // is retried up to 100 times, 10 ms apart.
  busy.clear();
  // Once the server has seen them go, a newcomer is served.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawHttpClient fresh(server.port(), "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(fresh.Send(Get("/docs/readme.txt")));
    auto answer = fresh.Read();
    ASSERT_TRUE(answer);
    served = answer->status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// 4,200 connections exceed the cap of 4,096. Client and server ends both live in this process,
// about 8,400 descriptors, hence the 10,000 needed. From one address the share is 2,048. From 42
// addresses each holds 100. Either way, every 700 connections a newcomer from another address must
// be served.
TEST(HttpFileServerBoundsTest, ThousandsOfIdleConnectionsFromOneAddressLockNoOneOut) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 10000) GTEST_SKIP() << "needs 10,000 descriptors";
  HttpServerOptions options;
  // A 3 s head bound lets the connections that never send a request end within the 20 s wait
  // below.
  options.head_timeout = 3s;
  BoundedServer server(options);
  ASSERT_TRUE(server.listening());
  for (const bool many_addresses : {false, true}) {
    SCOPED_TRACE(many_addresses ? "42 addresses" : "one address");
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 4200; ++i) {
      std::string source =
          many_addresses ? "127.0.0." + std::to_string(10 + i % 42) : std::string("127.0.0.1");
      idle.push_back(std::make_unique<RawHttpClient>(server.port(), "127.0.0.1", source));
      ASSERT_TRUE(idle.back()->connected()) << i;
      if (i % 700 == 0) ExpectServed(server.port(), "127.0.0.2");
    }
    ExpectServed(server.port(), "127.0.0.2");
    // None sent a request: each is closed, by the head bound at the latest.
    for (auto& client : idle) ASSERT_NE(Ending::kOpen, client->WaitForEnd(20s));
  }
}

// All four bounds are set to 500 ms. Four groups of 50 each try one: a head kept growing by a byte
// every 50 ms, a body byte every 1.5 s, no bytes at all, and a kept-alive connection that sends
// nothing more. Every group must be closed while fresh clients are still served.
TEST(HttpFileServerBoundsTest, SlowClientsAreClosedAtTheirBoundsWhileOthersAreServed) {
  HttpServerOptions options;
  options.head_timeout = 500ms;
  options.keepalive_timeout = 500ms;
  options.body_timeout = 500ms;
  options.send_timeout = 500ms;
  BoundedServer server(options);
  ASSERT_TRUE(server.listening());
  // Heads that never end though a byte comes every 50 ms, bodies that stall
  // longer than their bound, connections that never send, kept-alive ones
  // that send nothing more.
  std::vector<std::unique_ptr<RawHttpClient>> heads, bodies, silent, kept;
  for (int i = 0; i < 50; ++i) {
    heads.push_back(std::make_unique<RawHttpClient>(server.port()));
    ASSERT_TRUE(heads.back()->Send("GET /docs/readme.txt HTTP/1.1\r\nHost: x\r\n"));
    bodies.push_back(std::make_unique<RawHttpClient>(server.port()));
    ASSERT_TRUE(bodies.back()->Send(
        "POST /docs/readme.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nb"));
    silent.push_back(std::make_unique<RawHttpClient>(server.port()));
  }
  // These connections come from the default address, each after one full answer, so they test the
  // keep-alive bound.
  kept = Answered(server.port(), "", 50);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; !done; ++round) {
      for (auto& client : heads) client->Send("X");
      // A body byte every 1.5 s: three times its bound.
      if (round % 30 == 29) {
        for (auto& client : bodies) client->Send("b");
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // Five newcomers are served while the slow groups still hold their connections.
  for (int i = 0; i < 5; ++i) ExpectServed(server.port(), "127.0.0.2");
  for (auto* group : {&heads, &bodies, &silent, &kept}) {
    for (auto& client : *group) EXPECT_NE(Ending::kOpen, client->WaitForEnd(20s));
  }
  done = true;
  trickle.join();
  ExpectServed(server.port(), "127.0.0.2");
  // An answer the client stops taking ends the connection (with a reset: what
  // is left of it is not kept).
  RawHttpClient stalled(server.port());
  ASSERT_TRUE(stalled.Send(Get("/big.bin")));
  // The client never reads the 64 MB answer. POLLRDHUP waits, up to 20 s, for the server to end
  // the connection once the 500 ms send bound has passed.
  pollfd p = {stalled.fd(), POLLRDHUP, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000));
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP | POLLRDHUP));
}

// Server sockets on `port` in CLOSE_WAIT: the client has gone, the server has
// not closed.
int CloseWaitSockets(int port) {
  // Scans both kernel TCP tables. The first line of each is a header. Addresses are written as hex
  // address:hex port, so the port is parsed in base 16. State 08 is the kernel's code for
  // CLOSE_WAIT. Only the server's sockets have the server port as their local port.
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      int local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (local_port == port && state == "08") ++count;
    }
  }
  return count;
}

// 1,000 clients in batches of 100. Each sends two pipelined requests and then shuts down its
// sending side. Both answers must arrive, then a clean close within 5 s. Afterwards no server
// socket may stay in CLOSE_WAIT; the check retries for up to 10 s.
TEST(HttpFileServerBoundsTest, ClientsThatSendTheirEndWithTheRequestAreClosedOnceAnswered) {
  BoundedServer server{HttpServerOptions()};
  ASSERT_TRUE(server.listening());
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(std::make_unique<RawHttpClient>(server.port()));
      // Two requests, the second pipelined, then the end of input.
      ASSERT_TRUE(clients.back()->Send(Get("/docs/readme.txt") + Get("/docs/")));
      // SHUT_WR sends the client's end while leaving its reading side open for the answers.
      ASSERT_EQ(0, shutdown(clients.back()->fd(), SHUT_WR));
    }
    for (auto& client : clients) {
      auto first = client->Read();
      ASSERT_TRUE(first);
      EXPECT_EQ("read me\n", first->body);
      auto second = client->Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(200, second->status);
      ASSERT_EQ(Ending::kClosed, client->WaitForEnd(5s)) << "batch " << batch;
    }
  }
  int left = CloseWaitSockets(server.port());
  for (int i = 0; i < 100 && left > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    left = CloseWaitSockets(server.port());
  }
  EXPECT_EQ(0, left);
}

// Each insert, escaped or raw, is placed in the path or query of five targets that are all
// expected to draw a 301. The answer's head must hold no control byte except CR followed by LF. It
// must carry no Set-Cookie. Its Location must be a path starting with a single "/", since "//" or
// "/\" would name another host to a browser.
TEST(HttpFileServerBoundsTest, HostileTargetsThroughEveryRedirectWriteNoLineOfTheirOwn) {
  BoundedServer server{HttpServerOptions()};
  ASSERT_TRUE(server.listening());
  const std::string inserts[] = {"%0d%0aSet-Cookie:%20owned=1;%20Path=%2f",
                                 "%0d%0a%0d%0aHTTP/1.1%20200%20OK",
                                 "%00",
                                 "%5cevil.example",
                                 "\\evil.example",
                                 "%2f%2fevil.example",
                                 "%09%1b%7f",
                                 "\xe9\x80",
                                 "%e9"};
  RawHttpClient client(server.port());
  for (const std::string& x : inserts) {
    for (const std::string& target :
         {"/" + x + "/index.html", "/docs?" + x, "/docs/readme.txt/?a=" + x,
          "/docs/" + x + "/../index.html", "/docs/index.html?" + x}) {
      SCOPED_TRACE(testing::PrintToString(target));
      ASSERT_TRUE(client.Send(Get(target)));
      auto answer = client.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(301, answer->status);
      // Walks the head byte by byte, stepping past each CRLF as a pair, so that any other control
      // byte or DEL fails the test.
      for (size_t i = 0; i < answer->head.size(); ++i) {
        auto c = static_cast<unsigned char>(answer->head[i]);
        if (c == '\r') {
          EXPECT_EQ('\n', answer->head[i + 1]);
          ++i;
        } else {
          EXPECT_FALSE(c < 0x20 || c == 0x7f) << int(c);
        }
      }
      EXPECT_EQ("", answer->Header("Set-Cookie"));
      std::string location = answer->Header("Location");
      ASSERT_FALSE(location.empty());
      EXPECT_EQ('/', location[0]);
      EXPECT_TRUE(location.size() == 1 || (location[1] != '/' && location[1] != '\\')) << location;
    }
  }
  // Raw line ends and control bytes in the request line never get that far.
  for (const std::string& raw : {std::string("/a\rb/index.html"), std::string("/a\0b/index.html", 15),
                                 std::string("/docs?a\rb"), std::string("/a\x01/index.html")}) {
    RawHttpClient bad(server.port());
    ASSERT_TRUE(bad.Send(Get(raw)));
    auto answer = bad.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(400, answer->status);
  }
}

// Each request breaks a message rule: no Host, two Host lines, a CR in the request line, a CR or
// NUL in a header value, a control byte in a header name, both Content-Length and
// Transfer-Encoding, or a chunk size line followed by other text. Each must get 400 and then a
// clean close. The NUL case gives its full length, 50.
TEST(HttpFileServerBoundsTest, RequestsBreakingTheMessageRulesAreAnswered400) {
  BoundedServer server{HttpServerOptions()};
  ASSERT_TRUE(server.listening());
  const std::string cases[] = {
      "GET /docs/readme.txt HTTP/1.1\r\n\r\n",
      "GET /docs/readme.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /docs/readme.txt\r HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /docs/readme.txt HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
      std::string("GET /docs/readme.txt HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 50),
      "GET /docs/readme.txt HTTP/1.1\r\nHost: a\r\nX\x01Y: a\r\n\r\n",
      "POST /docs/readme.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /docs/readme.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5 junk\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(testing::PrintToString(request));
    RawHttpClient client(server.port());
    ASSERT_TRUE(client.Send(request));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(400, answer->status);
    EXPECT_EQ(Ending::kClosed, client.WaitForEnd());
  }
  // A trailer counts toward the body's bound.
  RawHttpClient trailer(server.port());
  ASSERT_TRUE(trailer.Send(
      "POST /docs/readme.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "X-Filler: " + std::string(90, 'f') + "\r\n";
  for (int i = 0; i < 200 && trailer.Send(lines) && !AnswerWaiting(trailer); ++i) {
  }
  auto answer = trailer.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(413, answer->status);
}


// The server in a process of its own (tests/programs/file_server_helper.cc),
// with a descriptor limit of its own.
class ServerProcess {
 public:
  // Runs the helper with a descriptor limit and a linger time in ms, then reads the port it prints
  // as one line. Each byte waits up to 30 s. If spawning fails or no line comes, port_ stays 0,
  // which the tests check.
  ServerProcess(int descriptors, int linger_ms) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 makes the pipe's write end the child's stdout. The new descriptor does not carry
    // O_CLOEXEC, so the child keeps it while both original pipe ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string limit = std::to_string(descriptors);
    std::string linger = std::to_string(linger_ms);
    std::string program = testing_support::TestProgram("file_server_helper");
    char* argv[] = {program.data(), limit.data(), linger.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so the read ends at end of file if the helper
    // exits without printing a port.
    close(out[1]);
    std::string line;
    char c;
    pollfd p = {out[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (!line.empty()) port_ = std::stoi(line);
  }
  // SIGKILL ends the helper whatever state it is in, and waitpid reaps it.
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

  // Clock ticks of CPU time used so far.
  long Ticks() const {
    // The command name in /proc/<pid>/stat is in parentheses and may contain spaces, so parsing
    // starts two characters after the last ')'. Counting from field 3 there, utime and stime are
    // fields 14 and 15, in clock ticks.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  // Counts the helper's open descriptors through the entries of /proc/<pid>/fd.
  int Descriptors() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
      ++count;
    }
    return count;
  }
  // Waits until the server holds `count` descriptors.
  bool WaitForDescriptors(int count) const {
    // Checks every 50 ms, 600 times, so it gives up after about 30 s.
    for (int i = 0; i < 600; ++i) {
      if (Descriptors() == count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A fresh client's answer is a whole 200 or a whole 503 that ends the
// connection without a reset.
void ExpectWholeAnswerOrRefusal(int port, int& served, int& refused) {
  // Uses a second loopback address and a 60 s read limit, enough to wait until a descriptor comes
  // free. A 503 counts only when it is whole and ends without a reset.
  RawHttpClient fresh(port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.Send("GET /readme.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = fresh.Read(false, 60s);
  ASSERT_TRUE(answer);
  if (answer->status == 200) {
    EXPECT_EQ("read me\n", answer->body);
    ++served;
  } else {
    EXPECT_EQ(503, answer->status);
    EXPECT_EQ("503 Service Unavailable", answer->body);
    EXPECT_EQ(Ending::kClosed, fresh.WaitForEnd());
    ++refused;
  }
}

// The helper may hold 1,024 descriptors and faces 1,100 clients, first idle ones and then ones
// with heads in progress. It must not spin, must answer each newcomer with a whole 200 or 503, and
// must return to its resting descriptor count once the clients leave.
TEST(HttpFileServerDescriptorsTest, OutOfDescriptorsTheServerWaitsQuietlyAndRecovers) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4000) GTEST_SKIP() << "needs 4,000 descriptors";
  ServerProcess server(1024, 100);
  ASSERT_NE(0, server.port());
  int before = 0;
  {
    RawHttpClient first(server.port());
    ASSERT_TRUE(first.Send("GET /readme.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(first.Read());
    // Measured while first is still connected, so one is subtracted for that connection's socket.
    // The wait below then lets the server notice the close.
    before = server.Descriptors() - 1;
  }
  ASSERT_TRUE(server.WaitForDescriptors(before));
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle connections" : "heads in progress");
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 1100; ++i) {
      clients.push_back(std::make_unique<RawHttpClient>(server.port()));
      ASSERT_TRUE(clients.back()->connected()) << i;
      if (!idle) {
        ASSERT_TRUE(clients.back()->Send("GET /readme.txt HTTP/1.1\r\n"));
      }
    }
    // More clients than descriptors: no busy loop (one core would be 100
    // ticks in the second).
    long ticks = server.Ticks();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(server.Ticks() - ticks, 20);
    int served = 0;
    int refused = 0;
    for (int i = 0; i < 10; ++i) ExpectWholeAnswerOrRefusal(server.port(), served, refused);
    // Idle connections make room; with heads in progress, a newcomer is
    // refused (or served when a descriptor came free).
    EXPECT_EQ(10, served + refused);
    if (idle) {
      // Idle connections can always be closed to make room, so in that round all ten newcomers
      // must be served.
      EXPECT_EQ(10, served);
    }
    // After the clients close, the server must give back every descriptor they held, down to the
    // count measured before.
    clients.clear();
    EXPECT_TRUE(server.WaitForDescriptors(before)) << server.Descriptors() << " vs " << before;
  }
  int served = 0;
  int refused = 0;
  // After both rounds, a single newcomer must be served, not refused.
  ExpectWholeAnswerOrRefusal(server.port(), served, refused);
  EXPECT_EQ(1, served);
}

}  // namespace
}  // namespace platform
