/*
 * Drives DownloadClient end to end against local test servers, each test in its own temporary
 * folder with every proxy variable cleared. The cases cover saved bodies with made folders and
 * file modes, sent headers, statuses outside 200 to 299, empty and compressed bodies, redirects,
 * cut-short and stalled transfers, the size bound, the rate floor, destination folder errors,
 * refused connections and environment proxies. Limits are shortened so that stalls end within
 * seconds.
 */
#include "platform/download_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/os.h"
#include "tests/fake_update_server.h"
#include "tests/raw_http_capture.h"
#include "tests/test_support.h"

namespace platform {
namespace {

using testing_support::Answer;
using testing_support::FakeUpdateServer;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;
using Clock = std::chrono::steady_clock;

// Short bounds so that stalled transfers end quickly in tests, yet long
// enough that a busy machine's scheduling gaps are not taken for a stall.
DownloadLimits QuickLimits() {
  DownloadLimits limits;
  limits.connect_timeout = std::chrono::seconds(5);
  limits.low_speed_bytes = 1;
  // 1 byte a second for 3 s: a transfer that halts is dropped after about 3 s instead of the
  // default 30 s.
  limits.low_speed_time = std::chrono::seconds(3);
  return limits;
}

// An EXPECT, not an ASSERT: a refused URL fails the test but still returns the default-built
// request.
DownloadRequest Request(const std::string& destination, const std::string& url) {
  auto [request, err] = NewDownloadRequest(destination, url);
  EXPECT_TRUE(err.ok()) << err.message();
  return request;
}

// Bytes that change with position, so a dropped, repeated or misplaced stretch fails the
// comparison.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  return data;
}

class DownloadClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Enter();
    // Both spellings of each variable, plus ALL_PROXY, so a proxy set on the machine cannot
    // reroute requests meant for local servers.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
  }

  ScopedTempDir dir_;
  FakeUpdateServer server_;
  // Built after the folder and server, and reused by every Get in a test; tests needing other
  // limits make their own client.
  DownloadClient client_{QuickLimits()};
};

TEST_F(DownloadClientTest, SavesTheBodyMakingFoldersAndKeepsHeaders) {
  // Over 3 MiB and not a whole number of KiB, so the body reaches OnBody in many chunks.
  std::string body = Pattern(3 * 1024 * 1024 + 17);
  server_.PutFile("/bin/TARNUpdate/2.0/windows-amd64.gz", body);
  Answer answer;
  answer.last_modified = "Tue, 02 Jan 2024 03:04:05 GMT";
  server_.SetAnswer("/bin/TARNUpdate/2.0/windows-amd64.gz", answer);

  DownloadRequest request =
      Request("nested/deeper/file.gz", server_.Url("/bin/TARNUpdate/2.0/windows-amd64.gz?x=1"));
  request.AddHeader("Authorization", "secret-token");
  DownloadResponse response = client_.Get(request);

  ASSERT_TRUE(response.err.ok()) << response.err.message();
  EXPECT_TRUE(response.has_response);
  EXPECT_EQ(200, response.status);
  EXPECT_EQ("Tue, 02 Jan 2024 03:04:05 GMT", response.FirstHeader("last-modified"));
  EXPECT_EQ("", response.FirstHeader("X-Not-There"));
  EXPECT_TRUE(ReadFileOrEmpty("nested/deeper/file.gz") == body);

  // Modes are 0666 for the file and 0777 for the made folder, each less the umask; e.g. umask 022
  // gives 0644 and 0755.
  unsigned umask_bits = CurrentUmask();
  struct stat st;
  ASSERT_EQ(0, stat("nested/deeper/file.gz", &st));
  EXPECT_EQ(0666u & ~umask_bits, st.st_mode & 0777);
  ASSERT_EQ(0, stat("nested/deeper", &st));
  EXPECT_EQ(0777u & ~umask_bits, st.st_mode & 0777);

  auto requests = server_.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("x=1", requests[0].query);
  EXPECT_EQ("secret-token", requests[0].Header("Authorization"));
  EXPECT_EQ("zel-server-download-client", requests[0].Header("User-Agent"));
  EXPECT_FALSE(requests[0].HasHeader("Range"));
}

TEST_F(DownloadClientTest, SendsHeadersWithEmptyValues) {
  testing_support::RawHttpCapture capture("body");
  DownloadRequest request = Request("f", capture.Url("/f"));
  // The capture must see the header present with an empty value, not dropped.
  request.AddHeader("Authorization", "");
  DownloadResponse response = client_.Get(request);
  ASSERT_TRUE(response.err.ok()) << response.err.message();
  EXPECT_EQ("body", ReadFileOrEmpty("f"));
  ASSERT_EQ(1u, capture.Requests().size());
  EXPECT_TRUE(capture.Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ("", capture.Requests()[0].Header("Authorization"));
}

TEST_F(DownloadClientTest, StatusesOutsideTwoHundredsCreateNoFile) {
  // 304 counts as an error like any non-2xx; 599 has no reason phrase, so its message ends in a
  // space.
  static const struct {
    int status;
    std::string error;
  } cases[] = {
      {404, "server returned 404 Not Found"}, {500, "server returned 500 Internal Server Error"},
      {403, "server returned 403 Forbidden"}, {304, "server returned 304 Not Modified"},
      {599, "server returned 599 "},
  };
  for (const auto& c : cases) {
    server_.SetAnswer("/f", Answer::Status(c.status));
    DownloadResponse response = client_.Get(Request("out/f", server_.Url("/f")));
    EXPECT_EQ(c.error, response.err.message());
    EXPECT_TRUE(response.has_response);
    EXPECT_EQ(c.status, response.status);
    // The folder "out" would be made only along with the file, so its absence shows no creation
    // was tried.
    EXPECT_FALSE(std::filesystem::exists("out")) << c.status;
  }
}

TEST_F(DownloadClientTest, EmptyBodiesStillMakeTheFile) {
  // With no body OnBody never runs; Get then makes the empty file itself, for 204 as for 200.
  for (int status : {200, 204}) {
    Answer answer = Answer::Body("");
    answer.status = status;
    server_.SetAnswer("/empty", answer);
    std::string destination = "d" + std::to_string(status) + "/empty";
    DownloadResponse response = client_.Get(Request(destination, server_.Url("/empty")));
    EXPECT_TRUE(response.err.ok()) << response.err.message();
    EXPECT_EQ(status, response.status);
    EXPECT_TRUE(std::filesystem::is_regular_file(destination)) << status;
    EXPECT_EQ(0u, std::filesystem::file_size(destination));
  }
}

TEST_F(DownloadClientTest, UndoesCompressedTransferAndFollowsRedirects) {
  std::string text;
  // Repetitive text; the Content-Encoding check shows it was sent compressed, while the file must
  // hold the decoded text.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of the manifest\n";
  Answer compressible = Answer::Body(text);
  compressible.content_type = "text/plain";
  server_.SetAnswer("/new", compressible);
  Answer moved = Answer::Status(302);
  moved.headers = {{"Location", "/new"}};
  server_.SetAnswer("/old", moved);

  DownloadResponse response = client_.Get(Request("file.txt", server_.Url("/old")));
  ASSERT_TRUE(response.err.ok()) << response.err.message();
  EXPECT_EQ(200, response.status);
  EXPECT_NE("", response.FirstHeader("Content-Encoding"));
  EXPECT_TRUE(ReadFileOrEmpty("file.txt") == text);
  // One request for /old, answered 302, and one for /new; the status and headers checked are those
  // of /new.
  ASSERT_EQ(2u, server_.Requests().size());
  EXPECT_NE("", server_.Requests("/new")[0].Header("Accept-Encoding"));
}

TEST_F(DownloadClientTest, BodyCutShortIsAnErrorAndLeavesThePartialFile) {
  Answer cut = Answer::Body(Pattern(100000));
  cut.kind = Answer::Kind::kCutShort;
  cut.sent_bytes = 40000;
  server_.SetAnswer("/cut", cut);
  DownloadResponse response = client_.Get(Request("cut.bin", server_.Url("/cut")));
  EXPECT_FALSE(response.err.ok());
  // A libcurl error message names the requested URL.
  EXPECT_NE(std::string::npos, response.err.message().find(server_.Url("/cut")))
      << response.err.message();
  // The 40000 bytes that arrived stay on disk; Get removes no partial file.
  EXPECT_EQ(40000u, std::filesystem::file_size("cut.bin"));
}

TEST_F(DownloadClientTest, StalledTransfersEndWithinTheBound) {
  Answer mid_body = Answer::Body(Pattern(50000));
  mid_body.kind = Answer::Kind::kStallMidBody;
  mid_body.sent_bytes = 1000;
  Answer silent;
  silent.kind = Answer::Kind::kNoAnswer;
  // One stall after 1000 body bytes and one where no answer ever comes; each must end with an
  // error, not hang.
  for (const Answer& answer : {mid_body, silent}) {
    server_.SetAnswer("/stall", answer);
    auto start = Clock::now();
    DownloadResponse response = client_.Get(Request("stall.bin", server_.Url("/stall")));
    auto took = Clock::now() - start;
    EXPECT_FALSE(response.err.ok());
    EXPECT_NE(std::string::npos, response.err.message().find("too slow")) << response.err.message();
    // The 3 s bound plus libcurl's averaging window of a few seconds, with
    // room for a busy machine; the server itself would stall for ten minutes.
    EXPECT_LT(took, std::chrono::seconds(60));
  }
}

TEST_F(DownloadClientTest, SteadySlowTransferIsNotCutOff) {
  // 12 kB/s for about five seconds: longer than the 3 s stall bound.
  Answer trickle = Answer::Body(Pattern(60000));
  // 60000 bytes at 12000 a second take about 5 s, longer than the 3 s stall bound yet far above 1
  // byte a second; the default rate floor must allow it too.
  trickle.bytes_per_second = 12000;
  server_.SetAnswer("/slow", trickle);
  auto start = Clock::now();
  DownloadResponse response = client_.Get(Request("slow.bin", server_.Url("/slow")));
  EXPECT_TRUE(response.err.ok()) << response.err.message();
  // Over 4 s shows the body really trickled rather than arriving at once.
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_TRUE(ReadFileOrEmpty("slow.bin") == Pattern(60000));
}

TEST_F(DownloadClientTest, ABodyPastItsBoundEndsTheTransfer) {
  // 1 << 20 is 1048576, the N in the expected message.
  constexpr uint64_t kBound = 1 << 20;
  const std::string at_bound = Pattern(kBound);
  const std::string past_bound = Pattern(kBound + 1);
  Answer endless = Answer::Body("endless body ");
  endless.kind = Answer::Kind::kEndless;
  const struct {
    const char* name;
    Answer answer;
    std::string err;  // "" for none
  } cases[] = {
      {"an endless body", endless, "download: the body is larger than 1048576 bytes"},
      {"one byte past the bound", Answer::Body(past_bound),
       "download: the body is larger than 1048576 bytes"},
      {"exactly the bound", Answer::Body(at_bound), ""},
  };
  DownloadLimits limits = QuickLimits();
  limits.max_bytes = kBound;
  DownloadClient bounded(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetAnswer("/big", c.answer);
    DownloadResponse response = bounded.Get(Request("big.bin", server_.Url("/big")));
    EXPECT_EQ(c.err, response.err.message());
    // Even a refused body leaves at most the bound on disk, since OnBody refuses a chunk before
    // writing any of it.
    EXPECT_LE(ReadFileOrEmpty("big.bin").size(), kBound);
    if (c.err.empty()) {
      EXPECT_TRUE(ReadFileOrEmpty("big.bin") == at_bound);
    }
  }
  EXPECT_EQ(0u, DownloadLimits().max_bytes) << "no bound unless the caller gives one";
}

TEST_F(DownloadClientTest, ATransferBelowTheRateFloorEnds) {
  // 2 bytes a second: well past the stall bound of 1 byte a second, far
  // below a floor of 1 KiB a second over 2 s.
  Answer trickle = Answer::Body(Pattern(2000));
  trickle.bytes_per_second = 2;
  server_.SetAnswer("/trickle", trickle);
  DownloadLimits limits = QuickLimits();
  limits.rate_floor = RateFloor{1024, std::chrono::seconds(2)};
  DownloadClient floored(limits);
  auto start = Clock::now();
  DownloadResponse response = floored.Get(Request("trickle.bin", server_.Url("/trickle")));
  // The floor's own refusal text, not libcurl's, because Get asks the floor first when the
  // transfer failed.
  EXPECT_EQ("Get \"" + server_.Url("/trickle") +
                "\": the transfer is slower than 1024 bytes a second over 2 s",
            response.err.message());
  // The whole body would take over 16 minutes.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  // The system's floor, which every client has unless told otherwise.
  EXPECT_EQ(kNetworkRateFloor.bytes_per_second, DownloadLimits().rate_floor.bytes_per_second);
  EXPECT_EQ(kNetworkRateFloor.window, DownloadLimits().rate_floor.window);
}

TEST_F(DownloadClientTest, DestinationFolderProblems) {
  server_.PutFile("/f", "content");
  // A regular file where a folder is needed: for "plain/f" stat finds it is no folder, while for
  // "plain/sub/f" stat fails with ENOTDIR.
  WriteFileOrDie("plain", "x");
  // A symlink to a missing folder: stat gives ENOENT, so MakeFolders runs; mkdir then finds the
  // name taken and the recheck by stat still fails, giving "File exists".
  ASSERT_EQ(0, symlink("/nonexistent-target-folder", "dangling"));
  static const struct {
    std::string destination;
    std::string error;
  } cases[] = {
      {"plain/f", "destination path is not a directory: plain"},
      {"plain/sub/f", "error checking destination directory: stat plain/sub: Not a directory"},
      {"dangling/f", "error creating destination directory: mkdir dangling: File exists"},
  };
  for (const auto& c : cases) {
    DownloadResponse response = client_.Get(Request(c.destination, server_.Url("/f")));
    EXPECT_EQ(c.error, response.err.message());
  }
  EXPECT_EQ("x", ReadFileOrEmpty("plain"));
}

TEST_F(DownloadClientTest, ConnectionRefusedHasNoResponse) {
  // The port of a server already gone, so nothing listens there and no status line arrives.
  int port = 0;
  {
    FakeUpdateServer gone;
    port = gone.port();
  }
  DownloadResponse response =
      client_.Get(Request("f", "http://127.0.0.1:" + std::to_string(port) + "/f"));
  EXPECT_FALSE(response.err.ok());
  EXPECT_FALSE(response.has_response);
  // With no status OnBody never ran, and Get makes the empty-body file only when a response came.
  EXPECT_FALSE(std::filesystem::exists("f"));
}

TEST_F(DownloadClientTest, ProxyFromTheEnvironment) {
  // Loopback goes direct, even with a proxy that does not exist.
  server_.PutFile("/f", "direct");
  // Port 1 on loopback stands for a proxy nothing answers; success shows loopback went direct.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  DownloadResponse direct = client_.Get(Request("direct", server_.Url("/f")));
  EXPECT_TRUE(direct.err.ok()) << direct.err.message();
  EXPECT_EQ("direct", ReadFileOrEmpty("direct"));

  // Another host goes through the upper-case variable's proxy.
  FakeUpdateServer proxy;
  setenv("HTTP_PROXY", proxy.Base().c_str(), 1);
  // The result is ignored: what counts is that the proxy received the request, with Host naming
  // the target.
  client_.Get(Request("proxied", "http://updates.norb.example/api/x.json"));
  auto seen = proxy.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("updates.norb.example", seen[0].Header("Host"));

  // Once NO_PROXY excludes the domain, the client goes direct to a host it cannot reach, so it
  // fails and the proxy sees nothing more.
  setenv("NO_PROXY", "norb.example", 1);
  DownloadResponse excluded = client_.Get(Request("excluded", "http://updates.norb.example/"));
  EXPECT_FALSE(excluded.err.ok());
  EXPECT_EQ(1u, proxy.Requests().size());
}

TEST(NewDownloadRequestTest, RefusesWhatCannotBeRequested) {
  // Each is refused: no scheme separator, unknown and ftp schemes, empty text, and a scheme
  // without a host.
  for (const char* url : {"http//no-scheme", "httpfoo://host/x", "ftp://host/x", "", "http://"}) {
    auto [request, err] = NewDownloadRequest("dest", url);
    EXPECT_FALSE(err.ok()) << url;
  }
  for (const char* url : {"http://host/x?a=1&b", "https://host:8443/p"}) {
    auto [request, err] = NewDownloadRequest("dest", url);
    EXPECT_TRUE(err.ok()) << url << ": " << err.message();
    // Accepted URLs are stored exactly as given, query and port included.
    EXPECT_EQ(url, request.url);
    EXPECT_EQ("dest", request.destination);
  }
}

}  // namespace
}  // namespace platform
